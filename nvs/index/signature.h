#pragma once
// The DSA signature at the end of a database file, in the file's own integer
// conventions: r and s are 20-byte little-endian numbers, and the SHA-1 digest
// enters the equations as h0 + h1*2^32 + ... + h4*2^128 of its five state
// words. libcrypto does the arithmetic; this is where the conventions meet it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

typedef struct evp_pkey_st EVP_PKEY;

namespace nv::nvs::index {

inline constexpr std::size_t signature_size = 40;
using signature_t = std::array<std::uint8_t, signature_size>;

// The integer a signature is made over, as the 20-byte big-endian string that
// a standard DSA signer or verifier takes for its digest.
using signed_digest_t = std::array<std::uint8_t, 20>;
signed_digest_t signed_digest(std::span<const std::uint8_t> signed_area);

// A DSA public key that database signatures are checked with. Immutable once
// made; copies share the key, and any number of threads may verify at once.
class public_key_t {
public:
    // A DER SubjectPublicKeyInfo of a DSA key whose q has 160 bits (the width
    // of the signature fields). Raises boost::system::system_error
    // (invalid_argument) for anything else.
    static public_key_t from_der(std::span<const std::uint8_t> der);

    // True when the signature (r then s) is valid for the signed bytes. r or s
    // of 0 or not below q is refused here, before libcrypto sees it.
    bool verify(std::span<const std::uint8_t> signed_area,
                std::span<const std::uint8_t, signature_size> signature) const;

    // Whether r and s both lie in [1, q): what verify demands before the arithmetic.
    bool in_range(std::span<const std::uint8_t, signature_size> signature) const noexcept;

    // q as a 20-byte big-endian string.
    const std::array<std::uint8_t, 20>& q() const noexcept { return q_; }
    const EVP_PKEY* pkey() const noexcept { return key_.get(); }

private:
    public_key_t(std::shared_ptr<EVP_PKEY> key, const std::array<std::uint8_t, 20>& q) : key_(std::move(key)), q_(q) {}

    std::shared_ptr<EVP_PKEY> key_;
    std::array<std::uint8_t, 20> q_;
};

// The key the daemon accepts databases from, chosen when it was built.
const public_key_t& built_in_key();

} // namespace nv::nvs::index
