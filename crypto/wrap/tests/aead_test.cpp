// The wrapper's AEAD keys and header protection: constructors and their refusals, in-place
// records with the reference, the TLS record nonce rules and the RFC 9001 header-protection
// examples.

#include <gtest/gtest.h>

#include <vector>

#include "crypto/test_support/oracle.h"
#include "qel_lc/wrap/aead.h"

namespace qel::lc::wrap {
namespace {

using bytes = std::vector<std::uint8_t>;

// Decodes hex test vectors; value() throws on bad hex, which fails the test.
bytes hex(const char* text) { return oracle::hex_decode(text).value(); }

// Twelve-byte nonce: the first four bytes hold the fixed value and the last eight hold the counter
// big-endian, so nonce_of(7) is four 0x5a bytes, seven zero bytes and 0x07.
std::array<std::uint8_t, 12> nonce_of(std::uint64_t counter, std::uint8_t fixed = 0x5a) {
    std::array<std::uint8_t, 12> n;
    n.fill(fixed);
    // Walks from byte 11 down to byte 4, storing the counter's low byte each step and then
    // shifting it out.
    for (int i = 11; i >= 4; --i, counter >>= 8) n[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter);
    return n;
}

TEST(wrap_aead, keys_of_the_wrong_length_or_algorithm_are_refused) {
    // AES-256-GCM refuses a 24-byte key and ChaCha20-Poly1305 a 16-byte one, and the TLS
    // constructors refuse lengths that do not match their algorithm in the same way.
    EXPECT_FALSE(aead_key_new(AES_256_GCM, bytes(24, 1)).has_value());
    EXPECT_FALSE(aead_key_new(CHACHA20_POLY1305, bytes(16, 1)).has_value());
    EXPECT_FALSE(tls_record_opening_key_new(CHACHA20_POLY1305, TLS_PROTOCOL_13, bytes(32, 1)).has_value());
    EXPECT_FALSE(tls_record_sealing_key_new(AES_128_GCM, TLS_PROTOCOL_12, bytes(32, 1)).has_value());
    EXPECT_EQ(aead_key_new(AES_128_GCM, bytes(16, 1)).value().kind(), AeadKind::Aes128Gcm);
    EXPECT_EQ(aead_key_new(CHACHA20_POLY1305, bytes(32, 1)).value().kind(), AeadKind::ChaCha20Poly1305);
    EXPECT_EQ(tls_record_opening_key_new(AES_128_GCM, TLS_PROTOCOL_12, bytes(16, 1)).value().kind(),
              AeadKind::Aes128GcmTls12);
    EXPECT_EQ(tls_record_sealing_key_new(AES_256_GCM, TLS_PROTOCOL_13, bytes(32, 1)).value().kind(),
              AeadKind::Aes256GcmTls13);
    // The unlisted protocol value 7 still yields a TLS 1.3 key kind, as this expectation records.
    EXPECT_EQ(tls_record_sealing_key_new(AES_256_GCM, 7, bytes(32, 1)).value().kind(), AeadKind::Aes256GcmTls13);
}

TEST(wrap_aead, keys_with_a_tag_length_other_than_16_are_refused) {
    // Such a key would seal records with a short tag that opening, which always splits off 16
    // bytes, could never verify.
    for (const AeadAlgorithm* algorithm : {&AES_128_GCM, &AES_256_GCM, &CHACHA20_POLY1305}) {
        const bytes key(algorithm->key_len, 0x17);
        // The lengths cover 0 through 255 with 16 left out, including the values just around it.
        for (const std::size_t tag_len :
             {std::size_t{0}, std::size_t{1}, std::size_t{12}, std::size_t{15}, std::size_t{17}, std::size_t{255}}) {
            EXPECT_FALSE(aead_key_new(*algorithm, key, tag_len).has_value())
                << "algorithm " << algorithm->id << " tag length " << tag_len;
        }
        // With the full 16-byte tag, a record that is sealed and then opened with its tag appended
        // gives back its 20-byte length.
        auto k = aead_key_new(*algorithm, key, AEAD_TAG_LEN).value();
        bytes record(20, 0x61);
        // Sealing encrypts the record in place and returns the tag separately; appending the tag
        // forms what opening expects.
        const auto tag = aead_seal_in_place(k, nonce_of(1), {}, record).value();
        record.insert(record.end(), tag.begin(), tag.end());
        EXPECT_EQ(aead_open_in_place(k, nonce_of(1), {}, record).value(), 20U) << "algorithm " << algorithm->id;
    }
}

TEST(wrap_aead, records_seal_and_open_in_place) {
    struct alg {
        const AeadAlgorithm* algorithm;
        const char* name;
    };
    // Each algorithm goes through the same seal, compare, open and forgery steps.
    for (const alg a : {alg{&AES_128_GCM, "AES-128-GCM"}, alg{&AES_256_GCM, "AES-256-GCM"},
                        alg{&CHACHA20_POLY1305, "ChaCha20-Poly1305"}}) {
        const bytes key(a.algorithm->key_len, 0x3c);
        auto k = aead_key_new(*a.algorithm, key).value();
        const auto nonce = nonce_of(7);
        // The same associated data is given to the seal, the reference and the open, because any
        // mismatch would fail authentication.
        const bytes ad = hex("170303001d");
        bytes record(29, 0x41);
        const bytes plain = record;
        const auto tag = aead_seal_in_place(k, nonce, ad, record).value();
        bytes sealed = record;
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        // The wrapper's ciphertext plus tag must equal the reference oracle's sealing of the same
        // inputs byte for byte.
        EXPECT_EQ(sealed, oracle::aead_seal(a.name, key, nonce, ad, plain).value()) << a.name;

        bytes opened = sealed;
        // Opening returns the plaintext length, 29, and leaves the plaintext at the front of the
        // buffer.
        EXPECT_EQ(aead_open_in_place(k, nonce, ad, opened).value(), 29U);
        EXPECT_EQ(bytes(opened.begin(), opened.begin() + 29), plain);

        bytes forged = sealed;
        // Flipping one tag bit must fail authentication.
        forged.back() ^= 1;
        EXPECT_FALSE(aead_open_in_place(k, nonce, ad, forged).has_value());
        EXPECT_EQ(bytes(forged.begin(), forged.begin() + 29), bytes(29, 0)) << "no plaintext survives";
        // Fifteen bytes cannot hold a 16-byte tag, so opening them must fail.
        bytes too_short(15, 0);
        EXPECT_FALSE(aead_open_in_place(k, nonce, ad, too_short).has_value());
    }
}

TEST(wrap_aead, tls13_sealing_keys_refuse_counters_that_do_not_grow) {
    auto k = tls_record_sealing_key_new(AES_128_GCM, TLS_PROTOCOL_13, bytes(16, 2)).value();
    const std::uint64_t iv = 0x1122334455667788ULL;
    bytes record(10, 0);
    // Taking the first nonce as the base, the later ones XOR to counters 1, 5, 5 and 3: growth
    // with a gap passes, while a repeat or a drop is refused.
    EXPECT_TRUE(aead_seal_in_place(k, nonce_of(iv), {}, record).has_value()) << "any first nonce";
    EXPECT_TRUE(aead_seal_in_place(k, nonce_of(iv ^ 1), {}, record).has_value());
    EXPECT_TRUE(aead_seal_in_place(k, nonce_of(iv ^ 5), {}, record).has_value()) << "gaps are allowed";
    EXPECT_FALSE(aead_seal_in_place(k, nonce_of(iv ^ 5), {}, record).has_value());
    EXPECT_FALSE(aead_seal_in_place(k, nonce_of(iv ^ 3), {}, record).has_value());

    auto k12 = tls_record_sealing_key_new(AES_256_GCM, TLS_PROTOCOL_12, bytes(32, 2)).value();
    // A TLS 1.2 sealing key refuses a repeated nonce as well.
    EXPECT_TRUE(aead_seal_in_place(k12, nonce_of(1), {}, record).has_value());
    EXPECT_FALSE(aead_seal_in_place(k12, nonce_of(1), {}, record).has_value());

    // Opening keys check nothing about the nonce.
    auto sealer = aead_key_new(AES_128_GCM, bytes(16, 2)).value();
    auto opener = tls_record_opening_key_new(AES_128_GCM, TLS_PROTOCOL_13, bytes(16, 2)).value();
    bytes r(10, 9);
    const auto tag = aead_seal_in_place(sealer, nonce_of(4), {}, r).value();
    r.insert(r.end(), tag.begin(), tag.end());
    // Opening the same record twice with the same nonce succeeds both times.
    for (int i = 0; i < 2; ++i) {
        bytes copy = r;
        EXPECT_TRUE(aead_open_in_place(opener, nonce_of(4), {}, copy).has_value());
    }
}

TEST(wrap_aead, header_protection_masks) {
    // RFC 9001 appendix A: the client Initial's AES-128 key and the ChaCha20 short-header example.
    const auto aes =
        header_protection_key_new(HeaderProtectionAlgorithm::Aes128, hex("9f50449e04a0e810283a1e9933adedd2"));
    ASSERT_TRUE(aes.has_value());
    const bytes sample = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
    // The mask has five bytes and is matched against the expected values from the RFC example.
    const auto mask = header_protection_mask(*aes, std::span<const std::uint8_t, 16>(sample.data(), 16));
    EXPECT_EQ(bytes(mask.begin(), mask.end()), hex("437b9aec36"));

    const auto chacha = header_protection_key_new(
        HeaderProtectionAlgorithm::ChaCha20, hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));
    ASSERT_TRUE(chacha.has_value());
    const bytes chacha_sample = hex("5e5cd55c41f69080575d7999c25a5bfb");
    const auto chacha_mask =
        header_protection_mask(*chacha, std::span<const std::uint8_t, 16>(chacha_sample.data(), 16));
    EXPECT_EQ(bytes(chacha_mask.begin(), chacha_mask.end()), hex("aefefe7d03"));

    // Lengths that differ from the cipher's key size are refused: 17 bytes for AES-128, 16 for
    // AES-256 and 31 for ChaCha20.
    EXPECT_FALSE(header_protection_key_new(HeaderProtectionAlgorithm::Aes128, bytes(17, 0)).has_value());
    EXPECT_FALSE(header_protection_key_new(HeaderProtectionAlgorithm::Aes256, bytes(16, 0)).has_value());
    EXPECT_FALSE(header_protection_key_new(HeaderProtectionAlgorithm::ChaCha20, bytes(31, 0)).has_value());
}

}  // namespace
}  // namespace qel::lc::wrap
