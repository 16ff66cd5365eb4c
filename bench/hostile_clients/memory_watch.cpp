#include "bench/hostile_clients/memory_watch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace hostile {

memory_watch_t::memory_watch_t(pid_t pid, std::uint64_t limit, std::function<void()> on_limit)
    : pid_(pid), limit_(limit), on_limit_(std::move(on_limit))
{
    // Resets VmHWM to the present VmRSS, so that the peak is this scenario's
    // and not that of the start-up (the databases' load).
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    sample();
    baseline_ = current_.load();
    thread_ = std::thread([this] { run(); });
}

memory_watch_t::~memory_watch_t()
{
    stop();
}

void memory_watch_t::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

void memory_watch_t::run()
{
    while (!stopping_ && sample()) {
        if (current_.load() > limit_ && !limit_passed_.exchange(true))
            on_limit_();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool memory_watch_t::sample()
{
    // One read of a small file; a stream would allocate more than it reads.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid_));
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "r"), &std::fclose);
    if (!file)
        return false;
    char line[256];
    std::uint64_t rss = 0;
    std::uint64_t hwm = 0;
    while (std::fgets(line, sizeof line, file.get())) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "VmRSS: %llu kB", &kib) == 1)
            rss = kib * 1024;
        else if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1)
            hwm = kib * 1024;
    }
    // A process that has exited but is not reaped yet has no memory lines.
    if (rss == 0)
        return false;
    current_ = rss;
    peak_ = std::max({peak_.load(), rss, hwm});
    return true;
}

} // namespace hostile
