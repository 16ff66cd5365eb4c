// Framed two-way message channel over one connected local stream socket: the
// base of every link of the daemon (ConfigD, each client, CloudD).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ts/netfwd.hpp>
#include <boost/system/error_code.hpp>

#include "ipc/frame.h"
#include "ipc/ipc_buffer.h"

// Declarations only, so that users of links need not pull in the socket and
// protobuf headers.
namespace boost::asio::local {
class stream_protocol;
}
namespace google::protobuf {
class MessageLite;
namespace io {
class ZeroCopyInputStream;
}
} // namespace google::protobuf

namespace nv {

class frame_budget_t;

// Receive and send buffer capacity a link keeps between messages; a larger one,
// grown for a large message, is given back once that message is handled or
// written, so that an idle link holds little.
inline constexpr std::uint32_t kept_ipc_buffer_capacity = 64u << 10;

// Memory for one outstanding socket operation of a link (its read or its
// write), reused from one operation to the next so that a steady exchange
// allocates nothing in the event loop either.
struct ipc_operation_memory_t {
    alignas(std::max_align_t) unsigned char storage[1024];
    bool in_use = false;
};

// Cuts the incoming byte stream into frames and hands each to the derived class
// as one message; frames, queues and writes outgoing messages. It knows nothing
// of message types and writes no log lines.
//
// Lifetime: a link always lives in a std::shared_ptr. Every read or write it
// starts holds shared_link() until its completion has run, so the link lives
// while any of its operations is outstanding, whoever else holds it.
//
// Threads: every member, and every completion, runs on the one event-loop
// thread of the socket; there are no locks.
//
// The link never opens, connects or closes sockets: the derived class closes
// the socket (close_socket()) on error or on shutdown. From then on every
// completion finds is_open() false and does nothing (no on_error), and the
// link goes away with its last outstanding operation.
class cf_basic_ipc_link_t {
public:
    // The local stream socket of the daemon's event loop
    // (boost::asio::local::stream_protocol::socket).
    using socket_t = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol>;

    cf_basic_ipc_link_t(const cf_basic_ipc_link_t&) = delete;
    cf_basic_ipc_link_t& operator=(const cf_basic_ipc_link_t&) = delete;
    // Frees the buffers and releases the socket (closing it if this was the
    // last holder).
    virtual ~cf_basic_ipc_link_t();

    // Stores the connected socket; done once by the owner, before start_reading().
    void attach_socket(std::shared_ptr<socket_t> socket) noexcept;
    // The attached socket; empty before attach_socket().
    const std::shared_ptr<socket_t>& socket() const noexcept { return socket_; }

    // Begins reading: each read takes whatever the socket holds, and every
    // complete frame in it is handed to on_message in order, the next only
    // after the previous call has returned; a partial frame waits for the
    // rest. Call once, after attach_socket(). Also starts writing messages
    // queued before the socket was attached. Once reading stops (read error,
    // invalid length, a frame over its time limit or its budget, socket
    // closed by on_message) it is never restarted, and no frame after an
    // invalid length is handed out.
    void start_reading();

    // Frames `message` straight into the pending output and returns at once;
    // it is written after everything sent before it. Messages sent while a
    // write is in flight leave together in the next write.
    // Throws boost::system::system_error with EC_BAD_MESSAGE_SIZE ("nv.Error")
    // and the text "async_send_message" when the serialised message is larger
    // than max_message_size; nothing is queued then.
    // When the pending output would grow past max_pending_output (a peer that
    // stops reading while messages pile up), the message is not queued and
    // on_error is called later, from the event loop, with ENOBUFS
    // (boost::system::errc::no_buffer_space, system category); every later
    // message is dropped. After the socket has been closed messages are dropped.
    void async_send_message(const google::protobuf::MessageLite& message);

    // A socket is attached and its descriptor is valid.
    bool is_open() const noexcept;

protected:
    cf_basic_ipc_link_t();

    // Parses and handles one received message. `input` is a zero-copy stream
    // over exactly the message bytes of the frame, valid only during the call.
    // Exceptions are not caught by the link.
    virtual void on_message(google::protobuf::io::ZeroCopyInputStream& input) = 0;
    // A read or write failed (end of stream: boost::asio::error::eof), a frame
    // length was invalid (EC_BAD_MESSAGE_SIZE), the pending output is full
    // (ENOBUFS), a frame stayed incomplete past incomplete_frame_limit
    // (errc::timed_out) or would pass the frame budget
    // (errc::not_enough_memory). Never called with the operation-aborted
    // code. Exceptions are not caught by the link.
    virtual void on_error(const boost::system::error_code& error) = 0;
    // A shared pointer to this link, from the derived class's own
    // enable_shared_from_this base.
    virtual std::shared_ptr<cf_basic_ipc_link_t> shared_link() = 0;
    // Called just after a write has been started.
    virtual void on_write_started() {}
    // Called after a write completed without error.
    virtual void on_write_finished() {}
    // Called when the link looks for more to write and finds nothing.
    virtual void on_send_queue_empty() {}

    // Ignores the operation-aborted code (what outstanding operations complete
    // with when their socket is closed), passes anything else to on_error.
    void handle_error(const boost::system::error_code& error);

    // Closes the socket, ignoring a failure to close; outstanding operations
    // then complete silently. Does nothing without a socket.
    void close_socket() noexcept;

    // No frame is handed to on_message after this until resume_reading(), and
    // no more bytes are read from the socket meanwhile, so that the peer's
    // writes block once the kernel's buffers are full. May be called from
    // on_message.
    void pause_reading() noexcept { reading_paused_ = true; }
    // Hands out the frames already received and reads on, from a handler of
    // the event loop (never inside this call).
    void resume_reading();
    bool reading_paused() const noexcept { return reading_paused_; }

    // Storage held by the receive buffer.
    std::uint32_t input_capacity() const noexcept { return input_.capacity(); }

    // Bytes and messages queued or being written, not written yet.
    std::uint32_t unsent_bytes() const noexcept { return pending_output_.size() + output_in_flight_.size(); }
    std::uint32_t unsent_messages() const noexcept { return pending_messages_ + messages_in_flight_; }

    // Largest frame length accepted and sent; derived classes set
    // max_ipc_message_size.
    std::uint32_t max_message_size = max_ipc_message_size;
    // Largest pending output in bytes (complete frames only); past it the link
    // fails with ENOBUFS instead of wrapping the 32-bit buffer size.
    std::uint32_t max_pending_output = ipc_buffer::max_size;
    // When set, a message sent while no write is in flight starts a write only
    // once the current handler of the event loop has returned, so that every
    // message sent in that handler leaves in the same write. For links that
    // send many messages per turn (the answers of a batch of checks).
    bool coalesce_writes = false;
    // A frame whose first bytes arrived longer ago than this while reading was
    // not paused ends reading with errc::timed_out; zero: no limit.
    std::chrono::steady_clock::duration incomplete_frame_limit{};
    // When set, shared with other links: a receive buffer grown past
    // kept_ipc_buffer_capacity for a frame still arriving takes its capacity
    // from it, and a frame that would pass it ends reading with
    // errc::not_enough_memory.
    std::shared_ptr<frame_budget_t> frame_budget;

private:
    struct frame_clock_t;

    void continue_reading();
    void watch_while_stalled();
    bool fit_input();
    void trim_input() noexcept;
    bool charge_input(std::uint32_t capacity) noexcept;
    void note_partial_frame();
    void arm_frame_clock(std::chrono::steady_clock::time_point deadline);
    void check_partial_frame();
    void stop_reading(const boost::system::error_code& error);
    void read_more();
    void on_read(const boost::system::error_code& error, std::size_t transferred);
    bool handle_frames();
    void write_next();
    void schedule_write();
    void on_written(const boost::system::error_code& error);
    void fail_output();

    std::shared_ptr<socket_t> socket_;
    // Bytes received: [input_begin_, input_.size()) are not handed out yet;
    // reads land after input_.size(), in the spare capacity.
    ipc_buffer input_;
    std::uint32_t input_begin_ = 0;
    ipc_buffer pending_output_;
    // Size 0: no write in progress.
    ipc_buffer output_in_flight_;
    // Frames in pending_output_ and in output_in_flight_.
    std::uint32_t pending_messages_ = 0;
    std::uint32_t messages_in_flight_ = 0;
    // The pending output overflowed; nothing is queued any more.
    bool output_failed_ = false;
    bool reading_paused_ = false;
    // Paused with no read outstanding: resume_reading() starts one.
    bool read_stalled_ = false;
    // A wait on the socket is outstanding (watch_while_stalled()).
    bool stall_watch_ = false;
    // Ended for good by a frame over its time limit or budget.
    bool reading_stopped_ = false;
    // When the first bytes of the frame still incomplete arrived.
    std::optional<std::chrono::steady_clock::time_point> partial_since_;
    // Watches partial_since_; made on first use.
    std::unique_ptr<frame_clock_t> frame_clock_;
    // Bytes of frame_budget held by the receive buffer.
    std::uint64_t budget_held_ = 0;
    // A write is to start from a handler already posted (coalesce_writes).
    bool write_scheduled_ = false;
    // One read and one write at most are outstanding at any time.
    ipc_operation_memory_t read_memory_;
    ipc_operation_memory_t write_memory_;
};

} // namespace nv

namespace uc {
using nv::cf_basic_ipc_link_t;
} // namespace uc
