// Squid's helper lines read and answered without any socket: channel IDs,
// the external ACL's escaping, unreadable lines, and the answers of both
// interfaces for each kind of verdict.
#include "tools/urlcheck-squid-helper/line_protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace squid_helper {
namespace {

TEST(SquidLineProtocol, ReadsChannelAndUrl)
{
    // When unreadable is set, channel and url are still compared, so "4 -" must still report
    // channel "4" with an empty URL.
    struct row_t {
        const char* line;
        interface_t interface;
        const char* channel;
        const char* url;
        bool unreadable;
    };
    const auto acl = interface_t::external_acl;
    const auto rewriter = interface_t::url_rewriter;
    // A % that does not start a valid escape, as in "100%" or "%zz%4", is expected to stay in the
    // URL as written. A lone "-" and a line starting with a space are expected to be unreadable.
    const std::vector<row_t> rows{
        {"http://a.example/x", acl, "", "http://a.example/x", false},
        {"0 http://a.example/x", acl, "0", "http://a.example/x", false},
        {"17 http://a.example/x\r", acl, "17", "http://a.example/x", false},
        // The external ACL's values are %-escaped; the rewriter's URL is not.
        {"3 http://a.example/a%2520b%22", acl, "3", "http://a.example/a%20b\"", false},
        {"3 http://a.example/a%2520b", rewriter, "3", "http://a.example/a%2520b", false},
        {"http://a.example/100%", acl, "", "http://a.example/100%", false},
        {"http://a.example/%zz%4", acl, "", "http://a.example/%zz%4", false},
        // Further values (the rewriter's client address, method, ...) are not read.
        {"5 http://a.example/ 127.0.0.1/127.0.0.1 - GET myip=127.0.0.1 myport=3128", rewriter, "5", "http://a.example/",
         false},
        // CONNECT: host and port, checked as the host.
        {"casino.example:443", acl, "", "casino.example:443", false},
        {"9 casino.example:443 127.0.0.1/127.0.0.1 - CONNECT", rewriter, "9", "casino.example:443", false},
        {"12:443", acl, "", "12:443", false},
        {"", acl, "", "", true},
        {"\r", acl, "", "", true},
        {"-", acl, "", "", true},
        {"4 -", acl, "4", "", true},
        {"4", acl, "4", "", true},
        {"4 ", rewriter, "4", "", true},
        {" http://a.example/", rewriter, "", "", true},
    };
    for (const row_t& row : rows) {
        // Names the line under test, so a failing row can be told apart from the others.
        SCOPED_TRACE(std::string("line \"") + row.line + "\"");
        const squid_line_t parsed = parse_line(row.line, row.interface);
        EXPECT_EQ(parsed.channel, row.channel);
        EXPECT_EQ(parsed.url, row.url);
        // The error text is printed with a failure, so an unexpected rejection shows its reason.
        EXPECT_EQ(!parsed.error.empty(), row.unreadable) << parsed.error;
    }
}

// Values are expected in double quotes, with quote and backslash escaped by a backslash and
// control characters (newline, CR, tab, DEL) percent-encoded. None of them can then split the
// answer line.
TEST(SquidLineProtocol, QuotesValuesSoThatNoneCanEndTheLine)
{
    EXPECT_EQ(quoted_value("Adult content"), "\"Adult content\"");
    EXPECT_EQ(quoted_value("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quoted_value(std::string("x\ny\r\tz\x7f")), "\"x%0Ay%0D%09z%7F\"");
    EXPECT_EQ(quoted_value(""), "\"\"");
}

// An empty result means the template is valid. %u, %c, %l and %% pass, while any other code or a %
// at the very end must give an error.
TEST(SquidLineProtocol, TemplatesAcceptOnlyKnownCodes)
{
    EXPECT_EQ(template_error("http://block.example/?u=%u&c=%c&l=%l&p=100%%"), "");
    EXPECT_EQ(template_error("http://block.example/"), "");
    EXPECT_NE(template_error("http://block.example/?%x"), "");
    EXPECT_NE(template_error("http://block.example/?%"), "");
}

TEST(SquidLineProtocol, TemplatesTakeTheirValuesAsComponents)
{
    // Each substituted value is percent-encoded as a URL component, so ':', '/', '?', '=', '&',
    // ',' and spaces in the URL or in the category list are encoded. An empty legal URL leaves
    // "l=" with nothing after it, and %% gives a single %.
    EXPECT_EQ(
        expand_template("http://b.example/?u=%u&c=%c&l=%l&p=5%%", "http://x.example/a?b=1&c=2",
                        "Adult content,Black list", ""),
        "http://b.example/?u=http%3A%2F%2Fx.example%2Fa%3Fb%3D1%26c%3D2&c=Adult%20content%2CBlack%20list&l=&p=5%");
    // A quote and a newline in the legal URL are encoded as %22 and %0A, so a value from a
    // database cannot break the answer line.
    EXPECT_EQ(expand_template("http://b.example/%l", "", "", "https://s.example/\"\n"),
              "http://b.example/https%3A%2F%2Fs.example%2F%22%0A");
}

// Builds a verdict with the given error code and the categories in the order given. A null
// legal_url leaves the legal URL unset, which the "notice without legal URL" row depends on.
uc::UrlResult result_of(std::vector<nv::UrlCategory> categories, const char* legal_url = nullptr,
                        nv::ErrorCode error = nv::EC_OK)
{
    uc::UrlResult result;
    result.set_error(error);
    for (const nv::UrlCategory category : categories)
        result.add_categories(category);
    if (legal_url)
        result.set_piracy_legal_url(legal_url);
    return result;
}

TEST(SquidLineProtocol, AnswersVerdicts)
{
    // Default options give external ACL answers in which every listed category blocks, as the
    // "acl: blocked" row expects.
    helper_options_t acl;
    helper_options_t acl_gambling_only;
    // blocking is a mask with one bit per category number. With only gambling's bit set, adult
    // content is still named but the answer stays ERR.
    acl_gambling_only.blocking = std::uint64_t{1} << nv::UC_GAMBLING;
    helper_options_t rewriter;
    rewriter.interface = interface_t::url_rewriter;
    // %c takes the categories joined by commas and %u the checked URL.
    rewriter.rewrite_template = "http://block.example/?c=%c&u=%u";
    // A copy, so rewriter_legal differs from rewriter only in legal_redirect.
    helper_options_t rewriter_legal = rewriter;
    rewriter_legal.legal_redirect = true;

    struct row_t {
        const char* name;
        // A reference to the option sets above, which outlive the rows.
        const helper_options_t& options;
        uc::UrlResult result;
        const char* answer;
    };
    // With legal_redirect, a notice that is the only category and has a legal URL redirects
    // straight to that URL. A notice together with another category, or without a legal URL, goes
    // through the template instead.
    const std::vector<row_t> rows{
        {"acl: none", acl, result_of({}), "ERR"},
        {"acl: blocked", acl, result_of({nv::UC_GAMBLING, nv::UC_BLACK_LIST}),
         "OK category=\"Gambling\" category=\"Black list\""},
        {"acl: notice with legal URL", acl, result_of({nv::UC_OWNERS_NOTICE}, "https://store.example/films"),
         "OK category=\"Copyright owner's notice\" message=\"https://store.example/films\""},
        {"acl: category that does not block is still noted", acl_gambling_only, result_of({nv::UC_ADULT_CONTENT}),
         "ERR category=\"Adult content\""},
        {"acl: blocking among others", acl_gambling_only, result_of({nv::UC_ADULT_CONTENT, nv::UC_GAMBLING}),
         "OK category=\"Adult content\" category=\"Gambling\""},
        {"rewriter: none", rewriter, result_of({}), "ERR"},
        {"rewriter: blocked", rewriter, result_of({nv::UC_GAMBLING}),
         "OK status=302 url=\"http://block.example/?c=Gambling&u=http%3A%2F%2Fc.example%2F\""},
        {"rewriter: notice without --legal-redirect", rewriter, result_of({nv::UC_OWNERS_NOTICE}, "https://s.example/"),
         "OK status=302 url=\"http://block.example/?c=Copyright%20owner%27s%20notice&u=http%3A%2F%2Fc.example%2F\""},
        {"rewriter: notice with --legal-redirect", rewriter_legal,
         result_of({nv::UC_OWNERS_NOTICE}, "https://s.example/"), "OK status=302 url=\"https://s.example/\""},
        {"rewriter: notice and another category", rewriter_legal,
         result_of({nv::UC_GAMBLING, nv::UC_OWNERS_NOTICE}, "https://s.example/"),
         "OK status=302 "
         "url=\"http://block.example/?c=Gambling%2CCopyright%20owner%27s%20notice&u=http%3A%2F%2Fc.example%2F\""},
        {"rewriter: notice without legal URL", rewriter_legal, result_of({nv::UC_OWNERS_NOTICE}),
         "OK status=302 url=\"http://block.example/?c=Copyright%20owner%27s%20notice&u=http%3A%2F%2Fc.example%2F\""},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row checks the same URL, which is why u= always reads http%3A%2F%2Fc.example%2F.
        EXPECT_EQ(verdict_answer(row.options, "http://c.example/", row.result), row.answer);
    }
}

// allow answers ERR, so the request is let through. deny blocks it: with the message on the
// external ACL, or for the rewriter through the template with an empty %c. bh answers BH with the
// message on both interfaces.
TEST(SquidLineProtocol, AnswersFailuresAsOnErrorSays)
{
    helper_options_t acl;
    helper_options_t rewriter;
    rewriter.interface = interface_t::url_rewriter;
    rewriter.rewrite_template = "http://block.example/?c=%c&u=%u";
    struct row_t {
        interface_t interface;
        on_error_t on_error;
        const char* answer;
    };
    const std::vector<row_t> rows{
        {interface_t::external_acl, on_error_t::allow, "ERR"},
        {interface_t::external_acl, on_error_t::deny, "OK message=\"daemon gone\""},
        {interface_t::external_acl, on_error_t::bh, "BH message=\"daemon gone\""},
        {interface_t::url_rewriter, on_error_t::allow, "ERR"},
        {interface_t::url_rewriter, on_error_t::deny,
         "OK status=302 url=\"http://block.example/?c=&u=http%3A%2F%2Fc.example%2F\""},
        {interface_t::url_rewriter, on_error_t::bh, "BH message=\"daemon gone\""},
    };
    for (const row_t& row : rows) {
        // A fresh copy for each row, so one row's on_error never carries over into the next.
        helper_options_t options = row.interface == interface_t::external_acl ? acl : rewriter;
        options.on_error = row.on_error;
        SCOPED_TRACE(row.answer);
        EXPECT_EQ(failure_answer(options, "http://c.example/", "daemon gone"), row.answer);
    }
}

} // namespace
} // namespace squid_helper
