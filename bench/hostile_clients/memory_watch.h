// Samples a process's resident memory every few milliseconds on a thread of
// its own and keeps the peak; past a limit it calls `on_limit` once (the
// benchmark ends the daemon there, to protect the machine).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include <sys/types.h>

namespace hostile {

class memory_watch_t {
public:
    memory_watch_t(pid_t pid, std::uint64_t limit, std::function<void()> on_limit);
    // stop().
    ~memory_watch_t();
    memory_watch_t(const memory_watch_t&) = delete;
    memory_watch_t& operator=(const memory_watch_t&) = delete;

    void stop();

    // VmRSS when the watch started.
    std::uint64_t baseline() const noexcept { return baseline_; }
    // The highest of VmHWM and of the sampled VmRSS so far.
    std::uint64_t peak() const noexcept { return peak_.load(); }
    // The last VmRSS sampled.
    std::uint64_t current() const noexcept { return current_.load(); }
    bool limit_passed() const noexcept { return limit_passed_.load(); }

private:
    void run();
    // Reads VmRSS and VmHWM; false once the process is gone.
    bool sample();

    pid_t pid_;
    std::uint64_t limit_;
    std::function<void()> on_limit_;
    std::uint64_t baseline_ = 0;
    std::atomic<std::uint64_t> peak_{0};
    std::atomic<std::uint64_t> current_{0};
    std::atomic<bool> limit_passed_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace hostile
