// The helper's event loop: lines from Squid on one descriptor, answers to
// Squid on another, and one connection to the daemon that carries every
// request in flight, reconnected with back-off when it fails.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tools/urlcheck-client/client.h"
#include "tools/urlcheck-squid-helper/helper_core.h"

namespace squid_helper {

class helper_loop_t {
public:
    // First and longest wait before connecting again.
    static constexpr std::chrono::milliseconds first_retry{50};
    static constexpr std::chrono::milliseconds longest_retry{2000};
    // How long answers still pending may take once Squid has closed its end:
    // nobody reads them any more, and a helper must not outlive its Squid.
    static constexpr std::chrono::milliseconds last_answers{10000};

    // Reads Squid's lines from `input_fd` and writes answers to `output_fd`
    // (both stay open; they are not ours).
    helper_loop_t(helper_core_t& core, std::string socket_path, int input_fd, int output_fd);
    ~helper_loop_t();
    helper_loop_t(const helper_loop_t&) = delete;
    helper_loop_t& operator=(const helper_loop_t&) = delete;

    // Runs until Squid has closed its end and every line is answered (0),
    // until Squid stops reading answers, or until answers are still pending
    // `last_answers` after the end of input (1). Returns the exit status.
    int run();

private:
    bool connect();
    void schedule_reconnect();
    void lose_connection(const std::string& why);
    void send_requests();
    void start_write();
    void read_daemon();
    void read_input();
    // Hands what is answered to Squid and ends the loop when all is done.
    void deliver();

    boost::asio::io_context io_;
    helper_core_t& core_;
    std::string socket_path_;
    boost::asio::posix::stream_descriptor input_;
    int output_fd_;
    bool reading_input_ = false;
    bool output_failed_ = false;

    std::optional<boost::asio::local::stream_protocol::socket> daemon_;
    // Handlers of an earlier connection find another generation and stop.
    unsigned generation_ = 0;
    urlcheck_client::answer_reader_t answers_;
    std::array<char, 65536> daemon_buffer_{};
    std::array<char, 65536> input_buffer_{};
    std::string outgoing_;
    std::string writing_;
    bool write_in_progress_ = false;

    boost::asio::steady_timer retry_timer_;
    boost::asio::steady_timer end_timer_;
    bool gave_up_ = false;
    std::chrono::milliseconds retry_delay_ = first_retry;
    bool reconnect_scheduled_ = false;
    // Why the daemon is not there, for --on-error answers; empty while connected.
    std::string unavailable_;
    bool ever_connected_ = false;
};

} // namespace squid_helper
