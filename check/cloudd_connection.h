// One connection to CloudD: sends URL checks, matches the answers to them by
// serial and cuts each verdict to the categories asked for. A check that has
// no answer within cloud_answer_limit fails with EC_NETWORK_TIMEDOUT; its
// answer, should it come later, is dropped. Closes itself after ten idle
// seconds, and when CloudD has sent nothing at all for as long as a check
// waited in vain; checks still pending when it goes away fail with the
// operation-aborted code, so that their callers can look elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include <boost/signals2/signal.hpp>

#include "check/deadline_queue.h"
#include "check/ticker.h"
#include "ipc/basic_ipc_link.h"
#include "nvs/index/category.h"
#include "nvs/lookup/report.h"
#include "proto/application.pb.h"

namespace nv::nvs {
class url_t;
}

namespace uc {

class application_t;

// How long a check waits for CloudD (and for ConfigD to say where CloudD
// listens) before the databases answer it. CloudD answers in milliseconds when
// it is well; a client waits for our answer before its user sees a page.
inline constexpr std::chrono::seconds cloud_answer_limit{3};

class cloudd_connection_t : public cf_basic_ipc_link_t, public std::enable_shared_from_this<cloudd_connection_t> {
public:
    using callback_t = std::function<void(const nv::nvs::report_t&, const boost::system::error_code&)>;

    // The component whose socket path ConfigD is asked for.
    static constexpr nv::Application application = nv::APP_CLOUDD;
    // How long checks wait for ConfigD to name CloudD's socket.
    static constexpr std::chrono::seconds answer_limit = cloud_answer_limit;

    // Connects synchronously to the socket path and starts reading. Throws a
    // file-system error "connect" with the path when the connection fails.
    static std::shared_ptr<cloudd_connection_t> connect(application_t& application, const std::string& path);

    // Fails every pending check with the operation-aborted code, in serial order.
    ~cloudd_connection_t() override;

    // Sends one check; the callback is called exactly once, later, on the
    // event-loop thread (success with the categories of the mask CloudD found,
    // or a failure: EC_NETWORK_TIMEDOUT after cloud_answer_limit). Throws
    // EC_BAD_MESSAGE_SIZE when the request is too large to send; nothing is
    // stored then and the callback is not called.
    void check(const nv::nvs::url_t& url, nv::nvs::category_set_t mask, callback_t callback);

    // Closes the socket and emits `closed`.
    void close();
    // Closes the socket only: for the holder, which drops the connection itself.
    void close_quietly() noexcept { close_socket(); }

    // Emitted when the connection closes itself (idle) or fails.
    boost::signals2::signal<void()> closed;

    // Checks sent and not answered yet.
    std::size_t pending() const noexcept { return pending_.size(); }
    // The identity used in log lines (the object's address).
    std::string identity() const;

    // Use connect().
    explicit cloudd_connection_t(application_t& application);

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_basic_ipc_link_t> shared_link() override { return shared_from_this(); }

private:
    struct pending_t {
        callback_t callback;
        nv::nvs::category_set_t mask;
        // answers_ when the check was sent: unchanged at its time limit means
        // CloudD has said nothing since.
        std::uint64_t answers_before;
    };

    void handle_message(google::protobuf::io::ZeroCopyInputStream& input);
    void on_time_limit(std::uint32_t serial);
    // Remembers a serial that timed out, so that its late answer is told from
    // an answer to a serial never sent; the oldest are forgotten past a bound.
    void remember_late(std::uint32_t serial);
    void log_debug(const std::string& text) const;

    ticker_t ticker_;
    deadline_queue_t deadlines_;
    std::map<std::uint32_t, pending_t> pending_;
    std::uint32_t next_serial_ = 0;
    // Responses received, whatever their serial.
    std::uint64_t answers_ = 0;
    std::unordered_set<std::uint32_t> late_;
    std::deque<std::uint32_t> late_order_;
};

// The category bits of CloudD's category values (value v of 1 to 17 is bit
// v-1, the black list bit 29; other values add nothing).
nv::nvs::category_set_t category_mask_of_values(const google::protobuf::RepeatedField<int>& values);

} // namespace uc
