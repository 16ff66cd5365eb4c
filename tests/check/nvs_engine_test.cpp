/*
 * Drives nvs_engine_t on one io_context that the test thread runs itself. The fixture records each
 * state signal as a snapshot of state, directory and database count, and turns check() into a
 * blocking call by running the loop until the callback fires. The tests take the engine through
 * reload, stop and destruction. They assert on those snapshots, that each check callback runs
 * exactly once on the test thread, and that checks still pending at stop or destruction complete
 * with the canceled error and an empty report. A reload signals twice, loading and then loaded, so
 * waits count signals in steps of two.
 */
#include "check/nvs_engine.h"

#include "nvs/file.h"
#include "nvs/url/url.h"
#include "tests/support/nvs_database_spec.h"
#include "tests/support/nvs_engine_support.h"
#include "tests/support/nvs_fixture.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace uc {
namespace {

using boost::system::error_code;
using nv::nvs::report_t;
using nv::nvs::url_t;
using nv::nvs::test::run_pending;
using nv::nvs::test::run_until;

// The error the tests expect for canceled checks. error_code equality compares both value and
// category, so a code with the same number in another category would not match.
const error_code canceled(125, boost::system::system_category());

void write_gamble(const std::string& path)
{
    nv::nvs::test::database_spec_t spec;
    spec.name = "gamble";
    spec.patterns = {"alpha"};
    nv::nvs::test::write_database(path, spec);
}

// A copy taken inside the signal handler, because by the time the test reads it the engine may
// have moved on or been destroyed.
struct seen_t {
    int state;
    std::string dir;
    std::size_t databases;
};

class NvsEngineTest : public ::testing::Test {
protected:
    // The handler is connected before any reload, so the first loading signal is caught. seen_ is
    // declared before engine_ and so outlives it, which matters because the engine's destructor
    // still signals.
    NvsEngineTest()
    {
        engine_ = std::make_unique<nvs_engine_t>(main_);
        engine_->signal().connect([this](const nvs_engine_t& e) {
            seen_.push_back({e.state(), e.dir(), e.database_count()});
        });
    }

    // Makes the asynchronous check blocking. The callback fills a local optional, and the loop
    // runs until it holds a value. If the wait fails, the failure is recorded and a
    // default-constructed pair is returned instead of throwing.
    std::pair<report_t, error_code> check(const std::string& url)
    {
        std::optional<std::pair<report_t, error_code>> result;
        engine_->check(std::make_shared<url_t>(url), 0xFFFFFFFF,
                       [&](const report_t& r, const error_code& ec) { result.emplace(r, ec); });
        EXPECT_TRUE(run_until(main_, [&] { return result.has_value(); }));
        return result.value_or(std::pair<report_t, error_code>{});
    }

    // Declared first so it is destroyed last, after the engine that posts work to it. The tests
    // run it only through run_until, run_pending and poll_one on this thread.
    boost::asio::io_context main_;
    nv::nvs::test::log_capture_t log_;
    nv::nvs::test::temp_dir_t dir_;
    std::vector<seen_t> seen_;
    // Held through a pointer so a test can destroy the engine mid-run with reset().
    std::unique_ptr<nvs_engine_t> engine_;
};

TEST_F(NvsEngineTest, FollowsTheEngineThroughAReload)
{
    // Before any reload the engine already reports loading, with no databases.
    EXPECT_EQ(engine_->state(), nvs_engine_t::loading);
    EXPECT_EQ(engine_->database_count(), 0u);
    write_gamble(dir_.file("a.nvs"));

    engine_->reload(dir_.path());
    // The first signal carries the new directory while still loading with zero databases; the
    // second carries loaded and the count found there.
    ASSERT_TRUE(run_until(main_, [&] { return seen_.size() == 2; }));

    EXPECT_EQ(seen_[0].state, nvs_engine_t::loading);
    EXPECT_EQ(seen_[0].dir, dir_.path());
    EXPECT_EQ(seen_[0].databases, 0u);
    EXPECT_EQ(seen_[1].state, nvs_engine_t::loaded);
    EXPECT_EQ(seen_[1].dir, dir_.path());
    EXPECT_EQ(seen_[1].databases, 1u);
    // Bit 5 is the category set every successful check of the gamble database's alpha pattern
    // yields in these tests.
    auto [report, ec] = check("http://alpha/");
    EXPECT_FALSE(ec);
    EXPECT_EQ(report.categories, 1u << 5);
}

TEST_F(NvsEngineTest, StopIsFinalAndSignalled)
{
    write_gamble(dir_.file("a.nvs"));
    engine_->reload(dir_.path());
    ASSERT_TRUE(run_until(main_, [&] { return seen_.size() == 2; }));
    seen_.clear();

    // stop() signals synchronously, drops the databases and releases the inner engine, so no loop
    // turn is needed before these checks.
    engine_->stop();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].state, nvs_engine_t::stopped);
    EXPECT_EQ(seen_[0].databases, 0u);
    EXPECT_EQ(engine_->engine(), nullptr);

    // A check after the stop completes later, from the loop, with nothing found.
    std::vector<std::pair<report_t, error_code>> calls;
    engine_->check(std::make_shared<url_t>("http://alpha/"), 0xFFFFFFFF,
                   [&](const report_t& r, const error_code& ec) { calls.emplace_back(r, ec); });
    EXPECT_TRUE(calls.empty());
    // Both calls come between posting the check and running the loop, so they could change its
    // outcome if stop were not final.
    engine_->reload(dir_.path());
    engine_->stop();
    run_pending(main_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, report_t{});
    EXPECT_EQ(calls[0].second, canceled);
    EXPECT_EQ(engine_->state(), nvs_engine_t::stopped);
    EXPECT_EQ(seen_.size(), 1u) << "neither the ignored reload nor a second stop signals";
}

TEST_F(NvsEngineTest, DestructionCompletesQueuedChecksOnceWithOperationCanceled)
{
    write_gamble(dir_.file("a.nvs"));
    engine_->reload(dir_.path());
    constexpr int count = 50;
    std::map<int, std::vector<error_code>> calls;
    auto url = std::make_shared<url_t>("http://alpha/");
    for (int i = 0; i < count; ++i)
        engine_->check(url, 0xFFFFFFFF, [&calls, i](const report_t&, const error_code& ec) { calls[i].push_back(ec); });
    // Recorded after the checks are posted, so the comparison below isolates the signal raised by
    // the destructor.
    const auto signals_before = seen_.size();
    int last_state = -1;
    // Connected after the fixture's handler, so it records only states signalled from here on,
    // which is just the destructor's stop.
    engine_->signal().connect([&](const nvs_engine_t& e) { last_state = e.state(); });

    // The destructor signals stopped at once. The 50 queued callbacks are not run here; they
    // complete only in the run_pending below.
    engine_.reset();
    EXPECT_EQ(last_state, nvs_engine_t::stopped) << "the destructor signals the stop";
    EXPECT_EQ(seen_.size(), signals_before + 1);
    run_pending(main_);

    ASSERT_EQ(calls.size(), std::size_t(count));
    // Keyed by check index, so a callback run twice shows up as a vector of size 2 and one never
    // run as a missing key.
    for (const auto& [i, ecs] : calls) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ecs.size(), 1u);
        EXPECT_EQ(ecs[0], canceled);
    }
    EXPECT_EQ(seen_.size(), signals_before + 1) << "notices arriving after the engine went change nothing";
}

// Many checks in one turn with reloads among them: every callback runs once, on
// the main thread, and finds the engine holding the databases it was checked
// against (what the check engine's "no databases" answer relies on).
TEST_F(NvsEngineTest, ChecksOfOneTurnAroundReloadsCompleteOnceOnTheMainThreadFromTheSetServed)
{
    // A directory with no database files, so reloading it serves zero databases.
    nv::nvs::test::temp_dir_t empty;
    write_gamble(dir_.file("a.nvs"));
    engine_->reload(dir_.path());
    ASSERT_TRUE(run_until(main_, [&] { return seen_.size() == 2; }));

    constexpr int per_phase = 100;
    struct call_t {
        std::thread::id thread;
        nv::nvs::category_set_t categories;
        error_code error;
        std::size_t databases;
    };
    std::map<int, std::vector<call_t>> calls;
    auto url = std::make_shared<url_t>("http://alpha/");
    // Each callback stores its thread, its result and the engine's database count read when the
    // callback runs, not when it was posted.
    auto checks = [&](int first) {
        for (int i = first; i < first + per_phase; ++i)
            engine_->check(url, 0xFFFFFFFF, [&calls, i, this](const report_t& r, const error_code& ec) {
                calls[i].push_back({std::this_thread::get_id(), r.categories, ec, engine_->database_count()});
            });
    };
    // All 300 checks and both reloads are issued in one turn without running the loop, so the
    // reloads fall between queued checks.
    checks(0);
    engine_->reload(empty.path());
    checks(per_phase);
    engine_->reload(dir_.path());
    checks(2 * per_phase);
    // Waits for every index, then drains whatever is left, so a second call of any callback would
    // still be caught.
    ASSERT_TRUE(run_until(main_, [&] { return calls.size() == 3 * per_phase; }));
    run_pending(main_);

    // The reloads do not hold the checks back: all of them were answered
    // from the databases served when they were posted, which the engine still
    // reported when each callback ran.
    for (const auto& [i, list] : calls) {
        SCOPED_TRACE(i);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].thread, std::this_thread::get_id());
        EXPECT_FALSE(list[0].error);
        EXPECT_EQ(list[0].categories, 1u << 5);
        EXPECT_EQ(list[0].databases, 1u);
    }
    // Six signals: two from setup, then loading and loaded for each reload. Index 3 is the empty
    // directory's loaded and index 5 the second reload's.
    ASSERT_TRUE(run_until(main_, [&] { return seen_.size() == 6; }));
    EXPECT_EQ(seen_[3].databases, 0u) << "the empty directory's end";
    EXPECT_EQ(seen_[5].databases, 1u);
    // Once everything settles, a fresh check hits again, showing the last reload restored the
    // database.
    auto [report, ec] = check("http://alpha/");
    EXPECT_EQ(report.categories, 1u << 5);
}

// Destroyed while the worker is (most likely) part-way through a large batch:
// each callback is called once, with its result if it was sent back in time,
// otherwise with the operation-canceled error.
TEST_F(NvsEngineTest, DestructionDuringABatchCompletesEveryCheckOnce)
{
    write_gamble(dir_.file("a.nvs"));
    engine_->reload(dir_.path());
    ASSERT_TRUE(run_until(main_, [&] { return seen_.size() == 2; }));

    // Large enough that the worker is unlikely to finish before the reset, so both the answered
    // and the canceled outcomes are exercised.
    constexpr int count = 20000;
    std::map<int, std::vector<std::pair<report_t, error_code>>> calls;
    auto url = std::make_shared<url_t>("http://alpha/");
    for (int i = 0; i < count; ++i)
        engine_->check(url, 0xFFFFFFFF,
                       [&calls, i](const report_t& r, const error_code& ec) { calls[i].emplace_back(r, ec); });
    // Hand the batch over; the worker is now going through it.
    main_.restart();
    // restart() clears the stopped state the earlier run_until left. poll_one runs a single ready
    // handler, which hands the posted batch to the worker.
    main_.poll_one();
    engine_.reset();
    run_pending(main_);

    ASSERT_EQ(calls.size(), std::size_t(count));
    for (const auto& [i, list] : calls) {
        SCOPED_TRACE(i);
        ASSERT_EQ(list.size(), 1u);
        // A canceled callback has no report worth checking; any other must be a successful hit.
        if (list[0].second == canceled)
            continue;
        EXPECT_FALSE(list[0].second);
        EXPECT_EQ(list[0].first.categories, 1u << 5);
    }
}

} // namespace
} // namespace uc
