// The census of a request's wire form agrees with the parsed message, whatever
// the order and repetition of its fields, and refuses bytes that do not parse.
#include "ipc/request_census.h"

#include <string>

#include <gtest/gtest.h>

#include "proto/urlcheck_client_ipc.pb.h"

namespace uc {
namespace {

// Builds a check request with serial 77, a decoded URL with path "/", and the given numbers of
// parameters and addresses; every address is "::1", so the census must count entries, not distinct
// addresses.
ClientMessage request_with(int addresses, int parameters)
{
    ClientMessage request;
    request.set_tag(ClientMessage::CHECK_URL_REQUEST);
    request.set_serial(77);
    request.mutable_decoded_url()->set_path("/");
    for (int i = 0; i < parameters; ++i)
        request.mutable_decoded_url()->add_parameters()->set_name("p" + std::to_string(i));
    for (int i = 0; i < addresses; ++i)
        request.mutable_addresses()->add_ip()->set_address("::1");
    return request;
}

TEST(RequestCensus, CountsWhatTheParsedMessageHolds)
{
    struct row_t {
        const char* name;
        std::string bytes;
        std::size_t addresses;
        std::size_t parameters;
    };
    ClientMessage raw;
    raw.set_tag(ClientMessage::CHECK_URL_REQUEST);
    raw.set_serial(77);
    raw.set_raw_url("http://a.example/?a&b&c");
    // Embedded messages sent twice are merged by the parser: their lists add up.
    const std::string twice = request_with(3, 2).SerializeAsString() + request_with(1025, 5).SerializeAsString();
    // For "fields sent twice", the two messages give 3 + 1025 = 1028 addresses and 2 + 5 = 7
    // parameters, and both carry serial 77, so the serial is the same whichever copy is kept.
    const row_t rows[] = {
        {"raw URL, no addresses", raw.SerializeAsString(), 0, 0},
        {"decoded URL and addresses", request_with(7, 9).SerializeAsString(), 7, 9},
        {"fields sent twice", twice, 1028, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ClientMessage parsed;
        // Parsing first fixes the counts the census must agree with, so a wrong row fails here
        // rather than blaming the census.
        ASSERT_TRUE(parsed.ParseFromString(row.bytes));
        ASSERT_EQ(std::size_t(parsed.addresses().ip_size()), row.addresses);
        ASSERT_EQ(std::size_t(parsed.decoded_url().parameters_size()), row.parameters);
        const auto census = take_census(row.bytes);
        ASSERT_TRUE(census.has_value());
        EXPECT_EQ(census->serial, 77u);
        EXPECT_EQ(census->addresses, row.addresses);
        EXPECT_EQ(census->decoded_parameters, row.parameters);
    }
}

// Malformed bytes give no census at all rather than partial counts; bytes that parse but lack a
// serial give a census whose serial is empty.
TEST(RequestCensus, BytesThatDoNotParseHaveNone)
{
    const std::string whole = request_with(3, 3).SerializeAsString();
    // Dropping the last byte cuts the final field short.
    EXPECT_FALSE(take_census(whole.substr(0, whole.size() - 1)).has_value()) << "cut short";
    EXPECT_FALSE(take_census(std::string("\x2a\x7f", 2)).has_value()) << "an embedded length past the end";
    EXPECT_FALSE(take_census(std::string("\x0f", 1)).has_value()) << "a wire type that does not exist";
    const auto no_serial = take_census(std::string("\x08\x01", 2));
    ASSERT_TRUE(no_serial.has_value());
    EXPECT_FALSE(no_serial->serial.has_value());
}

} // namespace
} // namespace uc
