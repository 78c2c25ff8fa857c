// RSA against the reference library with random keys of 2048, 3072 and 4096 bits: signatures and
// encryption made on either side are checked on the other, through the key layer. Run again under
// every capability mask that changes the exponentiation path.

#include <gtest/gtest.h>

#include <random>

#include "crypto/fipsmodule/rsa/tests/rsa_test_util.h"

namespace qel::lc::testing {
namespace {

// Fills the reference library's option record field by field and moves the label in. With the
// defaults, a call gives SHA-256, an empty MGF1 digest name and a salt length of -1.
oracle::rsa_options options(const char* padding, const char* md = "SHA256", const char* mgf1_md = "", int salt_len = -1,
                            bytes label = {}) {
    oracle::rsa_options out;
    out.padding = padding;
    out.md = md;
    out.mgf1_md = mgf1_md;
    out.salt_len = salt_len;
    out.label = std::move(label);
    return out;
}

// One signature scheme described twice: once as our key-layer settings, and once as the reference
// library's option record. The same row then drives signing on one side and verification on the
// other. `md` and `mgf1` are getters, called at each use.
struct scheme {
    const char* name;
    int padding;
    const EVP_MD* (*md)();
    const EVP_MD* (*mgf1)();  // NULL: the signature digest
    int salt_len;
    oracle::rsa_options options;
};

// For PKCS #1 v1.5 rows the salt of 0 is never applied, because signature_context sets the salt
// only for PSS. The pss_sha256 row asks our side for a salt as long as the digest and passes -1 to
// the reference.
const scheme SIGNATURE_SCHEMES[] = {
    {"pkcs1_sha256", RSA_PKCS1_PADDING, evp_sha256, nullptr, 0, options("pkcs1", "SHA256")},
    {"pkcs1_sha512", RSA_PKCS1_PADDING, evp_sha512, nullptr, 0, options("pkcs1", "SHA512")},
    {"pss_sha256", RSA_PKCS1_PSS_PADDING, evp_sha256, nullptr, RSA_PSS_SALTLEN_DIGEST,
     options("pss", "SHA256", "", -1)},
    {"pss_sha384_mgf1_sha1_salt0", RSA_PKCS1_PSS_PADDING, evp_sha384, evp_sha1, 0, options("pss", "SHA384", "SHA1", 0)},
};

// Deterministic: the same seed always gives the same bytes. Each byte is the low 8 bits of one
// mt19937 output, and n = 0 gives an empty vector.
bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

/** A signing or verification context over `key` with the scheme's settings. */
EVP_PKEY_CTX* signature_context(EVP_PKEY* key, const scheme& s, bool sign) {
    // Failures here are EXPECTs, so the test goes on with whatever context it has. The caller
    // frees the returned context with evp_pkey_ctx_free.
    EVP_PKEY_CTX* ctx = evp_pkey_ctx_for_key(key, nullptr);
    EXPECT_NE(ctx, nullptr);
    EXPECT_TRUE(sign ? evp_pkey_sign_init(ctx) : evp_pkey_verify_init(ctx));
    EXPECT_GT(evp_pkey_ctx_set_rsa_padding(ctx, s.padding), 0);
    EXPECT_GT(evp_pkey_ctx_set_signature_digest(ctx, s.md()), 0);
    // MGF1 and salt are set only for PSS. A null `mgf1` falls back to the signature digest, so
    // pss_sha256 masks with SHA-256.
    if (s.padding == RSA_PKCS1_PSS_PADDING) {
        EXPECT_GT(evp_pkey_ctx_set_rsa_mgf1_md(ctx, s.mgf1 != nullptr ? s.mgf1() : s.md()), 0);
        EXPECT_GT(evp_pkey_ctx_set_rsa_pss_saltlen(ctx, s.salt_len), 0);
    }
    return ctx;
}

// The parameter is the modulus size in bits.
class RsaOracle : public ::testing::TestWithParam<int> {};

TEST_P(RsaOracle, SignaturesBothWays) {
    // reference_key caches one key per size, so both tests of a size use the same key.
    const bytes& der = reference_key(GetParam());
    ASSERT_FALSE(der.empty());
    EVP_PKEY* key = parse_private(der);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(evp_pkey_bits(key), GetParam());
    // The seed grows every round, so each digest differs and the tampered byte index (seed % size)
    // moves around the signature.
    unsigned seed = 1;
    for (const scheme& s : SIGNATURE_SCHEMES) {
        for (int round = 0; round < 2; round++) {
            // The input is already a digest, so its length must equal the scheme's hash size, for
            // example 64 bytes for SHA-512.
            const bytes digest = random_bytes(EVP_MD_size(s.md()), seed++);
            // Ours, checked by the reference.
            EVP_PKEY_CTX* ctx = signature_context(key, s, true);
            // A first call with a null output only reports the maximum signature length. The
            // second call writes the signature and updates sig_len, and resize trims the buffer to
            // that value.
            std::size_t sig_len = 0;
            ASSERT_TRUE(evp_pkey_sign(ctx, nullptr, &sig_len, digest.data(), digest.size()));
            bytes sig(sig_len);
            ASSERT_TRUE(evp_pkey_sign(ctx, sig.data(), &sig_len, digest.data(), digest.size())) << s.name;
            sig.resize(sig_len);
            evp_pkey_ctx_free(ctx);
            EXPECT_TRUE(oracle::rsa_verify_digest(der, s.options, digest, sig)) << s.name;

            // The reference's, checked by us; a flipped bit anywhere is refused.
            const auto theirs = oracle::rsa_sign_digest(der, s.options, digest);
            ASSERT_TRUE(theirs.has_value()) << s.name;
            ctx = signature_context(key, s, false);
            EXPECT_EQ(evp_pkey_verify(ctx, theirs->data(), theirs->size(), digest.data(), digest.size()), 1) << s.name;
            bytes tampered = *theirs;
            // XOR with 0x10 flips exactly one bit. The index is taken modulo the signature size,
            // so it stays inside the buffer.
            tampered[seed % tampered.size()] ^= 0x10;
            EXPECT_EQ(evp_pkey_verify(ctx, tampered.data(), tampered.size(), digest.data(), digest.size()), 0)
                << s.name;
            // A valid signature over a digest differing in one bit must also fail, which shows the
            // signature is bound to the digest.
            bytes other_digest = digest;
            other_digest[0] ^= 1;
            EXPECT_EQ(evp_pkey_verify(ctx, theirs->data(), theirs->size(), other_digest.data(), other_digest.size()), 0)
                << s.name;
            evp_pkey_ctx_free(ctx);
        }
    }
    evp_pkey_free(key);
}

TEST_P(RsaOracle, EncryptionBothWays) {
    const bytes& der = reference_key(GetParam());
    ASSERT_FALSE(der.empty());
    EVP_PKEY* key = parse_private(der);
    ASSERT_NE(key, nullptr);
    // k is the modulus length in bytes, for example 256 for a 2048-bit key.
    const std::size_t k = static_cast<std::size_t>(evp_pkey_size(key));
    struct encryption {
        const char* name;
        int padding;
        const EVP_MD* (*md)();
        bytes label;
        std::size_t max_message;
        oracle::rsa_options options;
    };
    // The maximum message lengths follow each padding's overhead. PKCS #1 v1.5 takes 11 bytes.
    // OAEP takes 2·hLen+2, which is 42 for SHA-1 and 66 for SHA-256. For k = 256 this gives 245,
    // 214 and 190 bytes.
    const encryption cases[] = {
        {"pkcs1", RSA_PKCS1_PADDING, nullptr, {}, k - 11, options("pkcs1")},
        {"oaep_sha1", RSA_PKCS1_OAEP_PADDING, evp_sha1, {}, k - 42, options("oaep", "SHA1")},
        {"oaep_sha256_label",
         RSA_PKCS1_OAEP_PADDING,
         evp_sha256,
         {1, 2, 3},
         k - 66,
         options("oaep", "SHA256", "", -1, {1, 2, 3})},
    };
    unsigned seed = 100;
    for (const encryption& c : cases) {
        // The same settings go on both the encryption and the decryption context. The label is
        // passed as a mem_dup heap copy rather than the storage of the const case row.
        const auto configure = [&](EVP_PKEY_CTX* ctx) {
            EXPECT_GT(evp_pkey_ctx_set_rsa_padding(ctx, c.padding), 0);
            if (c.padding == RSA_PKCS1_OAEP_PADDING) {
                EXPECT_GT(evp_pkey_ctx_set_rsa_oaep_md(ctx, c.md()), 0);
                if (!c.label.empty()) {
                    auto* copy = static_cast<std::uint8_t*>(mem_dup(c.label.data(), c.label.size()));
                    EXPECT_GT(evp_pkey_ctx_set0_rsa_oaep_label(ctx, copy, c.label.size()), 0);
                }
            }
        };
        // Each scheme is tried with an empty message, a one-byte message and the longest message
        // it allows.
        for (std::size_t length : {std::size_t{0}, std::size_t{1}, c.max_message}) {
            const bytes message = random_bytes(length, seed++);
            // context_for sets the operation directly, so encryption is called through the method
            // table instead of a starting function.
            EVP_PKEY_CTX* enc = context_for(key, evp_pkey_op::ENCRYPT);
            configure(enc);
            // ct_len is in and out: it holds the buffer capacity before the call and the
            // ciphertext length after it.
            bytes ct(k);
            std::size_t ct_len = ct.size();
            ASSERT_TRUE(enc->methods->encrypt(enc, ct.data(), &ct_len, message.data(), message.size()))
                << c.name << " " << length;
            const auto opened = oracle::rsa_decrypt(der, c.options, ct);
            ASSERT_TRUE(opened.has_value()) << c.name << " " << length;
            EXPECT_EQ(*opened, message) << c.name;
            // One byte more than the scheme allows is refused.
            const bytes too_long = random_bytes(c.max_message + 1, seed++);
            ct_len = ct.size();
            EXPECT_FALSE(enc->methods->encrypt(enc, ct.data(), &ct_len, too_long.data(), too_long.size())) << c.name;
            evp_pkey_ctx_free(enc);

            // Now the reference encrypts the same message and our key decrypts it.
            const auto theirs = oracle::rsa_encrypt(der, c.options, message);
            ASSERT_TRUE(theirs.has_value());
            EVP_PKEY_CTX* dec = context_for(key, evp_pkey_op::DECRYPT);
            configure(dec);
            // A k-byte buffer holds any message the scheme allows. resize trims it to the length
            // the call reported.
            bytes out(k);
            std::size_t out_len = out.size();
            ASSERT_TRUE(dec->methods->decrypt(dec, out.data(), &out_len, theirs->data(), theirs->size())) << c.name;
            out.resize(out_len);
            EXPECT_EQ(out, message) << c.name;
            evp_pkey_ctx_free(dec);
        }
    }
    evp_pkey_free(key);
}

// Each instance is named by its bit size, for example ".../2048".
INSTANTIATE_TEST_SUITE_P(Sizes, RsaOracle, ::testing::Values(2048, 3072, 4096),
                         [](const auto& info) { return std::to_string(info.param); });

// A key of our own generation is usable by the reference: it reads our PKCS#8 and SPKI, checks
// our signatures and decrypts for us.
TEST(RsaKeyGeneration, KeysWorkWithTheReference) {
    EVP_PKEY_CTX* gen = evp_pkey_ctx_new_id(evp_pkey_type::RSA, nullptr);
    ASSERT_NE(gen, nullptr);
    ASSERT_TRUE(evp_pkey_keygen_init(gen));
    // Asks for a 2048-bit modulus. The checks below expect it to split into two 1024-bit primes
    // with p > q and e = 65537.
    ASSERT_GT(evp_pkey_ctx_set_rsa_keygen_bits(gen, 2048), 0);
    EVP_PKEY* key = nullptr;
    ASSERT_TRUE(evp_pkey_keygen(gen, &key));
    evp_pkey_ctx_free(gen);
    const RSA* rsa = rsa_of(key);
    EXPECT_EQ(BN_num_bits(rsa->n), 2048u);
    EXPECT_EQ(BN_num_bits(rsa->p), 1024u);
    EXPECT_EQ(BN_num_bits(rsa->q), 1024u);
    EXPECT_GT(BN_cmp(rsa->p, rsa->q), 0);
    EXPECT_TRUE(bn_equals_word(rsa->e, 65537));
    EXPECT_TRUE(rsa_check_strict(rsa));

    const bytes pkcs8 = encode_with(key->key_type->encode_private_der, key);
    const bytes spki = encode_with(key->key_type->encode_public_der, key);
    ASSERT_FALSE(pkcs8.empty());
    // The reference derives the public SPKI from our PKCS#8 encoding, and that must match our own
    // SPKI byte for byte.
    EXPECT_EQ(oracle::rsa_public_spki(pkcs8), spki);
    const bytes digest = random_bytes(32, 7);
    // Row 2 is pss_sha256, which is why the digest is 32 bytes.
    const scheme& s = SIGNATURE_SCHEMES[2];
    EVP_PKEY_CTX* ctx = signature_context(key, s, true);
    // 256 bytes is the modulus length of a 2048-bit key.
    bytes sig(256);
    std::size_t sig_len = sig.size();
    ASSERT_TRUE(evp_pkey_sign(ctx, sig.data(), &sig_len, digest.data(), digest.size()));
    evp_pkey_ctx_free(ctx);
    // The reference verifies with the public SPKI alone, so only our public encoding is needed
    // there.
    EXPECT_TRUE(oracle::rsa_verify_digest(spki, s.options, digest, sig));
    evp_pkey_free(key);
}

}  // namespace
}  // namespace qel::lc::testing
