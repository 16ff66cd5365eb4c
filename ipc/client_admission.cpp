/*
 * Admits or refuses each accepted client connection. admit() checks the descriptor number against
 * the soft limit less the reserve, then reads the peer's credentials, then takes a slot from the
 * per-user count shared by all sessions. A connection that passes all three becomes a client_tie_t
 * session that holds the slot and shares the frame budget. A refused one is closed and reported
 * through its throttled warning.
 */
#include "ipc/client_admission.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "ipc/client_tie.h"
#include "ipc/frame_budget.h"

namespace uc {

namespace {

// Descriptors the process may open: the soft limit, or a number no descriptor
// reaches when there is none.
rlim_t descriptor_limit() noexcept
{
    rlimit limit{};
    // A failing getrlimit and an unlimited soft limit both give RLIM_INFINITY, which admit() reads
    // as no descriptor check.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return RLIM_INFINITY;
    return limit.rlim_cur;
}

} // namespace

client_admission_t::client_admission_t(application_t& application, const client_limits_t& limits)
    : application_(application),
      limits_(limits),
      frame_budget_(std::make_shared<nv::frame_budget_t>(limits.incomplete_frames_budget)),
      users_(std::make_shared<user_connections_t>(limits.max_connections_per_user))
{
}

void client_admission_t::refuse(cf_basic_ipc_link_t::socket_t& socket, throttled_warning_t& warning,
                                const std::string& text)
{
    boost::system::error_code ignored;
    socket.close(ignored);
    warning.report(text);
}

void client_admission_t::admit(std::shared_ptr<cf_basic_ipc_link_t::socket_t> socket)
{
    const int descriptor = socket->native_handle();
    // Descriptors are handed out lowest first: this one's number is the count
    // of those open below it.
    const rlim_t limit = descriptor_limit();
    // With a limit of 1024 and 32 reserved, descriptors up to 991 are admitted and 992 or higher
    // is refused.
    if (limit != RLIM_INFINITY && static_cast<rlim_t>(descriptor) + limits_.reserved_descriptors >= limit) {
        refuse(*socket, refused_for_descriptors_,
               "Server: only " + std::to_string(limits_.reserved_descriptors) +
                   " descriptors left, refusing a connection");
        return;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    // A short option size also counts as failure, so peer.uid is read only when the whole ucred
    // was filled.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
        refuse(*socket, refused_for_user_, "Server: the peer of a connection is unknown, refusing it");
        return;
    }
    std::optional<user_connections_t::slot_t> slot = users_->take(peer.uid);
    if (!slot) {
        refuse(*socket, refused_for_user_,
               "Server: user " + std::to_string(peer.uid) + " holds " + std::to_string(users_->max_per_user()) +
                   " connections, refusing another");
        return;
    }
    // The slot moves into the session, which keeps the user's place until it is destroyed.
    client_tie_t::create(application_, std::move(socket), limits_, frame_budget_, std::move(*slot));
}

} // namespace uc
