/*
 * Caches the MD5 keys of one URL check. General keys live in keys_ and are found by a linear scan
 * until more than scan_limit are cached, then through a hash index built over all of them; each
 * entry keeps the filter's answer once it is asked. Host keys of numbered pairs use 64 fixed slots
 * tracked by two bitmasks, hashed in a batch by plan_host_keys or singly on first use. Parameter
 * keys are hashed, sorted and deduplicated on first request.
 */
#include "nvs/lookup/context.h"

#include "nvs/lookup/key_filter.h"
#include "nvs/md5/md5_many.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace nv::nvs::index {

namespace {

// Levels and depths beyond the host and path give the same key as the host's
// label count and the path length; caching under the clipped pair hashes such
// keys once.
unsigned clip(unsigned value, std::size_t limit) noexcept
{
    // For example, a host of 3 labels asked at level 5 lands on level 3 and shares that entry.
    return unsigned(std::min<std::size_t>(value, limit));
}

bool key_less(const md5_key_t& a, const std::uint8_t* b) noexcept
{
    return std::memcmp(a.data(), b, 16) < 0;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The first `depth` bytes of the path, for a pair that applies to the URL.
std::span<const std::uint8_t> path_prefix(const nvs::url_t& url, unsigned depth) noexcept
{
    // substr clamps a count past the end, so a depth beyond the path yields the whole path.
    return bytes_of(std::string_view(url.path()).substr(0, depth));
}

} // namespace

unsigned context_t::label_count()
{
    // Negative marks the host as not counted yet, so it is counted once per context.
    if (label_count_ < 0)
        label_count_ = std::int32_t(index::label_count(url_.host()));
    return unsigned(label_count_);
}

context_t::key_id_t context_t::key_id_t::of(key_entry_t::kind_t kind, const ip_address_t* address, unsigned level,
                                            unsigned depth) noexcept
{
    // Without an address the bytes, scope and family stay zero, so such ids differ only in kind,
    // level and depth.
    key_id_t id{{}, 0, level, depth, kind, 0};
    if (address) {
        const auto bytes = address->bytes();
        std::copy(bytes.begin(), bytes.end(), id.address_bytes.begin());
        id.scope_id = address->scope_id();
        id.family = address->is_v4() ? 4 : 6;
    }
    return id;
}

std::size_t context_t::key_id_hash_t::operator()(const key_id_t& id) const noexcept
{
    // FNV-1a over the fields. A client chooses the addresses, but a request
    // carries at most 1,024 of them: even ids that all collided would cost a
    // few milliseconds, not the quadratic scan this index replaces.
    std::uint64_t h = 0xcbf29ce484222325u;
    const auto mix = [&h](std::uint64_t value) {
        for (int i = 0; i < 8; ++i, value >>= 8)
            h = (h ^ (value & 0xFF)) * 0x100000001b3u;
    };
    std::uint64_t first = 0, second = 0;
    std::memcpy(&first, id.address_bytes.data(), 8);
    std::memcpy(&second, id.address_bytes.data() + 8, 8);
    mix(first);
    mix(second);
    mix(std::uint64_t(id.scope_id) << 32 | id.level);
    // The packed words feed only the hash; equality compares each field, so two ids that hash
    // alike are still told apart.
    mix(std::uint64_t(id.depth) << 16 | std::uint64_t(id.kind) << 8 | id.family);
    return std::size_t(h);
}

context_t::key_entry_t& context_t::entry(key_entry_t::kind_t kind, const ip_address_t* address, unsigned level,
                                         unsigned depth)
{
    const key_id_t id = key_id_t::of(kind, address, level, depth);
    // Below the index threshold a linear scan is used, and the address is compared only when one
    // is passed.
    if (index_.empty()) {
        for (auto& e : keys_)
            if (e.kind == kind && e.level == level && e.depth == depth && (!address || *e.address == *address))
                return e;
    } else if (const auto found = index_.find(id); found != index_.end()) {
        return keys_[found->second];
    }
    // Not cached: the key is computed by kind and appended, with the filter not yet asked.
    key_entry_t e{{}, std::nullopt, level, depth, kind, key_entry_t::filter_t::unasked};
    switch (kind) {
    case key_entry_t::kind_t::host:
        e.key = index::host_key(url_.host(), url_.path(), level, depth);
        break;
    case key_entry_t::kind_t::address:
        e.address = *address;
        e.key = index::address_key(address->bytes(), url_.path(), depth);
        break;
    case key_entry_t::kind_t::ipv6_prefix:
        e.address = *address;
        e.key = ipv6_network_key(address->bytes().first<16>(), depth);
        break;
    }
    keys_.push_back(e);
    const auto position = std::uint32_t(keys_.size() - 1);
    // With an index present, each new key is added to it. The key that takes the count past
    // scan_limit, the 33rd, instead builds the index over all keys, itself included.
    if (!index_.empty()) {
        index_.emplace(id, position);
    } else if (keys_.size() > scan_limit) {
        index_.reserve(2 * keys_.size());
        for (std::uint32_t i = 0; i < keys_.size(); ++i) {
            const key_entry_t& k = keys_[i];
            index_.emplace(key_id_t::of(k.kind, k.address ? &*k.address : nullptr, k.level, k.depth), i);
        }
    }
    return keys_[position];
}

std::optional<md5_key_t> context_t::to_search(key_entry_t& e)
{
    // The filter is asked once per key; the answer stays in the entry, so a later search of the
    // same key skips the filter.
    if (e.filter == key_entry_t::filter_t::unasked)
        e.filter = filter_.may_hold(e.key) ? key_entry_t::filter_t::possible : key_entry_t::filter_t::absent;
    if (e.filter == key_entry_t::filter_t::absent)
        return std::nullopt;
    return e.key;
}

md5_key_t context_t::host_key(unsigned level, unsigned depth)
{
    return entry(key_entry_t::kind_t::host, nullptr, clip(level, label_count()), clip(depth, url_.path().size())).key;
}

md5_key_t context_t::address_key(const ip_address_t& address, unsigned depth)
{
    return entry(key_entry_t::kind_t::address, &address, 0, clip(depth, url_.path().size())).key;
}

md5_key_t context_t::ipv6_prefix_key(const ip_address_t& address, unsigned prefix_length)
{
    return entry(key_entry_t::kind_t::ipv6_prefix, &address, 0, clip(prefix_length, 128)).key;
}

std::optional<md5_key_t> context_t::host_key_to_search(unsigned level, unsigned depth)
{
    return to_search(
        entry(key_entry_t::kind_t::host, nullptr, clip(level, label_count()), clip(depth, url_.path().size())));
}

std::optional<md5_key_t> context_t::address_key_to_search(const ip_address_t& address, unsigned depth)
{
    return to_search(entry(key_entry_t::kind_t::address, &address, 0, clip(depth, url_.path().size())));
}

std::optional<md5_key_t> context_t::ipv6_prefix_key_to_search(const ip_address_t& address, unsigned prefix_length)
{
    return to_search(entry(key_entry_t::kind_t::ipv6_prefix, &address, 0, clip(prefix_length, 128)));
}

std::uint64_t context_t::plan_host_keys(std::span<const host_pair_t> pairs, std::uint64_t wanted)
{
    // Pairs hashed already are dropped, so an overlapping second plan hashes only the new ones;
    // the result also carries the possible bits of earlier plans.
    wanted &= ~slot_hashed_;
    // One batch: short texts share the rounds of the digest. The message
    // array stays uninitialised beyond the few wanted: zeroing all of it would
    // cost more than filling it.
    alignas(md5_message_t) std::byte storage[slot_count * sizeof(md5_message_t)];
    md5_key_t digests[slot_count];
    std::size_t n = 0;
    // rest &= rest - 1 clears the lowest set bit and countr_zero names it, so pairs are visited in
    // ascending index: wanted 0b1010 visits pairs 1 and 3. Every wanted bit must index into pairs.
    for (std::uint64_t rest = wanted; rest != 0; rest &= rest - 1) {
        const host_pair_t& pair = pairs[std::size_t(std::countr_zero(rest))];
        std::construct_at(reinterpret_cast<md5_message_t*>(storage) + n++,
                          md5_message_t{bytes_of(host_suffix(url_.host(), pair.level)), path_prefix(url_, pair.depth)});
    }
    // launder makes the messages constructed in the raw storage readable through it; only the
    // first n are passed.
    md5_many({std::launder(reinterpret_cast<const md5_message_t*>(storage)), n}, {digests, n});
    n = 0;
    // The same bit order as the filling loop, so the nth digest reaches the nth wanted pair's
    // slot.
    for (std::uint64_t rest = wanted; rest != 0; rest &= rest - 1)
        slot_keys_[std::countr_zero(rest)] = digests[n++];
    slot_hashed_ |= wanted;
    for (std::uint64_t rest = wanted; rest != 0; rest &= rest - 1) {
        const auto i = std::size_t(std::countr_zero(rest));
        if (filter_.may_hold(slot_keys_[i]))
            slot_possible_ |= std::uint64_t(1) << i;
    }
    return slot_possible_;
}

void context_t::fill_slot(std::size_t index, const host_pair_t& pair)
{
    const std::uint64_t bit = std::uint64_t(1) << index;
    // The unplanned path: one pair hashed alone, then probed in the filter like a planned one.
    slot_keys_[index] = md5_of(bytes_of(host_suffix(url_.host(), pair.level)), path_prefix(url_, pair.depth));
    slot_hashed_ |= bit;
    if (filter_.may_hold(slot_keys_[index]))
        slot_possible_ |= bit;
}

const md5_key_t* context_t::host_key_to_search(std::size_t index, const host_pair_t& pair)
{
    // An applicable pair equals its clipped values, so this entry is the one
    // host_key_to_search(level, depth) would find for the same pair.
    if (index >= slot_count) {
        // Beyond the slots: the cache of the walk without a plan.
        auto& e = entry(key_entry_t::kind_t::host, nullptr, pair.level, pair.depth);
        return to_search(e) ? &e.key : nullptr;
    }
    const std::uint64_t bit = std::uint64_t(1) << index;
    // When no plan hashed this slot, its first use hashes it now.
    if ((slot_hashed_ & bit) == 0)
        fill_slot(index, pair);
    return (slot_possible_ & bit) != 0 ? &slot_keys_[index] : nullptr;
}

std::vector<context_t::key_entry_t> context_t::slot_keys(std::span<const host_pair_t> pairs) const
{
    std::vector<key_entry_t> out;
    // Bits ascend, so the first slot at or past pairs.size() ends the walk.
    for (std::uint64_t rest = slot_hashed_; rest != 0; rest &= rest - 1) {
        const auto i = std::size_t(std::countr_zero(rest));
        if (i >= pairs.size())
            break;
        const bool possible = (slot_possible_ >> i & 1) != 0;
        out.push_back({slot_keys_[i], std::nullopt, pairs[i].level, pairs[i].depth, key_entry_t::kind_t::host,
                       possible ? key_entry_t::filter_t::possible : key_entry_t::filter_t::absent});
    }
    return out;
}

std::span<const md5_key_t> context_t::parameter_keys()
{
    if (!parameter_keys_built_) {
        // Hashed in order, then sorted once: a query may carry very many.
        for (const auto parameter : url_.parameters())
            parameter_keys_.push_back(parameter_key(parameter));
        // Sorting brings duplicates together, so unique then collapses them and truncate drops the
        // leftover tail.
        std::sort(parameter_keys_.begin(), parameter_keys_.end());
        parameter_keys_.truncate(
            std::size_t(std::unique(parameter_keys_.begin(), parameter_keys_.end()) - parameter_keys_.begin()));
        parameter_keys_built_ = true;
    }
    return parameter_keys_.items();
}

bool context_t::has_parameter_key(const std::uint8_t* key)
{
    const auto keys = parameter_keys();
    const auto at = std::lower_bound(keys.begin(), keys.end(), key, key_less);
    // lower_bound gives the first key not below the searched one; that key matches only if its 16
    // bytes are equal.
    return at != keys.end() && std::memcmp(at->data(), key, 16) == 0;
}

} // namespace nv::nvs::index
