/*
 * Carries the daemon's side of the ConfigD conversation over an inherited socket descriptor.
 * create() adopts the descriptor, starts the base link's reading and at once asks for the
 * configuration. Each incoming message reaches on_message, which turns a boost system_error raised
 * while dispatching into EC_MONITOR_IPC_ERROR; dispatch then routes the message by its tag. A
 * configuration response stores its revision, hands the configuration to the application and is
 * answered with MY_INFO_NOTIFICATION. Socket-path requests are pooled per application in
 * socket_path_waiters_, so one GET_CLOUDD_REQUEST serves every caller waiting when its response
 * arrives.
 */
#include "ipc/configd_tie.h"

#include <cstdlib>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/exception.h"
#include "common/log.h"
#include "ipc/application.h"
#include "proto/configd_urlcheck_ipc.pb.h"

namespace uc {

namespace {

using to_configd_t = nv::UrlCheck2ConfigdMessage;
using from_configd_t = nv::Configd2UrlCheckMessage;

void log_debug(const char* text)
{
    if (nv::log_enabled(nv::log_debug))
        nv::log_message(nv::log_debug, text);
}

} // namespace

configd_tie_t::configd_tie_t(application_t& application) : application_(application)
{
    // Set in the constructor, so the limit is already in place when create() attaches the socket
    // and starts reading.
    max_message_size = nv::max_ipc_message_size;
}

std::shared_ptr<configd_tie_t> configd_tie_t::create(application_t& application, int descriptor)
{
    auto socket = std::make_shared<socket_t>(application.event_loop());
    boost::system::error_code error;
    socket->assign(boost::asio::local::stream_protocol(), descriptor, error);
    if (error)
        nv::throw_system_error(error, "assign");
    // Attaching, reading and requesting all happen after make_shared, because shared_link() calls
    // shared_from_this(), which needs an owning shared_ptr.
    auto link = std::make_shared<configd_tie_t>(application);
    link->attach_socket(std::move(socket));
    link->start_reading();
    link->request_config();
    return link;
}

void configd_tie_t::request_config()
{
    to_configd_t message;
    message.set_tag(to_configd_t::GET_CONFIG_REQUEST);
    async_send_message(message);
    log_debug("ConfigD <-- GET_CONFIG_REQUEST");
}

void configd_tie_t::send_info()
{
    to_configd_t message;
    message.set_tag(to_configd_t::MY_INFO_NOTIFICATION);
    // Holds 0 until the first GET_CONFIG_RESPONSE; dispatch stores the new revision before calling
    // send_info, so the notification reports the configuration just applied.
    message.set_config_revision(config_revision_);
    application_.fill_app_info(*message.mutable_info());
    async_send_message(message);
    log_debug("ConfigD <-- MY_INFO_NOTIFICATION");
}

void configd_tie_t::send_stat(std::uint32_t base, std::uint32_t in, std::uint32_t out)
{
    to_configd_t message;
    message.set_tag(to_configd_t::MY_STAT_NOTIFICATION);
    // The mutable accessors create the stat and connections submessages, so all three counts are
    // always present in the message.
    nv::UrlCheckConnectionStat& connections = *message.mutable_stat()->mutable_connections();
    connections.set_base(base);
    connections.set_in(in);
    connections.set_out(out);
    async_send_message(message);
}

void configd_tie_t::get_socket_path(nv::Application app, socket_path_callback_t callback)
{
    // Only CloudD's address can be asked for; another value is a fault in the
    // caller, not something a peer can cause.
    if (app != nv::APP_CLOUDD)
        std::abort();
    // operator[] creates an empty list on the first request. An empty list means no request is
    // outstanding; for example, three calls made before an answer send one request and queue three
    // callbacks.
    std::list<socket_path_callback_t>& waiters = socket_path_waiters_[app];
    if (waiters.empty()) {
        to_configd_t message;
        message.set_tag(to_configd_t::GET_CLOUDD_REQUEST);
        async_send_message(message);
        log_debug("ConfigD <-- GET_CLOUDD_REQUEST");
    }
    waiters.push_back(std::move(callback));
}

void configd_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    try {
        dispatch(input);
    } catch (const boost::system::system_error& e) {
        nv::log_message(nv::log_error, std::string("ConfigD: ") + nv::log_text(e));
        // An error-code value is thrown rather than an exception object; the cause is logged first
        // because the value alone does not carry it.
        throw nv::EC_MONITOR_IPC_ERROR;
    }
}

void configd_tie_t::dispatch(google::protobuf::io::ZeroCopyInputStream& input)
{
    from_configd_t message;
    // A parse failure becomes a system_error, which on_message converts like any other dispatch
    // failure.
    if (!message.ParseFromZeroCopyStream(&input))
        nv::throw_system_error(nv::make_error_code(nv::EC_BAD_MESSAGE_FORMAT), "");

    // Tags not listed fall through the switch and are ignored without error.
    switch (message.tag()) {
    case from_configd_t::GET_CONFIG_RESPONSE:
        log_debug("ConfigD --> GET_CONTEXT_RESPONSE");
        // Both fields are required; a response missing either one is a protocol violation.
        if (!message.has_config() || !message.has_config_revision())
            nv::throw_system_error(nv::make_error_code(nv::EC_PROTOCOL_VIOLATION), "GET_CONTEXT_RESPONSE");
        config_revision_ = message.config_revision();
        application_.apply_config(message.config());
        // Sent only after apply_config returns, so the reported application state already reflects
        // the new configuration.
        send_info();
        break;
    case from_configd_t::APPINFO_NOTIFICATION:
        log_debug("ConfigD --> APPINFO_NOTIFICATION");
        appinfo_signal(message.appinfo());
        break;
    case from_configd_t::GET_CLOUDD_RESPONSE: {
        log_debug("ConfigD --> GET_CLOUDD_RESPONSE");
        // Either field is enough on its own; an answer with neither is rejected before any waiter
        // is called.
        if (!message.has_socket_path() && !message.has_error())
            nv::throw_system_error(nv::make_error_code(nv::EC_PROTOCOL_VIOLATION), "");
        // Taken out first: a callback that asks again starts a new round.
        std::list<socket_path_callback_t> waiters;
        if (auto found = socket_path_waiters_.find(nv::APP_CLOUDD); found != socket_path_waiters_.end()) {
            waiters = std::move(found->second);
            socket_path_waiters_.erase(found);
        }
        // ConfigD's code is wrapped in the proto error category. With no error field the callbacks
        // get EC_OK; with one, socket_path() returns whatever was sent, which is empty if the
        // field was unset.
        const boost::system::error_code error =
            message.has_error() ? boost::system::error_code(message.error().code(), nv::proto_error_category())
                                : nv::make_error_code(nv::EC_OK);
        // An unsolicited response with no waiters calls nothing.
        for (const socket_path_callback_t& callback : waiters)
            callback(message.socket_path(), error);
        break;
    }
    }
}

void configd_tie_t::on_error(const boost::system::error_code& error)
{
    const boost::system::error_code reported =
        error == boost::asio::error::eof ? nv::make_error_code(nv::EC_LINK_DISCONNECTED) : error;
    nv::log_message(nv::log_error, "ConfigD: " + reported.message());
    throw nv::EC_MONITOR_IPC_ERROR;
}

} // namespace uc
