#include "nvs/async/engine.h"

#include "common/exception.h"
#include "nvs/log.h"
#include "nvs/url/url.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace nv::nvs::async {

engine_t::engine_t(thread_t& worker, thread_t& loader, make_snapshot_t make_snapshot)
    : worker_(worker), loader_(loader), estate_(std::make_shared<estate_t>())
{
    estate_->notify = [this] { signal_(*this); };
    if (make_snapshot)
        estate_->make_snapshot = std::move(make_snapshot);
    else
        estate_->make_snapshot = [](file_set_t files, const snapshot_t* previous) {
            return std::make_shared<const snapshot_t>(std::move(files), previous);
        };
}

engine_t::~engine_t()
{
    estate_->notify = nullptr;
    abandon();
}

namespace {

// Everything one check needs on both threads, in one allocation that the task
// and its completion share.
struct check_job_t {
    check_job_t(std::shared_ptr<engine_t::estate_t> estate, std::shared_ptr<const url_t> url, category_set_t mask,
                engine_t::callback_t callback)
        : estate(std::move(estate)), url(std::move(url)), mask(mask), callback(std::move(callback))
    {
    }

    std::shared_ptr<engine_t::estate_t> estate;
    std::shared_ptr<const url_t> url;
    category_set_t mask;
    report_t report;               // written by the task, read by the completion after it
    engine_t::callback_t callback; // main thread only
};

// One reload on its way: made on the loading thread, switched to on the
// worker, shown on the main thread, each after the one before.
struct reload_job_t {
    std::weak_ptr<engine_t::estate_t> estate;
    std::string dir;
    // Loading thread: the reload ran to its end (it was not abandoned).
    bool finished = false;
    // The snapshot to switch to, none when it could not be made; after the
    // switch, the one the worker left, to be dropped on the loading thread.
    std::shared_ptr<const snapshot_t> snapshot;
    file_set_t files;    // the databases served after the switch
    bool failed = false; // nothing to switch to: the databases shown stay
};

void show_start(engine_t::estate_t& estate, const std::string& dir)
{
    estate.state = engine_t::loading;
    estate.shown_dir = dir;
    estate.reloading = true;
    if (estate.notify)
        estate.notify();
}

// Main thread, at the start of a reload on the loading thread. Until an
// earlier reload's end has been shown its start waits, so that every start
// notice is followed by its own end.
void on_start(engine_t::estate_t& estate, const std::string& dir)
{
    if (estate.reloading)
        estate.held_starts.push_back(dir);
    else
        show_start(estate, dir);
}

// Main thread, once the worker has switched.
void on_end(engine_t::estate_t& estate, reload_job_t& job)
{
    estate.state = engine_t::loaded;
    if (!job.failed)
        estate.shown_files = std::move(job.files);
    estate.reloading = false;
    if (estate.notify)
        estate.notify();
    if (!estate.reloading && !estate.held_starts.empty()) {
        std::string dir = std::move(estate.held_starts.front());
        estate.held_starts.pop_front();
        show_start(estate, dir);
    }
}

// Loading thread: the reload itself. A failure leaves the databases and the
// snapshot as they were before it.
void load(engine_t::estate_t& estate, reload_job_t& job)
{
    std::optional<loaded_t> before;
    auto fail = [&](const char* why) {
        if (before)
            estate.loaded = std::move(*before);
        job.snapshot.reset();
        job.failed = true;
        job.finished = true; // the end notice goes out even if the line below cannot be made
        if (log_t::instance().enabled(log_t::error))
            log(log_t::error, std::string("NVS databases not reloaded, the loaded ones stay: ") + why);
    };
    try {
        before.emplace(estate.loaded);
        const bool changed = reload_databases(estate.loaded, job.dir, &estate.abandon);
        if (estate.abandon.load())
            return;
        // Unchanged databases keep their snapshot; the switch to it changes nothing.
        if (changed || !estate.made)
            estate.made = estate.make_snapshot(estate.loaded.files, estate.made.get());
        job.snapshot = estate.made;
        job.files = estate.loaded.files;
    } catch (const std::exception& e) {
        fail(log_text(e));
    } catch (...) {
        fail("unexpected error");
    }
    job.finished = true;
}

} // namespace

std::shared_ptr<engine_t::task_id_t> engine_t::check(std::shared_ptr<const url_t> url, category_set_t mask,
                                                     callback_t callback)
{
    auto job = std::make_shared<check_job_t>(estate_, std::move(url), mask, std::move(callback));
    auto task = [job]() -> boost::system::error_code {
        job->report = job->estate->current->check(*job->url, job->mask);
        return {};
    };
    auto completion = [job](const boost::system::error_code& ec) {
        // Out of the job first, so that the callback (and whatever it holds) is
        // destroyed here on the main thread, not on the worker with the task.
        const callback_t callback = std::move(job->callback);
        if (!callback)
            return;
        // A cancelled task may still be running on the worker: its report is
        // not to be read then.
        if (ec == thread_t::canceled())
            callback(report_t{}, ec);
        else
            callback(job->report, ec);
    };
    static_assert(thread_t::task_t::fits_inline<decltype(task)>);
    static_assert(thread_t::completion_t::fits_inline<decltype(completion)>);
    // The check posts nothing of its own: its result can wait for its batch.
    return worker_.post(std::move(task), std::move(completion), thread_t::delivery_t::batched);
}

void engine_t::reload(std::string dir)
{
    auto job = std::make_shared<reload_job_t>();
    job->estate = estate_;
    job->dir = std::move(dir);
    auto task = [&main = loader_.main_loop(), job]() -> boost::system::error_code {
        auto estate = job->estate.lock();
        if (!estate || estate->abandon.load())
            return {};
        boost::asio::post(main, [job] {
            if (auto estate = job->estate.lock())
                on_start(*estate, job->dir);
        });
        load(*estate, *job);
        return {};
    };
    // Main thread, once the reload is made: the worker switches in one step
    // between two checks, and the switch's completion, after those of the
    // checks before it, shows the end.
    auto loaded = [job, &worker = worker_, &loader = loader_](const boost::system::error_code& ec) {
        if (ec == thread_t::canceled() || !job->finished)
            return;
        auto swap = [job]() -> boost::system::error_code {
            if (auto estate = job->estate.lock(); estate && job->snapshot)
                std::swap(estate->current, job->snapshot);
            return {};
        };
        auto switched = [job, &loader](const boost::system::error_code& switch_ec) {
            if (switch_ec == thread_t::canceled())
                return;
            auto estate = job->estate.lock();
            if (!estate)
                return;
            on_end(*estate, *job);
            // The snapshot the worker left may hold the last reference to large
            // mappings: unmapping them is the loading thread's business.
            if (job->snapshot)
                loader.post(
                    [old = std::move(job->snapshot)]() mutable -> boost::system::error_code {
                        old.reset();
                        return {};
                    },
                    {});
        };
        worker.post(std::move(swap), std::move(switched));
    };
    loader_.post(std::move(task), std::move(loaded));
}

} // namespace nv::nvs::async
