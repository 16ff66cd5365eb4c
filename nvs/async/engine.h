#pragma once
// The database engine: answers checks on the worker thread from the snapshot
// of the loaded databases, makes the next snapshot on the loading thread
// while the checks go on, and publishes its state (loading or loaded,
// directory, databases) to the main thread.

#include "common/small_function.h"
#include "nvs/async/reload.h"
#include "nvs/async/thread.h"
#include "nvs/lookup/file_set.h"
#include "nvs/lookup/report.h"
#include "nvs/lookup/snapshot.h"

#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace nv::nvs {
class url_t;
}

namespace nv::nvs::async {

class engine_t {
public:
    enum state_t : int { loading = 0, loaded = 1 };

    // Makes the snapshot of a reload from its files and the snapshot before
    // (the engine's own makes a snapshot_t; tests put failures or waits
    // around it). Runs on the loading thread; raises when it cannot.
    using make_snapshot_t =
        std::function<std::shared_ptr<const snapshot_t>(file_set_t files, const snapshot_t* previous)>;

    // Shared between the engine and its tasks. Each group of members is touched
    // by one thread only; the hand-over happens by posting.
    struct estate_t {
        // Worker thread: what every check looks at, replaced whole by a reload.
        std::shared_ptr<const snapshot_t> current = std::make_shared<const snapshot_t>();

        // Loading thread.
        loaded_t loaded;                        // the directory and the databases of the last reload
        std::shared_ptr<const snapshot_t> made; // the snapshot of `loaded`, once made
        make_snapshot_t make_snapshot;

        // Any thread: set when the engine stops, so that a reload under way
        // gives up at its next file instead of holding the stop.
        std::atomic<bool> abandon{false};

        // Main thread.
        int state = loading;
        std::string shown_dir;        // directory of the running or last finished reload
        file_set_t shown_files;       // the databases the checks are answered from
        std::function<void()> notify; // emits the engine's signal; empty once the engine is gone
        // Start notices of reloads that were made while an earlier reload's
        // end was still on its way, shown after that end, in order.
        std::deque<std::string> held_starts;
        bool reloading = false; // a start was shown whose end was not
    };

    using signal_t = boost::signals2::signal<void(const engine_t&)>;
    // Move-only; room for what the daemon's check engine puts around a client's
    // completion, so that a check's callback costs no allocation of its own.
    using callback_t = small_function_t<void(const report_t&, const boost::system::error_code&), 96>;
    using task_id_t = thread_t::task_id_t;

    // Main thread; both threads must outlive the engine. Checks run on
    // `worker`, reloads on `loader`. An empty `make_snapshot` makes plain
    // snapshot_t objects.
    engine_t(thread_t& worker, thread_t& loader, make_snapshot_t make_snapshot = {});
    // Empties `notify`, so notices still on their way change nothing visible,
    // and abandons a reload under way.
    ~engine_t();
    engine_t(const engine_t&) = delete;
    engine_t& operator=(const engine_t&) = delete;

    // Main thread. Looks the URL up in the categories of the mask; `callback`
    // is called once on the main thread, with success unless the task was
    // cancelled or the thread stopped.
    std::shared_ptr<task_id_t> check(std::shared_ptr<const url_t> url, category_set_t mask, callback_t callback);

    // Main thread. Unloads changed or deleted files and loads new ones from
    // `dir` (another directory than before drops every database first; an
    // empty path loads nothing), on the loading thread after the reloads
    // asked for before; the worker then switches to the new databases in one
    // step. Emits the signal at its start and, once the worker has switched,
    // at its end.
    void reload(std::string dir);

    // Any thread. A reload under way stops at its next file and publishes
    // nothing; later reloads do nothing. For stopping.
    void abandon() noexcept { estate_->abandon = true; }

    signal_t& signal() noexcept { return signal_; }
    // Main-thread members only (state, shown_dir, shown_files).
    const estate_t& estate() const noexcept { return *estate_; }

private:
    signal_t signal_;
    thread_t& worker_;
    thread_t& loader_;
    std::shared_ptr<estate_t> estate_;
};

} // namespace nv::nvs::async
