// A Warning that a local user can cause as often as it likes (a refused
// connection, an accept that failed) is logged at most once a second, with the
// number of times it happened since the last line, so that nobody can flood
// the log through it. Event-loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace uc {

class throttled_warning_t {
public:
    using clock_type = std::chrono::steady_clock;

    // Counts one occurrence; logs `text` followed by " (N times)" when the
    // last line is a second old or there was none.
    void report(const std::string& text, clock_type::time_point now = clock_type::now());

    // Occurrences counted since the last line.
    std::uint64_t unreported() const noexcept { return count_; }

private:
    std::optional<clock_type::time_point> last_;
    std::uint64_t count_ = 0;
};

} // namespace uc
