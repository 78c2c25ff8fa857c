// The AVX2 kernels against their portable twins: the same integers where the kernel promises them
// (up to the vector order), the same residues within the stated bounds where it does not, on
// random inputs and on the edge coefficients 0, q - 1, the 16-bit extremes and the bounds the
// callers produce. Kernels that write bytes are checked for writing exactly their extent. Runs
// where the processor reports AVX2 (the rejection kernel also BMI2 and POPCNT); the mask runs
// without them skip.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/fipsmodule/mlkem/mlkem.h"
#include "crypto/fipsmodule/mlkem/mlkem_avx2.h"
#include "crypto/fipsmodule/mlkem/tests/vector_order.h"

namespace qel::lc {
namespace {

using testing::to_standard;
using testing::to_vector;
using testing::vector_position;

#define REQUIRE_VECTOR_PATH() \
    if (!mlkem_vector_path()) GTEST_SKIP() << "no AVX2 on this processor or in this mask"

int mod_q(long v) { return static_cast<int>(((v % MLKEM_Q) + MLKEM_Q) % MLKEM_Q); }

mlkem_poly filled(std::mt19937& rng, int low, int high) {
    std::uniform_int_distribution<int> dist(low, high);
    mlkem_poly p;
    for (auto& c : p.coeffs) c = static_cast<std::int16_t>(dist(rng));
    return p;
}

mlkem_poly pattern(std::initializer_list<int> values) {
    mlkem_poly p;
    const std::vector<int> v(values);
    for (int i = 0; i < MLKEM_N; ++i) p.coeffs[i] = static_cast<std::int16_t>(v[i % v.size()]);
    return p;
}

// Inputs for the kernels that take any 16-bit value or values in a given range.
std::vector<mlkem_poly> inputs_within(int low, int high) {
    std::mt19937 rng(static_cast<unsigned>(high - low));
    std::vector<mlkem_poly> out = {pattern({0}), pattern({low}), pattern({high}), pattern({low, high}),
                                   pattern({high, low, 0, 1})};
    for (int i = 0; i < 6; ++i) out.push_back(filled(rng, low, high));
    return out;
}

void expect_equal(const mlkem_poly& got, const mlkem_poly& want, const char* what) {
    for (int i = 0; i < MLKEM_N; ++i) ASSERT_EQ(got.coeffs[i], want.coeffs[i]) << what << " at " << i;
}

TEST(MlkemAvx2, VectorOrderPlacesIndicesAsDocumented) {
    const struct {
        int index, position;
    } cases[] = {{1, 16}, {8, 1}, {9, 17}, {7, 112}, {129, 144}, {0, 0}, {127, 127}, {128, 128}, {255, 255}};
    for (const auto& c : cases) EXPECT_EQ(vector_position(c.index), c.position) << c.index;
    REQUIRE_VECTOR_PATH();
    mlkem_poly p;
    for (int i = 0; i < MLKEM_N; ++i) p.coeffs[i] = static_cast<std::int16_t>(i);
    mlkem_poly v = p;
    mlkem_to_vector_order_avx2(&v);
    expect_equal(v, to_vector(p), "order conversion");
    mlkem_to_vector_order_avx2(&v);  // twice is not the identity
    EXPECT_NE(std::memcmp(&v, &p, sizeof(p)), 0);
}

TEST(MlkemAvx2, ForwardTransformIsThePortableOnePermuted) {
    REQUIRE_VECTOR_PATH();
    // Inputs below q in absolute value: noise, decompressed values, messages, reduced keys.
    for (const mlkem_poly& in : inputs_within(-(MLKEM_Q - 1), MLKEM_Q - 1)) {
        mlkem_poly want = in, got = in;
        mlkem_poly_ntt_portable(&want);
        mlkem_ntt_avx2(&got, mlkem_avx2_consts.data());
        expect_equal(got, to_vector(want), "forward transform");
    }
}

// Congruent to the portable result, within +-14935 for any 16-bit input; the portable result
// stays below q.
TEST(MlkemAvx2, InverseTransformIsCongruentWithinItsBound) {
    REQUIRE_VECTOR_PATH();
    bool beyond_q = false;
    for (const mlkem_poly& in : inputs_within(-32768, 32767)) {
        mlkem_poly want = to_standard(in), got = in;
        mlkem_poly_ntt_inverse_portable(&want);
        mlkem_ntt_inverse_avx2(&got, mlkem_avx2_consts.data());
        for (int i = 0; i < MLKEM_N; ++i) {
            ASSERT_LE(std::abs(got.coeffs[i]), 14935) << i;
            ASSERT_EQ(mod_q(got.coeffs[i]), mod_q(want.coeffs[i])) << i;
            beyond_q = beyond_q || std::abs(got.coeffs[i]) >= MLKEM_Q;
        }
    }
    EXPECT_TRUE(beyond_q) << "the wider bound is never used: the reductions are not where expected";
    // Forward then inverse returns the input times 2^16.
    std::mt19937 rng(5);
    const mlkem_poly in = filled(rng, -(MLKEM_Q - 1), MLKEM_Q - 1);
    mlkem_poly t = in;
    mlkem_ntt_avx2(&t, mlkem_avx2_consts.data());
    mlkem_ntt_inverse_avx2(&t, mlkem_avx2_consts.data());
    for (int i = 0; i < MLKEM_N; ++i) ASSERT_EQ(mod_q(t.coeffs[i]), mod_q(in.coeffs[i] * 2285L)) << i;
}

// A vector cache with the vector base product gives the residues of a portable cache with the
// portable product, within the bound for k; the first vector within +-4095, the second any NTT
// output (|b| < 8q) or 16-bit extremes.
template <int K>
void check_basemul(int bound) {
    std::mt19937 rng(static_cast<unsigned>(K));
    const std::pair<int, int> a_ranges[] = {{-4095, 4095}, {4095, 4095}, {-4095, -4095}, {0, MLKEM_Q - 1}};
    const std::pair<int, int> b_ranges[] = {{-26631, 26631}, {-32768, -32768}, {32767, 32767}, {-32768, 32767}};
    for (const auto& ar : a_ranges) {
        for (const auto& br : b_ranges) {
            mlkem_polyvec<K> a, b, a_std, b_std;
            for (int j = 0; j < K; ++j) {
                a.vec[j] = filled(rng, ar.first, ar.second);
                b.vec[j] = filled(rng, br.first, br.second);
                a_std.vec[j] = to_standard(a.vec[j]);
                b_std.vec[j] = to_standard(b.vec[j]);
            }
            mlkem_polyvec_cache<K> cache, cache_std;
            for (int j = 0; j < K; ++j) {
                mlkem_cache_compute_avx2(&cache.vec[j], &b.vec[j], mlkem_avx2_consts.data());
                mlkem_poly_cache_compute_portable(&cache_std.vec[j], &b_std.vec[j]);
            }
            alignas(32) mlkem_poly got, want;
            if constexpr (K == 2) mlkem_basemul_acc_k2_avx2(&got, &a, &b, &cache);
            if constexpr (K == 3) mlkem_basemul_acc_k3_avx2(&got, &a, &b, &cache);
            if constexpr (K == 4) mlkem_basemul_acc_k4_avx2(&got, &a, &b, &cache);
            mlkem_polyvec_basemul_acc_portable<K>(&want, &a_std, &b_std, &cache_std);
            const mlkem_poly got_std = to_standard(got);
            for (int i = 0; i < MLKEM_N; ++i) {
                ASSERT_LE(std::abs(got_std.coeffs[i]), bound) << "K " << K << " at " << i;
                ASSERT_EQ(mod_q(got_std.coeffs[i]), mod_q(want.coeffs[i])) << "K " << K << " at " << i;
            }
        }
    }
}

TEST(MlkemAvx2, BaseMultiplicationGivesThePortableResidues) {
    REQUIRE_VECTOR_PATH();
    check_basemul<2>(14848);
    check_basemul<3>(22272);
    check_basemul<4>(29696);
}

// The even pairs of the cache are the portable cache's values; the odd pairs hold +zeta products
// where the portable cache has -zeta, so a portable cache in the vector layout gives wrong odd
// pairs.
TEST(MlkemAvx2, CacheLayoutAndSign) {
    REQUIRE_VECTOR_PATH();
    std::mt19937 rng(3);
    const mlkem_poly b = filled(rng, -26631, 26631);
    mlkem_poly_cache cache, cache_std;
    mlkem_cache_compute_avx2(&cache, &b, mlkem_avx2_consts.data());
    const mlkem_poly b_std = to_standard(b);
    mlkem_poly_cache_compute_portable(&cache_std, &b_std);
    for (int h = 0; h < 2; ++h) {
        for (int m = 0; m < 4; ++m) {
            for (int n = 0; n < 16; ++n) {
                const int pair = 64 * h + 4 * n + m;
                const std::int16_t vector_value = cache.coeffs[16 * (4 * h + m) + n];
                const std::int16_t portable_value = cache_std.coeffs[pair];
                if (m % 2 == 0) {
                    ASSERT_EQ(vector_value, portable_value) << pair;
                } else {
                    ASSERT_EQ(mod_q(vector_value), mod_q(-portable_value)) << pair;
                }
            }
        }
    }
}

// Reduction and the Montgomery factor give the portable integers for every 16-bit value.
TEST(MlkemAvx2, ReduceAndToMontgomeryOnEveryValue) {
    REQUIRE_VECTOR_PATH();
    for (int base = -32768; base < 32768; base += MLKEM_N) {
        mlkem_poly p;
        for (int i = 0; i < MLKEM_N; ++i) p.coeffs[i] = static_cast<std::int16_t>(base + i);
        const struct {
            void (*kernel)(mlkem_poly*);
            void (*portable)(mlkem_poly*);
            const char* name;
        } ops[] = {{mlkem_reduce_avx2, mlkem_poly_reduce_portable, "reduce"},
                   {mlkem_to_mont_avx2, mlkem_poly_to_mont_portable, "to-Montgomery"}};
        for (const auto& op : ops) {
            mlkem_poly got = p, want = p;
            op.kernel(&got);
            op.portable(&want);
            expect_equal(got, want, op.name);
        }
    }
}

// Bytes into the kernel, with guards on both sides that must stay untouched.
struct guarded {
    explicit guarded(std::size_t n) : buf(n + 64, 0xA5), size(n) {}
    std::uint8_t* data() { return buf.data() + 32; }
    bool guards_intact() const {
        for (std::size_t i = 0; i < 32; ++i) {
            if (buf[i] != 0xA5 || buf[32 + size + i] != 0xA5) return false;
        }
        return true;
    }
    std::vector<std::uint8_t> contents() const {
        return {buf.begin() + 32, buf.begin() + 32 + static_cast<long>(size)};
    }
    std::vector<std::uint8_t> buf;
    std::size_t size;
};

// The 12-bit codec converts exactly: decoding gives the portable values in the vector order,
// values from q to 4095 included, and encoding gives the input bytes back.
TEST(MlkemAvx2, TwelveBitCodecRoundTripsEveryInput) {
    REQUIRE_VECTOR_PATH();
    std::mt19937 rng(12);
    std::vector<std::vector<std::uint8_t>> inputs = {std::vector<std::uint8_t>(384, 0xFF),
                                                     std::vector<std::uint8_t>(384, 0x00)};
    for (int i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> in(384);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        inputs.push_back(in);
    }
    for (const auto& in : inputs) {
        mlkem_poly got, want;
        mlkem_from_bytes_avx2(&got, in.data());
        mlkem_poly_from_bytes_portable(&want, in.data());
        expect_equal(got, to_vector(want), "decoding");
        guarded out(384);
        mlkem_to_bytes_avx2(out.data(), &got);
        EXPECT_EQ(out.contents(), in);
        EXPECT_TRUE(out.guards_intact());
    }
}

struct width {
    int d;
    void (*compress)(std::uint8_t*, const mlkem_poly*);
    void (*compress_portable)(std::uint8_t*, const mlkem_poly*);
    void (*decompress)(mlkem_poly*, const std::uint8_t*);
    void (*decompress_portable)(mlkem_poly*, const std::uint8_t*);
};

const width WIDTHS[] = {
    {4, mlkem_compress_d4_avx2, mlkem_poly_compress_d4_portable, mlkem_decompress_d4_avx2,
     mlkem_poly_decompress_d4_portable},
    {5, mlkem_compress_d5_avx2, mlkem_poly_compress_d5_portable, mlkem_decompress_d5_avx2,
     mlkem_poly_decompress_d5_portable},
    {10, mlkem_compress_d10_avx2, mlkem_poly_compress_d10_portable, mlkem_decompress_d10_avx2,
     mlkem_poly_decompress_d10_portable},
    {11, mlkem_compress_d11_avx2, mlkem_poly_compress_d11_portable, mlkem_decompress_d11_avx2,
     mlkem_poly_decompress_d11_portable},
};

// Every x in [0, q) at every position class, and random bytes through decompression.
TEST(MlkemAvx2, CompressionsAndDecompressionsAreThePortableOnes) {
    REQUIRE_VECTOR_PATH();
    std::mt19937 rng(4);
    for (const width& w : WIDTHS) {
        const std::size_t bytes = 32 * static_cast<std::size_t>(w.d);
        for (int shift = 0; shift < 16; shift += 5) {
            for (int base = 0; base < MLKEM_Q; base += MLKEM_N) {
                mlkem_poly p;
                for (int i = 0; i < MLKEM_N; ++i) p.coeffs[i] = static_cast<std::int16_t>((base + i + shift) % MLKEM_Q);
                guarded got(bytes);
                std::vector<std::uint8_t> want(bytes);
                w.compress(got.data(), &p);
                w.compress_portable(want.data(), &p);
                ASSERT_EQ(got.contents(), want) << "d " << w.d << " base " << base;
                ASSERT_TRUE(got.guards_intact()) << w.d;
            }
        }
        std::vector<std::vector<std::uint8_t>> inputs = {std::vector<std::uint8_t>(bytes, 0xFF),
                                                         std::vector<std::uint8_t>(bytes, 0x00)};
        for (int i = 0; i < 4; ++i) {
            std::vector<std::uint8_t> in(bytes);
            for (auto& b : in) b = static_cast<std::uint8_t>(rng());
            inputs.push_back(in);
        }
        for (const auto& in : inputs) {
            mlkem_poly got, want;
            w.decompress(&got, in.data());
            w.decompress_portable(&want, in.data());
            expect_equal(got, want, "decompression");
        }
    }
}

#define REQUIRE_REJECTION_KERNEL() \
    if (!mlkem_rej_vector_path()) GTEST_SKIP() << "no AVX2, BMI2 and POPCNT on this processor or in this mask"

unsigned rej_vector(std::int16_t* r, const std::vector<std::uint8_t>& buf, std::size_t length) {
    return mlkem_rej_uniform_vector(r, buf.data(), length, mlkem_rej_index_table.data());
}

TEST(MlkemAvx2, RejectionIndexTableEntries) {
    const auto& t = mlkem_rej_index_table;
    const mlkem_rej_index_entry none = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(t[0], none);
    EXPECT_EQ(t[1][0], 0x00);
    EXPECT_EQ(t[1][1], 0x01);
    EXPECT_EQ(t[1][2], 0xFF);
    EXPECT_EQ(t[3][2], 0x02);
    EXPECT_EQ(t[3][3], 0x03);
    EXPECT_EQ(t[0x80][0], 0x0E);
    EXPECT_EQ(t[0x80][1], 0x0F);
    EXPECT_EQ(t[0xA5][4], 0x0A);  // bits 0, 2, 5, 7: the third pair is 10, 11
}

// The first pass gives the portable values in the portable order and writes nothing past them.
TEST(MlkemAvx2, RejectionSamplerIsThePortableFirstPass) {
    REQUIRE_REJECTION_KERNEL();
    std::mt19937 rng(7);
    auto random_bytes = [&](std::size_t n, std::uint8_t high_mask) {
        std::vector<std::uint8_t> b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng() | high_mask);
        return b;
    };
    const struct {
        std::vector<std::uint8_t> buf;
        std::size_t length;
    } cases[] = {
        {random_bytes(504, 0), 504},
        {random_bytes(504, 0), 12},
        {random_bytes(168, 0), 168},
        {random_bytes(504, 0xC0), 504},               // most candidates at or above q
        {std::vector<std::uint8_t>(504, 0xFF), 504},  // none accepted
        {std::vector<std::uint8_t>(504, 0x00), 504},  // all accepted: 256 from the first 384 bytes
    };
    for (const auto& c : cases) {
        std::int16_t got[MLKEM_N + 8], want[MLKEM_N + 8];
        std::fill(std::begin(got), std::end(got), std::int16_t{-7});
        std::fill(std::begin(want), std::end(want), std::int16_t{-7});
        const unsigned n = rej_vector(got, c.buf, c.length);
        const unsigned m = mlkem_rej_uniform_portable(want, 0, c.buf.data(), c.length);
        ASSERT_EQ(n, m) << c.length;
        for (unsigned i = 0; i < MLKEM_N + 8; ++i) ASSERT_EQ(got[i], want[i]) << i;
    }
    // Only the first 384 bytes' candidates are used when all are accepted.
    std::vector<std::uint8_t> accepted(504, 0x00);
    for (std::size_t i = 384; i < accepted.size(); ++i) accepted[i] = 0x11;
    std::int16_t r[MLKEM_N];
    ASSERT_EQ(rej_vector(r, accepted, accepted.size()), 256u);
    for (const auto c : r) ASSERT_EQ(c, 0);
    std::int16_t untouched[4] = {-1, -1, -1, -1};
    EXPECT_EQ(rej_vector(untouched, accepted, 0), 0u);
    for (const auto c : untouched) EXPECT_EQ(c, -1);
}

}  // namespace
}  // namespace qel::lc
