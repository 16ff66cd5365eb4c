#pragma once
// The public key compiled into the program: a generated source holds the DER
// form of the PEM file chosen at build time.

#include <cstdint>
#include <span>

namespace nv::nvs::index {

struct built_in_key_file_t {
    std::span<const std::uint8_t> der; // SubjectPublicKeyInfo
    const char* source;                // the PEM file it came from
    bool is_test_key;                  // the repository's test key, whose private half is public
};

extern const built_in_key_file_t built_in_key_file;

} // namespace nv::nvs::index
