// RSA and RSA-PSS key operations through key-operation contexts: settings and their checks, the
// restrictions an RSA-PSS key carries, buffers, raw verification and recovery, text controls.

#include <gtest/gtest.h>

#include "crypto/fipsmodule/rsa/tests/rsa_test_util.h"

namespace qel::lc::testing {
namespace {

// Packs an EVP reason into a full error code, so a test can compare it with err_peek_oldest_code
// or err_peek_newest_code after clearing the queue.
std::uint32_t evp_error(int reason_number) { return err_pack(lib::EVP, reason_number); }

/** The 2048-bit reference key as an RSA-PSS key, restricted to SHA-256 and `salt_len` when >= 0. */
EVP_PKEY* pss_key(int salt_len) {
    EVP_PKEY* plain = parse_private(reference_key(2048));
    RSA* rsa = rsa_of(plain);
    // The extra reference keeps the RSA object alive once evp_pkey_free releases the wrapper, so
    // it can be given to a new RSA-PSS key below.
    rsa_add_ref(rsa);
    evp_pkey_free(plain);
    // A negative salt_len leaves pss_params unset, which gives an RSA-PSS key with no
    // restrictions; PssKeyWithoutRestrictions passes -1 for this.
    if (salt_len >= 0) {
        EXPECT_TRUE(rsa_pss_params_create(evp_sha256(), evp_sha256(), salt_len, &rsa->pss_params));
    }
    EVP_PKEY* key = evp_pkey_new();
    // evp_pkey_assign takes the reference gained above, so the caller frees only the returned key.
    EXPECT_TRUE(evp_pkey_assign(key, evp_pkey_type::RSA_PSS, rsa));
    return key;
}

// Reads an integer setting through the generic control call. The -100 sentinel stays in place if
// the control writes nothing, and EXPECT_GT checks that the call itself succeeded.
int get_int(EVP_PKEY_CTX* ctx, int command) {
    int value = -100;
    EXPECT_GT(evp_pkey_ctx_ctrl(ctx, -1, -1, command, 0, &value), 0);
    return value;
}

TEST(RsaContexts, PssKeyWithoutRestrictions) {
    EVP_PKEY* key = pss_key(-1);
    EVP_PKEY_CTX* ctx = evp_pkey_ctx_for_key(key, nullptr);
    // Padding controls need an operation on the context, so signing is set up before the defaults
    // are read.
    ASSERT_TRUE(evp_pkey_sign_init(ctx));
    EXPECT_EQ(get_int(ctx, evp_pkey_ctrl::RSA_GET_PADDING), RSA_PKCS1_PSS_PADDING);
    EXPECT_EQ(get_int(ctx, evp_pkey_ctrl::RSA_GET_PSS_SALTLEN), RSA_PSS_SALTLEN_AUTO);
    // Not even an unrestricted RSA-PSS key signs or verifies with PKCS #1 v1.5 or raw.
    for (int mode : {RSA_PKCS1_PADDING, RSA_NO_PADDING, RSA_PKCS1_OAEP_PADDING}) {
        err_clear_queue();
        // The queue is cleared for each mode, so the reason 109 checked after the call comes from
        // that mode alone and not from an earlier one.
        EXPECT_EQ(evp_pkey_ctx_set_rsa_padding(ctx, mode), 0) << mode;
        EXPECT_EQ(err_peek_newest_code(), evp_error(109)) << mode;
    }
    evp_pkey_ctx_free(ctx);
    evp_pkey_free(key);
}

TEST(RsaContexts, PaddingAndBuffers) {
    EVP_PKEY* key = parse_private(reference_key(2048));
    ASSERT_NE(key, nullptr);
    EVP_PKEY_CTX* ctx = evp_pkey_ctx_for_key(key, nullptr);
    err_clear_queue();
    // Before any init call the context has no operation, so even PSS padding is refused, with
    // NO_OPERATION_SET.
    EXPECT_EQ(evp_pkey_ctx_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING), 0);
    EXPECT_EQ(err_peek_newest_code(), evp_error(evp_reason::NO_OPERATION_SET));
    ASSERT_TRUE(evp_pkey_sign_init(ctx));
    err_clear_queue();
    EXPECT_EQ(evp_pkey_ctx_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 0);
    EXPECT_EQ(err_peek_newest_code(), evp_error(109));
    // A plain numeric padding value of 2 is refused as well, before PSS is chosen.
    EXPECT_EQ(evp_pkey_ctx_set_rsa_padding(ctx, 2), 0);
    EXPECT_GT(evp_pkey_ctx_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING), 0);
    const EVP_MD* md = nullptr;
    // No digest was set on this context, and the test requires the signing digest to read back as
    // SHA-1 once PSS is in force.
    ASSERT_GT(evp_pkey_ctx_ctrl(ctx, -1, -1, evp_pkey_ctrl::GET_MD, 0, &md), 0);
    EXPECT_EQ(md, evp_sha1());

    // The digest is 20 bytes to match the SHA-1 default read above.
    const bytes digest(20, 3);
    std::size_t sig_len = 0;
    // A null output buffer asks only for the length, which is the modulus size: 256 bytes for the
    // 2048-bit key.
    ASSERT_TRUE(evp_pkey_sign(ctx, nullptr, &sig_len, digest.data(), digest.size()));
    EXPECT_EQ(sig_len, 256u);
    bytes sig(256);
    // One byte short of the modulus size, so the sign is refused with BUFFER_TOO_SMALL.
    sig_len = 255;
    err_clear_queue();
    EXPECT_FALSE(evp_pkey_sign(ctx, sig.data(), &sig_len, digest.data(), digest.size()));
    EXPECT_EQ(err_peek_newest_code(), evp_error(evp_reason::BUFFER_TOO_SMALL));
    // A digest with padding "none" is refused, then the mode itself.
    ASSERT_GT(evp_pkey_ctx_set_signature_digest(ctx, evp_sha256()), 0);
    err_clear_queue();
    // The oldest and newest codes are checked separately, because the refusal must queue reason
    // 115 first and then 109.
    EXPECT_EQ(evp_pkey_ctx_set_rsa_padding(ctx, RSA_NO_PADDING), 0);
    EXPECT_EQ(err_peek_oldest_code(), evp_error(115));
    EXPECT_EQ(err_peek_newest_code(), evp_error(109));
    evp_pkey_ctx_free(ctx);
    evp_pkey_free(key);
}

// Without a digest, verification opens the signature and accepts only an exact, equal-length match.
TEST(RsaContexts, RawVerificationAndRecovery) {
    EVP_PKEY* key = parse_private(reference_key(2048));
    ASSERT_NE(key, nullptr);
    const bytes data = {'a', 'b', 'c'};
    EVP_PKEY_CTX* sign = evp_pkey_ctx_for_key(key, nullptr);
    // No signature digest is set, so the three data bytes are signed as they stand.
    ASSERT_TRUE(evp_pkey_sign_init(sign));
    bytes sig(256);
    std::size_t sig_len = sig.size();
    ASSERT_TRUE(evp_pkey_sign(sign, sig.data(), &sig_len, data.data(), data.size()));
    EVP_PKEY_CTX* verify = evp_pkey_ctx_for_key(key, nullptr);
    ASSERT_TRUE(evp_pkey_verify_init(verify));
    EXPECT_EQ(evp_pkey_verify(verify, sig.data(), sig_len, data.data(), data.size()), 1);
    const bytes longer = {'a', 'b', 'c', 'd'};
    // A longer message fails, and so does a two-byte prefix of the signed data.
    EXPECT_EQ(evp_pkey_verify(verify, sig.data(), sig_len, longer.data(), longer.size()), 0);
    EXPECT_EQ(evp_pkey_verify(verify, sig.data(), sig_len, data.data(), 2), 0);

    // Recovery of a PKCS #1 v1.5 SHA-256 signature gives the digest back; in PSS mode it is refused.
    const bytes digest(32, 0x77);
    ASSERT_GT(evp_pkey_ctx_set_signature_digest(sign, evp_sha256()), 0);
    sig_len = sig.size();
    ASSERT_TRUE(evp_pkey_sign(sign, sig.data(), &sig_len, digest.data(), digest.size()));
    EVP_PKEY_CTX* recover = context_for(key, evp_pkey_op::VERIFY_RECOVER);
    ASSERT_GT(evp_pkey_ctx_set_signature_digest(recover, evp_sha256()), 0);
    bytes out(256);
    std::size_t out_len = out.size();
    // Recovery is called through the context's method table, with the output length in and out
    // through out_len.
    ASSERT_TRUE(recover->methods->verify_recover(recover, out.data(), &out_len, sig.data(), sig_len));
    out.resize(out_len);
    EXPECT_EQ(out, digest);
    out.resize(256);
    // 255 bytes is one below the modulus size. This is refused even though the recovered digest is
    // only 32 bytes.
    out_len = 255;
    EXPECT_FALSE(recover->methods->verify_recover(recover, out.data(), &out_len, sig.data(), sig_len));
    recover->operation = evp_pkey_op::SIGN;  // PSS is set on signing or verification contexts only
    ASSERT_GT(evp_pkey_ctx_set_rsa_padding(recover, RSA_PKCS1_PSS_PADDING), 0);
    // Back to recovery, now with PSS padding set on the same context.
    recover->operation = evp_pkey_op::VERIFY_RECOVER;
    out_len = out.size();
    err_clear_queue();
    EXPECT_FALSE(recover->methods->verify_recover(recover, out.data(), &out_len, sig.data(), sig_len));
    // This refusal queues no error, so the newest code must be 0.
    EXPECT_EQ(err_peek_newest_code(), 0u);
    for (EVP_PKEY_CTX* ctx : {sign, verify, recover}) evp_pkey_ctx_free(ctx);
    evp_pkey_free(key);
}

TEST(RsaContexts, RestrictedPssKey) {
    // key_salt is the salt length stored in the key, request is what the context asks for, and
    // accepted is whether the control must succeed.
    struct salt_case {
        int key_salt;
        int request;
        bool accepted;
    };
    // Against a key salt of 32, a request of 20 is refused while 40 and 32 pass.
    // RSA_PSS_SALTLEN_DIGEST stands for the 32-byte SHA-256 length, so it meets a key salt of 32
    // but not one of 33. The automatic length is accepted.
    const salt_case cases[] = {
        {32, 20, false},
        {32, 40, true},
        {32, 32, true},
        {32, RSA_PSS_SALTLEN_DIGEST, true},
        {33, RSA_PSS_SALTLEN_DIGEST, false},
        {32, RSA_PSS_SALTLEN_AUTO, true},
    };
    for (const salt_case& c : cases) {
        EVP_PKEY* key = pss_key(c.key_salt);
        EVP_PKEY_CTX* ctx = evp_pkey_ctx_for_key(key, nullptr);
        ASSERT_TRUE(evp_pkey_verify_init(ctx));
        err_clear_queue();
        EXPECT_EQ(evp_pkey_ctx_set_rsa_pss_saltlen(ctx, c.request) > 0, c.accepted) << c.key_salt << " " << c.request;
        if (!c.accepted) {
            // Each refused request queues reason 116.
            EXPECT_EQ(err_peek_newest_code(), evp_error(116));
        }
        evp_pkey_ctx_free(ctx);
        evp_pkey_free(key);
    }

    EVP_PKEY* key = pss_key(32);
    EVP_PKEY_CTX* ctx = evp_pkey_ctx_for_key(key, nullptr);
    ASSERT_TRUE(evp_pkey_sign_init(ctx));
    EXPECT_GT(evp_pkey_ctx_set_signature_digest(ctx, evp_sha256()), 0);
    err_clear_queue();
    // The key is bound to SHA-256, so SHA-384 is refused with reason 500. MGF1 with SHA-1 is
    // refused with 113, and PKCS #1 v1.5 padding is refused too.
    EXPECT_EQ(evp_pkey_ctx_set_signature_digest(ctx, evp_sha384()), 0);
    EXPECT_EQ(err_peek_newest_code(), evp_error(500));
    EXPECT_EQ(evp_pkey_ctx_set_rsa_mgf1_md(ctx, evp_sha1()), 0);
    EXPECT_EQ(err_peek_newest_code(), evp_error(113));
    EXPECT_EQ(evp_pkey_ctx_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 0);

    // The restricted key signs with its own parameters; a copy keeps them but not the minimum.
    const bytes digest(32, 9);
    bytes sig(256);
    std::size_t sig_len = sig.size();
    ASSERT_TRUE(evp_pkey_sign(ctx, sig.data(), &sig_len, digest.data(), digest.size()));
    // The oracle verifier must accept the signature as PSS with a 32-byte salt, which is the salt
    // the key carries.
    oracle::rsa_options options;
    options.padding = "pss";
    options.salt_len = 32;
    EXPECT_TRUE(oracle::rsa_verify_digest(reference_key(2048), options, digest, sig));
    EVP_PKEY_CTX* copy = evp_pkey_ctx_dup(ctx);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(get_int(copy, evp_pkey_ctrl::RSA_GET_PSS_SALTLEN), 32);
    // A request of 20 was refused on an original context in the rows above, but the duplicate
    // accepts it.
    EXPECT_GT(evp_pkey_ctx_set_rsa_pss_saltlen(copy, 20), 0);
    evp_pkey_ctx_free(copy);
    evp_pkey_ctx_free(ctx);
    evp_pkey_free(key);
}

TEST(RsaContexts, TextControls) {
    EVP_PKEY* key = parse_private(reference_key(2048));
    ASSERT_NE(key, nullptr);
    EVP_PKEY_CTX* ctx = evp_pkey_ctx_for_key(key, nullptr);
    ASSERT_TRUE(evp_pkey_verify_init(ctx));
    // result is the exact return of evp_pkey_ctx_ctrl_str: 1 when applied, 0 or -2 for the
    // refusals listed.
    struct text_case {
        const char* name;
        const char* value;
        int result;
        int reason;  // of library 6; 0: none
    };
    // The rows run in order on one context. Padding becomes PSS, and the OAEP digest is refused
    // with INVALID_OPERATION. A salt of -2 and the non-number "12x" are refused with 124, while
    // "digest" is taken. The digest name "SHA256" is accepted and an unknown one is not. An
    // unknown control name returns -2 with no error queued.
    const text_case cases[] = {
        {"rsa_padding_mode", nullptr, 0, 144},
        {"rsa_padding_mode", "pss", 1, 0},
        {"rsa_padding_mode", "pkcs2", -2, 143},
        {"rsa_pss_saltlen", "-2", -2, 124},
        {"rsa_pss_saltlen", "digest", 1, 0},
        {"rsa_pss_saltlen", "12x", -2, 124},
        {"rsa_oaep_md", "sha256", 0, evp_reason::INVALID_OPERATION},
        {"rsa_mgf1_md", "no-such-digest", 0, evp_reason::INVALID_DIGEST_TYPE},
        {"rsa_mgf1_md", "SHA256", 1, 0},
        {"rsa_unknown", "1", -2, 0},
    };
    for (const text_case& c : cases) {
        err_clear_queue();
        // A null value prints as empty, so the failure message stays readable.
        EXPECT_EQ(evp_pkey_ctx_ctrl_str(ctx, c.name, c.value), c.result) << c.name << " " << (c.value ? c.value : "");
        EXPECT_EQ(err_peek_newest_code(), c.reason == 0 ? 0u : evp_error(c.reason)) << c.name;
    }
    // The accepted rows leave their settings behind: the salt length "digest" and MGF1 SHA-256
    // read back after the loop.
    EXPECT_EQ(get_int(ctx, evp_pkey_ctrl::RSA_GET_PSS_SALTLEN), RSA_PSS_SALTLEN_DIGEST);
    const EVP_MD* mgf1 = nullptr;
    ASSERT_GT(evp_pkey_ctx_ctrl(ctx, -1, -1, evp_pkey_ctrl::RSA_GET_MGF1_MD, 0, &mgf1), 0);
    EXPECT_EQ(mgf1, evp_sha256());
    evp_pkey_ctx_free(ctx);

    // The RSA helpers refuse a context of another type.
    EVP_PKEY_CTX* hkdf = evp_pkey_ctx_new_id(evp_pkey_type::HKDF, nullptr);
    err_clear_queue();
    EXPECT_EQ(evp_pkey_ctx_set_rsa_padding(hkdf, RSA_PKCS1_PADDING), 0);
    EXPECT_EQ(err_peek_newest_code(), evp_error(evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE));
    evp_pkey_ctx_free(hkdf);
    evp_pkey_free(key);
}

// An RSA-PSS context generates RSA-PSS keys carrying its digest and salt settings.
TEST(RsaContexts, PssKeyGeneration) {
    EVP_PKEY_CTX* gen = evp_pkey_ctx_new_id(evp_pkey_type::RSA_PSS, nullptr);
    ASSERT_TRUE(evp_pkey_keygen_init(gen));
    // The size and the public exponent are given as text, the exponent in hex.
    ASSERT_GT(evp_pkey_ctx_ctrl_str(gen, "rsa_keygen_bits", "1024"), 0);
    ASSERT_GT(evp_pkey_ctx_ctrl_str(gen, "rsa_keygen_pubexp", "0x10001"), 0);
    // The signature settings are sent straight to the generation context.
    ASSERT_GT(evp_pkey_ctx_ctrl(gen, -1, evp_pkey_op::KEYGEN, evp_pkey_ctrl::MD, 0, const_cast<EVP_MD*>(evp_sha256())),
              0);
    // The salt length travels in the integer argument, with a null pointer.
    ASSERT_GT(evp_pkey_ctx_ctrl(gen, -1, evp_pkey_op::KEYGEN, evp_pkey_ctrl::RSA_PSS_SALTLEN, 24, nullptr), 0);
    err_clear_queue();
    // 255 bits is refused with reason 112. The earlier 1024 stays in force, as the generated key's
    // size shows.
    EXPECT_EQ(evp_pkey_ctx_set_rsa_keygen_bits(gen, 255), 0);
    EXPECT_EQ(err_peek_newest_code(), evp_error(112));
    EVP_PKEY* key = nullptr;
    ASSERT_TRUE(evp_pkey_keygen(gen, &key));
    EXPECT_EQ(evp_pkey_id(key), evp_pkey_type::RSA_PSS);
    EXPECT_EQ(evp_pkey_bits(key), 1024);
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf1 = nullptr;
    int salt_len = 0;
    ASSERT_NE(rsa_of(key)->pss_params, nullptr);
    ASSERT_TRUE(rsa_pss_params_get_digests(rsa_of(key)->pss_params, &md, &mgf1, &salt_len));
    EXPECT_EQ(md, evp_sha256());
    // Only the message digest was sent to the context, and the test requires MGF1 to remain SHA-1
    // while the salt is 24.
    EXPECT_EQ(mgf1, evp_sha1());
    EXPECT_EQ(salt_len, 24);
    evp_pkey_free(key);
    evp_pkey_ctx_free(gen);
}

}  // namespace
}  // namespace qel::lc::testing
