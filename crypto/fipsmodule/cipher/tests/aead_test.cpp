// The AEAD interface over the AES-GCM descriptors: sizes, overlaps and the clearing of outputs
// after failures, tag lengths, extra input, the TLS 1.2 and TLS 1.3 nonce rules with the saved
// TLS 1.3 state, the Wycheproof vectors and buffers that end at a guard page.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/cipher/tests/guard_page.h"
#include "crypto/test_support/oracle.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/aead.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;
using test_vectors::from_hex;

// Owns one EVP_AEAD_CTX. It is zeroed on construction, so cleanup is valid even if init failed or
// never ran, and cleaned up on destruction, so an early ASSERT return still releases it.
struct aead_ctx {
    EVP_AEAD_CTX ctx;
    aead_ctx() { evp_aead_ctx_zero(&ctx); }
    ~aead_ctx() { evp_aead_ctx_cleanup(&ctx); }
    EVP_AEAD_CTX* operator->() { return &ctx; }
    EVP_AEAD_CTX* get() { return &ctx; }
};

// Peeks at the newest queued error without removing it. A code from another library yields -1,
// which matches no cipher reason, so the comparison fails.
int last_reason() {
    const std::uint32_t e = err_peek_newest_code();
    return err_library(e) == lib::CIPHER ? err_reason(e) : -1;
}

// Passing 0, as the default does, gives 16-byte tags: the round-trip test seals 100 bytes to 116.
bool init(aead_ctx& c, const EVP_AEAD* aead, const bytes& key, std::size_t tag_len = 0) {
    return evp_aead_ctx_init(c.get(), aead, key.data(), key.size(), tag_len, nullptr) == 1;
}

// 12 bytes, the nonce length every descriptor declares; AAD is 20 bytes.
const bytes NONCE = from_hex("cafebabefacedbaddecaf888");
const bytes AAD = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");

// The six descriptors share nonce, overhead and tag limits. Only the TLS 1.3 pair may serialize
// state, and only the two plain descriptors may copy it; each reports its own id.
TEST(aead, descriptors_have_their_fixed_values) {
    struct expected {
        const EVP_AEAD* aead;
        int key_length, id;
        bool der, copy;
    };
    const expected table[] = {
        {aead_aes_128_gcm(), 16, 16, false, true},        {aead_aes_256_gcm(), 32, 18, false, true},
        {aead_aes_128_gcm_tls12(), 16, 21, false, false}, {aead_aes_256_gcm_tls12(), 32, 22, false, false},
        {aead_aes_128_gcm_tls13(), 16, 23, true, false},  {aead_aes_256_gcm_tls13(), 32, 24, true, false},
    };
    for (const auto& e : table) {
        EXPECT_EQ(e.aead->key_length, e.key_length);
        EXPECT_EQ(e.aead->aead_id, e.id);
        EXPECT_EQ(e.aead->nonce_length, 12);
        EXPECT_EQ(e.aead->overhead, 16);
        EXPECT_EQ(e.aead->max_tag_length, 16);
        EXPECT_EQ(e.aead->supports_extra_input, 1);
        EXPECT_EQ(e.aead->open, nullptr);
        EXPECT_EQ(e.aead->state_to_der != nullptr, e.der);
        EXPECT_EQ(e.aead->copy_state != nullptr, e.copy);
    }
    // Each getter returns the same object on every call, so descriptors can be compared by
    // address.
    EXPECT_EQ(aead_aes_128_gcm(), aead_aes_128_gcm());
}

TEST(aead, seal_and_open_round_trip_with_the_reference) {
    // Seeded with a constant so the random keys, and any failure they cause, repeat from run to
    // run.
    std::mt19937 rng(1);
    for (const EVP_AEAD* aead : {aead_aes_128_gcm(), aead_aes_256_gcm()}) {
        bytes key(aead->key_length);
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        aead_ctx c;
        ASSERT_TRUE(init(c, aead, key));
        const bytes plain(100, 0x33);
        // 100 plaintext bytes plus the 16-byte tag.
        bytes out(116);
        std::size_t out_len = 0;
        ASSERT_EQ(evp_aead_ctx_seal(c.get(), out.data(), &out_len, out.size(), NONCE.data(), 12, plain.data(),
                                    plain.size(), AAD.data(), AAD.size()),
                  1);
        EXPECT_EQ(out_len, 116U);
        // The reference cipher name is chosen from the key length, so each key size is checked
        // against the matching AES.
        EXPECT_EQ(
            out,
            oracle::aead_seal(aead->key_length == 16 ? "AES-128-GCM" : "AES-256-GCM", key, NONCE, AAD, plain).value());
        bytes back(100);
        std::size_t back_len = 0;
        ASSERT_EQ(EVP_AEAD_CTX_open(c.get(), back.data(), &back_len, back.size(), NONCE.data(), 12, out.data(),
                                    out.size(), AAD.data(), AAD.size()),
                  1);
        EXPECT_EQ(back_len, 100U);
        EXPECT_EQ(back, plain);
    }
}

TEST(aead, a_short_output_fails_and_is_cleared) {
    aead_ctx c;
    ASSERT_TRUE(init(c, aead_aes_128_gcm(), bytes(16, 1)));
    const bytes plain(100, 0x33);
    // One byte short of 116, and prefilled with 0xaa so the check below shows the function zeroed
    // it. out_len starts at 99 to show that it is reset to 0.
    bytes out(115, 0xaa);
    std::size_t out_len = 99;
    EXPECT_EQ(
        evp_aead_ctx_seal(c.get(), out.data(), &out_len, out.size(), NONCE.data(), 12, plain.data(), 100, nullptr, 0),
        0);
    EXPECT_EQ(last_reason(), cipher_reason::BUFFER_TOO_SMALL);
    EXPECT_EQ(out, bytes(115, 0));
    EXPECT_EQ(out_len, 0U);
}

TEST(aead, in_place_works_and_a_partial_overlap_is_refused_without_harming_the_input) {
    aead_ctx c;
    ASSERT_TRUE(init(c, aead_aes_128_gcm(), bytes(16, 1)));
    bytes buffer(200);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i);
    const bytes original = buffer;
    std::size_t out_len = 0;
    // Output one byte after the input: refused; the caller's 64 input bytes are intact and every
    // output byte outside them is cleared.
    EXPECT_EQ(
        evp_aead_ctx_seal(c.get(), buffer.data() + 1, &out_len, 80, NONCE.data(), 12, buffer.data(), 64, nullptr, 0),
        0);
    EXPECT_EQ(last_reason(), cipher_reason::OUTPUT_ALIASES_INPUT);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 64), bytes(original.begin(), original.begin() + 64));
    // The refused output spans buffer[1, 81). The 17 bytes from 64 to 80 lie outside the input and
    // must be zero, while the input bytes inside that span keep their values.
    EXPECT_EQ(bytes(buffer.begin() + 64, buffer.begin() + 81), bytes(17, 0));
    EXPECT_EQ(out_len, 0U);

    // An output that starts at the same address as the input is allowed: 64 bytes sealed in place
    // into 80 bytes match the reference.
    bytes in_place(original.begin(), original.begin() + 64);
    in_place.resize(80);
    ASSERT_EQ(
        evp_aead_ctx_seal(c.get(), in_place.data(), &out_len, 80, NONCE.data(), 12, in_place.data(), 64, nullptr, 0),
        1);
    EXPECT_EQ(in_place,
              oracle::aead_seal("AES-128-GCM", bytes(16, 1), NONCE, {}, bytes(original.begin(), original.begin() + 64))
                  .value());
    // Opening with a partial overlap is refused the same way.
    bytes sealed = in_place;
    sealed.resize(100);
    // Output placed three bytes into the sealed input overlaps it only partly.
    EXPECT_EQ(
        EVP_AEAD_CTX_open(c.get(), sealed.data() + 3, &out_len, 64, NONCE.data(), 12, sealed.data(), 80, nullptr, 0),
        0);
    EXPECT_EQ(last_reason(), cipher_reason::OUTPUT_ALIASES_INPUT);
    // The refused open leaves its input exactly as sealed.
    EXPECT_EQ(bytes(sealed.begin(), sealed.begin() + 80), in_place);
}

TEST(aead, open_checks_the_tag_length_and_clears_output_on_failure) {
    aead_ctx c;
    ASSERT_TRUE(init(c, aead_aes_128_gcm(), bytes(16, 9)));
    // An empty plaintext seals to the 16-byte tag alone.
    bytes sealed(16);
    std::size_t len = 0;
    ASSERT_EQ(evp_aead_ctx_seal(c.get(), sealed.data(), &len, 16, NONCE.data(), 12, nullptr, 0, nullptr, 0), 1);
    bytes out(16, 0xaa);
    // 15 bytes are shorter than a tag, so open fails with BAD_DECRYPT and still clears the output,
    // although nothing was decrypted.
    EXPECT_EQ(EVP_AEAD_CTX_open(c.get(), out.data(), &len, out.size(), NONCE.data(), 12, sealed.data(), 15, nullptr, 0),
              0);
    EXPECT_EQ(last_reason(), cipher_reason::BAD_DECRYPT);
    EXPECT_EQ(out, bytes(16, 0));
    // All 16 bytes open to an empty plaintext.
    EXPECT_EQ(EVP_AEAD_CTX_open(c.get(), out.data(), &len, out.size(), NONCE.data(), 12, sealed.data(), 16, nullptr, 0),
              1);
    EXPECT_EQ(len, 0U);

    // A corrupted tag or ciphertext byte: every open function fails and the plaintext is gone.
    const bytes plain(40, 0x61);
    bytes ct(56);
    ASSERT_EQ(evp_aead_ctx_seal(c.get(), ct.data(), &len, ct.size(), NONCE.data(), 12, plain.data(), 40, nullptr, 0),
              1);
    // Positions 0 and 39 are the first and last ciphertext bytes; 40 and 55 are the first and last
    // tag bytes.
    for (std::size_t pos : {std::size_t{0}, std::size_t{39}, std::size_t{40}, std::size_t{55}}) {
        bytes bad = ct;
        bad[pos] ^= 1;
        bytes p(40, 0xaa);
        EXPECT_EQ(EVP_AEAD_CTX_open(c.get(), p.data(), &len, 40, NONCE.data(), 12, bad.data(), 56, nullptr, 0), 0);
        EXPECT_EQ(p, bytes(40, 0)) << pos;
        p.assign(40, 0xaa);
        EXPECT_EQ(evp_aead_ctx_open_detached(c.get(), p.data(), NONCE.data(), 12, bad.data(), 40, bad.data() + 40, 16,
                                             nullptr, 0),
                  0);
        EXPECT_EQ(p, bytes(40, 0)) << pos;
        // In place as well.
        EXPECT_EQ(EVP_AEAD_CTX_open(c.get(), bad.data(), &len, 40, NONCE.data(), 12, bad.data(), 56, nullptr, 0), 0);
        EXPECT_EQ(bytes(bad.begin(), bad.begin() + 40), bytes(40, 0)) << pos;
    }
    // A tag of another length than the context's: extra bytes or a truncated tag.
    bytes p(40);
    // A 15-byte detached tag fails on a context with 16-byte tags, even though its bytes are a
    // prefix of the true tag.
    EXPECT_EQ(
        evp_aead_ctx_open_detached(c.get(), p.data(), NONCE.data(), 12, ct.data(), 40, ct.data() + 40, 15, nullptr, 0),
        0);
    EXPECT_EQ(last_reason(), cipher_reason::BAD_DECRYPT);
}

TEST(aead, key_and_tag_lengths) {
    aead_ctx c;
    // A 32-byte key is refused by the 128-bit descriptor, and the descriptor stays null. The
    // explicit cleanup then checks that cleaning a failed context before reuse does no harm.
    EXPECT_FALSE(init(c, aead_aes_128_gcm(), bytes(32, 1)));
    EXPECT_EQ(last_reason(), cipher_reason::UNSUPPORTED_KEY_SIZE);
    EXPECT_EQ(c->descriptor, nullptr);
    evp_aead_ctx_cleanup(c.get());

    // 17 is above the descriptor's 16-byte maximum tag.
    EXPECT_FALSE(init(c, aead_aes_128_gcm(), bytes(16, 1), 17));
    EXPECT_EQ(last_reason(), cipher_reason::TAG_TOO_LARGE);
    EXPECT_EQ(c->descriptor, nullptr);

    // A context with 12-byte tags. Sealing an empty message emits only the first 12 bytes of the
    // full reference tag; the output doubles as the input because the input length is 0.
    ASSERT_TRUE(init(c, aead_aes_128_gcm(), bytes(16, 1), 12));
    bytes out(30);
    std::size_t len = 0;
    ASSERT_EQ(evp_aead_ctx_seal(c.get(), out.data(), &len, out.size(), NONCE.data(), 12, out.data(), 0, nullptr, 0), 1);
    EXPECT_EQ(len, 12U);
    const bytes full = oracle::aead_seal("AES-128-GCM", bytes(16, 1), NONCE, {}, {}).value();
    EXPECT_EQ(bytes(out.begin(), out.begin() + 12), bytes(full.begin(), full.begin() + 12));
    bytes p(1);
    // The full 16-byte tag is refused on this context, while its 12-byte prefix opens.
    EXPECT_EQ(evp_aead_ctx_open_detached(c.get(), p.data(), NONCE.data(), 12, nullptr, 0, full.data(), 16, nullptr, 0),
              0);
    EXPECT_EQ(last_reason(), cipher_reason::BAD_DECRYPT);
    EXPECT_EQ(evp_aead_ctx_open_detached(c.get(), p.data(), NONCE.data(), 12, nullptr, 0, full.data(), 12, nullptr, 0),
              1);
}

TEST(aead, nonce_lengths_and_extra_input) {
    aead_ctx c;
    const bytes key(16, 5);
    ASSERT_TRUE(init(c, aead_aes_128_gcm(), key));
    const bytes plain(33, 0x11);
    // Plain GCM takes nonces other than 12 bytes: 8 and 60 bytes both match the reference, and 0
    // bytes is refused.
    for (std::size_t n : {8U, 60U}) {
        bytes nonce(n, 0x4d);
        bytes out(49);
        std::size_t len = 0;
        ASSERT_EQ(
            evp_aead_ctx_seal(c.get(), out.data(), &len, out.size(), nonce.data(), n, plain.data(), 33, nullptr, 0), 1);
        EXPECT_EQ(out, oracle::aead_seal("AES-128-GCM", key, nonce, {}, plain).value());
    }
    bytes out(49);
    std::size_t len = 0;
    EXPECT_EQ(evp_aead_ctx_seal(c.get(), out.data(), &len, out.size(), NONCE.data(), 0, plain.data(), 33, nullptr, 0),
              0);
    EXPECT_EQ(last_reason(), cipher_reason::INVALID_NONCE_SIZE);

    // Extra input is sealed as the continuation of the message, into the tag output.
    const bytes extra = from_hex("0102030405");
    bytes ct(33), tag(21);
    std::size_t tag_len = 0;
    ASSERT_EQ(evp_aead_ctx_seal_detached(c.get(), ct.data(), tag.data(), &tag_len, tag.size(), NONCE.data(), 12,
                                         plain.data(), 33, extra.data(), 5, nullptr, 0),
              1);
    EXPECT_EQ(tag_len, 21U);
    bytes joined = plain;
    joined.insert(joined.end(), extra.begin(), extra.end());
    bytes expected = oracle::aead_seal("AES-128-GCM", key, NONCE, {}, joined).value();
    bytes got = ct;
    got.insert(got.end(), tag.begin(), tag.end());
    EXPECT_EQ(got, expected);
    // One byte short of room for extra input and tag.
    EXPECT_EQ(evp_aead_ctx_seal_detached(c.get(), ct.data(), tag.data(), &tag_len, 20, NONCE.data(), 12, plain.data(),
                                         33, extra.data(), 5, nullptr, 0),
              0);
    EXPECT_EQ(last_reason(), cipher_reason::BUFFER_TOO_SMALL);
    EXPECT_EQ(ct, bytes(33, 0));
    EXPECT_EQ(bytes(tag.begin(), tag.begin() + 20), bytes(20, 0));
}

TEST(aead, copied_state_seals_the_same) {
    aead_ctx a, b;
    ASSERT_TRUE(init(a, aead_aes_256_gcm(), bytes(32, 3)));
    // copy_state expects the destination's descriptor to be set already. The copy then seals the
    // same bytes as the source under the same nonce.
    b->descriptor = a->descriptor;
    ASSERT_EQ(aead_aes_256_gcm()->copy_state(b.get(), a.get()), 1);
    const bytes plain(50, 0x7e);
    bytes x(66), y(66);
    std::size_t len = 0;
    ASSERT_EQ(evp_aead_ctx_seal(a.get(), x.data(), &len, 66, NONCE.data(), 12, plain.data(), 50, nullptr, 0), 1);
    ASSERT_EQ(evp_aead_ctx_seal(b.get(), y.data(), &len, 66, NONCE.data(), 12, plain.data(), 50, nullptr, 0), 1);
    EXPECT_EQ(x, y);
}

// Four fixed bytes, then the counter big-endian in bytes 4 to 11. For example, counter 5 gives
// zero in bytes 4-10 and 5 in byte 11.
bytes nonce_with_counter(std::uint64_t counter, std::uint8_t fixed = 0x99) {
    bytes n(12, fixed);
    for (int i = 11; i >= 4; --i, counter >>= 8) n[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter);
    return n;
}

// Seals four bytes in place with a detached tag; a max_tag below 16 leaves too little room for the
// tag.
int seal_with(aead_ctx& c, const bytes& nonce, std::size_t max_tag = 16) {
    std::uint8_t tag[16];
    std::uint8_t data[4] = {1, 2, 3, 4};
    std::size_t tag_len = 0;
    return evp_aead_ctx_seal_detached(c.get(), data, tag, &tag_len, max_tag, nonce.data(), nonce.size(), data, 4,
                                      nullptr, 0, nullptr, 0);
}

// TLS 1.2: each sealing counter must exceed the last one used. A counter of 9 after 6 is accepted
// even with another fixed part, and then 9 and 8 are both refused.
TEST(aead, tls12_counters_only_grow) {
    aead_ctx c;
    ASSERT_TRUE(init(c, aead_aes_128_gcm_tls12(), bytes(16, 1)));
    EXPECT_EQ(seal_with(c, nonce_with_counter(5)), 1);
    EXPECT_EQ(seal_with(c, nonce_with_counter(6)), 1);
    EXPECT_EQ(seal_with(c, nonce_with_counter(9, 0x11)), 1) << "the fixed part is not examined";
    EXPECT_EQ(seal_with(c, nonce_with_counter(9)), 0);
    EXPECT_EQ(last_reason(), cipher_reason::INVALID_NONCE);
    EXPECT_EQ(seal_with(c, nonce_with_counter(8)), 0);
    // An 8-byte nonce reports a size error rather than a counter error.
    EXPECT_EQ(seal_with(c, bytes(8, 0)), 0);
    EXPECT_EQ(last_reason(), cipher_reason::UNSUPPORTED_NONCE_SIZE);
    // Failing for lack of tag space still uses the counter up.
    EXPECT_EQ(seal_with(c, nonce_with_counter(10), 15), 0);
    EXPECT_EQ(seal_with(c, nonce_with_counter(10)), 0);
    EXPECT_EQ(last_reason(), cipher_reason::INVALID_NONCE);

    aead_ctx fresh;
    ASSERT_TRUE(init(fresh, aead_aes_256_gcm_tls12(), bytes(32, 1)));
    // The all-ones counter is refused even as the first nonce of a fresh context.
    EXPECT_EQ(seal_with(fresh, nonce_with_counter(~std::uint64_t{0})), 0);
    EXPECT_EQ(last_reason(), cipher_reason::INVALID_NONCE);
    // Opening applies no nonce rule.
    std::uint8_t p[1];
    std::uint8_t sealed[16];
    std::size_t len = 0;
    aead_ctx plain;
    ASSERT_TRUE(init(plain, aead_aes_256_gcm(), bytes(32, 1)));
    const bytes n = nonce_with_counter(1);
    ASSERT_EQ(evp_aead_ctx_seal(plain.get(), sealed, &len, 16, n.data(), 12, nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(EVP_AEAD_CTX_open(fresh.get(), p, &len, 0, n.data(), 12, sealed, 16, nullptr, 0), 1);
    EXPECT_EQ(EVP_AEAD_CTX_open(fresh.get(), p, &len, 0, n.data(), 12, sealed, 16, nullptr, 0), 1);
}

// Encodes the context's state through its descriptor into a growable buffer and returns the bytes.
bytes state_der(aead_ctx& c) {
    CBB cbb;
    EXPECT_EQ(cbb_init_growable(&cbb, 16), 1);
    EXPECT_EQ(c->descriptor->state_to_der(c.get(), &cbb), 1);
    bytes out(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    return out;
}

// TLS 1.3: the first nonce's counter becomes the mask, so nonce m^k carries counter k. Sealing
// with m and then m^1 uses counters 0 and 1, and reusing m^2 is refused as a repeat.
TEST(aead, tls13_masks_counters_with_the_first_nonce_and_saves_its_state) {
    const std::uint64_t m = 0x0123456789abcdefULL;
    aead_ctx c;
    ASSERT_TRUE(init(c, aead_aes_128_gcm_tls13(), bytes(16, 1)));
    EXPECT_EQ(state_der(c), from_hex("300c0201010201000201000101ff"));
    EXPECT_EQ(seal_with(c, nonce_with_counter(m)), 1);
    EXPECT_EQ(seal_with(c, nonce_with_counter(m ^ 1)), 1);
    // SEQUENCE {1, 2, M, FALSE}.
    EXPECT_EQ(state_der(c), from_hex("3013020101020102"
                                     "02080123456789abcdef"
                                     "010100"));
    // Saved after counter 1, so a context restored from it refuses counter 1 and accepts counter
    // 2.
    const bytes saved = state_der(c);
    EXPECT_EQ(seal_with(c, nonce_with_counter(m ^ 2)), 1);
    EXPECT_EQ(seal_with(c, nonce_with_counter(m ^ 2)), 0);
    EXPECT_EQ(last_reason(), cipher_reason::INVALID_NONCE);

    aead_ctx restored;
    ASSERT_TRUE(init(restored, aead_aes_128_gcm_tls13(), bytes(16, 1)));
    CBS cbs;
    cbs_init_view(&cbs, saved.data(), saved.size());
    ASSERT_EQ(restored->descriptor->state_from_der(restored.get(), &cbs), 1);
    EXPECT_EQ(seal_with(restored, nonce_with_counter(m ^ 1)), 0);
    EXPECT_EQ(seal_with(restored, nonce_with_counter(m ^ 2)), 1);

    // Differs from the fresh-context encoding only in its first integer, and state_from_der
    // refuses it.
    const bytes version2 = from_hex("300c0201020201000201000101ff");
    cbs_init_view(&cbs, version2.data(), version2.size());
    EXPECT_EQ(restored->descriptor->state_from_der(restored.get(), &cbs), 0);
    EXPECT_EQ(last_reason(), cipher_reason::SERIALIZATION_INVALID_EVP_AEAD_CTX);

    aead_ctx any_first;
    ASSERT_TRUE(init(any_first, aead_aes_256_gcm_tls13(), bytes(32, 1)));
    // Unlike in TLS 1.2, an all-ones first nonce is accepted, because it only sets the mask and
    // carries counter 0; repeating it is refused.
    EXPECT_EQ(seal_with(any_first, nonce_with_counter(~std::uint64_t{0})), 1) << "any first nonce fixes the mask";
    EXPECT_EQ(seal_with(any_first, nonce_with_counter(~std::uint64_t{0})), 0);
}

TEST(aead, wycheproof_aes_gcm) {
    const auto dir = test_vectors::wycheproof_dir();
    // Missing vectors skip the test instead of failing it.
    if (!dir) GTEST_SKIP() << "Wycheproof vectors not found";
    std::ifstream file(*dir / "aes_gcm_test.json");
    const nlohmann::json doc = nlohmann::json::parse(file);
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        const int key_size = group["keySize"];
        if (key_size != 128 && key_size != 256) continue;  // the descriptors cover these two
        const EVP_AEAD* aead = key_size == 128 ? aead_aes_128_gcm() : aead_aes_256_gcm();
        for (const auto& t : group["tests"]) {
            const bytes key = from_hex(t["key"]), iv = from_hex(t["iv"]), aad = from_hex(t["aad"]);
            const bytes msg = from_hex(t["msg"]), ct = from_hex(t["ct"]), tag = from_hex(t["tag"]);
            const bool valid = t["result"] != "invalid";
            SCOPED_TRACE(::testing::Message() << "tcId " << t["tcId"]);
            aead_ctx c;
            ASSERT_TRUE(init(c, aead, key));
            bytes sealed = ct;
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            // One byte of output room beyond the message.
            bytes out(msg.size() + 1);
            std::size_t len = 0;
            const int opened = EVP_AEAD_CTX_open(c.get(), out.data(), &len, out.size(), iv.data(), iv.size(),
                                                 sealed.data(), sealed.size(), aad.data(), aad.size());
            // An empty IV must be refused, whatever result the vector records.
            if (iv.empty()) {
                EXPECT_EQ(opened, 0);
                continue;
            }
            EXPECT_EQ(opened, valid ? 1 : 0);
            if (valid) {
                EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)), msg);
                // Sealing a valid case again under its IV must reproduce the ciphertext and tag
                // exactly.
                bytes again(msg.size() + 16);
                ASSERT_EQ(evp_aead_ctx_seal(c.get(), again.data(), &len, again.size(), iv.data(), iv.size(), msg.data(),
                                            msg.size(), aad.data(), aad.size()),
                          1);
                EXPECT_EQ(again, sealed);
            }
            ++checked;
        }
    }
    // Fails if the file parses but yields almost no usable cases.
    EXPECT_GT(checked, 100);
}

// Forged records of every size class the AES-GCM kernels treat apart (short, medium, bulk with
// each tail, a full TLS record) are refused by both open functions, and the output holds nothing of
// the plaintext: every byte is zero, also where the plaintext was already written.
TEST(aead, aes_gcm_forgeries_of_every_length_class_are_refused_with_the_output_wiped) {
    for (const EVP_AEAD* aead : {aead_aes_128_gcm(), aead_aes_256_gcm()}) {
        aead_ctx c;
        ASSERT_TRUE(init(c, aead, bytes(aead->key_length, 0x3c)));
        for (std::size_t len :
             {1U, 16U, 255U, 256U, 257U, 511U, 512U, 767U, 768U, 1023U, 1024U, 1279U, 1280U, 2048U, 16384U}) {
            const bytes plain(len, 0x61);
            bytes sealed(len + 16);
            std::size_t out_len = 0;
            ASSERT_EQ(evp_aead_ctx_seal(c.get(), sealed.data(), &out_len, sealed.size(), NONCE.data(), 12, plain.data(),
                                        len, AAD.data(), AAD.size()),
                      1);
            // Flipped positions are the first, middle and last ciphertext bytes, then the first
            // and last tag bytes; for length 1 the first three all fall on byte 0.
            for (std::size_t pos : {std::size_t{0}, len / 2, len - 1, len, len + 15}) {
                bytes bad = sealed;
                bad[pos] ^= 0x80;
                bytes out(len, 0xaa);
                EXPECT_EQ(EVP_AEAD_CTX_open(c.get(), out.data(), &out_len, len, NONCE.data(), 12, bad.data(),
                                            bad.size(), AAD.data(), AAD.size()),
                          0);
                EXPECT_EQ(out, bytes(len, 0)) << len << " " << pos;
                out.assign(len, 0xaa);
                EXPECT_EQ(evp_aead_ctx_open_detached(c.get(), out.data(), NONCE.data(), 12, bad.data(), len,
                                                     bad.data() + len, 16, AAD.data(), AAD.size()),
                          0);
                EXPECT_EQ(out, bytes(len, 0)) << len << " " << pos;
            }
        }
    }
}

// Each guarded_buffer ends where a guard page begins, so a read or write past the end of the
// plaintext, sealed record, output or AD fails the test. The lengths include 0 and values on each
// side of 16 and 128.
TEST(aead, buffers_ending_at_a_guard_page) {
    const bytes key(32, 0x21);
    aead_ctx c;
    ASSERT_TRUE(init(c, aead_aes_256_gcm(), key));
    for (std::size_t len : {0U, 1U, 15U, 16U, 17U, 127U, 128U, 129U, 255U, 256U, 1000U, 4096U}) {
        testing::guarded_buffer plain(len), sealed(len + 16), opened(len), ad(13);
        for (std::size_t i = 0; i < len; ++i) plain.data()[i] = static_cast<std::uint8_t>(i);
        std::memset(ad.data(), 0x0d, 13);
        std::size_t out_len = 0;
        ASSERT_EQ(evp_aead_ctx_seal(c.get(), sealed.data(), &out_len, len + 16, NONCE.data(), 12, plain.data(), len,
                                    ad.data(), 13),
                  1);
        ASSERT_EQ(EVP_AEAD_CTX_open(c.get(), opened.data(), &out_len, len, NONCE.data(), 12, sealed.data(), len + 16,
                                    ad.data(), 13),
                  1);
        EXPECT_EQ(std::memcmp(opened.data(), plain.data(), len), 0);
        // In place, the record ending at the guard page.
        std::memcpy(sealed.data(), plain.data(), len);
        std::uint8_t tag[16];
        std::size_t tag_len = 0;
        ASSERT_EQ(evp_aead_ctx_seal_detached(c.get(), sealed.data(), tag, &tag_len, 16, NONCE.data(), 12, sealed.data(),
                                             len, nullptr, 0, ad.data(), 13),
                  1);
    }
}

}  // namespace
}  // namespace qel::lc
