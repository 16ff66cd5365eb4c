// The other client: checks one URL every 20 ms on a thread of its own while a
// scenario runs and keeps the worst latency, measured from the request's write
// (or, with a connection per check, from the start of the connect) to its
// answer. A check still unanswered when the prober stops counts with its age.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>

#include "tests/support/frames.h"

namespace hostile {

class prober_t {
public:
    struct options_t {
        std::string socket_path;
        // A new connection for every check, instead of one for all.
        bool connection_per_check = false;
        // When not -1 (and this process may), the prober's thread connects as
        // this user and group, so that the daemon sees another user.
        uid_t uid = static_cast<uid_t>(-1);
        gid_t gid = static_cast<gid_t>(-1);
    };

    explicit prober_t(options_t options);
    // stop().
    ~prober_t();
    prober_t(const prober_t&) = delete;
    prober_t& operator=(const prober_t&) = delete;

    void stop();

    std::chrono::steady_clock::duration worst() const;
    std::size_t answered() const noexcept { return answered_.load(); }
    // Checks that got no answer (the connection failed or closed).
    std::size_t failed() const noexcept { return failed_.load(); }
    // A check was still waiting when the prober stopped.
    bool pending_at_stop() const;
    // What stopped the prober early (it could not become the other user, ...).
    std::string error() const;

private:
    void run();
    void become_other_user();
    // One check on the connection (made first when there is none).
    void check_once(std::optional<nv::test::unique_fd_t>& connection, std::uint32_t serial);
    void record(std::chrono::steady_clock::time_point start, bool pending);

    options_t options_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> answered_{0};
    std::atomic<std::size_t> failed_{0};
    mutable std::mutex mutex_;
    std::chrono::steady_clock::duration worst_{};
    bool pending_at_stop_ = false;
    std::string error_;
    std::thread thread_;
};

} // namespace hostile
