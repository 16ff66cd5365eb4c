#pragma once
// MD5 (RFC 1321) of a batch of lookup keys. A check hashes many short texts
// (a host suffix joined to a path prefix), and those that fit one 64-byte
// block are hashed side by side, one per lane of the processor's vector
// units; longer ones, and all of them on a processor without those units,
// go through libcrypto.

#include <array>
#include <cstdint>
#include <span>

namespace nv::nvs::index {

// One text to hash, in two pieces (a host suffix and a path prefix), so that
// callers need not join them first.
struct md5_message_t {
    std::span<const std::uint8_t> first, second; // hashed as first || second
};

// digests[i] = MD5(messages[i].first || messages[i].second); digests.size()
// must equal messages.size(). Raises std::bad_alloc when libcrypto cannot.
void md5_many(std::span<const md5_message_t> messages, std::span<std::array<std::uint8_t, 16>> digests);

} // namespace nv::nvs::index
