/*
 * Checks the SHA-3, SHAKE and Keccak-256 contexts and the Keccak permutation kernels against known
 * answers, a reference library and each other. The helpers sha3 and shake run one context through
 * init, absorb and final, and they report each failed return through EXPECT, so every caller gets
 * the output and the return checks together. CAVP response files come from an installed vector
 * set, and those tests are skipped when the set is absent. The other tests compare the one-shot
 * path with split squeezes, the four-way kernel with four scalar runs, and all of them with the
 * oracle.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/fipsmodule/sha/keccak_permute.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/test_support/oracle.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/digest.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;

// Each byte keeps the low eight bits of one draw, so a fixed seed gives the same bytes on every
// run.
bytes random_bytes(std::mt19937& rng, std::size_t length) {
    bytes out(length);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// The output is bits / 8 bytes, so bits must be a width sha3_init accepts; a refused init is
// reported by the EXPECT, and the buffer is still returned.
bytes sha3(std::size_t bits, const bytes& msg) {
    sha3_ctx ctx;
    EXPECT_EQ(sha3_init(&ctx, bits), 1);
    EXPECT_EQ(shake_absorb(&ctx, msg.data(), msg.size()), 1);
    bytes out(bits / 8);
    EXPECT_EQ(sha3_final(out.data(), &ctx), 1);
    return out;
}

// rate is the block size in bytes (168 or 136 here), and length is the number of bytes taken in
// one final call.
bytes shake(std::size_t rate, const bytes& msg, std::size_t length) {
    sha3_ctx ctx;
    EXPECT_EQ(shake_init(&ctx, rate), 1);
    EXPECT_EQ(shake_absorb(&ctx, msg.data(), msg.size()), 1);
    bytes out(length);
    EXPECT_EQ(shake_final(out.data(), &ctx, length), 1);
    return out;
}

// One response file and how to run it: a nonzero bits selects SHA-3 of that width, otherwise SHAKE
// at the given rate.
struct sha3_file {
    const char* path;
    std::size_t bits;  // SHA-3 output bits, or 0 for SHAKE
    std::size_t rate;  // SHAKE rate
};

class Sha3Cavp : public ::testing::TestWithParam<sha3_file> {};

TEST_P(Sha3Cavp, MatchesEveryRecord) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const sha3_file& f = GetParam();
    std::size_t checked = 0;
    for (const auto& rec : test_vectors::read_records(*dir / "hashes" / f.path)) {
        // Records with a COUNT but neither a Len nor an Outputlen field carry no message to check
        // and are passed over.
        if (rec.has("COUNT") && !rec.has("Len") && !rec.has("Outputlen")) continue;
        bytes msg = rec.hex("Msg");
        // Len is in bits, so cutting Msg to Len / 8 bytes turns the record "Len = 0, Msg = 00"
        // into the empty message.
        if (rec.has("Len")) msg.resize(rec.number("Len") / 8);
        if (f.bits != 0) {
            ASSERT_EQ(sha3(f.bits, msg), rec.hex("MD")) << "line " << rec.line;
        } else {
            // The expected output's own length sets how many bytes to squeeze, which also covers
            // the variable-output files.
            const bytes expected = rec.hex("Output");
            ASSERT_EQ(shake(f.rate, msg, expected.size()), expected) << "line " << rec.line;
        }
        ++checked;
    }
    // A floor on the count catches a file that parsed to almost no records, which would otherwise
    // pass vacuously.
    EXPECT_GE(checked, 70u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Sha3Cavp,
    ::testing::Values(sha3_file{"SHA3/SHA3_224ShortMsg.rsp", 224, 0}, sha3_file{"SHA3/SHA3_224LongMsg.rsp", 224, 0},
                      sha3_file{"SHA3/SHA3_256ShortMsg.rsp", 256, 0}, sha3_file{"SHA3/SHA3_256LongMsg.rsp", 256, 0},
                      sha3_file{"SHA3/SHA3_384ShortMsg.rsp", 384, 0}, sha3_file{"SHA3/SHA3_384LongMsg.rsp", 384, 0},
                      sha3_file{"SHA3/SHA3_512ShortMsg.rsp", 512, 0}, sha3_file{"SHA3/SHA3_512LongMsg.rsp", 512, 0},
                      sha3_file{"SHAKE/SHAKE128ShortMsg.rsp", 0, 168}, sha3_file{"SHAKE/SHAKE128LongMsg.rsp", 0, 168},
                      sha3_file{"SHAKE/SHAKE128VariableOut.rsp", 0, 168},
                      sha3_file{"SHAKE/SHAKE256ShortMsg.rsp", 0, 136}, sha3_file{"SHAKE/SHAKE256LongMsg.rsp", 0, 136},
                      sha3_file{"SHAKE/SHAKE256VariableOut.rsp", 0, 136}),
    [](const auto& info) { return test_vectors::file_test_name(info.param.path); });

// 255 is not an accepted SHA-3 width and 144 is not an accepted SHAKE rate, so both inits fail. A
// null input is refused with a nonzero length but accepted with zero.
TEST(Sha3, RejectsUnknownSizesAndNullArguments) {
    sha3_ctx ctx;
    EXPECT_EQ(sha3_init(&ctx, 255), 0);
    EXPECT_EQ(sha3_init(nullptr, 256), 0);
    EXPECT_EQ(shake_init(&ctx, 144), 0);
    EXPECT_EQ(shake_init(nullptr, 168), 0);
    EXPECT_EQ(keccak256_init(nullptr), 0);
    ASSERT_EQ(sha3_init(&ctx, 256), 1);
    EXPECT_EQ(shake_absorb(&ctx, nullptr, 1), 0);
    EXPECT_EQ(shake_absorb(&ctx, nullptr, 0), 1);
    EXPECT_EQ(sha3_final(nullptr, &ctx), 0);
}

TEST(Sha3, PaddingAndEndBitShareTheLastByte) {
    // 135 bytes leave one byte of the 136-byte rate: 0x06 | 0x80. The oracle agrees.
    const bytes msg(135, 0x5a);
    EXPECT_EQ(sha3(256, msg), *oracle::digest("SHA3-256", msg));
    // 137 bytes fill one 136-byte block and leave one byte, so the padding falls in the second
    // block instead.
    EXPECT_EQ(sha3(256, bytes(137, 1)), *oracle::digest("SHA3-256", bytes(137, 1)));
}

TEST(Sha3, FinishedContextRefusesMoreInput) {
    sha3_ctx ctx;
    sha3_init(&ctx, 256);
    std::uint8_t out[32];
    ASSERT_EQ(sha3_final(out, &ctx), 1);
    // After sha3_final, the context refuses both more input and a second final.
    EXPECT_EQ(shake_absorb(&ctx, "x", 1), 0);
    EXPECT_EQ(sha3_final(out, &ctx), 0);
}

TEST(Keccak256, DiffersFromSha3OnlyByThePaddingByte) {
    sha3_ctx ctx;
    ASSERT_EQ(keccak256_init(&ctx), 1);
    EXPECT_EQ(keccak256_update(&ctx, nullptr, 0), 1);
    // A null pointer is accepted for zero bytes but not for three.
    EXPECT_EQ(keccak256_update(&ctx, nullptr, 3), 0);
    std::uint8_t out[32];
    ASSERT_EQ(keccak256_final(out, &ctx), 1);
    // This is the fixed digest of the empty input; the next check requires SHA3-256 of the same
    // empty input to differ from it.
    EXPECT_EQ(test_vectors::to_hex(bytes(out, out + 32)),
              "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    EXPECT_NE(bytes(out, out + 32), sha3(256, {}));
}

TEST(Shake, ZeroLengthWritesNothingAndLongOutputsSpanBlocks) {
    sha3_ctx ctx;
    shake_init(&ctx, 168);
    std::uint8_t sentinel = 0x42;
    // A zero-length final succeeds and leaves the byte at out untouched.
    EXPECT_EQ(shake_final(&sentinel, &ctx, 0), 1);
    EXPECT_EQ(sentinel, 0x42);
    const bytes msg = {1, 2, 3};
    // 169 bytes is one more than the 168-byte rate, so the output needs a second permutation.
    EXPECT_EQ(shake(168, msg, 169), *oracle::xof("SHAKE128", msg, 169));
}

// The incremental squeeze: any split of a request gives the bytes of one request.
TEST(ShakeSqueeze, AnySplitGivesTheSameStream) {
    const bytes msg = {'s', 'q', 'u', 'e', 'e', 'z', 'e'};
    struct plan {
        std::size_t rate;
        std::vector<std::size_t> pieces;
    };
    // The splits fall before, at and after rate boundaries. For rate 136, {1, 271} splits inside
    // the first block, and {0, 5, 131, 1, 135} includes an empty request and a piece ending
    // exactly at byte 136.
    const plan plans[] = {
        {136, {272}}, {136, {136, 136}}, {136, {1, 271}}, {136, {0, 5, 131, 1, 135}},
        {168, {840}}, {168, {168, 672}}, {168, {839, 1}}, {168, {500, 340}},
    };
    for (const plan& p : plans) {
        sha3_ctx ctx;
        shake_init(&ctx, p.rate);
        shake_absorb(&ctx, msg.data(), msg.size());
        bytes out;
        for (std::size_t piece : p.pieces) {
            // The spare byte gives even a zero-byte piece a buffer with a valid data pointer; only
            // the first piece bytes are kept.
            bytes part(piece + 1, 0);
            ASSERT_EQ(shake_squeeze(part.data(), &ctx, piece), 1);
            out.insert(out.end(), part.begin(), part.begin() + static_cast<long>(piece));
        }
        // The reference is one shake call of the total length, so the pieces must join into
        // exactly that stream.
        EXPECT_EQ(out, shake(p.rate, msg, out.size())) << "rate " << p.rate << " first piece " << p.pieces[0];
    }
}

TEST(ShakeSqueeze, PhasesGuardAbsorbingAndFinishedContexts) {
    sha3_ctx ctx;
    shake_init(&ctx, 136);
    std::uint8_t out[8];
    // Squeezing zero bytes leaves the context in the absorb phase, so more input is still
    // accepted.
    ASSERT_EQ(shake_squeeze(out, &ctx, 0), 1);
    EXPECT_EQ(ctx.state, KECCAK1600_STATE_ABSORB);
    EXPECT_EQ(shake_absorb(&ctx, "ab", 2), 1);  // still absorbing
    ASSERT_EQ(shake_squeeze(out, &ctx, 8), 1);
    // Once bytes have been squeezed, the context rejects input, and a null output is refused even
    // for zero bytes.
    EXPECT_EQ(shake_absorb(&ctx, "c", 1), 0);
    EXPECT_EQ(shake_squeeze(nullptr, &ctx, 0), 0);

    sha3_ctx done;
    shake_init(&done, 136);
    ASSERT_EQ(shake_final(out, &done, 8), 1);
    // A context ended with shake_final refuses any further squeeze.
    EXPECT_EQ(shake_squeeze(out, &done, 8), 0);
}

TEST(ShakeSqueeze, DescriptorSqueezeContinuesTheContextStream) {
    EVP_MD_CTX ctx;
    evp_md_ctx_zero(&ctx);
    ASSERT_EQ(EVP_DigestInit_ex(&ctx, evp_shake256(), nullptr), 1);
    ASSERT_EQ(evp_digest_update(&ctx, "abc", 3), 1);
    bytes out(300);
    // Two squeezes through the descriptor, 100 bytes and then 200, must continue one stream equal
    // to a single 300-byte SHAKE256 output.
    ASSERT_EQ(evp_shake256()->squeeze_xof(&ctx, out.data(), 100), 1);
    ASSERT_EQ(evp_shake256()->squeeze_xof(&ctx, out.data() + 100, 200), 1);
    EXPECT_EQ(out, *oracle::xof("SHAKE256", bytes{'a', 'b', 'c'}, 300));
    EVP_MD_CTX_cleanup(&ctx);
}

// ---- Four-way Keccak ----

TEST(Keccak, ScalarKernelMatchesTheReferencePermutation) {
    std::mt19937_64 rng(15);
    for (int i = 0; i < 20; ++i) {
        std::uint64_t a[25], b[25];
        // Round 0 permutes the all-zero state and the other nineteen rounds permute random states;
        // the three copies give the default, reference and portable permutations identical input.
        for (auto& lane : a) lane = i == 0 ? 0 : rng();
        std::memcpy(b, a, sizeof(a));
        std::uint64_t c[25];
        std::memcpy(c, a, sizeof(a));
        keccak_f1600(a);
        keccak_f1600_reference(b);
        ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0);
        keccak_f1600_portable(c, keccak_detail::ROUND_CONSTANTS);
        ASSERT_EQ(std::memcmp(c, b, sizeof(c)), 0);
    }
}

TEST(KeccakX4, KernelsAgreeWithFourScalarPermutations) {
    std::mt19937_64 rng(5);
    std::uint64_t a[4][25], b[4][25];
    for (auto& state : a) {
        for (auto& lane : state) lane = rng();
    }
    std::memcpy(b, a, sizeof(a));
    // The four-way kernel permutes all four states at once, while b gets the same four states one
    // at a time through the scalar permutation.
    keccak_f1600_x4(a);
    for (auto& state : b) keccak_f1600(state);
    EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0) << keccak_x4_impl_name();
    std::printf("four-way keccak: %s\n", keccak_x4_impl_name());
}

TEST(KeccakX4, AbsorbOnceAndSqueezeEqualFourShakes) {
    std::mt19937 rng(9);
    for (const std::size_t rate : {std::size_t{168}, std::size_t{136}}) {
        // An input of exactly one rate still gets a padding-only block.
        for (const std::size_t length : {std::size_t{0}, std::size_t{33}, rate - 1, rate, 2 * rate + 7}) {
            bytes in[4];
            for (auto& i : in) i = random_bytes(rng, length);
            std::uint64_t states[4][25] = {};
            Keccak1600_Absorb_once_x4(states, in[0].data(), in[1].data(), in[2].data(), in[3].data(), length, rate,
                                      SHAKE_PAD_CHAR);
            bytes out[4];
            for (auto& o : out) o.resize(2 * rate);
            // Two full blocks (2 * rate bytes) are squeezed from each state, and each must match a
            // single-lane SHAKE of its own input.
            keccak1600_squeeze_blocks_x4(states, out[0].data(), out[1].data(), out[2].data(), out[3].data(), 2, rate);
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(out[i], shake(rate, in[i], 2 * rate)) << "rate " << rate << " length " << length;
            }
        }
    }
}

TEST(Sha3Oracle, RandomLengthsAndAlignmentsAgree) {
    std::mt19937 rng(77);
    const bytes pool = random_bytes(rng, 6000);
    const std::pair<const char*, std::size_t> sha3s[] = {
        {"SHA3-224", 224}, {"SHA3-256", 256}, {"SHA3-384", 384}, {"SHA3-512", 512}};
    for (int i = 0; i < 40; ++i) {
        // An offset of 0 to 15 shifts the message's alignment in the pool; with lengths under
        // 5000, the slice stays inside the 6000 bytes.
        const std::size_t offset = rng() % 16, length = rng() % 5000;
        const bytes msg(pool.begin() + static_cast<long>(offset), pool.begin() + static_cast<long>(offset + length));
        for (const auto& [name, bits] : sha3s) ASSERT_EQ(sha3(bits, msg), *oracle::digest(name, msg)) << name;
        // Output lengths of 0 to 699 bytes run past several SHAKE128 and SHAKE256 blocks.
        const std::size_t out_length = rng() % 700;
        ASSERT_EQ(shake(168, msg, out_length), *oracle::xof("SHAKE128", msg, out_length));
        ASSERT_EQ(shake(136, msg, out_length), *oracle::xof("SHAKE256", msg, out_length));
    }
}

}  // namespace
}  // namespace qel::lc
