// A one-line report of long work (reading big lists, building databases),
// rewritten in place on standard error while it is a terminal. When standard
// error is a file or a pipe nothing is written, so logs and scripts see only
// the program's real messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cli {

class progress_t {
public:
    // Reports on the descriptor if it is a terminal; otherwise stays silent.
    explicit progress_t(int fd = 2);
    ~progress_t();
    progress_t(const progress_t&) = delete;
    progress_t& operator=(const progress_t&) = delete;

    bool active() const noexcept { return active_; }

    // Begins a stage of the work and shows its text at once.
    void stage(std::string text);
    // How far the current stage is ("<stage>: 42%"); redrawn at most ten
    // times a second, so callers may call it as often as they like.
    void advance(std::uint64_t done, std::uint64_t total);
    // Erases the line, so that other output starts at the left margin; the
    // next stage or advance draws it again.
    void clear();

private:
    void draw(const std::string& text);

    int fd_;
    bool active_;
    bool drawn_ = false;
    std::string stage_;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace cli
