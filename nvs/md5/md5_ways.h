#pragma once
// The ways md5_many can hash, named for the tests and the benchmark that
// compare them; md5_many itself takes the best this processor offers.

#include "nvs/md5/md5_many.h"

namespace nv::nvs::index {

// libcrypto one message after the other (any processor); the vector ways
// hash up to 8 (AVX2) or 16 (AVX-512) short messages in one call.
enum class md5_way_t : std::uint8_t { libcrypto, avx2, avx512 };

bool md5_way_available(md5_way_t way) noexcept;
md5_way_t md5_best_way() noexcept;
const char* md5_way_name(md5_way_t way) noexcept;
// md5_many the given way, which must be available.
void md5_many(md5_way_t way, std::span<const md5_message_t> messages, std::span<std::array<std::uint8_t, 16>> digests);

} // namespace nv::nvs::index
