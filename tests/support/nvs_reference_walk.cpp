/*
 * Gives an independent oracle for lookups. reference_find searches one database in a fixed order:
 * addresses, then type 4 and type 5 URL records found by binary search within each run, then
 * patterns. reference_check groups the databases by category and by whitelist, lets the first
 * match in each group decide, and builds the report and decision list. same_as_reference runs a
 * snapshot's check and this walk with the same mask and reports any difference. snapshot_find does
 * the same for a single database wrapped in its own snapshot.
 */
#include "tests/support/nvs_reference_walk.h"

#include "nvs/file.h"
#include "nvs/index/cursor.h"
#include "nvs/index/keys.h"

#include <cstring>
#include <map>
#include <set>

namespace nv::nvs::test {

namespace {

using nvs::index::match_t;
using nvs::index::md5_key_t;

bool same_key(const std::uint8_t* a, const md5_key_t& b)
{
    return std::memcmp(a, b.data(), 16) == 0;
}

// Type 5: no lists, or a list all of whose keys are among the URL's
// parameter keys (a key listed twice counts twice).
bool parameters_hold(const nvs::file_t& file, const std::uint8_t* record, const std::set<md5_key_t>& parameter_keys)
{
    // In a type 5 record, the 32-bit list offset into the params section sits right after the
    // 19-byte head, and the list count follows at byte 23.
    const std::uint32_t offset = nvs::index::load32(record + 19), lists = nvs::index::load32(record + 23);
    // A record with no lists matches without the params section being read.
    if (lists == 0)
        return true;
    const auto params = file.content().section(nvs::index::content_t::type_t::params);
    if (!params || params->size == 0)
        return false;
    const std::uint8_t* p = params->data + offset;
    for (std::uint32_t i = 0; i < lists; ++i) {
        // Because parameter_keys is a set, the size check rejects lists longer than the number of
        // distinct URL keys. For example, the list [k, k] fails when the URL has only k.
        const unsigned n = *p++;
        if (n <= parameter_keys.size()) {
            unsigned count = 0;
            for (unsigned k = 0; k < n; ++k) {
                md5_key_t key;
                std::memcpy(key.data(), p + std::size_t(k) * 16, 16);
                count += parameter_keys.count(key) != 0;
            }
            if (count == n)
                return true;
        }
        // The pointer moves past each list's keys whether or not they were compared.
        p += std::size_t(n) * 16;
    }
    return false;
}

// The first record of the sorted run with the key; for type 5 only that
// record's condition decides.
match_t test_run(const nvs::file_t& file, int type, const nvs::index::url_t::run_t& run, const md5_key_t& key,
                 const std::set<md5_key_t>& parameter_keys)
{
    const std::size_t stride = type == 4 ? 19 : 27;
    const auto record = [&](std::uint32_t i) { return run.first + std::size_t(i) * stride; };
    // This is a lower-bound search: low ends at the first record whose key is not less than the
    // key, which is the first of any equal keys.
    std::uint32_t low = 0, high = run.count;
    while (low < high) {
        const std::uint32_t mid = low + (high - low) / 2;
        if (std::memcmp(nvs::index::record_key(record(mid)), key.data(), 16) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    // low equal to run.count means every key in the run is smaller than the key searched for.
    if (low == run.count || !same_key(nvs::index::record_key(record(low)), key))
        return {};
    if (type == 5 && !parameters_hold(file, record(low), parameter_keys))
        return {};
    return {true, file.content().offset_of(record(low))};
}

match_t find_url_records(const nvs::file_t& file, int type, const nvs::url_t& url)
{
    // The runs come from the reader for the requested type, 4 or 5.
    const auto& runs = (type == 4 ? file.urls() : file.urls_with_params()).runs();
    std::set<md5_key_t> parameter_keys;
    for (const auto parameter : url.parameters())
        parameter_keys.insert(nvs::index::parameter_key(parameter));
    const std::string_view path = url.path();

    // Address keys are tried only when some run sits at an address level. They are tried before
    // host keys, in the order of the URL's addresses.
    bool address_levels = false;
    for (const auto& r : runs)
        address_levels |= r.level == nvs::index::level_ipv4_address || r.level == nvs::index::level_ipv6_address;
    if (address_levels)
        for (const auto& address : url.addresses()) {
            const unsigned level = address.is_v4() ? nvs::index::level_ipv4_address : nvs::index::level_ipv6_address;
            for (const auto& r : runs) {
                // A run deeper than the path is skipped. For example, a run of depth 5 is skipped
                // for the path "/ab" of size 3.
                if (r.level != level || r.depth > path.size())
                    continue;
                const auto key = nvs::index::address_key(address.bytes(), path, r.depth);
                if (const match_t match = test_run(file, type, r.run, key, parameter_keys); match.found)
                    return match;
            }
        }

    // A host run needs a level no greater than the host's label count. The first run in run order
    // that matches wins.
    const unsigned labels = nvs::index::label_count(url.host());
    for (const auto& r : runs) {
        if (r.level > labels || r.depth > path.size())
            continue;
        const auto key = nvs::index::host_key(url.host(), path, r.level, r.depth);
        if (const match_t match = test_run(file, type, r.run, key, parameter_keys); match.found)
            return match;
    }
    return {};
}

struct category_sets_t {
    std::vector<std::shared_ptr<const nvs::file_t>> whitelists, databases;
};

} // namespace

match_t reference_find(const nvs::file_t& file, const nvs::url_t& url)
{
    // For each address, IPv4 networks are searched before IPv4 hosts, and IPv6 networks before
    // IPv6 hashes. The IPv6 hash key is address_key with depth 0.
    for (const auto& address : url.addresses()) {
        match_t match;
        if (address.is_v4()) {
            match = file.ipv4_networks().find(address.v4_value());
            if (!match.found)
                match = file.ipv4_hosts().find(address.v4_value());
        } else {
            match = file.ipv6_networks().find(address.bytes().first<16>());
            if (!match.found)
                match = file.ipv6_hashes().find(nvs::index::address_key(address.bytes(), url.path(), 0));
        }
        if (match.found)
            return match;
    }
    // If no address matches, type 4 is searched before type 5, then the patterns against the plain
    // URL text.
    for (const int type : {4, 5})
        if (const match_t match = find_url_records(file, type, url); match.found)
            return match;
    return file.patterns().find(url.str(nvs::url_t::format_t::plain));
}

nvs::report_t reference_check(const nvs::file_set_t& files, const nvs::url_t& url, nvs::category_set_t mask,
                              std::vector<nvs::decision_t>* decisions)
{
    // The map visits categories in ascending category_set_t order. Within each group, the files
    // keep their order in the file set.
    std::map<nvs::category_set_t, category_sets_t> by_category;
    for (const auto& file : files)
        (file->whitelist() ? by_category[file->category()].whitelists : by_category[file->category()].databases)
            .push_back(file);

    nvs::report_t report;
    for (const auto& [bit, sets] : by_category) {
        if ((bit & mask) == 0)
            continue;
        std::shared_ptr<const nvs::file_t> decided;
        match_t match;
        // whitelist stays true only when a whitelist decided. A whitelist hit records a decision
        // but sets no category bit and no legal URL.
        bool whitelist = true;
        for (const auto& file : sets.whitelists)
            if ((match = reference_find(*file, url)).found) {
                decided = file;
                break;
            }
        if (!decided) {
            whitelist = false;
            for (const auto& file : sets.databases)
                if ((match = reference_find(*file, url)).found) {
                    decided = file;
                    break;
                }
            if (!decided)
                continue;
            report.categories |= bit;
            // Only a piracy database's hit can supply a legal URL, and a non-empty one replaces
            // any set by an earlier category.
            if (decided->category() == nvs::category_piracy) {
                std::string legal_url = decided->legal_url(match.record_offset);
                if (!legal_url.empty())
                    report.legal_url = std::move(legal_url);
            }
        }
        // A category in which nothing matched records no decision.
        if (decisions)
            decisions->push_back({bit, decided, match.record_offset, whitelist});
    }
    return report;
}

std::string describe(const std::vector<nvs::decision_t>& decisions)
{
    std::string out;
    for (const auto& d : decisions)
        out += " [bit " + std::to_string(d.category) + " " + d.file->path() + " @" + std::to_string(d.record_offset) +
               (d.whitelist ? " whitelist]" : "]");
    return out;
}

testing::AssertionResult same_as_reference(const nvs::snapshot_t& snapshot, const nvs::url_t& url,
                                           nvs::category_set_t mask, nvs::report_t* report,
                                           std::vector<nvs::decision_t>* decisions)
{
    std::vector<nvs::decision_t> got_decisions, expected_decisions;
    // Both sides get the same mask. The reports and the decision lists, including their order,
    // must be equal.
    const nvs::report_t got = snapshot.check(url, mask, &got_decisions);
    const nvs::report_t expected = reference_check(snapshot.files(), url, mask, &expected_decisions);
    if (report)
        *report = got;
    if (decisions)
        *decisions = got_decisions;
    if (got == expected && got_decisions == expected_decisions)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << url.str(nvs::url_t::format_t::escaped) << " mask " << mask
                                       << ": snapshot categories " << got.categories << " legal URL \"" << got.legal_url
                                       << "\"" << describe(got_decisions) << "; reference categories "
                                       << expected.categories << " legal URL \"" << expected.legal_url << "\""
                                       << describe(expected_decisions);
}

match_t snapshot_find(const nvs::file_t& file, const nvs::url_t& url)
{
    // Held, not owned: the caller keeps the database.
    const std::shared_ptr<const nvs::file_t> held(std::shared_ptr<const nvs::file_t>{}, &file);
    const nvs::snapshot_t snapshot(nvs::file_set_t{held});
    std::vector<nvs::decision_t> decisions;
    // The mask is the database's own category, so only its group is checked, and its first
    // decision is the match.
    snapshot.check(url, file.category(), &decisions);
    const match_t got = decisions.empty() ? match_t{} : match_t{true, decisions.front().record_offset};
    const match_t expected = reference_find(file, url);
    if (got != expected)
        ADD_FAILURE() << url.str(nvs::url_t::format_t::escaped) << " in " << file.path() << ": snapshot " << got.found
                      << " @" << got.record_offset << ", reference " << expected.found << " @"
                      << expected.record_offset;
    return got;
}

} // namespace nv::nvs::test
