/*
 * Escapes text for log lines and caps how much of a URL's escaped form a line shows.
 */
#include "nvs/url/log_text.h"

namespace nv::nvs {

void append_log_escaped(std::string& out, std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::size_t run = 0; // start of the bytes written as they are, copied in one go
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The backslash is escaped as well, so a literal "\x0A" in a URL is logged as "\x5Cx0A"
        // and cannot pass for an escape.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\')
            continue;
        out.append(text.data() + run, i - run);
        const char escape[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 0x0F]};
        out.append(escape, sizeof escape);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

std::string url_log_text(const url_t& url)
{
    const std::string_view escaped = url.str(url_t::format_t::escaped);
    std::string out;
    // The cut happens before escaping, so the logged text can still reach four times
    // max_log_url_bytes.
    append_log_escaped(out, escaped.substr(0, max_log_url_bytes));
    if (escaped.size() > max_log_url_bytes) {
        out += "...[cut, ";
        out += std::to_string(escaped.size());
        out += " bytes in all]";
    }
    return out;
}

} // namespace nv::nvs
