/*
 * Checks thread_t, which runs posted tasks on a worker thread and hands each result to its
 * completion on the main io_context. Each test drives the main loop itself, because completions
 * only ever run from it. The tests cover posted order, the handle that post returns for
 * cancelling, stop() and destruction cancelling whatever is still queued, exceptions turned into
 * error codes, the runner that wraps the worker loop, and the two delivery modes. Tasks posted in
 * one main-loop turn go to the worker together once the turn ends. Batched completions of a turn
 * come back in one handler, while an ordered task splits the batch around itself.
 */
#include "nvs/async/thread.h"

#include "common/error.h"
#include "tests/support/nvs_engine_support.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nv::nvs::async {
namespace {

using boost::system::error_code;
using test::run_pending;
using test::run_until;

// Comparing thread ids shows where each part ran. The task ran on a real thread other than the
// caller's, the completion ran back on the caller's thread, and the task's error_code reached the
// completion unchanged.
TEST(ThreadTest, TaskRunsOnTheWorkerAndItsCompletionOnTheMainThreadWithItsResult)
{
    boost::asio::io_context main;
    thread_t thread(main);
    const auto main_id = std::this_thread::get_id();
    std::thread::id task_id, completion_id;
    std::optional<error_code> result;

    thread.post(
        [&] {
            task_id = std::this_thread::get_id();
            return error_code(EIO, boost::system::system_category());
        },
        [&](const error_code& ec) {
            completion_id = std::this_thread::get_id();
            result = ec;
        });
    // The completion only arrives while the main loop is being run, so the test keeps running it
    // until the result is set.
    ASSERT_TRUE(run_until(main, [&] { return result.has_value(); }));

    EXPECT_NE(task_id, main_id);
    EXPECT_NE(task_id, std::thread::id());
    EXPECT_EQ(completion_id, main_id);
    EXPECT_EQ(*result, error_code(EIO, boost::system::system_category()));
}

TEST(ThreadTest, EmptyTaskCountsAsSuccess)
{
    boost::asio::io_context main;
    thread_t thread(main);
    std::optional<error_code> result;
    // An empty std::function is accepted as a task, and its completion gets a default error_code,
    // which tests false.
    thread.post({}, [&](const error_code& ec) { result = ec; });
    ASSERT_TRUE(run_until(main, [&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
}

TEST(ThreadTest, TasksAndCompletionsKeepThePostedOrder)
{
    boost::asio::io_context main;
    thread_t thread(main);
    std::vector<int> ran, completed; // `ran` is touched by the worker only until the end
    constexpr int count = 50;
    for (int i = 0; i < count; ++i)
        thread.post(
            [&ran, i] {
                ran.push_back(i);
                return error_code();
            },
            [&completed, i](const error_code&) { completed.push_back(i); });
    ASSERT_TRUE(run_until(main, [&] { return completed.size() == count; }));
    std::vector<int> expected;
    for (int i = 0; i < count; ++i)
        expected.push_back(i);
    EXPECT_EQ(completed, expected);
    EXPECT_EQ(ran, expected); // read after every completion: the worker is done with it
}

// The first task blocks on the shared future, so the second is still queued when it is cancelled.
// Cancel posts the completion with canceled instead of calling it. The second task still runs
// later (second_ran), but its EIO result never reaches the completion.
TEST(ThreadTest, CancelCompletesOnceWithOperationCanceledAndDropsTheLateResult)
{
    boost::asio::io_context main;
    thread_t thread(main);
    std::promise<void> release;
    auto released = release.get_future().share();
    int first_calls = 0, second_calls = 0;
    std::atomic<bool> second_ran{false};
    error_code second_ec;

    thread.post(
        [released] {
            released.wait();
            return error_code();
        },
        [&](const error_code&) { ++first_calls; });
    auto second = thread.post(
        [&] {
            second_ran = true;
            return error_code(EIO, boost::system::system_category());
        },
        [&](const error_code& ec) {
            ++second_calls;
            second_ec = ec;
        });

    second->cancel();
    EXPECT_EQ(second_calls, 0) << "the cancelled completion is posted, never called from cancel";
    ASSERT_TRUE(run_until(main, [&] { return second_calls == 1; }));
    EXPECT_EQ(second_ec, thread_t::canceled());
    // This pins the raw value and the system category as well, not just equality with
    // thread_t::canceled().
    EXPECT_EQ(second_ec.value(), 125);
    EXPECT_EQ(&second_ec.category(), &boost::system::system_category());

    release.set_value();
    ASSERT_TRUE(run_until(main, [&] { return first_calls == 1 && second_ran; }));
    // This flushes anything the late second result might have posted before the counts are
    // checked.
    run_pending(main);
    second->cancel(); // completed already: nothing
    run_pending(main);
    EXPECT_EQ(first_calls, 1);
    EXPECT_EQ(second_calls, 1);
    EXPECT_EQ(second_ec, thread_t::canceled());
}

TEST(ThreadTest, CancelAfterCompletionDoesNothing)
{
    boost::asio::io_context main;
    thread_t thread(main);
    int calls = 0;
    // It starts non-zero, so the falsy check at the end shows the single completion really wrote
    // success into it.
    error_code result(1, boost::system::generic_category());
    auto handle = thread.post({}, [&](const error_code& ec) {
        ++calls;
        result = ec;
    });
    ASSERT_TRUE(run_until(main, [&] { return calls == 1; }));
    // The completion has already run, so cancel posts nothing and the count stays at 1.
    handle->cancel();
    run_pending(main);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(result);
}

TEST(ThreadTest, DroppingTheHandleDoesNotAffectTheTask)
{
    boost::asio::io_context main;
    thread_t thread(main);
    std::optional<error_code> result;
    // The handle post returns is thrown away at once. The task still runs and its completion still
    // gets EIO.
    thread.post([] { return error_code(EIO, boost::system::system_category()); },
                [&](const error_code& ec) { result = ec; });
    ASSERT_TRUE(run_until(main, [&] { return result.has_value(); }));
    EXPECT_EQ(result->value(), EIO);
}

// Stopping, by stop() or by destruction, with many tasks queued and some
// perhaps already run: every completion is called once, with canceled.
void expect_every_completion_canceled_once(bool by_destructor)
{
    SCOPED_TRACE(by_destructor ? "destructor" : "stop");
    boost::asio::io_context main;
    // It is held by unique_ptr so that the destructor path can end it with reset() mid-test.
    auto thread = std::make_unique<thread_t>(main);
    constexpr int count = 200;
    std::map<int, std::vector<error_code>> calls;
    std::atomic<int> ran{0};
    for (int i = 0; i < count; ++i)
        thread->post(
            [&ran] {
                ++ran;
                // Each task sleeps 100 microseconds, so 200 of them take at least 20 ms. Stop,
                // called right after posting, therefore finds most of them still queued.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                return error_code();
            },
            [&calls, i](const error_code& ec) { calls[i].push_back(ec); });
    if (by_destructor)
        thread.reset();
    else
        thread->stop();
    // This snapshots the run count as stop() returns. Running the main loop afterwards must not
    // let any more tasks start.
    const int ran_at_stop = ran;
    run_pending(main);
    EXPECT_EQ(ran, ran_at_stop) << "no task runs after stop";
    // The main loop was not run before stop, so no completion had been delivered yet. All 200 must
    // come back canceled, including those whose task already finished.
    ASSERT_EQ(calls.size(), std::size_t(count));
    for (const auto& [i, ecs] : calls) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ecs.size(), 1u);
        EXPECT_EQ(ecs[0], thread_t::canceled());
    }
    // Only the stop() path still has the object; a second stop must post no more completions.
    if (thread) {
        thread->stop(); // twice: nothing more
        run_pending(main);
        EXPECT_EQ(calls.size(), std::size_t(count));
    }
}

TEST(ThreadTest, StopCompletesEveryQueuedTaskOnceWithOperationCanceled)
{
    expect_every_completion_canceled_once(false);
}

TEST(ThreadTest, DestructionCompletesEveryQueuedTaskOnceWithOperationCanceled)
{
    expect_every_completion_canceled_once(true);
}

TEST(ThreadTest, PostAfterStopCompletesWithCanceledWithoutRunningTheTask)
{
    boost::asio::io_context main;
    thread_t thread(main);
    // After stop, stopped() reports true and every later post is refused.
    thread.stop();
    EXPECT_TRUE(thread.stopped());
    bool ran = false;
    std::vector<error_code> calls;
    thread.post(
        [&] {
            ran = true;
            return error_code();
        },
        [&](const error_code& ec) { calls.push_back(ec); });
    EXPECT_TRUE(calls.empty()) << "completions always run later, from the main loop";
    run_pending(main);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], thread_t::canceled());
    EXPECT_FALSE(ran);
}

// A task blocked for good (an open() that never returns) must not keep the
// process from ending: stop() gives up on it after its wait and cancels the
// completions; the thread, once unblocked, ends without touching the main loop.
TEST(ThreadTest, StopGivesUpOnATaskThatDoesNotFinish)
{
    // The io_context is on the heap so it can be destroyed while the worker is still blocked
    // inside the task.
    auto main = std::make_unique<boost::asio::io_context>();
    auto thread = std::make_unique<thread_t>(*main);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    // The flag is shared, so each copy in the task keeps it alive after the thread_t and
    // io_context are gone.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::vector<error_code> calls;
    thread->post(
        [&started, released, ended] {
            started = true;
            released.wait();
            *ended = true;
            return error_code();
        },
        [&calls](const error_code& ec) { calls.push_back(ec); });
    // Waiting until the task has started makes stop() meet a running task rather than a queued
    // one.
    ASSERT_TRUE(run_until(*main, [&] { return started.load(); }));

    const auto before = std::chrono::steady_clock::now();
    thread->stop();
    const auto waited = std::chrono::steady_clock::now() - before;
    // stop() waits at least stop_wait, then returns with the task still blocked. The upper bound
    // allows 5 s of slack.
    EXPECT_GE(waited, thread_t::stop_wait);
    EXPECT_LT(waited, thread_t::stop_wait + std::chrono::seconds(5));
    EXPECT_FALSE(ended->load());
    run_pending(*main);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], thread_t::canceled());

    // The main loop and the thread object go before the task ends.
    thread.reset();
    // Both are destroyed before release, so the worker, once unblocked, has no main loop left to
    // post its result to.
    main.reset();
    release.set_value();
    // The test polls for up to 30 s for the abandoned worker to finish the task on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ended->load());
    // The late success adds no second call; the only call is still the canceled one.
    EXPECT_EQ(calls.size(), 1u);
}

// Because it is thread_local, only the thread inside the runner sees it as true. So a task that
// reads true ran inside the runner's body.
thread_local bool inside_runner = false;

TEST(ThreadTest, RunnerWrapsTheWorkerLoop)
{
    boost::asio::io_context main;
    std::atomic<int> runner_calls{0};
    // The runner receives the whole worker loop as body. Work before and after body() brackets
    // every task the worker runs.
    thread_t thread(main, [&](const std::function<void()>& body) {
        ++runner_calls;
        inside_runner = true;
        body();
        inside_runner = false;
    });
    std::optional<bool> seen;
    bool task_saw_runner = false;
    thread.post(
        [&] {
            task_saw_runner = inside_runner;
            return error_code();
        },
        [&](const error_code&) { seen = task_saw_runner; });
    ASSERT_TRUE(run_until(main, [&] { return seen.has_value(); }));
    EXPECT_TRUE(*seen);
    thread.stop();
    // A single call after stop shows the runner wraps the one worker loop, not each task.
    EXPECT_EQ(runner_calls, 1);
}

TEST(ThreadTest, ThrowingTaskFailsOnlyItselfAndTheWorkerGoesOn)
{
    struct row_t {
        const char* name;
        std::function<error_code()> task;
        error_code expected;
    };
    const error_code eacces(EACCES, boost::system::system_category());
    // A system_error gives back its own code. Any other exception, std or not, becomes
    // EC_UNEXPECTED_ERROR.
    const std::vector<row_t> rows = {
        {"system error", [&]() -> error_code { throw boost::system::system_error(eacces, "open"); }, eacces},
        {"other exception", []() -> error_code { throw std::runtime_error("boom"); },
         make_error_code(nv::EC_UNEXPECTED_ERROR)},
        {"non-standard exception", []() -> error_code { throw 42; }, make_error_code(nv::EC_UNEXPECTED_ERROR)},
    };
    boost::asio::io_context main;
    thread_t thread(main);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<error_code> failed, next;
        thread.post(row.task, [&](const error_code& ec) { failed = ec; });
        // The empty task after the throwing one must still succeed, which shows the worker
        // survived the exception.
        thread.post({}, [&](const error_code& ec) { next = ec; });
        ASSERT_TRUE(run_until(main, [&] { return failed && next; }));
        EXPECT_EQ(*failed, row.expected);
        EXPECT_FALSE(*next);
    }
}

using delivery = thread_t::delivery_t;

// Tasks posted by one handler of the main loop wait until it has returned, and
// then go over together: none starts while the handler is still running.
TEST(ThreadBatchTest, TasksPostedInOneTurnStartOnlyAfterTheTurn)
{
    boost::asio::io_context main;
    thread_t thread(main);
    std::atomic<int> ran{0};
    // It starts at -1, so the check shows whether the handler ever got to record the count.
    int ran_during_turn = -1;
    int completed = 0;
    boost::asio::post(main, [&] {
        for (int i = 0; i < 20; ++i)
            thread.post(
                [&] {
                    ++ran;
                    return error_code();
                },
                [&](const error_code&) { ++completed; }, i % 2 ? delivery::batched : delivery::ordered);
        // Long enough for an idle worker to have started a task handed to it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ran_during_turn = ran;
    });
    ASSERT_TRUE(run_until(main, [&] { return completed == 20; }));
    // 300 ms inside the handler gave an idle worker time to start, yet no task ran. Tasks of
    // either mode wait for the handler to return.
    EXPECT_EQ(ran_during_turn, 0);
    EXPECT_EQ(ran, 20);
}

// Batched results of one turn come back in one handler of the main loop, in
// posted order.
TEST(ThreadBatchTest, BatchedResultsOfOneTurnComeBackTogetherInOrder)
{
    boost::asio::io_context main;
    thread_t thread(main);
    constexpr int count = 100;
    std::vector<int> order;
    // handler counts the main-loop steps, so one value across all 100 completions means they all
    // ran inside one handler.
    std::set<int> handlers_seen; // which main-loop handler called each completion
    int handler = 0;
    for (int i = 0; i < count; ++i)
        thread.post([i] { return error_code(i, boost::system::generic_category()); },
                    [&, i](const error_code& ec) {
                        EXPECT_EQ(ec.value(), i);
                        order.push_back(i);
                        handlers_seen.insert(handler);
                    },
                    delivery::batched);
    // The guard keeps run_one_for from finding the context out of work and stopping while the
    // worker is still busy.
    auto work = boost::asio::make_work_guard(main);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (order.size() < count && std::chrono::steady_clock::now() < deadline) {
        // Bumping the counter before each step tags every completion with the step that called it.
        ++handler;
        main.run_one_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(order.size(), std::size_t(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(order[i], i);
    // The tasks were all posted before the loop ran, so they form one turn and come back in a
    // single handler.
    EXPECT_EQ(handlers_seen.size(), 1u) << "one hand-back for the whole turn";
}

// Whatever an ordered task posts to the main loop itself arrives after the
// completions of the tasks before it and before those of the tasks after it,
// as when every task came back alone.
TEST(ThreadBatchTest, OrderedTaskOfABatchKeepsItsOwnHandlersInPlace)
{
    boost::asio::io_context main;
    thread_t thread(main);
    std::vector<std::string> events;
    auto batched = [&](const std::string& name) {
        thread.post(
            {}, [&events, name](const error_code&) { events.push_back(name); }, delivery::batched);
    };
    batched("check 1");
    batched("check 2");
    // This task uses the default delivery and posts "notice" from the worker. The notice lands
    // after checks 1 and 2, before its own "reload" completion, and before checks 3 and 4.
    thread.post(
        [&main, &events] {
            boost::asio::post(main, [&events] { events.push_back("notice"); });
            return error_code();
        },
        [&](const error_code&) { events.push_back("reload"); });
    batched("check 3");
    batched("check 4");
    ASSERT_TRUE(run_until(main, [&] { return events.size() == 6; }));
    EXPECT_EQ(events, (std::vector<std::string>{"check 1", "check 2", "notice", "reload", "check 3", "check 4"}));
}

TEST(ThreadBatchTest, CancellingOneTaskOfABatchLeavesTheOthers)
{
    boost::asio::io_context main;
    thread_t thread(main);
    constexpr int count = 5;
    std::map<int, std::vector<error_code>> calls;
    std::vector<std::shared_ptr<thread_t::task_id_t>> handles;
    for (int i = 0; i < count; ++i)
        handles.push_back(thread.post([i] { return error_code(100 + i, boost::system::generic_category()); },
                                      [&calls, i](const error_code& ec) { calls[i].push_back(ec); },
                                      delivery::batched));
    // Cancelling entry 2 before the batch is handed over affects only entry 2. The others keep
    // their 100 + i codes.
    handles[2]->cancel();
    ASSERT_TRUE(run_until(main, [&] { return calls.size() == count; }));
    run_pending(main);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(calls[i].size(), 1u);
        EXPECT_EQ(calls[i][0], i == 2 ? thread_t::canceled() : error_code(100 + i, boost::system::generic_category()));
    }
}

// A completion that throws leaves the main loop; the completions after it in
// its batch are still called, each once, when the loop runs again.
TEST(ThreadBatchTest, ThrowingCompletionDoesNotLoseTheRestOfItsBatch)
{
    boost::asio::io_context main;
    thread_t thread(main);
    constexpr int count = 4;
    std::map<int, int> calls;
    for (int i = 0; i < count; ++i)
        thread.post(
            {},
            [&calls, i](const error_code&) {
                ++calls[i];
                if (i == 1)
                    throw std::runtime_error("completion failed");
            },
            delivery::batched);
    bool thrown = false;
    try {
        // The exception from the completion for index 1 leaves the loop and comes out through
        // run_until.
        run_until(main, [&] { return calls.size() == count; });
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    // Running the loop again delivers indexes 2 and 3. The count checks show that indexes 0 and 1
    // were not called a second time.
    ASSERT_TRUE(run_until(main, [&] { return calls.size() == count; }));
    run_pending(main);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(calls[i], 1) << i;
}

// stop() while the worker is in the middle of a batch: the running task
// finishes, the rest of the batch does not start, and every completion is
// called once, with canceled.
TEST(ThreadBatchTest, StopInTheMiddleOfABatchRunsNoMoreOfIt)
{
    boost::asio::io_context main;
    thread_t thread(main);
    constexpr int count = 50;
    std::atomic<bool> first_started{false}, stopping{false};
    std::atomic<int> ran{0};
    std::map<int, std::vector<error_code>> calls;
    for (int i = 0; i < count; ++i)
        thread.post(
            [&, i] {
                ++ran;
                if (i == 0) {
                    first_started = true;
                    // Task 0 holds the worker until the test thread signals that stop() is about
                    // to run.
                    while (!stopping)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    // stop() is being called; give it ample time to get there.
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                } else {
                    // At 10 ms each, the other 49 tasks would need about half a second, so some
                    // are surely still pending when stop() arrives.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return error_code();
            },
            [&calls, i](const error_code& ec) { calls[i].push_back(ec); }, delivery::batched);
    // Hand the batch over, then wait on this thread for its first task.
    boost::asio::post(main, [] {});
    run_pending(main, std::chrono::milliseconds(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!first_started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(first_started);
    stopping = true;
    thread.stop();
    EXPECT_LT(ran, count) << "the rest of the batch ran after stop()";
    run_pending(main);
    ASSERT_EQ(calls.size(), std::size_t(count));
    // Every completion is canceled, even the one for task 0, which did run.
    for (const auto& [i, ecs] : calls) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ecs.size(), 1u);
        EXPECT_EQ(ecs[0], thread_t::canceled());
    }
}

} // namespace
} // namespace nv::nvs::async
