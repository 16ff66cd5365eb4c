/*
 * Lays a category map out as flat arrays (a category entry per non-empty category, the databases
 * of all categories in one vector) and derives the data a check uses to pass over databases. The
 * constructor copies the databases, then number_pairs numbers the distinct (level, depth) pairs of
 * their host/path runs, records per database the numbered pairs and other searches it needs, and
 * builds the label-count and path-length tables that applicable_pairs reads. other_searches_of
 * turns a URL's address set into the matching other_search_t bits.
 */
#include "nvs/lookup/walk_plan.h"

#include "nvs/file.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <tuple>

namespace nv::nvs {

walk_plan_t::walk_plan_t(const category_map_t& map)
{
    // Counted first so that the 32-bit offsets stored below cannot wrap.
    std::size_t total = 0;
    for (const auto& [bit, files] : map)
        total += files.whitelists.size() + files.databases.size();
    // Offsets are 32 bits wide to keep an entry small; no directory comes near.
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw std::bad_alloc();
    files_.reserve(total);
    for (const auto& [bit, files] : map) {
        // A category with no database gets no entry and no bit in bits_.
        if (files.whitelists.empty() && files.databases.empty())
            continue;
        category_t entry;
        entry.bit = bit;
        // The three offsets cut files_ into this category's whitelists and then its databases.
        entry.first = std::uint32_t(files_.size());
        files_.insert(files_.end(), files.whitelists.begin(), files.whitelists.end());
        entry.whitelists_end = std::uint32_t(files_.size());
        files_.insert(files_.end(), files.databases.begin(), files.databases.end());
        entry.end = std::uint32_t(files_.size());
        categories_.push_back(entry);
        bits_ |= bit;
    }
    number_pairs();
}

void walk_plan_t::number_pairs()
{
    // Pairs held by many databases get the low numbers: should there be more
    // pairs than the context has slots, the rare ones are left out of the
    // skip test (their databases are always entered), not the common ones.
    const auto key_of = [](const index::url_t::keyed_run_t& r) { return std::pair(r.level, r.depth); };
    // Counts databases, not runs: sort and unique leave each pair once per database.
    std::map<std::pair<unsigned, unsigned>, std::uint32_t> holders;
    for (const auto& file : files_) {
        std::vector<std::pair<unsigned, unsigned>> own;
        for (const index::url_t* reader : {&file->urls(), &file->urls_with_params()})
            for (const auto& run : reader->runs())
                own.push_back(key_of(run));
        std::sort(own.begin(), own.end());
        own.erase(std::unique(own.begin(), own.end()), own.end());
        for (const auto& pair : own)
            ++holders[pair];
    }
    std::vector<std::tuple<std::uint32_t, unsigned, unsigned>> order; // (holders, depth, level)
    order.reserve(holders.size());
    for (const auto& [pair, count] : holders)
        order.emplace_back(count, pair.second, pair.first);
    // Most holders first, ties by depth and then level, so the numbering is fixed for a given map;
    // pairs held by 3, 3 and 1 databases get numbers 0, 1 and 2.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (std::get<0>(a) != std::get<0>(b))
            return std::get<0>(a) > std::get<0>(b);
        return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b));
    });
    std::map<std::pair<unsigned, unsigned>, std::uint32_t> number;
    pairs_.reserve(order.size());
    for (const auto& [count, depth, level] : order) {
        // A pair's number is its position in pairs_.
        number.emplace(std::pair(level, depth), std::uint32_t(pairs_.size()));
        pairs_.push_back({level, depth});
    }

    file_keys_.reserve(files_.size());
    for (const auto& file : files_) {
        file_keys_t keys;
        // Runs are appended in the same order as walked here (urls() then urls_with_params()), so
        // run r of this database has its pair at run_pairs_[run_pairs + r].
        keys.run_pairs = std::uint32_t(run_pairs_.size());
        for (const index::url_t* reader : {&file->urls(), &file->urls_with_params()})
            for (const auto& run : reader->runs()) {
                const std::uint32_t i = number.at(key_of(run));
                run_pairs_.push_back(i);
                // A pair numbered past the slots has no bit, and the database is marked to be
                // entered for every URL.
                if (i < index::context_t::slot_count)
                    keys.pairs |= std::uint64_t(1) << i;
                else
                    keys.other |= always;
                // Address runs are searched by address keys; their pair only
                // serves hosts of 254 labels or more.
                if (run.level == index::level_ipv4_address)
                    keys.other |= with_ipv4;
                else if (run.level == index::level_ipv6_address)
                    keys.other |= with_ipv6;
            }
        if (file->patterns().size() != 0)
            keys.other |= always;
        if (file->ipv4_hosts().size() != 0 || file->ipv4_networks().size() != 0)
            keys.other |= with_ipv4;
        if (file->ipv6_hashes().size() != 0 || !file->ipv6_networks().groups().empty())
            keys.other |= with_ipv6;
        file_keys_.push_back(keys);
    }
    // Applicability by label count and by path length, so that a check tests
    // two numbers instead of every pair.
    std::uint32_t top_level = 0;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> depths;
    // Only pairs that have a slot enter the two tables; the others are covered by the always bit.
    for (std::size_t i = 0; i < std::min(pairs_.size(), index::context_t::slot_count); ++i) {
        top_level = std::max(top_level, pairs_[i].level);
        depths.emplace_back(pairs_[i].depth, std::uint64_t(1) << i);
    }
    // Entry L holds every pair of level L or less: pair 0 at level 2 and pair 1 at level 4 give 0,
    // 0, 1, 1, 3. With no pairs it is a single zero entry.
    up_to_level_.assign(std::size_t(top_level) + 1, 0);
    for (std::size_t i = 0; i < std::min(pairs_.size(), index::context_t::slot_count); ++i)
        for (std::size_t level = pairs_[i].level; level <= top_level; ++level)
            up_to_level_[level] |= std::uint64_t(1) << i;
    std::sort(depths.begin(), depths.end());
    std::uint64_t so_far = 0;
    // Running union over ascending depths; equal depths share one entry, so depths 0, 3, 3 give
    // (0, bit 0) and (3, bits 0 to 2).
    for (const auto& [depth, bit] : depths) {
        so_far |= bit;
        if (!up_to_depth_.empty() && up_to_depth_.back().first == depth)
            up_to_depth_.back().second = so_far;
        else
            up_to_depth_.emplace_back(depth, so_far);
    }

    // The range runs over whitelists and category databases alike.
    for (auto& category : categories_)
        for (std::uint32_t i = category.first; i < category.end; ++i) {
            category.pairs |= file_keys_[i].pairs;
            category.other |= file_keys_[i].other;
        }
}

std::uint64_t walk_plan_t::applicable_pairs(unsigned labels, std::size_t path_length) const noexcept
{
    // Empty only on a default-built plan; the constructor always leaves at least one entry.
    if (up_to_level_.empty())
        return 0;
    const std::uint64_t by_level = up_to_level_[std::min<std::size_t>(labels, up_to_level_.size() - 1)];
    // The last depth not above the path length; few distinct depths in practice.
    auto it = std::upper_bound(up_to_depth_.begin(), up_to_depth_.end(), path_length,
                               [](std::size_t length, const auto& step) { return length < step.first; });
    // With steps (0, 1) and (3, 3), a path of 2 bytes lands on the depth-0 step and yields
    // by_level & 1; none applies when the shortest depth exceeds the path.
    return it == up_to_depth_.begin() ? 0 : by_level & std::prev(it)->second;
}

std::uint32_t walk_plan_t::other_searches_of(const address_set_t& addresses) noexcept
{
    // IPv4 addresses come first in the set.
    std::uint32_t other = always;
    // The emptiness test guards both dereferences; always is set even with no addresses.
    if (!addresses.empty() && addresses.begin()->is_v4())
        other |= with_ipv4;
    if (!addresses.empty() && addresses.rbegin()->is_v6())
        other |= with_ipv6;
    return other;
}

} // namespace nv::nvs
