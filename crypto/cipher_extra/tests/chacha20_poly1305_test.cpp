// ChaCha20-Poly1305 through the AEAD interface: published vectors, every length on both paths
// against the reference, extra input, tag lengths and the refusals with their reasons.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "crypto/chacha/chacha.h"
#include "crypto/cipher_extra/e_chacha20poly1305.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/cipher/tests/guard_page.h"
#include "crypto/test_support/cpu_masks.h"
#include "crypto/test_support/oracle.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/aead.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;
using test_vectors::from_hex;

// Owns one context: zeroed on construction and cleaned up on destruction, so every test starts
// from zero state and early ASSERT returns still release it.
struct aead_ctx {
    EVP_AEAD_CTX ctx;
    aead_ctx() { evp_aead_ctx_zero(&ctx); }
    ~aead_ctx() { evp_aead_ctx_cleanup(&ctx); }
    EVP_AEAD_CTX* get() { return &ctx; }
};

// Returns the reason of the newest queued error when it belongs to the cipher library, and -1 for
// any other library's error.
int last_reason() {
    const std::uint32_t e = err_peek_newest_code();
    return err_library(e) == lib::CIPHER ? err_reason(e) : -1;
}

// A tag_len of 0 asks for the default 16-byte tag.
bool init(aead_ctx& c, const bytes& key, std::size_t tag_len = 0) {
    return evp_aead_ctx_init(c.get(), aead_chacha20_poly1305(), key.data(), key.size(), tag_len, nullptr) == 1;
}

// Reserves plaintext + 16 bytes and trims to the length that seal reports. Failure is recorded
// with EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a
// value.
bytes seal(aead_ctx& c, const bytes& nonce, const bytes& ad, const bytes& plain) {
    bytes out(plain.size() + 16);
    std::size_t len = 0;
    EXPECT_EQ(evp_aead_ctx_seal(c.get(), out.data(), &len, out.size(), nonce.data(), nonce.size(), plain.data(),
                                plain.size(), ad.data(), ad.size()),
              1);
    out.resize(len);
    return out;
}

TEST(chacha20_poly1305, descriptor) {
    const EVP_AEAD* a = aead_chacha20_poly1305();
    EXPECT_EQ(a->key_length, 32);
    EXPECT_EQ(a->nonce_length, 12);
    EXPECT_EQ(a->overhead, 16);
    EXPECT_EQ(a->max_tag_length, 16);
    EXPECT_EQ(a->aead_id, 5);
    EXPECT_EQ(a->supports_extra_input, 1);
    EXPECT_EQ(a->open, nullptr);
    EXPECT_NE(a->copy_state, nullptr);
}

// Records with a Result field must fail to open. Those without must open to the plaintext and
// reseal to exactly the ciphertext and tag.
TEST(chacha20_poly1305, published_vectors) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "cryptography vectors not installed";
    for (const auto& r : test_vectors::read_records(*dir / "ciphers/ChaCha20Poly1305/openssl.txt")) {
        aead_ctx c;
        ASSERT_TRUE(init(c, r.hex("Key")));
        const bytes nonce = r.hex("IV"), ad = r.hex("AAD"), plain = r.hex("Plaintext");
        bytes sealed = r.hex("Ciphertext");
        const bytes tag = r.hex("Tag");
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        bytes out(sealed.size());
        std::size_t len = 0;
        const int ok = EVP_AEAD_CTX_open(c.get(), out.data(), &len, out.size(), nonce.data(), nonce.size(),
                                         sealed.data(), sealed.size(), ad.data(), ad.size());
        if (r.has("Result")) {
            EXPECT_EQ(ok, 0) << "line " << r.line;
            // out is zero-filled when it is built, so after a refused open it must still be all
            // zeros: no partial plaintext is left behind.
            EXPECT_EQ(out, bytes(out.size(), 0));
        } else {
            EXPECT_EQ(ok, 1) << "line " << r.line;
            EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)), plain);
            EXPECT_EQ(seal(c, nonce, ad, plain), sealed);
        }
    }
}

// Wycheproof groups are read from JSON. Cases with an unacceptable key are expected to fail at
// init. Other cases must open exactly when the result is not "invalid", and valid ones must reseal
// byte for byte.
TEST(chacha20_poly1305, wycheproof) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "Wycheproof vectors not found";
    std::ifstream file(*dir / "chacha20_poly1305_test.json");
    const nlohmann::json doc = nlohmann::json::parse(file);
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE(::testing::Message() << "tcId " << t["tcId"]);
            const bytes key = from_hex(t["key"]), iv = from_hex(t["iv"]), aad = from_hex(t["aad"]);
            const bytes msg = from_hex(t["msg"]), ct = from_hex(t["ct"]), tag = from_hex(t["tag"]);
            // Anything other than "invalid", including "acceptable", is treated as a case that
            // must succeed.
            const bool valid = t["result"] != "invalid";
            aead_ctx c;
            if (!init(c, key)) {
                EXPECT_FALSE(valid);
                continue;
            }
            bytes sealed = ct;
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            // One spare byte of output room makes sure open is not relying on an exact fit.
            bytes out(msg.size() + 1);
            std::size_t len = 0;
            const int ok = EVP_AEAD_CTX_open(c.get(), out.data(), &len, out.size(), iv.data(), iv.size(), sealed.data(),
                                             sealed.size(), aad.data(), aad.size());
            EXPECT_EQ(ok, valid ? 1 : 0);
            if (valid) {
                EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)), msg);
                EXPECT_EQ(seal(c, iv, aad, msg), sealed);
            }
            ++checked;
        }
    }
    // Requiring more than 100 checked cases catches a file that parsed but yielded few or no
    // tests.
    EXPECT_GT(checked, 100);
}

// Every length 0-600 and the class boundaries, in place and out of place, against the reference.
TEST(chacha20_poly1305, every_length_matches_the_reference) {
    std::mt19937 rng(8);
    bytes key(32);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    aead_ctx c;
    ASSERT_TRUE(init(c, key));
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 600; ++n) lengths.push_back(n);
    // Each boundary contributes b - 1, b and b + 1, for 12 lengths above 600 in all.
    for (std::size_t b : {1024U, 2048U, 3072U, 16384U}) {
        for (std::size_t d : {b - 1, b, b + 1}) lengths.push_back(d);
    }
    for (std::size_t len : lengths) {
        // AD is 13 bytes when len is a multiple of 3 and len % 37 bytes otherwise. So len 39 gets
        // 13 bytes, len 40 gets 3, and len 37 gets none.
        bytes nonce(12), ad(len % 3 == 0 ? 13 : len % 37), plain(len);
        for (auto* v : {&nonce, &ad, &plain}) {
            for (auto& b : *v) b = static_cast<std::uint8_t>(rng());
        }
        // The reference implementation's result; value() throws if it gave none.
        const bytes expected = oracle::aead_seal("ChaCha20-Poly1305", key, nonce, ad, plain).value();
        bytes buffer = plain;
        // In-place runs need room for the tag right after the plaintext, so the buffer is grown to
        // len + 16.
        buffer.resize(len + 16);
        std::size_t out_len = 0;
        // Even lengths seal in place and odd lengths out of place, so both aliasing cases run
        // across the whole range.
        if (len % 2 == 0) {
            ASSERT_EQ(evp_aead_ctx_seal(c.get(), buffer.data(), &out_len, buffer.size(), nonce.data(), 12,
                                        buffer.data(), len, ad.data(), ad.size()),
                      1);
            ASSERT_EQ(buffer, expected) << "in place, length " << len;
        } else {
            ASSERT_EQ(seal(c, nonce, ad, plain), expected) << "length " << len;
        }
        bytes opened(len);
        // The maximum output is exactly len, so open must not need room for the tag it strips.
        ASSERT_EQ(EVP_AEAD_CTX_open(c.get(), opened.data(), &out_len, len, nonce.data(), 12, expected.data(),
                                    expected.size(), ad.data(), ad.size()),
                  1);
        ASSERT_EQ(opened, plain);
    }
}

// Passing extra input to seal_detached must give the same bytes as sealing the plaintext with the
// extra input appended. The message lengths cross the 64-byte block edge, so the extra input
// starts at varied keystream offsets.
TEST(chacha20_poly1305, extra_input_equals_sealing_it_with_the_message) {
    const bytes key(32, 0x17), nonce(12, 0x31), ad(13, 0x0d);
    aead_ctx c;
    ASSERT_TRUE(init(c, key));
    for (std::size_t in_len : {0U, 1U, 63U, 64U, 65U}) {
        for (std::size_t extra_len : {1U, 2U, 15U, 16U, 17U, 63U, 64U, 65U, 100U}) {
            bytes plain(in_len), extra(extra_len);
            for (std::size_t i = 0; i < in_len; ++i) plain[i] = static_cast<std::uint8_t>(i);
            for (std::size_t i = 0; i < extra_len; ++i) extra[i] = static_cast<std::uint8_t>(0x80 + i);
            bytes joined = plain;
            joined.insert(joined.end(), extra.begin(), extra.end());
            const bytes expected = seal(c, nonce, ad, joined);
            // out holds only the message ciphertext; tag receives the extra ciphertext followed by
            // the 16-byte tag.
            bytes out(in_len), tag(extra_len + 16);
            std::size_t tag_len = 0;
            ASSERT_EQ(evp_aead_ctx_seal_detached(c.get(), out.data(), tag.data(), &tag_len, tag.size(), nonce.data(),
                                                 12, plain.data(), in_len, extra.data(), extra_len, ad.data(), 13),
                      1);
            EXPECT_EQ(tag_len, extra_len + 16);
            out.insert(out.end(), tag.begin(), tag.end());
            EXPECT_EQ(out, expected) << in_len << " + " << extra_len;
            // One byte less room than extra input and tag need.
            EXPECT_EQ(
                evp_aead_ctx_seal_detached(c.get(), out.data(), tag.data(), &tag_len, extra_len + 15, nonce.data(), 12,
                                           plain.data(), in_len, extra.data(), extra_len, ad.data(), 13),
                0);
            EXPECT_EQ(last_reason(), cipher_reason::BUFFER_TOO_SMALL);
        }
    }
}

// Covers the 8-byte tag context, a tag length of 17 being refused with TOO_LARGE, nonce sizes
// other than 12, and single-bit changes in ciphertext and tag.
TEST(chacha20_poly1305, tag_lengths_nonces_and_corruption) {
    const bytes key(32, 0x44), nonce(12, 0x01);
    aead_ctx full, eight;
    ASSERT_TRUE(init(full, key, 0));
    ASSERT_TRUE(init(eight, key, 8));
    aead_ctx bad;
    EXPECT_FALSE(init(bad, key, 17));
    EXPECT_EQ(last_reason(), cipher_reason::TOO_LARGE);
    // A failed init leaves the context without a descriptor.
    EXPECT_EQ(bad.ctx.descriptor, nullptr);

    const bytes plain(20, 0x99);
    const bytes sealed16 = seal(full, nonce, {}, plain);
    const bytes sealed8 = seal(eight, nonce, {}, plain);
    ASSERT_EQ(sealed16.size(), 36U);
    ASSERT_EQ(sealed8.size(), 28U);
    // With the same key, nonce and plaintext, the 8-byte-tag output must be exactly the first 28
    // bytes of the 16-byte-tag output.
    EXPECT_EQ(bytes(sealed8.begin(), sealed8.end()), bytes(sealed16.begin(), sealed16.begin() + 28));
    bytes out(20);
    // An 8-byte context refuses a 16-byte tag before checking it, so even the correct full tag
    // gets BAD_DECRYPT.
    EXPECT_EQ(evp_aead_ctx_open_detached(eight.get(), out.data(), nonce.data(), 12, sealed16.data(), 20,
                                         sealed16.data() + 20, 16, nullptr, 0),
              0);
    EXPECT_EQ(last_reason(), cipher_reason::BAD_DECRYPT);
    EXPECT_EQ(evp_aead_ctx_open_detached(eight.get(), out.data(), nonce.data(), 12, sealed8.data(), 20,
                                         sealed8.data() + 20, 8, nullptr, 0),
              1);
    EXPECT_EQ(out, plain);

    // The empty message with empty AD, and a tag of another length.
    const bytes empty = seal(full, nonce, {}, {});
    EXPECT_EQ(empty, oracle::aead_seal("ChaCha20-Poly1305", key, nonce, {}, {}).value());
    std::uint8_t none[1];
    // Giving 15 bytes of a correct tag is refused, because the tag length must match the context.
    EXPECT_EQ(evp_aead_ctx_open_detached(full.get(), none, nonce.data(), 12, nullptr, 0, empty.data(), 15, nullptr, 0),
              0);
    EXPECT_EQ(last_reason(), cipher_reason::BAD_DECRYPT);

    // Nonces of 8 and 24 bytes are refused in both directions with UNSUPPORTED_NONCE_SIZE.
    for (std::size_t n : {8U, 24U}) {
        const bytes wrong(n, 0);
        bytes o(36);
        std::size_t len = 0;
        EXPECT_EQ(
            evp_aead_ctx_seal(full.get(), o.data(), &len, o.size(), wrong.data(), n, plain.data(), 20, nullptr, 0), 0);
        EXPECT_EQ(last_reason(), cipher_reason::UNSUPPORTED_NONCE_SIZE);
        EXPECT_EQ(
            EVP_AEAD_CTX_open(full.get(), o.data(), &len, o.size(), wrong.data(), n, sealed16.data(), 36, nullptr, 0),
            0);
        EXPECT_EQ(last_reason(), cipher_reason::UNSUPPORTED_NONCE_SIZE);
    }
    // The flipped bit lands in the first and last ciphertext bytes (0, 19) and the first and last
    // tag bytes (20, 35). Each must fail to open, and the 0xaa-filled output must come back all
    // zeros.
    for (std::size_t pos : {0U, 19U, 20U, 35U}) {
        bytes corrupt = sealed16;
        corrupt[pos] ^= 0x80;
        bytes o(20, 0xaa);
        std::size_t len = 0;
        EXPECT_EQ(EVP_AEAD_CTX_open(full.get(), o.data(), &len, 20, nonce.data(), 12, corrupt.data(), 36, nullptr, 0),
                  0);
        EXPECT_EQ(last_reason(), cipher_reason::BAD_DECRYPT);
        EXPECT_EQ(o, bytes(20, 0)) << pos;
    }
}

#if defined(__x86_64__)
// Every stitched pair the processor can run, whatever this run's mask.
TEST(chacha20_poly1305, both_paths_agree_on_thirteen_bytes_of_ad) {
    using cpu::feature;
    struct pair {
        const char* name;
        bool runs;
        const chapoly_kernels& kernels;
    };
    // runs depends on the processor alone, not on the feature mask, so every pair the hardware can
    // run is tested in every mask run.
    const pair pairs[] = {
        {"avx512ifma", testing::processor_has(feature::avx512f, feature::avx512ifma, feature::avx2, feature::bmi2),
         chapoly_avx512ifma_kernels},
        {"avx512", testing::processor_has(feature::avx512f, feature::avx2, feature::bmi2), chapoly_avx512_kernels},
        {"avx2", testing::processor_has(feature::avx2, feature::bmi2), chapoly_avx2_kernels},
        {"sse", testing::processor_has(feature::sse41), chapoly_sse_kernels},
    };
    // The ciphertext is all `fill` bytes: all ones give the largest limbs, where the carries of a
    // many-lane hash reach furthest. Both directions of each pair, against the portable path.
    const bytes nonce(12, 0x62), ad(13, 0x63);
    const struct {
        bytes key;
        std::uint8_t fill;
    } cases[] = {{bytes(32, 0x61), 0x64}, {bytes(32, 0xfe), 0xff}};
    for (const pair& p : pairs) {
        if (!p.runs) continue;
        SCOPED_TRACE(p.name);
        for (const auto& [key, fill] : cases) {
            for (std::size_t len : {0U,    13U,   128U,  129U,  192U,  193U,  256U,  320U,  321U,   512U,  513U,
                                    1023U, 1024U, 1025U, 1350U, 2047U, 2048U, 2049U, 3077U, 16384U, 16511U}) {
                const bytes ciphertext(len, fill);
                bytes plain(len);
                // The plaintext is made by decrypting the chosen ciphertext with counter 1, so
                // sealing it must reproduce the fill bytes exactly.
                CRYPTO_chacha_20(plain.data(), ciphertext.data(), len, key.data(), nonce.data(), 1);
                std::uint8_t tag[16];
                // The portable tag over the fixed ciphertext is what every stitched pair must
                // produce, in both directions.
                chapoly_compute_tag(tag, key.data(), nonce.data(), ad.data(), 13, ciphertext.data(), len, nullptr, 0);

                // One stitched call from `src` to `dst` (the same buffer in place); its tag.
                const auto stitched = [&](auto block, auto pass, std::uint8_t* dst, const std::uint8_t* src) {
                    std::memcpy(block.key, key.data(), 32);
                    std::memcpy(block.nonce, nonce.data(), 12);
                    pass(p.kernels, dst, src, len, ad.data(), 13, &block);
                    return bytes(block.key, block.key + 16);
                };
                const bytes expected_tag(tag, tag + 16);
                bytes sealed(len);
                EXPECT_EQ(stitched(chapoly_seal_block{}, chapoly_seal_stitched, sealed.data(), plain.data()),
                          expected_tag)
                    << len;
                EXPECT_EQ(sealed, ciphertext) << len;
                bytes opened(len);
                EXPECT_EQ(stitched(chapoly_open_block{}, chapoly_open_stitched, opened.data(), ciphertext.data()),
                          expected_tag)
                    << len;
                EXPECT_EQ(opened, plain) << len;

                // In place: opening must hash each piece of ciphertext before its plaintext
                // overwrites it, sealing only after.
                bytes buffer = plain;
                EXPECT_EQ(stitched(chapoly_seal_block{}, chapoly_seal_stitched, buffer.data(), buffer.data()),
                          expected_tag)
                    << "in place, " << len;
                EXPECT_EQ(buffer, ciphertext) << "in place, " << len;
                EXPECT_EQ(stitched(chapoly_open_block{}, chapoly_open_stitched, buffer.data(), buffer.data()),
                          expected_tag)
                    << "in place, " << len;
                EXPECT_EQ(buffer, plain) << "in place, " << len;
            }
        }
    }
}
#endif

// Each mask run must take the path it is named after.
TEST(chacha20_poly1305, each_mask_run_chooses_its_path) {
    using cpu::feature;
    // Without SSE4.1, AVX2 and BMI2, most rows' expected names could not be reached, so the test
    // is skipped.
    if (!testing::processor_has(feature::sse41, feature::avx2, feature::bmi2)) {
        GTEST_SKIP() << "the processor lacks one of the stitched kernel features";
    }
    // Where the processor has AVX-512 F the unmasked run takes the sixteen-block pair, with the
    // vector Poly1305 where it also has IFMA; clearing IFMA falls back to the scalar Poly1305 and
    // clearing AVX-512 F to AVX2.
    const char* widest = testing::processor_has(feature::avx512f, feature::avx512ifma) ? "avx512ifma"
                         : testing::processor_has(feature::avx512f)                    ? "avx512"
                                                                                       : "avx2";
    // Clearing BMI2 or AVX2 drops to "sse", because the AVX pairs need both. Clearing SSE4.1 gives
    // "generic" even with AVX2, because SSE4.1 is tested first.
    const testing::mask_row rows[] = {
        {"", widest},
        {testing::clearing_mask({feature::avx512ifma}), testing::processor_has(feature::avx512f) ? "avx512" : "avx2"},
        {testing::clearing_mask({feature::avx512f}), "avx2"},
        {testing::clearing_mask({feature::bmi2}), "sse"},
        {testing::clearing_mask({feature::sse41}), "generic"},
        {testing::clearing_mask({feature::avx2}), "sse"},
        {testing::clearing_mask_every(), "generic"},
    };
    const testing::mask_row* r = testing::row_for_this_run(rows);
    if (r == nullptr) GTEST_SKIP() << "no expectation for mask " << testing::this_run_mask();
    EXPECT_STREQ(chapoly_choose().name, r->name);
}

// Each buffer is exactly the size the call needs: 13 bytes of AD, len bytes of plaintext, and len
// + 16 bytes sealed. Any kernel read or write past the last byte therefore runs into the guard
// page.
TEST(chacha20_poly1305, buffers_ending_at_a_guard_page) {
    const bytes key(32, 0x21), nonce(12, 0x22);
    aead_ctx c;
    ASSERT_TRUE(init(c, key));
    for (std::size_t len : {0U, 1U, 63U, 64U, 65U, 129U, 193U, 513U, 4096U}) {
        testing::guarded_buffer plain(len), sealed(len + 16), opened(len), ad(13);
        for (std::size_t i = 0; i < len; ++i) plain.data()[i] = static_cast<std::uint8_t>(i);
        std::memset(ad.data(), 7, 13);
        std::size_t out_len = 0;
        ASSERT_EQ(evp_aead_ctx_seal(c.get(), sealed.data(), &out_len, len + 16, nonce.data(), 12, plain.data(), len,
                                    ad.data(), 13),
                  1);
        ASSERT_EQ(EVP_AEAD_CTX_open(c.get(), opened.data(), &out_len, len, nonce.data(), 12, sealed.data(), len + 16,
                                    ad.data(), 13),
                  1);
        // For len 0, memcmp over zero bytes is always 0, so only the success of seal and open is
        // checked there.
        EXPECT_EQ(std::memcmp(opened.data(), plain.data(), len), 0);
    }
}

}  // namespace
}  // namespace qel::lc
