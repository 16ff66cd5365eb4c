#include "nvs/lookup/key_filter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <new>
#include <utility>

namespace nv::nvs {

namespace {

std::uint64_t load64(const std::uint8_t* p) noexcept
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// How far ahead of the insertion the block of a key is fetched: enough to
// cover a memory round trip at a few nanoseconds per key.
constexpr std::size_t prefetch_distance = 16;

constexpr unsigned bits_per_position = 6; // a bit of a 64-bit word

// The bit a key sets in word W of its block.
template <unsigned W>
std::uint64_t bit_in_word(std::uint64_t bits) noexcept
{
    return std::uint64_t(1) << (bits >> (bits_per_position * W) & 63);
}

// Spelled out word by word, so that every shift is by a constant.
template <unsigned... W>
void set_bits(std::array<std::uint64_t, 8>& words, std::uint64_t bits, std::integer_sequence<unsigned, W...>) noexcept
{
    ((words[W] |= bit_in_word<W>(bits)), ...);
}

template <unsigned... W>
bool all_set(const std::array<std::uint64_t, 8>& words, std::uint64_t bits,
             std::integer_sequence<unsigned, W...>) noexcept
{
    return ((bit_in_word<W>(bits) & ~words[W]) | ...) == 0;
}

using every_word = std::make_integer_sequence<unsigned, 8>;

// The 8 leading bytes as a number in their own order (big-endian), so that
// keys sorted bytewise have ascending blocks.
std::uint64_t leading(const std::uint8_t* key) noexcept
{
    return __builtin_bswap64(load64(key));
}

} // namespace

key_filter_t::storage_t::storage_t(std::size_t count) : count_(count)
{
    if (count == 0)
        return;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    if (count > (std::size_t(-1) - page) / sizeof(block_t))
        throw std::bad_alloc();
    bytes_ = (count * sizeof(block_t) + page - 1) / page * page;
    void* address = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (address == MAP_FAILED)
        throw std::bad_alloc();
    blocks_ = static_cast<block_t*>(address);
}

key_filter_t::storage_t::storage_t(storage_t&& other) noexcept
    : blocks_(std::exchange(other.blocks_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      bytes_(std::exchange(other.bytes_, 0))
{
}

key_filter_t::storage_t& key_filter_t::storage_t::operator=(storage_t&& other) noexcept
{
    if (this == &other)
        return *this;
    storage_t gone(std::move(*this));
    blocks_ = std::exchange(other.blocks_, nullptr);
    count_ = std::exchange(other.count_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
    return *this;
}

key_filter_t::storage_t::~storage_t()
{
    if (blocks_)
        ::munmap(blocks_, bytes_);
}

key_filter_t::key_filter_t(std::size_t expected_keys) : blocks_((expected_keys * bits_per_key + 511) / 512)
{
}

std::size_t key_filter_t::block_of(const std::uint8_t* key) const noexcept
{
    // The leading 8 bytes scaled onto the block count: uniform without a division.
    return std::size_t((unsigned __int128)leading(key) * blocks_.size() >> 64);
}

void key_filter_t::add(const std::uint8_t* key)
{
    if (blocks_.empty())
        blocks_ = storage_t(1);
    insert(key, block_of(key));
    ++keys_;
}

void key_filter_t::insert(const std::uint8_t* key, std::size_t block) noexcept
{
    // One bit in every word: the writes are independent of each other.
    set_bits(blocks_[block].words, load64(key + 8), every_word{});
}

void key_filter_t::add_run(const std::uint8_t* first, std::size_t count, std::size_t stride)
{
    if (count == 0)
        return;
    if (blocks_.empty())
        blocks_ = storage_t(1);
    // The keys stream in order from the mapping while their blocks are spread
    // over the whole filter: fetch each block well before it is written.
    for (std::size_t i = 0; i < count; ++i) {
        if (i + prefetch_distance < count)
            __builtin_prefetch(&blocks_[block_of(first + (i + prefetch_distance) * stride)], 1);
        const std::uint8_t* key = first + i * stride;
        insert(key, block_of(key));
    }
    keys_ += count;
}

void key_filter_t::add_runs(std::span<const key_run_t> runs)
{
    for (const auto& [keys, count, stride] : runs) {
        if (count == 0)
            continue;
        if (blocks_.empty())
            blocks_ = storage_t(1);
        // Sorted runs fill the filter from front to back: no prefetch needed.
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* key = keys + i * stride;
            insert(key, block_of(key));
        }
        keys_ += count;
    }
}

bool key_filter_t::may_hold(const std::uint8_t* key) const noexcept
{
    if (blocks_.empty())
        return false;
    return all_set(blocks_[block_of(key)].words, load64(key + 8), every_word{});
}

} // namespace nv::nvs
