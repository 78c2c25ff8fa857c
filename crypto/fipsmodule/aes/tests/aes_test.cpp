// AES: the FIPS 197 examples through every implementation this processor has, the two
// directions of AES_ecb_encrypt and the 32-bit counter mode.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/aes/aes.h"
#include "crypto/test_support/cpu_masks.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;
using test_vectors::from_hex;

// Pairs a hex key with the ciphertext expected for the shared plaintext.
struct fips197_case {
    const char* key;
    const char* ciphertext;
};

// FIPS 197 appendix C: plaintext 00112233445566778899aabbccddeeff, keys 000102...
const fips197_case FIPS197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};

// Each case goes through the dispatching setup and AES_ecb_encrypt in both directions and in
// place, then through each implementation this processor offers.
TEST(aes, fips197_examples_in_every_implementation) {
    const bytes plain = from_hex("00112233445566778899aabbccddeeff");
    for (const auto& c : FIPS197) {
        SCOPED_TRACE(c.key);
        const bytes key = from_hex(c.key);
        const bytes expected = from_hex(c.ciphertext);
        // Key lengths of 16, 24 and 32 bytes give 128, 192 and 256 bits.
        const unsigned bits = static_cast<unsigned>(key.size() * 8);
        aes_key_schedule enc{}, dec{};
        ASSERT_EQ(aes_key_setup_encrypt(key.data(), bits, &enc), 0);
        ASSERT_EQ(aes_key_setup_decrypt(key.data(), bits, &dec), 0);
        std::uint8_t out[16], back[16];
        AES_ecb_encrypt(plain.data(), out, &enc, AES_ENCRYPT);
        EXPECT_EQ(bytes(out, out + 16), expected);
        AES_ecb_encrypt(out, back, &dec, AES_DECRYPT);
        EXPECT_EQ(bytes(back, back + 16), plain);
        // In place gives the same bytes.
        std::memcpy(back, plain.data(), 16);
        AES_ecb_encrypt(back, back, &enc, AES_ENCRYPT);
        EXPECT_EQ(bytes(back, back + 16), expected);

        aes_key_schedule portable{};
        ASSERT_EQ(aes_portable_set_key(key.data(), bits, &portable), 0);
        // The portable schedule stores the full count: 10, 12 or 14.
        EXPECT_EQ(portable.rounds, bits / 32 + 6);
        aes_portable_encrypt_block(plain.data(), out, &portable);
        EXPECT_EQ(bytes(out, out + 16), expected);
        aes_portable_decrypt_block(out, out, &portable);
        EXPECT_EQ(bytes(out, out + 16), plain);
        // Without SSSE3 the vpaes kernels are not run at all.
        if (cpu::has(cpu::feature::ssse3)) {
            aes_key_schedule v{};
            ASSERT_EQ(vpaes_set_encrypt_key(key.data(), bits, &v), 0);
            // Kernel schedules store one less: 9, 11 or 13.
            EXPECT_EQ(v.rounds, bits / 32 + 5);
            vpaes_encrypt_block(plain.data(), out, &v);
            EXPECT_EQ(bytes(out, out + 16), expected);
            vpaes_decrypt_block(out, out, &v);
            EXPECT_EQ(bytes(out, out + 16), plain);
        }
        if (cpu::has(cpu::feature::aesni)) {
            aes_key_schedule hw{}, hw_dec{};
            ASSERT_EQ(aes_hw_set_encrypt_key(key.data(), bits, &hw), 0);
            // AES-NI decrypts with its own transformed schedule, while vpaes decrypts with the
            // encryption schedule.
            ASSERT_EQ(aes_hw_set_decrypt_key(key.data(), bits, &hw_dec), 0);
            EXPECT_EQ(hw.rounds, bits / 32 + 5);
            aes_hw_encrypt_block(plain.data(), out, &hw);
            EXPECT_EQ(bytes(out, out + 16), expected);
            aes_hw_decrypt_block(out, out, &hw_dec);
            EXPECT_EQ(bytes(out, out + 16), plain);
        }
    }
}

// Each mask run must take the implementation it is named after, and the schedules it builds must
// be that implementation's (the kernels store one round less).
TEST(aes, each_mask_run_chooses_its_implementation) {
    using cpu::feature;
    if (!testing::processor_has(feature::aesni, feature::ssse3)) GTEST_SKIP() << "no AES-NI or SSSE3 here";
    // Each row pairs a feature mask with the implementation it should yield: no mask gives aesni,
    // clearing AES-NI gives vpaes, and clearing both gives portable.
    const testing::mask_row rows[] = {
        {"", "aesni"},
        {testing::clearing_mask({feature::aesni}), "vpaes"},
        {testing::clearing_mask({feature::aesni, feature::ssse3}), "portable"},
        {testing::clearing_mask_every(), "portable"},
    };
    const testing::mask_row* r = testing::row_for_this_run(rows);
    // Runs whose mask has no row skip.
    if (r == nullptr) GTEST_SKIP() << "no expectation for mask " << testing::this_run_mask();
    EXPECT_STREQ(aes_choose().name, r->name);
    const std::uint8_t key[16] = {};
    aes_key_schedule schedule{};
    ASSERT_EQ(aes_key_setup_encrypt(key, 128, &schedule), 0);
    // For a 128-bit key, portable stores 10 and either kernel stores 9.
    EXPECT_EQ(schedule.rounds, std::string(r->name) == "portable" ? 10U : 9U);
}

TEST(aes, refuses_other_key_sizes) {
    const std::uint8_t key[64] = {};
    aes_key_schedule schedule{};
    // 77 is a marker that shows the rejected calls never wrote the schedule.
    schedule.rounds = 77;
    EXPECT_EQ(aes_key_setup_encrypt(key, 64, &schedule), -2);
    EXPECT_EQ(aes_key_setup_decrypt(key, 512, &schedule), -2);
    EXPECT_EQ(schedule.rounds, 77U);
    // The portable setter signals failure with 1, not -2.
    EXPECT_EQ(aes_portable_set_key(key, 100, &schedule), 1);
}

TEST(aes, bad_ecb_arguments_end_the_process) {
    aes_key_schedule schedule{};
    std::uint8_t block[16] = {};
    // enc = 2 fails the direction assertion, and the death test matches the text of that
    // assertion.
    EXPECT_DEATH(AES_ecb_encrypt(block, block, &schedule, 2), "AES_ENCRYPT == enc");
    EXPECT_DEATH(AES_ecb_encrypt(nullptr, block, &schedule, AES_ENCRYPT), "in && out && key");
}

// Counter mode by blocks, computed one block at a time as the reference.
bytes reference_ctr(aes_block_fn block, const aes_key_schedule& key, std::array<std::uint8_t, 16> counter,
                    const bytes& in) {
    // in.size() must be a multiple of 16. Each block is encrypted on its own.
    bytes out(in.size());
    for (std::size_t off = 0; off < in.size(); off += 16) {
        std::uint8_t stream[16];
        block(counter.data(), stream, &key);
        for (int i = 0; i < 16; ++i) out[off + i] = in[off + i] ^ stream[i];
        // This increments bytes 15 down to 12 as one big-endian 32-bit value, and the carry stops
        // at byte 12. Example: ff ff ff ff becomes 00 00 00 00, and byte 11 is unchanged.
        for (int i = 15; i >= 12; --i) {
            if (++counter[i] != 0) break;
        }
    }
    return out;
}

TEST(aes, ctr32_wraps_the_last_four_bytes_only_and_keeps_the_counter) {
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    aes_key_schedule schedule{};
    ASSERT_EQ(aes_key_setup_encrypt(key.data(), 256, &schedule), 0);
    std::array<std::uint8_t, 16> counter{};
    for (int i = 0; i < 12; ++i) counter[i] = static_cast<std::uint8_t>(0xa0 + i);
    // With the last four bytes all 0xff, the second block's counter must wrap to zero without
    // carrying into byte 11.
    counter[12] = counter[13] = counter[14] = counter[15] = 0xff;
    const auto before = counter;

    bytes in(2 * 16, 0);
    bytes out(in.size());
    aes_choose().impl->ctr32(in.data(), out.data(), 2, &schedule, counter.data());
    // ctr32 must leave the caller's counter as it was.
    EXPECT_EQ(counter, before);
    std::uint8_t first[16], second_counter[16], second[16];
    aes_encrypt_block(counter.data(), first, &schedule);
    std::memcpy(second_counter, counter.data(), 12);
    std::memset(second_counter + 12, 0, 4);
    aes_encrypt_block(second_counter, second, &schedule);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 16), bytes(first, first + 16));
    EXPECT_EQ(bytes(out.begin() + 16, out.end()), bytes(second, second + 16));
}

TEST(aes, portable_ctr32_writes_exactly_the_blocks_asked_for) {
    const bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    aes_key_schedule schedule{};
    ASSERT_EQ(aes_portable_set_key(key.data(), 128, &schedule), 0);
    std::array<std::uint8_t, 16> counter{};
    // Nine blocks make one full batch of eight plus a one-block tail.
    counter[15] = 0xfa;  // crosses a byte boundary within the nine blocks
    bytes in(160);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 7);
    bytes out(160, 0xee);
    aes_portable_ctr32_blocks(in.data(), out.data(), 0, &schedule, counter.data());
    // Zero blocks must leave out untouched.
    EXPECT_EQ(out, bytes(160, 0xee));
    aes_portable_ctr32_blocks(in.data(), out.data(), 9, &schedule, counter.data());
    const bytes expected =
        reference_ctr(aes_portable_encrypt_block, schedule, counter, bytes(in.begin(), in.begin() + 144));
    EXPECT_EQ(bytes(out.begin(), out.begin() + 144), expected);
    // Only 144 bytes are written, and the tenth block keeps its 0xee fill.
    EXPECT_EQ(bytes(out.begin() + 144, out.end()), bytes(16, 0xee));
    // In place gives the same bytes.
    bytes inplace(in.begin(), in.begin() + 144);
    aes_portable_ctr32_blocks(inplace.data(), inplace.data(), 9, &schedule, counter.data());
    EXPECT_EQ(inplace, expected);
}

// Counts 0, 1, 7, 8, 9 and 17 cover the early return, partial batches and whole batches. Each
// buffer has one extra block that both implementations must leave identical.
TEST(aes, the_vector_permutation_kernels_agree_with_the_portable_code) {
    if (!cpu::has(cpu::feature::ssse3)) GTEST_SKIP() << "no SSSE3 on this run";
    for (unsigned bits : {128U, 192U, 256U}) {
        bytes key(bits / 8);
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 29 + bits);
        aes_key_schedule v{}, portable{};
        ASSERT_EQ(vpaes_set_encrypt_key(key.data(), bits, &v), 0);
        ASSERT_EQ(aes_portable_set_key(key.data(), bits, &portable), 0);
        std::uint8_t counter[16];
        for (int i = 0; i < 16; ++i) counter[i] = static_cast<std::uint8_t>(0xf5 + i);
        for (std::size_t blocks : {0U, 1U, 7U, 8U, 9U, 17U}) {
            bytes in(16 * blocks + 16, 0x3c);
            bytes a(in.size(), 0xee), b(in.size(), 0xee);
            vpaes_ctr32_blocks(in.data(), a.data(), blocks, &v, counter);
            aes_portable_ctr32_blocks(in.data(), b.data(), blocks, &portable, counter);
            EXPECT_EQ(a, b) << bits << " bits, " << blocks << " blocks";
        }
    }
}

TEST(aes, the_kernels_agree_with_the_portable_code_on_long_counter_runs) {
    if (!cpu::has(cpu::feature::aesni)) GTEST_SKIP() << "no AES-NI on this run";
    for (unsigned bits : {128U, 192U, 256U}) {
        bytes key(bits / 8);
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + bits);
        aes_key_schedule hw{}, portable{};
        ASSERT_EQ(aes_hw_set_encrypt_key(key.data(), bits, &hw), 0);
        ASSERT_EQ(aes_portable_set_key(key.data(), bits, &portable), 0);
        std::uint8_t counter[16];
        for (int i = 0; i < 16; ++i) counter[i] = static_cast<std::uint8_t>(0xf0 + i);
        // 33 blocks give four groups of eight in ctr32_loop plus a one-block tail.
        for (std::size_t blocks : {1U, 7U, 8U, 9U, 17U, 33U}) {
            bytes in(16 * blocks);
            for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i);
            bytes a(in.size()), b(in.size());
            aes_hw_ctr32_blocks(in.data(), a.data(), blocks, &hw, counter);
            aes_portable_ctr32_blocks(in.data(), b.data(), blocks, &portable, counter);
            EXPECT_EQ(a, b) << bits << " bits, " << blocks << " blocks";
        }
    }
}

}  // namespace
}  // namespace qel::lc
