/*
 * Counts every report and lets at most one line through per second; the count is reset whenever a
 * line is due, even with Warning logging off.
 */
#include "ipc/throttled_warning.h"

#include "common/log.h"

namespace uc {

void throttled_warning_t::report(const std::string& text, clock_type::time_point now)
{
    ++count_;
    if (last_ && now - *last_ < std::chrono::seconds(1))
        return;
    last_ = now;
    const std::uint64_t count = count_;
    count_ = 0;
    if (nv::log_enabled(nv::log_warning))
        nv::log_message(nv::log_warning, text + " (" + std::to_string(count) + (count == 1 ? " time)" : " times)"));
}

} // namespace uc
