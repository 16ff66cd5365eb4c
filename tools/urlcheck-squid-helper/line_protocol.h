// Squid's helper line protocol without any socket: a line in, what the helper
// reads of it; a verdict in, the answer line out. Both helper interfaces, with
// and without Squid's concurrency protocol (a channel ID in front of a line,
// echoed in front of its answer).
#pragma once

#include <string>
#include <string_view>

#include "proto/urlcheck_client_ipc.pb.h"
#include "tools/urlcheck-squid-helper/options.h"

namespace squid_helper {

// The longest line read; the rest of a longer one is skipped and the line
// answered with BH.
inline constexpr std::size_t max_line_size = 65536;

// One line from Squid, as far as the helper reads it.
struct squid_line_t {
    // The channel ID (digits) without the concurrency protocol empty.
    std::string channel;
    // The URL to check: the first value of the line, for the external ACL
    // decoded from Squid's %-escaping. CONNECT requests give "host:port".
    std::string url;
    // Not empty when the line cannot be read: why, for the BH answer.
    std::string error;
};

// Reads one line (without its newline; a trailing carriage return is ignored).
squid_line_t parse_line(std::string_view line, interface_t interface);

// A value for an answer's key=value pair: in double quotes, with backslash
// before '"' and '\', and control bytes %-escaped so that no value can end
// the line or bend the headers Squid builds from it.
std::string quoted_value(std::string_view value);

// Checks a --rewrite template: only %u, %c, %l and %% may follow a '%'.
// Returns why it is not usable, or an empty text.
std::string template_error(std::string_view pattern);

// The template with %u (the URL), %c (the category texts, comma-separated) and
// %l (the legal URL) put in %-encoded as URL components, and %% as '%'.
std::string expand_template(std::string_view pattern, std::string_view url, std::string_view categories,
                            std::string_view legal_url);

// The answer (without channel ID and newline) to a verdict of the daemon.
std::string verdict_answer(const helper_options_t& options, std::string_view url, const uc::UrlResult& result);

// The answer when the daemon gives no verdict (unreachable, or the check
// failed), as --on-error says; `why` is the message of BH and of a denial.
std::string failure_answer(const helper_options_t& options, std::string_view url, std::string_view why);

// The answer to a line that cannot be read.
std::string unreadable_answer(std::string_view why);

} // namespace squid_helper
