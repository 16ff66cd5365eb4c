// Time limits for requests that all get the same limit: requests expire in
// the order they were made, so one timer on the earliest deadline serves any
// number of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/system/error_code.hpp>

namespace boost::asio {
class io_context;
}

namespace uc {

class deadline_queue_t {
public:
    using clock_type = std::chrono::steady_clock;
    // Called on the event loop with the identifier of each request whose limit
    // has passed, in the order they were added. It is called for requests that
    // have been answered meanwhile too: the owner knows which are still open.
    using expired_t = std::function<void(std::uint64_t id)>;

    deadline_queue_t(boost::asio::io_context& event_loop, clock_type::duration limit, expired_t expired);
    // Cancels the timer: nothing is reported after this, not even from inside
    // a report that destroys the queue's owner.
    ~deadline_queue_t();

    deadline_queue_t(const deadline_queue_t&) = delete;
    deadline_queue_t& operator=(const deadline_queue_t&) = delete;

    // The request's limit starts now.
    void add(std::uint64_t id);
    // Requests whose limit has not been reported yet.
    std::size_t size() const noexcept;

    clock_type::duration limit() const noexcept;

private:
    struct state_t;
    static void arm(const std::shared_ptr<state_t>& state);
    static void on_timer(const std::weak_ptr<state_t>& weak, const boost::system::error_code& error);

    std::shared_ptr<state_t> state_;
};

} // namespace uc
