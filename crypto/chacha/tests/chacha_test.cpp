// ChaCha20 and Poly1305: the RFC vectors, every kernel against the integer one over lengths
// 1-600 and the class boundaries, the counter wrap, aliasing, and Poly1305 in pieces.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/chacha/chacha.h"
#include "crypto/cpu/cpu.h"
#include "crypto/test_support/cpu_masks.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;
using test_vectors::from_hex;

// Each record is encrypted twice with the record's initial block counter: out of place into a
// fresh buffer, then in place over a copy of the plaintext. Both runs must give the record's
// ciphertext.
TEST(chacha20, rfc_vectors) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "cryptography vectors not installed";
    for (const auto& r : test_vectors::read_records(*dir / "ciphers/ChaCha20/rfc7539.txt")) {
        const bytes key = r.hex("KEY"), nonce = r.hex("NONCE"), plain = r.hex("PLAINTEXT");
        bytes out(plain.size());
        // The record's counter is read as a wider number and cut to the 32-bit block counter that
        // CRYPTO_chacha_20 takes.
        CRYPTO_chacha_20(out.data(), plain.data(), plain.size(), key.data(), nonce.data(),
                         static_cast<std::uint32_t>(r.number("INITIAL_BLOCK_COUNTER")));
        EXPECT_EQ(out, r.hex("CIPHERTEXT")) << "line " << r.line;
        // In place gives the same bytes.
        bytes in_place = plain;
        CRYPTO_chacha_20(in_place.data(), in_place.data(), in_place.size(), key.data(), nonce.data(),
                         static_cast<std::uint32_t>(r.number("INITIAL_BLOCK_COUNTER")));
        EXPECT_EQ(in_place, out);
    }
}

// These gate which kernels the comparison runs, so a kernel is only called on a processor that has
// its instructions.
bool has_ssse3() { return cpu::has(cpu::feature::ssse3); }
bool has_avx2() { return cpu::has(cpu::feature::avx2); }
// The AVX-512 kernel is counted as present only when AVX2 is there as well as AVX-512 F.
bool has_avx512() { return cpu::has(cpu::feature::avx512f, cpu::feature::avx2); }

// The integer kernel is the reference here. Each vector kernel the processor supports, plus
// whatever the dispatcher picks for the length, must match it byte for byte and write nothing past
// the output.
TEST(chacha20, every_kernel_matches_the_integer_kernel) {
    // A fixed seed makes the keys, counters and inputs the same on every run, so a failing length
    // can be reproduced.
    std::mt19937 rng(2);
    std::uint32_t key[8];
    // The kernels take the key as eight 32-bit words, not as bytes.
    for (auto& w : key) w = rng();
    struct kernel {
        const char* name;
        bool present;
        // A null fn stands for the dispatcher's own choice for each length; see where fn is picked
        // below.
        chacha_kernel_fn fn;
    };
    const kernel kernels[] = {
        {"ssse3", has_ssse3(), chacha20_ctr32_ssse3},
        {"ssse3_4x", has_ssse3(), chacha20_ctr32_ssse3_4x},
        {"avx2", has_avx2(), chacha20_ctr32_avx2},
        {"avx512", has_avx512(), chacha20_ctr32_avx512},
        {"chosen", true, nullptr},
    };
    std::vector<std::size_t> lengths;
    // Every length through the first sixteen-block group and into the second, then the edges of the
    // next groups.
    for (std::size_t n = 1; n <= 1100; ++n) lengths.push_back(n);
    // 2047/2048/2049 straddle the end of the second sixteen-block group, 3071 the end of the
    // third, and 4103 runs seven bytes past the fourth.
    for (std::size_t n : {2047U, 2048U, 2049U, 3071U, 4096U + 7}) lengths.push_back(n);
    for (std::size_t len : lengths) {
        // Word 0 is the block counter, and % 1000 keeps it far below 2^32. The longest length here
        // is 65 blocks, so no kernel crosses the 32-bit wrap. The other three words are the random
        // nonce.
        const std::uint32_t counter[4] = {static_cast<std::uint32_t>(rng() % 1000), static_cast<std::uint32_t>(rng()),
                                          static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())};
        bytes in(len);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        bytes expected(len);
        chacha20_ctr32_integer(expected.data(), in.data(), len, key, counter);
        for (const kernel& k : kernels) {
            if (!k.present) continue;
            // One extra byte set to 0xee sits after the len bytes being compared; if a kernel
            // writes past len, that byte changes.
            bytes out(len + 1, 0xee);
            // For the "chosen" row, chacha_choose_kernel(len).impl makes this run the same code a
            // caller of that length would get.
            const chacha_kernel_fn fn = k.fn != nullptr ? k.fn : chacha_choose_kernel(len).impl;
            fn(out.data(), in.data(), len, key, counter);
            // ASSERT rather than EXPECT stops at the first bad length, so one broken kernel does
            // not flood the log with hundreds of failures.
            ASSERT_EQ(bytes(out.begin(), out.end() - 1), expected) << k.name << " length " << len;
            ASSERT_EQ(out.back(), 0xee) << k.name << " wrote past the end at length " << len;
        }
    }
}

// Each mask run must take the kernels it is named after, for a short, a middle and a long chunk.
TEST(chacha20, each_mask_run_chooses_its_kernels) {
    using cpu::feature;
    if (!testing::processor_has(feature::avx2, feature::ssse3, feature::xsave)) {
        GTEST_SKIP() << "the processor lacks one of the ChaCha20 kernel features";
    }
    struct row {
        std::string mask;
        const char* short_chunk;   // 128 bytes
        const char* middle_chunk;  // 160 bytes
        const char* long_chunk;    // 4096 bytes
    };
    // Long chunks take the AVX-512 kernel where the processor has it; clearing AVX-512 F falls
    // back to AVX2.
    const char* widest = testing::processor_has(feature::avx512f) ? "avx512" : "avx2";
    // An empty mask clears nothing. A 128-byte chunk takes the integer kernel in every row. The
    // 160-byte and 4096-byte chunks fall to ssse3_4x without AVX2, and to the integer kernel once
    // SSSE3 and SSE4.1 are cleared too.
    const row rows[] = {
        {"", "integer", "avx2", widest},
        {testing::clearing_mask({feature::avx512f}), "integer", "avx2", "avx2"},
        {testing::clearing_mask({feature::avx2}), "integer", "ssse3_4x", "ssse3_4x"},
        {testing::clearing_mask({feature::ssse3, feature::sse41, feature::avx2}), "integer", "integer", "integer"},
        {testing::clearing_mask_every(), "integer", "integer", "integer"},
    };
    // row_for_this_run picks the row whose mask matches the one this run was started with; with no
    // matching row there is nothing to check.
    const row* r = testing::row_for_this_run(rows);
    if (r == nullptr) GTEST_SKIP() << "no expectation for mask " << testing::this_run_mask();
    EXPECT_STREQ(chacha_choose_kernel(128).name, r->short_chunk);
    EXPECT_STREQ(chacha_choose_kernel(160).name, r->middle_chunk);
    EXPECT_STREQ(chacha_choose_kernel(4096).name, r->long_chunk);
}

// Starting at block counter 0xffffffff, the first 64 bytes use that block, and the rest must
// continue from block 0 under the same nonce. For len 192 this is block 0xffffffff followed by
// blocks 0 and 1.
TEST(chacha20, the_counter_wraps_to_block_zero_of_the_same_nonce) {
    const bytes key(32, 0x42), nonce(12, 0x24);
    bytes in(128 + 64, 0x5c);
    for (std::size_t len : {128U, 192U}) {
        bytes joined(len), a(64), b(len - 64);
        CRYPTO_chacha_20(joined.data(), in.data(), len, key.data(), nonce.data(), 0xffffffffU);
        CRYPTO_chacha_20(a.data(), in.data(), 64, key.data(), nonce.data(), 0xffffffffU);
        // Every input byte is 0x5c, so reading from in.data() rather than from in.data() + 64
        // gives the same input bytes for the continuation.
        CRYPTO_chacha_20(b.data(), in.data(), len - 64, key.data(), nonce.data(), 0);
        a.insert(a.end(), b.begin(), b.end());
        EXPECT_EQ(joined, a) << len;
    }
}

TEST(chacha20, empty_input_writes_nothing_and_partial_overlap_stops_the_program) {
    const bytes key(32, 1), nonce(12, 2);
    std::uint8_t out[4] = {9, 9, 9, 9};
    // A zero length with out equal to in must leave all four bytes untouched; only the first is
    // checked.
    CRYPTO_chacha_20(out, out, 0, key.data(), nonce.data(), 0);
    EXPECT_EQ(out[0], 9);
    std::uint8_t buffer[80] = {};
    // Output starting one byte after the input overlaps it only in part, and the call must abort
    // on its assertion. Exact aliasing (in == out) is allowed, as the in-place runs above show.
    // The pattern escapes the parentheses and pipes of the assertion text.
    EXPECT_DEATH(CRYPTO_chacha_20(buffer + 1, buffer, 64, key.data(), nonce.data(), 0),
                 "!buffers_alias\\(out, in_len, in, in_len\\) \\|\\| in == out");
}

TEST(poly1305, rfc_vector_in_pieces_of_any_size) {
    const bytes key = from_hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    const std::string text = "Cryptographic Forum Research Group";
    const bytes expected = from_hex("a8061dc1305136c6c22b8baf0c0127a9");
    // The sizes sit around the 16-byte block and its multiples. On the 34-byte text, piece 15
    // absorbs 15, 15 and 4 bytes, and piece 33 absorbs 33 and then 1, so block boundaries fall
    // inside pieces.
    for (std::size_t piece : {1U, 15U, 16U, 17U, 31U, 32U, 33U, 63U, 64U, 65U}) {
        poly1305_context ctx;
        // The 32-byte key is r in the first 16 bytes and s in the last 16.
        poly1305_key_setup(&ctx, key.data());
        for (std::size_t off = 0; off < text.size(); off += piece) {
            poly1305_absorb(&ctx, reinterpret_cast<const std::uint8_t*>(text.data()) + off,
                            std::min(piece, text.size() - off));
        }
        std::uint8_t tag[16];
        poly1305_emit_tag(&ctx, tag);
        EXPECT_EQ(bytes(tag, tag + 16), expected) << piece;
    }
    // The empty message's tag is s.
    poly1305_context ctx;
    poly1305_key_setup(&ctx, key.data());
    // No block is absorbed, so the accumulator stays zero and the tag is just s, the last 16 key
    // bytes. The null pointer is acceptable here because the length is 0.
    poly1305_absorb(&ctx, nullptr, 0);
    std::uint8_t tag[16];
    poly1305_emit_tag(&ctx, tag);
    EXPECT_EQ(bytes(tag, tag + 16), bytes(key.begin() + 16, key.end()));
}

// Lengths around the two-lane start (32/33 bytes) and the 64-byte steps, absorbed in random
// pieces, give the tag of one call.
TEST(poly1305, pieces_of_random_sizes_match_one_call) {
    // Twenty random splits of each message must all give the tag that one whole absorb gives. The
    // piece sizes of 1-70 bytes cross the 16-, 32- and 64-byte steps at varied offsets.
    std::mt19937 rng(4);
    bytes key(32);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (std::size_t len :
         {0U, 1U, 16U, 31U, 32U, 33U, 48U, 63U, 64U, 65U, 95U, 96U, 97U, 127U, 128U, 129U, 200U, 1000U, 4099U}) {
        bytes msg(len);
        for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
        std::uint8_t whole[16], pieces[16];
        poly1305_context ctx;
        poly1305_key_setup(&ctx, key.data());
        poly1305_absorb(&ctx, msg.data(), len);
        poly1305_emit_tag(&ctx, whole);
        for (int trial = 0; trial < 20; ++trial) {
            poly1305_key_setup(&ctx, key.data());
            // A message of length 0 absorbs nothing in this loop, so its piecewise tag must equal
            // the whole tag of the empty message.
            for (std::size_t off = 0; off < len;) {
                // The last piece is cut to what remains: for len 65 with pieces of 40 and 40, the
                // second is 25 bytes.
                const std::size_t n = std::min<std::size_t>(1 + rng() % 70, len - off);
                poly1305_absorb(&ctx, msg.data() + off, n);
                off += n;
            }
            poly1305_emit_tag(&ctx, pieces);
            ASSERT_EQ(bytes(pieces, pieces + 16), bytes(whole, whole + 16)) << len;
        }
    }
}

TEST(poly1305, accumulator_near_the_prime_reduces_fully) {
    // r = 1 (after clamping), s = 0: the tag is the message block sum modulo 2^130 - 5, low 128 bits.
    bytes key(32, 0);
    // Byte 0 = 1 gives r = 1; all other key bytes, including all of s, stay zero.
    key[0] = 1;
    // One block of all ones (with its 2^128 bit): 2^129 - 1 < p, so the tag is ff..ff.
    // Two such blocks: 2·(2^129 - 1) = 2^130 - 2 ≡ 3 (mod p).
    const bytes block(16, 0xff);
    for (int blocks : {1, 2}) {
        poly1305_context ctx;
        poly1305_key_setup(&ctx, key.data());
        for (int i = 0; i < blocks; ++i) poly1305_absorb(&ctx, block.data(), 16);
        std::uint8_t tag[16];
        poly1305_emit_tag(&ctx, tag);
        // The tag is little-endian, so the value 3 is byte 0 followed by fifteen zeros, and 2^128
        // - 1 is sixteen 0xff bytes.
        bytes expected = blocks == 1 ? bytes(16, 0xff) : bytes(16, 0);
        if (blocks == 2) expected[0] = 3;
        EXPECT_EQ(bytes(tag, tag + 16), expected) << blocks;
    }
}

}  // namespace
}  // namespace qel::lc
