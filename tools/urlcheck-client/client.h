// The client side of the daemon's URL-check protocol, shared by the programs
// that ask the daemon (urlcheck-query, urlcheck-squid-helper): requests,
// framing of messages in both directions, one blocking connection, and the
// texts of the answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/urlcheck_client_ipc.pb.h"

namespace urlcheck_client {

// The client socket of the example configuration (examples/urlcheck.json).
inline constexpr const char* default_socket_path = "/tmp/norva-urlcheck.sock";

// The largest answer frame accepted, as the daemon bounds its own frames.
inline constexpr std::uint32_t max_answer_size = 0x4000000;

// What every request carries besides its URL.
struct request_options_t {
    std::vector<nv::UrlCategory> categories;
    std::vector<std::string> addresses;
};

// A failure that ends the program with a message (status 1).
class failure_t : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A category named as on the wire ("UC_GAMBLING"), without the prefix
// ("gambling", any letter case) or by its number. Throws failure_t.
nv::UrlCategory parse_category(const std::string& name);

// The texts the daemon's log uses: "Gambling", "No web resource databases";
// a value without a text as its number ("error 999" for errors).
std::string category_text(int value);
std::string error_text(int value);

uc::ClientMessage make_request(std::uint32_t serial, const std::string& url, const request_options_t& options);

// The verdict as a line of text: the category texts in the order received,
// "None", or "Error: " and the error text; then the legal URL when present.
std::string verdict_text(const uc::UrlResult& result);

// One JSON object: url, error (number), categories (numbers), legal_url.
std::string verdict_json(const std::string& url, const uc::UrlResult& result);

// Appends the frame of a message (4-byte little-endian length, then the
// message) to `out`.
void append_frame(const uc::ClientMessage& message, std::string& out);

// Cuts answers out of the bytes the daemon sends, whatever the pieces they
// arrive in. Memory: the bytes of one unfinished frame.
class answer_reader_t {
public:
    void append(const char* data, std::size_t size);
    // Takes one whole answer out of the input, if there is one. Throws
    // failure_t for a frame of invalid length or an answer that does not parse.
    std::optional<uc::ServerMessage> next();

private:
    std::string input_;
    std::size_t start_ = 0;
};

// One connected socket to the daemon with framed messages.
class connection_t {
public:
    // Throws failure_t saying why the daemon cannot be reached.
    explicit connection_t(const std::string& path);
    ~connection_t();
    connection_t(const connection_t&) = delete;
    connection_t& operator=(const connection_t&) = delete;

    int fd() const noexcept { return fd_; }
    void set_nonblocking();

    static void append_frame(const uc::ClientMessage& message, std::string& out)
    {
        urlcheck_client::append_frame(message, out);
    }

    // Blocking: writes all of `bytes`; throws failure_t when the daemon has gone.
    void write_all(const std::string& bytes);
    // Blocking: the next answer; nothing when the daemon closed the connection.
    std::optional<uc::ServerMessage> read_answer();

    // Non-blocking: reads what is there into the input; false at end of stream.
    bool read_some();
    // Takes one whole answer out of the input, if there is one.
    std::optional<uc::ServerMessage> next_answer();

private:
    int fd_ = -1;
    answer_reader_t input_;
};

} // namespace urlcheck_client
