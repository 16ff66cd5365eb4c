// The pieces that keep one local user from crowding out the others: the count
// of connections per user, and the Warning that is logged at most once a
// second however often its cause recurs.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "ipc/throttled_warning.h"
#include "ipc/user_connections.h"

namespace nv::test {
namespace {

using namespace std::chrono_literals;

TEST(UserConnections, EachUserHasItsOwnShareAndClosedSlotsFreeIt)
{
    auto table = std::make_shared<uc::user_connections_t>(2);
    std::vector<uc::user_connections_t::slot_t> held;
    for (int i = 0; i < 2; ++i) {
        auto slot = table->take(1000);
        ASSERT_TRUE(slot) << "slot " << i;
        held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(table->take(1000)) << "a third connection of a user whose share is 2";
    EXPECT_EQ(table->count(1000), 2u);
    auto other = table->take(65534);
    ASSERT_TRUE(other) << "another user was refused";
    EXPECT_EQ(table->count(65534), 1u);

    held.erase(held.begin());
    EXPECT_EQ(table->count(1000), 1u);
    EXPECT_TRUE(table->take(1000)) << "a closed connection's place was not freed";
    // The slot just taken went again at once.
    EXPECT_EQ(table->count(1000), 1u);

    // A moved-from slot counts nothing out.
    uc::user_connections_t::slot_t moved = std::move(held.front());
    held.clear();
    EXPECT_EQ(table->count(1000), 1u);
    moved = uc::user_connections_t::slot_t();
    EXPECT_EQ(table->count(1000), 0u);
}

class captured_warnings_t final : public cf_log_t {
public:
    captured_warnings_t() : cf_log_t({}, {}) {}

    void write(int level, std::string_view text) override
    {
        const std::lock_guard lock(mutex_);
        if (level == log_warning)
            lines.emplace_back(text);
    }
    void write_tagged(std::string_view, int, std::string_view) override {}
    void out_of_memory() noexcept override {}

    std::vector<std::string> taken()
    {
        const std::lock_guard lock(mutex_);
        return std::exchange(lines, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines;
};

TEST(ThrottledWarning, AtMostOneLineASecondWithTheCount)
{
    auto log = std::make_shared<captured_warnings_t>();
    install_log(log);
    const int level = log_level();
    set_level(log_info);
    uc::throttled_warning_t warning;
    const auto t0 = std::chrono::steady_clock::time_point(100s);

    struct row_t {
        std::chrono::milliseconds at;
        std::vector<std::string> logged;
    };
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
    EXPECT_EQ(warning.unreported(), 0u);
    set_level(level);
}

}  // namespace
}  // namespace nv::test
