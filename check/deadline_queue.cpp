#include "check/deadline_queue.h"

#include <deque>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/exception.h"

namespace uc {

// Shared with the pending wait only weakly, so that a wait that is already due
// when the queue goes away finds nothing to report.
struct deadline_queue_t::state_t {
    state_t(boost::asio::io_context& event_loop, clock_type::duration limit, expired_t expired)
        : timer(event_loop), limit(limit), expired(std::move(expired))
    {
    }

    struct entry_t {
        clock_type::time_point due;
        std::uint64_t id;
    };

    boost::asio::steady_timer timer;
    const clock_type::duration limit;
    expired_t expired;
    // Due times never decrease along the queue: one limit for all.
    std::deque<entry_t> entries;
    bool armed = false;
    bool stopped = false;
};

deadline_queue_t::deadline_queue_t(boost::asio::io_context& event_loop, clock_type::duration limit, expired_t expired)
    : state_(std::make_shared<state_t>(event_loop, limit, std::move(expired)))
{
}

deadline_queue_t::~deadline_queue_t()
{
    state_->stopped = true;
    boost::system::error_code ignored;
    state_->timer.cancel(ignored);
}

void deadline_queue_t::add(std::uint64_t id)
{
    state_->entries.push_back({clock_type::now() + state_->limit, id});
    if (!state_->armed)
        arm(state_);
}

std::size_t deadline_queue_t::size() const noexcept
{
    return state_->entries.size();
}

deadline_queue_t::clock_type::duration deadline_queue_t::limit() const noexcept
{
    return state_->limit;
}

void deadline_queue_t::arm(const std::shared_ptr<state_t>& state)
{
    state->armed = true;
    state->timer.expires_at(state->entries.front().due);
    state->timer.async_wait(
        [weak = std::weak_ptr<state_t>(state)](const boost::system::error_code& error) { on_timer(weak, error); });
}

void deadline_queue_t::on_timer(const std::weak_ptr<state_t>& weak, const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    // Held for the whole round: a report may destroy the queue's owner, and
    // with it the queue, which then only marks the state stopped.
    const std::shared_ptr<state_t> state = weak.lock();
    if (!state || state->stopped)
        return;
    state->armed = false;
    if (error)
        nv::throw_system_error(error, "Deadline");
    const clock_type::time_point now = clock_type::now();
    while (!state->stopped && !state->entries.empty() && state->entries.front().due <= now) {
        const std::uint64_t id = state->entries.front().id;
        state->entries.pop_front();
        state->expired(id);
    }
    if (!state->stopped && !state->entries.empty() && !state->armed)
        arm(state);
}

} // namespace uc
