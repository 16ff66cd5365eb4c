// Batches of lookup keys: each key that fits one MD5 block takes one lane of a
// vector kernel; the rest, and everything on a processor without the vector
// units, go through libcrypto.
#include "nvs/md5/md5_lanes.h"
#include "nvs/md5/md5_ways.h"

// The plain MD5 calls rather than EVP: libcrypto 3.0 allocates a fresh digest
// state on every EVP initialisation, which costs a single key twice its
// hashing; these keep the state on the stack. OpenSSL 3 deprecates them
// without removing them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstring>

namespace nv::nvs::index {

namespace {

using digest_t = std::array<std::uint8_t, 16>;

// libcrypto, for one message of any length.
digest_t md5_one(const md5_message_t& message) noexcept
{
    MD5_CTX context;
    MD5_Init(&context);
    MD5_Update(&context, message.first.data(), message.first.size());
    MD5_Update(&context, message.second.data(), message.second.size());
    digest_t digest;
    MD5_Final(digest.data(), &context);
    return digest;
}

#if defined(__x86_64__)

// The longest message whose padding (0x80 and the 8-byte bit length) still
// fits its first block.
constexpr std::size_t one_block_max = 55;

using kernel_t = void (*)(const std::uint32_t*, std::uint32_t*) noexcept;

// The padded 64-byte block of a message of at most one_block_max bytes.
void pad(const md5_message_t& message, std::uint8_t* block) noexcept
{
    const std::size_t first = message.first.size(), size = first + message.second.size();
    std::memset(block, 0, 64);
    // memcpy wants a valid pointer even for no bytes; an empty span may have none.
    if (first != 0)
        std::memcpy(block, message.first.data(), first);
    if (size != first)
        std::memcpy(block + first, message.second.data(), size - first);
    block[size] = 0x80;
    const std::uint64_t bits = std::uint64_t(size) * 8;
    for (int i = 0; i < 8; ++i)
        block[56 + i] = std::uint8_t(bits >> (8 * i));
}

std::uint32_t load_le32(const std::uint8_t* p) noexcept
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The padded block of a message, as lane `lane` of `lanes` word-major.
void pack(const md5_message_t& message, std::uint32_t* words, std::size_t lanes, std::size_t lane) noexcept
{
    std::uint8_t block[64];
    pad(message, block);
    for (std::size_t k = 0; k < 16; ++k)
        words[k * lanes + lane] = load_le32(block + 4 * k);
}

// Hashes the `count` messages at `which` (count <= lanes) in one kernel call.
template <std::size_t lanes>
void run_kernel(kernel_t kernel, std::span<const md5_message_t> messages, std::span<digest_t> digests,
                const std::size_t* which, std::size_t count) noexcept
{
    // Idle lanes hash zeros rather than whatever the stack held.
    alignas(64) std::uint32_t words[16 * lanes] = {};
    alignas(64) std::uint32_t state[4 * lanes];
    for (std::size_t lane = 0; lane < count; ++lane)
        pack(messages[which[lane]], words, lanes, lane);
    kernel(words, state);
    for (std::size_t lane = 0; lane < count; ++lane) {
        digest_t& digest = digests[which[lane]];
        for (std::size_t i = 0; i < 4; ++i)
            for (std::size_t j = 0; j < 4; ++j)
                digest[4 * i + j] = std::uint8_t(state[i * lanes + lane] >> (8 * j));
    }
}

// One kernel call for `count` short messages: the narrowest kernel of the way
// that takes them all.
void run_lanes(md5_way_t way, std::span<const md5_message_t> messages, std::span<digest_t> digests,
               const std::size_t* which, std::size_t count) noexcept
{
    if (way == md5_way_t::avx512) {
        if (count > 8)
            run_kernel<16>(lanes::md5_block_x16_avx512, messages, digests, which, count);
        else if (count > 4)
            run_kernel<8>(lanes::md5_block_x8_avx512, messages, digests, which, count);
        else
            run_kernel<4>(lanes::md5_block_x4_avx512, messages, digests, which, count);
    } else {
        run_kernel<8>(lanes::md5_block_x8_avx2, messages, digests, which, count);
    }
}

#endif

} // namespace

bool md5_way_available(md5_way_t way) noexcept
{
    switch (way) {
    case md5_way_t::libcrypto:
        return true;
#if defined(__x86_64__)
    case md5_way_t::avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    case md5_way_t::avx512:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
    default:
        return false;
#endif
    }
    return false;
}

md5_way_t md5_best_way() noexcept
{
    static const md5_way_t best = [] {
        for (const auto way : {md5_way_t::avx512, md5_way_t::avx2})
            if (md5_way_available(way))
                return way;
        return md5_way_t::libcrypto;
    }();
    return best;
}

const char* md5_way_name(md5_way_t way) noexcept
{
    switch (way) {
    case md5_way_t::libcrypto:
        return "libcrypto";
    case md5_way_t::avx2:
        return "avx2";
    case md5_way_t::avx512:
        return "avx512";
    }
    return "unknown";
}

void md5_many(md5_way_t way, std::span<const md5_message_t> messages, std::span<digest_t> digests)
{
#if defined(__x86_64__)
    if (way != md5_way_t::libcrypto) {
        const std::size_t widest = way == md5_way_t::avx512 ? 16 : 8;
        std::size_t pending[16];
        std::size_t count = 0;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].first.size() + messages[i].second.size() > one_block_max) {
                digests[i] = md5_one(messages[i]);
                continue;
            }
            pending[count++] = i;
            if (count == widest) {
                run_lanes(way, messages, digests, pending, count);
                count = 0;
            }
        }
        // A lone short message costs a whole kernel call in lanes; libcrypto
        // takes it for about the same.
        if (count == 1)
            digests[pending[0]] = md5_one(messages[pending[0]]);
        else if (count != 0)
            run_lanes(way, messages, digests, pending, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < messages.size(); ++i)
        digests[i] = md5_one(messages[i]);
}

void md5_many(std::span<const md5_message_t> messages, std::span<digest_t> digests)
{
    md5_many(md5_best_way(), messages, digests);
}

} // namespace nv::nvs::index
