/*
 * Makes a local listening socket whose one-slot backlog is filled with its own non-blocking
 * connections, which it never accepts, so further connects to its path cannot complete. The socket
 * file is removed again on destruction.
 */
#include "tests/support/stalled_listener.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace nv::test {

namespace {

sockaddr_un address_of(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room in sun_path for its terminating null.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("stalled_listener_t: path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

} // namespace

// A leftover file at the path is removed first, since bind fails when one exists.
stalled_listener_t::stalled_listener_t(std::string path) : path_(std::move(path))
{
    ::unlink(path_.c_str());
    const sockaddr_un address = address_of(path_);
    listener_ = unique_fd_t(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener_.get() < 0 ||
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0)
        throw std::system_error(errno, std::generic_category(), "stalled_listener_t: listen on " + path_);
    // Connect until the kernel refuses more: then the backlog is full.
    for (int i = 0; i < 64; ++i) {
        // Each connection that gets queued is kept in waiting_ so that it stays in the backlog;
        // once the queue is full, a non-blocking connect fails with EAGAIN and construction ends.
        unique_fd_t fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (errno == EAGAIN)
                return;
            throw std::system_error(errno, std::generic_category(), "stalled_listener_t: connect");
        }
        waiting_.push_back(std::move(fd));
    }
    // Reaching 64 attempts without EAGAIN counts as a failure.
    throw std::runtime_error("stalled_listener_t: the backlog never filled");
}

stalled_listener_t::~stalled_listener_t()
{
    ::unlink(path_.c_str());
}

} // namespace nv::test
