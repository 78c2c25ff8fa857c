// The KEM key type through the key layer: Wycheproof's ML-KEM cases through key generation from a
// seed and decapsulation on contexts, encapsulation to imported public keys, SubjectPublicKeyInfo
// and PKCS#8 round trips in both private forms, refusals of bad keys, and the slots' refusals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <string>

#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/fipsmodule/kem/kem.h"
#include "crypto/test_support/test_vectors.h"
#include "test_key_type.h"

namespace qel::lc {
namespace {

using bytes = std::vector<std::uint8_t>;
using test_vectors::from_hex;
using testing::encode_with;

using testing::ctx_ptr;
using testing::key_ptr;

// The three ML-KEM sets in ascending order. GeneratedKeysRoundTripPerSet compares each set's key
// with the key of the set before it.
constexpr int SETS[] = {NID_MLKEM512, NID_MLKEM768, NID_MLKEM1024};

// Returns a null JSON value when no Wycheproof directory is configured, which callers turn into a
// skip. Otherwise it parses the named file from that directory, and nlohmann's parse throws if the
// file is missing or malformed.
nlohmann::json load(const char* file) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) return nullptr;
    std::ifstream in(*dir / file);
    return nlohmann::json::parse(in);
}

// Maps a parameterSet name to its set identifier, or to 0 for any other name, which the caller
// asserts against.
int nid_named(const std::string& name) {
    if (name == "ML-KEM-512") return NID_MLKEM512;
    if (name == "ML-KEM-768") return NID_MLKEM768;
    if (name == "ML-KEM-1024") return NID_MLKEM1024;
    return 0;
}

// Shorthands for the newest queued error and for an EVP-library code with a given reason. Every
// refusal check compares one with the other.
std::uint32_t newest_error() { return err_peek_newest_code(); }
std::uint32_t evp_error(int reason) { return err_pack(lib::EVP, reason); }

/** A keyless key-generation context for the set `nid`. */
ctx_ptr keygen_context(int nid) {
    // EXPECT rather than ASSERT: a failure is recorded, but the context is still returned, so a
    // broken context shows up again in the caller's later checks.
    ctx_ptr ctx(evp_pkey_ctx_new_id(evp_pkey_type::KEM, nullptr));
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(evp_pkey_keygen_init(ctx.get()), 1);
    EXPECT_EQ(evp_pkey_ctx_kem_set_params(ctx.get(), nid), 1);
    return ctx;
}

/** The key generated from `seed` through a context's seed slot; NULL when the slot refuses. */
key_ptr from_seed(int nid, bytes seed) {
    // The seed slot is called directly through the context's methods, with length carrying the
    // seed size in. When the slot refuses, for example a seed of the wrong length, the function
    // returns null and leaves the refusal's reason queued for the caller to check.
    ctx_ptr ctx = keygen_context(nid);
    key_ptr key(evp_pkey_new());
    std::size_t length = seed.size();
    if (!ctx->methods->generate_key_from_seed(ctx.get(), key.get(), seed.data(), &length)) return nullptr;
    return key;
}

// Generates a fresh random key through the ordinary keygen call. If keygen fails, out stays null
// and the returned key_ptr is empty.
key_ptr generated(int nid) {
    ctx_ptr ctx = keygen_context(nid);
    EVP_PKEY* out = nullptr;
    EXPECT_EQ(evp_pkey_keygen(ctx.get(), &out), 1);
    return key_ptr(out);
}

// Uses two calls: one with a null buffer to learn the length, then one with a buffer of that size.
// A failure of either call gives an empty vector, so to callers a refusal looks like an empty
// value.
bytes raw(int (*getter)(const EVP_PKEY*, std::uint8_t*, std::size_t*), const EVP_PKEY* key) {
    std::size_t length = 0;
    if (!getter(key, nullptr, &length)) return {};
    bytes out(length);
    if (!getter(key, out.data(), &length)) return {};
    return out;
}

// Parses der as PKCS#8 when private_key is true, otherwise as SubjectPublicKeyInfo. The CBS is
// only a view, so der must outlive the call.
key_ptr parse(bool private_key, const bytes& der) {
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    return key_ptr(private_key ? evp_parse_private_key_der(&cbs) : evp_parse_public_key_der(&cbs));
}

struct encapsulation {
    bytes ciphertext, secret;
};

/** Encapsulation to `key` through a context; empty on failure. */
encapsulation encapsulate(EVP_PKEY* key) {
    // The first call, with null outputs, only fills in the two lengths. The second fills buffers
    // of those sizes. On any failure the result has both vectors empty.
    ctx_ptr ctx(evp_pkey_ctx_for_key(key, nullptr));
    std::size_t ct_len = 0, ss_len = 0;
    if (!evp_pkey_encapsulate(ctx.get(), nullptr, &ct_len, nullptr, &ss_len)) return {};
    encapsulation out{bytes(ct_len), bytes(ss_len)};
    if (!evp_pkey_encapsulate(ctx.get(), out.ciphertext.data(), &ct_len, out.secret.data(), &ss_len)) return {};
    return out;
}

/** Decapsulation with `key` through a context; empty on failure. */
bytes decapsulate(EVP_PKEY* key, const bytes& ciphertext) {
    ctx_ptr ctx(evp_pkey_ctx_for_key(key, nullptr));
    // Starts with a 32-byte buffer and shrinks it to the length the call reports. A failure
    // returns empty, which refusal checks rely on.
    bytes secret(32);
    std::size_t length = secret.size();
    if (!evp_pkey_decapsulate(ctx.get(), secret.data(), &length, ciphertext.data(), ciphertext.size())) return {};
    secret.resize(length);
    return secret;
}

class KemKeysWycheproof : public ::testing::TestWithParam<const char*> {};

// Every case: the key comes from the 64-byte seed through a context (a seed of another length is
// refused by length), its public key is the published one, decapsulation of the published
// ciphertext gives the published secret (honest or implicit rejection; a ciphertext of another
// length is refused), and encapsulation to the imported public key decapsulates to its secret.
TEST_P(KemKeysWycheproof, SeedKeysDecapsulateThroughContexts) {
    const auto doc = load(GetParam());
    if (doc.is_null()) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    for (const auto& group : doc["testGroups"]) {
        const int nid = nid_named(group["parameterSet"]);
        ASSERT_NE(nid, 0);
        const kem_params* params = kem_params_by_nid(nid);
        for (const auto& t : group["tests"]) {
            // Labels every expectation with the file and case number, so a failure points at its
            // vector.
            const std::string id = std::string(GetParam()) + " tcId " + std::to_string(t["tcId"].get<int>());
            const bytes seed = from_hex(t["seed"]), c = from_hex(t["c"]);
            // Cleared per case so that the reason read after a refused seed or ciphertext belongs
            // to this case.
            err_clear_queue();
            key_ptr key = from_seed(nid, seed);
            // Length alone picks the branch: a seed of any length other than the set's keypair
            // seed length must be marked invalid in the file, yield no key, and leave
            // INVALID_CONTEXT_OR_SEED newest.
            if (seed.size() != params->keypair_seed_len) {
                EXPECT_EQ(t["result"], "invalid") << id;
                EXPECT_EQ(key, nullptr) << id;
                EXPECT_EQ(newest_error(), evp_error(kem_reason::INVALID_CONTEXT_OR_SEED)) << id;
                continue;
            }
            ASSERT_NE(key, nullptr) << id;
            EXPECT_EQ(evp_pkey_id(key.get()), evp_pkey_type::KEM) << id;
            const bytes ek = raw(kem_asn1_meth.get_raw_public, key.get());
            EXPECT_EQ(ek, from_hex(t["ek"])) << id;
            // The key keeps the seed it was made from, and reading it back must return those
            // bytes.
            EXPECT_EQ(raw(kem_asn1_meth.get_private_seed, key.get()), seed) << id;
            const bytes secret = decapsulate(key.get(), c);
            // Only the ciphertext length separates refusals from results. Any ciphertext of the
            // right length decapsulates, and the file's K covers both honest and
            // implicit-rejection cases.
            if (c.size() != params->ciphertext_len) {
                EXPECT_EQ(t["result"], "invalid") << id;
                EXPECT_TRUE(secret.empty()) << id;
                EXPECT_EQ(newest_error(), evp_error(kem_reason::INVALID_LENGTH)) << id;
                continue;
            }
            EXPECT_EQ(t["result"], "valid") << id;
            EXPECT_EQ(secret, from_hex(t["K"])) << id;
            // The public key is re-imported through the raw constructor, so encapsulation runs
            // against a key that has no secret part.
            key_ptr peer(evp_pkey_kem_new_raw_public_key(nid, ek.data(), ek.size()));
            ASSERT_NE(peer, nullptr) << id;
            const encapsulation sent = encapsulate(peer.get());
            ASSERT_EQ(sent.ciphertext.size(), params->ciphertext_len) << id;
            EXPECT_EQ(decapsulate(key.get(), sent.ciphertext), sent.secret) << id;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, KemKeysWycheproof,
                         ::testing::Values("mlkem_512_test.json", "mlkem_768_test.json", "mlkem_1024_test.json"));

// Builds a PKCS#8 for set nid whose private element has the given tag and contents:
// context-specific 0 carries a seed, OCTET STRING an expanded secret key, and the tests also try a
// SEQUENCE.
bytes pkcs8_with(int nid, std::uint32_t tag, const bytes& contents) {
    const kem_params* params = kem_params_by_nid(nid);
    CBB cbb;
    cbb_zero(&cbb);
    EXPECT_EQ(cbb_init_growable(&cbb, 64), 1);
    EXPECT_EQ(evp_pq_marshal_private(&cbb, params->oid, params->oid_len, tag, contents.data(), contents.size()), 1);
    // The bytes are copied out before cleanup releases the builder's buffer.
    bytes out(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    return out;
}

// The published key pairs through both PKCS#8 forms: the seed form is what a seed key writes and
// reads back to the same key; the expanded form imports the secret key alone (no public key to
// write), and both decapsulate alike.
TEST(KemKeys, WycheproofKeyPairsThroughBothPkcs8Forms) {
    const auto doc = load("mlkem_768_keygen_seed_test.json");
    if (doc.is_null()) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    for (const auto& group : doc["testGroups"]) {
        const int nid = nid_named(group["parameterSet"]);
        for (const auto& t : group["tests"]) {
            const std::string id = "tcId " + std::to_string(t["tcId"].get<int>());
            const bytes seed = from_hex(t["seed"]), ek = from_hex(t["ek"]), dk = from_hex(t["dk"]);
            key_ptr key = from_seed(nid, seed);
            ASSERT_NE(key, nullptr) << id;
            EXPECT_EQ(raw(kem_asn1_meth.get_raw_public, key.get()), ek) << id;
            EXPECT_EQ(raw(kem_asn1_meth.get_raw_private, key.get()), dk) << id;

            // A seed key writes the seed form, byte for byte what pkcs8_with builds from the same
            // seed.
            const bytes seed_der = encode_with(kem_asn1_meth.encode_private_der, key.get());
            EXPECT_EQ(seed_der, pkcs8_with(nid, CBS_ASN1_CONTEXT_SPECIFIC | 0, seed)) << id;
            key_ptr reread = parse(true, seed_der);
            ASSERT_NE(reread, nullptr) << id;
            EXPECT_EQ(raw(kem_asn1_meth.get_raw_private, reread.get()), dk) << id;
            // compare_public returns 1 for equal public keys, so the reread key has the same
            // public part as the original.
            EXPECT_EQ(kem_asn1_meth.compare_public(key.get(), reread.get()), 1) << id;

            const bytes expanded_der = pkcs8_with(nid, CBS_ASN1_OCTETSTRING, dk);
            key_ptr expanded = parse(true, expanded_der);
            ASSERT_NE(expanded, nullptr) << id;
            EXPECT_EQ(raw(kem_asn1_meth.get_raw_private, expanded.get()), dk) << id;
            // The expanded form writes back exactly as it was read.
            EXPECT_EQ(encode_with(kem_asn1_meth.encode_private_der, expanded.get()), expanded_der) << id;
            err_clear_queue();
            // The expanded key cannot produce a SubjectPublicKeyInfo, and an empty encoding marks
            // that refusal.
            EXPECT_TRUE(encode_with(kem_asn1_meth.encode_public_der, expanded.get()).empty()) << id;
            EXPECT_EQ(newest_error(), evp_error(kem_reason::MISSING_PUBLIC_KEY_OR_SEED)) << id;
            // Asking an expanded key for its seed fails even with a 64-byte buffer.
            std::size_t length = 64;
            std::uint8_t out[64];
            EXPECT_EQ(kem_asn1_meth.get_private_seed(expanded.get(), out, &length), 0) << id;

            const encapsulation sent = encapsulate(key.get());
            EXPECT_EQ(decapsulate(expanded.get(), sent.ciphertext), sent.secret) << id;
        }
    }
}

// Each set's fresh keys travel through SubjectPublicKeyInfo and PKCS#8 and keep working; a key
// of another set is never equal, neither in its public key nor in its parameters.
TEST(KemKeys, GeneratedKeysRoundTripPerSet) {
    // Holds the key of the previous set, so each key after the first is compared with a key of
    // another set.
    key_ptr previous;
    for (const int nid : SETS) {
        const kem_params* params = kem_params_by_nid(nid);
        key_ptr key = generated(nid);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(raw(kem_asn1_meth.get_raw_public, key.get()).size(), params->encaps_key_len);

        key_ptr peer = parse(false, encode_with(kem_asn1_meth.encode_public_der, key.get()));
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(kem_asn1_meth.compare_public(key.get(), peer.get()), 1);
        // A key and its parsed public half have equal parameters, since the set travels in the
        // algorithm OID.
        EXPECT_EQ(evp_pkey_cmp_parameters(key.get(), peer.get()), 1);
        const encapsulation sent = encapsulate(peer.get());
        ASSERT_EQ(sent.secret.size(), params->shared_secret_len);
        EXPECT_EQ(decapsulate(key.get(), sent.ciphertext), sent.secret);

        key_ptr reread = parse(true, encode_with(kem_asn1_meth.encode_private_der, key.get()));
        ASSERT_NE(reread, nullptr);
        // Comparing seeds after the PKCS#8 round trip shows that the private encoding kept the
        // seed.
        EXPECT_EQ(raw(kem_asn1_meth.get_private_seed, reread.get()), raw(kem_asn1_meth.get_private_seed, key.get()));
        EXPECT_EQ(decapsulate(reread.get(), sent.ciphertext), sent.secret);

        if (previous != nullptr) {
            // Keys of different sets give 0 for both the public key comparison and the parameter
            // comparison.
            EXPECT_EQ(kem_asn1_meth.compare_public(previous.get(), key.get()), 0);
            EXPECT_EQ(evp_pkey_cmp_parameters(previous.get(), key.get()), 0);
        }
        previous = std::move(key);
    }
}

// A ciphertext that does not re-encrypt to itself is not an error: it decapsulates, every time,
// to the implicit-rejection secret, which is not the honest one.
TEST(KemKeys, TamperedCiphertextGivesTheImplicitRejectionSecret) {
    for (const int nid : SETS) {
        key_ptr key = generated(nid);
        const encapsulation sent = encapsulate(key.get());
        // Flips the low bit of the first, middle and last byte. For a 768-byte ciphertext that is
        // positions 0, 384 and 767.
        for (const std::size_t at : {std::size_t{0}, sent.ciphertext.size() / 2, sent.ciphertext.size() - 1}) {
            bytes tampered = sent.ciphertext;
            tampered[at] ^= 0x01;
            const bytes rejected = decapsulate(key.get(), tampered);
            ASSERT_EQ(rejected.size(), sent.secret.size()) << nid << " at " << at;
            EXPECT_NE(rejected, sent.secret) << nid << " at " << at;
            // Decapsulating the same tampered ciphertext again must give the same secret, so
            // rejection is repeatable for a key and ciphertext.
            EXPECT_EQ(decapsulate(key.get(), tampered), rejected) << nid << " at " << at;
        }
    }
}

/** A SubjectPublicKeyInfo of the ML-KEM-768 OID, with `params` (whole DER) after it. */
bytes spki_768(const bytes& key, const bytes& params = {}) {
    const kem_params* set = kem_params_mlkem768();
    CBB cbb;
    cbb_zero(&cbb);
    EXPECT_EQ(cbb_init_growable(&cbb, 64), 1);
    // params is empty by default, which writes no parameters field. BadKeysAreRefused passes a DER
    // NULL (05 00) to check that parameters are refused.
    EXPECT_EQ(evp_marshal_spki(&cbb, set->oid, set->oid_len, params.data(), params.size(), key.data(), key.size()), 1);
    bytes out(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    return out;
}

/** A PKCS#8 of the ML-KEM-768 OID whose privateKey OCTET STRING holds `inner` as it stands, parsed. */
key_ptr parse_pkcs8_inner(const bytes& inner) {
    const kem_params* set = kem_params_mlkem768();
    CBB cbb;
    cbb_zero(&cbb);
    EXPECT_EQ(cbb_init_growable(&cbb, 64), 1);
    // Writes no algorithm parameters and no public key. inner goes unchanged inside the privateKey
    // OCTET STRING, so a test can put any bytes there.
    EXPECT_EQ(evp_marshal_pkcs8(&cbb, set->oid, set->oid_len, nullptr, 0, inner.data(), inner.size(), nullptr, 0), 1);
    key_ptr key = parse(true, bytes(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb)));
    CBB_cleanup(&cbb);
    return key;
}

// Takes its argument by value and returns a copy one byte longer.
bytes with_byte(bytes b, std::uint8_t extra) {
    b.push_back(extra);
    return b;
}

// Imported keys that are not keys of their set are refused, each by its reason: wrong lengths, an
// encapsulation key with a coefficient not below q (checked on every import), a decapsulation key
// whose stored hash does not match its public key, bytes after the private element, and forms
// the KEM type does not have.
TEST(KemKeys, BadKeysAreRefused) {
    // A fixed seed of 0x42 bytes gives the same key on every run, so the edited copies below are
    // reproducible.
    key_ptr key = from_seed(NID_MLKEM768, bytes(64, 0x42));
    ASSERT_NE(key, nullptr);
    const bytes ek = raw(kem_asn1_meth.get_raw_public, key.get());
    const bytes dk = raw(kem_asn1_meth.get_raw_private, key.get());
    // The first 12-bit coefficient becomes 0xfff, above q = 3329.
    bytes ek_above_q = ek;
    ek_above_q[0] = 0xff;
    // Coefficients are packed 12 bits at a time, little-endian: the first one takes byte 0 and the
    // low nibble of byte 1, hence 0xff and |= 0x0f.
    ek_above_q[1] |= 0x0f;
    // The stored hash of the encapsulation key sits 64 bytes from the end of the secret key.
    bytes dk_bad_hash = dk;
    dk_bad_hash[dk.size() - 64] ^= 0x01;
    // The same fault inside the public key that the secret key embeds.
    bytes dk_bad_embedded = dk;
    dk_bad_embedded[1152 + 10] ^= 0x01;
    // The privateKey OCTET STRING { [0] seed, OCTET STRING {} }: a good seed with an element after it.
    bytes seed_then_more = {0x80, 64};
    seed_then_more.insert(seed_then_more.end(), 64, 0x42);
    seed_then_more.insert(seed_then_more.end(), {0x04, 0x00});

    struct refusal {
        const char* name;
        std::function<EVP_PKEY*()> import;
        std::uint32_t error;
    };
    // Each builder captures its DER or bytes by value and returns a closure, so the table holds
    // imports ready to run. release hands the result to the loop's key_ptr.
    const auto spki = [](bytes der) { return [der] { return parse(false, der).release(); }; };
    const auto pkcs8 = [](bytes der) { return [der] { return parse(true, der).release(); }; };
    const auto raw_public = [](int nid, bytes b) {
        return [nid, b] { return evp_pkey_kem_new_raw_public_key(nid, b.data(), b.size()); };
    };
    const bytes short_ek(ek.begin(), ek.end() - 1);
    const refusal cases[] = {
        {"SPKI key one byte short", spki(spki_768(short_ek)), evp_error(kem_reason::INVALID_LENGTH)},
        {"SPKI key one byte long", spki(spki_768(with_byte(ek, 0))), evp_error(kem_reason::INVALID_LENGTH)},
        {"SPKI coefficient above q", spki(spki_768(ek_above_q)), evp_error(evp_reason::DECODE_ERROR)},
        {"SPKI with parameters", spki(spki_768(ek, from_hex("0500"))), evp_error(evp_reason::DECODE_ERROR)},
        {"raw key one byte short", raw_public(NID_MLKEM768, short_ek), evp_error(kem_reason::INVALID_LENGTH)},
        {"raw key of another set's length", raw_public(NID_MLKEM512, ek), evp_error(kem_reason::INVALID_LENGTH)},
        {"raw coefficient above q", raw_public(NID_MLKEM768, ek_above_q), evp_error(evp_reason::DECODE_ERROR)},
        {"raw key of no set", raw_public(991, ek), evp_error(evp_reason::UNSUPPORTED_ALGORITHM)},
        {"raw key without bytes", [] { return evp_pkey_kem_new_raw_public_key(NID_MLKEM768, nullptr, 0); },
         evp_error(reason::NULL_ARGUMENT)},
        {"seed of 63 bytes", pkcs8(pkcs8_with(NID_MLKEM768, CBS_ASN1_CONTEXT_SPECIFIC | 0, bytes(63, 1))),
         evp_error(kem_reason::INVALID_LENGTH)},
        {"expanded key one byte short",
         pkcs8(pkcs8_with(NID_MLKEM768, CBS_ASN1_OCTETSTRING, bytes(dk.begin(), dk.end() - 1))),
         evp_error(kem_reason::INVALID_LENGTH)},
        {"expanded key with a trailing byte", pkcs8(pkcs8_with(NID_MLKEM768, CBS_ASN1_OCTETSTRING, with_byte(dk, 0))),
         evp_error(kem_reason::INVALID_LENGTH)},
        {"expanded key with a wrong hash", pkcs8(pkcs8_with(NID_MLKEM768, CBS_ASN1_OCTETSTRING, dk_bad_hash)),
         evp_error(evp_reason::DECODE_ERROR)},
        {"expanded key whose public key was altered",
         pkcs8(pkcs8_with(NID_MLKEM768, CBS_ASN1_OCTETSTRING, dk_bad_embedded)), evp_error(evp_reason::DECODE_ERROR)},
        {"expanded key for the 1024 set", pkcs8(pkcs8_with(NID_MLKEM1024, CBS_ASN1_OCTETSTRING, dk)),
         evp_error(kem_reason::INVALID_LENGTH)},
        {"seed and expanded key in a SEQUENCE",
         pkcs8(pkcs8_with(NID_MLKEM768, CBS_ASN1_SEQUENCE, bytes{0x04, 0x01, 0x00, 0x04, 0x01, 0x00})),
         evp_error(evp_reason::DECODE_ERROR)},
        {"bytes after the private element", [&] { return parse_pkcs8_inner(seed_then_more).release(); },
         evp_error(evp_reason::DECODE_ERROR)},
    };
    // Each import must return null and leave its reason newest. A key that is wrongly accepted is
    // still freed by key_ptr.
    for (const refusal& c : cases) {
        err_clear_queue();
        key_ptr imported(c.import());
        EXPECT_EQ(imported, nullptr) << c.name;
        EXPECT_EQ(newest_error(), c.error) << c.name;
    }
    // The same material, unaltered, is accepted by every path above.
    EXPECT_NE(parse(false, spki_768(ek)), nullptr);
    EXPECT_NE(key_ptr(evp_pkey_kem_new_raw_public_key(NID_MLKEM768, ek.data(), ek.size())), nullptr);
    EXPECT_NE(parse(true, pkcs8_with(NID_MLKEM768, CBS_ASN1_OCTETSTRING, dk)), nullptr);
    // Dropping the trailing 04 00 leaves only the seed element, which is accepted, so the earlier
    // refusal comes from the extra element alone.
    EXPECT_NE(parse_pkcs8_inner(bytes(seed_then_more.begin(), seed_then_more.end() - 2)), nullptr);
}

// The slots' own refusals and size queries, each with its reason.
TEST(KemOperations, SlotsRefuseByReason) {
    key_ptr key = generated(NID_MLKEM768);
    const bytes ek = raw(kem_asn1_meth.get_raw_public, key.get());
    // public_only holds only the encapsulation key, and secret_only only the expanded secret key
    // read from an OCTET STRING PKCS#8, so each one reaches the slots that need the half it lacks.
    key_ptr public_only(evp_pkey_kem_new_raw_public_key(NID_MLKEM768, ek.data(), ek.size()));
    key_ptr secret_only =
        parse(true, pkcs8_with(NID_MLKEM768, CBS_ASN1_OCTETSTRING, raw(kem_asn1_meth.get_raw_private, key.get())));
    ASSERT_NE(public_only, nullptr);
    ASSERT_NE(secret_only, nullptr);
    // Makes a fresh context for a key. The temporary lives until the end of the full expression
    // that uses it.
    const auto on = [](EVP_PKEY* k) { return ctx_ptr(evp_pkey_ctx_for_key(k, nullptr)); };

    // Buffers of 1088 and 32 bytes plus a 32-byte seed of 7s. Some cases shrink a length by one to
    // provoke BUFFER_TOO_SMALL or INVALID_LENGTH.
    bytes ct(1088), ss(32), seed(32, 7);
    std::size_t ct_len = ct.size(), ss_len = ss.size(), seed_len = seed.size();
    struct refusal {
        const char* name;
        std::function<int()> run;
        std::uint32_t error;
    };
    const refusal cases[] = {
        {"choosing a set on a context with a key",
         [&] { return evp_pkey_ctx_kem_set_params(on(key.get()).get(), NID_MLKEM512); },
         evp_error(evp_reason::INVALID_OPERATION)},
        {"choosing an unknown set",
         [&] { return evp_pkey_ctx_kem_set_params(ctx_ptr(evp_pkey_ctx_new_id(970, nullptr)).get(), 991); },
         evp_error(evp_reason::UNSUPPORTED_ALGORITHM)},
        {"generating without a set",
         [&] {
             ctx_ptr ctx(evp_pkey_ctx_new_id(evp_pkey_type::KEM, nullptr));
             EVP_PKEY* out = nullptr;
             // If init fails, keygen is skipped, and the case still passes only if
             // NO_PARAMETERS_SET is the newest reason.
             return evp_pkey_keygen_init(ctx.get()) && evp_pkey_keygen(ctx.get(), &out);
         },
         evp_error(kem_reason::NO_PARAMETERS_SET)},
        {"seed generation without a length",
         [&] {
             key_ptr out(evp_pkey_new());
             ctx_ptr ctx = keygen_context(NID_MLKEM768);
             // A null seed length is refused as a null argument, even with a seed buffer given.
             return ctx->methods->generate_key_from_seed(ctx.get(), out.get(), seed.data(), nullptr);
         },
         evp_error(reason::NULL_ARGUMENT)},
        {"encapsulating with only a ciphertext buffer",
         [&] { return evp_pkey_encapsulate(on(key.get()).get(), ct.data(), &ct_len, nullptr, &ss_len); },
         evp_error(evp_reason::MISSING_PARAMETERS)},
        {"encapsulating into a short ciphertext buffer",
         [&] {
             std::size_t short_len = 1087;
             return evp_pkey_encapsulate(on(key.get()).get(), ct.data(), &short_len, ss.data(), &ss_len);
         },
         evp_error(evp_reason::BUFFER_TOO_SMALL)},
        {"encapsulating on a keyless context",
         [&] {
             ctx_ptr keyless = keygen_context(NID_MLKEM768);
             // A key-generation context has no key, so there is nothing to encapsulate to.
             return evp_pkey_encapsulate(keyless.get(), ct.data(), &ct_len, ss.data(), &ss_len);
         },
         evp_error(kem_reason::NO_MATCHING_KEY)},
        {"encapsulating to a key without its public key",
         [&] { return evp_pkey_encapsulate(on(secret_only.get()).get(), ct.data(), &ct_len, ss.data(), &ss_len); },
         evp_error(evp_reason::NO_KEY_SET)},
        {"encapsulating without a length",
         [&] { return evp_pkey_encapsulate(on(key.get()).get(), ct.data(), nullptr, ss.data(), &ss_len); },
         evp_error(reason::NULL_ARGUMENT)},
        {"seeded encapsulation with a 31-byte seed",
         [&] {
             ctx_ptr ctx = on(key.get());
             std::size_t short_seed = 31;
             // The seed length is passed by pointer. 31 is one short of the 32 that the size query
             // reports.
             return ctx->methods->encapsulate_with_seed(ctx.get(), ct.data(), &ct_len, ss.data(), &ss_len, seed.data(),
                                                        &short_seed);
         },
         evp_error(kem_reason::INVALID_CONTEXT_OR_SEED)},
        {"seeded encapsulation with a seed but no outputs",
         [&] {
             ctx_ptr ctx = on(key.get());
             // A seed with null outputs is not a size query: only a null seed with null outputs
             // is, as SizeQueriesReportTheSetsLengths shows.
             return ctx->methods->encapsulate_with_seed(ctx.get(), nullptr, &ct_len, nullptr, &ss_len, seed.data(),
                                                        &seed_len);
         },
         evp_error(evp_reason::MISSING_PARAMETERS)},
        {"decapsulating a 1087-byte ciphertext",
         [&] { return evp_pkey_decapsulate(on(key.get()).get(), ss.data(), &ss_len, ct.data(), 1087); },
         evp_error(kem_reason::INVALID_LENGTH)},
        {"decapsulating into a short secret buffer",
         [&] {
             std::size_t short_len = 31;
             // A short secret buffer gives INVALID_LENGTH here, while a short ciphertext buffer on
             // encapsulation gives BUFFER_TOO_SMALL.
             return evp_pkey_decapsulate(on(key.get()).get(), ss.data(), &short_len, ct.data(), ct.size());
         },
         evp_error(kem_reason::INVALID_LENGTH)},
        {"decapsulating without a ciphertext",
         [&] { return evp_pkey_decapsulate(on(key.get()).get(), ss.data(), &ss_len, nullptr, 1088); },
         evp_error(reason::NULL_ARGUMENT)},
        {"decapsulating with a public key only",
         [&] { return evp_pkey_decapsulate(on(public_only.get()).get(), ss.data(), &ss_len, ct.data(), ct.size()); },
         evp_error(evp_reason::NO_KEY_SET)},
        {"copying the secret key of a public key",
         [&] {
             std::size_t length = 2400;
             bytes out(length);
             // Even with a buffer supplied, a key made from a raw public key has no secret key to
             // copy.
             return kem_asn1_meth.get_raw_private(public_only.get(), out.data(), &length);
         },
         evp_error(evp_reason::NO_KEY_SET)},
        {"copying the public key into a short buffer",
         [&] {
             std::size_t length = 1183;
             bytes out(length);
             // A buffer shorter than the public key is refused with BUFFER_TOO_SMALL.
             return kem_asn1_meth.get_raw_public(key.get(), out.data(), &length);
         },
         evp_error(evp_reason::BUFFER_TOO_SMALL)},
        {"writing PKCS#8 of a public key",
         [&] { return encode_with(kem_asn1_meth.encode_private_der, public_only.get()).empty() ? 0 : 1; },
         evp_error(kem_reason::NOT_A_PRIVATE_KEY)},
    };
    for (const refusal& c : cases) {
        err_clear_queue();
        // Every refusal must return 0 and leave its reason newest.
        EXPECT_EQ(c.run(), 0) << c.name;
        EXPECT_EQ(newest_error(), c.error) << c.name;
    }
}

// Size queries answer with the set's lengths and write nothing else.
TEST(KemOperations, SizeQueriesReportTheSetsLengths) {
    for (const int nid : SETS) {
        const kem_params* params = kem_params_by_nid(nid);
        key_ptr key = generated(nid);
        ctx_ptr ctx(evp_pkey_ctx_for_key(key.get(), nullptr));
        std::size_t ct_len = 0, ss_len = 0, seed_len = 0;
        // Null outputs make this a size query: it reports the set's ciphertext length and a
        // 32-byte secret.
        ASSERT_EQ(evp_pkey_encapsulate(ctx.get(), nullptr, &ct_len, nullptr, &ss_len), 1);
        EXPECT_EQ(ct_len, params->ciphertext_len);
        EXPECT_EQ(ss_len, 32u);
        // Lengths are reset so that each query is seen to write its own answers.
        ct_len = ss_len = 0;
        // With null seed and null outputs, the seeded slot reports the ciphertext length and a
        // seed length of 32.
        ASSERT_EQ(
            ctx->methods->encapsulate_with_seed(ctx.get(), nullptr, &ct_len, nullptr, &ss_len, nullptr, &seed_len), 1);
        EXPECT_EQ(ct_len, params->ciphertext_len);
        EXPECT_EQ(seed_len, 32u);
        ss_len = 0;
        // Decapsulation's size query needs no ciphertext: a null pointer with length 0 still
        // reports 32.
        ASSERT_EQ(evp_pkey_decapsulate(ctx.get(), nullptr, &ss_len, nullptr, 0), 1);
        EXPECT_EQ(ss_len, 32u);
        ctx_ptr keygen = keygen_context(nid);
        key_ptr untouched(evp_pkey_new());
        // A null seed asks the key-generation slot for its seed length, 64, and leaves the key it
        // was given with type NONE.
        ASSERT_EQ(keygen->methods->generate_key_from_seed(keygen.get(), untouched.get(), nullptr, &seed_len), 1);
        EXPECT_EQ(seed_len, 64u);
        EXPECT_EQ(evp_pkey_id(untouched.get()), evp_pkey_type::NONE);
    }
}

// Encapsulation with a caller's seed is deterministic and decapsulates to its secret; KEM
// contexts cannot be duplicated.
TEST(KemOperations, SeededEncapsulationIsDeterministic) {
    key_ptr key = generated(NID_MLKEM512);
    ctx_ptr ctx(evp_pkey_ctx_for_key(key.get(), nullptr));
    // Duplicating a KEM context returns null.
    EXPECT_EQ(evp_pkey_ctx_dup(ctx.get()), nullptr);
    bytes seed(32, 0x5a);
    const auto run = [&] {
        // Each run reuses the one context, so the same context serves repeated seeded
        // encapsulations.
        encapsulation out{bytes(768), bytes(32)};
        std::size_t ct_len = 768, ss_len = 32, seed_len = 32;
        EXPECT_EQ(ctx->methods->encapsulate_with_seed(ctx.get(), out.ciphertext.data(), &ct_len, out.secret.data(),
                                                      &ss_len, seed.data(), &seed_len),
                  1);
        return out;
    };
    const encapsulation first = run(), second = run();
    EXPECT_EQ(first.ciphertext, second.ciphertext);
    EXPECT_EQ(first.secret, second.secret);
    EXPECT_EQ(decapsulate(key.get(), first.ciphertext), first.secret);
    // Changing one seed bit must change the ciphertext, so the seed decides the output.
    seed[0] ^= 1;
    EXPECT_NE(run().ciphertext, first.ciphertext);
}

}  // namespace
}  // namespace qel::lc
