/*
 * Tests signing through digest contexts. HMAC keys are checked against published MAC vectors and
 * against a MAC computed directly with the HMAC functions. Finals can be repeated, and a copied
 * context runs on separately. A context initialised again takes the new key and digest. A toy key
 * that signs a digest must match what signing that digest directly gives. A context with no key
 * context must refuse every call.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/err/err.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/hmac.h"
#include "test_key_type.h"

namespace qel::lc {
namespace {

using testing::bytes;

// The string's characters without a terminating zero.
bytes text(const std::string& s) { return {s.begin(), s.end()}; }

// The reference MAC, computed without the digest-signing layer. The output is sized to the digest
// and the context is zeroed before use and cleansed after.
bytes direct_hmac(const EVP_MD* md, const bytes& key, const bytes& msg) {
    HMAC_CTX ctx;
    hmac_ctx_zero(&ctx);
    bytes out(EVP_MD_size(md));
    unsigned length = 0;
    HMAC_Init_ex(&ctx, key.data(), key.size(), md, nullptr);
    HMAC_Update(&ctx, msg.data(), msg.size());
    HMAC_Final(&ctx, out.data(), &length);
    hmac_ctx_cleanse(&ctx);
    return out;
}

// Queries the length with a null output, then signs into a buffer of that size. EXPECT is used in
// place of ASSERT because the helper returns a value.
bytes sign_final(EVP_MD_CTX* ctx) {
    std::size_t length = 0;
    EXPECT_EQ(evp_digest_sign_final(ctx, nullptr, &length), 1);
    bytes out(length);
    EXPECT_EQ(evp_digest_sign_final(ctx, out.data(), &length), 1);
    out.resize(length);
    return out;
}

using testing::md_ctx;

// RFC 2202 / 4231 MACs through digest signing: streamed a byte at a time, and in one shot.
TEST(DigestSigning, HmacRfcVectors) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    // The vector files come from an optional package, so the test is skipped when they are absent.
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const std::pair<const char*, const EVP_MD*> files[] = {{"rfc-2202-sha1.txt", evp_sha1()},
                                                           {"rfc-4231-sha224.txt", evp_sha224()},
                                                           {"rfc-4231-sha256.txt", evp_sha256()},
                                                           {"rfc-4231-sha384.txt", evp_sha384()},
                                                           {"rfc-4231-sha512.txt", evp_sha512()}};
    for (const auto& [file, md] : files) {
        for (const auto& rec : test_vectors::read_records(*dir / "HMAC" / file)) {
            SCOPED_TRACE(std::string(file) + " line " + std::to_string(rec.line));
            const bytes msg = rec.hex("Msg"), expected = rec.hex("MD");
            EVP_PKEY* key = testing::new_hmac_key(rec.hex("Key"));

            md_ctx streamed;
            ASSERT_EQ(evp_digest_sign_init(streamed.get(), nullptr, md, nullptr, key), 1);
            // An HMAC key makes the digest context take its HMAC path.
            EXPECT_TRUE(evp_md_ctx_uses_hmac(streamed.get()));
            // Feeding one byte per update checks that splitting the message does not change the
            // MAC.
            for (std::uint8_t b : msg) ASSERT_EQ(evp_digest_sign_update(streamed.get(), &b, 1), 1);
            bytes mac = sign_final(streamed.get());
            mac.resize(expected.size());  // RFC 4231 case 5 lists a truncated MAC
            EXPECT_EQ(mac, expected);

            md_ctx oneshot;
            ASSERT_EQ(evp_digest_sign_init(oneshot.get(), nullptr, md, nullptr, key), 1);
            // The buffer is a full digest long, so truncating MACs are compared only on their
            // listed prefix.
            bytes out(EVP_MD_size(md));
            std::size_t out_len = out.size();
            ASSERT_EQ(evp_digest_sign_oneshot(oneshot.get(), out.data(), &out_len, msg.data(), msg.size()), 1);
            out.resize(expected.size());
            EXPECT_EQ(out, expected);
            evp_pkey_free(key);
        }
    }
}

// Finals work on a copy: the context signs growing prefixes of one message, and a copy of the
// digest context carries its own running MAC.
TEST(DigestSigning, HmacFinalsAndCopies) {
    const bytes key_bytes = text("key");
    EVP_PKEY* key = testing::new_hmac_key(key_bytes);
    md_ctx ctx;
    ASSERT_EQ(evp_digest_sign_init(ctx.get(), nullptr, evp_sha256(), nullptr, key), 1);
    ASSERT_EQ(evp_digest_sign_update(ctx.get(), "abc", 3), 1);
    std::size_t length = 0;
    // A size query for SHA-256 gives 32 bytes, and a 31-byte buffer is then refused with
    // BUFFER_TOO_SMALL.
    ASSERT_EQ(evp_digest_sign_final(ctx.get(), nullptr, &length), 1);
    EXPECT_EQ(length, 32u);
    std::uint8_t short_out[31];
    length = sizeof short_out;
    err_clear_queue();
    EXPECT_EQ(evp_digest_sign_final(ctx.get(), short_out, &length), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::BUFFER_TOO_SMALL));

    // Two finals in a row give the same MAC, so a final leaves the running state in place.
    EXPECT_EQ(sign_final(ctx.get()), direct_hmac(evp_sha256(), key_bytes, text("abc")));
    EXPECT_EQ(sign_final(ctx.get()), direct_hmac(evp_sha256(), key_bytes, text("abc")));

    // After the copy, each context takes its own suffix, and each MAC covers "abc" plus only its
    // own suffix.
    md_ctx copy;
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
    ASSERT_EQ(evp_digest_sign_update(ctx.get(), "def", 3), 1);
    ASSERT_EQ(evp_digest_sign_update(copy.get(), "xyz", 3), 1);
    EXPECT_EQ(sign_final(ctx.get()), direct_hmac(evp_sha256(), key_bytes, text("abcdef")));
    EXPECT_EQ(sign_final(copy.get()), direct_hmac(evp_sha256(), key_bytes, text("abcxyz")));
    evp_pkey_free(key);
}

// Initialising a digest context again with another key signs with that key and its digest.
TEST(DigestSigning, ReinitialisedContextSignsWithTheNewKey) {
    const bytes first_bytes = text("first key"), second_bytes = text("second key");
    EVP_PKEY* first = testing::new_hmac_key(first_bytes);
    EVP_PKEY* second = testing::new_hmac_key(second_bytes);
    md_ctx ctx;
    ASSERT_EQ(evp_digest_sign_init(ctx.get(), nullptr, evp_sha256(), nullptr, first), 1);
    ASSERT_EQ(evp_digest_sign_update(ctx.get(), "msg", 3), 1);
    EXPECT_EQ(sign_final(ctx.get()), direct_hmac(evp_sha256(), first_bytes, text("msg")));

    EVP_PKEY_CTX* pctx = nullptr;
    // The out parameter gives back the new key context, which must hold the second key.
    ASSERT_EQ(evp_digest_sign_init(ctx.get(), &pctx, evp_sha384(), nullptr, second), 1);
    EXPECT_EQ(evp_pkey_ctx_get0_pkey(pctx), second);
    ASSERT_EQ(evp_digest_sign_update(ctx.get(), "msg", 3), 1);
    EXPECT_EQ(sign_final(ctx.get()), direct_hmac(evp_sha384(), second_bytes, text("msg")));

    for (EVP_PKEY* k : {first, second}) evp_pkey_free(k);
}

/** A digest context over a toy key's context, as the caller of a key of its own would set it up. */
void bind_toy(EVP_MD_CTX* ctx, EVP_PKEY* key) {
    // Sets the key context by hand from tables that include the toy type, so the init that follows
    // has a key context to use.
    ctx->pctx = evp_pkey_ctx_new_internal(testing::tables_with_toy(), key, nullptr, -1);
    ctx->pctx_ops = evp_pkey_ctx_ops();
}

TEST(DigestSigning, KeyThatSignsADigest) {
    EVP_PKEY* key = testing::new_toy_key({1, 2}, {3}, 1);
    const bytes msg = text("a message in pieces");
    bytes digest(32);
    // The expected signature is made by signing the SHA-256 digest of the message directly through
    // a key context.
    evp_digest_oneshot(msg.data(), msg.size(), digest.data(), nullptr, evp_sha256(), nullptr);
    bytes expected(32);
    std::size_t expected_len = expected.size();
    {
        EVP_PKEY_CTX* direct = evp_pkey_ctx_new_internal(testing::tables_with_toy(), key, nullptr, -1);
        ASSERT_EQ(evp_pkey_sign_init(direct), 1);
        ASSERT_EQ(evp_pkey_sign(direct, expected.data(), &expected_len, digest.data(), digest.size()), 1);
        evp_pkey_ctx_free(direct);
    }

    md_ctx signer;
    bind_toy(signer.get(), key);
    err_clear_queue();
    // With a null digest this key has no default, so init fails with NO_DEFAULT_DIGEST. The init
    // after it, with SHA-256, succeeds on the same context.
    EXPECT_EQ(evp_digest_sign_init(signer.get(), nullptr, nullptr, nullptr, key), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::NO_DEFAULT_DIGEST));
    ASSERT_EQ(evp_digest_sign_init(signer.get(), nullptr, evp_sha256(), nullptr, key), 1);
    EXPECT_FALSE(evp_md_ctx_uses_hmac(signer.get()));
    // The message goes in two pieces, 7 bytes and then the rest, and must sign the same as its
    // whole digest.
    ASSERT_EQ(evp_digest_sign_update(signer.get(), msg.data(), 7), 1);
    ASSERT_EQ(evp_digest_sign_update(signer.get(), msg.data() + 7, msg.size() - 7), 1);
    const bytes sig = sign_final(signer.get());
    EXPECT_EQ(sig, expected);
    EXPECT_EQ(sign_final(signer.get()), expected);

    md_ctx verifier;
    bind_toy(verifier.get(), key);
    ASSERT_EQ(evp_digest_verify_init(verifier.get(), nullptr, evp_sha256(), nullptr, key), 1);
    EXPECT_EQ(evp_digest_verify_oneshot(verifier.get(), sig.data(), sig.size(), msg.data(), msg.size()), 1);
    md_ctx tampered;
    bind_toy(tampered.get(), key);
    ASSERT_EQ(evp_digest_verify_init(tampered.get(), nullptr, evp_sha256(), nullptr, key), 1);
    // One flipped bit of the signature must make verification return 0.
    bytes bad = sig;
    bad[5] ^= 0x40;
    EXPECT_EQ(evp_digest_verify_oneshot(tampered.get(), bad.data(), bad.size(), msg.data(), msg.size()), 0);
    evp_pkey_free(key);
}

TEST(DigestSigning, OneShotWithoutKeyContext) {
    md_ctx ctx;
    std::uint8_t sig[32];
    std::size_t sig_len = sizeof sig;
    err_clear_queue();
    // A context never initialised has no key context, so the one-shot sign fails with
    // NULL_ARGUMENT. Verify and update return 0 as well.
    EXPECT_EQ(evp_digest_sign_oneshot(ctx.get(), sig, &sig_len, sig, 1), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::COMMON, reason::NULL_ARGUMENT));
    EXPECT_EQ(evp_digest_verify_oneshot(ctx.get(), sig, sig_len, sig, 1), 0);
    EXPECT_EQ(evp_digest_sign_update(ctx.get(), sig, 1), 0);
}

}  // namespace
}  // namespace qel::lc
