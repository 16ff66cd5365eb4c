// One daemon under test: norva-urlcheck started by urlcheck-configd from a
// configuration file written into a work directory, with the standard output
// and error of both (the daemon's log, unless it goes to a file) in a file
// there. The daemon gets the descriptor limits this benchmark started with,
// whatever it has raised its own to since.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace hostile {

struct daemon_setup_t {
    std::string configd; // urlcheck-configd
    std::string daemon;  // norva-urlcheck
    std::string nvs_dir;
    std::string log_level = "LOG_LEVEL_WARNING";
    // Empty: the log goes to standard error (output_path()).
    std::string log_file;
    bool use_cloud = false;
    // More arguments for urlcheck-configd (--cloudd-socket PATH, --cloudd-silent).
    std::vector<std::string> configd_args;
    rlimit descriptor_limit{};
};

class daemon_run_t {
public:
    // Starts both in `work_dir` and waits until the daemon has loaded its
    // databases and listens; throws std::runtime_error with the output when it
    // does not within 30 s.
    daemon_run_t(const daemon_setup_t& setup, const std::string& work_dir);
    // stop().
    ~daemon_run_t();
    daemon_run_t(const daemon_run_t&) = delete;
    daemon_run_t& operator=(const daemon_run_t&) = delete;

    pid_t pid() const noexcept { return daemon_pid_; }
    const std::string& socket_path() const noexcept { return socket_path_; }
    // Standard output and error of urlcheck-configd and of the daemon.
    const std::string& output_path() const noexcept { return output_path_; }

    // Whether the daemon still runs.
    bool running() const;
    // SIGKILL to the daemon now (the memory watchdog).
    void kill_daemon() noexcept;
    // Ends both: SIGTERM through urlcheck-configd, SIGKILL to whichever is
    // still there a few seconds later (a daemon busy with a long check).
    void stop() noexcept;

private:
    std::string socket_path_;
    std::string output_path_;
    pid_t configd_pid_ = -1;
    pid_t daemon_pid_ = -1;
};

// The text of a file (empty if it cannot be read).
std::string file_text(const std::string& path);

} // namespace hostile
