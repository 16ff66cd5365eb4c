// Lookups for URLs with very many parameters or addresses cost time linear in
// their number: each key is hashed once and found again in O(1) or O(log n).
// The limits hold with room to spare for the linear code (under a sanitizer
// too, stretched by NORVA_TEST_TIME_SCALE) and are far beyond what code that
// sorts by shifting or scans its cached keys per address needs.
#include "nvs/file.h"
#include "nvs/lookup/snapshot.h"
#include "tests/support/nvs_database_spec.h"
#include "tests/support/nvs_fixture.h"
#include "tests/support/time_scale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace nv::nvs {
namespace {

using namespace std::chrono_literals;
using index::md5_of;
using test::database_spec_t;

// How long one check of the URL against the database takes, and whether it matched.
std::pair<std::chrono::milliseconds, bool> timed_find(const database_spec_t& spec, const url_t& url)
{
    test::temp_dir_t dir;
    test::write_database(dir.file("db.nvs"), spec);
    const auto file = std::make_shared<const file_t>(dir.file("db.nvs"));
    const snapshot_t snapshot(file_set_t{file});
    const auto start = std::chrono::steady_clock::now();
    const bool found = snapshot.check(url, file->category()).categories != 0;
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start), found};
}

TEST(LargeRequest, TwoHundredThousandParametersAreSortedOnce)
{
    constexpr int count = 200000;
    std::string text = "http://h/?";
    for (int i = 0; i < count; ++i)
        text += "p" + std::to_string(i) + "=v&";
    const url_t url(text);
    ASSERT_EQ(url.parameters().size(), std::size_t(count));
    // Keys from both ends of the query: every parameter key is needed.
    const auto record = test::host_record(1, 0, "h");
    auto conditioned = record;
    conditioned.lists = {{md5_of("p199999=v"), md5_of("p0=v"), md5_of("p100000=v")}};
    const auto [took, found] = timed_find(database_spec_t{}.with_urls({conditioned}), url);
    EXPECT_TRUE(found);
    EXPECT_LT(took, nv::test::scaled(1000ms)) << "200,000 parameter keys took " << took.count() << " ms";
}

TEST(LargeRequest, HundredThousandAddressesFindTheirKeysByHash)
{
    constexpr unsigned count = 100000;
    address_set_t addresses;
    for (unsigned i = 0; i < count; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8::%x:%x", i >> 16, i & 0xFFFF);
        addresses.insert(test::address(text));
    }
    const url_t url("http://h/", addresses);
    // An IPv6 network and an exact address that none of them is in: every
    // address is tried, each with a network key and an address key, and the
    // type 4 address records try the address keys again.
    const database_spec_t spec = database_spec_t{}
                                     .with_ipv6_groups({{48, {md5_of("elsewhere")}}})
                                     .with_ipv6_hashes({md5_of("nowhere")})
                                     .with_urls({test::key_record(254, 0, md5_of("no address"))});
    const auto [took, found] = timed_find(spec, url);
    EXPECT_FALSE(found);
    EXPECT_LT(took, nv::test::scaled(2000ms)) << "100,000 addresses took " << took.count() << " ms";
}

} // namespace
} // namespace nv::nvs
