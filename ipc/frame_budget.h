// The memory that links together may hold for frames still arriving: a peer
// that sends the start of a large frame and stops holds that memory, and many
// such peers would hold any amount. Event-loop thread only.
#pragma once

#include <cstdint>

namespace nv {

class frame_budget_t {
public:
    explicit frame_budget_t(std::uint64_t limit) noexcept : limit_(limit) {}

    frame_budget_t(const frame_budget_t&) = delete;
    frame_budget_t& operator=(const frame_budget_t&) = delete;

    // Moves one holder's share from `held` to `wanted` bytes. Less is always
    // granted; more only while the total stays within the limit. False (and
    // `held` unchanged) when refused.
    bool change(std::uint64_t& held, std::uint64_t wanted) noexcept
    {
        if (wanted > held && wanted - held > limit_ - used_)
            return false;
        used_ = used_ - held + wanted;
        held = wanted;
        return true;
    }

    std::uint64_t limit() const noexcept { return limit_; }
    std::uint64_t used() const noexcept { return used_; }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

} // namespace nv
