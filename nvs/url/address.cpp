/*
 * Parses IPv4 and IPv6 address text into ip_address_t values and formats them back to text.
 * parse_ip_address tries IPv6 first and splits off a '%' scope, which parse_scope reads as a
 * decimal number or as an interface name. Names go through scope_names_t, which caches each
 * lookup, or straight to if_nametoindex when no cache is given. Both families copy the text into a
 * NUL-terminated buffer before inet_pton, which fills the stored bytes in network order. to_string
 * reverses this with inet_ntop and then appends the scope.
 */
#include "nvs/url/address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

namespace nv::nvs {

namespace {

// inet_pton wants a terminated string; an embedded NUL must not cut the text short.
bool to_c_string(std::string_view text, char (&buffer)[INET6_ADDRSTRLEN])
{
    // The terminator needs one more slot, so text of INET6_ADDRSTRLEN bytes or more is rejected
    // here, before it can reach the buffer.
    if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos)
        return false;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = '\0';
    return true;
}

std::optional<std::uint32_t> interface_index(std::string_view scope)
{
    char name[IF_NAMESIZE];
    // IF_NAMESIZE counts the terminator, so a name may hold at most IF_NAMESIZE - 1 bytes. A
    // longer name, or one with a NUL, gives empty without a kernel call.
    if (scope.size() >= sizeof name || scope.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::copy(scope.begin(), scope.end(), name);
    name[scope.size()] = '\0';
    // if_nametoindex returns 0 when no interface has that name, so an index of 0 is never returned
    // from here.
    if (unsigned index = ::if_nametoindex(name); index != 0)
        return std::uint32_t(index);
    return std::nullopt;
}

std::optional<std::uint32_t> parse_scope(std::string_view scope, scope_names_t* names)
{
    if (scope.empty())
        return std::nullopt;
    // A scope made only of digits is always read as a number, so an interface whose name is all
    // digits cannot be reached by name.
    if (std::all_of(scope.begin(), scope.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t value = 0;
        for (char c : scope) {
            value = value * 10 + std::uint64_t(c - '0');
            // The check runs after each digit, so value never overflows 64 bits. For example,
            // "4294967296" reaches 4294967296 at its last digit and gives empty.
            if (value > UINT32_MAX)
                return std::nullopt;
        }
        return std::uint32_t(value);
    }
    // With a cache, each name reaches the kernel once per request; without one, every call asks
    // the kernel.
    return names ? names->index_of(scope) : interface_index(scope);
}

std::optional<ip_address_t> parse_v6(std::string_view text, scope_names_t* names)
{
    std::uint32_t scope_id = 0;
    // The first '%' splits the text, and everything after it is scope text. A scope that does not
    // parse rejects the IPv6 reading as a whole.
    if (auto percent = text.find('%'); percent != std::string_view::npos) {
        auto scope = parse_scope(text.substr(percent + 1), names);
        if (!scope)
            return std::nullopt;
        scope_id = *scope;
        text = text.substr(0, percent);
    }
    char buffer[INET6_ADDRSTRLEN];
    in6_addr address;
    // A dotted quad fails here, so parse_ip_address falls back to parse_v4.
    if (!to_c_string(text, buffer) || ::inet_pton(AF_INET6, buffer, &address) != 1)
        return std::nullopt;
    ip_address_t::v6_bytes_t bytes;
    std::memcpy(bytes.data(), address.s6_addr, bytes.size());
    return ip_address_t::v6(bytes, scope_id);
}

std::optional<ip_address_t> parse_v4(std::string_view text)
{
    char buffer[INET6_ADDRSTRLEN];
    in_addr address;
    if (!to_c_string(text, buffer) || ::inet_pton(AF_INET, buffer, &address) != 1)
        return std::nullopt;
    ip_address_t::v4_bytes_t bytes;
    // s_addr is already in network order, so its bytes come out as a, b, c, d.
    std::memcpy(bytes.data(), &address.s_addr, bytes.size());
    return ip_address_t::v4(bytes);
}

} // namespace

ip_address_t ip_address_t::v4(const v4_bytes_t& bytes)
{
    ip_address_t a;
    a.family_ = family_t::v4;
    std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
    return a;
}

ip_address_t ip_address_t::v6(const v6_bytes_t& bytes, std::uint32_t scope_id)
{
    ip_address_t a;
    a.family_ = family_t::v6;
    a.bytes_ = bytes;
    a.scope_id_ = scope_id;
    return a;
}

std::span<const std::uint8_t> ip_address_t::bytes() const
{
    // The IPv4 view covers only the first 4 bytes of the shared 16-byte array.
    return {bytes_.data(), is_v4() ? std::size_t(4) : bytes_.size()};
}

std::uint32_t ip_address_t::v4_value() const
{
    return std::uint32_t(bytes_[0]) << 24 | std::uint32_t(bytes_[1]) << 16 | std::uint32_t(bytes_[2]) << 8 | bytes_[3];
}

std::string ip_address_t::to_string() const
{
    char buffer[INET6_ADDRSTRLEN];
    if (is_v4()) {
        ::inet_ntop(AF_INET, bytes_.data(), buffer, sizeof buffer);
        return buffer;
    }
    ::inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof buffer);
    std::string text = buffer;
    if (scope_id_ != 0) {
        // Matches fe80::/10 unicast addresses and multicast addresses whose scope nibble is 2.
        bool link_local =
            (bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80) || (bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02);
        char name[IF_NAMESIZE];
        text += '%';
        // if_indextoname fails when no interface has this index; the number is then written, so
        // the text still carries the scope.
        if (link_local && ::if_indextoname(scope_id_, name) != nullptr)
            text += name;
        else
            text += std::to_string(scope_id_);
    }
    return text;
}

std::optional<std::uint32_t> scope_names_t::index_of(std::string_view name)
{
    // Misses are cached too, so a name that is not found also reaches the kernel only once.
    if (auto it = known_.find(name); it != known_.end())
        return it->second;
    const auto index = interface_index(name);
    known_.emplace(std::string(name), index);
    return index;
}

std::optional<ip_address_t> parse_ip_address(std::string_view text)
{
    if (auto v6 = parse_v6(text, nullptr))
        return v6;
    return parse_v4(text);
}

std::optional<ip_address_t> parse_ip_address(std::string_view text, scope_names_t& scopes)
{
    if (auto v6 = parse_v6(text, &scopes))
        return v6;
    return parse_v4(text);
}

} // namespace nv::nvs
