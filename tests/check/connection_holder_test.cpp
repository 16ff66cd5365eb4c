// The CloudD connection holder against a test playing ConfigD over a socket
// pair: callers waiting for CloudD's socket path get no connection once the
// time limit passes, later callers do not wait on the same silence, a late
// answer still connects, and a holder that goes answers those still waiting.
#include <sys/socket.h>
#include <sys/un.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "check/cloudd_connection.h"
#include "check/connection_holder.h"
#include "common/log.h"
#include "proto/configd_urlcheck_ipc.pb.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_application.h"
#include "tests/support/frames.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace nv::test {
namespace {

using clock_type = std::chrono::steady_clock;
using holder_t = uc::connection_holder_t<uc::cloudd_connection_t>;
using to_configd_t = UrlCheck2ConfigdMessage;

struct call_t {
    int caller;
    bool connected;
    clock_type::time_point when = clock_type::now();
};

class ConnectionHolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_level = log_level();
        set_level(log_debug);
        install_log(log);
        // Lines buffered before any log was installed come out here.
        log->clear();
        auto [ours, theirs] = socket_pair();
        configd = std::move(ours);
        application.configd_link = uc::configd_tie_t::create(application, theirs.release());
        ASSERT_EQ(received(), to_configd_t::GET_CONFIG_REQUEST);
        holder.emplace(application);
    }
    void TearDown() override
    {
        holder.reset();
        set_level(previous_level);
    }

    // Asks the holder; the answer lands in `calls`.
    void ask(int caller)
    {
        holder->get_connection([this, caller](const holder_t::connection_ptr& connection) {
            calls.push_back({caller, connection != nullptr});
        });
    }

    // The tag of the next message the daemon sends ConfigD; -1 if none came.
    int received(std::chrono::milliseconds timeout = 2s)
    {
        application.run_for(50ms);
        const auto message = read_message<to_configd_t>(configd.get(), timeout);
        return message ? message->tag() : -1;
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        const auto deadline = clock_type::now() + scaled(limit);
        while (!done()) {
            if (clock_type::now() >= deadline)
                return false;
            application.run_for(20ms);
        }
        return true;
    }

    // A CloudD that accepts (the kernel does, from its backlog).
    std::string listening_cloudd()
    {
        const std::string path = dir / "cloudd.sock";
        listener = unique_fd_t(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener.get(), 4), 0);
        return path;
    }

    temp_dir_t dir;
    std::shared_ptr<captured_log_t> log = std::make_shared<captured_log_t>();
    int previous_level = log_info;
    fake_application_t application;
    unique_fd_t configd;
    unique_fd_t listener;
    std::optional<holder_t> holder;
    std::vector<call_t> calls;
};

TEST_F(ConnectionHolder, SilentConfigDHoldsCallersNoLongerThanTheLimit)
{
    const auto first_asked = clock_type::now();
    ask(1);
    EXPECT_EQ(received(), to_configd_t::GET_CLOUDD_REQUEST);
    application.run_for(1000ms);
    ask(2);
    ASSERT_TRUE(run_until([&] { return calls.size() == 2; }, 10s));
    for (const call_t& call : calls) {
        SCOPED_TRACE(call.caller);
        EXPECT_FALSE(call.connected);
        const double waited = std::chrono::duration<double>(call.when - first_asked).count();
        EXPECT_GE(waited, 3.0);
        EXPECT_LE(waited, 3.0 + time_scale());
    }
    EXPECT_TRUE(holder->path_overdue());
    EXPECT_EQ(log->lines_with("Warning: CloudD: No socket path from ConfigD within 3 s").size(), 1u);

    // ConfigD still owes the answer: the next caller does not wait on it, and
    // ConfigD is not asked twice.
    ask(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[2].connected);
    EXPECT_EQ(received(300ms), -1);

    // The late answer connects; callers use that connection from then on.
    Configd2UrlCheckMessage answer;
    answer.set_tag(Configd2UrlCheckMessage::GET_CLOUDD_RESPONSE);
    answer.set_socket_path(listening_cloudd());
    write_message(configd.get(), answer);
    ASSERT_TRUE(run_until([&] { return holder->connection() != nullptr; }, 5s));
    EXPECT_FALSE(holder->path_overdue());
    EXPECT_EQ(calls.size(), 3u);
    ask(4);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_TRUE(calls[3].connected);
}

TEST_F(ConnectionHolder, ConfigDAnsweringInTimeLeavesNoTimerBehind)
{
    ask(1);
    EXPECT_EQ(received(), to_configd_t::GET_CLOUDD_REQUEST);
    Configd2UrlCheckMessage answer;
    answer.set_tag(Configd2UrlCheckMessage::GET_CLOUDD_RESPONSE);
    answer.set_socket_path(listening_cloudd());
    write_message(configd.get(), answer);
    ASSERT_TRUE(run_until([&] { return calls.size() == 1; }, 5s));
    EXPECT_TRUE(calls[0].connected);
    // Past the limit of that round: nothing more happens.
    application.run_for(3500ms);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_FALSE(holder->path_overdue());
    EXPECT_TRUE(log->lines_with("No socket path").empty());
}

TEST_F(ConnectionHolder, HolderThatGoesAnswersThoseStillWaiting)
{
    ask(1);
    ask(2);
    EXPECT_EQ(received(), to_configd_t::GET_CLOUDD_REQUEST);
    holder.reset();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].connected);
    EXPECT_FALSE(calls[1].connected);
    // Neither a late answer nor the limit reaches anyone again.
    Configd2UrlCheckMessage answer;
    answer.set_tag(Configd2UrlCheckMessage::GET_CLOUDD_RESPONSE);
    answer.set_socket_path("/nowhere");
    write_message(configd.get(), answer);
    application.run_for(3500ms);
    EXPECT_EQ(calls.size(), 2u);
}

} // namespace
} // namespace nv::test
