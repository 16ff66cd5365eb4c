/*
 * Turns a database_spec_t into a signed image by filling nine byte sections, indexed by section
 * type, and handing them to index::assemble with the spec's name and the test key. Section 0 holds
 * the parameter lists, 1 the patterns, 2 the IPv4 hosts, 3 the IPv6 hashes, 4 and 5 the URL
 * records without and with lists, 6 the IPv4 networks, 7 the IPv6 groups and 8 the notices.
 * Notices are written last because their keys are record offsets, which are only known once
 * sections 0 to 7 are complete. The remaining helpers build addresses and URL records for the
 * specs.
 */
#include "tests/support/nvs_database_spec.h"

#include "tests/support/nvs_fixture.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>

namespace nv::nvs::test {

namespace {

using index::put16;
using index::put32;
using index::put8;

// Records are ordered by level, then depth, then key bytes, so the records sharing a level and
// depth lie together and are sorted by key.
bool record_less(const url_record_t& a, const url_record_t& b)
{
    return std::tie(a.level, a.depth, a.key) < std::tie(b.level, b.depth, b.key);
}

void put_key(bytes_t& out, const md5_key_t& key)
{
    out.insert(out.end(), key.begin(), key.end());
}

// Writes the 19-byte record head: one byte of level, two of depth and the 16-byte key. Level and
// depth are cut to 8 and 16 bits.
void put_head(bytes_t& out, const url_record_t& r)
{
    put8(out, std::uint8_t(r.level));
    put16(out, std::uint16_t(r.depth));
    put_key(out, r.key);
}

} // namespace

index::bytes_t build_image(const database_spec_t& spec)
{
    std::vector<bytes_t> sections(9);

    // Each pattern is stored in spec order, ending in a zero byte. For example "ab" and "c" give
    // the bytes a, b, 0, c, 0.
    for (const auto& p : spec.patterns) {
        sections[1].insert(sections[1].end(), p.begin(), p.end());
        sections[1].push_back(0);
    }

    auto hosts = spec.ipv4_hosts;
    std::sort(hosts.begin(), hosts.end());
    for (const auto a : hosts)
        put32(sections[2], a);

    auto hashes = spec.ipv6_hashes;
    std::sort(hashes.begin(), hashes.end());
    for (const auto& k : hashes)
        put_key(sections[3], k);

    auto networks = spec.ipv4_networks;
    std::sort(networks.begin(), networks.end());
    for (const auto& [a, prefix] : networks) {
        put32(sections[6], a);
        put8(sections[6], std::uint8_t(prefix));
    }

    // Section 7 is written only when there are groups. It holds a one-byte group count, which
    // wraps above 255, then for each group a prefix byte, a 32-bit key count and the group's keys
    // in sorted order.
    if (!spec.ipv6_groups.empty()) {
        put8(sections[7], std::uint8_t(spec.ipv6_groups.size()));
        for (const auto& g : spec.ipv6_groups) {
            put8(sections[7], std::uint8_t(g.prefix));
            put32(sections[7], std::uint32_t(g.keys.size()));
            auto keys = g.keys;
            std::sort(keys.begin(), keys.end());
            for (const auto& k : keys)
                put_key(sections[7], k);
        }
    }

    // Records are split by whether `lists` is set, so a record with an empty vector of lists still
    // goes to section 5.
    std::vector<url_record_t> plain, with_params;
    for (const auto& r : spec.urls)
        (r.lists ? with_params : plain).push_back(r);
    std::sort(plain.begin(), plain.end(), record_less);
    std::sort(with_params.begin(), with_params.end(), record_less);
    for (const auto& r : plain)
        put_head(sections[4], r);
    for (const auto& r : with_params) {
        put_head(sections[5], r);
        // This is the offset in section 0 where this record's lists begin, read before they are
        // appended, followed by the list count. Together with the head this makes a 27-byte
        // record.
        put32(sections[5], std::uint32_t(sections[0].size()));
        put32(sections[5], std::uint32_t(r.lists->size()));
        for (const auto& list : *r.lists) {
            // Each list is a one-byte key count followed by its keys.
            put8(sections[0], std::uint8_t(list.size()));
            for (const auto& k : list)
                put_key(sections[0], k);
        }
    }

    // Notices are keyed by record offset, which follows from the layout of
    // the sections before type 8.
    std::vector<std::size_t> sizes;
    // The sizes are taken while section 8 is still empty, so only the offsets of the earlier
    // sections are relied on here.
    for (const auto& s : sections)
        sizes.push_back(s.size());
    const auto offsets = index::section_offsets(sizes, index::header_size(sections.size(), spec.name.size()));
    std::map<std::uint32_t, bytes_t> notices;
    // The key of each notice is its record's offset in the image. For example, the third plain
    // record is keyed at offsets[4] + 2 * 19 = offsets[4] + 38. The map keeps the keys ascending.
    for (std::size_t i = 0; i < plain.size(); ++i)
        if (plain[i].notice)
            notices[offsets[4] + std::uint32_t(i * 19)] = deflate_raw(*plain[i].notice);
    for (std::size_t i = 0; i < with_params.size(); ++i)
        if (with_params[i].notice)
            notices[offsets[5] + std::uint32_t(i * 27)] = deflate_raw(*with_params[i].notice);
    // The layout is a count, then all keys, then each blob's offset from the section start, then
    // the blobs with their lengths. With two notices the first blob starts at 4 + 8 * 2 = 20 and
    // the second at 20 + 4 + the first blob's size.
    if (!notices.empty()) {
        bytes_t& out = sections[8];
        put32(out, std::uint32_t(notices.size()));
        for (const auto& [key, blob] : notices)
            put32(out, key);
        std::uint32_t at = std::uint32_t(4 + 8 * notices.size());
        for (const auto& [key, blob] : notices) {
            put32(out, at);
            at += std::uint32_t(4 + blob.size());
        }
        for (const auto& [key, blob] : notices) {
            put32(out, std::uint32_t(blob.size()));
            out.insert(out.end(), blob.begin(), blob.end());
        }
    }
    return index::assemble(sections, {2025, 1, 2, 3, 4, 5}, spec.name, test_key());
}

void write_database(const std::string& path, const database_spec_t& spec)
{
    write_file(path, build_image(spec));
}

ip_address_t address(std::string_view text)
{
    const auto a = parse_ip_address(text);
    if (!a)
        throw std::invalid_argument("not an IP address: " + std::string(text));
    return *a;
}

// The key is the MD5 of exactly the given text; the text is not changed before hashing.
url_record_t host_record(unsigned level, unsigned depth, std::string_view hashed_text)
{
    url_record_t r;
    r.level = level;
    r.depth = depth;
    r.key = index::md5_of(hashed_text);
    return r;
}

url_record_t key_record(unsigned level, unsigned depth, const md5_key_t& key)
{
    url_record_t r;
    r.level = level;
    r.depth = depth;
    r.key = key;
    return r;
}

} // namespace nv::nvs::test
