/*
 * Handles percent decoding and encoding of URL components. A single decoder reports ok, truncated
 * or bad hex. url_decode turns that status into a result, an empty string or an exception, while
 * append_decoded_or_kept falls back to the text as written. The encoder copies runs of unescaped
 * bytes in one append and writes each other byte as %HH.
 */
#include "nvs/url/percent.h"

#include <boost/system/system_error.hpp>

namespace nv::nvs {

namespace {

enum class decode_status_t { ok, truncated, bad_hex };

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The decoder without exceptions, so that decode_or_keep stays cheap on the bad
// escapes that real traffic carries. Appends to `out`; on failure what it
// appended is garbage.
decode_status_t decode(std::string_view text, std::string& out)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // A '%' needs two bytes after it. For example, in "a%4" at i = 1 only 2 bytes remain,
            // so the text is truncated.
            if (text.size() - i < 3)
                return decode_status_t::truncated;
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return decode_status_t::bad_hex;
            // For example, "%2f" gives 2 << 4 | 15 = 0x2F. Any byte can result, NUL included.
            out += char(high << 4 | low);
            i += 2;
        } else {
            out += c;
        }
    }
    return decode_status_t::ok;
}

bool kept_as_is(char c, std::optional<char> keep)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '*' || c == '+' || (keep && c == *keep);
}

} // namespace

std::string url_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    switch (decode(text, out)) {
    case decode_status_t::ok:
        return out;
    case decode_status_t::truncated:
        // A truncated escape gives empty rather than throwing, unlike a bad hex digit.
        return {};
    case decode_status_t::bad_hex:
        break;
    }
    throw boost::system::system_error(make_error_code(boost::system::errc::illegal_byte_sequence), "url_decode");
}

std::string decode_or_keep(std::string_view text)
{
    std::string out;
    append_decoded_or_kept(out, text);
    return out;
}

void append_decoded_or_kept(std::string& out, std::string_view text)
{
    // Most components hold nothing to decode.
    if (text.find_first_of("+%") == std::string_view::npos) {
        out += text;
        return;
    }
    const std::size_t start = out.size();
    // A decoded text is never longer than its escaped form.
    out.reserve(start + text.size());
    // On failure the garbage the decoder appended is cut off at start, and the text is appended as
    // written; bytes already in out stay as they were.
    if (decode(text, out) != decode_status_t::ok || out.size() == start) {
        out.resize(start);
        out += text;
    }
}

void append_url_encoded(std::string& out, std::string_view text, std::optional<char> keep)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::size_t run = 0; // start of the bytes kept as they are, copied in one go
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kept_as_is(text[i], keep))
            continue;
        out.append(text.data() + run, i - run);
        auto byte = static_cast<unsigned char>(text[i]);
        // For example, a space (0x20) becomes "%20".
        const char escape[3] = {'%', digits[byte >> 4], digits[byte & 0x0f]};
        out.append(escape, sizeof escape);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

std::string url_encode(std::string_view text, std::optional<char> keep)
{
    std::string out;
    out.reserve(text.size());
    append_url_encoded(out, text, keep);
    return out;
}

} // namespace nv::nvs
