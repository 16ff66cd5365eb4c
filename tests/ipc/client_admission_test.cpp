// The pieces that keep one local user from crowding out the others: the count
// of connections per user, and the Warning that is logged at most once a
// second however often its cause recurs.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "common/log.h"
#include "ipc/client_admission.h"
#include "ipc/throttled_warning.h"
#include "ipc/user_connections.h"
#include "tests/support/fake_application.h"
#include "tests/support/frames.h"
#include "tests/support/process_figures.h"

namespace nv::test {
namespace {

using namespace std::chrono_literals;

// The table is built with a share of 2, so a user id may hold two slots at once, and each user id
// is counted apart from the others.
TEST(UserConnections, EachUserHasItsOwnShareAndClosedSlotsFreeIt)
{
    auto table = std::make_shared<uc::user_connections_t>(2);
    std::vector<uc::user_connections_t::slot_t> held;
    for (int i = 0; i < 2; ++i) {
        // take gives back something empty once the user's share is used up. A slot counts against
        // its user for as long as it lives.
        auto slot = table->take(1000);
        ASSERT_TRUE(slot) << "slot " << i;
        held.push_back(std::move(*slot));
    }
    // The refused take leaves the count at 2, so a refusal holds no place.
    EXPECT_FALSE(table->take(1000)) << "a third connection of a user whose share is 2";
    EXPECT_EQ(table->count(1000), 2u);
    // 65534 has its own count, so user 1000 being full does not refuse this user.
    auto other = table->take(65534);
    ASSERT_TRUE(other) << "another user was refused";
    EXPECT_EQ(table->count(65534), 1u);

    // Erasing the first element destroys its slot, which brings user 1000 from 2 down to 1.
    held.erase(held.begin());
    EXPECT_EQ(table->count(1000), 1u);
    // The slot returned here is a temporary that is destroyed at the end of the statement, so the
    // count goes back to 1 straight away.
    EXPECT_TRUE(table->take(1000)) << "a closed connection's place was not freed";
    // The slot just taken went again at once.
    EXPECT_EQ(table->count(1000), 1u);

    // A moved-from slot counts nothing out.
    uc::user_connections_t::slot_t moved = std::move(held.front());
    // The vector now holds only the moved-from slot, and destroying it leaves the count at 1.
    held.clear();
    EXPECT_EQ(table->count(1000), 1u);
    // Assigning an empty slot releases the one that was moved out, bringing the count from 1 to 0.
    moved = uc::user_connections_t::slot_t();
    EXPECT_EQ(table->count(1000), 0u);
}

// A log sink that keeps only Warning lines. The mutex guards the list between write and taken.
class captured_warnings_t final : public cf_log_t {
public:
    captured_warnings_t() : cf_log_t({}, {}) {}

    void write(int level, std::string_view text) override
    {
        const std::lock_guard lock(mutex_);
        // Lines at other levels are dropped, so info output from the code under test cannot spoil
        // the comparisons.
        if (level == log_warning)
            lines.emplace_back(text);
    }
    void write_tagged(std::string_view, int, std::string_view) override {}
    void out_of_memory() noexcept override {}

    std::vector<std::string> taken()
    {
        const std::lock_guard lock(mutex_);
        // Hands over the lines since the last call and empties the list, so each row sees only
        // what its own report logged.
        return std::exchange(lines, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines;
};

TEST(ThrottledWarning, AtMostOneLineASecondWithTheCount)
{
    auto log = std::make_shared<captured_warnings_t>();
    // Installs the capturing log and sets the level to info so that Warnings get through. The old
    // level is put back at the end.
    install_log(log);
    const int level = log_level();
    set_level(log_info);
    uc::throttled_warning_t warning;
    // A fixed point on the steady clock, so the test never depends on real time.
    const auto t0 = std::chrono::steady_clock::time_point(100s);

    struct row_t {
        std::chrono::milliseconds at;
        std::vector<std::string> logged;
    };
    // Trace: at 0 ms the first report is logged with a count of 1. The reports at 10, 500 and 999
    // ms are only counted. At 1000 ms a full second has passed, so it logs 3 held plus itself,
    // which is 4. The report at 1500 ms is held, and at 5000 ms it logs that one plus itself,
    // which is 2.
    const std::vector<row_t> rows{
        {0ms, {"Server: accept: Too many open files (1 time)"}},
        {10ms, {}},
        {500ms, {}},
        {999ms, {}},
        {1000ms, {"Server: accept: Too many open files (4 times)"}},
        {1500ms, {}},
        {5000ms, {"Server: accept: Too many open files (2 times)"}},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE("at " + std::to_string(row.at.count()) + " ms");
        warning.report("Server: accept: Too many open files", t0 + row.at);
        EXPECT_EQ(log->taken(), row.logged);
    }
    // The last report was logged, so nothing is left waiting.
    EXPECT_EQ(warning.unreported(), 0u);
    set_level(level);
}

// With the descriptor limit close, a connection that would leave fewer than
// the reserve free is closed at once (its client reads the end of the
// stream), with one Warning; those before it are sessions.
TEST(ClientAdmission, ConnectionThatWouldLeaveTooFewDescriptorsIsClosed)
{
    auto log = std::make_shared<captured_warnings_t>();
    install_log(log);
    const int level = log_level();
    set_level(log_info);
    const uc::client_limits_t limits;
    fake_application_t app;
    // The lowest free descriptor: those below it are taken.
    const int next = ::dup(0);
    // dup returns the lowest free descriptor. Closing it again leaves that number as the next one
    // to be handed out.
    ASSERT_GE(next, 0);
    ::close(next);
    // Example: with next at 5 and a reserve of 16, the limit is 31, and any server end on
    // descriptor 15 or above is refused.
    const rlim_t limit = static_cast<rlim_t>(next) + limits.reserved_descriptors + 10;
    {
        // Lowers the soft descriptor limit for this block. The assertion makes sure the change
        // took effect.
        scoped_descriptor_limit_t descriptors(limit);
        ASSERT_EQ(descriptors.soft(), limit);
        uc::client_admission_t admission(app, limits);
        std::vector<unique_fd_t> clients;
        std::vector<bool> refused;
        // Each socket pair takes two descriptors and the client ends are kept, so the later
        // connections cross the limit.
        for (int i = 0; i < 12; ++i) {
            auto [ours, theirs] = socket_pair();
            const int server_end = theirs.get();
            auto socket = std::make_shared<cf_basic_ipc_link_t::socket_t>(app.event_loop());
            // release hands the descriptor to the socket, so theirs no longer owns it.
            socket->assign(boost::asio::local::stream_protocol(), theirs.release());
            admission.admit(std::move(socket));
            char byte = 0;
            // MSG_DONTWAIT makes an admitted connection with nothing to read return -1 instead of
            // blocking. A return of 0 means the server closed its end.
            const ssize_t n = ::recv(ours.get(), &byte, 1, MSG_DONTWAIT);
            refused.push_back(n == 0);
            // A connection is refused exactly when its server descriptor plus the reserve reaches
            // the limit.
            EXPECT_EQ(n == 0, static_cast<rlim_t>(server_end) + limits.reserved_descriptors >= limit)
                << "connection " << i << " on descriptor " << server_end;
            // Keeping the client ends holds their descriptors, so later pairs get higher numbers.
            clients.push_back(std::move(ours));
        }
        EXPECT_FALSE(refused.front()) << "the first connection was refused";
        EXPECT_TRUE(refused.back()) << "no connection was refused";
        // Lets the admitted sessions run on the event loop before the limit block ends.
        app.run_for(std::chrono::milliseconds(20));
    }
    const std::vector<std::string> lines = log->taken();
    // Several connections were refused, but the line with a count of 1 shows up exactly once,
    // because the later refusals are held back by the once-a-second throttle.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Server: only " + std::to_string(limits.reserved_descriptors) +
                             " descriptors left, refusing a connection (1 time)"),
              1)
        << testing::PrintToString(lines);
    set_level(level);
}

} // namespace
} // namespace nv::test
