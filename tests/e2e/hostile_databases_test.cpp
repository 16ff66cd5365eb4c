// Database files that are not what they claim to be, against the real
// daemon: a FIFO named like a database, a database anyone may write, one in a
// folder anyone may change, and a notice that would inflate to a quarter of a
// gigabyte. Each is refused with an Error line naming it and the reason, the
// other databases load and answer, memory stays small, and SIGTERM still ends
// the daemon at once.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/nvs_fixture.h"
#include "tests/support/process_figures.h"
#include "tests/support/running_daemon.h"
#include "tests/support/time_scale.h"

namespace nv::test {
namespace {

const char* const gamble_source = "name gamble\ndate 2026-01-15 12:00:00\nurl casino.example\n";
const char* const drugs_source = "name drugs\ndate 2026-01-15 12:00:00\nurl pills.example\n";

std::string refusal_line(const std::string& path, const std::string& reason)
{
    return "Error: Cannot load NVS database \"" + path + "\": " + reason;
}

TEST(HostileDatabases, EachIsRefusedAloneAndTheDaemonServesAndStops)
{
    running_daemon_t daemon(running_daemon_t::databases_t{{"gamble.nvs", gamble_source}});
    const std::string dir = daemon.config.nvs_dir();
    // A FIFO: opening it for reading would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo((dir + "/fifo.nvs").c_str(), 0600), 0);
    build_database(drugs_source, dir + "/everyone.nvs");
    ASSERT_EQ(::chmod((dir + "/everyone.nvs").c_str(), 0666), 0);
    // A folder anyone may change, reached through a link in the directory.
    const std::string open_folder = daemon.dir() / "open";
    boost::filesystem::create_directory(open_folder);
    ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
    build_database(drugs_source, open_folder + "/drugs.nvs");
    boost::filesystem::create_symlink(open_folder + "/drugs.nvs", dir + "/linked.nvs");
    // Signed and well formed, but its notice stands for 256 MiB of zeros.
    nvs::test::write_file(
        dir + "/bomb.nvs",
        nvs::test::database({{8, nvs::test::legal_section({{0, nvs::test::deflate_zeros(std::size_t(256) << 20)}})}},
                            "piracy"));

    ASSERT_TRUE(daemon.start());
    for (const auto& [name, reason] : {std::pair<std::string, std::string>{"fifo.nvs", "Not a regular file"},
                                       {"everyone.nvs", "Writable by others"},
                                       {"linked.nvs", "In a folder writable by others without the sticky bit"},
                                       {"bomb.nvs", "Bad file format"}})
        EXPECT_TRUE(daemon.wait_for_log(refusal_line(dir + "/" + name, reason), scaled(10s))) << name;
    EXPECT_TRUE(daemon.wait_for_log("NVS database loaded: \"" + dir + "/gamble.nvs\"", scaled(10s)));
    EXPECT_EQ(daemon.log_count("NVS database loaded: "), 1);
    // The whole notice would have taken 256 MiB and more at once.
    const std::uint64_t peak = status_bytes(daemon.process().pid(), "VmHWM");
    std::printf("daemon's peak resident memory after the load: %.1f MiB\n", double(peak) / (1 << 20));
    if (!sanitized_build()) {
        EXPECT_LT(peak, std::uint64_t(96) << 20);
    }

    const unique_fd_t client = daemon.connect();
    const auto gamble = ask(client.get(), 1, "http://casino.example/");
    ASSERT_TRUE(gamble);
    EXPECT_EQ(gamble->error(), EC_OK);
    EXPECT_EQ(std::vector<int>(gamble->categories().begin(), gamble->categories().end()),
              std::vector<int>{UC_GAMBLING});
    const auto refused = ask(client.get(), 2, "http://pills.example/");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error(), EC_OK);
    EXPECT_EQ(refused->categories_size(), 0);

    const auto stopping = std::chrono::steady_clock::now();
    daemon.process().send_signal(SIGTERM);
    const process_result_t result = daemon.configd().wait(scaled(10s));
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 107);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, scaled(5s));
}

} // namespace
} // namespace nv::test
