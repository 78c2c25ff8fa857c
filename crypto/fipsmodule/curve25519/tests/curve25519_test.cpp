// X25519 and Ed25519 above the kernels: the RFC 7748 and RFC 8032 vectors, Wycheproof, OpenSSL 3
// in both directions, and the checks this layer adds (zero secrets, ranges, encodings, the dom2
// prefix, the public half of a signing key). The test program runs once per kernel path (see
// CMakeLists.txt); each run reports which one it took.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/asm/tests/cpu_support.h"
#include "crypto/asm/tests/openssl_oracle.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/curve25519/curve25519.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;
using test_vectors::from_hex;
using test_vectors::to_hex;
using testing::bytes32;

// Parses a hex string into 32 bytes. A wrong length is reported but does not stop the test: the
// copy stops at the shorter of the two sizes, so a short input leaves zero bytes at the end and a
// long one is cut off without overrunning `out`.
bytes32 b32(const std::string& hex) {
    const bytes b = from_hex(hex);
    bytes32 out{};
    EXPECT_EQ(b.size(), out.size()) << hex;
    std::memcpy(out.data(), b.data(), std::min(b.size(), out.size()));
    return out;
}

std::string hex_of(const std::uint8_t* data, std::size_t length) { return to_hex(bytes(data, data + length)); }

// Returns a null JSON value when the Wycheproof directory is not configured or the file cannot be
// opened. Callers assert on that null, so a missing file fails those tests instead of skipping
// them, unlike the cryptography-vector tests, which skip.
nlohmann::json wycheproof(const char* name) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) return {};
    std::ifstream file(*dir / name);
    if (!file) return {};
    return nlohmann::json::parse(file);
}

// Prints which kernel path this run took; it asserts nothing.
TEST(Curve25519, KernelPathOfThisRun) {
    // Not a check: names the path in the log, so a masked run visibly took the plain kernels.
    std::printf("kernel path: %s\n", testing::cpu_has_bmi2_adx() ? "adx" : "plain");
}

// ---------------------------------------------------------------------------------------------
// X25519

TEST(X25519, Rfc7748Vectors) {
    // Without the cryptography vectors this test skips rather than fails.
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) {
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    }
    const auto records = test_vectors::read_records(*dir / "asymmetric/X25519/rfc7748.txt");
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
        std::uint8_t out[32];
        // Every RFC 7748 vector has a nonzero output, so `x25519` must return 1 on each of them.
        ASSERT_EQ(x25519(out, r.hex("INPUT_SCALAR").data(), r.hex("INPUT_U").data()), 1) << r.line;
        EXPECT_EQ(hex_of(out, 32), r.text("OUTPUT_U")) << r.line;
    }
}

// Uses `x25519_scalar_mult` directly, so there is no zero-result check in the loop. Inside the
// loop, `u = k` must come before `k = next`, so that u takes the previous k. The first iteration
// is checked against the one-iteration value and the last against the 1000-iteration value.
TEST(X25519, Rfc7748IteratedAndDiffieHellman) {
    // Section 5.2: k = u = 9, then repeatedly (k, u) = (X25519(k, u), k).
    bytes32 k = b32("0900000000000000000000000000000000000000000000000000000000000000"), u = k;
    for (int i = 1; i <= 1000; ++i) {
        bytes32 next{};
        x25519_scalar_mult(next.data(), k.data(), u.data());
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(hex_of(k.data(), 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hex_of(k.data(), 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

    // Section 6.1.
    const bytes32 alice = b32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const bytes32 bob = b32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    bytes32 alice_public{}, bob_public{}, s1{}, s2{};
    x25519_public_from_private(alice_public.data(), alice.data());
    x25519_public_from_private(bob_public.data(), bob.data());
    EXPECT_EQ(hex_of(alice_public.data(), 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex_of(bob_public.data(), 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    ASSERT_EQ(x25519(s1.data(), alice.data(), bob_public.data()), 1);
    ASSERT_EQ(x25519(s2.data(), bob.data(), alice_public.data()), 1);
    EXPECT_EQ(hex_of(s1.data(), 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(s1, s2);
}

// Every Wycheproof case gives its listed secret; the all-zero ones (low-order peers) are refused
// with the zeros left in the output.
TEST(X25519, WycheproofVectors) {
    // Each case fills `out` with 0xaa before the call, so an output left unwritten cannot pass as
    // the expected secret, zeros included.
    const nlohmann::json document = wycheproof("x25519_test.json");
    ASSERT_FALSE(document.is_null()) << "x25519_test.json not found (VARNHOLD_SOURCE_DIR)";
    const std::string zero(64, '0');
    int refused = 0;
    for (const auto& group : document.at("testGroups")) {
        for (const auto& test : group.at("tests")) {
            SCOPED_TRACE(test.at("tcId").get<int>());
            const bytes priv = from_hex(test.at("private").get<std::string>());
            const bytes peer = from_hex(test.at("public").get<std::string>());
            const std::string shared = test.at("shared").get<std::string>();
            std::uint8_t out[32];
            std::memset(out, 0xaa, sizeof(out));
            const int ok = x25519(out, priv.data(), peer.data());
            EXPECT_EQ(hex_of(out, 32), shared);
            // A refusal is expected exactly when the listed secret is 64 hex zeros, which is the
            // all-zero result that `x25519` reports as 0.
            EXPECT_EQ(ok, shared == zero ? 0 : 1);
            refused += ok == 0 ? 1 : 0;
        }
    }
    // Makes sure the file really exercised the refusal path at least once.
    EXPECT_GT(refused, 0);
}

// With a fixed private key, each peer must give a return of 0 and a 32-byte zero output. The 0xaa
// fill shows that the zeros come from the computation, not from the buffer's earlier contents.
TEST(X25519, SmallOrderPeersGiveZeroAndFailure) {
    const char* peers[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
    };
    std::uint8_t priv[32], out[32];
    for (int i = 0; i < 32; ++i) priv[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (const char* peer : peers) {
        std::memset(out, 0xaa, sizeof(out));
        EXPECT_EQ(x25519(out, priv, from_hex(peer).data()), 0) << peer;
        EXPECT_EQ(hex_of(out, 32), std::string(64, '0')) << peer;
    }
}

// `x25519_keypair` sets bits 0-2 of byte 0 and bit 7 of byte 31, and clears bit 6, so byte 31
// masked with 0xc0 must equal 0x80. The test then clamps a copy by hand. Since clamping an already
// clamped key changes nothing, the public value of that copy must equal the stored public key.
// OpenSSL, given the unclamped stored key, must derive the same value.
TEST(X25519, KeypairBitsAndBit255OfThePeer) {
    for (int i = 0; i < 16; ++i) {
        std::uint8_t pub[32], priv[32], clamped[32], expected[32];
        x25519_keypair(pub, priv);
        EXPECT_EQ(priv[0] & 7, 7);
        EXPECT_EQ(priv[31] & 0xc0, 0x80);
        std::memcpy(clamped, priv, 32);
        clamped[0] &= 0xf8;
        clamped[31] = static_cast<std::uint8_t>((clamped[31] & 0x7f) | 0x40);
        x25519_public_from_private(expected, clamped);
        EXPECT_EQ(hex_of(pub, 32), hex_of(expected, 32));
        const bytes32 oracle_pub = testing::oracle_x25519_public_key(b32(hex_of(priv, 32)));
        EXPECT_EQ(hex_of(pub, 32), hex_of(oracle_pub.data(), 32));

        // The peer's bit 255 is not part of its value.
        std::uint8_t peer[32], out1[32], out2[32];
        std::memcpy(peer, expected, 32);
        ASSERT_EQ(x25519(out1, priv, peer), 1);
        // Flips bit 255 of the peer's u-coordinate. The shared secret must not change.
        peer[31] ^= 0x80;
        ASSERT_EQ(x25519(out2, priv, peer), 1);
        EXPECT_EQ(hex_of(out1, 32), hex_of(out2, 32));
        // The caller's private key is never clamped in place.
        EXPECT_EQ(priv[0] & 7, 7);
    }
}

// Fixed seed, so every run uses the same 64 random pairs. Whether `x25519` succeeds must match
// whether OpenSSL gives a result, so both sides refuse the same peers.
TEST(X25519, AgreesWithOpenSsl) {
    std::mt19937_64 rng(948);
    for (int i = 0; i < 64; ++i) {
        bytes32 priv{}, peer{};
        for (auto& b : priv) b = static_cast<std::uint8_t>(rng());
        for (auto& b : peer) b = static_cast<std::uint8_t>(rng());
        std::uint8_t out[32];
        const int ok = x25519(out, priv.data(), peer.data());
        const auto expected = testing::oracle_x25519(priv, peer);
        ASSERT_EQ(ok == 1, expected.has_value());
        if (expected) {
            EXPECT_EQ(hex_of(out, 32), hex_of(expected->data(), 32));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Ed25519

struct ed25519_vector {
    bytes seed, public_key, message, signature;
};

// The djb test file of the cryptography vectors (its first three lines are RFC 8032's tests 1-3):
// "seed||public:public:message:signature||message:".
std::vector<ed25519_vector> sign_input() {
    std::vector<ed25519_vector> out;
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) return out;
    std::ifstream file(*dir / "asymmetric/Ed25519/sign.input");
    std::string line;
    while (std::getline(file, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Collects the text before each colon. Each line ends in a colon, so a well-formed line
        // gives exactly four fields and nothing after the last colon is kept.
        for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
            fields.push_back(line.substr(start, colon - start));
        }
        // Fields 0 and 3 are concatenations. The first 32 bytes of seed||public are the seed, and
        // the first 64 bytes of signature||message are the signature.
        if (fields.size() != 4) continue;
        const bytes secret = from_hex(fields[0]);
        const bytes sig_and_message = from_hex(fields[3]);
        out.push_back({bytes(secret.begin(), secret.begin() + 32), from_hex(fields[1]), from_hex(fields[2]),
                       bytes(sig_and_message.begin(), sig_and_message.begin() + 64)});
    }
    return out;
}

TEST(Ed25519, PublishedVectorsSignAndVerify) {
    const auto vectors = sign_input();
    if (vectors.empty()) {
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    }
    // RFC 8032 section 7.1, test 1.
    EXPECT_EQ(to_hex(vectors[0].public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const ed25519_vector& v = vectors[i];
        SCOPED_TRACE(i);
        std::uint8_t pub[32], priv[64], sig[64];
        ed25519_keypair_from_seed(pub, priv, v.seed.data());
        ASSERT_EQ(hex_of(pub, 32), to_hex(v.public_key));
        // The private key must be laid out as the seed followed by the public key.
        EXPECT_EQ(hex_of(priv, 64), to_hex(v.seed) + to_hex(v.public_key));
        ASSERT_EQ(ed25519_sign(sig, v.message.data(), v.message.size(), priv), 1);
        ASSERT_EQ(hex_of(sig, 64), to_hex(v.signature));
        EXPECT_EQ(ed25519_verify(v.message.data(), v.message.size(), sig, pub), 1);
        // A flipped bit anywhere in R, S, the message or the key is refused.
        const std::size_t bit = i % (8 * (64 + 32 + v.message.size()));
        bytes sig2(sig, sig + 64), pub2(pub, pub + 32), msg2 = v.message;
        if (bit < 512) {
            sig2[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        } else if (bit < 768) {
            pub2[(bit - 512) / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        } else {
            msg2[(bit - 768) / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        }
        EXPECT_EQ(ed25519_verify(msg2.data(), msg2.size(), sig2.data(), pub2.data()), 0) << "bit " << bit;
    }
}

TEST(Ed25519, WycheproofVectors) {
    const nlohmann::json document = wycheproof("ed25519_test.json");
    ASSERT_FALSE(document.is_null()) << "ed25519_test.json not found (VARNHOLD_SOURCE_DIR)";
    for (const auto& group : document.at("testGroups")) {
        const bytes pub = from_hex(group.at("publicKey").at("pk").get<std::string>());
        for (const auto& test : group.at("tests")) {
            SCOPED_TRACE(test.at("tcId").get<int>());
            const bytes msg = from_hex(test.at("msg").get<std::string>());
            const bytes sig = from_hex(test.at("sig").get<std::string>());
            // The expected result is 1 only for cases marked valid. Both invalid and acceptable
            // cases must be refused.
            const int expected = test.at("result") == "valid" ? 1 : 0;
            // Signatures of another length never reach the primitive.
            if (sig.size() != 64) {
                EXPECT_EQ(expected, 0);
                continue;
            }
            EXPECT_EQ(ed25519_verify(msg.data(), msg.size(), sig.data(), pub.data()), expected);
        }
    }
}

// RFC 8032 section 7.3: Ed25519ph of "abc" with an empty context.
TEST(Ed25519, Rfc8032PrehashVector) {
    const bytes seed = from_hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
    std::uint8_t pub[32], priv[64], digest[64], sig[64];
    ed25519_keypair_from_seed(pub, priv, seed.data());
    EXPECT_EQ(hex_of(pub, 32), "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
    // The pre-hash is SHA-512 of the three bytes "abc". The context is null with length 0, which
    // `build_prefix` accepts.
    sha512_oneshot(reinterpret_cast<const std::uint8_t*>("abc"), 3, digest);
    ASSERT_EQ(ed25519ph_sign_digest(sig, digest, priv, nullptr, 0), 1);
    EXPECT_EQ(hex_of(sig, 64),
              "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
              "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");
    EXPECT_EQ(ed25519ph_verify_digest(digest, sig, pub, nullptr, 0), 1);
    // The pre-hash flag separates the schemes: neither signature verifies as the other.
    EXPECT_EQ(ed25519_verify(digest, 64, sig, pub), 0);
    std::uint8_t pure[64];
    ASSERT_EQ(ed25519_sign(pure, digest, 64, priv), 1);
    EXPECT_EQ(ed25519ph_verify_digest(digest, pure, pub, nullptr, 0), 0);
}

TEST(Ed25519, PrehashContexts) {
    // Only the first bytes of the seed and the digest are set; the rest are zero.
    std::uint8_t seed[32] = {7}, pub[32], priv[64], digest[64] = {1, 2, 3}, sig[64];
    ed25519_keypair_from_seed(pub, priv, seed);
    const std::string context(255, 'c');
    const auto* ctx = reinterpret_cast<const std::uint8_t*>(context.data());
    // A context of 255 bytes is the largest accepted.
    ASSERT_EQ(ed25519ph_sign_digest(sig, digest, priv, ctx, 255), 1);
    EXPECT_EQ(ed25519ph_verify_digest(digest, sig, pub, ctx, 255), 1);
    // A shorter or empty context changes the dom2 prefix, and with it k, so verification fails.
    EXPECT_EQ(ed25519ph_verify_digest(digest, sig, pub, ctx, 254), 0);
    EXPECT_EQ(ed25519ph_verify_digest(digest, sig, pub, nullptr, 0), 0);

    struct refused {
        const std::uint8_t* context;
        std::size_t length;
        std::vector<std::uint32_t> errors;  // oldest first
    };
    const std::string long_context(256, 'c');
    // A 256-byte context hits the length limit, which records only the argument error; its reason
    // equals `lib::COMMON` because that is the value of `ARGUMENT_REJECTED`. A null context with
    // length 3 is caught by the null test, which comes first in `build_prefix` and records
    // NULL_ARGUMENT before the argument error.
    const refused cases[] = {
        {reinterpret_cast<const std::uint8_t*>(long_context.data()), 256, {err_pack(lib::COMMON, lib::COMMON)}},
        {nullptr, 3, {err_pack(lib::COMMON, reason::NULL_ARGUMENT), err_pack(lib::COMMON, lib::COMMON)}},
    };
    for (const refused& c : cases) {
        // Clears the queue so that only this call's errors are collected.
        err_clear_queue();
        EXPECT_EQ(ed25519ph_sign_digest(sig, digest, priv, c.context, c.length), 0);
        const err_state* state = err_get_state();
        std::vector<std::uint32_t> seen;
        // Walks the error ring from the slot after `bottom` up to and including `top`, wrapping
        // modulo ERR_NUM_SLOTS, which yields entries oldest first.
        for (unsigned i = state->bottom; i != state->top;) {
            i = (i + 1) % ERR_NUM_SLOTS;
            seen.push_back(state->entries[i].packed);
        }
        EXPECT_EQ(seen, c.errors) << c.length;
        // Verification refuses the same arguments; its errors are not examined.
        EXPECT_EQ(ed25519ph_verify_digest(digest, sig, pub, c.context, c.length), 0);
    }
}

// S must be below L: S + L is the same scalar, and a verifier taking it would accept a second
// signature of every message.
TEST(Ed25519, ScalarRangeAndTopBits) {
    std::uint8_t seed[32] = {1}, pub[32], priv[64], sig[64];
    // `sizeof` includes the terminating zero byte, so the signed message is six bytes.
    const std::uint8_t message[] = "range";
    ed25519_keypair_from_seed(pub, priv, seed);
    ASSERT_EQ(ed25519_sign(sig, message, sizeof(message), priv), 1);
    ASSERT_EQ(ed25519_verify(message, sizeof(message), sig, pub), 1);

    // The group order in four little-endian words; only the lowest word differs from L_MINUS_1, by
    // one.
    static constexpr std::uint64_t L[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};
    std::uint64_t s[4];
    std::memcpy(s, sig + 32, 32);
    // Computes S + L with carries across the words. S is below L, so the sum fits in 256 bits and
    // the final carry is zero. It names the same scalar as S, and the range test must refuse it.
    unsigned carry = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned __int128 sum = static_cast<unsigned __int128>(s[i]) + L[i] + carry;
        s[i] = static_cast<std::uint64_t>(sum);
        carry = static_cast<unsigned>(sum >> 64);
    }
    std::uint8_t bumped[64];
    std::memcpy(bumped, sig, 32);
    std::memcpy(bumped + 32, s, 32);
    EXPECT_EQ(ed25519_verify(message, sizeof(message), bumped, pub), 0);

    // S = L exactly, and S with one of the top three bits set.
    std::uint8_t edge[64];
    std::memcpy(edge, sig, 32);
    // With S = L, `scalar_in_range` finds the top word, the zero word and word 1 equal to those of
    // L - 1. In word 0, ...ed is greater than ...ec, so the value is out of range.
    std::memcpy(edge + 32, L, 32);
    EXPECT_EQ(ed25519_verify(message, sizeof(message), edge, pub), 0);
    // The bits 0x20, 0x40 and 0x80 of byte 63 are bits 253 to 255 of S. Each is caught by the
    // top-bit mask before any word comparison.
    for (std::uint8_t top : {0x20, 0x40, 0x80}) {
        std::memcpy(edge + 32, sig + 32, 32);
        edge[63] |= top;
        EXPECT_EQ(ed25519_verify(message, sizeof(message), edge, pub), 0) << int(top);
    }
}

TEST(Ed25519, NonCanonicalPublicKeysAreRefused) {
    // With the identity (y = 1) as public key [k]A vanishes, so R = B, S = 1 is a valid signature
    // of any message; the same point under another encoding must not be.
    std::uint8_t sig[64] = {};
    std::uint8_t base[32];
    const std::uint8_t one[32] = {1};
    // The little-endian scalar 1 gives the encoding of B itself, which serves as R.
    ed25519_public_from_scalar(base, one);
    std::memcpy(sig, base, 32);
    sig[32] = 1;
    const std::uint8_t message[] = "m";
    const bytes identity = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
    // With A as the identity, [k](-A) + [1]B is B, which encodes to R, so the signature holds for
    // any message.
    ASSERT_EQ(ed25519_verify(message, sizeof(message), sig, identity.data()), 1);
    const char* refused[] = {
        // y = 1 with the sign bit set: x = 0 cannot be negative
        "0100000000000000000000000000000000000000000000000000000000000080",
        // y = p + 1 (the identity again) and y = p (the point with y = 0), both at or above p
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        // y = 2: x^2 has no square root
        "0200000000000000000000000000000000000000000000000000000000000000",
    };
    for (const char* key : refused) {
        // Each of these keys fails to decode, so verification returns 0 before hashing.
        EXPECT_EQ(ed25519_verify(message, sizeof(message), sig, from_hex(key).data()), 0) << key;
    }
}

TEST(Ed25519, SigningIsDeterministicAndNeedsItsOwnPublicKey) {
    std::uint8_t seed[32] = {9}, pub[32], priv[64], sig1[64], sig2[64];
    ed25519_keypair_from_seed(pub, priv, seed);
    const std::uint8_t message[] = "twice";
    // r comes from hashing the second half of the seed hash with the message, with no randomness
    // involved, so two signatures must be identical.
    ASSERT_EQ(ed25519_sign(sig1, message, sizeof(message), priv), 1);
    ASSERT_EQ(ed25519_sign(sig2, message, sizeof(message), priv), 1);
    EXPECT_EQ(hex_of(sig1, 64), hex_of(sig2, 64));

    // With another public half the same r would meet another k, and s would follow from the two
    // signatures: such a key signs nothing.
    std::uint8_t other_seed[32] = {10}, other_pub[32], other_priv[64];
    ed25519_keypair_from_seed(other_pub, other_priv, other_seed);
    // Replaces the public half of the private key. `ed25519_sign_common` derives the real public
    // key, finds the mismatch and records the argument error.
    std::memcpy(priv + 32, other_pub, 32);
    err_clear_queue();
    EXPECT_EQ(ed25519_sign(sig2, message, sizeof(message), priv), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::COMMON, lib::COMMON));
    std::uint8_t digest[64] = {};
    // The pre-hash path passes the message-length and prefix checks and then meets the same
    // public-key comparison.
    EXPECT_EQ(ed25519ph_sign_digest(sig2, digest, priv, nullptr, 0), 0);
}

TEST(Ed25519, KeypairIsRandomAndConsistent) {
    std::uint8_t pub1[32], priv1[64], pub2[32], priv2[64], again[32], again_priv[64];
    ASSERT_EQ(ed25519_keypair(pub1, priv1), 1);
    ASSERT_EQ(ed25519_keypair(pub2, priv2), 1);
    // Two fresh random seeds are expected to differ.
    EXPECT_NE(hex_of(priv1, 32), hex_of(priv2, 32));
    // Only the first 32 bytes of `priv1` are read as the seed. They must reproduce `pub1`, and the
    // second half of `priv1` must hold that same public key.
    ed25519_keypair_from_seed(again, again_priv, priv1);
    EXPECT_EQ(hex_of(again, 32), hex_of(pub1, 32));
    EXPECT_EQ(hex_of(priv1 + 32, 32), hex_of(pub1, 32));
}

// Random keys and messages of 0 to 1000 bytes: our signatures verify in OpenSSL and equal its
// own (Ed25519 is deterministic), and OpenSSL's verify here.
TEST(Ed25519, AgreesWithOpenSslBothWays) {
    std::mt19937_64 rng(8032);
    std::uniform_int_distribution<std::size_t> length(0, 1000);
    for (int i = 0; i < 48; ++i) {
        bytes32 seed{};
        for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
        // Iteration 0 uses an empty message and iteration 1 uses 1000 bytes, so both ends of the
        // length range are always covered; the rest use random lengths.
        bytes message(i == 0 ? 0 : i == 1 ? 1000 : length(rng));
        for (auto& b : message) b = static_cast<std::uint8_t>(rng());
        std::uint8_t pub[32], priv[64], sig[64];
        ed25519_keypair_from_seed(pub, priv, seed.data());
        const bytes32 oracle_pub = testing::oracle_ed25519_public_key(seed);
        ASSERT_EQ(hex_of(pub, 32), hex_of(oracle_pub.data(), 32));
        ASSERT_EQ(ed25519_sign(sig, message.data(), message.size(), priv), 1);
        EXPECT_TRUE(
            testing::oracle_ed25519_verify(b32(hex_of(pub, 32)), message, std::span<const std::uint8_t>(sig, 64)));
        const auto theirs = testing::oracle_ed25519_sign(seed, message);
        EXPECT_EQ(hex_of(sig, 64), hex_of(theirs.data(), 64));
        EXPECT_EQ(ed25519_verify(message.data(), message.size(), theirs.data(), pub), 1);
    }
}

}  // namespace
}  // namespace qel::lc
