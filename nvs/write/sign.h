#pragma once
// Signing database files in their own conventions (see nvs/index/signature.h)
// with libcrypto's DSA: its nonces and its blinding.

#include "nvs/index/signature.h"
#include "nvs/write/dsa_key.h"

namespace nv::nvs::index {

// The 40 signature bytes (r then s, 20 bytes each, little-endian) of the
// signed bytes. The key must have its private half.
signature_t sign(const dsa_key_t& key, std::span<const std::uint8_t> signed_area);

} // namespace nv::nvs::index
