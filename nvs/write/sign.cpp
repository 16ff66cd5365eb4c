/*
 * Produces the 40-byte file signature for a span of bytes. It takes the digest of the span from
 * signed_digest and has libcrypto sign that digest with the private DSA key. It then unpacks the
 * DER-encoded (r, s) pair into two fixed 20-byte little-endian fields. Every failure throws
 * invalid_argument after clearing libcrypto's error queue.
 */
#include "nvs/write/sign.h"

#include <boost/system/system_error.hpp>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <vector>

namespace nv::nvs::index {

namespace {

struct pkey_ctx_free_t {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct sig_free_t {
    void operator()(DSA_SIG* s) const noexcept { DSA_SIG_free(s); }
};

[[noreturn]] void fail(const char* what)
{
    ERR_clear_error();
    throw boost::system::system_error(make_error_code(boost::system::errc::invalid_argument),
                                      std::string("DSA signing: ") + what);
}

} // namespace

signature_t sign(const dsa_key_t& key, std::span<const std::uint8_t> signed_area)
{
    if (!key.has_private())
        fail("the key has no private half");
    const auto digest = signed_digest(signed_area);
    std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free_t> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey(), nullptr));
    // The first EVP_PKEY_sign call, with a null output buffer, only reports an upper bound for the
    // DER length in size; the second call writes the signature and sets size to its real length.
    std::size_t size = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) != 1)
        fail("libcrypto refused the key");
    std::vector<unsigned char> der(size);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &size, digest.data(), digest.size()) != 1)
        fail("libcrypto could not sign");

    // libcrypto gives r and s as a DER sequence; the file wants them as
    // 20-byte little-endian fields.
    const unsigned char* at = der.data();
    const std::unique_ptr<DSA_SIG, sig_free_t> sig(d2i_DSA_SIG(nullptr, &at, long(size)));
    if (!sig)
        fail("unreadable signature");
    const BIGNUM *r = nullptr, *s = nullptr;
    DSA_SIG_get0(sig.get(), &r, &s);
    signature_t out{};
    // BN_bn2lebinpad zero-pads each value at its high end to exactly 20 bytes and returns -1 if it
    // needs more, so r fills bytes 0 to 19 and s fills bytes 20 to 39.
    if (BN_bn2lebinpad(r, out.data(), 20) != 20 || BN_bn2lebinpad(s, out.data() + 20, 20) != 20)
        fail("r or s wider than 20 bytes");
    return out;
}

} // namespace nv::nvs::index
