// Build step: turns the PEM public key chosen at configure time into a C++
// source holding its DER form, so that the daemon carries the key it trusts.
// Usage: embed_public_key KEY.pem OUTPUT.cpp [test-key]
// "test-key" marks the key as the repository's test key, whose private half
// is public.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    const bool test_key = argc == 4 && std::string(argv[3]) == "test-key";
    if (argc != 3 && !test_key) {
        std::fprintf(stderr, "usage: embed_public_key KEY.pem OUTPUT.cpp [test-key]\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "r");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    EVP_PKEY* key = PEM_read_PUBKEY(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (!key || !EVP_PKEY_is_a(key, "DSA")) {
        std::fprintf(stderr, "%s: not a PEM DSA public key\n", argv[1]);
        EVP_PKEY_free(key);
        return 1;
    }
    BIGNUM* q = nullptr;
    const bool q_fits = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q) && BN_num_bits(q) == 160;
    BN_free(q);
    unsigned char* der = nullptr;
    const int der_size = q_fits ? i2d_PUBKEY(key, &der) : 0;
    EVP_PKEY_free(key);
    if (!q_fits) {
        std::fprintf(stderr, "%s: DSA q must have 160 bits to fit the signature fields\n", argv[1]);
        return 1;
    }
    if (der_size <= 0) {
        std::fprintf(stderr, "%s: cannot encode the key\n", argv[1]);
        return 1;
    }

    std::string escaped;
    for (const char c : std::string(argv[1])) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        escaped += c;
    }
    std::ofstream out(argv[2], std::ios::trunc);
    out << "// Generated from " << escaped << " at build time; do not edit.\n"
        << "#include \"nvs/index/built_in_key.h\"\n\n"
        << "namespace nv::nvs::index {\n\n"
        << "namespace {\nconst std::uint8_t der[] = {";
    for (int i = 0; i < der_size; ++i)
        out << (i % 16 == 0 ? "\n    " : " ") << unsigned(der[i]) << ",";
    OPENSSL_free(der);
    out << "\n};\n} // namespace\n\n"
        << "const built_in_key_file_t built_in_key_file{der, \"" << escaped << "\", " << (test_key ? "true" : "false")
        << "};\n\n"
        << "} // namespace nv::nvs::index\n";
    out.close();
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
