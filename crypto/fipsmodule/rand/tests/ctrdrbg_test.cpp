/*
 * Tests the AES-256 CTR_DRBG without a derivation function. The first test runs the CAVP flow on
 * inputs built by `pattern` and compares each output with a reference oracle. The others reach
 * into the state. They check that entropy equal to the update mask yields a zero key and counter,
 * and that only the low 32 bits of the counter advance. They also check that over-long inputs,
 * overlapping buffers, over-long requests and an exhausted reseed counter are refused, and that
 * wiping zeroes every byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/fipsmodule/rand/ctrdrbg.h"
#include "crypto/test_support/oracle.h"

namespace qel::lc {
namespace {

using bytes = std::vector<std::uint8_t>;

// Byte i is start + step * i modulo 256; for example, pattern(4, 0xfe) gives fe ff 00 01.
bytes pattern(std::size_t length, std::uint8_t start, std::uint8_t step = 1) {
    bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(start + step * i);
    return out;
}

// The CAVP flow on our generator: instantiate, reseed when asked, generate twice, keep the second.
bytes run_ours(const oracle::ctr_drbg_run& run) {
    // Both generate calls write into the same buffer, so only the second output remains, which is
    // the one CAVP keeps. The counter check holds with or without a reseed: instantiating and
    // reseeding each leave the counter at 1, and each generate adds one, so 1 + 2 = 3.
    aes_drbg_state drbg;
    EXPECT_EQ(aes_drbg_instantiate(&drbg, run.entropy.data(), run.personalization.data(), run.personalization.size()),
              1);
    if (!run.reseed_entropy.empty()) {
        EXPECT_EQ(aes_drbg_reseed(&drbg, run.reseed_entropy.data(), run.reseed_additional.data(),
                                  run.reseed_additional.size()),
                  1);
    }
    bytes out(run.length);
    EXPECT_EQ(aes_drbg_generate(&drbg, out.data(), out.size(), run.additional1.data(), run.additional1.size()), 1);
    EXPECT_EQ(aes_drbg_generate(&drbg, out.data(), out.size(), run.additional2.data(), run.additional2.size()), 1);
    EXPECT_EQ(drbg.reseed_counter, 3u);
    return out;
}

TEST(CtrDrbg, MatchesTheReferenceGenerator) {
    const bytes entropy = pattern(48, 0x10, 7), reseed = pattern(48, 0x80, 3);
    struct Case {
        const char* name;
        bytes personalization, reseed_entropy, reseed_additional, additional1, additional2;
        std::size_t length;
    };
    // Each case varies one input length: empty, a full 48 bytes, or shorter (5, 10, 20, 33). The
    // long case asks for 8192 * 2 + 16 * 3 + 7 = 16,439 bytes, which ends in a 7-byte partial
    // block.
    const Case cases[] = {
        {"plain, CAVP output length", {}, {}, {}, {}, {}, 64},
        {"personalisation of 48", pattern(48, 1), {}, {}, {}, {}, 64},
        {"short personalisation", pattern(20, 2), {}, {}, {}, {}, 64},
        {"additional inputs", {}, {}, {}, pattern(48, 3), pattern(48, 4), 64},
        {"short additional inputs", {}, {}, {}, pattern(5, 3), pattern(33, 4), 64},
        {"reseed", pattern(48, 5), reseed, {}, {}, {}, 64},
        {"reseed with additional input", pattern(48, 5), reseed, pattern(48, 6), pattern(48, 7), pattern(48, 8), 64},
        {"partial block", {}, {}, {}, pattern(48, 9), {}, 15},
        {"one byte", {}, reseed, pattern(10, 1), {}, {}, 1},
        {"several counter-mode chunks and a tail", pattern(48, 11), {}, {}, pattern(32, 12), {}, 8192 * 2 + 16 * 3 + 7},
        {"largest request", {}, {}, {}, {}, pattern(32, 13), 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oracle::ctr_drbg_run run;
        run.entropy = entropy;
        run.personalization = c.personalization;
        run.reseed_entropy = c.reseed_entropy;
        run.reseed_additional = c.reseed_additional;
        run.additional1 = c.additional1;
        run.additional2 = c.additional2;
        run.length = c.length;
        const auto expected = oracle::ctr_drbg_aes256_no_df(run);
        ASSERT_TRUE(expected);
        EXPECT_EQ(run_ours(run), *expected);
    }
}

// Without personalisation, instantiation runs the update with the entropy as data. It encrypts
// counters 1, 2 and 3 under the zero key and XORs those 48 bytes with the entropy; the first 32
// bytes become the key and the last 16 the counter. Entropy equal to that mask therefore leaves
// all zeroes.
TEST(CtrDrbg, EntropyEqualToTheMaskGivesTheZeroKeyAndCounter) {
    // The mask is the update step on the zero key and counter: AES-256 of 1, 2 and 3 under the zero key.
    aes_key_schedule zero_schedule;
    aes_block_fn block = nullptr;
    const std::uint8_t zero_key[32] = {};
    aes_ctr_set_key(&zero_schedule, nullptr, &block, zero_key, 32);
    std::uint8_t mask[48];
    for (int i = 0; i < 3; ++i) {
        std::uint8_t counter[16] = {};
        counter[15] = static_cast<std::uint8_t>(i + 1);
        block(counter, mask + 16 * i, &zero_schedule);
    }
    aes_drbg_state drbg;
    ASSERT_EQ(aes_drbg_instantiate(&drbg, mask, nullptr, 0), 1);
    const std::uint8_t zero_v[16] = {};
    EXPECT_EQ(std::memcmp(drbg.v, zero_v, 16), 0);
    // Comparing the whole schedule with one set from the zero key checks the key without reading
    // it back.
    EXPECT_EQ(std::memcmp(&drbg.key_schedule, &zero_schedule, sizeof zero_schedule), 0);
    EXPECT_EQ(drbg.reseed_counter, 1u);
}

TEST(CtrDrbg, OnlyTheLast32BitsOfTheCounterAdvance) {
    aes_drbg_state drbg;
    const bytes entropy = pattern(48, 0x42);
    ASSERT_EQ(aes_drbg_instantiate(&drbg, entropy.data(), nullptr, 0), 1);
    // The low 32 bits are FFFFFFFE and byte 11 is ff, so any carry out of the low word would show
    // up in byte 11.
    const std::uint8_t near_wrap[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xff, 0xff, 0xff, 0xff, 0xfe};
    std::memcpy(drbg.v, near_wrap, 16);
    // The expected blocks use this copy's key because generate writes its output before its
    // closing update changes the key and counter.
    const aes_drbg_state before = drbg;

    bytes out(16 * 3 + 5);
    ASSERT_EQ(aes_drbg_generate(&drbg, out.data(), out.size(), nullptr, 0), 1);
    // Counters FFFFFFFF, 00000000, 00000001 (no carry into byte 11), then 00000002 for the tail.
    bytes expected;
    const std::uint32_t lows[] = {0xffffffffu, 0, 1, 2};
    for (const std::uint32_t low : lows) {
        std::uint8_t counter[16];
        std::memcpy(counter, near_wrap, 12);
        counter[12] = static_cast<std::uint8_t>(low >> 24);
        counter[13] = static_cast<std::uint8_t>(low >> 16);
        counter[14] = static_cast<std::uint8_t>(low >> 8);
        counter[15] = static_cast<std::uint8_t>(low);
        std::uint8_t block[16];
        before.block_fn(counter, block, &before.key_schedule);
        expected.insert(expected.end(), block, block + 16);
    }
    // 53 bytes: three full blocks and the first 5 bytes of the fourth.
    expected.resize(out.size());
    EXPECT_EQ(out, expected);
}

TEST(CtrDrbg, LimitsAndOverlapsAreRefused) {
    const bytes entropy = pattern(48, 0x33);
    aes_drbg_state drbg;
    const bytes long_input = pattern(49, 1);
    EXPECT_EQ(aes_drbg_instantiate(&drbg, entropy.data(), long_input.data(), 49), 0);
    bytes buffer = pattern(96, 0);
    // Personalisation starting at byte 47 overlaps the last byte of the 48-byte entropy, and the
    // next call overlaps at byte 40. The accepted call uses adjacent halves that do not overlap.
    EXPECT_EQ(aes_drbg_instantiate(&drbg, buffer.data(), buffer.data() + 47, 10), 0);
    EXPECT_EQ(aes_drbg_instantiate(&drbg, buffer.data() + 40, buffer.data(), 41), 0);
    ASSERT_EQ(aes_drbg_instantiate(&drbg, buffer.data(), buffer.data() + 48, 48), 1);

    EXPECT_EQ(aes_drbg_reseed(&drbg, entropy.data(), long_input.data(), 49), 0);
    EXPECT_EQ(aes_drbg_reseed(&drbg, buffer.data(), buffer.data() + 10, 5), 0);
    EXPECT_EQ(aes_drbg_reseed(&drbg, buffer.data(), buffer.data() + 48, 48), 1);

    bytes out(CTR_DRBG_MAX_GENERATE_LENGTH + 1);
    EXPECT_EQ(aes_drbg_generate(&drbg, out.data(), CTR_DRBG_MAX_GENERATE_LENGTH + 1, nullptr, 0), 0);
    EXPECT_EQ(aes_drbg_generate(&drbg, out.data(), CTR_DRBG_MAX_GENERATE_LENGTH, nullptr, 0), 1);
    EXPECT_EQ(aes_drbg_generate(&drbg, out.data(), 16, long_input.data(), 49), 0);

    // At the limit one more generate is allowed; the next is refused until a reseed sets the
    // counter back.
    drbg.reseed_counter = CTR_DRBG_RESEED_LIMIT;
    EXPECT_EQ(aes_drbg_generate(&drbg, out.data(), 16, nullptr, 0), 1);
    EXPECT_EQ(aes_drbg_generate(&drbg, out.data(), 16, nullptr, 0), 0);
    EXPECT_EQ(aes_drbg_reseed(&drbg, entropy.data(), nullptr, 0), 1);
    EXPECT_EQ(aes_drbg_generate(&drbg, out.data(), 16, nullptr, 0), 1);
}

TEST(CtrDrbg, WipeLeavesOnlyZeroes) {
    aes_drbg_state drbg;
    const bytes entropy = pattern(48, 0x99);
    ASSERT_EQ(aes_drbg_instantiate(&drbg, entropy.data(), nullptr, 0), 1);
    aes_drbg_wipe(&drbg);
    const std::vector<std::uint8_t> zeroes(sizeof drbg, 0);
    EXPECT_EQ(std::memcmp(&drbg, zeroes.data(), sizeof drbg), 0);
}

}  // namespace
}  // namespace qel::lc
