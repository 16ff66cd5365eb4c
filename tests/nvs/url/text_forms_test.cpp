// Text forms of URLs built from parts, and their caches.
#include "nvs/url/url.h"

#include <gtest/gtest.h>

namespace nv::nvs {
namespace {

using format_t = url_t::format_t;

TEST(text_forms, parts_are_printed_as_given)
{
    url_t url("hTTp", "u:1", "p@2",
              "Bu\xC3\x9F"
              "e.XN--A.b",
              "/a b/%", {{"k&", "v="}, {"", "x"}, {"e", ""}}, "f#", 80, {});
    EXPECT_EQ(url.str(format_t::escaped), "hTTp://u%3A1:p%402@xn--Bue-6ka.XN--A.b:80/a%20b/%25?k%26=v%3D&=x&e#f%23");
    EXPECT_EQ(url.str(format_t::plain), "hTTp://u:1:p@2@Bu\xC3\x9F"
                                        "e.XN--A.b/a b/%?k&=v=&=x&e#f#");
    EXPECT_EQ(url.query_string(format_t::plain), "k&=v=&=x&e");
    EXPECT_EQ(url.parameters()[1].str(format_t::escaped), "=x");
    EXPECT_EQ(url.parameters()[2].str(format_t::plain), "e");
}

TEST(text_forms, lone_slash_is_dropped_only_without_query_and_fragment)
{
    auto plain = [](std::optional<std::uint16_t> port, url_t::parameters_t parameters, std::string fragment) {
        return url_t("https", "", "", "h", "/", std::move(parameters), std::move(fragment), port, {})
            .str(format_t::plain);
    };
    EXPECT_EQ(plain(std::nullopt, {}, ""), "https://h");
    EXPECT_EQ(plain(443, {}, ""), "https://h");
    EXPECT_EQ(plain(444, {}, ""), "https://h:444");
    EXPECT_EQ(plain(std::nullopt, {{"a", ""}}, ""), "https://h/?a");
    EXPECT_EQ(plain(std::nullopt, {}, "f"), "https://h/#f");
    // A query of empty parameters prints its '?' and nothing behind it.
    EXPECT_EQ(plain(std::nullopt, {{"", ""}}, ""), "https://h/?");
}

TEST(text_forms, forms_are_built_once_and_returned_by_reference)
{
    url_t url("http://h.b/x?a=1");
    const std::string& escaped = url.str(format_t::escaped);
    const std::string& plain = url.str(format_t::plain);
    EXPECT_EQ(&escaped, &url.str(format_t::escaped));
    EXPECT_EQ(&plain, &url.str(format_t::plain));
    EXPECT_NE(&escaped, &plain);
}

} // namespace
} // namespace nv::nvs
