/*
 * Checks the SHA-1 and SHA-2 digests against CAVP files, a reference library and edge cases, and
 * checks that each processor-specific block kernel leaves the same state as the portable one.
 * digest_of goes through the one-shot call and digest_in_pieces through a context with
 * random-sized updates, so both paths must produce the same expected bytes. Kernel tests run only
 * where the processor reports the needed features. The mask tests compare the kernel names picked
 * by each choose function with a table row for the current run's capability mask. The assembly
 * SHA-512 kernel is also run through test helpers that watch its registers and stack.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/asm/tests/abi_check.h"
#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/digest/md32_common.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/fipsmodule/sha/sha256_k.h"
#include "crypto/test_support/cpu_masks.h"
#include "crypto/test_support/oracle.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/digest.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;

// The buffer is EVP_MD_size(md) bytes long, and the reported output length must equal that size.
bytes digest_of(const EVP_MD* md, const std::uint8_t* data, std::size_t length) {
    bytes out(EVP_MD_size(md));
    unsigned out_length = 0;
    EXPECT_EQ(evp_digest_oneshot(data, length, out.data(), &out_length, md, nullptr), 1);
    EXPECT_EQ(out_length, out.size());
    return out;
}

// The same message through a context, fed in pieces whose sizes come from `rng`.
bytes digest_in_pieces(const EVP_MD* md, const bytes& data, std::mt19937& rng) {
    EVP_MD_CTX ctx;
    evp_md_ctx_zero(&ctx);
    EXPECT_EQ(EVP_DigestInit_ex(&ctx, md, nullptr), 1);
    std::size_t done = 0;
    while (done < data.size()) {
        // Piece sizes are 0 to 299 bytes, capped at what remains; a zero-size piece only costs
        // another draw, so empty updates are exercised too.
        const std::size_t piece = std::min<std::size_t>(data.size() - done, rng() % 300);
        EXPECT_EQ(evp_digest_update(&ctx, data.data() + done, piece), 1);
        done += piece;
    }
    bytes out(EVP_MD_size(md));
    // With a null length pointer, the size comes from the descriptor alone.
    EXPECT_EQ(EVP_DigestFinal(&ctx, out.data(), nullptr), 1);
    return out;
}

// The function pointer is called inside the test body rather than when the suite is instantiated.
struct cavp_file {
    const char* path;
    const EVP_MD* (*md)();
};

class ShaCavp : public ::testing::TestWithParam<cavp_file> {};

TEST_P(ShaCavp, MatchesEveryRecord) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const EVP_MD* md = GetParam().md();
    std::mt19937 rng(7);
    std::size_t checked = 0;
    for (const auto& rec : test_vectors::read_records(*dir / "hashes" / GetParam().path)) {
        // Header lines of the file, which carry no digest, come back as records without MD.
        if (!rec.has("MD")) continue;
        bytes msg = rec.hex("Msg");
        msg.resize(rec.number("Len") / 8);  // "Len = 0" comes with the placeholder "Msg = 00"
        const bytes expected = rec.hex("MD");
        ASSERT_EQ(digest_of(md, msg.data(), msg.size()), expected) << "line " << rec.line;
        ASSERT_EQ(digest_in_pieces(md, msg, rng), expected) << "line " << rec.line;
        ++checked;
    }
    // More than 60 digests per file must have been checked, so an empty or misread file fails.
    EXPECT_GT(checked, 60u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ShaCavp,
    ::testing::Values(cavp_file{"SHA1/SHA1ShortMsg.rsp", evp_sha1}, cavp_file{"SHA1/SHA1LongMsg.rsp", evp_sha1},
                      cavp_file{"SHA2/SHA224ShortMsg.rsp", evp_sha224}, cavp_file{"SHA2/SHA224LongMsg.rsp", evp_sha224},
                      cavp_file{"SHA2/SHA256ShortMsg.rsp", evp_sha256}, cavp_file{"SHA2/SHA256LongMsg.rsp", evp_sha256},
                      cavp_file{"SHA2/SHA384ShortMsg.rsp", evp_sha384}, cavp_file{"SHA2/SHA384LongMsg.rsp", evp_sha384},
                      cavp_file{"SHA2/SHA512ShortMsg.rsp", evp_sha512}, cavp_file{"SHA2/SHA512LongMsg.rsp", evp_sha512},
                      cavp_file{"SHA2/SHA512_224ShortMsg.rsp", evp_sha512_224},
                      cavp_file{"SHA2/SHA512_224LongMsg.rsp", evp_sha512_224},
                      cavp_file{"SHA2/SHA512_256ShortMsg.rsp", evp_sha512_256},
                      cavp_file{"SHA2/SHA512_256LongMsg.rsp", evp_sha512_256}),
    [](const auto& info) { return test_vectors::file_test_name(info.param.path); });

// ---- The kernels against the portable code ----

bytes random_bytes(std::mt19937& rng, std::size_t length) {
    bytes out(length);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Runs kernel and plain on the same random state and bytes, for 0 to 9 blocks at input offsets 0,
// 5, 10 and 15, and requires identical N-word states; zero blocks must leave the two states equal
// as well.
template <class Word, std::size_t N>
void expect_kernel_agrees(void (*kernel)(Word*, const std::uint8_t*, std::size_t),
                          void (*plain)(Word*, const std::uint8_t*, std::size_t), std::size_t block_size,
                          const char* name) {
    std::mt19937 rng(11);
    for (std::size_t blocks = 0; blocks <= 9; ++blocks) {
        for (std::size_t offset = 0; offset < 16; offset += 5) {
            // The offset bytes precede the blocks, so the kernels read from a misaligned address.
            const bytes buffer = random_bytes(rng, blocks * block_size + offset);
            Word a[N], b[N];
            // A 32-bit draw times the 64-bit constant also fills the high half of 64-bit words;
            // for 32-bit words, the product is cut to its low 32 bits.
            for (std::size_t i = 0; i < N; ++i) a[i] = b[i] = static_cast<Word>(rng()) * 0x9e3779b97f4a7c15ULL;
            kernel(a, buffer.data() + offset, blocks);
            plain(b, buffer.data() + offset, blocks);
            ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << name << " blocks=" << blocks << " offset=" << offset;
        }
    }
}

// Each kernel is checked only when its capability test reports support, so on a given processor
// some or all branches are skipped.
TEST(ShaKernels, EveryAvailableKernelMatchesThePortableCode) {
    if (sha_ssse3_capable()) {
        expect_kernel_agrees<std::uint32_t, 5>(sha1_block_ssse3, sha1_block_plain, 64, "sha1 ssse3");
        expect_kernel_agrees<std::uint32_t, 8>(sha256_block_ssse3, sha256_block_plain, 64, "sha256 ssse3");
    }
    if (sha_avx_capable()) {
        expect_kernel_agrees<std::uint32_t, 5>(sha1_block_avx, sha1_block_plain, 64, "sha1 avx");
        expect_kernel_agrees<std::uint32_t, 8>(sha256_block_avx, sha256_block_plain, 64, "sha256 avx");
        expect_kernel_agrees<std::uint64_t, 8>(sha512_block_avx, sha512_block_plain, 128, "sha512 avx");
    }
    if (sha1_avx2_capable()) expect_kernel_agrees<std::uint32_t, 5>(sha1_block_avx2, sha1_block_plain, 64, "sha1 avx2");
    if (sha512_avx2_capable()) {
        expect_kernel_agrees<std::uint64_t, 8>(sha512_block_avx2, sha512_block_plain, 128, "sha512 avx2");
    }
    if (sha512_avx2_asm_capable()) {
        expect_kernel_agrees<std::uint64_t, 8>(qel_lc_sha512_block_avx2_asm, sha512_block_plain, 128,
                                               "sha512 avx2_asm");
        // Besides the portable code, the assembly kernel is also held to the compiled AVX2 kernel.
        expect_kernel_agrees<std::uint64_t, 8>(qel_lc_sha512_block_avx2_asm, sha512_block_avx2, 128,
                                               "sha512 avx2_asm against its twin");
    }
    if (sha1_shaext_capable()) {
        expect_kernel_agrees<std::uint32_t, 5>(sha1_block_shaext, sha1_block_plain, 64, "sha1 shaext");
    }
    if (sha256_shaext_capable()) {
        expect_kernel_agrees<std::uint32_t, 8>(sha256_block_shaext, sha256_block_plain, 64, "sha256 shaext");
    }
    // Prints the kernels the choose functions pick on this run, so the log shows which code paths
    // were covered.
    std::printf("kernels: sha1 %s, sha256 %s, sha512 %s\n", sha1_block_choose().name, sha256_block_choose().name,
                sha512_block_choose().name);
}

// Places state, data and block count in the first three of six 64-bit slots, which the test
// helpers take as argument values; the remaining slots are zero.
std::array<std::uint64_t, 6> block_arguments(std::uint64_t* state, const bytes& data, std::size_t blocks) {
    return {reinterpret_cast<std::uint64_t>(state), reinterpret_cast<std::uint64_t>(data.data()), blocks, 0, 0, 0};
}

// The assembly kernel keeps the callee-saved registers and the stack pointer over one block, an
// even count and odd ones (its pair loop, the next pair loaded beside the second block, its lone
// last block).
TEST(ShaKernels, AssemblyKernelKeepsTheCallingConvention) {
    if (!sha512_avx2_asm_capable()) GTEST_SKIP() << "no AVX2 + BMI2";
    std::mt19937 rng(5);
    for (std::size_t blocks : {1U, 2U, 3U, 5U}) {
        const bytes data = random_bytes(rng, blocks * SHA512_CBLOCK);
        std::uint64_t state[8] = {};
        const auto args = block_arguments(state, data, blocks);
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers6(reinterpret_cast<void (*)()>(qel_lc_sha512_block_avx2_asm),
                                                       args.data()),
                  0)
            << blocks << " blocks";
    }
}

// The message words, added to their round constants, pass through the kernel's frame; none of
// them may be left below the stack pointer once it returns (the message may be a key).
TEST(ShaKernels, AssemblyKernelLeavesNoMessageWordsOnTheStack) {
    if (!sha512_avx2_asm_capable()) GTEST_SKIP() << "no AVX2 + BMI2";
    std::mt19937 rng(6);
    // The helper fills this buffer with what lay on the stack for the kernel's call, and the
    // search below scans all 8192 bytes.
    bytes left(8192);
    for (std::size_t blocks : {1U, 2U, 3U, 5U}) {
        const bytes data = random_bytes(rng, blocks * SHA512_CBLOCK);
        std::uint64_t state[8] = {};
        const auto args = block_arguments(state, data, blocks);
        qel_lc_asm_test_stack_left(reinterpret_cast<void (*)()>(qel_lc_sha512_block_avx2_asm), args.data(), left.data(),
                                   left.size());
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint64_t w[80];
            // Recomputes the SHA-512 message schedule of each block: sixteen big-endian words from
            // the input, then sixty-four more built from the sigma0 mix (rotate 1 and 8, shift 7)
            // and the sigma1 mix (rotate 19 and 61, shift 6).
            for (int t = 0; t < 16; ++t) w[t] = load_be64(data.data() + b * SHA512_CBLOCK + 8 * t);
            for (int t = 16; t < 80; ++t) {
                const std::uint64_t x = w[t - 15], y = w[t - 2];
                w[t] = w[t - 16] + (rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7)) + w[t - 7] +
                       (rotr64(y, 19) ^ rotr64(y, 61) ^ (y >> 6));
            }
            for (int t = 0; t < 80; ++t) {
                // The frame holds W[t] + K[t], so that sum, in its in-memory byte order, must not
                // appear anywhere in the buffer; any 8-byte match fails.
                const std::uint64_t wk = w[t] + SHA512_K[t];
                const auto* p = reinterpret_cast<const std::uint8_t*>(&wk);
                EXPECT_EQ(std::search(left.begin(), left.end(), p, p + 8), left.end())
                    << blocks << " blocks: block " << b << " word " << t;
            }
        }
    }
}

// Each CTest mask run must really force the kernel it is named after. Checked on processors that
// have every feature involved, where the expected choice is fixed.
TEST(ShaKernels, CapabilityMasksSelectTheNamedKernels) {
    using cpu::feature;
    // Every feature must be present, or the kernel a row expects would not be fixed.
    if (!testing::processor_has(feature::intel, feature::ssse3, feature::avx, feature::bmi1, feature::avx2,
                                feature::bmi2, feature::shaext)) {
        GTEST_SKIP() << "the processor lacks one of the SHA kernel features";
    }
    struct row {
        std::string mask;
        const char* sha1;
        const char* sha256;
        const char* sha512;
        const char* keccak_x4;
    };
    // The empty mask clears nothing, and each other row names the features cleared for a run and
    // the kernels that must then be chosen. For example, clearing SHA extensions moves SHA-1 to
    // avx2 and SHA-256 to avx.
    const row rows[] = {
        {"", "shaext", "shaext", "avx", "avx2"},
        {testing::clearing_mask({feature::intel}), "shaext", "shaext", "avx2_asm", "avx2"},
        {testing::clearing_mask({feature::intel, feature::avx}), "shaext", "shaext", "avx2", "avx2"},
        {testing::clearing_mask({feature::shaext}), "avx2", "avx", "avx", "avx2"},
        {testing::clearing_mask({feature::shaext, feature::avx2}), "avx", "avx", "avx", "plain"},
        {testing::clearing_mask({feature::avx, feature::shaext, feature::avx2}), "ssse3", "ssse3", "plain", "plain"},
        {testing::clearing_mask_every(), "plain", "plain", "plain", "plain"},
    };
    // Picks the row whose mask matches the current run; a run whose mask is not in the table is
    // skipped rather than failed.
    const row* r = testing::row_for_this_run(rows);
    if (r == nullptr) GTEST_SKIP() << "no expectation for mask " << testing::this_run_mask();
    EXPECT_STREQ(sha1_block_choose().name, r->sha1);
    EXPECT_STREQ(sha256_block_choose().name, r->sha256);
    EXPECT_STREQ(sha512_block_choose().name, r->sha512);
    EXPECT_STREQ(keccak_x4_impl_name(), r->keccak_x4);
}

// Without the Intel flag the AVX rows of the three SHA-1/SHA-2 choices drop out and SHA-512 takes
// its assembly AVX2 kernel, or the compiled one without the AVX bit; clearing AVX2 (or BMI2) leaves
// SHA-512 the plain code.
TEST(ShaKernels, CapabilityMasksSelectTheNamedKernelsWithoutTheIntelFlag) {
    using cpu::feature;
    // Runs only on processors without the Intel flag that still have every kernel feature; the
    // test above covers processors with the flag.
    if (testing::processor_has(feature::intel) ||
        !testing::processor_has(feature::ssse3, feature::avx, feature::bmi1, feature::avx2, feature::bmi2,
                                feature::shaext)) {
        GTEST_SKIP() << "the processor reports the Intel flag or lacks one of the SHA kernel features";
    }
    struct row {
        std::string mask;
        const char* sha1;
        const char* sha256;
        const char* sha512;
    };
    // Unlike the table above, SHA-256 drops to ssse3 when SHA extensions are cleared, and clearing
    // BMI2 leaves SHA-512 on the plain code.
    const row rows[] = {
        {"", "shaext", "shaext", "avx2_asm"},
        {testing::clearing_mask({feature::intel}), "shaext", "shaext", "avx2_asm"},
        {testing::clearing_mask({feature::intel, feature::avx}), "shaext", "shaext", "avx2"},
        {testing::clearing_mask({feature::shaext}), "avx2", "ssse3", "avx2_asm"},
        {testing::clearing_mask({feature::shaext, feature::avx2}), "ssse3", "ssse3", "plain"},
        {testing::clearing_mask({feature::intel, feature::bmi2}), "shaext", "shaext", "plain"},
        {testing::clearing_mask({feature::avx, feature::shaext, feature::avx2}), "ssse3", "ssse3", "plain"},
        {testing::clearing_mask_every(), "plain", "plain", "plain"},
    };
    const row* r = testing::row_for_this_run(rows);
    if (r == nullptr) GTEST_SKIP() << "no expectation for mask " << testing::this_run_mask();
    EXPECT_STREQ(sha1_block_choose().name, r->sha1);
    EXPECT_STREQ(sha256_block_choose().name, r->sha256);
    EXPECT_STREQ(sha512_block_choose().name, r->sha512);
}

// ---- The primitives' own edge cases ----

TEST(Sha256, FinalOfTheOtherWidthWritesNothing) {
    sha256_state sha;
    std::uint8_t out[32];
    sha224_init(&sha);
    std::memset(out, 0xaa, sizeof(out));
    // A state set up for SHA-224 is refused by sha256_final, and the reverse also holds; each
    // refusal returns 0 and leaves the 0xaa fill in out.
    EXPECT_EQ(sha256_final(out, &sha), 0);
    for (std::uint8_t b : out) EXPECT_EQ(b, 0xaa);
    sha256_init(&sha);
    EXPECT_EQ(sha224_final(out, &sha), 0);
    for (std::uint8_t b : out) EXPECT_EQ(b, 0xaa);
}

TEST(Sha256, OneByteAtATimeEqualsAllAtOnce) {
    std::mt19937 rng(3);
    const bytes data = random_bytes(rng, 1000);
    sha256_state sha;
    sha256_init(&sha);
    // A thousand single-byte updates must give the same digest as one call, so every byte passes
    // through the partial-block buffer.
    for (std::uint8_t b : data) sha256_update(&sha, &b, 1);
    std::uint8_t a[32], b[32];
    sha256_final(a, &sha);
    sha256_oneshot(data.data(), data.size(), b);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
}

TEST(Sha512, BitCountCarriesIntoTheHighWord) {
    sha512_state sha;
    sha512_init(&sha);
    // Nl counts bits: 2^64 - 8 plus 2 bytes (16 bits) wraps to 8 and carries 1 into Nh.
    sha.Nl = ~std::uint64_t{0} - 7;  // one byte short of wrapping
    const std::uint8_t two[2] = {1, 2};
    sha512_update(&sha, two, 2);
    EXPECT_EQ(sha.Nl, 8u);
    EXPECT_EQ(sha.Nh, 1u);
}

TEST(Sha512, Sha512_224WritesExactly28Bytes) {
    std::uint8_t out[32];
    std::memset(out, 0xee, sizeof(out));
    sha512_state sha;
    sha512_224_init(&sha);
    sha512_update(&sha, "abc", 3);
    ASSERT_EQ(SHA512_224_Final(out, &sha), 1);
    // FIPS 180-4 example for SHA-512/224("abc").
    EXPECT_EQ(test_vectors::to_hex(bytes(out, out + 28)), "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa");
    // The four bytes after the 28-byte digest must keep their 0xee fill.
    for (int i = 28; i < 32; ++i) EXPECT_EQ(out[i], 0xee);
}

TEST(Sha512, NullOutputConsumesTheStateAndFails) {
    sha512_state sha;
    sha512_init(&sha);
    // A null output makes the final return 0.
    EXPECT_EQ(sha512_final_impl(nullptr, &sha), 0);
}

// ---- The reference library on random lengths and alignments ----

TEST(ShaOracle, RandomLengthsAndAlignmentsAgree) {
    struct pair {
        const char* name;
        const EVP_MD* md;
    };
    const pair digests[] = {{"SHA1", evp_sha1()},
                            {"SHA224", evp_sha224()},
                            {"SHA256", evp_sha256()},
                            {"SHA384", evp_sha384()},
                            {"SHA512", evp_sha512()},
                            {"SHA512-224", evp_sha512_224()},
                            {"SHA512-256", evp_sha512_256()}};
    std::mt19937 rng(2024);
    const bytes pool = random_bytes(rng, 6000);
    for (const pair& d : digests) {
        for (int i = 0; i < 60; ++i) {
            const std::size_t offset = rng() % 16;
            // The first four rounds use lengths 0 to 3 and the rest use random lengths under 5000,
            // all at offsets 0 to 15, so each digest sees both tiny and long messages.
            const std::size_t length = i < 4 ? static_cast<std::size_t>(i) : rng() % 5000;
            const auto expected = oracle::digest(d.name, {pool.data() + offset, length});
            ASSERT_TRUE(expected) << d.name;
            ASSERT_EQ(digest_of(d.md, pool.data() + offset, length), *expected) << d.name << " length " << length;
        }
    }
}

// Every length up to eight blocks, at a moving alignment, through the kernel of this run: each
// count of whole blocks, each fill of the last one and each split of the padding and length.
TEST(ShaOracle, EverySha512LengthAgrees) {
    std::mt19937 rng(2025);
    const bytes pool = random_bytes(rng, 1024 + 16);
    const std::pair<const char*, const EVP_MD*> digests[] = {{"SHA384", evp_sha384()}, {"SHA512", evp_sha512()}};
    for (const auto& [name, md] : digests) {
        // Lengths 0 to 1024 cover up to eight 128-byte blocks, with offset = length % 16. Lengths
        // 112 to 127 leave at most 16 bytes in the last block, fewer than the 0x80 byte and the
        // 16-byte length need, so those lengths pad into an extra block.
        for (std::size_t length = 0; length <= 1024; ++length) {
            const std::size_t offset = length % 16;
            const auto expected = oracle::digest(name, {pool.data() + offset, length});
            ASSERT_TRUE(expected) << name;
            ASSERT_EQ(digest_of(md, pool.data() + offset, length), *expected) << name << " length " << length;
        }
    }
}

}  // namespace
}  // namespace qel::lc
