// The URL of a client's check request: raw or decoded, with the client's addresses.
#include "ipc/request_url.h"

#include "common/error.h"
#include "proto/urlcheck_client_ipc.pb.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace uc {
namespace {

using nv::nvs::parameter_t;
using nv::nvs::url_t;

using format_t = url_t::format_t;

// A check request with serial 1, the given address strings and no URL; each test adds a raw or
// decoded URL as it needs.
ClientMessage request_with(std::initializer_list<const char*> addresses)
{
    ClientMessage request;
    request.set_tag(ClientMessage::CHECK_URL_REQUEST);
    request.set_serial(1);
    for (const char* a : addresses)
        request.mutable_addresses()->add_ip()->set_address(a);
    return request;
}

// Decoded parts go into url_t as given, with no scheme and no port; the escaped form
// percent-encodes the space ("a b" becomes "a%20b") while the plain form keeps it.
TEST(request_url, decoded_parts_are_taken_as_sent)
{
    DecodedUrl decoded;
    decoded.set_host("H.B");
    decoded.set_path("a b");
    url_t url = url_from_decoded(decoded);
    EXPECT_EQ(url.host(), "H.B");
    EXPECT_EQ(url.path(), "a b");
    EXPECT_EQ(url.scheme(), "");
    EXPECT_EQ(url.port(), std::nullopt);
    EXPECT_TRUE(url.parameters().empty());
    EXPECT_EQ(url.str(format_t::escaped), "H.Ba%20b");
    EXPECT_EQ(url.str(format_t::plain), "H.Ba b");
}

// The upper-case punycode host, the '+' signs and the percent sequences all stay literal; because
// "%20" is text here, the escaped form escapes its '%', giving "%2520", and "%41" becomes "%2541".
// A parameter with no value prints as its bare name.
TEST(request_url, decoded_parts_are_neither_decoded_nor_converted)
{
    DecodedUrl decoded;
    decoded.set_host("XN--BCHER-KVA.b");
    decoded.set_path("/a%20b+c");
    auto* p = decoded.add_parameters();
    p->set_name("n+1");
    p->set_value("%41");
    decoded.add_parameters()->set_name("flag");
    url_t url = url_from_decoded(decoded);
    EXPECT_EQ(url.host(), "XN--BCHER-KVA.b");
    EXPECT_EQ(url.path(), "/a%20b+c");
    ASSERT_EQ(url.parameters().size(), 2u);
    EXPECT_EQ(url.parameters()[0], (parameter_t{"n+1", "%41"}));
    EXPECT_EQ(url.parameters()[1], (parameter_t{"flag", ""}));
    EXPECT_EQ(url.str(format_t::plain), "XN--BCHER-KVA.b/a%20b+c?n+1=%41&flag");
    EXPECT_EQ(url.str(format_t::escaped), "XN--BCHER-KVA.b/a%2520b+c?n+1=%2541&flag");
}

TEST(request_url, decoded_without_host)
{
    DecodedUrl decoded;
    decoded.set_path("/x");
    EXPECT_EQ(url_from_decoded(decoded).str(format_t::escaped), "/x");
}

// When a raw URL is present the decoded one is ignored, and the raw URL goes through parsing: the
// host is lower-cased and "%20" in the path is decoded to a space.
TEST(request_url, raw_url_wins)
{
    auto request = request_with({});
    request.set_raw_url("http://XN--BCHER-KVA.b/a%20b");
    request.mutable_decoded_url()->set_host("other");
    request.mutable_decoded_url()->set_path("/other");
    auto url = make_request_url(request);
    EXPECT_EQ(url->host(), "xn--bcher-kva.b");
    EXPECT_EQ(url->path(), "/a b");
}

// With no raw URL, the decoded parts are used and the client's addresses are still attached.
TEST(request_url, decoded_url_without_raw_url)
{
    auto request = request_with({"::1"});
    request.mutable_decoded_url()->set_host("H.B");
    request.mutable_decoded_url()->set_path("a b");
    auto url = make_request_url(request);
    EXPECT_EQ(url->str(format_t::escaped), "H.Ba%20b");
    EXPECT_EQ(url->addresses().size(), 1u);
}

TEST(request_url, addresses_collapse_and_ipv4_comes_first)
{
    auto request = request_with({"10.0.0.1", "::1", "10.0.0.1"});
    request.set_raw_url("http://h.b/");
    auto url = make_request_url(request);
    ASSERT_EQ(url->addresses().size(), 2u);
    EXPECT_EQ(url->addresses().begin()->to_string(), "10.0.0.1");
    EXPECT_EQ(std::next(url->addresses().begin())->to_string(), "::1");
}

// "%lo" is an interface name resolved to a nonzero scope id, while "%1" is taken as the scope
// number itself.
TEST(request_url, scopes_by_number_and_by_interface_name)
{
    auto request = request_with({"fe80::1%lo", "fe80::2%1"});
    request.set_raw_url("h");
    auto url = make_request_url(request);
    ASSERT_EQ(url->addresses().size(), 2u);
    EXPECT_NE(url->addresses().begin()->scope_id(), 0u);
    EXPECT_EQ(std::next(url->addresses().begin())->scope_id(), 1u);
}

TEST(request_url, an_invalid_address_fails_the_request)
{
    // Each bad entry fails the whole request even though a valid address comes before it; the
    // error is the generic invalid_argument, not an nv code.
    for (const char* bad : {"h.b", "10.0.0.256", "::1%no-such-interface0", ""}) {
        SCOPED_TRACE(bad);
        auto request = request_with({"10.0.0.1", bad});
        request.set_raw_url("http://h.b/");
        try {
            make_request_url(request);
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::system::errc::invalid_argument);
            EXPECT_EQ(e.code().category(), boost::system::generic_category());
        }
    }
}

// Requests at a bound are built; one more address or parameter refuses the
// request as a whole, with EC_INVALID_ARGUMENT, before anything is parsed.
TEST(request_url, addresses_and_parameters_are_bounded)
{
    // The addresses cycle through 200 values (i % 200), so 1,024 entries would collapse to 200;
    // the bound still applies to the count sent, which shows it is checked before parsing.
    const auto with_addresses = [](std::size_t n) {
        ClientMessage request = request_with({});
        request.set_raw_url("http://h.b/");
        for (std::size_t i = 0; i < n; ++i)
            request.mutable_addresses()->add_ip()->set_address("10.0.0." + std::to_string(i % 200));
        return request;
    };
    // Each "a&" adds exactly one parameter, so n repetitions give n parameters.
    const auto with_raw_parameters = [](std::size_t n) {
        ClientMessage request = request_with({});
        // A trailing '&' adds no parameter.
        std::string url = "http://h.b/?";
        for (std::size_t i = 0; i < n; ++i)
            url += "a&";
        request.set_raw_url(url);
        return request;
    };
    const auto with_decoded_parameters = [](std::size_t n) {
        ClientMessage request = request_with({});
        request.mutable_decoded_url()->set_path("/");
        for (std::size_t i = 0; i < n; ++i)
            request.mutable_decoded_url()->add_parameters()->set_name("a");
        return request;
    };
    // The row labels give max_request_addresses as 1,024 and max_request_parameters as 65,536;
    // each limit is tried at the bound and one above it.
    const struct {
        const char* what;
        ClientMessage request;
        bool refused;
    } rows[] = {
        {"1,024 addresses", with_addresses(max_request_addresses), false},
        {"1,025 addresses", with_addresses(max_request_addresses + 1), true},
        {"65,536 raw parameters", with_raw_parameters(max_request_parameters), false},
        {"65,537 raw parameters", with_raw_parameters(max_request_parameters + 1), true},
        {"65,536 decoded parameters", with_decoded_parameters(max_request_parameters), false},
        {"65,537 decoded parameters", with_decoded_parameters(max_request_parameters + 1), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        try {
            const auto url = make_request_url(row.request);
            EXPECT_FALSE(row.refused) << "built";
            // Something was built: every row carries either addresses or parameters.
            EXPECT_EQ(url->parameters().size() + url->addresses().size() > 0, true);
        } catch (const request_refused_t& e) {
            EXPECT_TRUE(row.refused) << e.what();
            EXPECT_EQ(e.code(), nv::make_error_code(nv::EC_INVALID_ARGUMENT));
        }
    }
}

// The count a request is bounded by is the number of parameters the parser reads.
TEST(request_url, parameter_count_is_what_the_parser_reads)
{
    // The texts cover an empty query, stray and repeated '&', a '?' inside the query, a fragment
    // and empty names or values; for each, count_parameters must equal what url_t parses.
    for (const char* text : {"", "h.b", "http://h.b/?", "?a", "?a&", "?&", "?&&", "?a&&b=", "http://h.b/p?x=1?y=2&z",
                             "http://h.b/?a&b#c&d", "a?b://c?d&e", "?a=&=b&&"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(url_t::count_parameters(text), url_t(text).parameters().size());
    }
}

} // namespace
} // namespace uc
