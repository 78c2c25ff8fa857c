// Signatures through the wrapper: every verification algorithm against signatures the reference
// makes (and the same signatures tampered with), our signatures checked by the reference, the key
// size and curve checks, and the key files of python3-cryptography-vectors.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "crypto/test_support/oracle_pkey.h"
#include "crypto/test_support/oracle_rsa.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/wrap/signature.h"

namespace qel::lc::wrap {
namespace {

using bytes = std::vector<std::uint8_t>;

// A fixed message that is signed and verified throughout; its twelve bytes are flipped by index in
// the tamper checks.
const bytes MESSAGE = {'s', 'e', 'r', 'v', 'e', 'r', ' ', 'h', 'e', 'l', 'l', 'o'};

// Returns a copy with the low bit of one byte changed. The index wraps with %, so any position
// picks a byte of data.
bytes flipped(bytes data, std::size_t at) {
    data[at % data.size()] ^= 0x01;
    return data;
}

// Reads a whole file as bytes; a missing file yields an empty vector.
bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/** An RSA key of the reference, one per size for the whole run (generation is slow). */
const bytes& rsa_key(int bits) {
    // Cached in a function-local static map for the whole run. .value() throws if the reference
    // cannot generate a key of that size.
    static std::map<int, bytes> keys;
    auto found = keys.find(bits);
    if (found == keys.end()) found = keys.emplace(bits, oracle::rsa_generate_pkcs8(bits).value()).first;
    return found->second;
}

/** A key file kept beside the tests: RSA keys at and past the upper size bound. */
bytes fixture(const char* name) {
    // Returns empty when VARNHOLD_SOURCE_DIR is unset, which callers treat as a reason to skip.
    const char* root = std::getenv("VARNHOLD_SOURCE_DIR");
    if (root == nullptr) return {};
    return read_file(std::filesystem::path(root) / "crypto/wrap/tests/data" / name);
}

// The display name is what the reference is given as the digest name.
const char* md_name(const DigestAlgorithm& digest) { return digest.display_name.data(); }

// Pairs verification parameters with the signing encoding of the same padding and digest.
struct RsaCase {
    const RsaParameters* parameters;
    const RsaEncoding* encoding;
};

const RsaCase RSA_CASES[] = {
    {&RSA_PKCS1_2048_8192_SHA256, &RSA_PKCS1_SHA256}, {&RSA_PKCS1_2048_8192_SHA384, &RSA_PKCS1_SHA384},
    {&RSA_PKCS1_2048_8192_SHA512, &RSA_PKCS1_SHA512}, {&RSA_PSS_2048_8192_SHA256, &RSA_PSS_SHA256},
    {&RSA_PSS_2048_8192_SHA384, &RSA_PSS_SHA384},     {&RSA_PSS_2048_8192_SHA512, &RSA_PSS_SHA512},
};

// Each parameter set at 2048, 3072 and 4096 bits, the key as RSAPublicKey and as
// SubjectPublicKeyInfo, over the message and over its digest; a changed signature or message, or
// the other padding, is refused.
TEST(WrapRsa, VerifiesTheReferencesSignaturesAndRefusesTamperedOnes) {
    // Each key is generated once per size through rsa_key and shared by all six parameter sets.
    for (const int bits : {2048, 3072, 4096}) {
        const bytes& pkcs8 = rsa_key(bits);
        const bytes spki = oracle::pkey_public_spki(pkcs8).value();
        const bytes rsa_public = oracle::pkey_public_plain(pkcs8).value();
        for (const RsaCase& c : RSA_CASES) {
            const std::string id = std::to_string(bits) + " " + std::string(c.parameters->name);
            const char* md = md_name(*c.parameters->digest);
            // The reference signs with the padding chosen by the parameters' pss flag and with the
            // parameters' digest.
            const bytes signature = oracle::pkey_sign(pkcs8, md, c.parameters->pss ? "pss" : "pkcs1", MESSAGE).value();
            const Digest digest = digest_oneshot(*c.parameters->digest, MESSAGE);
            // Both public key encodings must verify the same signature.
            for (const bytes* key : {&spki, &rsa_public}) {
                EXPECT_TRUE(rsa_verify(*c.parameters, *key, MESSAGE, signature)) << id;
                EXPECT_TRUE(rsa_verify_digest(*c.parameters, *key, digest, signature)) << id;
                // Flipping byte 7 of the signature, byte 0 of the message, or byte 100 of the
                // signature checked against the digest must each be refused.
                EXPECT_FALSE(rsa_verify(*c.parameters, *key, MESSAGE, flipped(signature, 7))) << id;
                EXPECT_FALSE(rsa_verify(*c.parameters, *key, flipped(MESSAGE, 0), signature)) << id;
                EXPECT_FALSE(rsa_verify_digest(*c.parameters, *key, digest, flipped(signature, 100))) << id;
            }
            // The other padding is always the SHA-256 variant, so for the SHA-384 and SHA-512
            // cases both the padding and the digest differ.
            const RsaParameters& other_padding =
                c.parameters->pss ? RSA_PKCS1_2048_8192_SHA256 : RSA_PSS_2048_8192_SHA256;
            EXPECT_FALSE(rsa_verify(other_padding, spki, MESSAGE, signature)) << id;
        }
    }
}

TEST(WrapRsa, ADigestOfAnotherAlgorithmIsRefused) {
    const bytes& pkcs8 = rsa_key(2048);
    const bytes spki = oracle::pkey_public_spki(pkcs8).value();
    const bytes signature = oracle::pkey_sign(pkcs8, "SHA256", "pkcs1", MESSAGE).value();
    // A PKCS#1 SHA-256 signature verifies against the message's SHA-256 digest, but the SHA-256
    // parameters refuse a SHA-384 digest of the same message.
    EXPECT_TRUE(rsa_verify_digest(RSA_PKCS1_2048_8192_SHA256, spki, digest_oneshot(SHA256, MESSAGE), signature));
    EXPECT_FALSE(rsa_verify_digest(RSA_PKCS1_2048_8192_SHA256, spki, digest_oneshot(SHA384, MESSAGE), signature));
}

// Our six encodings from a PKCS#8 key and from its RSAPrivateKey, checked by the reference.
TEST(WrapRsa, OurSignaturesVerifyInTheReference) {
    const bytes& pkcs8 = rsa_key(2048);
    const bytes spki = oracle::pkey_public_spki(pkcs8).value();
    // One key in two private encodings: PKCS#8, and the traditional RSAPrivateKey DER from the
    // reference.
    auto from_pkcs8 = rsa_key_pair_from_pkcs8(pkcs8);
    auto from_der = rsa_key_pair_from_der(oracle::pkey_private_traditional(pkcs8).value());
    ASSERT_TRUE(from_pkcs8) << from_pkcs8.error();
    ASSERT_TRUE(from_der) << from_der.error();
    // The pair's public key must be the plain RSAPublicKey encoding the reference gives.
    EXPECT_EQ(bytes(from_pkcs8->public_key().begin(), from_pkcs8->public_key().end()),
              oracle::pkey_public_plain(pkcs8).value());
    for (const RsaKeyPair* pair : {&*from_pkcs8, &*from_der}) {
        // A 2048-bit modulus is 256 bytes, the signature length each sign call below uses.
        ASSERT_EQ(rsa_public_modulus_len(*pair), 256u);
        for (const RsaCase& c : RSA_CASES) {
            // The buffer is sized exactly from the pair's modulus length; the death test below
            // shows that a longer one ends the process.
            bytes signature(rsa_public_modulus_len(*pair));
            ASSERT_TRUE(rsa_sign(*pair, *c.encoding, MESSAGE, signature)) << c.encoding->name;
            EXPECT_TRUE(oracle::pkey_verify(spki, md_name(*c.encoding->digest), c.encoding->pss ? "pss" : "pkcs1",
                                            MESSAGE, signature))
                << c.encoding->name;
            // Our own verification with the matching parameters must accept the signature too.
            EXPECT_TRUE(rsa_verify(*c.parameters, pair->public_key(), MESSAGE, signature)) << c.encoding->name;
        }
    }
}

TEST(WrapRsaDeathTest, AnOutputBufferOfAnotherLengthEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto pair = rsa_key_pair_from_pkcs8(rsa_key(2048));
    ASSERT_TRUE(pair);
    // One byte longer than the 256-byte modulus.
    bytes too_long(257);
    EXPECT_DEATH((void)rsa_sign(*pair, RSA_PKCS1_SHA256, MESSAGE, too_long), "RSA signature length");
}

// 2048 and 8192 bits are accepted, 2047 and 8200 refused, for key pairs and verification alike.
TEST(WrapRsa, KeySizesOutsideTheBoundsAreRefused) {
    // The 8192-bit key at the upper bound and the 8200-bit key past it are read from fixture
    // files, not generated like the smaller keys.
    const bytes at_top = fixture("rsa_8192.pkcs8.der");
    const bytes past_top = fixture("rsa_8200.pkcs8.der");
    if (at_top.empty()) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    struct Case {
        bytes pkcs8;
        std::optional<KeyRejectionReason> refusal;
    };
    // 2047 bits is one under the lower bound and is generated through rsa_key like the others.
    const Case cases[] = {{rsa_key(2047), KeyRejectionReason::TooSmall},
                          {rsa_key(2048), std::nullopt},
                          {at_top, std::nullopt},
                          {past_top, KeyRejectionReason::TooLarge}};
    for (const Case& c : cases) {
        // The id carries the key file's size in bytes, since a case does not store its bit size.
        const std::string id = std::to_string(c.pkcs8.size()) + " bytes";
        // The reference signs even the out-of-range keys, so any refusal comes from the wrapper
        // alone.
        const bytes signature = oracle::pkey_sign(c.pkcs8, "SHA256", "pkcs1", MESSAGE).value();
        const bytes spki = oracle::pkey_public_spki(c.pkcs8).value();
        auto pkcs8_pair = rsa_key_pair_from_pkcs8(c.pkcs8);
        auto der_pair = rsa_key_pair_from_der(oracle::pkey_private_traditional(c.pkcs8).value());
        // Verification uses the 2048–8192 parameters, so an out-of-range public key must be
        // refused there as well as by both key pair parsers.
        const bool verified = rsa_verify(RSA_PKCS1_2048_8192_SHA256, spki, MESSAGE, signature).has_value();
        if (c.refusal) {
            ASSERT_FALSE(pkcs8_pair) << id;
            ASSERT_FALSE(der_pair) << id;
            EXPECT_EQ(pkcs8_pair.error().reason(), *c.refusal) << id;
            EXPECT_EQ(der_pair.error().reason(), *c.refusal) << id;
            EXPECT_FALSE(verified) << id;
        } else {
            EXPECT_TRUE(pkcs8_pair) << id;
            EXPECT_TRUE(der_pair) << id;
            EXPECT_TRUE(verified) << id;
        }
    }
}

struct EcdsaCase {
    const EcdsaAlgorithm* algorithm;
    const char* curve;
};

// Each curve is paired with each of the three digests, so digests both shorter and longer than the
// curve size are covered.
const EcdsaCase ECDSA_CASES[] = {
    {&ECDSA_P256_SHA256_ASN1, "P-256"}, {&ECDSA_P256_SHA384_ASN1, "P-256"}, {&ECDSA_P256_SHA512_ASN1, "P-256"},
    {&ECDSA_P384_SHA256_ASN1, "P-384"}, {&ECDSA_P384_SHA384_ASN1, "P-384"}, {&ECDSA_P384_SHA512_ASN1, "P-384"},
    {&ECDSA_P521_SHA256_ASN1, "P-521"}, {&ECDSA_P521_SHA384_ASN1, "P-521"}, {&ECDSA_P521_SHA512_ASN1, "P-521"},
};

TEST(WrapEcdsa, VerifiesTheReferencesSignaturesAndRefusesTamperedOnes) {
    for (const EcdsaCase& c : ECDSA_CASES) {
        const std::string id(c.algorithm->name);
        const bytes pkcs8 = oracle::pkey_generate(c.curve).value();
        const bytes point = oracle::pkey_public_plain(pkcs8).value();
        const bytes spki = oracle::pkey_public_spki(pkcs8).value();
        // ECDSA takes no padding name, so it is empty; the signatures are DER-encoded, matching
        // the _ASN1 algorithms.
        const bytes signature = oracle::pkey_sign(pkcs8, md_name(*c.algorithm->digest), "", MESSAGE).value();
        const Digest digest = digest_oneshot(*c.algorithm->digest, MESSAGE);
        // Both the raw point and the SubjectPublicKeyInfo must be accepted as the public key.
        for (const bytes* key : {&point, &spki}) {
            EXPECT_TRUE(ecdsa_verify(*c.algorithm, *key, MESSAGE, signature)) << id;
            EXPECT_TRUE(ecdsa_verify_digest(*c.algorithm, *key, digest, signature)) << id;
            // The last byte of a DER ECDSA signature lies inside s, so this flip changes s without
            // breaking the encoding.
            EXPECT_FALSE(ecdsa_verify(*c.algorithm, *key, MESSAGE, flipped(signature, signature.size() - 1))) << id;
            EXPECT_FALSE(ecdsa_verify(*c.algorithm, *key, flipped(MESSAGE, 3), signature)) << id;
            EXPECT_FALSE(ecdsa_verify_digest(*c.algorithm, *key, digest, flipped(signature, 10))) << id;
        }
        // A digest from another algorithm must be refused even though the signature is valid:
        // SHA-384 for the SHA-256 cases, SHA-256 for the rest.
        const DigestAlgorithm& other = c.algorithm->digest == &SHA256 ? SHA384 : SHA256;
        EXPECT_FALSE(ecdsa_verify_digest(*c.algorithm, point, digest_oneshot(other, MESSAGE), signature)) << id;
        // A key of another curve is refused as the public key.
        const char* other_curve = std::string_view(c.curve) == "P-256" ? "P-384" : "P-256";
        // The other curve is P-384 for the P-256 cases, and P-256 for the P-384 and P-521 cases.
        const bytes other_point = oracle::pkey_public_plain(oracle::pkey_generate(other_curve).value()).value();
        EXPECT_FALSE(ecdsa_verify(*c.algorithm, other_point, MESSAGE, signature)) << id;
    }
}

TEST(WrapEcdsa, OurSignaturesVerifyInTheReference) {
    // Signing pairs each curve only with the digest of its own size.
    const EcdsaCase signing[] = {
        {&ECDSA_P256_SHA256_ASN1, "P-256"}, {&ECDSA_P384_SHA384_ASN1, "P-384"}, {&ECDSA_P521_SHA512_ASN1, "P-521"}};
    for (const EcdsaCase& c : signing) {
        const std::string id(c.algorithm->name);
        const bytes pkcs8 = oracle::pkey_generate(c.curve).value();
        const bytes spki = oracle::pkey_public_spki(pkcs8).value();
        auto from_pkcs8 = ecdsa_key_pair_from_pkcs8(*c.algorithm, pkcs8);
        // The SEC1 private key DER comes from the reference. The next line feeds the PKCS#8 bytes
        // to the same parser, which must accept them too.
        auto from_sec1 =
            ecdsa_key_pair_from_private_key_der(*c.algorithm, oracle::pkey_private_traditional(pkcs8).value());
        auto pkcs8_through_der = ecdsa_key_pair_from_private_key_der(*c.algorithm, pkcs8);
        ASSERT_TRUE(from_pkcs8 && from_sec1 && pkcs8_through_der) << id;
        for (const EcdsaKeyPair* pair : {&*from_pkcs8, &*from_sec1, &*pkcs8_through_der}) {
            // Every route must yield the reference's uncompressed public point.
            EXPECT_EQ(bytes(pair->public_key().begin(), pair->public_key().end()),
                      oracle::pkey_public_plain(pkcs8).value())
                << id;
            auto signature = ecdsa_sign(*pair, MESSAGE);
            ASSERT_TRUE(signature) << id;
            EXPECT_TRUE(oracle::pkey_verify(spki, md_name(*c.algorithm->digest), "", MESSAGE, signature->bytes()))
                << id;
        }
    }
}

TEST(WrapEcdsa, AKeyOfAnotherCurveIsTheWrongAlgorithm) {
    const bytes p384 = oracle::pkey_generate("P-384").value();
    // A P-384 key offered for a P-256 algorithm is WrongAlgorithm through both parsers, not an
    // encoding error.
    auto pair = ecdsa_key_pair_from_pkcs8(ECDSA_P256_SHA256_ASN1, p384);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().reason(), KeyRejectionReason::WrongAlgorithm);
    auto through_der = ecdsa_key_pair_from_private_key_der(ECDSA_P256_SHA256_ASN1, p384);
    ASSERT_FALSE(through_der);
    EXPECT_EQ(through_der.error().reason(), KeyRejectionReason::WrongAlgorithm);
}

TEST(WrapEd25519, SignaturesBothWaysAndTamperedOnesRefused) {
    const bytes pkcs8 = oracle::pkey_generate("ED25519").value();
    const bytes raw = oracle::pkey_public_plain(pkcs8).value();
    const bytes spki = oracle::pkey_public_spki(pkcs8).value();
    // Ed25519 signs the message itself, so the digest and padding names are empty.
    const bytes theirs = oracle::pkey_sign(pkcs8, "", "", MESSAGE).value();
    for (const bytes* key : {&raw, &spki}) {
        EXPECT_TRUE(ed25519_public_key_verify(*key, MESSAGE, theirs));
        EXPECT_FALSE(ed25519_public_key_verify(*key, MESSAGE, flipped(theirs, 40)));
        EXPECT_FALSE(ed25519_public_key_verify(*key, flipped(MESSAGE, 1), theirs));
    }
    // A raw key of 31 bytes is refused.
    EXPECT_FALSE(ed25519_public_key_verify(bytes(raw.begin(), raw.end() - 1), MESSAGE, theirs));

    auto pair = ed25519_key_pair_from_pkcs8(pkcs8);
    ASSERT_TRUE(pair) << pair.error();
    // The pair's public key is the raw 32-byte form, not the SubjectPublicKeyInfo.
    EXPECT_EQ(bytes(pair->public_key().begin(), pair->public_key().end()), raw);
    auto ours = ed25519_key_pair_sign(*pair, MESSAGE);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(oracle::pkey_verify(spki, "", "", MESSAGE, *ours));
}

// The key files of python3-cryptography-vectors through the parser each is meant for, or offered
// to another.
TEST(WrapKeyFiles, ParsedOrRefusedAsTheirContentsSay) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const auto root = *dir / "asymmetric";
    using R = KeyRejectionReason;
    // One label per parsing entry point; EcdsaDerP384 is the DER parser given the P-384 algorithm.
    enum class Parser { RsaPkcs8, RsaDer, EcdsaPkcs8, EcdsaDer, EcdsaDerP384, Ed25519, Spki };
    struct Case {
        const char* file;
        Parser parser;
        std::optional<R> refusal;
        // The key type passed to public_key_from_spki; only the Spki parser reads it.
        int spki_type = 0;
    };
    // The unencrypted RSA files are refused as TooSmall, and the encrypted files are refused too:
    // the EC one as UnexpectedError, the others as InvalidEncoding. The EC file parses under P-256
    // but is UnexpectedError under P-384. SubjectPublicKeyInfo files must match the requested key
    // type, and a PKCS#8 file offered there is InvalidEncoding.
    const Case cases[] = {
        {"DER_Serialization/unenc-rsa-pkcs8.der", Parser::RsaPkcs8, R::TooSmall},
        {"DER_Serialization/testrsa.der", Parser::RsaDer, R::TooSmall},
        {"DER_Serialization/enc-rsa-pkcs8.der", Parser::RsaPkcs8, R::InvalidEncoding},
        {"DER_Serialization/ec_private_key.der", Parser::EcdsaDer, std::nullopt},
        {"DER_Serialization/ec_private_key.der", Parser::EcdsaPkcs8, R::InvalidEncoding},
        {"DER_Serialization/ec_private_key.der", Parser::EcdsaDerP384, R::UnexpectedError},
        {"DER_Serialization/ec_private_key_encrypted.der", Parser::EcdsaDer, R::UnexpectedError},
        {"Ed25519/ed25519-pkcs8.der", Parser::Ed25519, std::nullopt},
        {"Ed25519/ed25519-pkcs8.der", Parser::RsaPkcs8, R::WrongAlgorithm},
        {"Ed25519/ed25519-pkcs8-enc.der", Parser::Ed25519, R::InvalidEncoding},
        {"X25519/x25519-pkcs8.der", Parser::Ed25519, R::WrongAlgorithm},
        {"DER_Serialization/unenc-rsa-pkcs8.der", Parser::Ed25519, R::WrongAlgorithm},
        {"DER_Serialization/ec_public_key.der", Parser::Spki, std::nullopt, 408},
        {"DER_Serialization/rsa_public_key.der", Parser::Spki, std::nullopt, 6},
        {"DER_Serialization/rsa_public_key.der", Parser::Spki, R::WrongAlgorithm, 408},
        {"PKCS8/rsa_pss_2048_pub.der", Parser::Spki, std::nullopt, 912},
        {"PKCS8/rsa_pss_2048_pub.der", Parser::Spki, R::WrongAlgorithm, 6},
        {"Ed25519/ed25519-pub.der", Parser::Spki, std::nullopt, 949},
        {"X25519/x25519-pub.der", Parser::Spki, R::WrongAlgorithm, 949},
        {"DER_Serialization/unenc-rsa-pkcs8.der", Parser::Spki, R::InvalidEncoding, 6},
    };
    for (const Case& c : cases) {
        // The parser's enum value goes into the id, since the same file appears under several
        // parsers.
        const std::string id = std::string(c.file) + " parser " + std::to_string(static_cast<int>(c.parser));
        const bytes der = read_file(root / c.file);
        ASSERT_FALSE(der.empty()) << id;
        std::optional<KeyRejection> refusal;
        // Records only the error and drops a successful result, so each parser's success type need
        // not be named.
        auto note = [&](const auto& result) {
            if (!result) refusal = result.error();
        };
        switch (c.parser) {
        case Parser::RsaPkcs8: note(rsa_key_pair_from_pkcs8(der)); break;
        case Parser::RsaDer: note(rsa_key_pair_from_der(der)); break;
        case Parser::EcdsaPkcs8: note(ecdsa_key_pair_from_pkcs8(ECDSA_P256_SHA256_ASN1, der)); break;
        case Parser::EcdsaDer: note(ecdsa_key_pair_from_private_key_der(ECDSA_P256_SHA256_ASN1, der)); break;
        case Parser::EcdsaDerP384: note(ecdsa_key_pair_from_private_key_der(ECDSA_P384_SHA384_ASN1, der)); break;
        case Parser::Ed25519: note(ed25519_key_pair_from_pkcs8(der)); break;
        case Parser::Spki: note(public_key_from_spki(der, c.spki_type)); break;
        }
        if (c.refusal) {
            ASSERT_TRUE(refusal) << id;
            EXPECT_EQ(refusal->reason(), *c.refusal) << id << ": " << *refusal;
        } else {
            // The streamed *refusal is evaluated only when the expectation fails, which is when a
            // refusal was recorded.
            EXPECT_FALSE(refusal) << id << ": " << *refusal;
        }
    }
    // The EC and Ed25519 key files hold the private halves of the public key files beside them.
    const bytes ec_public = read_file(root / "DER_Serialization/ec_public_key.der");
    // A signature made with the private EC file must verify under the public file beside it.
    auto ec_pair = ecdsa_key_pair_from_private_key_der(ECDSA_P256_SHA256_ASN1,
                                                       read_file(root / "DER_Serialization/ec_private_key.der"));
    ASSERT_TRUE(ec_pair);
    auto ec_signature = ecdsa_sign(*ec_pair, MESSAGE);
    ASSERT_TRUE(ec_signature);
    EXPECT_TRUE(ecdsa_verify(ECDSA_P256_SHA256_ASN1, ec_public, MESSAGE, ec_signature->bytes()));
    const bytes ed_public = read_file(root / "Ed25519/ed25519-pub.der");
    auto ed_pair = ed25519_key_pair_from_pkcs8(read_file(root / "Ed25519/ed25519-pkcs8.der"));
    ASSERT_TRUE(ed_pair);
    // An Ed25519 SubjectPublicKeyInfo ends with the 32-byte raw key, so its last 32 bytes must
    // equal the pair's public key.
    EXPECT_TRUE(std::equal(ed_pair->public_key().begin(), ed_pair->public_key().end(), ed_public.end() - 32));
}

}  // namespace
}  // namespace qel::lc::wrap
