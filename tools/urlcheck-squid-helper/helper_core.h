// The helper between Squid and the daemon, without any socket: bytes from
// Squid in, requests for the daemon out; answers of the daemon in, answer
// lines for Squid out. It keeps lines without a channel ID answered in the
// order they came, gives every line exactly one answer, and sends a request
// whose connection was lost once more before answering it by --on-error.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proto/urlcheck_client_ipc.pb.h"
#include "tools/urlcheck-squid-helper/options.h"

namespace squid_helper {

// A check for the daemon.
struct check_request_t {
    std::uint32_t serial;
    std::string url;
};

class helper_core_t {
public:
    // Lines waiting for an answer beyond which no more input is taken: Squid
    // keeps far fewer in flight; this bounds what a runaway writer can pile up.
    static constexpr std::size_t max_pending = 4096;
    // How often a request goes to the daemon before a lost connection makes it
    // an --on-error answer: twice, so that a restart of the daemon costs no
    // verdict, but a request that itself ends the daemon cannot loop.
    static constexpr int max_attempts = 2;

    explicit helper_core_t(helper_options_t options);

    // Bytes from Squid, any piece of lines.
    void feed(std::string_view bytes);
    // Squid closed its end: an unfinished last line is read as a line.
    void end_of_input();
    // False while enough lines wait for answers.
    bool wants_input() const noexcept;
    // Input has ended and every line is answered (and taken by take_output).
    bool finished() const noexcept;

    // The requests that wait for the daemon; from now on they are in flight.
    std::vector<check_request_t> take_requests();
    // An answer of the daemon. An answer to no request in flight is ignored
    // and false returned.
    bool on_answer(const uc::ServerMessage& answer);
    // The connection carrying the requests in flight is gone: each goes back
    // to the waiting requests, or is answered by --on-error after its last
    // attempt.
    void connection_lost(std::string_view why);
    // No daemon to ask: every waiting request is answered by --on-error.
    void fail_waiting(std::string_view why);

    // Answer lines ready for Squid.
    std::string take_output();

    std::size_t in_flight() const noexcept { return pending_.size() - waiting_.size(); }

private:
    struct pending_t {
        std::string channel; // empty: answered in input order through its slot
        std::uint64_t slot = 0;
        std::string url;
        int attempts = 0;
        bool sent = false;
    };

    void on_line(std::string_view line);
    void answer(const std::string& channel, std::uint64_t slot, std::string text);
    std::uint64_t take_slot();
    void flush_slots();

    helper_options_t options_;
    std::string line_;
    bool line_too_long_ = false;
    bool input_ended_ = false;
    std::uint32_t next_serial_ = 1;
    std::unordered_map<std::uint32_t, pending_t> pending_;
    std::deque<std::uint32_t> waiting_;
    // Answers of lines without a channel ID, from the oldest unanswered one on.
    std::deque<std::optional<std::string>> slots_;
    std::uint64_t first_slot_ = 0;
    std::string output_;
};

} // namespace squid_helper
