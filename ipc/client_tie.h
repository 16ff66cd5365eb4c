// One client connection: reads CHECK_URL_REQUEST messages, hands each check
// to the application's checker and answers with CHECK_URL_RESPONSE in the
// order the checks finish. Anything malformed from the client closes its
// connection; the daemon goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ipc/basic_ipc_link.h"
#include "ipc/client_limits.h"
#include "ipc/frame.h"
#include "ipc/user_connections.h"
#include "nvs/index/category.h"
#include "nvs/lookup/report.h"

namespace google::protobuf {
template <typename T>
class RepeatedField;
}

namespace uc {

class request_refused_t;

class application_t;
class ClientMessage;
class ServerMessage;
class UrlResult;

class client_tie_t : public cf_basic_ipc_link_t, public std::enable_shared_from_this<client_tie_t> {
public:
    using socket_ptr = std::shared_ptr<socket_t>;

    // Names the session, counts it in, attaches the connected socket and starts
    // reading. The session then lives as long as its socket operations do,
    // holding `slot` (its place in its user's share) until it goes. It reads
    // no further request while `limits` says it holds enough; past
    // max_unsent_output bytes of unsent answers, after an incomplete frame
    // held too long, or when `frame_budget` refuses its frame, the connection
    // is closed with a Warning.
    static void create(application_t& application, socket_ptr socket, const client_limits_t& limits = {},
                       std::shared_ptr<nv::frame_budget_t> frame_budget = {}, user_connections_t::slot_t slot = {});

    // Logs "Destroyed" and counts the session out.
    ~client_tie_t() override;

    const std::string& name() const noexcept { return name_; }

    // Use create().
    client_tie_t(application_t& application, std::string name);

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_basic_ipc_link_t> shared_link() override { return shared_from_this(); }
    void on_write_finished() override { regulate_reading(); }

private:
    void dispatch(google::protobuf::io::ZeroCopyInputStream& input);
    void on_check_url_request(ClientMessage&& request, std::uint32_t request_bytes);
    // Builds the answer in the session's reusable message and queues it. An
    // answer too large for a frame is replaced by one carrying only
    // EC_BAD_MESSAGE_SIZE, with a Warning.
    void send_response(std::uint32_t serial, const nv::nvs::report_t& report, const boost::system::error_code& error);
    // Answers a request beyond the bounds with its error, with a Warning.
    void refuse(std::uint32_t serial, const request_refused_t& refusal);
    void on_check_done(std::uint32_t serial, std::uint32_t request_bytes, const nv::nvs::report_t& report,
                       const boost::system::error_code& error);
    // Pauses reading at the session's bounds, resumes it at half of them.
    void regulate_reading();
    void log_debug(const char* event) const;
    void log_warning(const std::string& text) const;

    application_t& application_;
    std::string name_;
    client_limits_t limits_;
    user_connections_t::slot_t slot_;
    // Checks handed to the checker and not finished, and their request bytes.
    std::uint32_t checks_in_flight_ = 0;
    std::uint64_t request_bytes_in_flight_ = 0;
    // One of each per session, parsed into and built in again and again, so
    // that their strings and lists keep their storage from one check to the
    // next. Parsing clears every field first; nothing of a previous request
    // or answer survives into the next. After a large one they go (and are
    // made anew when next needed), so that an idle session does not keep the
    // storage of its largest.
    std::unique_ptr<ClientMessage> request_;
    std::unique_ptr<ServerMessage> response_;
};

// The category mask of a request: every category when the list is empty, else
// the bits of the listed values (values without a bit add nothing).
nv::nvs::category_set_t category_mask_of(const google::protobuf::RepeatedField<int>& categories);

// The answer for a finished check: the suite code of the error, the categories
// in the fixed list order, and the legal URL when there is one.
void fill_url_result(const nv::nvs::report_t& report, const boost::system::error_code& error, UrlResult& result);

} // namespace uc
