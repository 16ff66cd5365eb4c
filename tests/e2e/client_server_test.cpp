// The client socket of the real daemon: where it is, its mode, and how it
// follows client_socket_path.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <csignal>
#include <functional>

#include <set>

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include "tests/support/running_daemon.h"

namespace nv::test {
namespace {

using tag_t = UrlCheck2ConfigdMessage;

// Sets the process umask for the daemons started while it lives.
class scoped_umask_t {
public:
    explicit scoped_umask_t(mode_t mask) : previous_(::umask(mask)) {}
    ~scoped_umask_t() { ::umask(previous_); }

private:
    mode_t previous_;
};

// A socket left behind by an earlier run, at `path`.
void leave_stale_socket(const std::string& path)
{
    const unique_fd_t fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_GE(fd.get(), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

TEST(ClientServer, StaleSocketIsReplacedBySocketWithMode0666UnderAnyUmask)
{
    for (const mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const scoped_umask_t umask(mask);
        running_daemon_t daemon;
        // Nobody listens there: a connection succeeds only on a new socket.
        leave_stale_socket(daemon.socket_path());
        ASSERT_TRUE(daemon.start());
        struct stat status {};
        ASSERT_EQ(::stat(daemon.socket_path().c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0666u);
        const unique_fd_t client = daemon.connect();
        EXPECT_TRUE(ask(client.get(), 1, "http://a.example/"));
        EXPECT_TRUE(daemon.wait_for_log("Info: Server on \"" + daemon.socket_path() + "\" started\n"));
    }
}

// A mistyped client_socket_path must not cost the file that stands there.
TEST(ClientServer, WhatIsNotASocketAtThePathIsLeftAloneAndEndsTheDaemonWithBadConfig)
{
    struct row_t {
        const char* name;
        std::function<void(const std::string&)> plant;
        mode_t type;
    };
    const row_t rows[] = {
        {"regular file", [](const std::string& p) { write_file(p, "precious"); }, S_IFREG},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, S_IFDIR},
        {"symbolic link", [](const std::string& p) { ASSERT_EQ(::symlink("elsewhere", p.c_str()), 0); }, S_IFLNK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        running_daemon_t daemon;
        row.plant(daemon.socket_path());
        ASSERT_TRUE(daemon.configd().next(tag_t::GET_CONFIG_REQUEST));
        daemon.configd().send_config(daemon.config, 1);
        const process_result_t result = daemon.configd().wait();
        ASSERT_TRUE(result.exited) << describe(result);
        EXPECT_EQ(result.exit_status, 102) << result.err;
        EXPECT_NE(result.err.find("Error: Server: bind: left as it is, not a socket: File exists: \"" +
                                  daemon.socket_path() + "\"\n"),
                  std::string::npos)
            << result.err;
        struct stat status {};
        ASSERT_EQ(::lstat(daemon.socket_path().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & S_IFMT, row.type);
        if (row.type == S_IFREG) {
            EXPECT_EQ(read_file(daemon.socket_path()), "precious");
        }
    }
}

// At exit the daemon removes its own socket, and nothing that took its place.
TEST(ClientServer, OnlyItsOwnSocketIsRemovedAtExit)
{
    {
        running_daemon_t daemon;
        ASSERT_TRUE(daemon.start());
        daemon.process().send_signal(SIGTERM);
        ASSERT_TRUE(daemon.process().wait().exited);
        EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::symlink_status(daemon.socket_path())));
    }
    running_daemon_t daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(::unlink(daemon.socket_path().c_str()), 0);
    write_file(daemon.socket_path(), "someone else's");
    daemon.process().send_signal(SIGTERM);
    const process_result_t result = daemon.process().wait();
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(read_file(daemon.socket_path()), "someone else's");
}

TEST(ClientServer, NewPathMovesTheServerAndConnectedClientsStay)
{
    running_daemon_t daemon;
    ASSERT_TRUE(daemon.start());
    const std::string old_path = daemon.socket_path();
    const unique_fd_t stays = daemon.connect();
    ASSERT_TRUE(ask(stays.get(), 1, "http://a.example/"));

    UrlCheckConfig moved = daemon.config;
    moved.set_client_socket_path(daemon.dir() / "moved.sock");
    daemon.configd().send_config(moved, 2);
    ASSERT_TRUE(daemon.configd().next(tag_t::MY_INFO_NOTIFICATION));

    EXPECT_TRUE(daemon.wait_for_log("Info: Server on \"" + old_path + "\" stopped\n"));
    EXPECT_TRUE(daemon.wait_for_log("Info: Server on \"" + moved.client_socket_path() + "\" started\n"));
    EXPECT_FALSE(boost::filesystem::exists(old_path));
    EXPECT_THROW(connect_client(old_path), std::system_error);

    const unique_fd_t fresh = connect_client(moved.client_socket_path());
    EXPECT_TRUE(ask(fresh.get(), 2, "http://b.example/"));
    EXPECT_TRUE(ask(stays.get(), 3, "http://c.example/"));

    // The same path again (written differently) changes nothing.
    UrlCheckConfig same = moved;
    same.set_client_socket_path(daemon.dir().path().string() + "//moved.sock");
    daemon.configd().send_config(same, 3);
    ASSERT_TRUE(daemon.configd().next(tag_t::MY_INFO_NOTIFICATION));
    EXPECT_TRUE(ask(fresh.get(), 4, "http://d.example/"));
    EXPECT_EQ(daemon.log_count("\" stopped"), 1);
}

TEST(ClientServer, EmptyPathAfterAServedOneEndsTheDaemonWithBadConfig)
{
    running_daemon_t daemon;
    ASSERT_TRUE(daemon.start());
    const std::string old_path = daemon.socket_path();
    UrlCheckConfig empty = daemon.config;
    empty.set_client_socket_path("");
    daemon.configd().send_config(empty, 2);
    const process_result_t result = daemon.configd().wait();
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 102) << result.err;
    EXPECT_NE(result.err.find("Info: Server on \"" + old_path + "\" stopped\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Error: Server: "), std::string::npos) << result.err;
    EXPECT_FALSE(boost::filesystem::exists(old_path));
}

TEST(ClientServer, PathThatCannotBeBoundEndsTheDaemonWithBadConfig)
{
    running_daemon_t daemon;
    daemon.config.set_client_socket_path(daemon.dir() / "no-such-dir/client.sock");
    ASSERT_TRUE(daemon.configd().next(tag_t::GET_CONFIG_REQUEST));
    daemon.configd().send_config(daemon.config, 1);
    const process_result_t result = daemon.configd().wait();
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.exit_status, 102) << result.err;
    EXPECT_NE(result.err.find("Error: Server: bind: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("no-such-dir/client.sock\"\n"), std::string::npos) << result.err;
}

// Whether a check asked on the connection is answered; a connection the
// daemon has closed fails either way (no answer, or a broken pipe).
bool answered_on(int fd, std::uint32_t serial)
{
    try {
        return static_cast<bool>(ask(fd, serial, "http://a.example/"));
    } catch (const std::exception&) {
        return false;
    }
}

// Short of descriptors the daemon goes on: connections that would leave it
// fewer than its reserve are accepted and closed at once, and with none left
// at all the spare one it keeps lets it accept and close them all the same;
// its clients learn at once instead of waiting, sessions already there are
// served, and once descriptors are back new connections are served too.
TEST(ClientServer, RunningOutOfDescriptorsDoesNotEndTheDaemon)
{
#ifdef __SANITIZE_ADDRESS__
    // Our address-sanitized builds carry UBSan, whose vptr check proves a vtable
    // readable by writing it into a pipe of its own. In a process out of
    // descriptors that pipe cannot be made and the check reports a sound object
    // as having an "invalid vptr" (a suppression passed to the daemon through
    // UBSAN_OPTIONS did not take). The normal and TSan builds run this test.
    GTEST_SKIP() << "UBSan's vptr check needs descriptors of its own";
#endif
    running_daemon_t daemon;
    ASSERT_TRUE(daemon.start());
    const pid_t pid = daemon.process().pid();
    const unique_fd_t first = daemon.connect();
    ASSERT_TRUE(ask(first.get(), 1, "http://a.example/"));

    // Descriptors open, and the lowest number free (those below it are all taken).
    std::set<int> numbers;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        numbers.insert(std::stoi(entry.path().filename().string()));
    const rlim_t open = numbers.size();
    rlim_t lowest_free = 0;
    while (numbers.count(static_cast<int>(lowest_free)) != 0)
        ++lowest_free;
    rlimit original{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);

    struct row_t {
        const char* name;
        rlim_t limit;
        const char* warning;
    };
    const row_t rows[] = {
        {"fewer than the reserve left", open + 2,
         "Warning: Server: only 32 descriptors left, refusing a connection (1 time)"},
        {"none left", lowest_free, "Warning: Server: accept: Too many open files (1 time)"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        rlimit tight = original;
        tight.rlim_cur = row.limit;
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
        for (int i = 0; i < 6; ++i) {
            const unique_fd_t refused = daemon.connect();
            EXPECT_FALSE(answered_on(refused.get(), 2)) << "client " << i << " was served";
        }
        EXPECT_TRUE(daemon.wait_for_log(row.warning)) << daemon.process().err();
        // Sessions already there keep being answered.
        EXPECT_TRUE(ask(first.get(), 3, "http://b.example/"));
    }

    // Descriptors again: new clients are served.
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        const unique_fd_t client = daemon.connect();
        EXPECT_TRUE(ask(client.get(), 4, "http://c.example/"));
    }
    EXPECT_TRUE(daemon.process().running());
}

} // namespace
} // namespace nv::test
