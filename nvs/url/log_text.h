#pragma once
// A URL as log lines show it: a client chooses every byte of it, so nothing it
// sends may start a line of its own or flood the log.

#include "nvs/url/url.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace nv::nvs {

// How much of a URL's escaped form a log line shows.
constexpr std::size_t max_log_url_bytes = 4096;

// Appends text with every byte outside printable ASCII, and the backslash
// that marks the escapes, written as "\xHH" (two upper-case hexadecimal digits).
void append_log_escaped(std::string& out, std::string_view text);

// The URL's escaped form (which is what CloudD gets, and stays whole there)
// through append_log_escaped; beyond its first max_log_url_bytes bytes it is
// cut, and "...[cut, N bytes in all]" says so. Builds the escaped form when it
// has not been built yet, so it is for the thread that owns that form.
std::string url_log_text(const url_t& url);

} // namespace nv::nvs
