/*
 * Tests the key-operation context layer across HKDF derivation, duplication, peer keys, sign and
 * verify, key generation and HMAC keys. HKDF results are checked against RFC 5869 vectors and a
 * direct hkdf() call, and the typed setters are compared with the textual controls. A test key
 * type from tables_with_toy stands in for real algorithms so that peer, duplication and failure
 * paths can be driven directly. Most checks clear the error queue before one call and then compare
 * the newest packed code, so each expectation sees only the record from that call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/fipsmodule/hkdf/hkdf.h"
#include "crypto/test_support/test_vectors.h"
#include "test_key_type.h"

namespace qel::lc {
namespace {

using testing::bytes;
using testing::toy_of;

// Lets unique_ptr release contexts through evp_pkey_ctx_free, so an ASSERT that leaves a test
// early still frees them.
struct ctx_deleter {
    void operator()(EVP_PKEY_CTX* ctx) const { evp_pkey_ctx_free(ctx); }
};
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ctx_deleter>;

// Failures are only recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value, so the caller always gets the pointer back, even a null one.
ctx_ptr hkdf_ctx() {
    ctx_ptr ctx(evp_pkey_ctx_new_id(evp_pkey_type::HKDF, nullptr));
    EXPECT_NE(ctx, nullptr);
    // The derive operation must be started before any HKDF control is accepted; Refusals shows
    // that a context without it refuses set_hkdf_md with NO_OPERATION_SET.
    EXPECT_EQ(evp_pkey_derive_init(ctx.get()), 1);
    return ctx;
}

// The requested length serves as both buffer size and in/out length, and the buffer is then cut to
// the reported length. For example, EXTRACT_ONLY with SHA-256 and a 64-byte request reports 32, so
// 32 bytes come back.
bytes derive(EVP_PKEY_CTX* ctx, std::size_t length) {
    bytes out(length);
    std::size_t out_len = length;
    EXPECT_EQ(evp_pkey_derive(ctx, out.data(), &out_len), 1);
    out.resize(out_len);
    return out;
}

// RFC 5869's vectors through the key-operation interface: once with the typed helpers in the
// three modes, once with the textual controls as a configuration file would give them.
TEST(HkdfOperation, Rfc5869Vectors) {
    // The vectors come from an installed package, so the test skips rather than fails when they
    // are absent.
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const std::pair<const char*, const EVP_MD*> files[] = {{"rfc-5869-HKDF-SHA1.txt", evp_sha1()},
                                                           {"rfc-5869-HKDF-SHA256.txt", evp_sha256()}};
    for (const auto& [file, md] : files) {
        // Each record supplies hex IKM, salt, info, PRK and OKM, plus a decimal output length L.
        for (const auto& rec : test_vectors::read_records(*dir / "KDF" / file)) {
            const bytes ikm = rec.hex("IKM"), salt = rec.hex("salt"), info = rec.hex("info");
            const bytes prk = rec.hex("PRK"), okm = rec.hex("OKM");
            const std::size_t length = rec.number("L");
            // Names the vector file and record line in any failure message from this iteration.
            SCOPED_TRACE(std::string(file) + " line " + std::to_string(rec.line));

            // With no mode set, the context runs extract then expand, taking IKM all the way to
            // OKM.
            ctx_ptr full = hkdf_ctx();
            ASSERT_EQ(evp_pkey_ctx_set_hkdf_md(full.get(), md), 1);
            ASSERT_EQ(evp_pkey_ctx_set1_hkdf_key(full.get(), ikm.data(), ikm.size()), 1);
            ASSERT_EQ(evp_pkey_ctx_set1_hkdf_salt(full.get(), salt.data(), salt.size()), 1);
            ASSERT_EQ(evp_pkey_ctx_add1_hkdf_info(full.get(), info.data(), info.size()), 1);
            EXPECT_EQ(derive(full.get(), length), okm);

            // EXTRACT_ONLY turns IKM and salt into the PRK; no info is given in this mode.
            ctx_ptr extract = hkdf_ctx();
            ASSERT_EQ(evp_pkey_ctx_set_hkdf_mode(extract.get(), evp_hkdf_mode::EXTRACT_ONLY), 1);
            ASSERT_EQ(evp_pkey_ctx_set_hkdf_md(extract.get(), md), 1);
            ASSERT_EQ(evp_pkey_ctx_set1_hkdf_key(extract.get(), ikm.data(), ikm.size()), 1);
            ASSERT_EQ(evp_pkey_ctx_set1_hkdf_salt(extract.get(), salt.data(), salt.size()), 1);
            std::size_t size = 0;
            // A null output buffer asks only for the size, which for extract equals the digest
            // size: 20 for SHA-1 and 32 for SHA-256.
            ASSERT_EQ(evp_pkey_derive(extract.get(), nullptr, &size), 1);
            EXPECT_EQ(size, EVP_MD_size(md));
            // 64 bytes is more than either digest size, so the comparison with PRK also checks
            // that derive reported exactly the PRK length.
            EXPECT_EQ(derive(extract.get(), 64), prk);

            ctx_ptr expand = hkdf_ctx();
            // Digest names are given as "sha1" and "SHA256". Refusals shows that "Sha256" is
            // refused, so only certain spellings are known.
            const std::string digest_name = md == evp_sha1() ? "sha1" : "SHA256";
            EXPECT_EQ(evp_pkey_ctx_ctrl_str(expand.get(), "mode", "EXPAND_ONLY"), 1);
            EXPECT_EQ(evp_pkey_ctx_ctrl_str(expand.get(), "md", digest_name.c_str()), 1);
            // In EXPAND_ONLY mode the key is the PRK, given here as the hex text straight from the
            // record.
            EXPECT_EQ(evp_pkey_ctx_ctrl_str(expand.get(), "hexkey", rec.text("PRK").c_str()), 1);
            // Vectors with empty info add no info control, so expansion runs with no info at all.
            if (!info.empty()) {
                EXPECT_EQ(evp_pkey_ctx_ctrl_str(expand.get(), "hexinfo", rec.text("info").c_str()), 1);
            }
            EXPECT_EQ(derive(expand.get(), length), okm);
        }
    }
}

// Two "info" controls append rather than replace: "ab" then "cd" must match a single hexinfo whose
// bytes spell "abcd". Plain "key" and "salt" text is used as raw bytes, which the direct hkdf call
// below confirms.
TEST(HkdfOperation, InfoAccumulatesAndTextValuesAreBytes) {
    ctx_ptr split = hkdf_ctx();
    ctx_ptr whole = hkdf_ctx();
    for (EVP_PKEY_CTX* ctx : {split.get(), whole.get()}) {
        ASSERT_EQ(evp_pkey_ctx_ctrl_str(ctx, "md", "SHA256"), 1);
        ASSERT_EQ(evp_pkey_ctx_ctrl_str(ctx, "key", "secret"), 1);
        ASSERT_EQ(evp_pkey_ctx_ctrl_str(ctx, "salt", "pepper"), 1);
    }
    EXPECT_EQ(evp_pkey_ctx_ctrl_str(split.get(), "info", "ab"), 1);
    EXPECT_EQ(evp_pkey_ctx_ctrl_str(split.get(), "info", "cd"), 1);
    EXPECT_EQ(evp_pkey_ctx_ctrl_str(whole.get(), "hexinfo", "61626364"), 1);
    // 42 bytes exceeds one 32-byte SHA-256 block, so expansion needs two rounds and both are
    // covered.
    const bytes out = derive(split.get(), 42);
    EXPECT_EQ(out, derive(whole.get(), 42));

    const std::string s = "secret", p = "pepper", i = "abcd";
    bytes expected(42);
    // The one-shot function takes output, length, digest, secret, salt and info in that order,
    // with the same strings as bytes.
    ASSERT_EQ(hkdf(expected.data(), expected.size(), evp_sha256(), reinterpret_cast<const std::uint8_t*>(s.data()),
                   s.size(), reinterpret_cast<const std::uint8_t*>(p.data()), p.size(),
                   reinterpret_cast<const std::uint8_t*>(i.data()), i.size()),
              1);
    EXPECT_EQ(out, expected);
}

// Each case runs one action on a new derive-ready HKDF context, then checks the return value and
// the newest EVP reason. A reason of 0 means the queue must stay empty.
TEST(HkdfOperation, Refusals) {
    struct refusal {
        const char* name;
        std::function<int(EVP_PKEY_CTX*)> act;
        int result;
        int reason;  // 0: no record
    };
    const std::uint8_t key[] = {1, 2, 3};
    // Unknown control names return -2, while bad values return 0. Mode and digest names must match
    // exactly. For evp_pkey_ctx_ctrl, naming a key type other than the context's or an operation
    // it is not in is refused with its own reason.
    const refusal cases[] = {
        {"extendable-output digest", [](EVP_PKEY_CTX* c) { return evp_pkey_ctx_set_hkdf_md(c, evp_shake128()); }, 0,
         evp_reason::INVALID_OPERATION},
        {"mode 3", [](EVP_PKEY_CTX* c) { return evp_pkey_ctx_set_hkdf_mode(c, 3); }, 0, evp_reason::INVALID_OPERATION},
        {"unknown mode name", [](EVP_PKEY_CTX* c) { return evp_pkey_ctx_ctrl_str(c, "mode", "extract_only"); }, 0, 0},
        {"unknown digest name", [](EVP_PKEY_CTX* c) { return evp_pkey_ctx_ctrl_str(c, "md", "Sha256"); }, 0,
         evp_reason::INVALID_DIGEST_TYPE},
        {"unknown control name", [](EVP_PKEY_CTX* c) { return evp_pkey_ctx_ctrl_str(c, "pepper", "x"); }, -2, 0},
        {"bad hex", [](EVP_PKEY_CTX* c) { return evp_pkey_ctx_ctrl_str(c, "hexkey", "0g"); }, 0, 0},
        {"derive without digest",
         [&](EVP_PKEY_CTX* c) {
             // The key is set but no digest is chosen, so a context starts with no default digest
             // and derive reports MISSING_PARAMETERS.
             evp_pkey_ctx_set1_hkdf_key(c, key, sizeof key);
             std::size_t n = 8;
             std::uint8_t out[8];
             return evp_pkey_derive(c, out, &n);
         },
         0, evp_reason::MISSING_PARAMETERS},
        {"derive without key",
         [](EVP_PKEY_CTX* c) {
             evp_pkey_ctx_set_hkdf_md(c, evp_sha256());
             std::size_t n = 8;
             std::uint8_t out[8];
             return evp_pkey_derive(c, out, &n);
         },
         0, evp_reason::NO_KEY_SET},
        {"extract into a short buffer",
         [&](EVP_PKEY_CTX* c) {
             evp_pkey_ctx_set_hkdf_mode(c, evp_hkdf_mode::EXTRACT_ONLY);
             evp_pkey_ctx_set_hkdf_md(c, evp_sha256());
             evp_pkey_ctx_set1_hkdf_key(c, key, sizeof key);
             // 31 bytes is one short of SHA-256's 32-byte PRK; extract refuses rather than
             // truncating.
             std::size_t n = 31;
             std::uint8_t out[31];
             return evp_pkey_derive(c, out, &n);
         },
         0, evp_reason::BUFFER_TOO_SMALL},
        {"command of another type", [](EVP_PKEY_CTX* c) { return evp_pkey_ctx_ctrl(c, -1, -1, 4097, 0, nullptr); }, 0,
         evp_reason::COMMAND_NOT_SUPPORTED},
        {"control for another key type",
         [](EVP_PKEY_CTX* c) { return evp_pkey_ctx_ctrl(c, evp_pkey_type::HMAC, -1, 4110, 0, nullptr); }, 0,
         evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE},
        {"control outside its operations",
         [](EVP_PKEY_CTX* c) { return evp_pkey_ctx_ctrl(c, -1, evp_pkey_op::TYPE_SIG, 4110, 0, nullptr); }, 0,
         evp_reason::INVALID_OPERATION},
    };
    for (const refusal& c : cases) {
        // A new context per case keeps earlier cases' settings from affecting this one.
        ctx_ptr ctx = hkdf_ctx();
        // Clearing first means the newest code below can only come from this case's action.
        err_clear_queue();
        EXPECT_EQ(c.act(ctx.get()), c.result) << c.name;
        // A nonzero reason is compared as an EVP-library code built by err_pack.
        EXPECT_EQ(err_peek_newest_code(), c.reason == 0 ? 0u : err_pack(lib::EVP, c.reason)) << c.name;
    }

    // Every control needs a started operation.
    ctx_ptr fresh(evp_pkey_ctx_new_id(evp_pkey_type::HKDF, nullptr));
    err_clear_queue();
    // This context was never given derive_init.
    EXPECT_EQ(evp_pkey_ctx_set_hkdf_md(fresh.get(), evp_sha256()), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::NO_OPERATION_SET));
}

TEST(KeyOperationContexts, UnknownIdentifier) {
    err_clear_queue();
    // An unknown type id gives no context and records UNSUPPORTED_ALGORITHM.
    EXPECT_EQ(evp_pkey_ctx_new_id(12345, nullptr), nullptr);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::UNSUPPORTED_ALGORITHM));
    const err_state* state = err_get_state();
    // state->top indexes the newest entry, whose data text names the refused id.
    EXPECT_STREQ(state->entries[state->top].data, "algorithm 12345");
    // A key without a type gives no context and no record.
    EVP_PKEY* empty = evp_pkey_new();
    err_clear_queue();
    // The key has no type set, so no context comes back and the queue stays empty.
    EXPECT_EQ(evp_pkey_ctx_for_key(empty, nullptr), nullptr);
    EXPECT_EQ(err_peek_newest_code(), 0u);
    evp_pkey_free(empty);
}

// A duplicate carries the configuration so far and then lives on its own; both can derive again.
TEST(KeyOperationContexts, DuplicateAndReuse) {
    ctx_ptr ctx = hkdf_ctx();
    ASSERT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), "md", "SHA256"), 1);
    ASSERT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), "key", "ikm"), 1);
    ASSERT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), "salt", "salt"), 1);
    ASSERT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), "info", "one"), 1);
    const bytes first = derive(ctx.get(), 32);
    // Deriving again gives the same bytes, so derive neither consumes nor changes the
    // configuration.
    EXPECT_EQ(derive(ctx.get(), 32), first);

    ctx_ptr dup(evp_pkey_ctx_dup(ctx.get()));
    ASSERT_NE(dup, nullptr);
    // The duplicate keeps the started derive operation and needs no new init.
    EXPECT_EQ(dup->operation, evp_pkey_op::DERIVE);
    EXPECT_EQ(derive(dup.get(), 32), first);
    // "two" is appended only to the original's info; the duplicate instead gets a new key, so both
    // now differ from first.
    ASSERT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), "info", "two"), 1);
    ASSERT_EQ(evp_pkey_ctx_ctrl_str(dup.get(), "key", "other"), 1);
    const bytes changed = derive(ctx.get(), 32);
    EXPECT_NE(changed, first);
    EXPECT_NE(derive(dup.get(), 32), first);
    ctx.reset();
    // The duplicate owns its copy of the info after the original is gone.
    ASSERT_EQ(evp_pkey_ctx_ctrl_str(dup.get(), "key", "ikm"), 1);
    EXPECT_EQ(derive(dup.get(), 32), first);
}

TEST(KeyOperationContexts, DuplicateHoldsItsOwnKeyReferences) {
    // The third argument is a parameter compared between keys: Peers gives DIFFERENT_PARAMETERS
    // when it differs, 1 against 2.
    EVP_PKEY* key = testing::new_toy_key({1}, {2}, 1);
    EVP_PKEY* peer = testing::new_toy_key({5, 6}, {}, 1);
    ctx_ptr ctx(evp_pkey_ctx_new_internal(testing::tables_with_toy(), key, nullptr, -1));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(evp_pkey_derive_init(ctx.get()), 1);
    ASSERT_EQ(evp_pkey_derive_set_peer(ctx.get(), peer), 1);
    // The peer is freed right after being set, so the context must hold its own reference.
    evp_pkey_free(peer);
    ctx_ptr dup(evp_pkey_ctx_dup(ctx.get()));
    // Both the original context and the caller's key are gone before the duplicate is used, yet it
    // still derives the peer's bytes and reports the key's public value {1}.
    ctx.reset();
    evp_pkey_free(key);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(derive(dup.get(), 2), (bytes{5, 6}));
    EXPECT_EQ(toy_of(evp_pkey_ctx_get0_pkey(dup.get()))->pub, (bytes{1}));

    // The flag is global and makes copying a test key fail, so dup returns null with PASSED_ON. It
    // is reset afterward so later tests copy normally.
    testing::toy_copy_fails = true;
    err_clear_queue();
    EXPECT_EQ(evp_pkey_ctx_dup(dup.get()), nullptr);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::PASSED_ON));
    testing::toy_copy_fails = false;
}

TEST(KeyOperationContexts, Peers) {
    EVP_PKEY* key = testing::new_toy_key({1}, {2}, 1);
    EVP_PKEY* first = testing::new_toy_key({3}, {}, 1);
    EVP_PKEY* second = testing::new_toy_key({4}, {}, 1);
    EVP_PKEY* other_group = testing::new_toy_key({5}, {}, 2);
    // An HMAC key with a type but no key data, used only to fail the type check.
    EVP_PKEY* hmac = evp_pkey_new();
    evp_pkey_set_type(hmac, evp_pkey_type::HMAC);
    ctx_ptr ctx(evp_pkey_ctx_new_internal(testing::tables_with_toy(), key, nullptr, -1));

    err_clear_queue();
    // Checks run in order: the operation must be started, then the peer must share the key type,
    // then the same parameter.
    EXPECT_EQ(evp_pkey_derive_set_peer(ctx.get(), first), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::OPERATION_NOT_INITIALIZED));
    ASSERT_EQ(evp_pkey_derive_init(ctx.get()), 1);
    EXPECT_EQ(evp_pkey_derive_set_peer(ctx.get(), hmac), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::DIFFERENT_KEY_TYPES));
    EXPECT_EQ(evp_pkey_derive_set_peer(ctx.get(), other_group), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::DIFFERENT_PARAMETERS));
    EXPECT_EQ(evp_pkey_derive_set_peer(ctx.get(), first), 1);
    EXPECT_EQ(derive(ctx.get(), 1), (bytes{3}));
    // Setting a second peer replaces the first, and derive follows the new peer.
    EXPECT_EQ(evp_pkey_derive_set_peer(ctx.get(), second), 1);
    EXPECT_EQ(derive(ctx.get(), 1), (bytes{4}));
    // The context is released before the keys it references are freed.
    ctx.reset();
    for (EVP_PKEY* k : {key, first, second, other_group, hmac}) evp_pkey_free(k);
}

TEST(KeyOperationContexts, SigningNeedsItsOperationAndLength) {
    EVP_PKEY* key = testing::new_toy_key({1}, {2}, 1);
    ctx_ptr ctx(evp_pkey_ctx_new_internal(testing::tables_with_toy(), key, nullptr, -1));
    // The context keeps its own reference, so the caller's key can be freed at once and signing
    // still works.
    evp_pkey_free(key);
    const std::uint8_t digest[32] = {};
    std::uint8_t sig[32];
    std::size_t sig_len = sizeof sig;
    err_clear_queue();
    ASSERT_EQ(evp_pkey_verify_init(ctx.get()), 1);
    // The context is in verify mode, so signing is refused until sign_init.
    EXPECT_EQ(evp_pkey_sign(ctx.get(), sig, &sig_len, digest, sizeof digest), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::OPERATION_NOT_INITIALIZED));
    ASSERT_EQ(evp_pkey_sign_init(ctx.get()), 1);
    // A null length pointer is rejected with the common NULL_ARGUMENT code, not an EVP reason.
    EXPECT_EQ(evp_pkey_sign(ctx.get(), sig, nullptr, digest, sizeof digest), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::COMMON, reason::NULL_ARGUMENT));
    // Signing does not end the operation: the context signs again.
    EXPECT_EQ(evp_pkey_sign(ctx.get(), sig, &sig_len, digest, sizeof digest), 1);
    EXPECT_EQ(evp_pkey_sign(ctx.get(), sig, &sig_len, digest, sizeof digest), 1);
    // The same context switches to verify and checks the signature of length sig_len made above.
    ASSERT_EQ(evp_pkey_verify_init(ctx.get()), 1);
    EXPECT_EQ(evp_pkey_verify(ctx.get(), sig, sig_len, digest, sizeof digest), 1);
    // Flipping one bit must make verification return 0.
    sig[0] ^= 1;
    EXPECT_EQ(evp_pkey_verify(ctx.get(), sig, sig_len, digest, sizeof digest), 0);
}

// A failed generation frees only a key it made itself: the caller's key stays valid and unchanged
// in the caller's hands.
TEST(KeyOperationContexts, FailedGenerationLeavesTheCallersKey) {
    // Built from a type id with no key, as generation requires.
    ctx_ptr ctx(evp_pkey_ctx_new_internal(testing::tables_with_toy(), nullptr, nullptr, testing::TOY_TYPE));
    ASSERT_EQ(evp_pkey_keygen_init(ctx.get()), 1);
    // This test control makes the next key generations fail.
    ASSERT_EQ(evp_pkey_ctx_ctrl(ctx.get(), -1, -1, testing::TOY_CTRL_FAIL_KEYGEN, 0, nullptr), 1);

    EVP_PKEY* mine = testing::new_toy_key({8, 8}, {9}, 3);
    // The slot starts out holding the caller's key, which a successful generation could fill.
    EVP_PKEY* slot = mine;
    EXPECT_EQ(evp_pkey_keygen(ctx.get(), &slot), 0);
    EXPECT_EQ(slot, mine);
    // A reference count of 1 shows the key was neither freed nor given an extra reference, and its
    // type and contents are unchanged.
    EXPECT_EQ(mine->ref_count, 1u);
    EXPECT_EQ(evp_pkey_id(mine), testing::TOY_TYPE);
    EXPECT_EQ(toy_of(mine)->pub, (bytes{8, 8}));
    evp_pkey_free(mine);

    // With an empty slot, a failed generation leaves it null rather than returning a partial key.
    EVP_PKEY* made = nullptr;
    EXPECT_EQ(evp_pkey_keygen(ctx.get(), &made), 0);
    EXPECT_EQ(made, nullptr);
}

TEST(HmacOperation, KeyGeneration) {
    struct gen {
        const char* name;
        const char* value;
        int control_result;
        bytes key;
    };
    // hexkey accepts mixed-case digits. The last row sets no control, so control_result is unused
    // and generation gives an empty key.
    const gen cases[] = {
        {"hexkey", "0a0B", 1, {0x0a, 0x0b}},
        {"key", "abc", 1, {'a', 'b', 'c'}},
        {nullptr, nullptr, 0, {}},  // no key set: an empty key
    };
    for (const gen& g : cases) {
        ctx_ptr ctx(evp_pkey_ctx_new_id(evp_pkey_type::HMAC, nullptr));
        ASSERT_EQ(evp_pkey_keygen_init(ctx.get()), 1);
        if (g.name != nullptr) {
            EXPECT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), g.name, g.value), g.control_result);
        }
        EVP_PKEY* key = nullptr;
        ASSERT_EQ(evp_pkey_keygen(ctx.get(), &key), 1);
        EXPECT_EQ(evp_pkey_id(key), evp_pkey_type::HMAC);
        // An HMAC key's data is an hmac_key record holding the key bytes and length.
        const auto* record = static_cast<const hmac_key*>(key->key_data);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(bytes(record->key, record->key + record->key_len), g.key);
        evp_pkey_free(key);
    }

    ctx_ptr ctx(evp_pkey_ctx_new_id(evp_pkey_type::HMAC, nullptr));
    ASSERT_EQ(evp_pkey_keygen_init(ctx.get()), 1);
    // 32767 bytes is the largest key accepted; 32768 is refused with -2.
    const bytes longest(32767, 0x5a);
    EXPECT_EQ(evp_pkey_ctx_ctrl(ctx.get(), -1, -1, evp_pkey_ctrl::HMAC_KEYGEN_KEY, 32767,
                                const_cast<std::uint8_t*>(longest.data())),
              1);
    EXPECT_EQ(evp_pkey_ctx_ctrl(ctx.get(), -1, -1, evp_pkey_ctrl::HMAC_KEYGEN_KEY, 32768,
                                const_cast<std::uint8_t*>(longest.data())),
              -2);
    // A text longer than a value may be is refused, not cut to another key.
    const std::string too_long(32768, 'k');
    // A 32768-character text is refused with -2, not cut down to a shorter key.
    EXPECT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), "key", too_long.c_str()), -2);
    // A null text value returns 0, unlike the -2 for a value that is too long.
    EXPECT_EQ(evp_pkey_ctx_ctrl_str(ctx.get(), "key", nullptr), 0);
}

}  // namespace
}  // namespace qel::lc
