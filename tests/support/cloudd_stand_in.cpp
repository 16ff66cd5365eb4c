/*
 * Serves a Unix socket that speaks the cl:: protocol and answers each request by the rule set for
 * its URL, or by the default rule. A rule can answer normally, late, when released, never, by
 * closing, or with one of several malformed replies. One server thread runs a poll loop over a
 * wake pipe, the listener and the peers; peers_ is touched only by that thread. Rules, recorded
 * requests, connection records and queued answers sit under mutex_ and are shared with the test
 * thread. Queued answers carry a due time, held answers wait for release_held(), and send_due()
 * writes whatever has come due after each poll. Connections are numbered from 1 in accept order,
 * and that number indexes connections_.
 */
#include "tests/support/cloudd_stand_in.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/frame.h"
#include "proto/cloudd_client_ipc.pb.h"
#include "tests/support/time_scale.h"

namespace nv::test {

namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// When with_serial is false the serial field is left unset, not set to zero.
std::string response_frame(const cloudd_stand_in_t::rule_t& rule, std::uint32_t serial, bool with_serial)
{
    cl::ServerMessage response;
    response.set_tag(cl::ServerMessage::CHECK_URL_RESPONSE);
    if (with_serial)
        response.set_serial(serial);
    response.mutable_url_result()->set_result(rule.result);
    for (const UrlCategory category : rule.categories)
        response.mutable_url_result()->add_categories(category);
    return frame_bytes(response.SerializeAsString());
}

// What goes on the wire for a request under the rule (actions that send something).
std::string answer_bytes(const cloudd_stand_in_t::rule_t& rule, std::uint32_t serial)
{
    using action_t = cloudd_stand_in_t::action_t;
    switch (rule.action) {
    case action_t::no_serial:
        return response_frame(rule, serial, false);
    case action_t::half_then_close: {
        const std::string frame = response_frame(rule, serial, true);
        // Only the first size / 2 bytes of the frame are sent; handle_request sets close_after so
        // the connection closes after them.
        return frame.substr(0, frame.size() / 2);
    }
    case action_t::bad_length: {
        std::string header(ipc_frame_header_size, '\0');
        // Only a header goes out: it carries the rule's length, and no body follows.
        encode_frame_length(rule.length, reinterpret_cast<std::uint8_t*>(header.data()));
        return header;
    }
    case action_t::garbage:
        // A field number 0 is invalid in every protobuf message.
        return frame_bytes(std::string("\x00\x01\x02\xff\xff", 5));
    case action_t::unknown_serial:
        // An answer with a serial that is 1000000 higher comes first, and the real answer follows
        // it.
        return response_frame(rule, serial + 1000000, true) + response_frame(rule, serial, true);
    case action_t::twice:
        return response_frame(rule, serial, true) + response_frame(rule, serial, true);
    // Every other action that reaches here, hold and delayed answers included, gets a normal
    // answer. handle_request filters out never and close before calling this.
    default:
        return response_frame(rule, serial, true);
    }
}

} // namespace

cloudd_stand_in_t::cloudd_stand_in_t(std::string path) : path_(std::move(path))
{
    ::unlink(path_.c_str());
    listener_ = unique_fd_t(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener_.get() < 0)
        fail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, hence >=.
    if (path_.size() >= sizeof address.sun_path)
        throw std::runtime_error("cloudd_stand_in_t: path too long: " + path_);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("bind");
    if (::listen(listener_.get(), 64) != 0)
        fail("listen");
    // The pipe lets other threads interrupt poll(). Non-blocking means the drain loop stops once
    // the pipe is empty and wake() does not block.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        fail("pipe2");
    wake_read_ = unique_fd_t(pipe_fds[0]);
    wake_write_ = unique_fd_t(pipe_fds[1]);
    // The thread starts last, once every descriptor it polls exists.
    thread_ = std::thread([this] { serve(); });
}

cloudd_stand_in_t::~cloudd_stand_in_t()
{
    {
        std::lock_guard lock(mutex_);
        // serve() reads stopping_ under the same lock.
        stopping_ = true;
    }
    // Wakes poll so the thread sees the flag without waiting out its timeout.
    wake();
    thread_.join();
    ::unlink(path_.c_str());
}

void cloudd_stand_in_t::set_rule(const std::string& url, rule_t rule)
{
    std::lock_guard lock(mutex_);
    rules_[url] = std::move(rule);
}

void cloudd_stand_in_t::set_default_rule(rule_t rule)
{
    std::lock_guard lock(mutex_);
    default_rule_ = std::move(rule);
}

void cloudd_stand_in_t::release_held()
{
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_type::now();
        // Held answers move to scheduled_ in reverse order of arrival and are due at once, so the
        // request held last is answered first.
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            it->due = now;
            scheduled_.push_back(std::move(*it));
        }
        held_.clear();
    }
    wake();
}

std::vector<cloudd_stand_in_t::request_t> cloudd_stand_in_t::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<cloudd_stand_in_t::connection_t> cloudd_stand_in_t::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

bool cloudd_stand_in_t::wait_for_requests(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    // changed_ is notified whenever a request is recorded or a connection opens or closes.
    return changed_.wait_for(lock, scaled(limit), [&] { return requests_.size() >= count; });
}

bool cloudd_stand_in_t::wait_for_close(int connection, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, scaled(limit), [&] {
        // Numbers start at 1; an unknown number keeps the wait false until a connection with that
        // number exists.
        return connection >= 1 && static_cast<std::size_t>(connection) <= connections_.size() &&
               connections_[static_cast<std::size_t>(connection) - 1].closed.has_value();
    });
}

void cloudd_stand_in_t::wake()
{
    // The byte's value is never looked at; any byte makes the pipe readable.
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_write_.get(), &byte, 1);
}

void cloudd_stand_in_t::serve()
{
    for (;;) {
        // 200 ms is the longest wait, shortened to the earliest due answer and clamped to 0 for
        // overdue ones. For example, answers due in 50 and 120 ms give min(200, 50) = 50, then
        // clamp(120, 0, 50) = 50.
        int timeout_ms = 200;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
            const auto now = clock_type::now();
            for (const outgoing_t& out : scheduled_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(out.due - now).count();
                timeout_ms = std::clamp(static_cast<int>(left), 0, timeout_ms);
            }
        }
        // The poll set is rebuilt on every pass because peers come and go; ids maps each slot
        // after the first two back to its connection.
        std::vector<pollfd> fds{{wake_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        std::vector<int> ids;
        for (const auto& [id, peer] : peers_) {
            fds.push_back({peer.fd.get(), POLLIN, 0});
            ids.push_back(id);
        }
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR)
            fail("poll");
        if (fds[0].revents) {
            char drain[64];
            // Drains every wake byte, so one pass handles any number of wake() calls.
            while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & POLLIN)
            accept_one();
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const auto found = peers_.find(ids[i - 2]);
            if (found != peers_.end())
                read_from(found->first, found->second);
        }
        // Runs after every poll, including a timeout, so delayed answers go out near their due
        // time.
        send_due();
    }
    peers_.clear();
}

void cloudd_stand_in_t::accept_one()
{
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is dropped; a pending connection shows up again on the next poll.
    if (fd < 0)
        return;
    std::lock_guard lock(mutex_);
    connections_.push_back({clock_type::now(), std::nullopt, std::nullopt});
    // The new connection's number is connections_.size() after the push, so numbers start at 1 and
    // match connections_[number - 1].
    peers_[static_cast<int>(connections_.size())].fd = unique_fd_t(fd);
    changed_.notify_all();
}

void cloudd_stand_in_t::read_from(int id, peer_t& peer)
{
    char chunk[65536];
    const ssize_t n = ::read(peer.fd.get(), chunk, sizeof chunk);
    // A return of 0 (the daemon closed) or any read error other than EINTR and EAGAIN closes the
    // peer. Only one read happens per poll wake.
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        close_peer(id);
        return;
    }
    peer.input.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
        if (peer.input.size() < ipc_frame_header_size)
            return;
        const std::uint32_t length = decode_frame_length(reinterpret_cast<const std::uint8_t*>(peer.input.data()));
        // A partial frame stays in input until the rest arrives; several whole frames in one read
        // are each handled in turn.
        if (peer.input.size() < ipc_frame_header_size + length)
            return;
        const std::string message = peer.input.substr(ipc_frame_header_size, length);
        peer.input.erase(0, ipc_frame_header_size + length);
        handle_request(id, message);
        // The request may have closed the connection.
        if (!peers_.count(id))
            return;
    }
}

void cloudd_stand_in_t::handle_request(int id, const std::string& bytes)
{
    cl::ClientMessage request;
    request_t seen;
    seen.connection = id;
    // A request that fails to parse is still recorded and still gets a rule; its fields keep
    // request_t's defaults.
    if (request.ParseFromString(bytes)) {
        seen.has_serial = request.has_serial();
        seen.serial = request.serial();
        seen.url = request.url().url();
        seen.addresses.assign(request.url().address().begin(), request.url().address().end());
    }
    rule_t rule;
    {
        std::lock_guard lock(mutex_);
        const auto found = rules_.find(seen.url);
        // The rule is copied under the lock, so set_rule can change it while the request is
        // handled.
        rule = found != rules_.end() ? found->second : default_rule_;
    }
    std::optional<outgoing_t> out;
    if (rule.action != action_t::never && rule.action != action_t::close)
        out = outgoing_t{clock_type::now() + rule.delay, id, answer_bytes(rule, seen.serial)};
    if (out && rule.action == action_t::half_then_close)
        out->close_after = true;
    {
        // The request becomes visible together with its answer, so that a
        // test that has seen it can release what is held.
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
        if (out)
            (rule.action == action_t::hold ? held_ : scheduled_).push_back(std::move(*out));
        changed_.notify_all();
    }
    // The close comes after the request is recorded, so a test sees the request before, or
    // together with, the close.
    if (rule.action == action_t::close)
        close_peer(id);
}

void cloudd_stand_in_t::close_peer(int id)
{
    // Erased outside the lock because only this thread uses peers_. The closed time, set under the
    // lock, is what wait_for_close watches.
    peers_.erase(id);
    std::lock_guard lock(mutex_);
    connections_[static_cast<std::size_t>(id) - 1].closed = clock_type::now();
    changed_.notify_all();
}

void cloudd_stand_in_t::send_due()
{
    std::vector<outgoing_t> due;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_type::now();
        // stable_partition keeps the due answers in queue order, so answers on one connection go
        // out in the order they were scheduled.
        auto first_later = std::stable_partition(scheduled_.begin(), scheduled_.end(),
                                                 [&](const outgoing_t& out) { return out.due <= now; });
        // The due answers are moved out under the lock and written without it, so a slow write
        // does not block test threads calling requests() or set_rule().
        due.assign(std::make_move_iterator(scheduled_.begin()), std::make_move_iterator(first_later));
        scheduled_.erase(scheduled_.begin(), first_later);
    }
    for (outgoing_t& out : due) {
        const auto found = peers_.find(out.connection);
        // The connection closed before its answer came due, so the answer is dropped.
        if (found == peers_.end())
            continue;
        try {
            write_bytes(found->second.fd.get(), out.bytes);
        } catch (const std::system_error&) {
            close_peer(out.connection);
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            connections_[static_cast<std::size_t>(out.connection) - 1].last_answer = clock_type::now();
        }
        if (out.close_after)
            close_peer(out.connection);
    }
}

} // namespace nv::test
