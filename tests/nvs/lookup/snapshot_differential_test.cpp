// Checks through a snapshot against the plain reference walk over many small
// random sets of databases drawn from one small universe of hosts, paths,
// parameters and addresses, so that matches, whitelist suppressions, shared
// keys between databases and first-match orders are frequent: the report and
// every decision (database and record) must be the same.
#include "nvs/file.h"
#include "nvs/index/keys.h"
#include "nvs/lookup/snapshot.h"
#include "tests/support/nvs_database_spec.h"
#include "tests/support/nvs_fixture.h"
#include "tests/support/nvs_reference_walk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nv::nvs {
namespace {

// Every draw, for databases and URLs alike, comes from the one generator rng_. The order of calls
// therefore fixes every value, and inserting or reordering a call shifts all later draws in the
// test. Hosts, paths, parameters and addresses are taken from small shared pools, so keys built
// into databases and keys built from URLs often coincide.
class universe_t {
public:
    explicit universe_t(std::uint64_t seed) : rng_(seed) {}

    // Returns a value in [0, n), so n must not be zero; below(4) gives 0 to 3. one_in(n) is true
    // for one of the n possible values.
    unsigned below(unsigned n) { return unsigned(rng_() % n); }
    bool one_in(unsigned n) { return below(n) == 0; }

    std::string host()
    {
        static const char* labels[] = {"a", "b", "c", "www"};
        std::string h = one_in(2) ? "example" : "test";
        for (unsigned n = below(4); n > 0; --n)
            h = std::string(labels[below(std::size(labels))]) + "." + h;
        return h;
    }
    std::string path()
    {
        static const char* paths[] = {"", "/", "/x", "/x/", "/x/y", "/xy", "/y/x/z", "/x/y/z/w"};
        return paths[below(std::size(paths))];
    }
    std::string parameter()
    {
        static const char* texts[] = {"p", "p=1", "q=1", "q=2", "r="};
        return texts[below(std::size(texts))];
    }
    std::string ipv4() { return "10.0.0." + std::to_string(below(8)); }
    std::string ipv6() { return "2001:db8::" + std::to_string(1 + below(4)); }

    test::database_spec_t database()
    {
        static const char* names[] = {"gamble",           "porno",           "piracy", "black_list", "whitelist_gamble",
                                      "whitelist_piracy", "no such category"};
        test::database_spec_t spec;
        // The names include whitelist forms and one name unlike the others, so some databases may
        // match nothing by category.
        spec.name = names[below(std::size(names))];
        for (unsigned n = below(8); n > 0; --n) {
            const std::string h = host(), p = path();
            test::url_record_t record;
            if (one_in(5)) {
                // A record keyed by an address and a path prefix.
                const bool v4 = one_in(2);
                const auto address = test::address(v4 ? ipv4() : ipv6());
                // The depth is in [0, p.size()]: "/x/y" allows 0 to 4, and the empty path allows
                // only 0. The same depth goes into the record and into address_key, so the stored
                // key agrees with the record's prefix length.
                const unsigned depth = below(unsigned(p.size()) + 1);
                // The record type is 255 for an IPv4 address and 254 for IPv6.
                record = test::key_record(v4 ? 255 : 254, depth, index::address_key(address.bytes(), p, depth));
            } else {
                // The key text is the host suffix at a level from 0 to label_count(h), followed by
                // the first depth characters of the path.
                const unsigned level = below(index::label_count(h) + 1), depth = below(unsigned(p.size()) + 1);
                record =
                    test::host_record(level, depth, std::string(index::host_suffix(h, level)) + p.substr(0, depth));
            }
            if (one_in(3)) {
                // Zero to two lists, each holding zero to two parameter digests, so empty lists
                // and an empty set of lists both occur.
                std::vector<std::vector<index::md5_key_t>> lists(below(3));
                for (auto& list : lists)
                    for (unsigned k = below(3); k > 0; --k)
                        list.push_back(index::md5_of(parameter()));
                record.lists = std::move(lists);
            }
            if (one_in(3))
                record.notice = R"({"legalURL":"https://legal.example/)" + std::to_string(below(100)) + "\"}";
            spec.urls.push_back(std::move(record));
        }
        if (one_in(3))
            spec.ipv4_hosts.push_back(test::address(ipv4()).v4_value());
        if (one_in(4))
            spec.ipv4_networks.push_back({test::ipv4(10, 0, 0, 4 * below(2)), 30});
        if (one_in(4))
            spec.ipv6_hashes.push_back(index::address_key(test::address(ipv6()).bytes(), "", 0));
        if (one_in(4))
            spec.ipv6_groups.push_back(
                {120, {index::ipv6_network_key(test::address(ipv6()).bytes().first<16>(), 120)}});
        // "x/y" appears in the paths "/x/y" and "/x/y/z/w". "B.EX" differs only in case from hosts
        // ending "b.example".
        if (one_in(4))
            spec.patterns.push_back(one_in(2) ? "x/y" : "B.EX");
        return spec;
    }

    url_t url()
    {
        std::string text = "http://" + host() + path();
        for (unsigned n = below(4), i = 0; i < n; ++i)
            text += (i ? "&" : "?") + parameter();
        address_set_t addresses;
        for (unsigned n = below(3); n > 0; --n)
            addresses.insert(test::address(one_in(2) ? ipv4() : ipv6()));
        return url_t(text, std::move(addresses));
    }

private:
    std::mt19937_64 rng_;
};

TEST(SnapshotDifferential, RandomSmallSets)
{
    // A fixed seed, so a failure reported with its round number replays exactly.
    universe_t universe(20261213);
    std::size_t checks = 0, found = 0, suppressed = 0, legal = 0;
    for (int round = 0; round < 150; ++round) {
        test::temp_dir_t dir;
        file_set_t files;
        // One to six databases per round, each written to its own file before the snapshot is
        // built over the set.
        for (unsigned n = 1 + universe.below(6), i = 0; i < n; ++i) {
            const std::string path = dir.file("db" + std::to_string(i) + ".nvs");
            test::write_database(path, universe.database());
            files.insert(std::make_shared<const file_t>(path));
        }
        const snapshot_t snapshot(files);
        for (int u = 0; u < 60; ++u) {
            const url_t url = universe.url();
            // One check in four limits the mask to a single bit from 0 to 30. The others allow
            // every bit.
            const category_set_t mask = universe.one_in(4) ? category_set_t(1u << universe.below(31)) : ~0u;
            report_t report;
            std::vector<decision_t> decisions;
            ASSERT_TRUE(test::same_as_reference(snapshot, url, mask, &report, &decisions)) << "round " << round;
            ++checks;
            found += report.categories != 0;
            legal += !report.legal_url.empty();
            for (const auto& d : decisions)
                suppressed += d.whitelist;
        }
    }
    // The draws must reach every outcome, or the comparison proves little.
    EXPECT_GT(found, checks / 10);
    // Bounds on both sides, so neither always-found nor never-found could pass.
    EXPECT_LT(found, checks * 9 / 10);
    EXPECT_GT(suppressed, 50u);
    EXPECT_GT(legal, 20u);
}

} // namespace
} // namespace nv::nvs
