// What one hostile local user can take from the real daemon: a client that
// writes as fast as it can and never reads is held back by its own socket
// while another client's checks stay quick, and one user holding its whole
// share of connections leaves another user's checks answered.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/client_limits.h"
#include "tests/support/process_figures.h"
#include "tests/support/running_daemon.h"
#include "tests/support/time_scale.h"

namespace nv::test {
namespace {

using clock_type = std::chrono::steady_clock;

const char* const gamble_source = "name gamble\ndate 2026-01-15 12:00:00\nurl casino.example\n";

// A daemon on the gamble database, quiet enough that a flood does not fill
// the test's pipe with Debug lines.
struct quiet_daemon_t {
    quiet_daemon_t() : daemon(running_daemon_t::databases_t{{"gamble.nvs", gamble_source}})
    {
        daemon.config.set_log_level(LOG_LEVEL_WARNING);
    }

    running_daemon_t daemon;
};

// Whether a check asked on the connection is answered; a connection the
// daemon has closed fails either way (no answer, or a broken pipe).
bool answered_on(int fd, std::uint32_t serial)
{
    try {
        return static_cast<bool>(ask(fd, serial, "http://casino.example/"));
    } catch (const std::exception&) {
        return false;
    }
}

// Writes as much of `out` (from `done` on) as the socket takes now.
bool write_some(int fd, const std::string& out, std::size_t& done)
{
    while (done < out.size()) {
        const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

TEST(ClientLimits, ClientThatNeverReadsIsHeldBackWhileAnotherIsServed)
{
    quiet_daemon_t setup;
    ASSERT_TRUE(setup.daemon.start());
    const pid_t pid = setup.daemon.process().pid();
    unique_fd_t probe = setup.daemon.connect();
    ASSERT_TRUE(ask(probe.get(), 0, "http://casino.example/"));
    const std::uint64_t memory_before = status_bytes(pid, "RssAnon");

    // 20,000 requests of about 300 bytes: 6 MB, far more than the socket
    // buffers take while nobody reads the answers.
    constexpr std::uint32_t count = 20000;
    std::string flood;
    for (std::uint32_t serial = 0; serial < count; ++serial)
        flood += frame_bytes(
            url_request(serial, "http://casino.example/" + std::to_string(serial) + "/" + std::string(250, 'f'))
                .SerializeAsString());
    unique_fd_t flooder = setup.daemon.connect();
    std::size_t written = 0;

    // For four seconds the flooder writes whatever the socket takes and
    // reads nothing; the probe asks every 20 ms and waits for its answer.
    double worst_ms = 0;
    int probes = 0;
    const auto end = clock_type::now() + 4s;
    for (std::uint32_t serial = 1; clock_type::now() < end; ++serial) {
        ASSERT_TRUE(write_some(flooder.get(), flood, written)) << "the flooder's connection was closed";
        const auto asked = clock_type::now();
        const auto answer = ask(probe.get(), serial, "http://casino.example/probe");
        ASSERT_TRUE(answer) << "probe " << serial << " got no answer";
        EXPECT_EQ(answer->categories_size(), 1);
        worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(clock_type::now() - asked).count());
        ++probes;
        ::usleep(20000);
    }
    const std::uint64_t memory_flooded = status_bytes(pid, "RssAnon");
    std::printf("flooder wrote %zu of %zu bytes in 4 s; %d probes, worst %.1f ms; daemon RssAnon %llu -> %llu KiB\n",
                written, flood.size(), probes, worst_ms, static_cast<unsigned long long>(memory_before / 1024),
                static_cast<unsigned long long>(memory_flooded / 1024));
    EXPECT_LT(written, flood.size()) << "the flooder was never held back";
    // Unbounded, the flooder's queued checks and answers made each probe
    // wait seconds and the daemon grow by hundreds of MiB.
    EXPECT_LT(worst_ms, 1500.0 * time_scale());
    if (!sanitized_build()) {
        EXPECT_LT(memory_flooded, memory_before + (64u << 20));
    }

    // Once the flooder reads, every request it wrote is answered, once.
    std::vector<bool> answered(count, false);
    std::size_t answers = 0;
    std::string in;
    const auto deadline = clock_type::now() + scaled(120s);
    while (answers < count && clock_type::now() < deadline) {
        ASSERT_TRUE(write_some(flooder.get(), flood, written));
        pollfd fd{flooder.get(), static_cast<short>(POLLIN | (written < flood.size() ? POLLOUT : 0)), 0};
        ::poll(&fd, 1, 100);
        char buffer[65536];
        const ssize_t n = ::recv(flooder.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        ASSERT_NE(n, 0) << "the daemon closed the flooder's connection";
        if (n < 0)
            continue;
        in.append(buffer, static_cast<std::size_t>(n));
        std::size_t used = 0;
        for (const std::string_view frame : whole_frames(in, &used)) {
            uc::ServerMessage answer;
            ASSERT_TRUE(answer.ParseFromArray(frame.data(), static_cast<int>(frame.size())));
            ASSERT_LT(answer.serial(), count);
            ASSERT_FALSE(answered[answer.serial()]) << "answered twice: " << answer.serial();
            answered[answer.serial()] = true;
            EXPECT_EQ(answer.url_result().categories_size(), 1);
            ++answers;
        }
        in.erase(0, used);
    }
    EXPECT_EQ(answers, std::size_t{count});
    EXPECT_EQ(setup.daemon.warning_count(), 0) << setup.daemon.process().err();
}

// A client that sends the start of a frame and stops loses its connection 10 s
// after the frame began, with a Warning; meanwhile others are served.
TEST(ClientLimits, FrameIncompleteForTenSecondsEndsItsConnection)
{
    quiet_daemon_t setup;
    ASSERT_TRUE(setup.daemon.start());
    unique_fd_t probe = setup.daemon.connect();
    unique_fd_t stalled = setup.daemon.connect();
    const std::string frame = frame_bytes(url_request(1, "http://casino.example/stalled").SerializeAsString());
    const auto sent = clock_type::now();
    write_bytes(stalled.get(), frame.substr(0, frame.size() / 2));
    ASSERT_TRUE(answered_on(probe.get(), 1));

    const std::optional<std::string> rest = read_until_gone(stalled.get(), scaled(30s));
    const double seconds = std::chrono::duration<double>(clock_type::now() - sent).count();
    ASSERT_TRUE(rest) << "the connection was not closed";
    EXPECT_EQ(*rest, "") << "an answer to an incomplete request";
    EXPECT_GE(seconds, 9.9);
    EXPECT_LE(seconds, 10.0 + 5.0 * time_scale());
    EXPECT_TRUE(setup.daemon.wait_for_log("Frame incomplete for more than 10 s, closing the connection"))
        << setup.daemon.process().err();
    EXPECT_TRUE(answered_on(probe.get(), 2));
}

// Connections that each sent one large request and then idle hold little:
// their receive buffers and parsed requests go back to small ones once the
// request is handled (each used to keep some 20 MiB).
TEST(ClientLimits, IdleConnectionsAfterLargeRequestsHoldLittle)
{
    if (sanitized_build())
        GTEST_SKIP() << "resident memory under a sanitizer holds its own shadow and quarantine";
    quiet_daemon_t setup;
    ASSERT_TRUE(setup.daemon.start());
    const pid_t pid = setup.daemon.process().pid();
    constexpr int connections = 16;
    const std::string request =
        frame_bytes(url_request(1, "http://casino.example/" + std::string(8u << 20, 'a')).SerializeAsString());
    std::vector<unique_fd_t> idle;
    std::uint64_t memory_before = 0;
    for (int i = 0; i < connections; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        idle.push_back(setup.daemon.connect());
        write_bytes(idle.back().get(), request);
        const auto answer = read_answer(idle.back().get(), 60s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->url_result().categories_size(), 1);
        // After the first, so that the allocator's working size is counted.
        if (i == 0)
            memory_before = status_bytes(pid, "RssAnon");
    }
    const std::uint64_t memory_after = status_bytes(pid, "RssAnon");
    std::printf(
        "%d idle connections after 8 MiB requests: daemon RssAnon %llu KiB after the first, %llu KiB after all\n",
        connections, static_cast<unsigned long long>(memory_before / 1024),
        static_cast<unsigned long long>(memory_after / 1024));
    // Room for freed blocks the allocator keeps (a few of 8 MiB), far below
    // the 250 MiB and more that sixteen connections held before.
    EXPECT_LT(memory_after, memory_before + (96u << 20));
}

// Runs as `nobody` in a forked child: connects and asks once; 0 when the
// answer came with the gamble category.
int ask_as_nobody(const std::string& socket_path)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
        return 3;
    try {
        unique_fd_t client = connect_client(socket_path);
        const auto answer = ask(client.get(), 1, "http://casino.example/");
        if (!answer)
            return 4;
        return answer->categories_size() == 1 ? 0 : 5;
    } catch (const std::exception&) {
        return 6;
    }
}

TEST(ClientLimits, OneUserHoldingItsShareLeavesOtherUsersServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to connect as another user";
    const uc::client_limits_t limits;
    // The test's own descriptors: the share, a few more, and what it uses.
    scoped_descriptor_limit_t descriptors(limits.max_connections_per_user + 256);
    ASSERT_GE(descriptors.soft(), limits.max_connections_per_user + 64) << "the hard descriptor limit is too low";

    quiet_daemon_t setup;
    // The other user must reach the socket in the test's directory.
    ASSERT_EQ(::chmod(setup.daemon.dir().path().c_str(), 0755), 0);
    ASSERT_TRUE(setup.daemon.start());

    // This user's whole share; the first asks, so the others are accepted
    // and counted by the time the answer to the last comes.
    std::vector<unique_fd_t> held;
    for (std::uint32_t i = 0; i < limits.max_connections_per_user; ++i)
        held.push_back(setup.daemon.connect());
    ASSERT_TRUE(answered_on(held.back().get(), 1)) << "the last of the share was not served";

    // One more is closed at once, with one Warning.
    unique_fd_t refused = setup.daemon.connect();
    EXPECT_FALSE(answered_on(refused.get(), 2)) << "a connection past the share was served";
    ASSERT_TRUE(setup.daemon.wait_for_log("connections, refusing another"));
    EXPECT_EQ(setup.daemon.log_count(" holds " + std::to_string(limits.max_connections_per_user) +
                                     " connections, refusing another (1 time)"),
              1)
        << setup.daemon.process().err();

    // Another user is served meanwhile.
    const process_result_t other =
        run_function([path = setup.daemon.socket_path()] { return ask_as_nobody(path); }, {}, scaled(60s));
    EXPECT_TRUE(other.exited && other.exit_status == 0) << describe(other);

    // A connection of the share that closes makes room for the next.
    held.front().reset();
    bool served = false;
    const auto deadline = clock_type::now() + scaled(20s);
    while (!served && clock_type::now() < deadline) {
        unique_fd_t again = setup.daemon.connect();
        served = answered_on(again.get(), 3);
    }
    EXPECT_TRUE(served) << "the freed place was not given to a new connection";
    ASSERT_TRUE(setup.daemon.process().running()) << setup.daemon.process().err();
}

} // namespace
} // namespace nv::test
