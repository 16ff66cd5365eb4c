/*
 * Builds framed protobuf requests for the daemon, sends them over a Unix stream socket and cuts
 * framed answers back out of the byte stream. A frame is a 4-byte little-endian length followed by
 * the message: append_frame writes one and frame_length reads the length back. answer_reader_t
 * buffers incoming bytes until a whole frame is there. connection_t owns the socket and one
 * answer_reader_t; read_some feeds bytes in and next_answer takes a message out, and read_answer
 * loops over both. The remaining functions turn enum numbers and results into the texts and JSON
 * the tools print.
 */
#include "tools/urlcheck-client/client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "proto/annotation.pb.h"

namespace urlcheck_client {

namespace {

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void append_json_string(std::string& out, const std::string& text)
{
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out += "\\u00";
                out += digits[byte >> 4];
                out += digits[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// The caller ensures 4 bytes are available; bytes 10 00 00 00 give 16.
std::uint32_t frame_length(const std::string& bytes, std::size_t at)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

} // namespace

// A value with a lex option uses that text, otherwise the enum name; an unknown number comes back
// as its digits.
std::string category_text(int value)
{
    const auto* entry = nv::UrlCategory_descriptor()->FindValueByNumber(value);
    if (!entry)
        return std::to_string(value);
    if (entry->options().HasExtension(nv::lex))
        return entry->options().GetExtension(nv::lex);
    return entry->name();
}

std::string error_text(int value)
{
    const auto* entry = nv::ErrorCode_descriptor()->FindValueByNumber(value);
    if (!entry)
        return "error " + std::to_string(value);
    if (entry->options().HasExtension(nv::lex))
        return entry->options().GetExtension(nv::lex);
    return entry->name();
}

// All-digit input is tried as a number first. Otherwise the upper-cased name is tried as given and
// then with "UC_", so "gambling" finds UC_GAMBLING.
nv::UrlCategory parse_category(const std::string& name)
{
    if (!name.empty() &&
        std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        const int value = std::stoi(name);
        if (nv::UrlCategory_IsValid(value))
            return static_cast<nv::UrlCategory>(value);
    }
    nv::UrlCategory value;
    const std::string wanted = upper(name);
    if (nv::UrlCategory_Parse(wanted, &value) || nv::UrlCategory_Parse("UC_" + wanted, &value))
        return value;
    std::string known;
    // The error lists every enum name in descriptor order.
    for (int i = 0; i < nv::UrlCategory_descriptor()->value_count(); ++i)
        known += (known.empty() ? "" : ", ") + nv::UrlCategory_descriptor()->value(i)->name();
    throw failure_t("unknown category \"" + name + "\" (known: " + known + ", or their numbers)");
}

// Categories and addresses are copied in order, each address as one ip element.
uc::ClientMessage make_request(std::uint32_t serial, const std::string& url, const request_options_t& options)
{
    uc::ClientMessage message;
    message.set_tag(uc::ClientMessage::CHECK_URL_REQUEST);
    message.set_serial(serial);
    message.set_raw_url(url);
    for (const nv::UrlCategory category : options.categories)
        message.add_categories(category);
    if (!options.addresses.empty())
        for (const std::string& address : options.addresses)
            message.mutable_addresses()->add_ip()->set_address(address);
    return message;
}

// An error takes the place of the categories; the legal URL is appended in every case.
std::string verdict_text(const uc::UrlResult& result)
{
    std::string text;
    if (result.error() != nv::EC_OK) {
        text = "Error: " + error_text(result.error());
    } else if (result.categories_size() == 0) {
        text = "None";
    } else {
        for (const int category : result.categories()) {
            if (!text.empty())
                text += ", ";
            text += category_text(category);
        }
    }
    if (result.has_piracy_legal_url())
        text += "; legal URL: " + result.piracy_legal_url();
    return text;
}

// Error and categories are written as numbers, e.g. {"url":"a","error":0,"categories":[3]};
// legal_url appears only when present.
std::string verdict_json(const std::string& url, const uc::UrlResult& result)
{
    std::string out = "{\"url\":";
    append_json_string(out, url);
    out += ",\"error\":" + std::to_string(result.error()) + ",\"categories\":[";
    for (int i = 0; i < result.categories_size(); ++i)
        out += (i ? "," : "") + std::to_string(result.categories(i));
    out += ']';
    if (result.has_piracy_legal_url()) {
        out += ",\"legal_url\":";
        append_json_string(out, result.piracy_legal_url());
    }
    return out + '}';
}

connection_t::connection_t(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit in sun_path with its terminating zero, hence >=.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        throw failure_t("cannot connect to the daemon at \"" + path + "\": not a usable socket path");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw failure_t(std::string("socket: ") + std::strerror(errno));
    // A throwing constructor runs no destructor, so the descriptor is closed here before throwing.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw failure_t("cannot connect to the daemon at \"" + path + "\": " + std::strerror(error) +
                        (error == ENOENT || error == ECONNREFUSED ? " (is norva-urlcheck running? see --socket)" : ""));
    }
}

connection_t::~connection_t()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void connection_t::set_nonblocking()
{
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// ByteSizeLong caches the size that SerializeWithCachedSizesToArray relies on, so it must be
// called first.
void append_frame(const uc::ClientMessage& message, std::string& out)
{
    const std::size_t size = message.ByteSizeLong();
    const std::size_t at = out.size();
    out.resize(at + 4 + size);
    auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
    p[0] = static_cast<unsigned char>(size);
    p[1] = static_cast<unsigned char>(size >> 8);
    p[2] = static_cast<unsigned char>(size >> 16);
    p[3] = static_cast<unsigned char>(size >> 24);
    message.SerializeWithCachedSizesToArray(p + 4);
}

// Partial sends are continued and EINTR is retried; MSG_NOSIGNAL makes a closed peer an error
// instead of a SIGPIPE.
void connection_t::write_all(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw failure_t(std::string("the daemon closed the connection: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

void answer_reader_t::append(const char* data, std::size_t size)
{
    // Bytes already taken are dropped once they are the larger half.
    if (start_ > 0 && start_ * 2 > input_.size()) {
        // A 100-byte buffer with start_ 60 drops those 60 bytes; with start_ 40 nothing moves yet.
        input_.erase(0, start_);
        start_ = 0;
    }
    input_.append(data, size);
}

std::optional<uc::ServerMessage> answer_reader_t::next()
{
    const std::size_t available = input_.size() - start_;
    // Fewer than 4 bytes means even the length is not in yet.
    if (available < 4)
        return std::nullopt;
    const std::uint32_t length = frame_length(input_, start_);
    // Zero or a length over max_answer_size is refused before any waiting for that many bytes.
    if (length == 0 || length > max_answer_size)
        throw failure_t("the daemon sent a frame of invalid length " + std::to_string(length));
    if (available - 4 < length)
        return std::nullopt;
    uc::ServerMessage message;
    if (!message.ParseFromArray(input_.data() + start_ + 4, static_cast<int>(length)))
        throw failure_t("the daemon sent an answer that does not parse");
    // start_ moves past the frame only after it parses.
    start_ += 4 + length;
    return message;
}

// One read of up to 64 KiB per call; EINTR is retried and EAGAIN returns true with nothing read,
// while other errors return false as end of stream does.
bool connection_t::read_some()
{
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            input_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return true;
        return false;
    }
}

std::optional<uc::ServerMessage> connection_t::next_answer()
{
    return input_.next();
}

// Buffered answers are taken first, so one already read never waits for more bytes.
std::optional<uc::ServerMessage> connection_t::read_answer()
{
    for (;;) {
        if (std::optional<uc::ServerMessage> answer = next_answer())
            return answer;
        if (!read_some())
            return std::nullopt;
    }
}

} // namespace urlcheck_client
