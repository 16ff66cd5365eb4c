// A URL as the log shows it: nothing a client sends reaches the log raw, and
// a long URL is cut with a mark.
#include "nvs/url/log_text.h"

#include <gtest/gtest.h>

namespace nv::nvs {
namespace {

TEST(url_log_text, every_part_is_escaped_for_the_log)
{
    // A host a client sends already decoded is taken as it is.
    const auto decoded_host = [](std::string host) {
        return url_t({}, {}, {}, std::move(host), "/", {}, {}, std::nullopt, {});
    };
    const struct {
        const char* what;
        url_t url;
        std::string logged;
    } rows[] = {
        {"an ordinary URL stays as it is", url_t("http://Example.COM/a b?q=1#f"), "http://example.com/a%20b?q=1#f"},
        // The scheme is not escaped in the escaped form.
        {"a line break in the scheme", url_t(std::string("ht\ntp://h.b/")), "ht\\x0Atp://h.b/"},
        // Punycode copies the basic code points of a label as they are.
        {"a line break in a raw host", url_t(std::string("http://a\nb.example/")), "http://xn--a\\x0Ab-.example/"},
        {"a forged line in a decoded host", decoded_host("h\n2026-Dec-13 10:00:00 [1] Notice: Exit with status 0\n"),
         "xn--h\\x0A2026-Dec-13 10:00:00 [1] Notice: Exit with status 0\\x0A-/"},
        {"a carriage return, a tab, a NUL and DEL", url_t(std::string("s\r\t\0\x7F://h/", 10)),
         "s\\x0D\\x09\\x00\\x7F://h/"},
        {"a backslash, the escape mark itself", url_t("a\\b://h/"), "a\\x5Cb://h/"},
        {"bytes from 0x80 up", url_t(std::string("\xC3\xBC://h/")), "\\xC3\\xBC://h/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(url_log_text(row.url), row.logged);
    }
}

TEST(url_log_text, a_long_url_is_cut_with_a_mark_and_cloudd_still_gets_all_of_it)
{
    const std::string path = "/" + std::string(1 << 20, 'a');
    const url_t url("http://h.b" + path);
    const std::string logged = url_log_text(url);
    const std::string& escaped = url.str(url_t::format_t::escaped);
    EXPECT_EQ(escaped.size(), 10 + path.size());
    EXPECT_EQ(logged,
              escaped.substr(0, max_log_url_bytes) + "...[cut, " + std::to_string(escaped.size()) + " bytes in all]");

    // Escapes count after the cut: at most four bytes per byte shown.
    const url_t newlines(std::string(10000, '\n') + "://h/");
    EXPECT_EQ(url_log_text(newlines).size(),
              4 * max_log_url_bytes + std::string("...[cut, 10005 bytes in all]").size());

    // At the bound nothing is cut.
    const url_t at_bound("http://h.b/" + std::string(max_log_url_bytes - 11, 'a'));
    EXPECT_EQ(url_log_text(at_bound), at_bound.str(url_t::format_t::escaped));
}

} // namespace
} // namespace nv::nvs
