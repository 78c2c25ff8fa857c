// Key agreement and encapsulation through the wrapper: each agreement against the reference in both
// directions, peer keys in every form a peer may send, and ML-KEM-768 round trips and Wycheproof's
// cases.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/test_support/oracle_pkey.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/wrap/agreement.h"

namespace qel::lc::wrap {
namespace {

using bytes = std::vector<std::uint8_t>;
using test_vectors::from_hex;

// Copies a span into a vector, so results can be compared with the expected byte vectors in gtest
// assertions and printed beside them.
bytes to_bytes(std::span<const std::uint8_t> data) { return {data.begin(), data.end()}; }

// Pairs a wrapper agreement algorithm with the name the reference oracle uses to generate a key of
// the same kind.
struct Algo {
    const AgreementAlgorithm* algorithm;
    const char* reference_kind;
};

// Drives the parameterised suite below. Each entry's reference_kind must name the same curve as
// its algorithm, or the two derived secrets cannot match.
const Algo ALGORITHMS[] = {{&ECDH_P256, "P-256"}, {&ECDH_P384, "P-384"}, {&ECDH_P521, "P-521"}, {&X25519, "X25519"}};

class WrapAgreement : public ::testing::TestWithParam<Algo> {};

// Our public key goes into the reference and the reference's into us, raw and as a
// SubjectPublicKeyInfo; all three computations agree on the secret.
TEST_P(WrapAgreement, BothDirectionsAgreeWithTheReference) {
    // Our key pair comes from the wrapper and theirs from the reference, so each side parses keys
    // it did not make.
    const AgreementAlgorithm& algorithm = *GetParam().algorithm;
    auto ours = agreement_private_key_generate(algorithm);
    ASSERT_TRUE(ours);
    auto our_public = agreement_public_key(*ours);
    ASSERT_TRUE(our_public);
    // The length must equal the record's public_key_len. For the EC curves the key is an
    // uncompressed SEC1 point, whose first byte is 0x04. X25519 keys are raw bytes with no prefix,
    // so only EC checks the lead byte.
    EXPECT_EQ(our_public->bytes().size(), algorithm.public_key_len);
    if (algorithm.key_type == evp_pkey_type::EC) {
        EXPECT_EQ(our_public->bytes()[0], 0x04);
    }

    const auto theirs = oracle::pkey_generate(GetParam().reference_kind);
    ASSERT_TRUE(theirs);
    const auto their_plain = oracle::pkey_public_plain(*theirs);
    const auto their_spki = oracle::pkey_public_spki(*theirs);
    ASSERT_TRUE(their_plain && their_spki);
    // The reference derives from our public bytes, which is the first direction. The loop below
    // derives from theirs, the second direction, and both must give reference_secret.
    const auto reference_secret = oracle::pkey_derive(*theirs, our_public->bytes());
    ASSERT_TRUE(reference_secret);

    // The raw form and the SubjectPublicKeyInfo form of one key go through the same parser. Each
    // must keep its bytes exactly as sent and yield the same secret.
    for (const bytes& sent : {*their_plain, *their_spki}) {
        auto peer = agreement_parse_peer_key(algorithm, sent);
        ASSERT_TRUE(peer) << peer.error();
        EXPECT_EQ(to_bytes(peer->bytes()), sent);
        auto secret = agreement_derive(*ours, *peer);
        ASSERT_TRUE(secret);
        EXPECT_EQ(to_bytes(secret->bytes()), *reference_secret);
    }
}

// Names each instantiation after the algorithm record's name, so a failure reports the algorithm
// rather than an index.
INSTANTIATE_TEST_SUITE_P(Algorithms, WrapAgreement, ::testing::ValuesIn(ALGORITHMS),
                         [](const auto& info) { return std::string(info.param.algorithm->name); });

// An uncompressed P-521 point is 1 + 2 × 66 = 133 bytes, the longest of the four algorithms. The
// bytes view must start at the buffer's start and span its full length.
TEST(WrapAgreementKeys, TheLongestPublicKeyFillsItsWholeBuffer) {
    auto key = agreement_private_key_generate(ECDH_P521);
    ASSERT_TRUE(key);
    auto pub = agreement_public_key(*key);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->bytes().size(), pub->buffer().size());
    EXPECT_EQ(pub->bytes().data(), pub->buffer().data());
}

TEST(WrapAgreementKeys, IdentifiersMapBackToTheirAlgorithms) {
    // The comparison is by address: the lookup must return the static algorithm record itself.
    EXPECT_EQ(&agreement_algorithm_for_nid(415), &ECDH_P256);
    EXPECT_EQ(&agreement_algorithm_for_nid(715), &ECDH_P384);
    EXPECT_EQ(&agreement_algorithm_for_nid(716), &ECDH_P521);
    EXPECT_EQ(&agreement_algorithm_for_nid(948), &X25519);
}

TEST(WrapAgreementDeathTest, AnUnknownIdentifierEndsTheProcess) {
    // The threadsafe style re-executes the test binary for the death statement instead of forking
    // the current process. This matters once other tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The EC key type and P-224 are identifiers of the library, but of no agreement algorithm.
    EXPECT_DEATH(agreement_algorithm_for_nid(408), "^Unreachable agreement algorithm nid: 408\n$");
    // The anchors ^ and \n$ require the message to be the whole output, one line ending in a
    // newline.
    EXPECT_DEATH(agreement_algorithm_for_nid(713), "^Unreachable agreement algorithm nid: 713\n$");
}

// A peer key that the library refuses to agree with parses but gives no secret.
TEST(WrapAgreementKeys, AnAllZeroX25519PeerGivesNoSecret) {
    auto key = agreement_private_key_generate(X25519);
    ASSERT_TRUE(key);
    // Parsing accepts a 32-byte raw key here and the refusal only surfaces at derive, so callers
    // must check both results.
    auto peer = agreement_parse_peer_key(X25519, bytes(32, 0));
    ASSERT_TRUE(peer);
    EXPECT_FALSE(agreement_derive(*key, *peer));
}

/** The reference's P-256 and P-384 keys in every form the table below sends. */
struct PeerForms {
    // Every P-256 form comes from one reference point, so the accepted forms must all give one
    // secret. The rest are broken variants of it or keys of other types.
    bytes uncompressed, compressed, hybrid, wrong_hybrid, off_curve, spki, p384_spki, x25519_raw, x25519_spki,
        ed25519_spki;
};

// Generates fresh reference keys on every call and builds the compressed and hybrid forms by hand
// from the uncompressed point.
PeerForms peer_forms() {
    PeerForms forms;
    const auto p256 = oracle::pkey_generate("P-256");
    const auto p384 = oracle::pkey_generate("P-384");
    const auto x25519 = oracle::pkey_generate("X25519");
    const auto ed25519 = oracle::pkey_generate("ED25519");
    EXPECT_TRUE(p256 && p384 && x25519 && ed25519);
    forms.uncompressed = *oracle::pkey_public_plain(*p256);
    // The uncompressed point is 0x04, then x, then y, with y big-endian, so the low bit of its
    // last byte is the parity of y.
    const std::uint8_t y_odd = forms.uncompressed.back() & 1;
    // Compressed is the prefix plus x alone: 1 + 32 = 33 bytes for P-256, led by 0x02 for even y
    // and 0x03 for odd y.
    forms.compressed.assign(forms.uncompressed.begin(), forms.uncompressed.begin() + 33);
    forms.compressed[0] = static_cast<std::uint8_t>(0x02 | y_odd);
    forms.hybrid = forms.uncompressed;
    // A hybrid point keeps both coordinates but leads with 0x06 or 0x07 by y's parity, so the
    // parser must check that bit against y.
    forms.hybrid[0] = static_cast<std::uint8_t>(0x06 | y_odd);
    forms.wrong_hybrid = forms.uncompressed;
    // The XOR gives the opposite parity. For an odd y, 0x07 ^ 1 = 0x06, while the matching hybrid
    // prefix would be 0x07.
    forms.wrong_hybrid[0] = static_cast<std::uint8_t>(0x07 ^ y_odd);
    forms.off_curve = forms.uncompressed;
    // Only y's lowest bit changes and x is kept, so the encoding stays well formed and the parser
    // must test the curve equation to refuse it.
    forms.off_curve.back() ^= 1;
    forms.spki = *oracle::pkey_public_spki(*p256);
    forms.p384_spki = *oracle::pkey_public_spki(*p384);
    forms.x25519_raw = *oracle::pkey_public_plain(*x25519);
    forms.x25519_spki = *oracle::pkey_public_spki(*x25519);
    forms.ed25519_spki = *oracle::pkey_public_spki(*ed25519);
    return forms;
}

// Returns a copy of data with the tail bytes appended, for the one-byte-too-long cases.
bytes with(bytes data, std::initializer_list<std::uint8_t> tail) {
    data.insert(data.end(), tail);
    return data;
}

// Returns data without its last drop bytes; drop must not exceed data's size.
bytes cut(const bytes& data, std::size_t drop) { return {data.begin(), data.end() - static_cast<long>(drop)}; }

// Returns data with its first byte replaced; data must not be empty.
bytes led_by(std::uint8_t first, bytes data) {
    data[0] = first;
    return data;
}

// Every form a peer key may arrive in, accepted with its form recorded, or refused with its reason.
TEST(WrapAgreementPeers, EveryFormIsAcceptedOrRefusedAsClassified) {
    // Built once, so every case below uses the same reference keys.
    const PeerForms f = peer_forms();
    using R = KeyRejectionReason;
    // A case with no form must be refused with its reason. For accepted cases the reason is unused
    // and keeps its default.
    struct Case {
        const char* name;
        const AgreementAlgorithm* algorithm;
        bytes sent;
        std::optional<PeerKeyForm> form;  // nullopt: refused
        R reason = R::Unspecified;
    };
    // The table marks where the parser draws its lines. A lone 0x00 is refused as
    // InconsistentComponents, not as a bad encoding. A P-384 SubjectPublicKeyInfo offered for
    // P-256 is WrongAlgorithm. A raw P-256 point for P-384, and X25519, Ed25519 or P-256 keys
    // offered across types, are only InvalidEncoding.
    const Case cases[] = {
        // Accepted.
        {"uncompressed", &ECDH_P256, f.uncompressed, PeerKeyForm::Uncompressed},
        {"compressed", &ECDH_P256, f.compressed, PeerKeyForm::Compressed},
        {"hybrid", &ECDH_P256, f.hybrid, PeerKeyForm::Hybrid},
        {"EC SubjectPublicKeyInfo", &ECDH_P256, f.spki, PeerKeyForm::SubjectPublicKeyInfo},
        {"X25519 raw", &X25519, f.x25519_raw, PeerKeyForm::Raw},
        {"X25519 SubjectPublicKeyInfo", &X25519, f.x25519_spki, PeerKeyForm::SubjectPublicKeyInfo},
        // Refused.
        {"hybrid with the wrong y bit", &ECDH_P256, f.wrong_hybrid, std::nullopt, R::InvalidEncoding},
        {"unknown leading byte", &ECDH_P256, led_by(0x05, f.uncompressed), std::nullopt, R::InvalidEncoding},
        {"point off the curve", &ECDH_P256, f.off_curve, std::nullopt, R::InvalidEncoding},
        {"truncated point", &ECDH_P256, cut(f.uncompressed, 1), std::nullopt, R::InvalidEncoding},
        {"point with a byte after it", &ECDH_P256, with(f.uncompressed, {0}), std::nullopt, R::InvalidEncoding},
        {"empty", &ECDH_P256, bytes{}, std::nullopt, R::InvalidEncoding},
        {"the point at infinity", &ECDH_P256, bytes{0x00}, std::nullopt, R::InconsistentComponents},
        {"a P-384 key for P-256", &ECDH_P256, f.p384_spki, std::nullopt, R::WrongAlgorithm},
        {"a P-256 point for P-384", &ECDH_P384, f.uncompressed, std::nullopt, R::InvalidEncoding},
        {"SubjectPublicKeyInfo with a byte after it", &ECDH_P256, with(f.spki, {0}), std::nullopt, R::InvalidEncoding},
        {"an X25519 key for P-256", &ECDH_P256, f.x25519_spki, std::nullopt, R::InvalidEncoding},
        {"X25519 of 31 bytes", &X25519, cut(f.x25519_raw, 1), std::nullopt, R::InvalidEncoding},
        {"X25519 of 33 bytes", &X25519, with(f.x25519_raw, {0}), std::nullopt, R::InvalidEncoding},
        {"an Ed25519 key for X25519", &X25519, f.ed25519_spki, std::nullopt, R::InvalidEncoding},
        {"a P-256 key for X25519", &X25519, f.spki, std::nullopt, R::InvalidEncoding},
    };
    // Only the final loop derives with this key; the table checks parsing alone.
    auto ours = agreement_private_key_generate(ECDH_P256);
    ASSERT_TRUE(ours);
    for (const Case& c : cases) {
        auto peer = agreement_parse_peer_key(*c.algorithm, c.sent);
        if (!c.form) {
            ASSERT_FALSE(peer) << c.name;
            EXPECT_EQ(peer.error().reason(), c.reason) << c.name << ": " << peer.error();
            continue;
        }
        ASSERT_TRUE(peer) << c.name << ": " << peer.error();
        // An accepted key records the form it came in and keeps the sent bytes unchanged, so a
        // compressed key stays 33 bytes.
        EXPECT_EQ(peer->form(), *c.form) << c.name;
        // The comparison is by address: the parsed key refers to the very record it was parsed
        // for.
        EXPECT_EQ(&peer->algorithm(), c.algorithm) << c.name;
        EXPECT_EQ(to_bytes(peer->bytes()), c.sent) << c.name;
    }
    // The three P-256 encodings of one point agree on the secret.
    bytes first;
    for (const bytes* sent : {&f.uncompressed, &f.compressed, &f.hybrid, &f.spki}) {
        auto peer = agreement_parse_peer_key(ECDH_P256, *sent);
        ASSERT_TRUE(peer);
        auto secret = agreement_derive(*ours, *peer);
        ASSERT_TRUE(secret);
        // first stays empty until the first secret is stored, and every later secret must equal
        // it.
        if (first.empty()) first = to_bytes(secret->bytes());
        EXPECT_EQ(to_bytes(secret->bytes()), first);
    }
}

TEST(WrapKem, EncapsulationRoundTrips) {
    auto key = kem_private_key_generate(ML_KEM_768);
    ASSERT_TRUE(key);
    auto ek = kem_encapsulation_key_bytes(*key);
    ASSERT_TRUE(ek);
    // Each size is checked against the algorithm record's own length field.
    ASSERT_EQ(ek->size(), ML_KEM_768.encapsulation_key_len);
    // Encapsulation takes only the algorithm and the raw encapsulation key, as a peer would
    // receive them. Decapsulation with our key must recover the same secret.
    auto sent = kem_encapsulate(ML_KEM_768, *ek);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->ciphertext.size(), ML_KEM_768.ciphertext_len);
    ASSERT_EQ(sent->shared_secret.bytes().size(), ML_KEM_768.shared_secret_len);
    auto received = kem_decapsulate(*key, sent->ciphertext);
    ASSERT_TRUE(received);
    EXPECT_EQ(to_bytes(received->bytes()), to_bytes(sent->shared_secret.bytes()));

    // A changed ciphertext decapsulates to another secret (implicit rejection), not to an error.
    bytes tampered = sent->ciphertext;
    // Index 100 lies inside the 1088-byte ML-KEM-768 ciphertext.
    tampered[100] ^= 1;
    auto rejected = kem_decapsulate(*key, tampered);
    ASSERT_TRUE(rejected);
    EXPECT_NE(to_bytes(rejected->bytes()), to_bytes(sent->shared_secret.bytes()));

    // A length one short or one over gives an error and no secret at all, unlike a changed byte.
    EXPECT_FALSE(kem_decapsulate(*key, cut(sent->ciphertext, 1)));
    EXPECT_FALSE(kem_decapsulate(*key, with(sent->ciphertext, {0})));
}

TEST(WrapKem, EncapsulationKeysOfAnotherLengthOrOutOfRangeAreRefused) {
    auto key = kem_private_key_generate(ML_KEM_768);
    ASSERT_TRUE(key);
    const bytes ek = *kem_encapsulation_key_bytes(*key);
    EXPECT_FALSE(kem_encapsulate(ML_KEM_768, cut(ek, 1)));
    EXPECT_FALSE(kem_encapsulate(ML_KEM_768, with(ek, {0})));
    EXPECT_FALSE(kem_encapsulate(ML_KEM_768, bytes{}));
    // A coefficient of 0xfff is at least the modulus q = 3329: the modulus check refuses it.
    bytes out_of_range = ek;
    // ML-KEM packs each coefficient in 12 bits. The first takes all of byte 0 and the low four
    // bits of byte 1, so these two writes set it to 0xfff = 4095 whatever its old value.
    out_of_range[0] = 0xff;
    out_of_range[1] |= 0x0f;
    EXPECT_FALSE(kem_encapsulate(ML_KEM_768, out_of_range));
}

/** The key the KEM type generates from a published 64-byte seed; empty when it refuses the seed. */
KeyObject key_from_seed(const bytes& seed) {
    // Builds a key below the wrapper. It makes a keygen context for the KEM key type, sets it to
    // ML-KEM-768 by nid and has the context's method make the key from the seed. The unique_ptr
    // frees the context on every return path.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&evp_pkey_ctx_free)> ctx(evp_pkey_ctx_new_id(evp_pkey_type::KEM, nullptr),
                                                                    evp_pkey_ctx_free);
    if (!ctx || evp_pkey_keygen_init(ctx.get()) != 1 || evp_pkey_ctx_kem_set_params(ctx.get(), ML_KEM_768.nid()) != 1) {
        return {};
    }
    KeyObject key(evp_pkey_new());
    // The method takes a writable pointer and a length by address, hence the local copy and
    // length.
    bytes copy = seed;
    std::size_t length = copy.size();
    if (ctx->methods->generate_key_from_seed(ctx.get(), key.get(), copy.data(), &length) != 1) return {};
    return key;
}

TEST(WrapKem, WycheproofCases) {
    const auto dir = test_vectors::wycheproof_dir();
    // Without the vectors directory the test is skipped rather than failed.
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    std::ifstream in(*dir / "mlkem_768_test.json");
    const auto doc = nlohmann::json::parse(in);
    for (const auto& group : doc["testGroups"]) {
        // Every group must be ML-KEM-768, because the keys below are generated with that parameter
        // set only.
        ASSERT_EQ(group["parameterSet"], "ML-KEM-768");
        for (const auto& t : group["tests"]) {
            const std::string id = "tcId " + t["tcId"].dump();
            // A seed the KEM type refuses must belong to a case the vectors mark invalid; nothing
            // more is checked for it.
            KeyObject object = key_from_seed(from_hex(t["seed"]));
            if (!object) {
                EXPECT_EQ(t["result"], "invalid") << id;
                continue;
            }
            const DecapsulationKey key = DecapsulationKey::from_key_object_for_testing(ML_KEM_768, std::move(object));
            const bytes ek = from_hex(t["ek"]);
            // The encapsulation key made from the seed must match the vector's ek byte for byte.
            EXPECT_EQ(*kem_encapsulation_key_bytes(key), ek) << id;
            auto secret = kem_decapsulate(key, from_hex(t["c"]));
            // An invalid case whose seed was accepted must fail at decapsulation with an error,
            // not with a rejection secret.
            if (t["result"] == "invalid") {
                EXPECT_FALSE(secret) << id;
                continue;
            }
            ASSERT_TRUE(secret) << id;
            EXPECT_EQ(to_bytes(secret->bytes()), from_hex(t["K"])) << id;
            // A fresh encapsulation to the vector's ek must then round trip through the seeded
            // key.
            auto sent = kem_encapsulate(ML_KEM_768, ek);
            ASSERT_TRUE(sent) << id;
            EXPECT_EQ(to_bytes(kem_decapsulate(key, sent->ciphertext)->bytes()), to_bytes(sent->shared_secret.bytes()))
                << id;
        }
    }
}

}  // namespace
}  // namespace qel::lc::wrap
