// The time limits of requests on a real event loop: each is reported once,
// in the order added, no sooner than its limit; an owner that goes away from
// inside a report hears nothing more.
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "check/deadline_queue.h"
#include "tests/support/time_scale.h"

namespace nv::test {
namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct report_t {
    std::uint64_t id;
    clock_type::time_point when;
};

TEST(DeadlineQueue, EachRequestIsReportedOnceInOrderNoSoonerThanItsLimit)
{
    boost::asio::io_context loop;
    std::vector<report_t> reports;
    uc::deadline_queue_t queue(loop, 300ms, [&](std::uint64_t id) { reports.push_back({id, clock_type::now()}); });

    // Three at once, one 100 ms later, one added from inside a report.
    std::vector<clock_type::time_point> added(6);
    for (std::uint64_t id : {1, 2, 3}) {
        added[id] = clock_type::now();
        queue.add(id);
    }
    boost::asio::steady_timer later(loop, 100ms);
    later.async_wait([&](const boost::system::error_code&) {
        added[4] = clock_type::now();
        queue.add(4);
    });
    uc::deadline_queue_t chained(loop, 200ms, [&](std::uint64_t id) {
        reports.push_back({id, clock_type::now()});
        if (id == 10) {
            added[5] = clock_type::now();
            queue.add(5);
        }
    });
    chained.add(10);

    loop.run_for(scaled(2000ms));

    std::vector<std::uint64_t> order;
    for (const report_t& report : reports)
        order.push_back(report.id);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 1, 2, 3, 4, 5}));
    for (const report_t& report : reports) {
        if (report.id == 10)
            continue;
        SCOPED_TRACE(report.id);
        // Late on a loaded machine perhaps, never early.
        EXPECT_GE(report.when - added[report.id], 300ms);
    }
    EXPECT_EQ(queue.size(), 0u);
}

TEST(DeadlineQueue, OwnerDestroyedInsideAReportHearsNothingMore)
{
    boost::asio::io_context loop;
    int reports = 0;
    std::unique_ptr<uc::deadline_queue_t> queue;
    queue = std::make_unique<uc::deadline_queue_t>(loop, 50ms, [&](std::uint64_t) {
        ++reports;
        queue.reset();
    });
    queue->add(1);
    queue->add(2);
    queue->add(3);
    loop.run_for(500ms);
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(queue);
}

TEST(DeadlineQueue, DestroyedQueueReportsNothing)
{
    boost::asio::io_context loop;
    int reports = 0;
    {
        uc::deadline_queue_t queue(loop, 50ms, [&](std::uint64_t) { ++reports; });
        queue.add(1);
    }
    loop.run_for(300ms);
    EXPECT_EQ(reports, 0);
}

} // namespace
} // namespace nv::test
