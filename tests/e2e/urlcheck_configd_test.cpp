// urlcheck-configd running the real daemon: the example configuration, SIGHUP
// reloads, restarts on status 0, Ctrl-C, and broken configuration files.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/frames.h"
#include "tests/support/process.h"
#include "tests/support/running_daemon.h"
#include "tests/support/temp_dir.h"

namespace nv::test {
namespace {

// Debug level with the log on standard error: the tests read the daemon's own lines, such as
// "Notice: SIGHUP received", from urlcheck-configd's standard error.
const std::string stderr_config = R"({ "log_level": "LOG_LEVEL_DEBUG", "actual_log": { "type": "STDERR" } })";

// Starts urlcheck-configd without waiting for it, with any extra arguments after "--config path";
// the two variables are removed so the child does not inherit them from the environment the tests
// run in.
child_process_t start_configd(const std::string& config_path, std::vector<std::string> extra = {})
{
    process_options_t options;
    options.program = bin_path("urlcheck-configd");
    options.argv = {options.program, "--config", config_path};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.unset_env = {"COM_NORVA_MONITOR", "COM_NORVA_ADD_LOG_PIPE"};
    return child_process_t::start(options);
}

// Same command line as start_configd but with no extra arguments, run to its end, so the result
// holds the exit status and all of standard error.
process_result_t run_configd(const std::string& config_path)
{
    process_options_t options;
    options.program = bin_path("urlcheck-configd");
    options.argv = {options.program, "--config", config_path};
    options.unset_env = {"COM_NORVA_MONITOR", "COM_NORVA_ADD_LOG_PIPE"};
    return run_process(options);
}

// Counts overlapping matches, since each search resumes one byte after the last hit: "aa" in
// "aaaa" gives 3. An empty `what` matches at every position, giving text.size() + 1.
std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST(UrlcheckConfigd, RunsTheExampleConfigurationUntilInterrupted)
{
    child_process_t configd = start_configd(std::string(NORVA_SOURCE_DIR) + "/examples/urlcheck.json");
    // EC_UNKNOWN_STATE is the nvs_state this example configuration reports; the run only needs to
    // get that far, then MY_INFO_NOTIFICATION shows the daemon is talking to urlcheck-configd
    // before it is interrupted.
    ASSERT_TRUE(configd.wait_for_err("urlcheck-configd: nvs_state EC_UNKNOWN_STATE")) << configd.err();
    ASSERT_TRUE(configd.wait_for_err("Debug: ConfigD <-- MY_INFO_NOTIFICATION")) << configd.err();
    configd.send_signal(SIGINT);
    const process_result_t result = configd.wait();
    ASSERT_TRUE(result.exited) << describe(result);
    // 107 is the status these tests expect whenever urlcheck-configd is ended by a signal, whether
    // SIGINT or SIGTERM.
    EXPECT_EQ(result.exit_status, 107);
    EXPECT_NE(result.err.find("Notice: Exit with status 107 (Process terminated by signal)"), std::string::npos)
        << result.err;
}

TEST(UrlcheckConfigd, SighupReloadsTheFileAndAsksTheDaemon)
{
    temp_dir_t dir;
    const std::string path = dir / "urlcheck.json";
    write_file(path, stderr_config);
    child_process_t configd = start_configd(path);
    // Waiting for revision 1 first ensures the SIGHUP below reloads a file already loaded once,
    // rather than arriving during startup.
    ASSERT_TRUE(configd.wait_for_err("configuration revision 1")) << configd.err();

    // A different log level makes the content differ, so the reload counts as revision 2.
    write_file(path, R"({ "log_level": "LOG_LEVEL_INFO", "actual_log": { "type": "STDERR" } })");
    configd.send_signal(SIGHUP);
    ASSERT_TRUE(configd.wait_for_err("reloaded " + path + " (revision 2)")) << configd.err();
    ASSERT_TRUE(configd.wait_for_err("Notice: SIGHUP received, config will be ordered from ConfigD")) << configd.err();

    // The file is left as it is, so this reload reports "unchanged" and the revision stays at 2.
    configd.send_signal(SIGHUP);
    ASSERT_TRUE(configd.wait_for_err("reloaded " + path + " (unchanged)")) << configd.err();

    // A broken file on reload keeps the configuration in force.
    write_file(path, "{ \"log_level\": ");
    configd.send_signal(SIGHUP);
    ASSERT_TRUE(configd.wait_for_err("; keeping revision 2")) << configd.err();

    configd.send_signal(SIGTERM);
    const process_result_t result = configd.wait();
    EXPECT_EQ(result.exit_status, 107) << describe(result);
    // Exactly one start: reloads, even a failed one, never restart the daemon.
    EXPECT_EQ(occurrences(result.err, "urlcheck-configd: started "), 1u) << result.err;
    // The unchanged file is passed on too (the daemon reloads its databases);
    // the broken one is not.
    EXPECT_EQ(occurrences(result.err, "Notice: SIGHUP received"), 2u) << result.err;
}

TEST(UrlcheckConfigd, ResolvesWhatConfigdWouldResolve)
{
    // No user and an AUTO log: the daemon refuses both, the stand-in fills in
    // the caller's uid and standard error.
    temp_dir_t dir;
    const std::string path = dir / "urlcheck.json";
    write_file(path, R"({ "actual_log": { "type": "AUTO" } })");
    child_process_t configd = start_configd(path);
    // Reaching MY_INFO_NOTIFICATION shows the daemon accepted the configuration with the uid and
    // log filled in.
    ASSERT_TRUE(configd.wait_for_err("Debug: ConfigD <-- MY_INFO_NOTIFICATION")) << configd.err();
    configd.send_signal(SIGTERM);
    EXPECT_EQ(configd.wait().exit_status, 107);
}

TEST(UrlcheckConfigd, RestartsTheDaemonThatAsksForIt)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "changing users needs root";
    temp_dir_t dir;
    const std::string path = dir / "urlcheck.json";
    write_file(path, R"({ "actual_log": { "type": "STDERR" }, "run_as_user": { "name": "nobody" } })");
    child_process_t configd = start_configd(path);
    ASSERT_TRUE(configd.wait_for_err("configuration revision 1")) << configd.err();

    // Another user: only a fresh process can become it.
    write_file(path, R"({ "actual_log": { "type": "STDERR" }, "run_as_user": { "uid": 0 } })");
    configd.send_signal(SIGHUP);
    // The order matters: the daemon's request for a restart, then urlcheck-configd acting on it,
    // then the new daemon loading revision 2.
    ASSERT_TRUE(configd.wait_for_err("Will restart for config changes to take effect")) << configd.err();
    ASSERT_TRUE(configd.wait_for_err("restarting the daemon")) << configd.err();
    ASSERT_TRUE(configd.wait_for_err("configuration revision 2")) << configd.err();

    configd.send_signal(SIGTERM);
    const process_result_t result = configd.wait();
    EXPECT_EQ(result.exit_status, 107) << describe(result);
    // Two starts: the first daemon and the one started for the new user.
    EXPECT_EQ(occurrences(result.err, "urlcheck-configd: started "), 2u) << result.err;
}

TEST(UrlcheckConfigd, GivesUpOnADaemonThatKeepsAskingForRestarts)
{
    // /bin/true ends with status 0 at once, like a daemon asking for a restart.
    temp_dir_t dir;
    const std::string path = dir / "urlcheck.json";
    write_file(path, stderr_config);
    process_options_t options;
    options.program = bin_path("urlcheck-configd");
    options.argv = {options.program, "--config", path, "--daemon", "/bin/true"};
    // run_process returns only once urlcheck-configd gives up, so the test ends even though
    // /bin/true never stays up.
    const process_result_t result = run_process(options);
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 1) << result.err;
    // Five starts in all before urlcheck-configd stops restarting and exits with status 1.
    EXPECT_EQ(occurrences(result.err, "urlcheck-configd: started /bin/true"), 5u) << result.err;
    EXPECT_NE(result.err.find("not starting it again"), std::string::npos) << result.err;
}

TEST(UrlcheckConfigd, ExitsWithTheDaemonsStatus)
{
    temp_dir_t dir;
    const std::string path = dir / "urlcheck.json";
    write_file(path, R"({ "actual_log": { "type": "STDERR" }, "run_as_user": { "name": "no-such-user-of-norva" } })");
    const process_result_t result = run_configd(path);
    ASSERT_TRUE(result.exited) << describe(result);
    // A nonzero status is not a request for a restart: the daemon's 125 is passed through and it
    // is started only once.
    EXPECT_EQ(result.exit_status, 125) << result.err;
    EXPECT_EQ(occurrences(result.err, "urlcheck-configd: started "), 1u) << result.err;
}

TEST(UrlcheckConfigd, CloudSilentListsCloudDButNeverNamesItsSocket)
{
    temp_dir_t dir;
    const std::string path = dir / "urlcheck.json";
    const std::string socket = dir / "urlcheck.sock";
    // The JSON is built from two raw strings with the temporary socket path between them, so the
    // daemon listens where the test connects.
    write_file(path, R"({ "log_level": "LOG_LEVEL_DEBUG", "actual_log": { "type": "STDERR" }, "use_cloud": true,
                          "client_socket_path": ")" +
                         socket + R"(" })");
    child_process_t configd = start_configd(path, {"--cloudd-silent", "--verbose"});
    ASSERT_TRUE(configd.wait_for_err("urlcheck-configd: nvs_state ")) << configd.err();
    // The first check with the cloud on makes the daemon ask for CloudD's socket.
    const unique_fd_t client = connect_client(socket);
    // The answer is never read; the request only has to reach the daemon so that it asks for
    // CloudD's socket.
    write_message(client.get(), url_request(1, "http://www.example.com/"));
    ASSERT_TRUE(configd.wait_for_err("CloudD's address asked for: not answering (--cloudd-silent)")) << configd.err();
    configd.send_signal(SIGTERM);
    const process_result_t result = configd.wait();
    // No GET_CLOUDD_RESPONSE ever goes out, while the APPINFO_NOTIFICATION is still sent.
    EXPECT_EQ(result.err.find("GET_CLOUDD_RESPONSE"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("ConfigD --> APPINFO_NOTIFICATION"), std::string::npos) << result.err;
}

TEST(UrlcheckConfigd, RefusesCloudSilentWithACloudSocket)
{
    process_options_t options;
    options.program = bin_path("urlcheck-configd");
    // The configuration file does not exist, yet the run fails on the option conflict with status
    // 2 and no daemon is started.
    options.argv = {options.program, "--config", "/nonexistent.json", "--cloudd-silent", "--cloudd-socket", "/x.sock"};
    const process_result_t result = run_process(options);
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err.find("--cloudd-silent and --cloudd-socket exclude each other"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("started"), std::string::npos) << result.err;
}

TEST(UrlcheckConfigd, RejectsBrokenConfigurationFiles)
{
    struct row_t {
        const char* name;
        // Holds the file's text, or nothing when no file should be created.
        std::optional<std::string> content; // nothing: the file does not exist
        const char* complaint;
    };
    const row_t rows[] = {
        {"missing file", std::nullopt, "cannot be read: No such file or directory"},
        {"not JSON", "{ \"log_level\": ", ""},
        {"unknown field", R"({ "nvs_directory": "/x" })", "nvs_directory"},
        {"wrong type", R"({ "nvs_dir": 5 })", "nvs_dir"},
        {"unknown enum value", R"({ "log_level": "LOUD" })", "log_level"},
        {"log without type", R"({ "actual_log": { "path": "/tmp/x.log" } })", "actual_log"},
        {"file log without path", R"({ "actual_log": { "type": "FILE" } })", "needs a \"path\""},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh directory for each row keeps one row's file from being read by the next, which
        // matters for "missing file".
        temp_dir_t dir;
        const std::string path = dir / "urlcheck.json";
        if (row.content)
            write_file(path, *row.content);
        const process_result_t result = run_configd(path);
        ASSERT_TRUE(result.exited) << describe(result);
        EXPECT_NE(result.exit_status, 0);
        // Exactly one newline: the whole complaint is a single line.
        EXPECT_EQ(occurrences(result.err, "\n"), 1u) << "one line: " << result.err;
        // rfind at position 0 tests that the output starts with the program name and the file's
        // path.
        EXPECT_EQ(result.err.rfind("urlcheck-configd: " + path + ": ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(row.complaint), std::string::npos) << result.err;
        // No "started" anywhere: a broken file stops urlcheck-configd before any daemon runs.
        EXPECT_EQ(result.err.find("started"), std::string::npos) << result.err;
    }
}

} // namespace
} // namespace nv::test
