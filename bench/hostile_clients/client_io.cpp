/*
 * Client-side helpers for a non-blocking Unix stream socket: connecting with retries, sending
 * bytes, reading length-prefixed frames, building a URL-check request frame, and formatting
 * durations and memory growth for the report. Every wait goes through wait_for, which asks stop()
 * before each poll step, so a stop is noticed within about 50 ms. Received bytes collect in a
 * buffer the caller owns. read_frame and cut_frames take whole frames off its front and leave a
 * partial frame for the next call, so one buffer must be kept per connection.
 */
#include "bench/hostile_clients/client_io.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "proto/urlcheck_client_ipc.pb.h"

namespace hostile {

namespace {

// Longest time a stop request can go unnoticed: each poll waits at most this long before stop() is
// asked again.
constexpr int poll_step_ms = 50;
// Largest accepted frame body, 64 << 20 = 67,108,864 bytes; read_frame rejects a longer length
// prefix, and zero, by throwing.
constexpr std::uint32_t max_frame = 64u << 20;

[[noreturn]] void throw_errno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

bool connection_lost(int error)
{
    // Errors meaning the peer is gone; send_some and drain report these as a lost connection
    // instead of throwing.
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

// Waits for the events in short steps; false when stop() held first.
bool wait_for(int fd, short events, const stop_t& stop)
{
    for (;;) {
        if (stop())
            return false;
        // Any returned event, POLLHUP or POLLERR included, counts as ready, so the caller's next
        // send or recv meets the error itself.
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, poll_step_ms);
        if (n > 0)
            return true;
        // A timeout (n == 0) or a signal (EINTR) just starts another step after checking stop()
        // again.
        if (n < 0 && errno != EINTR)
            throw_errno("poll");
    }
}

// Little-endian 4-byte prefix; bytes must hold at least 4. E.g. 0x10 0x00 0x00 0x00 gives 16.
std::uint32_t frame_length(std::string_view bytes)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3])) << 24;
}

} // namespace

std::optional<unique_fd_t> try_connect(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for a terminating zero; address was zero-filled, so copying path.size()
    // bytes leaves it terminated.
    if (path.size() >= sizeof address.sun_path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "connect");
    path.copy(address.sun_path, path.size());
    unique_fd_t fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throw_errno("socket");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    // On a non-blocking Unix stream socket EAGAIN means the listener's backlog is full; this
    // socket is dropped and the caller may retry with a new one.
    if (errno == EAGAIN)
        return std::nullopt;
    throw_errno("connect");
}

std::optional<unique_fd_t> connect_to(const std::string& path, const stop_t& stop)
{
    for (;;) {
        // Each attempt uses a fresh socket. stop() is asked only after a failed attempt, and
        // errors other than a full backlog propagate as exceptions.
        if (std::optional<unique_fd_t> fd = try_connect(path))
            return fd;
        if (stop())
            return std::nullopt;
        ::usleep(5000);
    }
}

std::optional<std::size_t> send_some(int fd, std::string_view bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; MSG_DONTWAIT keeps the call
        // non-blocking whatever the socket flags.
        const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        // Socket buffer full: report what was written so far, which may be 0.
        if (errno == EAGAIN)
            break;
        if (connection_lost(errno))
            return std::nullopt;
        throw_errno("send");
    }
    return written;
}

io_t send_all(int fd, std::string_view bytes, const stop_t& stop)
{
    while (!bytes.empty()) {
        const std::optional<std::size_t> written = send_some(fd, bytes);
        if (!written)
            return io_t::failed;
        bytes.remove_prefix(*written);
        // The wait happens only while bytes remain. E.g. 100 KiB when the socket takes 60 KiB: 60
        // KiB go, POLLOUT is awaited, then the rest is sent.
        if (!bytes.empty() && !wait_for(fd, POLLOUT, stop))
            return io_t::stopped;
    }
    return io_t::done;
}

bool drain(int fd, std::string& buffer)
{
    // A 64 KiB chunk on the stack; the loop reads until EAGAIN, so one call takes everything
    // readable now.
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // Orderly close by the peer; bytes appended earlier in this call stay in buffer.
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return true;
        if (connection_lost(errno))
            return false;
        throw_errno("recv");
    }
}

std::optional<std::string> read_frame(int fd, std::string& buffer, const stop_t& stop)
{
    for (;;) {
        // Checking the buffer first returns frames already received by an earlier read without
        // touching the socket.
        if (buffer.size() >= 4) {
            const std::uint32_t length = frame_length(buffer);
            if (length == 0 || length > max_frame)
                throw std::runtime_error("the daemon sent a frame length of " + std::to_string(length));
            // E.g. length 10 needs 14 buffered bytes; the 10 body bytes are returned and any bytes
            // after them stay for the next call.
            if (buffer.size() >= 4 + std::size_t{length}) {
                std::string message = buffer.substr(4, length);
                buffer.erase(0, 4 + std::size_t{length});
                return message;
            }
        }
        const std::size_t before = buffer.size();
        const bool open = drain(fd, buffer);
        // New bytes arrived: look for a whole frame again before waiting.
        if (buffer.size() > before)
            continue;
        // Nothing new: end if the peer closed, otherwise wait for input unless stop() holds.
        if (!open || !wait_for(fd, POLLIN, stop))
            return std::nullopt;
    }
}

std::size_t cut_frames(std::string& buffer)
{
    std::size_t used = 0;
    // The bytes whole_frames counts in used are erased, so any trailing partial frame stays at the
    // front.
    const std::size_t count = nv::test::whole_frames(buffer, &used).size();
    buffer.erase(0, used);
    return count;
}

std::string url_frame(std::uint32_t serial, const std::string& raw_url)
{
    uc::ClientMessage request;
    request.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
    request.set_serial(serial);
    request.set_raw_url(raw_url);
    return nv::test::frame_bytes(request.SerializeAsString());
}

std::string duration_text(clock_type::duration d)
{
    const double seconds = std::chrono::duration<double>(d).count();
    char text[32];
    // One second or more prints seconds with two decimals (1.234 s gives "1.23 s"); less prints
    // milliseconds with one (0.045 s gives "45.0 ms").
    if (seconds >= 1)
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    else
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    return text;
}

std::string growth_text(std::int64_t bytes)
{
    const double mib = static_cast<double>(bytes) / (1 << 20);
    char text[32];
    // The sign is always printed. From ±100 MiB whole MiB (157,286,400 bytes gives "+150 MiB"),
    // from ±1 MiB one decimal, below that whole KiB (524,288 bytes gives "+512 KiB").
    if (mib >= 100 || mib <= -100)
        std::snprintf(text, sizeof text, "%+.0f MiB", mib);
    else if (mib >= 1 || mib <= -1)
        std::snprintf(text, sizeof text, "%+.1f MiB", mib);
    else
        std::snprintf(text, sizeof text, "%+.0f KiB", mib * 1024);
    return text;
}

} // namespace hostile
