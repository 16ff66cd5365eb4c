/*
 * Drives helper_core_t with Boost.Asio. It reads Squid's input descriptor, writes request frames
 * to the daemon's local socket and reads its answers, and writes answer lines to Squid with
 * blocking write calls. Handlers end in deliver, which hands over output and restarts input
 * reading, so the core's wants_input throttles reading. A lost connection bumps `generation_` so
 * that stale handlers quit, returns the requests to the core and reconnects at once; a failed
 * connect retries with a doubling delay while waiting lines get --on-error answers.
 */
#include "tools/urlcheck-squid-helper/helper_loop.h"

#include <cerrno>
#include <iostream>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace squid_helper {

namespace {

void log_line(const std::string& text)
{
    // Squid writes a helper's standard error to its cache.log.
    std::cerr << "urlcheck-squid-helper: " << text << std::endl;
}

} // namespace

helper_loop_t::helper_loop_t(helper_core_t& core, std::string socket_path, int input_fd, int output_fd)
    : core_(core),
      socket_path_(std::move(socket_path)),
      input_(io_, ::dup(input_fd)),
      output_fd_(output_fd),
      retry_timer_(io_),
      end_timer_(io_)
{
}

helper_loop_t::~helper_loop_t() = default;

int helper_loop_t::run()
{
    // The connection is tried before any input arrives, so the first lines either go to the daemon
    // or get --on-error answers at once.
    connect();
    read_input();
    io_.run();
    // The exit status is 1 when writing to Squid failed or when answers were still pending after
    // last_answers.
    return output_failed_ || gave_up_ ? 1 : 0;
}

bool helper_loop_t::connect()
{
    // Each attempt gets a fresh socket, which replaces any earlier one.
    daemon_.emplace(io_);
    boost::system::error_code error;
    const boost::asio::local::stream_protocol::endpoint endpoint(socket_path_);
    daemon_->open(endpoint.protocol(), error);
    if (!error)
        daemon_->native_non_blocking(true, error);
    // Not asio's connect: it would wait for as long as a daemon that has
    // stopped accepting keeps its backlog full, and Squid with it.
    if (!error && ::connect(daemon_->native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
        error.assign(errno, boost::system::system_category());
    if (error) {
        daemon_.reset();
        const std::string why =
            "cannot connect to norva-urlcheck at \"" + socket_path_ +
            "\": " + (error == boost::asio::error::would_block ? "it accepts no connections" : error.message());
        // Only the first failure of an outage is logged; a non-empty `unavailable_` marks an
        // outage already reported.
        if (unavailable_.empty())
            log_line(why + "; answering by --on-error until it is back");
        unavailable_ = why;
        // Lines already waiting get their --on-error answers now instead of waiting for a
        // reconnect.
        core_.fail_waiting(unavailable_);
        schedule_reconnect();
        return false;
    }
    // Reconnections are logged; the very first successful connect is not.
    if (!unavailable_.empty() || ever_connected_)
        log_line("connected to norva-urlcheck at \"" + socket_path_ + "\"");
    ever_connected_ = true;
    unavailable_.clear();
    retry_delay_ = first_retry;
    // A fresh reader keeps a partial frame from the old connection from mixing with new data.
    answers_ = urlcheck_client::answer_reader_t();
    read_daemon();
    send_requests();
    return true;
}

void helper_loop_t::schedule_reconnect()
{
    // At most one retry timer is pending at a time, and none is started once the core is finished.
    if (reconnect_scheduled_ || core_.finished())
        return;
    reconnect_scheduled_ = true;
    retry_timer_.expires_after(retry_delay_);
    // The delay doubles on each failed attempt: 50, 100, 200, 400, 800, 1600, then 2000 ms as the
    // cap. A successful connect resets it to `first_retry`.
    retry_delay_ = std::min(retry_delay_ * 2, longest_retry);
    retry_timer_.async_wait([this](const boost::system::error_code& error) {
        reconnect_scheduled_ = false;
        // `daemon_` is set when lose_connection already reconnected in the meantime.
        if (error || daemon_ || core_.finished())
            return;
        connect();
        // deliver hands out --on-error answers that connect may have produced and resumes reading
        // input.
        deliver();
    });
}

void helper_loop_t::lose_connection(const std::string& why)
{
    // The generation is bumped first, so the handlers of the old socket, which resetting it
    // aborts, return without touching the new state.
    ++generation_;
    daemon_.reset();
    // Frames not yet written are dropped; connection_lost puts their requests back in waiting, and
    // they are framed again.
    outgoing_.clear();
    writing_.clear();
    write_in_progress_ = false;
    log_line("lost the connection to norva-urlcheck (" + why + "); connecting again");
    core_.connection_lost("norva-urlcheck went away: " + why);
    // At once: a restarted daemon may already listen again.
    connect();
    deliver();
}

void helper_loop_t::send_requests()
{
    if (!daemon_) {
        // While there is no daemon, new lines are answered by --on-error at once, with the reason
        // in `unavailable_`.
        core_.fail_waiting(unavailable_);
        return;
    }
    for (const check_request_t& request : core_.take_requests())
        urlcheck_client::append_frame(urlcheck_client::make_request(request.serial, request.url, {}), outgoing_);
    // Only one write runs at a time; frames queued during a write go out in the next one.
    if (!write_in_progress_ && !outgoing_.empty())
        start_write();
}

void helper_loop_t::start_write()
{
    // `writing_` must stay unchanged until async_write completes, so new frames collect in
    // `outgoing_` instead.
    writing_.swap(outgoing_);
    outgoing_.clear();
    write_in_progress_ = true;
    boost::asio::async_write(*daemon_, boost::asio::buffer(writing_),
                             [this, generation = generation_](const boost::system::error_code& error, std::size_t) {
                                 if (generation != generation_)
                                     return;
                                 write_in_progress_ = false;
                                 if (error) {
                                     lose_connection(error.message());
                                     return;
                                 }
                                 writing_.clear();
                                 // This continues with frames queued while the last write was
                                 // running.
                                 if (!outgoing_.empty())
                                     start_write();
                             });
}

void helper_loop_t::read_daemon()
{
    daemon_->async_read_some(
        boost::asio::buffer(daemon_buffer_),
        [this, generation = generation_](const boost::system::error_code& error, std::size_t size) {
            if (generation != generation_)
                return;
            if (error) {
                // eof means the daemon closed the connection.
                lose_connection(error == boost::asio::error::eof ? "it closed the connection" : error.message());
                return;
            }
            try {
                // A failure_t from the reader while framing or parsing is treated like a lost
                // connection.
                answers_.append(daemon_buffer_.data(), size);
                while (std::optional<uc::ServerMessage> answer = answers_.next()) {
                    if (!core_.on_answer(*answer))
                        log_line("ignored an answer of norva-urlcheck to no pending request");
                }
            } catch (const urlcheck_client::failure_t& e) {
                lose_connection(e.what());
                return;
            }
            deliver();
            if (daemon_)
                read_daemon();
        });
}

void helper_loop_t::read_input()
{
    // Only one read runs at a time, and reading pauses while the core wants no input; deliver
    // starts it again.
    if (reading_input_ || !core_.wants_input())
        return;
    reading_input_ = true;
    input_.async_read_some(boost::asio::buffer(input_buffer_),
                           [this](const boost::system::error_code& error, std::size_t size) {
                               reading_input_ = false;
                               if (error == boost::asio::error::operation_aborted)
                                   return;
                               // Any other error, eof included, is taken as Squid closing its end.
                               if (error) {
                                   core_.end_of_input();
                                   // Once input has ended, the timer bounds how long the helper
                                   // waits for the remaining answers.
                                   end_timer_.expires_after(last_answers);
                                   end_timer_.async_wait([this](const boost::system::error_code& error) {
                                       if (error)
                                           return;
                                       log_line("still no answer to " + std::to_string(core_.in_flight()) +
                                                " requests 10 s after Squid closed its end; giving up");
                                       gave_up_ = true;
                                       // Stopping here makes run return 1.
                                       io_.stop();
                                   });
                               } else {
                                   core_.feed(std::string_view(input_buffer_.data(), size));
                               }
                               // After the end of input, this also sends a last line that had no
                               // newline.
                               send_requests();
                               deliver();
                           });
}

void helper_loop_t::deliver()
{
    const std::string output = core_.take_output();
    std::size_t done = 0;
    while (done < output.size() && !output_failed_) {
        // Blocking: Squid reads its helpers' answers as they come.
        const ssize_t n = ::write(output_fd_, output.data() + done, output.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A failed write makes run return 1.
            output_failed_ = true;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // finished is true only after take_output has emptied the core's output, so every answer has
    // been written at this point.
    if (core_.finished() || output_failed_) {
        io_.stop();
        return;
    }
    // This resumes reading input that was paused by back-pressure.
    read_input();
}

} // namespace squid_helper
