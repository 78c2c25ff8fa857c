// The ML-DSA polynomial layer and packings: the transform against the ring product modulo
// X^256 + 1, reductions and roundings at their edges, the norm test's bound, the samplers' byte
// rules, every packing at the ends of its range, and the hint section's malleability rules.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/fipsmodule/mldsa/mldsa.h"

namespace qel::lc {
namespace {

constexpr std::int32_t Q = MLDSA_Q;

std::int64_t mod_q(std::int64_t v) { return ((v % Q) + Q) % Q; }

mldsa_poly random_poly(std::mt19937& rng, std::int32_t low, std::int32_t high) {
    std::uniform_int_distribution<std::int32_t> dist(low, high);
    mldsa_poly p;
    for (auto& c : p.coeffs) c = dist(rng);
    return p;
}

// Coefficient k of a * b in Z_q[X] / (X^256 + 1): X^256 = -1 folds the high half back negated.
std::vector<std::int64_t> ring_product(const mldsa_poly& a, const mldsa_poly& b) {
    std::vector<std::int64_t> out(MLDSA_N, 0);
    for (int k = 0; k < MLDSA_N; ++k) {
        std::int64_t sum = 0;
        for (int i = 0; i < MLDSA_N; ++i) {
            const int j = k - i;
            const std::int64_t term = std::int64_t{a.coeffs[i]} * b.coeffs[j >= 0 ? j : j + MLDSA_N] % Q;
            sum = mod_q(j >= 0 ? sum + term : sum - term);
        }
        out[static_cast<std::size_t>(k)] = sum;
    }
    return out;
}

TEST(MldsaPoly, TransformMultipliesInTheRing) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
        // Public-matrix-like values in [0, q) times secret-like small ones, and two full-range ones.
        const mldsa_poly a = random_poly(rng, round == 2 ? -(Q - 1) : 0, Q - 1);
        const mldsa_poly b = random_poly(rng, round == 0 ? -4 : -(Q - 1), round == 0 ? 4 : Q - 1);
        mldsa_poly fa = a, fb = b;
        mldsa_poly_ntt(&fa);
        mldsa_poly_ntt(&fb);
        mldsa_poly_pointwise_montgomery(&fa, &fb);
        mldsa_poly_ntt_inverse(&fa);
        const auto expected = ring_product(a, b);
        for (int i = 0; i < MLDSA_N; ++i) {
            ASSERT_LT(std::abs(fa.coeffs[i]), Q) << i;
            ASSERT_EQ(mod_q(fa.coeffs[i]), expected[static_cast<std::size_t>(i)]) << "round " << round << " at " << i;
        }
    }
}

TEST(MldsaPoly, TransformAndBackLeavesTheMontgomeryFactor) {
    std::mt19937 rng(11);
    const mldsa_poly a = random_poly(rng, -(Q - 1), Q - 1);
    mldsa_poly t = a;
    mldsa_poly_ntt(&t);
    mldsa_poly_ntt_inverse(&t);
    const std::int64_t r = (std::int64_t{1} << 32) % Q;
    for (int i = 0; i < MLDSA_N; ++i) EXPECT_EQ(mod_q(t.coeffs[i]), mod_q(a.coeffs[i] * r % Q)) << i;
}

TEST(MldsaPoly, RowProductReducesTheWholeSumOnce) {
    std::mt19937 rng(3);
    mldsa_polyvec<7> row, vec;
    for (auto& p : row.vec) p = random_poly(rng, 0, Q - 1);
    // The largest NTT outputs reach 9q; the sum of seven products must still reduce exactly.
    for (auto& p : vec.vec) p = random_poly(rng, -9 * Q + 1, 9 * Q - 1);
    mldsa_poly out;
    mldsa_polyvec_pointwise_acc<7>(&out, &row, &vec);
    const std::int64_t r_inverse = 8265825;  // 2^-32 mod q
    for (int i = 0; i < MLDSA_N; ++i) {
        std::int64_t sum = 0;
        for (int l = 0; l < 7; ++l) sum = mod_q(sum + std::int64_t{row.vec[l].coeffs[i]} * vec.vec[l].coeffs[i] % Q);
        ASSERT_LT(std::abs(out.coeffs[i]), Q);
        ASSERT_EQ(mod_q(out.coeffs[i]), mod_q(sum * r_inverse % Q)) << i;
    }
}

TEST(MldsaPoly, ReductionEdges) {
    struct row {
        std::int32_t in, reduced;
    };
    const row reduce_rows[] = {
        {INT32_MIN, INT32_MIN + 256 * Q},
        {INT32_MAX - (1 << 22), (1 << 22) + 255 * ((1 << 23) - Q) - 1},
        {Q, 0},
        {-Q, 0},
    };
    for (const auto& r : reduce_rows) EXPECT_EQ(mldsa_reduce32(r.in), r.reduced) << r.in;
    EXPECT_EQ(mldsa_caddq(-1), Q - 1);
    EXPECT_EQ(mldsa_caddq(0), 0);
    EXPECT_EQ(mldsa_caddq(-(Q - 1)), 1);
    EXPECT_EQ(mldsa_caddq(Q - 1), Q - 1);
}

TEST(MldsaPoly, Power2RoundEdges) {
    struct row {
        std::int32_t a, high, low;
    };
    const row rows[] = {{0, 0, 0}, {4096, 0, 4096}, {4097, 1, -4095}, {Q - 1, 1023, 0}, {8191, 1, -1}};
    for (const auto& r : rows) {
        std::int32_t low;
        EXPECT_EQ(mldsa_power2round(&low, r.a), r.high) << r.a;
        EXPECT_EQ(low, r.low) << r.a;
    }
}

struct decompose_row {
    std::int32_t a, high, low;
};

template <std::int32_t GAMMA2>
void check_decompose(const std::vector<decompose_row>& rows) {
    for (const auto& r : rows) {
        std::int32_t low;
        EXPECT_EQ(mldsa_decompose<GAMMA2>(&low, r.a), r.high) << "gamma2 " << GAMMA2 << " a " << r.a;
        EXPECT_EQ(low, r.low) << "gamma2 " << GAMMA2 << " a " << r.a;
    }
    // Against the definition on a sweep: a = a1 * 2 gamma2 + a0 (mod q), a0 in (-gamma2, gamma2],
    // except the top range where a1 is 0 and a0 = a - q.
    for (std::int32_t a = 0; a < Q; a += 997) {
        std::int32_t low;
        const std::int32_t high = mldsa_decompose<GAMMA2>(&low, a);
        std::int32_t want_low = a % (2 * GAMMA2);
        if (want_low > GAMMA2) want_low -= 2 * GAMMA2;
        std::int32_t want_high = (a - want_low) / (2 * GAMMA2);
        if (a - want_low == Q - 1) {
            want_high = 0;
            want_low -= 1;
        }
        ASSERT_EQ(high, want_high) << a;
        ASSERT_EQ(low, want_low) << a;
    }
}

TEST(MldsaPoly, DecomposeEdges) {
    constexpr std::int32_t G32 = MLDSA_GAMMA2_32, G88 = MLDSA_GAMMA2_88;
    check_decompose<G32>(
        {{G32, 0, G32}, {G32 + 1, 1, -G32 + 1}, {Q - 1 - G32, 15, G32}, {Q - G32, 0, -G32}, {Q - 1, 0, -1}, {0, 0, 0}});
    check_decompose<G88>(
        {{G88, 0, G88}, {G88 + 1, 1, -G88 + 1}, {Q - 1 - G88, 43, G88}, {Q - G88, 0, -G88}, {Q - 1, 0, -1}, {0, 0, 0}});
}

TEST(MldsaPoly, MakeHintEdges) {
    constexpr std::int32_t G = MLDSA_GAMMA2_32;
    EXPECT_EQ(mldsa_make_hint<G>(G, 3), 0);
    EXPECT_EQ(mldsa_make_hint<G>(G + 1, 3), 1);
    EXPECT_EQ(mldsa_make_hint<G>(-G, 0), 0);
    EXPECT_EQ(mldsa_make_hint<G>(-G, 5), 1);
    EXPECT_EQ(mldsa_make_hint<G>(-G - 1, 0), 1);
    EXPECT_EQ(mldsa_make_hint<MLDSA_GAMMA2_88>(MLDSA_GAMMA2_88 + 1, 0), 1);
    EXPECT_EQ(mldsa_make_hint<MLDSA_GAMMA2_88>(-MLDSA_GAMMA2_88, 0), 0);
}

TEST(MldsaPoly, UseHintWrapsAroundTheHighParts) {
    constexpr std::int32_t G32 = MLDSA_GAMMA2_32, G88 = MLDSA_GAMMA2_88;
    // Values whose decomposition is (top high part, a0 > 0), (0, a0 <= 0) and (h, a0 = 0).
    EXPECT_EQ(mldsa_use_hint<G88>(43 * 2 * G88 + 5, 1), 0);
    EXPECT_EQ(mldsa_use_hint<G88>(Q - 5, 1), 43);  // high part 0, a0 = -5
    EXPECT_EQ(mldsa_use_hint<G88>(0, 1), 43);      // a0 = 0 is not positive
    EXPECT_EQ(mldsa_use_hint<G88>(7 * 2 * G88 + 1, 1), 8);
    EXPECT_EQ(mldsa_use_hint<G88>(7 * 2 * G88 + 1, 0), 7);
    EXPECT_EQ(mldsa_use_hint<G32>(15 * 2 * G32 + 5, 1), 0);
    EXPECT_EQ(mldsa_use_hint<G32>(Q - 5, 1), 15);
    EXPECT_EQ(mldsa_use_hint<G32>(3 * 2 * G32, 1), 2);
    EXPECT_EQ(mldsa_use_hint<G32>(3 * 2 * G32, 0), 3);
}

TEST(MldsaPoly, NormTestBoundIsExclusiveAndPositionFree) {
    const std::int32_t bound = 130994;
    struct row {
        std::int32_t value;
        int over;
    };
    const row rows[] = {{bound - 1, 0}, {-(bound - 1), 0}, {bound, 1}, {-bound, 1}, {INT32_MAX, 1}, {-INT32_MAX, 1}};
    for (const auto& r : rows) {
        for (const int position : {0, 77, 255}) {
            mldsa_poly p{};
            p.coeffs[position] = r.value;
            EXPECT_EQ(mldsa_poly_chknorm(&p, bound), r.over) << r.value << " at " << position;
        }
    }
}

TEST(MldsaSample, UniformRejectionCandidates) {
    std::uint8_t block[168] = {};
    const std::uint8_t candidates[][3] = {
        {0xFF, 0xFF, 0x7F}, {0x01, 0xE0, 0x7F}, {0x00, 0xE0, 0x7F}, {0x00, 0x00, 0x80}};
    for (int c = 0; c < 4; ++c) std::memcpy(block + 3 * c, candidates[c], 3);
    // The rest of the block is 00 00 00 candidates: zero, accepted.
    std::int32_t out[MLDSA_N];
    EXPECT_EQ(mldsa_rej_uniform(out, 0, block), 54u);
    EXPECT_EQ(out[0], 8380416);
    EXPECT_EQ(out[1], 0);  // the top bit of the third byte is dropped
    // Near the end only the free places are filled; a full polynomial reads nothing.
    out[250] = -7;
    EXPECT_EQ(mldsa_rej_uniform(out, 250, block), 256u);
    EXPECT_EQ(out[250], 8380416);
    EXPECT_EQ(mldsa_rej_uniform(out, 256, block), 256u);
    EXPECT_EQ(mldsa_rej_uniform(out, 300, block), 300u);
}

TEST(MldsaSample, BoundedRejectionHalfBytes) {
    std::uint8_t buf[272];
    std::int32_t out[MLDSA_N];
    std::memset(buf, 0xFF, sizeof(buf));  // every half-byte 15: rejected by both rules
    buf[0] = 0xF0;                        // eta 2: 0 gives 2, 15 rejected
    buf[1] = 0xEE;                        // eta 2: 14 gives -2 twice
    EXPECT_EQ(mldsa_rej_eta2(out, buf), 3u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], -2);

    buf[0] = 0x98;  // eta 4: 8 gives -4, 9 rejected
    buf[1] = 0x10;  // 0 gives 4, 1 gives 3
    EXPECT_EQ(mldsa_rej_eta4(out, buf), 3u);
    EXPECT_EQ(out[0], -4);
    EXPECT_EQ(out[1], 4);
    EXPECT_EQ(out[2], 3);

    // The 256th coefficient from a low half-byte: the high half is left unused. Byte 0 gives one
    // coefficient, bytes 1 .. 127 two each, so byte 128's low half is the last.
    std::int32_t wide[MLDSA_N + 1];
    wide[MLDSA_N] = 99;
    std::memset(buf, 0x00, sizeof(buf));
    buf[0] = 0xF0;
    buf[128] = 0x61;  // low 1 gives 1; the high 6 would give 1 as well
    EXPECT_EQ(mldsa_rej_eta2(wide, buf), 256u);
    EXPECT_EQ(wide[254], 2);
    EXPECT_EQ(wide[255], 1);
    EXPECT_EQ(wide[MLDSA_N], 99);
}

// The four-lane Keccak and the single SHAKE-128 stream give every matrix entry the same bytes.
TEST(MldsaSample, FourLaneMatrixEntriesEqualSingleStreams) {
    std::uint8_t in[4][34];
    for (int lane = 0; lane < 4; ++lane) {
        for (int b = 0; b < 32; ++b) in[lane][b] = static_cast<std::uint8_t>(b * 13 + 1);
        in[lane][32] = static_cast<std::uint8_t>(lane);
        in[lane][33] = static_cast<std::uint8_t>(lane == 3 ? 7 : 0);
    }
    mldsa_poly four[4];
    mldsa_sample_ntt_poly_x4(&four[0], &four[1], &four[2], &four[3], in[0], in[1], in[2], in[3]);
    for (int lane = 0; lane < 4; ++lane) {
        mldsa_poly single;
        mldsa_sample_ntt_poly(&single, in[lane]);
        EXPECT_EQ(std::memcmp(single.coeffs, four[lane].coeffs, sizeof(single.coeffs)), 0) << lane;
        for (const auto c : single.coeffs) ASSERT_TRUE(c >= 0 && c < Q);
    }
    EXPECT_NE(std::memcmp(four[0].coeffs, four[1].coeffs, sizeof(four[0].coeffs)), 0);
}

template <class Pack, class Unpack>
void round_trip(Pack pack, Unpack unpack, std::size_t bytes, std::vector<std::int32_t> values) {
    mldsa_poly p{};
    for (int i = 0; i < MLDSA_N; ++i) p.coeffs[i] = values[static_cast<std::size_t>(i) % values.size()];
    std::vector<std::uint8_t> packed(bytes + 1, 0xA5);
    pack(packed.data(), &p);
    EXPECT_EQ(packed[bytes], 0xA5) << "wrote past " << bytes << " bytes";
    mldsa_poly back;
    unpack(&back, packed.data());
    for (int i = 0; i < MLDSA_N; ++i) ASSERT_EQ(back.coeffs[i], p.coeffs[i]) << bytes << "-byte form at " << i;
}

TEST(MldsaPack, EveryFormKeepsTheEndsOfItsRange) {
    round_trip(mldsa_pack_t1, mldsa_unpack_t1, 320, {0, 1023, 1, 512, 1022});
    round_trip(mldsa_pack_t0, mldsa_unpack_t0, 416, {-4095, 4096, 0, -1, 1, 4095, 17});
    round_trip(mldsa_pack_eta2, mldsa_unpack_eta2, 96, {-2, 2, 0, 1, -1});
    round_trip(mldsa_pack_eta4, mldsa_unpack_eta4, 128, {-4, 4, 0, 3, -3});
    round_trip(mldsa_pack_z18, mldsa_unpack_z18, 576, {-(1 << 17) + 1, 1 << 17, 0, -1, 12345});
    round_trip(mldsa_pack_z20, mldsa_unpack_z20, 640, {-(1 << 19) + 1, 1 << 19, 0, -1, 123456});
}

TEST(MldsaPack, BitOrderIsLittleEndian) {
    mldsa_poly p{};
    p.coeffs[0] = 0x3FF;
    p.coeffs[1] = 0x001;
    p.coeffs[2] = 0x2AA;
    std::uint8_t t1[320];
    mldsa_pack_t1(t1, &p);
    // c0 | c1 << 10 | c2 << 20 read as bytes from the least significant end.
    const std::uint8_t expected[5] = {0xFF, 0x07, 0xA0, 0x2A, 0x00};
    EXPECT_EQ(std::memcmp(t1, expected, 5), 0);

    mldsa_poly w{};
    w.coeffs[0] = 43;
    w.coeffs[1] = 1;
    w.coeffs[2] = 15;
    w.coeffs[3] = 7;
    std::uint8_t w6[192], w4[128];
    mldsa_pack_w1_6(w6, &w);
    const std::uint8_t expected6[3] = {0x6B, 0xF0, 0x1C};  // 43 | 1 << 6 | 15 << 12 | 7 << 18
    EXPECT_EQ(std::memcmp(w6, expected6, 3), 0);
    w.coeffs[0] = 3;
    mldsa_pack_w1_4(w4, &w);
    EXPECT_EQ(w4[0], 0x13);
    EXPECT_EQ(w4[1], 0x7F);
}

TEST(MldsaPack, OutOfRangeSecretFieldsDecodeWithoutComplaint) {
    std::uint8_t eta2[96] = {};
    eta2[0] = 0x07 | 0x05 << 3;  // fields 7 and 5
    mldsa_poly p;
    mldsa_unpack_eta2(&p, eta2);
    EXPECT_EQ(p.coeffs[0], -5);
    EXPECT_EQ(p.coeffs[1], -3);
    std::uint8_t eta4[128] = {};
    eta4[0] = 0xF9;
    mldsa_unpack_eta4(&p, eta4);
    EXPECT_EQ(p.coeffs[0], -5);
    EXPECT_EQ(p.coeffs[1], -11);
}

TEST(MldsaPack, HintSections) {
    constexpr int K = 4, OMEGA = 80;
    struct row {
        const char* name;
        std::vector<std::uint8_t> indices;  // the first index bytes; the rest are 0
        std::vector<std::uint8_t> counts;
        bool well_formed;
    };
    const std::vector<row> rows = {
        {"no hints", {}, {0, 0, 0, 0}, true},
        {"positions restart low in the next row", {10, 200, 5}, {2, 3, 3, 3}, true},
        {"exactly omega hints", {}, {20, 40, 60, 80}, true},
        {"counts decrease", {1, 2, 3}, {3, 2, 3, 3}, false},
        {"count above omega", {}, {0, 0, 0, 81}, false},
        {"equal positions in one row", {9, 9}, {2, 2, 2, 2}, false},
        {"descending positions in one row", {9, 8}, {0, 2, 2, 2}, false},
        {"non-zero byte after the last count", {4, 0, 0, 1}, {1, 1, 1, 1}, false},
    };
    for (const auto& r : rows) {
        std::uint8_t section[OMEGA + K] = {};
        // An empty vector's data() may be null, which memcpy must not be given.
        if (!r.indices.empty()) std::memcpy(section, r.indices.data(), r.indices.size());
        std::memcpy(section + OMEGA, r.counts.data(), K);
        if (r.counts[3] == OMEGA && r.indices.empty()) {
            for (int k = 0; k < OMEGA; ++k) section[k] = static_cast<std::uint8_t>(3 * (k % 20));
        }
        mldsa_polyvec<K> hints;
        EXPECT_EQ((mldsa_unpack_hints<K, OMEGA>(&hints, section)), r.well_formed ? 0 : MLDSA_ERR_VERIFY) << r.name;
        if (r.well_formed) {
            // Every listed position is set in its row, and nothing else.
            int first = 0, set = 0;
            for (int i = 0; i < K; ++i) {
                for (int k = first; k < section[OMEGA + i]; ++k)
                    EXPECT_EQ(hints.vec[i].coeffs[section[k]], 1) << r.name;
                for (const auto c : hints.vec[i].coeffs) set += c;
                first = section[OMEGA + i];
            }
            EXPECT_EQ(set, section[OMEGA + K - 1]) << r.name;
        }
    }
}

TEST(MldsaPack, HintPackingRoundTripsAndStopsPastOmega) {
    constexpr int K = 4, OMEGA = 80;
    constexpr std::int32_t G = MLDSA_GAMMA2_88;
    mldsa_polyvec<K> w0{}, w1{};
    // Row 0 gets hints at 3 and 250 (outside gamma2), row 2 at 0 (-gamma2 with a non-zero high part).
    w0.vec[0].coeffs[3] = G + 1;
    w0.vec[0].coeffs[250] = -G - 1;
    w0.vec[2].coeffs[0] = -G;
    w1.vec[2].coeffs[0] = 4;
    w0.vec[3].coeffs[9] = -G;  // high part 0: no hint
    std::uint8_t section[OMEGA + K];
    ASSERT_EQ((mldsa_pack_hints<K, OMEGA, G>(section, &w0, &w1)), 0);
    const std::uint8_t expected_counts[K] = {2, 2, 3, 3};
    EXPECT_EQ(std::memcmp(section + OMEGA, expected_counts, K), 0);
    EXPECT_EQ(section[0], 3);
    EXPECT_EQ(section[1], 250);
    EXPECT_EQ(section[2], 0);
    for (int k = 3; k < OMEGA; ++k) ASSERT_EQ(section[k], 0) << k;
    mldsa_polyvec<K> hints;
    ASSERT_EQ((mldsa_unpack_hints<K, OMEGA>(&hints, section)), 0);
    EXPECT_EQ(hints.vec[0].coeffs[250], 1);
    EXPECT_EQ(hints.vec[2].coeffs[0], 1);

    for (int j = 0; j < OMEGA; ++j) w0.vec[1].coeffs[j] = G + 1;  // omega + 3 hints in all
    EXPECT_EQ((mldsa_pack_hints<K, OMEGA, G>(section, &w0, &w1)), 1);
}

}  // namespace
}  // namespace qel::lc
