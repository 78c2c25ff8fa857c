// The polynomial layer: the transform and base multiplication against a schoolbook product modulo
// X^256 + 1, reductions and roundings at their edges, the bit order of every encoding, rejection
// sampling, centred binomial noise and the encapsulation key's modulus check. Facts that belong to
// the portable forms (their order and bounds) are checked on those; everything else through the
// path the capability vector chooses, which the mask runs walk.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/mlkem/mlkem.h"
#include "crypto/fipsmodule/mlkem/tests/vector_order.h"
#include "crypto/test_support/cpu_masks.h"

namespace qel::lc {
namespace {

int mod_q(long v) { return static_cast<int>(((v % MLKEM_Q) + MLKEM_Q) % MLKEM_Q); }

mlkem_poly random_poly(std::mt19937& rng, int low, int high) {
    std::uniform_int_distribution<int> dist(low, high);
    mlkem_poly p;
    for (auto& c : p.coeffs) c = static_cast<std::int16_t>(dist(rng));
    return p;
}

// a * b in Z_q[X] / (X^256 + 1), the definition the transform must agree with.
std::vector<int> schoolbook(const mlkem_poly& a, const mlkem_poly& b) {
    std::vector<long> acc(MLKEM_N, 0);
    for (int i = 0; i < MLKEM_N; ++i) {
        for (int j = 0; j < MLKEM_N; ++j) {
            const long prod = static_cast<long>(a.coeffs[i]) * b.coeffs[j];
            if (i + j < MLKEM_N) {
                acc[i + j] += prod;
            } else {
                acc[i + j - MLKEM_N] -= prod;
            }
        }
    }
    std::vector<int> out(MLKEM_N);
    for (int i = 0; i < MLKEM_N; ++i) out[i] = mod_q(acc[i]);
    return out;
}

TEST(MlkemPoly, ZetaTableIsTheMontgomeryFormOfFips203) {
    const std::int16_t first[8] = {-1044, -758, -359, -1517, 1493, 1422, 287, 202};
    const std::int16_t last[8] = {-108, -308, 996, 991, 958, -1460, 1522, 1628};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(mlkem_zetas[i], first[i]) << i;
        EXPECT_EQ(mlkem_zetas[120 + i], last[i]) << 120 + i;
    }
    for (int i = 0; i < 128; ++i) EXPECT_LE(std::abs(mlkem_zetas[i]), 1664) << i;
}

TEST(MlkemPoly, TransformOfOneAndBack) {
    mlkem_poly one{};
    one.coeffs[0] = 1;
    mlkem_poly t = one;
    mlkem_poly_ntt(&t);
    for (int i = 0; i < MLKEM_N; ++i) EXPECT_EQ(t.coeffs[testing::ntt_position(i)], i % 2 == 0 ? 1 : 0) << i;
    mlkem_poly_ntt_inverse(&t);
    // The inverse leaves the factor 2^16: 2^16 mod q = 2285.
    for (int i = 0; i < MLKEM_N; ++i) EXPECT_EQ(mod_q(t.coeffs[i]), i == 0 ? 2285 : 0) << i;
}

// NTT, cache, base multiplication summed over a vector and the inverse give the ring product, for
// every vector length, with inputs at the bounds the callers produce: a 12-bit decoded or sampled
// first vector, noise or decompressed values into the forward transform.
template <int K>
void check_product(std::mt19937& rng) {
    mlkem_polyvec<K> a, b;
    std::vector<long> expected(MLKEM_N, 0);
    for (int j = 0; j < K; ++j) {
        mlkem_poly a_normal = random_poly(rng, 0, MLKEM_Q - 1);
        b.vec[j] = random_poly(rng, -(MLKEM_Q - 1), MLKEM_Q - 1);
        const std::vector<int> prod = schoolbook(a_normal, b.vec[j]);
        for (int i = 0; i < MLKEM_N; ++i) expected[i] += prod[i];
        // The first vector is an NTT-domain polynomial reduced to [0, q), as a decoded key is.
        a.vec[j] = a_normal;
        mlkem_poly_ntt(&a.vec[j]);
        mlkem_poly_reduce(&a.vec[j]);
        mlkem_poly_ntt(&b.vec[j]);
    }
    mlkem_polyvec_cache<K> cache;
    for (int j = 0; j < K; ++j) mlkem_poly_cache_compute(&cache.vec[j], &b.vec[j]);
    mlkem_poly r;
    mlkem_polyvec_basemul_acc<K>(&r, &a, &b, &cache);
    mlkem_poly_ntt_inverse(&r);
    // The vector inverse returns other representatives within +-14935; the portable one reduces.
    const int bound = mlkem_vector_path() ? 14936 : MLKEM_Q;
    for (const auto c : r.coeffs) EXPECT_LT(std::abs(c), bound);
    for (int i = 0; i < MLKEM_N; ++i) ASSERT_EQ(mod_q(r.coeffs[i]), mod_q(expected[i])) << "K " << K << " i " << i;
}

TEST(MlkemPoly, TransformedProductIsTheRingProduct) {
    std::mt19937 rng(11);
    for (int round = 0; round < 3; ++round) {
        check_product<2>(rng);
        check_product<3>(rng);
        check_product<4>(rng);
    }
}

// The extreme inputs of the portable base multiplication for k = 4: no 32-bit overflow, and the
// result is the residue of the exact sum times 2^-16.
TEST(MlkemPoly, BaseMultiplicationAtItsBoundsDoesNotOverflow) {
    mlkem_polyvec<4> a, b;
    mlkem_polyvec_cache<4> cache;
    for (int j = 0; j < 4; ++j) {
        for (auto& c : a.vec[j].coeffs) c = 4095;
        for (auto& c : b.vec[j].coeffs) c = -32768;
        for (auto& c : cache.vec[j].coeffs) c = -32768;
    }
    mlkem_poly r;
    mlkem_polyvec_basemul_acc_portable<4>(&r, &a, &b, &cache);
    const long sum = 4L * 2 * 4095 * -32768;
    const long inverse_r = 169;  // 2^-16 mod q
    for (int i = 0; i < MLKEM_N; ++i) EXPECT_EQ(mod_q(r.coeffs[i]), mod_q(mod_q(sum) * inverse_r)) << i;
}

TEST(MlkemPoly, ReductionsAtTheEdges) {
    const struct {
        std::int16_t in;
        std::int16_t out;
    } cases[] = {{-32768, 522}, {32767, 2806}, {3329, 0}, {4095, 766}, {-1, 3328}, {0, 0}, {3328, 3328}};
    for (const auto& c : cases) {
        mlkem_poly p{};
        p.coeffs[7] = c.in;
        mlkem_poly_reduce(&p);
        EXPECT_EQ(p.coeffs[7], c.out) << c.in;
    }
    for (int a = -32768; a <= 32767; ++a) {
        const std::int16_t r = mlkem_barrett_reduce(static_cast<std::int16_t>(a));
        ASSERT_TRUE(r >= -1664 && r <= 1664 && mod_q(r) == mod_q(a)) << a;
        mlkem_poly p{};
        p.coeffs[0] = static_cast<std::int16_t>(a);
        mlkem_poly_to_mont(&p);
        ASSERT_TRUE(std::abs(p.coeffs[0]) < MLKEM_Q && mod_q(p.coeffs[0]) == mod_q(static_cast<long>(a) * 2285)) << a;
    }
}

using compress_fn = void (*)(std::uint8_t*, const mlkem_poly*);
using decompress_fn = void (*)(mlkem_poly*, const std::uint8_t*);

struct width {
    int d;
    compress_fn compress;
    decompress_fn decompress;
};

const width WIDTHS[] = {
    {4, mlkem_poly_compress_d4, mlkem_poly_decompress_d4},
    {5, mlkem_poly_compress_d5, mlkem_poly_decompress_d5},
    {10, mlkem_poly_compress_d10, mlkem_poly_decompress_d10},
    {11, mlkem_poly_compress_d11, mlkem_poly_decompress_d11},
    // The portable 12-bit codec: the vector one decodes into the vector order and is held to it.
    {12, mlkem_poly_to_bytes_portable, mlkem_poly_from_bytes_portable},
};

// Value i of width d occupies bits d*i .. d*i + d - 1 of the byte string, least significant first.
unsigned value_at(const std::vector<std::uint8_t>& bytes, int d, int i) {
    unsigned v = 0;
    for (int b = 0; b < d; ++b) {
        const int bit = d * i + b;
        v |= static_cast<unsigned>((bytes[bit / 8] >> (bit % 8)) & 1) << b;
    }
    return v;
}

// Every x in [0, q) compresses to round(2^d x / q) mod 2^d, packed in the standard bit order.
TEST(MlkemPoly, CompressionRoundsEveryValueAndPacksLittleEndian) {
    for (const width& w : WIDTHS) {
        if (w.d == 12) continue;
        for (int base = 0; base < MLKEM_Q; base += MLKEM_N) {
            mlkem_poly p{};
            for (int i = 0; i < MLKEM_N; ++i) p.coeffs[i] = static_cast<std::int16_t>(std::min(base + i, MLKEM_Q - 1));
            std::vector<std::uint8_t> out(32 * w.d);
            w.compress(out.data(), &p);
            for (int i = 0; i < MLKEM_N; ++i) {
                const long x = p.coeffs[i];
                const long rounded = ((x << (w.d + 1)) + MLKEM_Q) / (2 * MLKEM_Q);
                ASSERT_EQ(value_at(out, w.d, i), static_cast<unsigned>(rounded % (1L << w.d)))
                    << "d " << w.d << " x " << x;
            }
        }
    }
}

TEST(MlkemPoly, CompressionEdges) {
    const struct {
        int d;
        std::int16_t x;
        unsigned expected;
    } cases[] = {{4, 3328, 0}, {5, 3328, 0}, {10, 3328, 0}, {11, 3328, 2047}, {4, 1664, 8}, {4, 104, 0}, {4, 105, 1}};
    for (const auto& c : cases) {
        const width& w =
            *std::find_if(std::begin(WIDTHS), std::end(WIDTHS), [&](const width& v) { return v.d == c.d; });
        mlkem_poly p{};
        p.coeffs[3] = c.x;
        std::vector<std::uint8_t> out(32 * c.d);
        w.compress(out.data(), &p);
        EXPECT_EQ(value_at(out, c.d, 3), c.expected) << "d " << c.d << " x " << c.x;
    }
}

// A single set bit of the input lands in value floor(bit / d); decompression is round(q y / 2^d)
// and reads back what compression wrote; the 12-bit decoding passes values through unreduced.
TEST(MlkemPoly, DecodingBitOrderAndDecompression) {
    for (const width& w : WIDTHS) {
        for (const int bit : {0, 1, w.d - 1, w.d, 3 * w.d + 2, 32 * w.d * 8 - 1}) {
            std::vector<std::uint8_t> in(32 * w.d, 0);
            in[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
            mlkem_poly p;
            w.decompress(&p, in.data());
            const long y = 1L << (bit % w.d);
            const long expected = w.d == 12 ? y : (2 * MLKEM_Q * y + (1L << w.d)) >> (w.d + 1);
            for (int i = 0; i < MLKEM_N; ++i)
                ASSERT_EQ(p.coeffs[i], i == bit / w.d ? expected : 0) << w.d << " " << bit;
        }
        std::mt19937 rng(static_cast<unsigned>(w.d));
        std::vector<std::uint8_t> in(32 * w.d), out(32 * w.d);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        if (w.d == 12) {
            for (std::size_t t = 0; t < in.size(); t += 3) {
                in[t + 1] &= 0xFB;  // keep both values below q
                in[t + 2] &= 0xCF;
            }
        }
        mlkem_poly p;
        w.decompress(&p, in.data());
        for (const auto c : p.coeffs) ASSERT_TRUE(c >= 0 && c < MLKEM_Q) << w.d;
        w.compress(out.data(), &p);
        EXPECT_EQ(out, in) << w.d;
    }
    const struct {
        int d;
        std::uint8_t fill;
        std::int16_t largest;
    } tops[] = {{4, 0xFF, 3121}, {5, 0xFF, 3225}, {10, 0xFF, 3326}, {11, 0xFF, 3327}, {12, 0xFF, 4095}};
    for (const auto& t : tops) {
        const width& w =
            *std::find_if(std::begin(WIDTHS), std::end(WIDTHS), [&](const width& v) { return v.d == t.d; });
        const std::vector<std::uint8_t> in(32 * t.d, t.fill);
        mlkem_poly p;
        w.decompress(&p, in.data());
        for (const auto c : p.coeffs) ASSERT_EQ(c, t.largest) << t.d;
    }
}

TEST(MlkemPoly, MessageBits) {
    const struct {
        std::int16_t x;
        int bit;
    } cases[] = {{0, 0}, {832, 0}, {833, 1}, {1665, 1}, {2496, 1}, {2497, 0}, {3328, 0}};
    for (const auto& c : cases) {
        mlkem_poly p{};
        p.coeffs[13] = c.x;  // byte 1, bit 5
        std::uint8_t msg[32];
        mlkem_poly_to_msg(msg, &p);
        EXPECT_EQ(msg[1], c.bit << 5) << c.x;
    }
    for (int x = 0; x < MLKEM_Q; ++x) {
        mlkem_poly p{};
        p.coeffs[0] = static_cast<std::int16_t>(x);
        std::uint8_t msg[32];
        mlkem_poly_to_msg(msg, &p);
        // round(2x / q) mod 2: closer to q/2 than to 0 or q.
        ASSERT_EQ(msg[0] & 1, (4 * x > MLKEM_Q && 4 * x < 3 * MLKEM_Q) ? 1 : 0) << x;
    }
    std::uint8_t msg[32] = {};
    msg[0] = 0xFF;
    msg[31] = 0x80;
    mlkem_poly p;
    mlkem_poly_from_msg(&p, msg);
    for (int i = 0; i < MLKEM_N; ++i) EXPECT_EQ(p.coeffs[i], (i < 8 || i == 255) ? 1665 : 0) << i;
    std::uint8_t back[32];
    mlkem_poly_to_msg(back, &p);
    EXPECT_EQ(std::memcmp(back, msg, 32), 0);
}

TEST(MlkemPoly, RejectionSampling) {
    std::int16_t r[MLKEM_N];
    const struct {
        std::vector<std::uint8_t> in;
        std::vector<std::int16_t> accepted;
    } cases[] = {
        {{0xFF, 0xFF, 0xFF}, {}},              // 4095 and 4095
        {{0x01, 0x0D, 0x00}, {0}},             // 3329 is refused, then 0
        {{0x00, 0x0D, 0x00}, {3328, 0}},       // 3328 is the largest accepted
        {{0x34, 0x12, 0xAB}, {0x234, 0xAB1}},  // low candidate first
        {{0x00, 0x00}, {}},                    // an incomplete group is not read
    };
    for (const auto& c : cases) {
        std::fill(std::begin(r), std::end(r), std::int16_t{-1});
        const unsigned count = mlkem_rej_uniform(r, 5, c.in.data(), c.in.size());
        ASSERT_EQ(count, 5 + c.accepted.size());
        for (std::size_t i = 0; i < c.accepted.size(); ++i) EXPECT_EQ(r[5 + i], c.accepted[i]);
        EXPECT_EQ(r[count], -1);
    }
    // The 256th coefficient is a group's first candidate: the second is dropped and reading stops.
    std::fill(std::begin(r), std::end(r), std::int16_t{-1});
    const std::uint8_t full[] = {0x07, 0x00, 0x01, 0x09, 0x00, 0x00};
    EXPECT_EQ(mlkem_rej_uniform(r, 255, full, sizeof(full)), 256u);
    EXPECT_EQ(r[255], 7);
    EXPECT_EQ(r[254], -1);
}

TEST(MlkemPoly, CentredBinomialNoise) {
    const struct {
        bool eta3;
        std::vector<std::uint8_t> start;
        int index;
        std::int16_t expected;
    } cases[] = {
        {false, {0x03}, 0, 2},       {false, {0x0C}, 0, -2},          {false, {0x01}, 0, 1},
        {false, {0x30}, 1, 2},       {false, {0, 0, 0, 0xC0}, 7, -2}, {true, {0x07, 0, 0}, 0, 3},
        {true, {0x38, 0, 0}, 0, -3}, {true, {0, 0, 0xFC}, 3, 0},      {true, {0, 0, 0x1C}, 3, 3},
        {true, {0, 0, 0xE0}, 3, -3},
    };
    for (const auto& c : cases) {
        std::uint8_t buf[192] = {};
        std::memcpy(buf, c.start.data(), c.start.size());
        mlkem_poly p;
        if (c.eta3) {
            mlkem_poly_cbd3(&p, buf);
        } else {
            mlkem_poly_cbd2(&p, buf);
        }
        for (int i = 0; i < MLKEM_N; ++i) EXPECT_EQ(p.coeffs[i], i == c.index ? c.expected : 0) << c.eta3 << " " << i;
    }
    std::uint8_t ones[192];
    std::memset(ones, 0xFF, sizeof(ones));
    mlkem_poly p;
    mlkem_poly_cbd2(&p, ones);
    for (const auto c : p.coeffs) EXPECT_EQ(c, 0);
    mlkem_poly_cbd3(&p, ones);
    for (const auto c : p.coeffs) EXPECT_EQ(c, 0);
}

template <int K>
void check_modulus_check() {
    std::vector<std::uint8_t> ek(384 * K + 32, 0);
    EXPECT_EQ(mlkem_ek_modulus_check<K>(ek.data()), 0);
    ek[0] = 0x01;
    ek[1] = 0x0D;  // first value 3329
    EXPECT_EQ(mlkem_ek_modulus_check<K>(ek.data()), MLKEM_ERR_ENCAPS_KEY);
    for (std::size_t i = 384 * K; i < ek.size(); ++i) ek[i] = 0xFF;  // rho is not judged
    EXPECT_EQ(mlkem_ek_modulus_check<K>(ek.data()), MLKEM_ERR_ENCAPS_KEY);
    ek[0] = 0x00;
    EXPECT_EQ(mlkem_ek_modulus_check<K>(ek.data()), 0);
    ek[384 * K - 1] = 0xD0;  // last value 3328
    EXPECT_EQ(mlkem_ek_modulus_check<K>(ek.data()), 0);
    ek[384 * K - 1] = 0xD1;  // last value 3344
    EXPECT_EQ(mlkem_ek_modulus_check<K>(ek.data()), MLKEM_ERR_ENCAPS_KEY);
}

TEST(MlkemPoly, EncapsulationKeyModulusCheck) {
    check_modulus_check<2>();
    check_modulus_check<3>();
    check_modulus_check<4>();
}

TEST(MlkemPoly, ConstantTimeDifferenceMask) {
    std::uint8_t a[64] = {}, b[64] = {};
    EXPECT_EQ(mlkem_ct_differ_mask(a, b, sizeof(a)), 0x00);
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
        for (const std::uint8_t bit : {std::uint8_t{1}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
            std::memset(b, 0, sizeof(b));
            b[at] = bit;
            EXPECT_EQ(mlkem_ct_differ_mask(a, b, sizeof(a)), 0xFF) << at;
        }
    }
}

// Each mask run takes the path it is named after: the vector kernels need AVX2, and the rejection
// kernel BMI2 and POPCNT as well.
TEST(MlkemPoly, EachMaskRunChoosesItsPath) {
    using cpu::feature;
    EXPECT_EQ(mlkem_vector_path(), cpu::has(feature::avx2));
    EXPECT_EQ(mlkem_rej_vector_path(), cpu::has(feature::avx2, feature::bmi2, feature::popcnt));
    EXPECT_STREQ(mlkem_impl_name(), mlkem_vector_path() ? "avx2" : "portable");
    if (!testing::processor_has(feature::avx2, feature::bmi2, feature::popcnt)) GTEST_SKIP() << "no AVX2 here";
    const struct {
        std::string mask;
        bool vector, rejection_kernel;
    } rows[] = {
        {"", true, true},
        {testing::clearing_mask({feature::bmi2}), true, false},
        {testing::clearing_mask({feature::popcnt}), true, false},
        {testing::clearing_mask({feature::avx2}), false, false},
        {testing::clearing_mask_every(), false, false},
    };
    const auto* row = testing::row_for_this_run(rows);
    if (row == nullptr) GTEST_SKIP() << "no expectation for mask " << testing::this_run_mask();
    EXPECT_EQ(mlkem_vector_path(), row->vector);
    EXPECT_EQ(mlkem_rej_vector_path(), row->rejection_kernel);
}

}  // namespace
}  // namespace qel::lc
