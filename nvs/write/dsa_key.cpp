/*
 * Creates, loads, checks and stores DSA keys through libcrypto's EVP interface for signing
 * database files. Each dsa_key_t built here holds a shared EVP_PKEY together with a flag telling
 * whether the private half was asked for. Both generate and read_key reject a key whose q is not
 * 160 bits. The helpers turn libcrypto and stdio failures into boost system_error exceptions after
 * emptying libcrypto's error queue. Writing goes through open_file, which refuses to replace an
 * existing file, and then finish, which reports a failed flush.
 */
#include "nvs/write/dsa_key.h"

#include <boost/system/system_error.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace nv::nvs::index {

namespace {

// Deleters for unique_ptr, so a context or FILE is released on every path, including the throws
// from fail and fail_generating.
struct pkey_ctx_free_t {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct file_close_t {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free_t>;
using file_ptr = std::unique_ptr<std::FILE, file_close_t>;

// Clearing the queue keeps stale libcrypto errors from being picked up by a later, unrelated
// check; the path leads the message, as in "k.pem: not a DSA key".
[[noreturn]] void fail(const std::string& path, const char* what)
{
    ERR_clear_error();
    throw boost::system::system_error(make_error_code(boost::system::errc::invalid_argument), path + ": " + what);
}

[[noreturn]] void fail_generating(const char* step)
{
    ERR_clear_error();
    throw boost::system::system_error(make_error_code(boost::system::errc::not_supported),
                                      std::string("DSA key generation: ") + step);
}

// The shared_ptr frees the key with EVP_PKEY_free once the last dsa_key_t holding it goes away; a
// null key yields a pointer that callers test with !key.
std::shared_ptr<EVP_PKEY> owned(EVP_PKEY* key)
{
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

file_ptr open_file(const std::string& path, const char* mode, int create_mode = 0644)
{
    std::FILE* f = nullptr;
    if (*mode == 'w') {
        // Never over an existing file (a key is not to be lost), and created with
        // the final permissions at once, so that a private key is
        // never readable by others, not even for a moment.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        // If fdopen fails, the descriptor is closed here because no FILE owns it yet; f stays null
        // and the throw below reports the failure.
        if (fd >= 0 && !(f = ::fdopen(fd, mode)))
            ::close(fd);
    } else {
        f = std::fopen(path.c_str(), mode);
    }
    // With O_EXCL, an existing file makes open fail with EEXIST, which reaches the caller as an
    // "open <path>" system_error.
    if (!f)
        throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                          "open " + path);
    return file_ptr(f);
}

// Returns the bit length of a named FFC parameter, or 0 when the key lacks it, so the caller's
// size check fails instead of this helper throwing; a 160-bit q gives 160.
int bits_of(EVP_PKEY* key, const char* name)
{
    BIGNUM* b = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &b)) {
        ERR_clear_error();
        return 0;
    }
    const int bits = BN_num_bits(b);
    BN_free(b);
    return bits;
}

// release hands the FILE to fclose so the unique_ptr does not close it a second time; fclose
// flushes the buffered PEM text, so a write error such as a full disk shows up only here.
void finish(file_ptr file, const std::string& path)
{
    if (std::fclose(file.release()) != 0)
        throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                          "write " + path);
}

} // namespace

dsa_key_t dsa_key_t::generate()
{
    // The domain first: libcrypto's own generator, told the sizes. A 512-bit
    // p is below what FIPS 186-4 allows; libcrypto makes and accepts such
    // domains under the rules of FIPS 186-2, which must be named for the key
    // pair too: under the default rules the key generation checks the domain
    // and refuses 512 bits ("bad ffc parameters").
    pkey_ctx_ptr param_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    if (!param_ctx || EVP_PKEY_paramgen_init(param_ctx.get()) != 1)
        fail_generating("no DSA parameter generator");
    if (EVP_PKEY_CTX_set_dsa_paramgen_type(param_ctx.get(), "fips186_2") != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(param_ctx.get(), 512) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(param_ctx.get(), 160) != 1)
        fail_generating("512-bit p with 160-bit q refused");
    EVP_PKEY* raw_params = nullptr;
    if (EVP_PKEY_paramgen(param_ctx.get(), &raw_params) != 1)
        fail_generating("parameters not generated");
    // owned frees the generated domain when generate returns, on the error paths too.
    const auto params = owned(raw_params);

    pkey_ctx_ptr key_ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
    EVP_PKEY* raw_key = nullptr;
    // The paramgen type is set on the keygen context as well, as the comment above requires, or
    // 512-bit domains are refused at this step.
    if (!key_ctx || EVP_PKEY_keygen_init(key_ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_type(key_ctx.get(), "fips186_2") != 1 ||
        EVP_PKEY_keygen(key_ctx.get(), &raw_key) != 1)
        fail_generating("key pair not generated");
    dsa_key_t key(owned(raw_key), true);
    // Checks the result instead of trusting the requested sizes; a missing parameter gives 0 from
    // bits_of and also lands here.
    if (key.p_bits() != 512 || key.q_bits() != 160)
        fail_generating("the key has other sizes than asked for");
    return key;
}

dsa_key_t dsa_key_t::read_public_pem(const std::string& path)
{
    return read_key(path, false);
}

dsa_key_t dsa_key_t::read_private_pem(const std::string& path)
{
    return read_key(path, true);
}

dsa_key_t dsa_key_t::read_key(const std::string& path, bool with_private)
{
    auto file = open_file(path, "r");
    std::shared_ptr<EVP_PKEY> key = owned(with_private ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr)
                                                       : PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr));
    if (!key && !with_private) {
        // A private key file holds the public half too; it is read as public only.
        ERR_clear_error();
        // The failed PUBKEY read has consumed input, so the file is rewound before the same text
        // is tried as a private key; the key is still built with with_private false.
        std::rewind(file.get());
        key = owned(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    }
    if (!key)
        fail(path, with_private ? "not a PEM private key" : "not a PEM public key");
    // A key lacking a q parameter gets 0 from bits_of and fails the 160-bit check below, like a
    // key with a wrong q.
    if (!EVP_PKEY_is_a(key.get(), "DSA"))
        fail(path, "not a DSA key");
    // The signature fields hold 20 bytes each.
    if (bits_of(key.get(), OSSL_PKEY_PARAM_FFC_Q) != 160)
        fail(path, "DSA q must have 160 bits to fit the signature fields");
    return dsa_key_t(std::move(key), with_private);
}

int dsa_key_t::p_bits() const
{
    return bits_of(key_.get(), OSSL_PKEY_PARAM_FFC_P);
}
int dsa_key_t::q_bits() const
{
    return bits_of(key_.get(), OSSL_PKEY_PARAM_FFC_Q);
}

public_key_t dsa_key_t::public_key() const
{
    unsigned char* der = nullptr;
    // i2d_PUBKEY with a null *der allocates the buffer itself and returns its length; the bytes
    // are copied out before OPENSSL_free, and any failure is reported as bad_alloc.
    const int size = i2d_PUBKEY(key_.get(), &der);
    if (size <= 0) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    const std::vector<std::uint8_t> bytes(der, der + size);
    OPENSSL_free(der);
    return public_key_t::from_der(bytes);
}

void dsa_key_t::write_public_pem(const std::string& path) const
{
    // Mode "w" takes the O_EXCL path, so an existing file makes this throw instead of being
    // overwritten; the file is created with mode 0644.
    auto file = open_file(path, "w");
    if (!PEM_write_PUBKEY(file.get(), key_.get()))
        fail(path, "cannot write the public key");
    finish(std::move(file), path);
}

void dsa_key_t::write_private_pem(const std::string& path) const
{
    if (!has_private())
        fail(path, "no private key to write");
    // The key goes out as PEM with no cipher or passphrase, into a file that has mode 0600 from
    // its creation on.
    auto file = open_file(path, "w", 0600);
    if (!PEM_write_PrivateKey(file.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr))
        fail(path, "cannot write the private key");
    finish(std::move(file), path);
}

} // namespace nv::nvs::index
