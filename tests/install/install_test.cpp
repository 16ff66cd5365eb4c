// cmake --install of this build into a temporary DESTDIR: every program with
// its manual page, the example configuration with its databases, the systemd
// unit and its configuration land in their places under the prefix, and the
// installed daemon, run by the installed urlcheck-configd, answers the
// installed urlcheck-query.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace nv::test {
namespace {

// Every installed program; each has its manual page in section 1.
const std::vector<std::string> programs = {
    "norva-urlcheck", "nvs-tool", "urlcheck-configd", "urlcheck-query", "urlcheck-squid-helper",
};

// Where the test installs to, as a package would: DESTDIR + prefix.
const std::string prefix = "/opt/norva";

process_result_t install(const std::string& destdir)
{
    process_options_t options;
    options.program = NORVA_CMAKE_COMMAND;
    options.argv = {options.program, "--install", NORVA_BUILD_DIR, "--prefix", prefix};
    options.set_env["DESTDIR"] = destdir;
    return run_process(options, scaled(120s));
}

bool is_executable(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXOTH);
}

bool is_file(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The installed daemon under the installed urlcheck-configd, on the installed
// example databases and a socket of the test's own.
void run_installed(const std::string& root, const temp_dir_t& dir)
{
    const std::string bin = root + "/bin/";
    const std::string socket = dir / "urlcheck.sock";
    const std::string config = dir / "urlcheck.json";
    write_file(config, R"({ "log_level": "LOG_LEVEL_DEBUG", "actual_log": { "type": "STDERR" }, "nvs_dir": ")" + root +
                           R"(/share/norva-urlcheck/examples/nvs", "client_socket_path": ")" + socket + R"(" })");
    process_options_t options;
    options.program = bin + "urlcheck-configd";
    // No --daemon: the installed daemon is found beside urlcheck-configd.
    options.argv = {options.program, "--config", config};
    options.unset_env = {"COM_NORVA_MONITOR", "COM_NORVA_ADD_LOG_PIPE"};
    child_process_t configd = child_process_t::start(options);
    ASSERT_TRUE(configd.wait_for_err("urlcheck-configd: nvs_state EC_OK", scaled(30s))) << configd.err();
    EXPECT_NE(configd.err().find("started " + bin + "norva-urlcheck"), std::string::npos) << configd.err();

    process_options_t query;
    query.program = bin + "urlcheck-query";
    query.argv = {query.program, "--socket", socket, "http://casino.example/", "http://www.example.com/"};
    const auto answer = run_process(query, scaled(30s));
    EXPECT_EQ(answer.exit_status, 0) << describe(answer);
    EXPECT_EQ(answer.out, "http://casino.example/ - Gambling\nhttp://www.example.com/ - None\n") << describe(answer);

    // The Squid helper as Squid would run it, with channel IDs.
    process_options_t helper;
    helper.program = bin + "urlcheck-squid-helper";
    helper.argv = {helper.program, "--socket", socket};
    helper.stdin_data = "0 http://casino.example/\n1 http://www.example.com/\n";
    const auto helped = run_process(helper, scaled(30s));
    EXPECT_EQ(helped.exit_status, 0) << describe(helped);
    EXPECT_NE(helped.out.find("0 OK category=\"Gambling\"\n"), std::string::npos) << describe(helped);
    EXPECT_NE(helped.out.find("1 ERR\n"), std::string::npos) << describe(helped);

    configd.send_signal(SIGTERM);
    const auto result = configd.wait(scaled(30s));
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 107);
    EXPECT_NE(result.err.find("Notice: Exit with status 107 (Process terminated by signal)"), std::string::npos)
        << result.err;
}

TEST(Install, EverythingInItsPlaceAndTheInstalledDaemonAnswers)
{
    temp_dir_t dir;
    const std::string destdir = dir / "destdir";
    const std::string root = destdir + prefix;
    const auto installed = install(destdir);
    ASSERT_TRUE(installed.exited && installed.exit_status == 0) << describe(installed);

    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        EXPECT_TRUE(is_executable(root + "/bin/" + program));
        EXPECT_TRUE(is_file(root + "/share/man/man1/" + program + ".1"));
    }
    EXPECT_TRUE(is_file(root + "/share/norva-urlcheck/examples/urlcheck.json"));
    EXPECT_TRUE(is_file(root + "/share/norva-urlcheck/examples/nvs/gamble.nvs"));

    // The unit names the programs and the configuration where they were installed.
    const std::string config = prefix + "/etc/norva-urlcheck/urlcheck.json";
    const std::string unit = read_file(root + "/lib/systemd/system/norva-urlcheck.service");
    EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/urlcheck-configd --config " + config + "\n"), std::string::npos)
        << unit;
    const std::string service_config = read_file(destdir + config);
    EXPECT_NE(service_config.find("\"client_socket_path\": \"/run/norva-urlcheck/urlcheck.sock\""), std::string::npos)
        << service_config;
    EXPECT_NE(unit.find("RuntimeDirectory=norva-urlcheck\n"), std::string::npos) << unit;

    run_installed(root, dir);

    // Installing again replaces the programs but keeps a configuration the
    // administrator edited.
    const std::string edited = R"({ "log_level": "LOG_LEVEL_WARNING" })";
    write_file(destdir + config, edited);
    const auto again = install(destdir);
    ASSERT_TRUE(again.exited && again.exit_status == 0) << describe(again);
    EXPECT_EQ(read_file(destdir + config), edited);
    EXPECT_NE(again.out.find("Keeping: " + destdir + config), std::string::npos) << again.out;
}

} // namespace
} // namespace nv::test
