// The ML-DSA key type through the key layer: Wycheproof keys and signatures through
// SubjectPublicKeyInfo and PKCS#8 and digest verification, generation and message signing through
// contexts, the mu operations' refusals, the three private-key forms, and context copies.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <string>

#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/fipsmodule/mldsa/pqdsa.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/digest.h"
#include "test_key_type.h"

namespace qel::lc {
namespace {

using bytes = std::vector<std::uint8_t>;
using test_vectors::from_hex;

using testing::ctx_ptr;
using testing::key_ptr;

// Holds the digest context by value, zeroed on construction and cleaned up in the destructor, so
// the helpers below release it on every return path, including the early returns in
// verify_message.
struct md_ctx {
    EVP_MD_CTX ctx;
    md_ctx() { evp_md_ctx_zero(&ctx); }
    ~md_ctx() { EVP_MD_CTX_cleanup(&ctx); }
    EVP_MD_CTX* get() { return &ctx; }
};

// Wraps the vector in a CBS view without copying and hands it to the private-key parser (which the
// tests feed PKCS#8) or the public-key parser; a null result becomes an empty key_ptr that tests
// compare against nullptr.
key_ptr parse(bool private_key, const bytes& der) {
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    return key_ptr(private_key ? evp_parse_private_key_der(&cbs) : evp_parse_public_key_der(&cbs));
}

// Builds into a growable CBB and returns an empty vector when the encoder fails, which is how
// PrivateKeyForms detects a refused encoding; the CBB is released on both paths.
bytes encode(int (*encoder)(CBB*, const EVP_PKEY*), const EVP_PKEY* key) {
    CBB cbb;
    cbb_zero(&cbb);
    EXPECT_EQ(cbb_init_growable(&cbb, 64), 1);
    const int ok = encoder(&cbb, key);
    bytes out = ok ? bytes(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb)) : bytes();
    CBB_cleanup(&cbb);
    return out;
}

// Uses the two-call pattern: the first call with a null buffer asks for the length, and a failure
// there yields an empty vector that tests compare like any other value.
bytes raw(int (*getter)(const EVP_PKEY*, std::uint8_t*, std::size_t*), const EVP_PKEY* key) {
    std::size_t length = 0;
    if (!getter(key, nullptr, &length)) return {};
    bytes out(length);
    EXPECT_EQ(getter(key, out.data(), &length), 1);
    return out;
}

/** A PKCS#8 PrivateKeyInfo of the set whose privateKey OCTET STRING holds `inner`. */
bytes pkcs8_of(const pqdsa_params* params, const bytes& inner) {
    // Passes no algorithm parameters and no public key, so between cases only the private-key
    // contents differ.
    CBB cbb;
    cbb_zero(&cbb);
    EXPECT_EQ(cbb_init_growable(&cbb, 64), 1);
    EXPECT_EQ(evp_marshal_pkcs8(&cbb, params->oid, params->oid_len, nullptr, 0, inner.data(), inner.size(), nullptr, 0),
              1);
    bytes out(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    return out;
}

/** DER of one element with a short- or two-byte length. */
bytes element(std::uint8_t tag, const bytes& contents) {
    // Contents must stay below 65536 bytes, since at most two length bytes are written; for
    // example a 32-byte seed under tag 0x04 gives 04 20 followed by the seed, and 4032 bytes give
    // 04 82 0F C0.
    const std::size_t n = contents.size();
    bytes out = n < 128 ? bytes{tag, static_cast<std::uint8_t>(n)}
                        : bytes{tag, 0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.reserve(out.size() + n);
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// Takes the first vector by value, so the caller's copy is left unchanged; PrivateKeyForms uses it
// to join two OCTET STRINGs into SEQUENCE contents.
bytes concat_of(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sends the context as a CBS pointer through the generic control call for the PQDSA key type and
// returns its result unchanged; the 256-byte refusal case expects 0 from it.
int set_context(EVP_PKEY_CTX* ctx, const bytes& context) {
    CBS view;
    cbs_init_view(&view, context.data(), context.size());
    return evp_pkey_ctx_ctrl(ctx, evp_pkey_type::PQDSA, -1, evp_pkey_ctrl::SET_CONTEXT, 0, &view);
}

// Returns -1 when setup fails, kept apart from 0 for a rejected signature; an empty context skips
// the control call, so "no context" and "empty context" take the same path.
int verify_message(EVP_PKEY* key, const bytes& sig, const bytes& msg, const bytes& context) {
    md_ctx md;
    EVP_PKEY_CTX* pctx = nullptr;
    if (!evp_digest_verify_init(md.get(), &pctx, nullptr, nullptr, key)) return -1;
    if (!context.empty() && !set_context(pctx, context)) return -1;
    return evp_digest_verify_oneshot(md.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

// Queries the signature length with a null buffer, signs into a buffer of that size, then shrinks
// it to the length the second call reports.
bytes sign_message(EVP_PKEY* key, const bytes& msg, const bytes& context) {
    md_ctx md;
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(evp_digest_sign_init(md.get(), &pctx, nullptr, nullptr, key), 1);
    if (!context.empty()) {
        EXPECT_EQ(set_context(pctx, context), 1);
    }
    std::size_t length = 0;
    EXPECT_EQ(evp_digest_sign_oneshot(md.get(), nullptr, &length, msg.data(), msg.size()), 1);
    bytes sig(length);
    EXPECT_EQ(evp_digest_sign_oneshot(md.get(), sig.data(), &length, msg.data(), msg.size()), 1);
    sig.resize(length);
    return sig;
}

// Returns JSON null when no vector directory is configured, which each test turns into a skip; a
// malformed file makes nlohmann::json::parse throw.
nlohmann::json load(const char* file) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) return nullptr;
    std::ifstream in(*dir / file);
    return nlohmann::json::parse(in);
}

TEST(PqdsaKeys, WycheproofSignaturesThroughSubjectPublicKeyInfo) {
    for (const char* file : {"mldsa_44_verify_test.json", "mldsa_65_verify_test.json", "mldsa_87_verify_test.json"}) {
        const auto doc = load(file);
        if (doc.is_null()) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
        for (const auto& group : doc["testGroups"]) {
            const bytes raw_public = from_hex(group["publicKey"]);
            // Clears the error queue first so that err_peek_newest_code below sees only what this
            // parse reported.
            err_clear_queue();
            key_ptr key = parse(false, from_hex(group["publicKeyDer"]));
            const pqdsa_params* params = nullptr;
            // Picks the parameter set by raw public-key length; if two sets matched, the later NID
            // would win.
            for (const int nid : {994, 995, 996}) {
                if (pqdsa_params_by_nid(nid)->public_key_len == raw_public.size()) params = pqdsa_params_by_nid(nid);
            }
            // No set has this length, so the parser is expected to have refused the key.
            if (params == nullptr) {
                // A key of the wrong length for the OID's set is refused by length.
                EXPECT_EQ(key, nullptr) << file;
                EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, pqdsa_reason::INVALID_LENGTH)) << file;
                continue;
            }
            ASSERT_NE(key, nullptr) << file;
            EXPECT_EQ(raw(pqdsa_asn1_meth.get_raw_public, key.get()), raw_public);
            // The key's reported size is the set's signature length.
            EXPECT_EQ(evp_pkey_size(key.get()), static_cast<int>(params->signature_len));
            for (const auto& t : group["tests"]) {
                const std::string id = std::string(file) + " tcId " + std::to_string(t["tcId"].get<int>());
                const bytes msg = from_hex(t["msg"]), sig = from_hex(t["sig"]);
                // A test without "ctx" verifies with an empty context, which verify_message treats
                // as no context at all.
                const bytes context = t.contains("ctx") ? from_hex(t["ctx"]) : bytes();
                const int got = verify_message(key.get(), sig, msg, context);
                // Comparing booleans counts a -1 setup failure as a rejection, which passes
                // invalid cases and fails valid ones.
                EXPECT_EQ(got == 1, t["result"] == "valid") << id;
            }
        }
    }
}

TEST(PqdsaKeys, WycheproofSeedKeysThroughPkcs8) {
    const auto doc = load("mldsa_65_sign_seed_test.json");
    if (doc.is_null()) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    for (const auto& group : doc["testGroups"]) {
        // Groups whose seed has the wrong length publish no container.
        if (!group.contains("privateKeyPkcs8") || group["privateKeyPkcs8"] == "") continue;
        const bytes der = from_hex(group["privateKeyPkcs8"]);
        key_ptr key = parse(true, der);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(raw(pqdsa_asn1_meth.get_raw_public, key.get()), from_hex(group["publicKey"]));
        EXPECT_EQ(raw(pqdsa_asn1_meth.get_private_seed, key.get()), from_hex(group["privateSeed"]));
        // Written back in the same seed form.
        EXPECT_EQ(encode(pqdsa_asn1_meth.encode_private_der, key.get()), der);
        const bytes msg = {'m', 's', 'g'}, context = {1, 2, 3};
        // Signing and verifying with a non-empty context checks that a key loaded from the seed
        // form can do both.
        EXPECT_EQ(verify_message(key.get(), sign_message(key.get(), msg, context), msg, context), 1);
    }
}

// Keeps the generated key next to its parameter row so tests can check sizes against the set.
struct generated {
    key_ptr key;
    const pqdsa_params* params;
};

// Keygen runs from a template key that carries only the parameter set; the new key is written to
// out and owned by the returned key_ptr, which stays null if generation failed.
generated generate(int nid) {
    key_ptr templ(evp_pkey_new());
    EXPECT_EQ(evp_pkey_assign_pqdsa(templ.get(), nid), 1);
    ctx_ptr ctx(evp_pkey_ctx_for_key(templ.get(), nullptr));
    EXPECT_EQ(evp_pkey_keygen_init(ctx.get()), 1);
    EVP_PKEY* out = nullptr;
    EXPECT_EQ(evp_pkey_keygen(ctx.get(), &out), 1);
    return {key_ptr(out), pqdsa_params_by_nid(nid)};
}

TEST(PqdsaKeys, GeneratedKeysSignMessagesUnderTheirContextString) {
    for (const int nid : {994, 995, 996}) {
        generated g = generate(nid);
        ASSERT_NE(g.key, nullptr);
        EXPECT_EQ(evp_pkey_id(g.key.get()), evp_pkey_type::PQDSA);
        EXPECT_EQ(evp_pkey_bits(g.key.get()), static_cast<int>(8 * g.params->public_key_len));
        const bytes msg(100, 0x42), context = {'v', 'a', 'r', 'n'};
        const bytes sig = sign_message(g.key.get(), msg, context);
        ASSERT_EQ(sig.size(), g.params->signature_len);
        EXPECT_EQ(verify_message(g.key.get(), sig, msg, context), 1) << nid;
        // The same signature checked without the context must fail, showing that the context
        // string is bound into the signature.
        EXPECT_EQ(verify_message(g.key.get(), sig, msg, {}), 0) << nid;
        bytes bad = sig;
        // Flipping one bit of byte 10 must make an otherwise valid signature fail.
        bad[10] ^= 1;
        EXPECT_EQ(verify_message(g.key.get(), bad, msg, context), 0) << nid;

        // The public half alone verifies but cannot sign.
        key_ptr public_only = parse(false, encode(pqdsa_asn1_meth.encode_public_der, g.key.get()));
        ASSERT_NE(public_only, nullptr);
        EXPECT_EQ(pqdsa_asn1_meth.compare_public(public_only.get(), g.key.get()), 1);
        EXPECT_EQ(verify_message(public_only.get(), sig, msg, context), 1) << nid;
        md_ctx md;
        // Sign init succeeds on a public-only key; the refusal comes only at the sign call.
        ASSERT_EQ(evp_digest_sign_init(md.get(), nullptr, nullptr, nullptr, public_only.get()), 1);
        // The buffer is exactly the signature length, so a too-small buffer cannot be the reason
        // for the failure.
        std::size_t length = sig.size();
        bytes out(length);
        err_clear_queue();
        EXPECT_EQ(evp_digest_sign_oneshot(md.get(), out.data(), &length, msg.data(), msg.size()), 0);
        EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::NO_KEY_SET));
    }
}

TEST(PqdsaKeys, MuOperationsAndRefusals) {
    generated g = generate(994);
    ASSERT_NE(g.key, nullptr);
    const bytes mu(64, 0x17), short_mu(63, 0x17);
    auto sign_ctx = [&] {
        ctx_ptr ctx(evp_pkey_ctx_for_key(g.key.get(), nullptr));
        EXPECT_EQ(evp_pkey_sign_init(ctx.get()), 1);
        return ctx;
    };
    {
        ctx_ptr ctx = sign_ctx();
        std::size_t length = 0;
        // A null output buffer asks only for the length; the raw sign call takes the 64-byte mu
        // directly rather than a message.
        ASSERT_EQ(evp_pkey_sign(ctx.get(), nullptr, &length, mu.data(), mu.size()), 1);
        EXPECT_EQ(length, 2420u);
        bytes sig(length);
        ASSERT_EQ(evp_pkey_sign(ctx.get(), sig.data(), &length, mu.data(), mu.size()), 1);
        ctx_ptr verify_ctx(evp_pkey_ctx_for_key(g.key.get(), nullptr));
        ASSERT_EQ(evp_pkey_verify_init(verify_ctx.get()), 1);
        EXPECT_EQ(evp_pkey_verify(verify_ctx.get(), sig.data(), sig.size(), mu.data(), mu.size()), 1);
        err_clear_queue();
        // A signature one byte short is rejected with BAD_SIGNATURE and not merely with 0.
        EXPECT_EQ(evp_pkey_verify(verify_ctx.get(), sig.data(), sig.size() - 1, mu.data(), mu.size()), 0);
        EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, pqdsa_reason::BAD_SIGNATURE));
    }
    // Each refusal pairs an action on a fresh signing context with the exact error code it must
    // leave as the newest entry.
    struct refusal {
        const char* name;
        std::function<int(EVP_PKEY_CTX*)> act;
        std::uint32_t code;
    };
    // Every case shares this output buffer, sized to the length the query above returned.
    bytes sig(2420);
    const refusal cases[] = {
        {"63-byte mu",
         [&](EVP_PKEY_CTX* c) {
             std::size_t n = sig.size();
             return evp_pkey_sign(c, sig.data(), &n, short_mu.data(), short_mu.size());
         },
         err_pack(lib::EVP, pqdsa_reason::INVALID_LENGTH)},
        {"mu with a context string",
         [&](EVP_PKEY_CTX* c) {
             // The result of set_context is ignored here; the refusal must come from the mu sign
             // call that follows.
             set_context(c, {1});
             std::size_t n = sig.size();
             return evp_pkey_sign(c, sig.data(), &n, mu.data(), mu.size());
         },
         err_pack(lib::EVP, evp_reason::INVALID_OPERATION)},
        {"short signature buffer",
         [&](EVP_PKEY_CTX* c) {
             // One byte below the signature length must give BUFFER_TOO_SMALL.
             std::size_t n = sig.size() - 1;
             return evp_pkey_sign(c, sig.data(), &n, mu.data(), mu.size());
         },
         err_pack(lib::EVP, evp_reason::BUFFER_TOO_SMALL)},
        {"no length pointer", [&](EVP_PKEY_CTX* c) { return evp_pkey_sign(c, sig.data(), nullptr, mu.data(), 64); },
         err_pack(lib::COMMON, reason::NULL_ARGUMENT)},
        {"256-byte context string", [&](EVP_PKEY_CTX* c) { return set_context(c, bytes(256, 1)); },
         err_pack(lib::EVP, pqdsa_reason::INVALID_CONTEXT_OR_SEED)},
        {"a digest", [&](EVP_PKEY_CTX* c) { return evp_pkey_ctx_set_signature_digest(c, evp_sha256()); },
         err_pack(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED)},
    };
    // A new context per case keeps a context string or other state set by one case from reaching
    // the next.
    for (const refusal& c : cases) {
        ctx_ptr ctx = sign_ctx();
        err_clear_queue();
        EXPECT_EQ(c.act(ctx.get()), 0) << c.name;
        EXPECT_EQ(err_peek_newest_code(), c.code) << c.name;
    }
    const bytes msg = {1, 2, 3};
    // The message-signing path must reject a truncated signature with the same code as the raw mu
    // path.
    bytes truncated = sign_message(g.key.get(), msg, {});
    truncated.pop_back();
    err_clear_queue();
    EXPECT_EQ(verify_message(g.key.get(), truncated, msg, {}), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, pqdsa_reason::BAD_SIGNATURE));
}

TEST(PqdsaKeys, PrivateKeyForms) {
    generated g = generate(995);
    // A second key of the same set supplies a seed that does not match the first key's expanded
    // key.
    generated other = generate(995);
    ASSERT_NE(g.key, nullptr);
    const bytes seed = raw(pqdsa_asn1_meth.get_private_seed, g.key.get());
    const bytes expanded = raw(pqdsa_asn1_meth.get_raw_private, g.key.get());
    const bytes other_seed = raw(pqdsa_asn1_meth.get_private_seed, other.key.get());
    ASSERT_EQ(seed.size(), 32u);
    ASSERT_EQ(expanded.size(), 4032u);

    // The expanded key alone: the public key is rebuilt, the raw key reads back, but without its
    // seed it has no PKCS#8 form.
    key_ptr from_expanded = parse(true, pkcs8_of(g.params, element(0x04, expanded)));
    ASSERT_NE(from_expanded, nullptr);
    EXPECT_EQ(pqdsa_asn1_meth.compare_public(from_expanded.get(), g.key.get()), 1);
    EXPECT_EQ(raw(pqdsa_asn1_meth.get_raw_private, from_expanded.get()), expanded);
    // Clears the queue so the code checked below comes from the encoder's refusal.
    err_clear_queue();
    EXPECT_TRUE(encode(pqdsa_asn1_meth.encode_private_der, from_expanded.get()).empty());
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, pqdsa_reason::NOT_A_PRIVATE_KEY));
    const bytes msg = {9};
    // A key loaded from the expanded form alone still signs, and the original key verifies the
    // result.
    EXPECT_EQ(verify_message(g.key.get(), sign_message(from_expanded.get(), msg, {}), msg, {}), 1);

    struct form {
        const char* name;
        bytes inner;
        std::uint32_t code;  // 0: accepted
    };
    bytes tampered = expanded;
    tampered[3000] ^= 1;  // inside t0
    // Each inner form goes into the same PKCS#8 wrapper; the tags used are SEQUENCE 0x30, OCTET
    // STRING 0x04, context-specific primitive 0x80 and INTEGER 0x02.
    const form forms[] = {
        {"seed and its expanded key", element(0x30, concat_of(element(0x04, seed), element(0x04, expanded))), 0},
        {"seed and another key's expanded key",
         element(0x30, concat_of(element(0x04, other_seed), element(0x04, expanded))),
         err_pack(lib::EVP, evp_reason::DECODE_ERROR)},
        {"31-byte seed", element(0x80, bytes(seed.begin(), seed.end() - 1)),
         err_pack(lib::EVP, pqdsa_reason::INVALID_LENGTH)},
        {"inconsistent expanded key", element(0x04, tampered), err_pack(lib::EVP, evp_reason::DECODE_ERROR)},
        {"an INTEGER", element(0x02, {1}), err_pack(lib::EVP, evp_reason::DECODE_ERROR)},
    };
    for (const form& f : forms) {
        err_clear_queue();
        key_ptr key = parse(true, pkcs8_of(g.params, f.inner));
        // A key must come back exactly when the form is expected to be accepted.
        EXPECT_EQ(key != nullptr, f.code == 0) << f.name;
        if (f.code != 0) {
            EXPECT_EQ(err_peek_newest_code(), f.code) << f.name;
        } else if (key != nullptr) {
            EXPECT_EQ(pqdsa_asn1_meth.compare_public(key.get(), g.key.get()), 1) << f.name;
            // An accepted form must read back the original seed, not only the same public key.
            EXPECT_EQ(raw(pqdsa_asn1_meth.get_private_seed, key.get()), seed) << f.name;
        }
    }
}

TEST(PqdsaKeys, ContextCopyKeepsTheContextString) {
    generated g = generate(994);
    ASSERT_NE(g.key, nullptr);
    ctx_ptr ctx(evp_pkey_ctx_for_key(g.key.get(), nullptr));
    ASSERT_EQ(evp_pkey_sign_init(ctx.get()), 1);
    const bytes context = {'c', 't', 'x'};
    ASSERT_EQ(set_context(ctx.get(), context), 1);
    // The copy is made after the context string is set, so reading it back from the copy shows it
    // was carried over.
    ctx_ptr copy(evp_pkey_ctx_dup(ctx.get()));
    ASSERT_NE(copy, nullptr);
    CBS read_back;
    ASSERT_EQ(evp_pkey_ctx_ctrl(copy.get(), -1, -1, evp_pkey_ctrl::GET_CONTEXT, 0, &read_back), 1);
    EXPECT_EQ(bytes(cbs_data_ptr(&read_back), cbs_data_ptr(&read_back) + cbs_remaining_len(&read_back)), context);
    const bytes msg = {4, 5, 6};
    std::size_t length = 2420;
    bytes sig(length);
    // Calls the copy's sign_message directly, skipping the digest-sign wrapper, so that only the
    // copied context state decides which context is signed under.
    ASSERT_EQ(copy->methods->sign_message(copy.get(), sig.data(), &length, msg.data(), msg.size()), 1);
    EXPECT_EQ(verify_message(g.key.get(), sig, msg, context), 1);
    // Failing without the context confirms that the copy signed under the context string and not
    // an empty one.
    EXPECT_EQ(verify_message(g.key.get(), sig, msg, {}), 0);
}

}  // namespace
}  // namespace qel::lc
