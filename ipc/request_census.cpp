#include "ipc/request_census.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace uc {

namespace {

using google::protobuf::io::CodedInputStream;
using wire_format = google::protobuf::internal::WireFormatLite;

// Field numbers of uc.ClientMessage, uc.DecodedUrl and nv.IPAddressList.
constexpr int serial_field = 2;
constexpr int decoded_url_field = 4;
constexpr int addresses_field = 5;
constexpr int parameters_field = 3;
constexpr int ip_field = 1;

// Counts the fields numbered `field` of the embedded message that starts at
// the stream's position (of `total` bytes); false when it is not well-formed.
bool count_in_embedded(CodedInputStream& in, std::size_t total, int field, std::size_t& count)
{
    std::uint32_t length = 0;
    // At its end the buffer looks like a message's end: a length past it is
    // caught here.
    if (!in.ReadVarint32(&length) || length > total - std::size_t(in.CurrentPosition()))
        return false;
    const CodedInputStream::Limit limit = in.PushLimit(static_cast<int>(length));
    while (const std::uint32_t tag = in.ReadTag()) {
        if (wire_format::GetTagFieldNumber(tag) == field)
            ++count;
        if (!wire_format::SkipField(&in, tag))
            return false;
    }
    if (!in.ConsumedEntireMessage())
        return false;
    in.PopLimit(limit);
    return true;
}

} // namespace

std::optional<request_census_t> take_census(std::string_view bytes)
{
    CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    request_census_t census;
    while (const std::uint32_t tag = in.ReadTag()) {
        const int field = wire_format::GetTagFieldNumber(tag);
        const bool length_delimited = wire_format::GetTagWireType(tag) == wire_format::WIRETYPE_LENGTH_DELIMITED;
        bool well_formed = true;
        if (field == serial_field && wire_format::GetTagWireType(tag) == wire_format::WIRETYPE_VARINT) {
            std::uint32_t serial = 0;
            well_formed = in.ReadVarint32(&serial);
            census.serial = serial;
        } else if (field == decoded_url_field && length_delimited) {
            well_formed = count_in_embedded(in, bytes.size(), parameters_field, census.decoded_parameters);
        } else if (field == addresses_field && length_delimited) {
            well_formed = count_in_embedded(in, bytes.size(), ip_field, census.addresses);
        } else {
            well_formed = wire_format::SkipField(&in, tag);
        }
        if (!well_formed)
            return std::nullopt;
    }
    if (!in.ConsumedEntireMessage())
        return std::nullopt;
    return census;
}

} // namespace uc
