// What one client, and all clients of one user, may hold of the daemon: the
// bounds that keep a local user who floods, stalls or hoards connections from
// taking memory, descriptors or the worker from everybody else. The defaults
// are the daemon's and are listed in its manual page; tests pass smaller ones.
#pragma once

#include <chrono>
#include <cstdint>

#include "ipc/frame.h"

namespace uc {

struct client_limits_t {
    // Checks of one session in progress plus answers queued and not written
    // yet. At the bound the session reads no further request until half of
    // them are gone, so the kernel's buffers hold back a client that sends
    // faster than it reads. A few hundred checks are a few milliseconds of
    // the worker's time, which is all one session can put ahead of another's.
    std::uint32_t max_session_checks = 256;
    // The same in bytes: requests whose checks are in progress plus answers
    // not written yet. A single larger request is still read when nothing
    // else is held.
    std::uint32_t max_session_bytes = 4u << 20;
    // Answers a session may leave unwritten (those of the checks it had
    // started when it stopped reading) before its connection is closed.
    std::uint32_t max_unsent_output = nv::max_ipc_message_size + nv::ipc_frame_header_size;
    // A frame that has not arrived whole this long after its first bytes
    // closes the connection.
    std::chrono::steady_clock::duration incomplete_frame_limit = std::chrono::seconds(10);
    // Receive buffers of all sessions holding frames still arriving, beyond
    // the small buffer each keeps.
    std::uint64_t incomplete_frames_budget = std::uint64_t{256} << 20;
    // Connections open at once per client user (by the peer's credentials).
    std::uint32_t max_connections_per_user = 1024;
    // Descriptors the server leaves free for the rest of the daemon (database
    // files, CloudD, the log) and for accepting and closing a connection it
    // refuses.
    unsigned reserved_descriptors = 32;
};

} // namespace uc
