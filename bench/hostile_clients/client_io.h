// Client-side socket work of the hostile-client benchmark: every wait polls in
// short steps and gives up as soon as the scenario is told to stop (its time
// bound passed, or the memory watchdog ended the daemon), so that nothing here
// can hang the benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/frames.h"

namespace hostile {

using clock_type = std::chrono::steady_clock;
using nv::test::unique_fd_t;

// True when the work in progress must end.
using stop_t = std::function<bool()>;

// A non-blocking connection to a local stream socket. Waits (in 5 ms steps)
// while the listener's backlog is full; nothing if it stays full until stopped.
// Throws std::system_error on any other failure.
std::optional<unique_fd_t> connect_to(const std::string& path, const stop_t& stop);

// One attempt: the socket, or nothing when the backlog is full (EAGAIN).
std::optional<unique_fd_t> try_connect(const std::string& path);

enum class io_t { done, stopped, failed };

// Writes all bytes; `failed` when the peer closed or reset the connection.
io_t send_all(int fd, std::string_view bytes, const stop_t& stop);

// Writes what the socket takes now without waiting; the bytes written, or
// nothing when the connection failed.
std::optional<std::size_t> send_some(int fd, std::string_view bytes);

// Reads until one whole frame is in `buffer` (bytes beyond it stay there) and
// returns its message bytes; nothing when the connection ended or stop() held.
std::optional<std::string> read_frame(int fd, std::string& buffer, const stop_t& stop);

// Reads what is there now without waiting; false once the peer has closed or
// reset the connection.
bool drain(int fd, std::string& buffer);

// Takes the whole frames off the front of `buffer`; returns how many.
std::size_t cut_frames(std::string& buffer);

// The wire form of a CHECK_URL_REQUEST for a raw URL.
std::string url_frame(std::uint32_t serial, const std::string& raw_url);

// A duration as "1.23 s" or "45 ms".
std::string duration_text(clock_type::duration d);
// A byte count as "+961 MiB", "+12.3 MiB" or "+840 KiB".
std::string growth_text(std::int64_t bytes);

} // namespace hostile
