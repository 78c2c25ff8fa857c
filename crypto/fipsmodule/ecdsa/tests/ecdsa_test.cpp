// ECDSA: Wycheproof verification vectors on P-256, P-384 and P-521 (each on its own and the generic
// method), secp256k1 and P-224; signatures exchanged with OpenSSL both ways; the digest's
// truncation; the rejected values and encodings; the DER size bound; fresh nonces per signature.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>

#include "crypto/fipsmodule/ec/tests/ec_oracle.h"
#include "crypto/fipsmodule/ecdsa/tests/ecdsa_test_util.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc {
namespace {

using namespace ecdsa_test;

// Maps a Wycheproof "sha" name to the digest of msg. The buffer starts at 64 bytes, SHA-512's
// length and the largest here, and is cut to the digest's size. An unknown name records a test
// failure and returns an empty digest, which the caller still goes on to verify.
bytes hash(const std::string& name, const bytes& msg) {
    bytes out(64);
    if (name == "SHA-224") {
        sha256_state sha;
        // SHA-224 runs on the SHA-256 state with its own init and final, so it is the one branch
        // that does not use a one-shot call.
        sha224_init(&sha);
        sha256_update(&sha, msg.data(), msg.size());
        sha224_final(out.data(), &sha);
        out.resize(28);
    } else if (name == "SHA-256") {
        sha256_oneshot(msg.data(), msg.size(), out.data());
        out.resize(32);
    } else if (name == "SHA-384") {
        sha384_oneshot(msg.data(), msg.size(), out.data());
        out.resize(48);
    } else if (name == "SHA-512") {
        // SHA-512 fills all 64 bytes, so there is no resize.
        sha512_oneshot(msg.data(), msg.size(), out.data());
    } else {
        ADD_FAILURE() << "no digest " << name;
        out.clear();
    }
    return out;
}

// One parameter row: the vector file, the getter for its group, and whether to run the file
// through the generic method.
struct wycheproof_file {
    const char* name;
    const EC_GROUP* (*group)();
    bool generic;  // run on the generic Montgomery method through a copy of the group
};

class EcdsaWycheproof : public ::testing::TestWithParam<wycheproof_file> {};

// Each test group builds its public key once from its uncompressed encoding. Each test then hashes
// its message with the group's digest and verifies the DER signature against that key. Results
// other than "valid" and "invalid" are left unchecked.
TEST_P(EcdsaWycheproof, VerifiesAsPublished) {
    const auto dir = test_vectors::wycheproof_dir();
    // A missing vector directory skips the test instead of failing it.
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    std::ifstream file(*dir / GetParam().name);
    ASSERT_TRUE(file) << GetParam().name;
    const nlohmann::json document = nlohmann::json::parse(file);
    const EC_GROUP* group = GetParam().group();
    // For the generic rows the same file is checked again through the generic view of the group.
    if (GetParam().generic) group = generic_view(group);
    for (const auto& test_group : document.at("testGroups")) {
        const bytes pub = from_hex(test_group.at("publicKey").at("uncompressed"));
        key_ptr key = make_key(group, pub);
        ASSERT_TRUE(key);
        for (const auto& test : test_group.at("tests")) {
            const bytes digest = hash(test_group.at("sha"), from_hex(test.at("msg")));
            const bytes sig = from_hex(test.at("sig"));
            const std::string result = test.at("result");
            // The queue is cleared before each verification so that the refusal check below sees
            // only this call's error.
            err_clear_queue();
            const int ok = ecdsa_verify_der(digest.data(), digest.size(), sig.data(), sig.size(), key.get());
            if (result == "valid") {
                EXPECT_EQ(ok, 1) << "tcId " << test.at("tcId") << " " << test.at("comment");
            } else if (result == "invalid") {
                EXPECT_EQ(ok, 0) << "tcId " << test.at("tcId") << " " << test.at("comment");
                // Every refusal says why.
                EXPECT_NE(err_peek_newest_code(), 0u) << "tcId " << test.at("tcId");
            }
        }
    }
}

// The P-256/SHA-256, P-384/SHA-384 and P-521/SHA-512 files appear twice, once on the curve's own
// method and once on the generic one.
INSTANTIATE_TEST_SUITE_P(Files, EcdsaWycheproof,
                         ::testing::Values(wycheproof_file{"ecdsa_secp256r1_sha256_test.json", ec_group_p256, false},
                                           wycheproof_file{"ecdsa_secp256r1_sha512_test.json", ec_group_p256, false},
                                           wycheproof_file{"ecdsa_secp256r1_sha256_test.json", ec_group_p256, true},
                                           wycheproof_file{"ecdsa_secp256k1_sha256_test.json", ec_group_secp256k1,
                                                           false},
                                           wycheproof_file{"ecdsa_secp224r1_sha224_test.json", ec_group_p224, false},
                                           wycheproof_file{"ecdsa_secp384r1_sha384_test.json", ec_group_p384, false},
                                           wycheproof_file{"ecdsa_secp384r1_sha512_test.json", ec_group_p384, false},
                                           wycheproof_file{"ecdsa_secp384r1_sha384_test.json", ec_group_p384, true},
                                           wycheproof_file{"ecdsa_secp521r1_sha512_test.json", ec_group_p521, false},
                                           wycheproof_file{"ecdsa_secp521r1_sha512_test.json", ec_group_p521, true}),
                         [](const auto& info) {
                             std::string name = test_vectors::file_test_name(info.param.name);
                             // The suffix gives the duplicated files distinct test names.
                             if (info.param.generic) name += "_generic";
                             return name;
                         });

// Random keys and digests: ours verified by OpenSSL and OpenSSL's by us; a changed digest fails on
// both sides. The digest lengths run below, at and above each order's length (66 bytes is P-521's,
// whose digest is cut to 521 bits), so both sides cut and reduce alike.
TEST(EcdsaTest, SignaturesAgreeWithOpenSsl) {
    // The fixed seed fixes the digests. The keys come from the generators and still vary from run
    // to run.
    std::mt19937_64 rng(7);
    // The ten iterations cycle through the five lengths, so each length is used twice per curve.
    const std::size_t digest_lens[] = {20, 32, 48, 64, 66};
    for (const EC_GROUP* group : {ec_group_p256(), ec_group_secp256k1(), ec_group_p384(), ec_group_p521()}) {
        const int curve = group->curve_id;
        for (int i = 0; i < 10; i++) {
            bytes digest(digest_lens[i % std::size(digest_lens)]);
            for (auto& b : digest) b = static_cast<std::uint8_t>(rng());
            bytes other = digest;
            // This flips bit 4 of one byte chosen by i. For example, i = 7 takes the 48-byte
            // length (7 mod 5 = 2) and flips byte 7 mod 48 = 7.
            other[i % other.size()] ^= 0x10;

            key_ptr ours = generated_key(group);
            ASSERT_TRUE(ours);
            const bytes sig = sign_der(ours.get(), digest);
            EXPECT_TRUE(ec_oracle::ecdsa_verify(curve, public_bytes(ours.get()), digest, sig)) << curve;
            EXPECT_FALSE(ec_oracle::ecdsa_verify(curve, public_bytes(ours.get()), other, sig)) << curve;

            const auto theirs = ec_oracle::generate_key(curve);
            ASSERT_TRUE(theirs);
            const auto their_sig = ec_oracle::ecdsa_sign(curve, theirs->priv, digest);
            ASSERT_TRUE(their_sig);
            // OpenSSL's public key is loaded into one of our keys so that our verifier checks
            // their signature.
            key_ptr their_key = make_key(group, theirs->pub);
            ASSERT_TRUE(their_key);
            EXPECT_EQ(
                ecdsa_verify_der(digest.data(), digest.size(), their_sig->data(), their_sig->size(), their_key.get()),
                1)
                << curve;
            EXPECT_EQ(
                ecdsa_verify_der(other.data(), other.size(), their_sig->data(), their_sig->size(), their_key.get()), 0)
                << curve;
        }
    }
}

// The digest is cut to the order's bit length from the left and reduced once.
TEST(EcdsaTest, DigestToScalarKeepsTheLeftmostOrderBits) {
    struct row {
        const EC_GROUP* (*group)();
        std::size_t digest_len;
        std::size_t expect_len;  // bytes of the digest taken
        unsigned shift;          // right shift of the taken bytes
    };
    // For a 66-byte digest on P-521, 528 bits minus the 7-bit shift leaves 521 bits, the order's
    // length.
    const row rows[] = {
        {ec_group_p256, 64, 32, 0},  // a 64-byte digest uses its first 32 bytes
        {ec_group_p256, 20, 20, 0},  // a short digest is used whole
        {ec_group_p521, 66, 66, 7},  // 528 bits to 521
        {ec_group_p521, 64, 64, 0},  // shorter than the order: no shift
    };
    std::mt19937_64 rng(3);
    for (const row& r : rows) {
        const EC_GROUP* group = r.group();
        bytes digest(r.digest_len);
        for (auto& b : digest) b = static_cast<std::uint8_t>(rng());
        ec_scalar got;
        ecdsa_digest_to_scalar(group, &got, digest.data(), digest.size());

        // The expected scalar is built separately with bignums: the first expect_len bytes,
        // shifted right by shift, then reduced mod n.
        bn_ptr expect(BN_bin2bn(digest.data(), r.expect_len, nullptr));
        bn_shift_right(expect.get(), expect.get(), static_cast<int>(r.shift));
        ctx_ptr ctx(bn_ctx_new());
        bn_mod_nonneg(expect.get(), expect.get(), EC_GROUP_get0_order(group), ctx.get());
        bn_ptr got_bn(bn_new());
        bn_from_words(got_bn.get(), got.words, order_words(group));
        EXPECT_EQ(BN_cmp(got_bn.get(), expect.get()), 0) << group->description << " " << r.digest_len;
    }
    // A digest of all ones above n on P-256 comes out reduced.
    const EC_GROUP* group = ec_group_p256();
    // Thirty-two bytes of 0xff exceed P-256's order, so the result is only below n if the
    // reduction is done.
    const bytes ones(32, 0xff);
    ec_scalar got;
    ecdsa_digest_to_scalar(group, &got, ones.data(), ones.size());
    EXPECT_TRUE(bn_words_less_than(got.words, group->order.N.d, order_words(group)));
}

// Each test gets a freshly generated P-256 key and a fixed 32-byte digest of 0x5a bytes.
struct p256_fixture : ::testing::Test {
    const EC_GROUP* group = ec_group_p256();
    key_ptr key = generated_key(group);
    bytes digest = bytes(32, 0x5a);
};

using EcdsaP256Test = p256_fixture;

// (r, n - s) verifies too; zero or out-of-range components and a changed digest do not.
TEST_F(EcdsaP256Test, RecordChecks) {
    sig_ptr sig(ecdsa_sign_digest(digest.data(), digest.size(), key.get()));
    ASSERT_TRUE(sig);
    ASSERT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), sig.get(), key.get()), 1);

    const bignum* n = EC_GROUP_get0_order(group);
    sig_ptr negated(ecdsa_sig_new());
    bignum* r = bn_dup(sig->r);
    bignum* s = bn_new();
    // s becomes n - s. Negating s amounts to negating the nonce, whose point has the same x, so
    // the ECDSA equation still holds.
    bn_sub(s, n, sig->s);
    ASSERT_TRUE(ecdsa_sig_set_values(negated.get(), r, s));
    EXPECT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), negated.get(), key.get()), 1);

    struct bad {
        const char* what;
        bool replace_r;
        bignum* value;
    };
    // zero is shared by two cases and freed once after the loop. The copies of n are freed one per
    // case. The loop duplicates each value again before storing it.
    bignum* zero = bn_new();
    const bad cases[] = {
        {"s = 0", false, zero},
        {"r = 0", true, zero},
        {"r = n", true, bn_dup(n)},
        {"s = n", false, bn_dup(n)},
    };
    for (const bad& c : cases) {
        sig_ptr changed(ecdsa_sig_new());
        ASSERT_TRUE(ecdsa_sig_set_values(changed.get(), bn_dup(c.replace_r ? c.value : sig->r),
                                         bn_dup(c.replace_r ? sig->s : c.value)));
        err_clear_queue();
        EXPECT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), changed.get(), key.get()), 0) << c.what;
        // Components out of range give BAD_SIGNATURE. An in-range signature over the wrong digest
        // gives MISMATCHED_SIGNATURE instead, as the end of this test checks.
        EXPECT_TRUE(newest_error(lib::ECDSA, ecdsa_reason::BAD_SIGNATURE)) << c.what;
        if (c.value != zero) bignum_free(c.value);
    }
    bignum_free(zero);

    bytes flipped = digest;
    // This flips the lowest bit of the digest's last byte.
    flipped[31] ^= 1;
    err_clear_queue();
    EXPECT_EQ(ecdsa_verify_digest(flipped.data(), flipped.size(), sig.get(), key.get()), 0);
    EXPECT_TRUE(newest_error(lib::ECDSA, ecdsa_reason::MISMATCHED_SIGNATURE));
}

// Only the canonical DER of (r, s) verifies.
TEST_F(EcdsaP256Test, DerForms) {
    const bytes sig = sign_der(key.get(), digest);
    // The bound is 72 bytes, the P-256 maximum that MaximumDerLengths checks.
    ASSERT_LE(sig.size(), 72u);
    ASSERT_EQ(ecdsa_verify_der(digest.data(), digest.size(), sig.data(), sig.size(), key.get()), 1);

    bytes trailing = sig;
    // One zero byte after an otherwise valid encoding must be refused.
    trailing.push_back(0);
    err_clear_queue();
    EXPECT_EQ(ecdsa_verify_der(digest.data(), digest.size(), trailing.data(), trailing.size(), key.get()), 0);
    EXPECT_TRUE(newest_error(lib::ECDSA, ecdsa_reason::BAD_SIGNATURE));

    // r with a superfluous leading zero byte: SEQUENCE and INTEGER lengths grow by one.
    ASSERT_EQ(sig[2], 0x02);
    // sig[1] and sig[3] are single-byte lengths because a P-256 signature stays under 128 bytes. A
    // 0x00 byte is put in front of r's content bytes, making r's INTEGER encoding non-minimal.
    bytes padded = {0x30, static_cast<std::uint8_t>(sig[1] + 1), 0x02, static_cast<std::uint8_t>(sig[3] + 1), 0x00};
    // The rest is copied from r's first content byte, at offset 4, to the end.
    padded.insert(padded.end(), sig.begin() + 4, sig.end());
    EXPECT_EQ(ecdsa_verify_der(digest.data(), digest.size(), padded.data(), padded.size(), key.get()), 0);

    // A negative r.
    const bytes negative = {0x30, 0x06, 0x02, 0x01, 0x80, 0x02, 0x01, 0x01};
    err_clear_queue();
    // A one-byte INTEGER of 0x80 has its top bit set, so DER reads it as negative.
    EXPECT_EQ(ecdsa_sig_from_der_bytes(negative.data(), negative.size()), nullptr);
    EXPECT_TRUE(newest_error(lib::ECDSA, ecdsa_reason::BAD_SIGNATURE));
}

TEST(EcdsaTest, MaximumDerLengths) {
    struct row {
        std::size_t order_len, max;
    };
    // Each INTEGER takes at most order_len + 1 bytes plus a tag and a length byte. For 32 that is
    // 35, twice gives 70, and a 2-byte SEQUENCE header gives 72. For 66 it is 69 twice, 138, which
    // needs a 3-byte long-form header, giving 141. An order length of 0 still counts one content
    // byte per INTEGER, giving 8.
    for (const row r : {row{28, 64}, row{32, 72}, row{48, 104}, row{66, 141}, row{0, 8}}) {
        EXPECT_EQ(ecdsa_sig_max_der_len(r.order_len), r.max) << r.order_len;
    }
    // An order length close to SIZE_MAX yields 0 instead of a wrapped-around size.
    EXPECT_EQ(ecdsa_sig_max_der_len(~std::size_t{0} - 2), 0u);
    key_ptr no_group(ec_key_new());
    // A key without a group has no bound and yields 0.
    EXPECT_EQ(ecdsa_max_der_signature_len(no_group.get()), 0u);
    // Signatures on P-521 (the longest) fit the bound exactly as promised.
    key_ptr key = generated_key(ec_group_p521());
    const bytes digest(66, 0xff);
    for (int i = 0; i < 4; i++) EXPECT_LE(sign_der(key.get(), digest).size(), 141u);
}

TEST(EcdsaTest, MissingKeyParts) {
    // This key's public point is the generator, and it has no private scalar.
    key_ptr public_only = make_key(ec_group_p256(), encode(ec_group_p256(), ec_group_p256()->generator.raw));
    ASSERT_TRUE(public_only);
    const bytes digest(32, 1);
    err_clear_queue();
    EXPECT_EQ(ecdsa_sign_digest(digest.data(), digest.size(), public_only.get()), nullptr);
    EXPECT_TRUE(newest_error(lib::ECDSA, ecdsa_reason::MISSING_KEY_PART));
    std::uint8_t out[72];
    // len starts at 99 so the test can see that a failed signing writes 0 to it.
    unsigned len = 99;
    EXPECT_EQ(ecdsa_sign_der(digest.data(), digest.size(), out, &len, public_only.get()), 0);
    EXPECT_EQ(len, 0u);

    // An empty key has no group, so verifying with it reports MISSING_PARAMETERS.
    key_ptr empty(ec_key_new());
    sig_ptr sig(ecdsa_sig_new());
    err_clear_queue();
    EXPECT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), sig.get(), empty.get()), 0);
    EXPECT_TRUE(newest_error(lib::ECDSA, ecdsa_reason::MISSING_PARAMETERS));
}

// One attempt with a chosen nonce gives the textbook signature; the nonce's r is x(kG) mod n.
TEST_F(EcdsaP256Test, AttemptWithGivenNonce) {
    std::mt19937_64 rng(5);
    const ec_scalar k = random_scalar(group, rng);
    // retry starts at 1 so that the test can see a successful attempt set it to 0.
    int retry = 1;
    sig_ptr sig(ecdsa_sign_with_nonce(group, &retry, &key->priv_key->scalar, &k, digest.data(), digest.size()));
    ASSERT_TRUE(sig);
    EXPECT_EQ(retry, 0);
    // The oracle computes kG. Bytes 1 through 32 of its output are read as the x coordinate.
    const auto expect_r = ec_oracle::mul(group->curve_id, scalar_to_bytes(group, k), std::nullopt, {});
    ASSERT_TRUE(expect_r);
    bytes r(32);
    bn_bn2bin_padded(r.data(), r.size(), sig->r);
    bn_ptr x(BN_bin2bn(expect_r->data() + 1, 32, nullptr));
    ctx_ptr ctx(bn_ctx_new());
    // r must equal x mod n, so x is reduced before the comparison.
    bn_mod_nonneg(x.get(), x.get(), EC_GROUP_get0_order(group), ctx.get());
    EXPECT_EQ(BN_cmp(x.get(), sig->r), 0);
    EXPECT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), sig.get(), key.get()), 1);

    // An order below 160 bits is refused before any arithmetic.
    EC_GROUP small = *group;
    bn_word small_order[1] = {0xffffffffffffffc5};
    bn_set_static_words(&small.order.N, small_order, 1);
    err_clear_queue();
    EXPECT_EQ(ecdsa_sign_with_nonce(&small, &retry, &key->priv_key->scalar, &k, digest.data(), digest.size()), nullptr);
    EXPECT_TRUE(newest_error(lib::ECDSA, ecdsa_reason::INVALID_GROUP_ORDER));
}

// The nonce is random: two signatures of one digest with one key differ.
TEST_F(EcdsaP256Test, TwoSignaturesOfOneDigestDiffer) {
    sig_ptr a(ecdsa_sign_digest(digest.data(), digest.size(), key.get()));
    sig_ptr b(ecdsa_sign_digest(digest.data(), digest.size(), key.get()));
    ASSERT_TRUE(a && b);
    // Two different random nonces give different points, so the r values differ.
    EXPECT_NE(BN_cmp(a->r, b->r), 0);
    EXPECT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), a.get(), key.get()), 1);
    EXPECT_EQ(ecdsa_verify_digest(digest.data(), digest.size(), b.get(), key.get()), 1);
}

}  // namespace
}  // namespace qel::lc
