// Known answers for the signature of database files: files signed by the
// repository's test key, every byte of r and s altered, r and s at the edges
// of their range, and signatures made by the openssl command over the digest
// in the file's convention.
#include "nvs/index/signature.h"

#include "nvs/index/error.h"
#include "nvs/write/sign.h"
#include "tests/support/nvs_fixture.h"
#include "tests/support/process.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace nv::nvs {
namespace {

using index::signature_t;
using test::bytes_t;
using test::temp_dir_t;

// The code expected for every rejected signature; accepted, a default error code, stands for a
// file that opens.
const auto bad_signature = make_error_code(error_t::bad_file_signature);
const boost::system::error_code accepted;

bytes_t sample_database(std::uint8_t last_host = 2)
{
    bytes_t hosts;
    for (std::uint8_t b : {std::uint8_t(10), std::uint8_t(0), std::uint8_t(0), std::uint8_t(1), std::uint8_t(10),
                           std::uint8_t(0), std::uint8_t(0), last_host})
        hosts.push_back(b);
    return test::database({{1, test::bytes_of(std::string_view("abc\0", 4))}, {2, hosts}});
}

std::span<const std::uint8_t, 40> signature_of(const bytes_t& image)
{
    // The last 40 bytes of a file: r in the first 20 and s in the last 20, each little-endian.
    return std::span<const std::uint8_t, 40>(image.data() + image.size() - 40, 40);
}

bytes_t signed_area_of(const bytes_t& image)
{
    // Everything before those 40 bytes is what the signature covers.
    return bytes_t(image.begin(), image.end() - 40);
}

// A 20-byte big-endian number as the file's little-endian field.
std::array<std::uint8_t, 20> little_endian(const std::array<std::uint8_t, 20>& be)
{
    std::array<std::uint8_t, 20> le;
    std::reverse_copy(be.begin(), be.end(), le.begin());
    return le;
}

std::array<std::uint8_t, 20> plus_one(std::array<std::uint8_t, 20> be)
{
    // Adds one from the least significant end and carries while a byte wraps to zero: ... 12 FF
    // becomes ... 13 00.
    for (auto at = be.rbegin(); at != be.rend(); ++at)
        if (++*at != 0)
            break;
    return be;
}

// A null pointer leaves that field as it is in the image.
bytes_t with_fields(const bytes_t& image, const std::array<std::uint8_t, 20>* r_le,
                    const std::array<std::uint8_t, 20>* s_le)
{
    bytes_t out = image;
    if (r_le)
        std::copy(r_le->begin(), r_le->end(), out.end() - 40);
    if (s_le)
        std::copy(s_le->begin(), s_le->end(), out.end() - 20);
    return out;
}

TEST(Signature, BuiltInKeyIsTheTestKey)
{
    // Everything below assumes a default build; a deployment key would fail here first.
    EXPECT_EQ(EVP_PKEY_eq(index::built_in_key().pkey(), test::test_key().pkey()), 1);
}

TEST(Signature, FilesSignedByTheTestKeyAreAccepted)
{
    temp_dir_t dir;
    for (std::uint8_t host = 2; host < 6; ++host)
        EXPECT_EQ(test::open_bytes_error(dir, sample_database(host)), accepted) << "host 10.0.0." << int(host);
    // A file with no sections still carries a signature and is accepted.
    EXPECT_EQ(test::open_bytes_error(dir, test::database({})), accepted) << "no sections";
}

TEST(Signature, EveryFlippedBitAfterTheMagicIsRejected)
{
    temp_dir_t dir;
    const bytes_t good = sample_database();
    ASSERT_EQ(test::open_bytes_error(dir, good), accepted);
    // Every bit of every byte from byte 4 up to the signature, so bytes 0 to 3 are left out, as
    // the test's name says.
    for (std::size_t at = 4; at < good.size() - 40; ++at)
        for (int bit = 0; bit < 8; ++bit) {
            bytes_t bad = good;
            bad[at] ^= std::uint8_t(1 << bit);
            ASSERT_EQ(test::open_bytes_error(dir, bad), bad_signature) << "byte " << at << " bit " << bit;
        }
}

TEST(Signature, EveryAlteredByteOfRAndSIsRejected)
{
    temp_dir_t dir;
    const bytes_t good = sample_database();
    ASSERT_EQ(test::open_bytes_error(dir, good), accepted);
    // 40 fields times 3 masks: the low bit, the high bit and all bits of each byte.
    for (std::size_t field = 0; field < 40; ++field)
        for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
            bytes_t bad = good;
            bad[good.size() - 40 + field] ^= mask;
            EXPECT_EQ(test::open_bytes_error(dir, bad), bad_signature)
                << (field < 20 ? "r" : "s") << " byte " << field % 20 << " xor " << int(mask);
        }
}

TEST(Signature, ValuesOutsideOneToQAreRejected)
{
    temp_dir_t dir;
    const bytes_t good = sample_database();
    const auto& key = index::built_in_key();
    ASSERT_TRUE(key.in_range(signature_of(good)));
    // key.q() is big-endian, so each value is turned into the file's little-endian order; the rows
    // probe 0 and q, q + 1 and 2^160 - 1, which are all outside 1 to q - 1.
    const std::array<std::uint8_t, 20> zero{}, q = little_endian(key.q()), q1 = little_endian(plus_one(key.q()));
    std::array<std::uint8_t, 20> all_ones;
    all_ones.fill(0xFF);
    const struct {
        const char* name;
        const std::array<std::uint8_t, 20>* r;
        const std::array<std::uint8_t, 20>* s;
    } rows[] = {
        {"r = 0", &zero, nullptr},
        {"s = 0", nullptr, &zero},
        {"r = q", &q, nullptr},
        {"s = q", nullptr, &q},
        {"r = q + 1", &q1, nullptr},
        {"s = q + 1", nullptr, &q1},
        {"r = 2^160 - 1", &all_ones, nullptr},
        {"s = 2^160 - 1", nullptr, &all_ones},
        {"r = s = 0", &zero, &zero},
    };
    for (const auto& row : rows) {
        const bytes_t bad = with_fields(good, row.r, row.s);
        // Refused by the range check itself, before libcrypto is asked.
        EXPECT_FALSE(key.in_range(signature_of(bad))) << row.name;
        EXPECT_FALSE(key.verify(signed_area_of(bad), signature_of(bad))) << row.name;
        EXPECT_EQ(test::open_bytes_error(dir, bad), bad_signature) << row.name;
    }
    // The edges inside the range pass the range check (and fail the equation).
    std::array<std::uint8_t, 20> one{}, q_minus_1 = key.q();
    // one is already a little-endian field, so byte 0 set to 1 is the value 1; q_minus_1 is still
    // big-endian, and its byte 19 is the least significant.
    one[0] = 1;
    q_minus_1[19] -= 1; // q is odd
    const auto q_minus_1_le = little_endian(q_minus_1);
    EXPECT_TRUE(key.in_range(signature_of(with_fields(good, &one, &one))));
    EXPECT_TRUE(key.in_range(signature_of(with_fields(good, &q_minus_1_le, &q_minus_1_le))));
}

TEST(Signature, DigestWordsAreTheLittleEndianDigits)
{
    // SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d; the integer is
    // h4 h3 h2 h1 h0 from the most significant end.
    const auto value = index::signed_digest(test::bytes_of("abc"));
    // Only the order of the five 32-bit words is reversed; each word keeps its own byte order.
    const std::uint8_t expected[20] = {0x9c, 0xd0, 0xd8, 0x9d, 0x78, 0x50, 0xc2, 0x6c, 0xba, 0x3e,
                                       0x25, 0x71, 0x47, 0x06, 0x81, 0x6a, 0xa9, 0x99, 0x3e, 0x36};
    EXPECT_EQ(std::vector<std::uint8_t>(value.begin(), value.end()),
              std::vector<std::uint8_t>(expected, expected + 20));
}

TEST(Signature, GeneratedKeysSignAndVerify)
{
    // The key sizes are 512 bits for p and 160 for q, the same 20-byte q that the file's r and s
    // fields are sized for.
    const auto key = index::dsa_key_t::generate();
    EXPECT_EQ(key.p_bits(), 512);
    EXPECT_EQ(key.q_bits(), 160);
    const bytes_t data = test::bytes_of("signed bytes");
    const auto signature = index::sign(key, data);
    EXPECT_TRUE(key.public_key().verify(data, signature));
    EXPECT_FALSE(key.public_key().verify(test::bytes_of("other bytes"), signature));
    EXPECT_FALSE(index::built_in_key().verify(data, signature)) << "another key";
    // libcrypto's nonces: two signatures of the same bytes differ, both valid.
    const auto again = index::sign(key, data);
    EXPECT_NE(again, signature);
    EXPECT_TRUE(key.public_key().verify(data, again));
}

TEST(Signature, PublicKeysCannotSign)
{
    const auto key = index::dsa_key_t::read_public_pem(test::test_public_key_path());
    EXPECT_FALSE(key.has_private());
    // Signing needs a private key, so the attempt throws.
    EXPECT_THROW(index::sign(key, test::bytes_of("x")), boost::system::system_error);
}

TEST(Signature, ThreadsVerifyAtOnce)
{
    const bytes_t good = sample_database();
    bytes_t tampered = good;
    // Byte 10 lies inside the signed area, so the tampered file must fail.
    tampered[10] ^= 1;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Four threads run 50 rounds each; a round counts a wrong answer when the good
                // file is refused or the tampered one is accepted.
                wrong += !index::built_in_key().verify(signed_area_of(good), signature_of(good));
                wrong += index::built_in_key().verify(signed_area_of(tampered), signature_of(tampered));
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The openssl command, given the digest bytes of the file's convention.
class SignatureWithOpenSsl : public testing::Test {
protected:
    void SetUp() override
    {
        struct stat st {};
        // Only this fixed path is looked at; without it, every test of the fixture is skipped.
        if (::stat("/usr/bin/openssl", &st) != 0)
            GTEST_SKIP() << "no openssl command";
    }

    nv::test::process_result_t openssl(std::vector<std::string> args)
    {
        nv::test::process_options_t o;
        o.program = "/usr/bin/openssl";
        // argv[0] is the program's name, and the caller's arguments follow it.
        o.argv = {"openssl"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        return nv::test::run_process(o);
    }

    static bytes_t read_file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return bytes_t(std::istreambuf_iterator<char>(in), {});
    }

    // A DER DSA signature as the file's r and s fields.
    static signature_t fields_of(const bytes_t& der)
    {
        // Parses the DER signature, then writes r and s left-padded with zeros to 20 bytes each,
        // little-endian, as the file holds them.
        const unsigned char* at = der.data();
        DSA_SIG* sig = d2i_DSA_SIG(nullptr, &at, long(der.size()));
        signature_t out{};
        EXPECT_NE(sig, nullptr);
        // A parse failure has already been reported by the EXPECT above; all-zero fields are
        // returned in that case.
        if (!sig)
            return out;
        const BIGNUM *r = nullptr, *s = nullptr;
        DSA_SIG_get0(sig, &r, &s);
        EXPECT_EQ(BN_bn2lebinpad(r, out.data(), 20), 20);
        EXPECT_EQ(BN_bn2lebinpad(s, out.data() + 20, 20), 20);
        DSA_SIG_free(sig);
        return out;
    }

    // A fresh temporary folder for each test of the fixture.
    temp_dir_t dir_;
};

TEST_F(SignatureWithOpenSsl, ItsSignaturesOfOurDigestAreAccepted)
{
    for (std::uint8_t host = 2; host < 5; ++host) {
        bytes_t image = signed_area_of(sample_database(host));
        const auto digest = index::signed_digest(image);
        test::write_file(dir_.file("digest"), bytes_t(digest.begin(), digest.end()));
        // The old signature is removed first, so a failed command cannot leave a stale file to be
        // read.
        std::remove(dir_.file("sig").c_str());
        // pkeyutl signs its input bytes as given, without hashing them, so the signature is over
        // the file's own digest.
        const auto r = openssl({"pkeyutl", "-sign", "-inkey", test::test_private_key_path(), "-in", dir_.file("digest"),
                                "-out", dir_.file("sig")});
        ASSERT_EQ(r.exit_status, 0) << nv::test::describe(r);
        const auto fields = fields_of(read_file(dir_.file("sig")));
        EXPECT_TRUE(index::built_in_key().verify(image, fields)) << "host " << int(host);
        // Appending the fields to the signed area gives a complete file image.
        image.insert(image.end(), fields.begin(), fields.end());
        EXPECT_EQ(test::open_bytes_error(dir_, image), accepted) << "host " << int(host);
    }
}

TEST_F(SignatureWithOpenSsl, OurSignaturesVerifyThere)
{
    const bytes_t image = signed_area_of(sample_database());
    const auto digest = index::signed_digest(image);
    test::write_file(dir_.file("digest"), bytes_t(digest.begin(), digest.end()));
    // Our fields back to DER for the command.
    const auto fields = index::sign(test::test_key(), image);
    // DSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too.
    DSA_SIG* sig = DSA_SIG_new();
    ASSERT_TRUE(
        DSA_SIG_set0(sig, BN_lebin2bn(fields.data(), 20, nullptr), BN_lebin2bn(fields.data() + 20, 20, nullptr)));
    // i2d_DSA_SIG allocates der itself; it is released with OPENSSL_free once it has been written.
    unsigned char* der = nullptr;
    const int size = i2d_DSA_SIG(sig, &der);
    DSA_SIG_free(sig);
    ASSERT_GT(size, 0);
    test::write_file(dir_.file("sig"), bytes_t(der, der + size));
    OPENSSL_free(der);
    const auto r = openssl({"pkeyutl", "-verify", "-pubin", "-inkey", test::test_public_key_path(), "-in",
                            dir_.file("digest"), "-sigfile", dir_.file("sig")});
    EXPECT_EQ(r.exit_status, 0) << nv::test::describe(r);
    EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;
}

TEST_F(SignatureWithOpenSsl, TheStandardDigestIsNotOurs)
{
    // A plain SHA-1 signature of the same bytes (the big-endian digest FIPS 186
    // reads) is valid DSA, but not in this file's convention.
    bytes_t image = signed_area_of(sample_database());
    test::write_file(dir_.file("image"), image);
    // dgst -sha1 hashes the file itself and signs the standard big-endian digest, not the file's
    // word-reversed value.
    const auto r = openssl(
        {"dgst", "-sha1", "-sign", test::test_private_key_path(), "-out", dir_.file("sig"), dir_.file("image")});
    ASSERT_EQ(r.exit_status, 0) << nv::test::describe(r);
    const auto fields = fields_of(read_file(dir_.file("sig")));
    EXPECT_FALSE(index::built_in_key().verify(image, fields));
    image.insert(image.end(), fields.begin(), fields.end());
    EXPECT_EQ(test::open_bytes_error(dir_, image), bad_signature);
}

} // namespace
} // namespace nv::nvs
