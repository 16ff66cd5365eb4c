/*
 * Gathers every key that a lookup searches for in a set of databases and builds one key filter
 * over them. key_filter_of_files sizes the filter from the sum of filter_key_count over all files.
 * It then fills the filter from the runs of filter_key_runs.
 */
#include "nvs/lookup/key_filter_of_files.h"

#include "nvs/file.h"

#include <algorithm>

namespace nv::nvs {

namespace {

// Byte offset of the 16-byte key inside each record (19 = 3 + 16 for type 4).
constexpr std::size_t key_field = 3; // of the records of types 4 and 5

// The host/path records of a section as runs of keys: the runs a lookup
// searches, each sorted, and whatever lies between them (later runs of a
// (level, depth) pair seen before, which no lookup reaches) as it stands.
void add_section_runs(std::vector<key_filter_t::key_run_t>& out, const std::uint8_t* data, const index::url_t& reader)
{
    const std::size_t stride = reader.record_size();
    std::vector<index::url_t::run_t> runs;
    runs.reserve(reader.runs().size());
    for (const auto& keyed : reader.runs())
        runs.push_back(keyed.run);
    // Sorted by start address, so one forward pass can emit the gaps and the runs in memory order.
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::uint8_t* at = data;
    const std::uint8_t* const end = data + std::size_t(reader.size()) * stride;
    const auto add = [&](const std::uint8_t* first, const std::uint8_t* last) {
        if (first < last)
            out.push_back({first + key_field, std::size_t(last - first) / stride, stride});
    };
    // Records 0..9 with runs [2,5) and [4,8) give [0,2), [2,5), then the clamped run [5,8), then
    // the tail [8,10). Each record enters exactly once, even where runs overlap.
    for (const auto& run : runs) {
        const std::uint8_t* first = std::max(run.first, at);
        const std::uint8_t* last = std::min(run.first + std::size_t(run.count) * stride, end);
        if (first >= last)
            continue;
        add(at, first);
        add(first, last);
        at = last;
    }
    add(at, end);
}

} // namespace

std::vector<key_filter_t::key_run_t> filter_key_runs(const file_set_t& files)
{
    std::vector<key_filter_t::key_run_t> out;
    for (const auto& file : files) {
        const auto& hashes = file->ipv6_hashes();
        if (hashes.size() != 0)
            out.push_back({hashes.data(), hashes.size(), hashes.record_size});
        for (const auto type : {index::content_t::type_t::urls, index::content_t::type_t::urls_with_params}) {
            const auto section = file->content().section(type);
            const auto& reader = type == index::content_t::type_t::urls ? file->urls() : file->urls_with_params();
            if (section && reader.size() != 0)
                add_section_runs(out, section->data, reader);
        }
        for (const auto& group : file->ipv6_networks().groups())
            out.push_back({group.keys, group.count, 16});
    }
    return out;
}

std::size_t filter_key_count(const file_t& file) noexcept
{
    std::size_t n = std::size_t(file.ipv6_hashes().size()) + file.urls().size() + file.urls_with_params().size();
    for (const auto& group : file.ipv6_networks().groups())
        n += group.count;
    return n;
}

key_filter_t key_filter_of_files(const file_set_t& files)
{
    std::size_t total = 0;
    for (const auto& file : files)
        total += filter_key_count(*file);
    key_filter_t filter(total);
    // With no keys the filter keeps no blocks, so may_hold says "absent" for every key.
    if (total != 0)
        filter.add_runs(filter_key_runs(files));
    return filter;
}

} // namespace nv::nvs
