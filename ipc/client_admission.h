// Decides whether an accepted client connection becomes a session: a user
// that holds its whole share of connections, or a connection that would leave
// the daemon too few descriptors, is closed at once with a Warning (at most
// one a second). Sessions it makes share its frame budget and its count of
// connections per user. Event-loop thread only.
#pragma once

#include <memory>

#include "ipc/basic_ipc_link.h"
#include "ipc/client_limits.h"
#include "ipc/throttled_warning.h"
#include "ipc/user_connections.h"

namespace uc {

class application_t;

class client_admission_t {
public:
    client_admission_t(application_t& application, const client_limits_t& limits);

    client_admission_t(const client_admission_t&) = delete;
    client_admission_t& operator=(const client_admission_t&) = delete;

    // Makes a session of the connection or closes it.
    void admit(std::shared_ptr<cf_basic_ipc_link_t::socket_t> socket);

    const client_limits_t& limits() const noexcept { return limits_; }
    const user_connections_t& users() const noexcept { return *users_; }

private:
    void refuse(cf_basic_ipc_link_t::socket_t& socket, throttled_warning_t& warning, const std::string& text);

    application_t& application_;
    client_limits_t limits_;
    std::shared_ptr<nv::frame_budget_t> frame_budget_;
    std::shared_ptr<user_connections_t> users_;
    throttled_warning_t refused_for_user_;
    throttled_warning_t refused_for_descriptors_;
};

} // namespace uc
