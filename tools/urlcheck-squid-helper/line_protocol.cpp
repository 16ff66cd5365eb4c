/*
 * Turns Squid helper lines into the URL and channel ID the helper checks, and turns daemon
 * verdicts or failures into answer lines. parse_line strips a carriage return, splits off a
 * leading all-digit channel ID, takes the first space-separated value and %-decodes it for the
 * external ACL. verdict_answer decides blocking from the options' bit mask. The URL rewriter
 * answers with a 302 whose target comes from expand_template, while the external ACL lists every
 * category as a quoted note. Every value put into an answer goes through quoted_value, and every
 * substitution into a template goes through append_component.
 */
#include "tools/urlcheck-squid-helper/line_protocol.h"

#include <algorithm>

#include "tools/urlcheck-client/client.h"

namespace squid_helper {

namespace {

// Indexed by a nibble 0..15 and uppercase, so byte 0x0A is written as "%0A".
constexpr char hex_digits[] = "0123456789ABCDEF";

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Returns 0..15 for a hex digit of either case and -1 for anything else, which percent_decoded
// takes as a sign to keep the '%' as written.
int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void append_escaped_byte(std::string& out, unsigned char byte)
{
    out += '%';
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0xF];
}

// Squid %-escapes the values of an external ACL line; a '%' not followed by
// two hexadecimal digits stays as written.
std::string percent_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The size test makes sure both digits exist: in "a%4", at i=1 the remaining size 3-1=2
        // fails the test, so "%4" is copied as it is.
        if (text[i] == '%' && text.size() - i > 2) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2F" gives high 2 and low 15, which is byte 0x2F; i += 2 plus the loop's ++i
                // steps past both digits. There is one pass only, so "%252F" becomes "%2F", not
                // "/".
                out += static_cast<char>(high << 4 | low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Everything but the unreserved characters of URLs, so that a substituted
// text is one component wherever the template puts it.
void append_component(std::string& out, std::string_view text)
{
    for (const char c : text) {
        // The unsigned byte keeps bytes of 0x80 and above indexing hex_digits within 0..15; "a b"
        // becomes "a%20b" and "/" becomes "%2F".
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' || c == '_' ||
            c == '~')
            out += c;
        else
            append_escaped_byte(out, byte);
    }
}

bool blocks(const helper_options_t& options, int category)
{
    // Categories outside 0..63 never block, because the mask has 64 bits. Category 6 blocks when
    // bit 6 of options.blocking is set.
    return category >= 0 && category < 64 && (options.blocking >> category & 1) != 0;
}

std::string categories_text(const uc::UrlResult& result)
{
    std::string text;
    // Texts are joined with commas and no spaces, in the order result.categories() gives them; the
    // result is empty when there are no categories.
    for (const int category : result.categories()) {
        if (!text.empty())
            text += ',';
        text += urlcheck_client::category_text(category);
    }
    return text;
}

std::string redirect(std::string_view target)
{
    return "OK status=302 url=" + quoted_value(target);
}

} // namespace

squid_line_t parse_line(std::string_view line, interface_t interface)
{
    squid_line_t parsed;
    // The carriage return is stripped first, so a CRLF line ending never becomes part of the URL
    // or the channel.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // A channel ID is a number in front of the values; a URL never is one.
    const std::size_t digits = static_cast<std::size_t>(
        std::find_if(line.begin(), line.end(), [](char c) { return !is_digit(c); }) - line.begin());
    if (digits > 0 && (digits == line.size() || line[digits] == ' ')) {
        parsed.channel = line.substr(0, digits);
        // min keeps remove_prefix inside the view when the digits end the line.
        line.remove_prefix(std::min(line.size(), digits + 1));
    }
    // Without a space, find gives npos and substr takes the rest of the line.
    const std::string_view first = line.substr(0, line.find(' '));
    // Squid writes an empty value as "-".
    if (first.empty() || first == "-") {
        parsed.error = "no URL in the line";
        return parsed;
    }
    parsed.url = interface == interface_t::external_acl ? percent_decoded(first) : std::string(first);
    return parsed;
}

std::string quoted_value(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Escaping the quote and the backslash keeps the closing quote the only unescaped '"'.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            append_escaped_byte(out, byte);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string template_error(std::string_view pattern)
{
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%')
            continue;
        if (i + 1 == pattern.size())
            return "the template ends with a lone '%' (write %% for a '%')";
        // ++i consumes the code character, so the second '%' of "%%" never starts another escape.
        const char code = pattern[++i];
        if (code != 'u' && code != 'c' && code != 'l' && code != '%')
            return std::string("the template has %") + code + " (known: %u URL, %c categories, %l legal URL, %%)";
    }
    return {};
}

std::string expand_template(std::string_view pattern, std::string_view url, std::string_view categories,
                            std::string_view legal_url)
{
    std::string out;
    out.reserve(pattern.size() + url.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A trailing lone '%' is kept literally; template_error rejects such templates, so this
        // only matters for unchecked patterns.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        switch (pattern[++i]) {
        case 'u':
            append_component(out, url);
            break;
        case 'c':
            append_component(out, categories);
            break;
        case 'l':
            append_component(out, legal_url);
            break;
        case '%':
            out += '%';
            break;
        // An unknown code is copied as '%' followed by the character itself.
        default:
            out += '%';
            out += pattern[i];
        }
    }
    return out;
}

std::string verdict_answer(const helper_options_t& options, std::string_view url, const uc::UrlResult& result)
{
    bool blocked = false;
    // only_notice stays true only while every blocking category is UC_OWNERS_NOTICE. It is still
    // true when nothing blocks, but it is read only once blocked is set.
    bool only_notice = true;
    for (const int category : result.categories()) {
        if (blocks(options, category)) {
            blocked = true;
            only_notice = only_notice && category == nv::UC_OWNERS_NOTICE;
        }
    }
    // A legal URL that is present but empty counts as none.
    const bool has_legal_url = result.has_piracy_legal_url() && !result.piracy_legal_url().empty();

    if (options.interface == interface_t::url_rewriter) {
        if (!blocked)
            return "ERR";
        // The legal URL is used directly, without the template, only when the owner's notice is
        // the sole reason for the block.
        if (options.legal_redirect && only_notice && has_legal_url)
            return redirect(result.piracy_legal_url());
        return redirect(expand_template(options.rewrite_template, url, categories_text(result),
                                        has_legal_url ? result.piracy_legal_url() : std::string()));
    }

    // Every category found becomes a note of the transaction, also when it
    // does not block, so that Squid's log shows it.
    std::string answer = blocked ? "OK" : "ERR";
    for (const int category : result.categories())
        answer += " category=" + quoted_value(urlcheck_client::category_text(category));
    // The legal URL is added as the message only for a blocked URL; unblocked answers carry just
    // the category notes.
    if (blocked && has_legal_url)
        answer += " message=" + quoted_value(result.piracy_legal_url());
    return answer;
}

std::string failure_answer(const helper_options_t& options, std::string_view url, std::string_view why)
{
    switch (options.on_error) {
    case on_error_t::allow:
        return "ERR";
    case on_error_t::deny:
        // A rewriter denial redirects with %c and %l left empty, while an external ACL denial is
        // OK carrying the reason.
        if (options.interface == interface_t::url_rewriter)
            return redirect(expand_template(options.rewrite_template, url, "", ""));
        return "OK message=" + quoted_value(why);
    case on_error_t::bh:
        break;
    }
    // bh breaks out of the switch and ends here.
    return "BH message=" + quoted_value(why);
}

std::string unreadable_answer(std::string_view why)
{
    return "BH message=" + quoted_value(why);
}

} // namespace squid_helper
