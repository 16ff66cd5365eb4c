#include "nvs/index/signature.h"

#include "nvs/index/built_in_key.h"

#include <boost/system/system_error.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <new>

namespace nv::nvs::index {

namespace {

struct md_free_t {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct md_ctx_free_t {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct pkey_ctx_free_t {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct sig_free_t {
    void operator()(DSA_SIG* s) const noexcept { DSA_SIG_free(s); }
};
struct bn_free_t {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct der_free_t {
    void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};

// SHA-1 fetched from the provider once rather than on every file.
const EVP_MD* sha1()
{
    static const std::unique_ptr<EVP_MD, md_free_t> md(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    if (!md)
        throw std::bad_alloc();
    return md.get();
}

// A 20-byte little-endian field as a big-endian string.
std::array<std::uint8_t, 20> big_endian(std::span<const std::uint8_t, 20> le) noexcept
{
    std::array<std::uint8_t, 20> be;
    std::reverse_copy(le.begin(), le.end(), be.begin());
    return be;
}

// 0 < v < q, both big-endian of the same width.
bool value_in_range(const std::array<std::uint8_t, 20>& v, const std::array<std::uint8_t, 20>& q) noexcept
{
    return std::any_of(v.begin(), v.end(), [](std::uint8_t b) { return b != 0; }) &&
           std::lexicographical_compare(v.begin(), v.end(), q.begin(), q.end());
}

[[noreturn]] void refuse_key(const char* what)
{
    ERR_clear_error();
    throw boost::system::system_error(make_error_code(boost::system::errc::invalid_argument), what);
}

} // namespace

signed_digest_t signed_digest(std::span<const std::uint8_t> signed_area)
{
    // The digest bytes hold the state words h0 .. h4 big-endian; the file reads
    // them as digits of base 2^32, h0 the least significant. Big-endian, that
    // number is the words in reverse order, each word's bytes kept.
    std::unique_ptr<EVP_MD_CTX, md_ctx_free_t> ctx(EVP_MD_CTX_new());
    unsigned char digest[20];
    unsigned size = 0;
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), signed_area.data(), signed_area.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size != sizeof digest) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    signed_digest_t out;
    for (int word = 0; word < 5; ++word)
        std::copy_n(digest + 4 * word, 4, out.begin() + 4 * (4 - word));
    return out;
}

public_key_t public_key_t::from_der(std::span<const std::uint8_t> der)
{
    const unsigned char* at = der.data();
    std::shared_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &at, long(der.size())), EVP_PKEY_free);
    if (!key || at != der.data() + der.size())
        refuse_key("not a DER public key");
    if (!EVP_PKEY_is_a(key.get(), "DSA"))
        refuse_key("not a DSA key");
    BIGNUM* raw_q = nullptr;
    if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_Q, &raw_q))
        refuse_key("DSA key without q");
    const std::unique_ptr<BIGNUM, bn_free_t> q(raw_q);
    // The signature fields hold 20 bytes, and libcrypto takes a 20-byte digest
    // whole only when q has all 160 bits.
    if (BN_num_bits(q.get()) != 160)
        refuse_key("DSA q must have 160 bits");
    std::array<std::uint8_t, 20> q_bytes;
    if (BN_bn2binpad(q.get(), q_bytes.data(), 20) != 20)
        refuse_key("DSA q must have 160 bits");
    return public_key_t(std::move(key), q_bytes);
}

bool public_key_t::in_range(std::span<const std::uint8_t, signature_size> signature) const noexcept
{
    return value_in_range(big_endian(signature.first<20>()), q_) &&
           value_in_range(big_endian(signature.last<20>()), q_);
}

bool public_key_t::verify(std::span<const std::uint8_t> signed_area,
                          std::span<const std::uint8_t, signature_size> signature) const
{
    if (!this->in_range(signature))
        return false;
    const auto r = big_endian(signature.first<20>()), s = big_endian(signature.last<20>());
    const auto digest = signed_digest(signed_area);

    std::unique_ptr<DSA_SIG, sig_free_t> sig(DSA_SIG_new());
    std::unique_ptr<BIGNUM, bn_free_t> r_bn(BN_bin2bn(r.data(), 20, nullptr)), s_bn(BN_bin2bn(s.data(), 20, nullptr));
    if (!sig || !r_bn || !s_bn || DSA_SIG_set0(sig.get(), r_bn.get(), s_bn.get()) != 1) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    r_bn.release();
    s_bn.release();
    unsigned char* raw_der = nullptr;
    const int der_size = i2d_DSA_SIG(sig.get(), &raw_der);
    const std::unique_ptr<unsigned char, der_free_t> der(raw_der);
    // A context of its own per check: a context is not to be shared between
    // threads, the key is.
    std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free_t> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key_.get()), nullptr));
    if (der_size <= 0 || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    const bool valid = EVP_PKEY_verify(ctx.get(), der.get(), std::size_t(der_size), digest.data(), digest.size()) == 1;
    if (!valid)
        ERR_clear_error(); // a refused signature leaves its reasons on the thread's error queue
    return valid;
}

const public_key_t& built_in_key()
{
    static const public_key_t key = public_key_t::from_der(built_in_key_file.der);
    return key;
}

} // namespace nv::nvs::index
