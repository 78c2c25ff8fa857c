// The AVX2 kernels against their portable twins: the same integers (the transforms up to the
// vector order) on random inputs and on the edges of the ranges the callers produce, every
// rounding at the borders of its intervals, and the z unpacking from exact-size buffers. Runs
// where the capability vector has AVX2; the mask runs without it skip, and one test checks that
// each mask run takes the path it is meant to.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crypto/fipsmodule/mldsa/mldsa.h"
#include "crypto/fipsmodule/mldsa/mldsa_avx2.h"
#include "crypto/test_support/cpu_masks.h"

namespace qel::lc {
namespace {

constexpr std::int32_t Q = MLDSA_Q;

#define REQUIRE_VECTOR_PATH() \
    if (!mldsa_vector_path()) GTEST_SKIP() << "no AVX2 on this processor or in this mask"

// Each block of 64 coefficients transposed as an 8 x 8 matrix: the vector order, both ways.
mldsa_poly transposed(const mldsa_poly& p) {
    mldsa_poly v;
    for (int b = 0; b < 4; ++b) {
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 8; ++j) v.coeffs[64 * b + 8 * i + j] = p.coeffs[64 * b + 8 * j + i];
        }
    }
    return v;
}

mldsa_poly filled(std::mt19937& rng, std::int32_t low, std::int32_t high) {
    std::uniform_int_distribution<std::int32_t> dist(low, high);
    mldsa_poly p;
    for (auto& c : p.coeffs) c = dist(rng);
    return p;
}

mldsa_poly pattern(std::initializer_list<std::int32_t> values) {
    mldsa_poly p;
    const std::vector<std::int32_t> v(values);
    for (int i = 0; i < MLDSA_N; ++i) p.coeffs[i] = v[static_cast<std::size_t>(i) % v.size()];
    return p;
}

// The ends of [low, high], their alternation, and random fillings.
std::vector<mldsa_poly> inputs_within(std::int32_t low, std::int32_t high) {
    std::mt19937 rng(static_cast<unsigned>(high));
    std::vector<mldsa_poly> out = {pattern({0}), pattern({low}), pattern({high}), pattern({low, high}),
                                   pattern({high, low, 0, 1, -1})};
    for (int i = 0; i < 6; ++i) out.push_back(filled(rng, low, high));
    return out;
}

void expect_equal(const mldsa_poly& got, const mldsa_poly& want, const std::string& what) {
    for (int i = 0; i < MLDSA_N; ++i) ASSERT_EQ(got.coeffs[i], want.coeffs[i]) << what << " at " << i;
}

TEST(MldsaAvx2, EachMaskRunTakesItsPath) {
    using cpu::feature;
    struct row {
        std::string mask;
        const char* name;
        bool rejection_kernels;
    };
    const bool avx2 = testing::processor_has(feature::avx2);
    const row rows[] = {
        {"", avx2 ? "avx2" : "portable", testing::processor_has(feature::avx2, feature::popcnt)},
        {testing::clearing_mask({feature::avx2}), "portable", false},
        {testing::clearing_mask({feature::popcnt}), avx2 ? "avx2" : "portable", false},
        {testing::clearing_mask_every(), "portable", false},
    };
    const row* r = testing::row_for_this_run(rows);
    if (r == nullptr) GTEST_SKIP() << "no expectation for mask " << testing::this_run_mask();
    EXPECT_STREQ(mldsa_impl_name(), r->name);
    EXPECT_EQ(mldsa_rej_vector_path(), r->rejection_kernels);
}

TEST(MldsaAvx2, ConstantBlockLayout) {
    const auto& c = mldsa_avx2_consts;
    const auto& z = mldsa_zetas;
    const struct {
        int word;
        std::int32_t value;
    } cases[] = {
        {0, Q},          {15, 58728449}, {16, -8395782}, {31, 41978},
        {328, -3975713},                                                 // the inverse's last twiddle with the scaling
        {329, z[1]},     {335, z[7]},                                    // one per level-32 block
        {336, z[8]},     {339, z[8]},    {340, z[9]},                    // four each
        {368, z[16]},    {369, z[16]},   {370, z[17]},                   // two each
        {400, z[32]},    {431, z[63]},                                   // one each
        {432, z[64]},    {433, z[66]},   {464, z[65]},                   // even, then odd
        {496, z[128]},   {497, z[132]},  {528, z[129]},  {623, z[255]},  // by residue mod 4
    };
    for (const auto& k : cases) EXPECT_EQ(c[static_cast<std::size_t>(k.word)], k.value) << k.word;
    for (int p = 0; p < 296; ++p) {
        ASSERT_EQ(static_cast<std::uint32_t>(c[static_cast<std::size_t>(32 + p)]),
                  static_cast<std::uint32_t>(c[static_cast<std::size_t>(328 + p)]) * MLDSA_QINV)
            << p;
    }
}

TEST(MldsaAvx2, ReorderIsTheBlockTransposeAndItsOwnInverse) {
    REQUIRE_VECTOR_PATH();
    mldsa_poly p;
    for (int i = 0; i < MLDSA_N; ++i) p.coeffs[i] = i;
    mldsa_poly v = p;
    mldsa_ntt_reorder_avx2(&v);
    const struct {
        int position, index;
    } cases[] = {{0, 0}, {1, 8}, {8, 1}, {9, 9}, {63, 63}, {7, 56}, {64 + 3, 64 + 24}, {255, 255}, {200, 193}};
    for (const auto& c : cases) EXPECT_EQ(v.coeffs[c.position], c.index) << c.position;
    expect_equal(v, transposed(p), "reorder");
    mldsa_ntt_reorder_avx2(&v);
    expect_equal(v, p, "reorder twice");
}

TEST(MldsaAvx2, ForwardTransformIsThePortableOneTransposed) {
    REQUIRE_VECTOR_PATH();
    for (const mldsa_poly& in : inputs_within(-(Q - 1), Q - 1)) {
        mldsa_poly want = in, got = in;
        mldsa_poly_ntt_portable(&want);
        mldsa_ntt_avx2(&got, mldsa_avx2_consts.data());
        expect_equal(got, transposed(want), "forward transform");
    }
}

// Any input below 2^23 in magnitude, and the forward transform's own outputs; then a round trip
// leaves the Montgomery factor 2^32.
TEST(MldsaAvx2, InverseTransformIsThePortableOne) {
    REQUIRE_VECTOR_PATH();
    std::vector<mldsa_poly> inputs = inputs_within(-(1 << 23) + 1, (1 << 23) - 1);
    for (const mldsa_poly& small : inputs_within(-(Q - 1), Q - 1)) {
        mldsa_poly t = small;
        mldsa_poly_ntt_portable(&t);
        inputs.push_back(t);
    }
    for (const mldsa_poly& in : inputs) {
        mldsa_poly want = in, got = transposed(in);
        mldsa_poly_ntt_inverse_portable(&want);
        mldsa_ntt_inverse_avx2(&got, mldsa_avx2_consts.data());
        expect_equal(got, want, "inverse transform");
    }
    std::mt19937 rng(5);
    const mldsa_poly in = filled(rng, -(Q - 1), Q - 1);
    mldsa_poly t = in;
    mldsa_ntt_avx2(&t, mldsa_avx2_consts.data());
    mldsa_ntt_inverse_avx2(&t, mldsa_avx2_consts.data());
    constexpr std::int64_t R = (std::int64_t{1} << 32) % Q;
    for (int i = 0; i < MLDSA_N; ++i) {
        ASSERT_EQ(((t.coeffs[i] - in.coeffs[i] * R) % Q + Q) % Q, 0) << i;
    }
}

// NTT outputs reach 9q in magnitude; matrix entries lie in [0, q).
TEST(MldsaAvx2, ProductsAreThePortableOnes) {
    REQUIRE_VECTOR_PATH();
    const std::vector<mldsa_poly> wide = inputs_within(-(9 * Q - 1), 9 * Q - 1);
    const std::vector<mldsa_poly> entries = inputs_within(0, Q - 1);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        for (const mldsa_poly& b : {wide[(i + 3) % wide.size()], entries[i % entries.size()]}) {
            mldsa_poly want = wide[i], got = wide[i];
            mldsa_poly_pointwise_montgomery_portable(&want, &b);
            mldsa_pointwise_avx2(&got, &b, mldsa_avx2_consts.data());
            expect_equal(got, want, "pointwise product " + std::to_string(i));
        }
    }
}

template <int L>
void check_row_product(void (*kernel)(mldsa_poly*, const mldsa_polyvec<L>*, const mldsa_polyvec<L>*,
                                      const std::int32_t*)) {
    const std::vector<mldsa_poly> wide = inputs_within(-(9 * Q - 1), 9 * Q - 1);
    const std::vector<mldsa_poly> entries = inputs_within(0, Q - 1);
    for (std::size_t shift = 0; shift < wide.size(); ++shift) {
        mldsa_polyvec<L> row, vec;
        for (int l = 0; l < L; ++l) {
            row.vec[l] = entries[(shift + static_cast<std::size_t>(l)) % entries.size()];
            vec.vec[l] = wide[(shift + 2 * static_cast<std::size_t>(l)) % wide.size()];
        }
        mldsa_poly got, want;
        kernel(&got, &row, &vec, mldsa_avx2_consts.data());
        mldsa_polyvec_pointwise_acc_portable<L>(&want, &row, &vec);
        expect_equal(got, want, "row product L " + std::to_string(L));
    }
    // Every product at its largest with one sign: the sum leaves 32 bits long before the reduction.
    mldsa_polyvec<L> row, vec;
    for (int l = 0; l < L; ++l) {
        row.vec[l] = pattern({Q - 1});
        vec.vec[l] = pattern({9 * Q - 1, -(9 * Q - 1)});
    }
    mldsa_poly got, want;
    kernel(&got, &row, &vec, mldsa_avx2_consts.data());
    mldsa_polyvec_pointwise_acc_portable<L>(&want, &row, &vec);
    expect_equal(got, want, "largest sums L " + std::to_string(L));
}

TEST(MldsaAvx2, RowProductsAreThePortableOnes) {
    REQUIRE_VECTOR_PATH();
    check_row_product<4>(mldsa_pointwise_acc4_avx2);
    check_row_product<5>(mldsa_pointwise_acc5_avx2);
    check_row_product<7>(mldsa_pointwise_acc7_avx2);
}

TEST(MldsaAvx2, ConditionalAdditionOfQ) {
    REQUIRE_VECTOR_PATH();
    for (const mldsa_poly& in : inputs_within(-(Q - 1), Q - 1)) {
        mldsa_poly got = in, want = in;
        mldsa_caddq_avx2(&got);
        mldsa_poly_caddq_portable(&want);
        expect_equal(got, want, "caddq");
    }
}

// One offending coefficient decides, wherever it sits; |a| = B - 1 everywhere does not.
TEST(MldsaAvx2, NormTestBoundIsExclusiveAndPositionFree) {
    REQUIRE_VECTOR_PATH();
    for (const std::int32_t bound : {2, 5, 95154, 130994, 261692, 261888, 524092, 524168}) {
        const mldsa_poly inside = pattern({bound - 1, -(bound - 1), 0});
        EXPECT_EQ(mldsa_chknorm_avx2(&inside, bound), 0) << bound;
        for (const int at : {0, 1, 7, 8, 100, 255}) {
            for (const std::int32_t value : {bound, -bound, Q - 1, -(9 * Q)}) {
                mldsa_poly p = inside;
                p.coeffs[at] = value;
                ASSERT_EQ(mldsa_chknorm_avx2(&p, bound), 1) << bound << " " << value << " at " << at;
                ASSERT_EQ(mldsa_poly_chknorm_portable(&p, bound), 1);
            }
        }
    }
}

// Values in [0, q): the borders of every interval of width 2 gamma2, the top range's edges
// q - 1 - gamma2 and q - gamma2, and random values; hints of 0 and 1 mixed.
template <std::int32_t GAMMA2>
std::vector<mldsa_poly> rounding_inputs() {
    std::vector<std::int32_t> values = {0, 1, Q - 1, Q - 2, Q - 1 - GAMMA2, Q - GAMMA2};
    for (std::int32_t m = GAMMA2; m < Q; m += GAMMA2) {
        for (std::int32_t d = -2; d <= 2; ++d) values.push_back(std::clamp(m + d, 0, Q - 1));
    }
    std::mt19937 rng(static_cast<unsigned>(GAMMA2));
    std::uniform_int_distribution<std::int32_t> dist(0, Q - 1);
    while (values.size() % MLDSA_N != 0 || values.size() < 64 * MLDSA_N) values.push_back(dist(rng));
    std::vector<mldsa_poly> out(values.size() / MLDSA_N);
    for (std::size_t i = 0; i < values.size(); ++i) out[i / MLDSA_N].coeffs[i % MLDSA_N] = values[i];
    return out;
}

template <std::int32_t GAMMA2>
void check_rounding(void (*decompose)(mldsa_poly*, mldsa_poly*), void (*use_hint)(mldsa_poly*, const mldsa_poly*)) {
    std::mt19937 rng(3);
    for (const mldsa_poly& in : rounding_inputs<GAMMA2>()) {
        mldsa_poly high, low = in, want_high, want_low = in;
        decompose(&high, &low);
        mldsa_poly_decompose_portable<GAMMA2>(&want_high, &want_low);
        expect_equal(high, want_high, "high parts");
        expect_equal(low, want_low, "low parts");
        for (const mldsa_poly& hint : {pattern({1}), pattern({0}), filled(rng, 0, 1)}) {
            mldsa_poly got = in, want = in;
            use_hint(&got, &hint);
            mldsa_poly_use_hint_portable<GAMMA2>(&want, &hint);
            expect_equal(got, want, "use hint");
        }
    }
}

TEST(MldsaAvx2, DecomposeAndUseHintAreThePortableOnes) {
    REQUIRE_VECTOR_PATH();
    check_rounding<MLDSA_GAMMA2_32>(mldsa_decompose_32_avx2, mldsa_use_hint_32_avx2);
    check_rounding<MLDSA_GAMMA2_88>(mldsa_decompose_88_avx2, mldsa_use_hint_88_avx2);
}

// The wrap of the high parts under hint 1: the top high part with a positive low part goes to 0,
// high part 0 with a low part <= 0 (a = 0, and the top range's a = q - 1) to the top one.
TEST(MldsaAvx2, UseHintWrapsAtTheEnds) {
    REQUIRE_VECTOR_PATH();
    const struct {
        void (*kernel)(mldsa_poly*, const mldsa_poly*);
        std::int32_t a, want;
    } cases[] = {
        {mldsa_use_hint_88_avx2, 43 * 2 * MLDSA_GAMMA2_88 + 1, 0},
        {mldsa_use_hint_88_avx2, 0, 43},
        {mldsa_use_hint_88_avx2, Q - 1, 43},
        {mldsa_use_hint_32_avx2, 15 * 2 * MLDSA_GAMMA2_32 + 1, 0},
        {mldsa_use_hint_32_avx2, 0, 15},
        {mldsa_use_hint_32_avx2, Q - 1, 15},
    };
    const mldsa_poly hint = pattern({1});
    for (const auto& c : cases) {
        mldsa_poly a = pattern({c.a});
        c.kernel(&a, &hint);
        EXPECT_EQ(a.coeffs[0], c.want) << c.a;
        EXPECT_EQ(a.coeffs[255], c.want) << c.a;
    }
}

// From buffers of exactly 576 and 640 bytes (valgrind runs report a read past the end).
TEST(MldsaAvx2, ZUnpackingIsThePortableOne) {
    REQUIRE_VECTOR_PATH();
    const struct {
        std::size_t bytes;
        void (*kernel)(mldsa_poly*, const std::uint8_t*);
        void (*portable)(mldsa_poly*, const std::uint8_t*);
    } widths[] = {{576, mldsa_unpack_z18_avx2, mldsa_unpack_z18_portable},
                  {640, mldsa_unpack_z20_avx2, mldsa_unpack_z20_portable}};
    std::mt19937 rng(18);
    for (const auto& w : widths) {
        std::vector<std::vector<std::uint8_t>> inputs = {std::vector<std::uint8_t>(w.bytes, 0xFF),
                                                         std::vector<std::uint8_t>(w.bytes, 0x00)};
        for (int i = 0; i < 4; ++i) {
            std::vector<std::uint8_t> in(w.bytes);
            for (auto& b : in) b = static_cast<std::uint8_t>(rng());
            inputs.push_back(in);
        }
        for (const auto& in : inputs) {
            mldsa_poly got, want;
            w.kernel(&got, in.data());
            w.portable(&want, in.data());
            expect_equal(got, want, "z unpacking " + std::to_string(w.bytes));
        }
    }
}

#define REQUIRE_REJECTION_KERNELS() \
    if (!mldsa_rej_vector_path()) GTEST_SKIP() << "no AVX2 and POPCNT on this processor or in this mask"

TEST(MldsaAvx2, RejectionIndexTableEntries) {
    const auto& t = mldsa_rej_index_table;
    const struct {
        int mask;
        mldsa_rej_index_entry entry;
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},    {1, {0, 0, 0, 0, 0, 0, 0, 0}},   {5, {0, 2, 0, 0, 0, 0, 0, 0}},
        {128, {7, 0, 0, 0, 0, 0, 0, 0}},  {254, {1, 2, 3, 4, 5, 6, 7, 0}}, {255, {0, 1, 2, 3, 4, 5, 6, 7}},
        {0xA5, {0, 2, 5, 7, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(t[static_cast<std::size_t>(c.mask)], c.entry) << c.mask;
}

// A sampler's count and every coefficient up to it equal the portable rule's, and nothing past
// out[255] is written: the output sits in a larger array whose tail must stay untouched.
struct sampled {
    static constexpr int TAIL = 16;
    std::int32_t out[MLDSA_N + TAIL];
    unsigned count;
};

template <class Sampler>
sampled run_sampler(Sampler sampler, const std::vector<std::uint8_t>& buf) {
    sampled s;
    std::fill(std::begin(s.out), std::end(s.out), -77);
    s.count = sampler(s.out, buf.data());
    return s;
}

void expect_same_sampling(const sampled& got, const sampled& want, const char* what) {
    ASSERT_EQ(got.count, want.count) << what;
    for (unsigned i = 0; i < got.count; ++i) ASSERT_EQ(got.out[i], want.out[i]) << what << " at " << i;
    for (int i = MLDSA_N; i < MLDSA_N + sampled::TAIL; ++i) ASSERT_EQ(got.out[i], -77) << what << " wrote past 255";
}

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n, std::uint8_t or_mask = 0) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() | or_mask);
    return b;
}

TEST(MldsaAvx2, UniformRejectionIsThePortableFirstPass) {
    REQUIRE_REJECTION_KERNELS();
    auto kernel = [](std::int32_t* out, const std::uint8_t* buf) {
        return mldsa_rej_uniform_avx2(out, buf, mldsa_rej_index_table.data());
    };
    // 840 bytes whose candidate i is accepted (a distinct value below q) where `accept` says so
    // and refused (all ones) elsewhere.
    auto stream = [](auto accept) {
        std::vector<std::uint8_t> b(840);
        for (int i = 0; i < 280; ++i) {
            const std::uint32_t v = accept(i) ? static_cast<std::uint32_t>(i) * 7919u % Q : 0xFFFFFFu;
            for (int k = 0; k < 3; ++k)
                b[static_cast<std::size_t>(3 * i + k)] = static_cast<std::uint8_t>(v >> (8 * k));
        }
        return b;
    };
    const struct {
        std::vector<std::uint8_t> in;
        unsigned count;
    } cases[] = {
        {std::vector<std::uint8_t>(840, 0xFF), 0},
        // The 249th arrives in the vector loop, which stops; the tail reads on from candidate 256.
        {stream([](int i) { return i <= 248 || i == 250 || i == 252 || i == 260 || i == 270; }), 253},
        {stream([](int i) { return i < 249; }), 249},
        // The loop runs out of whole loads below 249: the last 24 bytes go to the tail.
        {stream([](int i) { return i % 4 == 0; }), 70},
        {stream([](int i) { return i >= 200; }), 80},
        {stream([](int i) { return i % 4 != 0 && i != 279; }), 209},
    };
    for (const auto& c : cases) {
        const sampled got = run_sampler(kernel, c.in);
        expect_same_sampling(got, run_sampler(mldsa_rej_uniform_first_portable, c.in), "uniform");
        EXPECT_EQ(got.count, c.count);
    }
    std::mt19937 rng(23);
    for (int i = 0; i < 8; ++i) {
        const std::vector<std::uint8_t> in = random_bytes(rng, 840);
        expect_same_sampling(run_sampler(kernel, in), run_sampler(mldsa_rej_uniform_first_portable, in), "random");
    }
    // All accepted: 256 from the first 768 bytes; the bytes after them are never used.
    std::vector<std::uint8_t> all(840, 0x00);
    std::fill(all.begin() + 768, all.end(), 0x11);
    const sampled s = run_sampler(kernel, all);
    ASSERT_EQ(s.count, 256u);
    for (int i = 0; i < MLDSA_N; ++i) ASSERT_EQ(s.out[i], 0) << i;
}

TEST(MldsaAvx2, BoundedRejectionIsThePortableOne) {
    REQUIRE_REJECTION_KERNELS();
    const struct {
        std::size_t bytes;
        unsigned (*kernel)(std::int32_t*, const std::uint8_t*, const mldsa_rej_index_entry*);
        unsigned (*portable)(std::int32_t*, const std::uint8_t*);
        std::uint8_t none_accepted;  // a byte both of whose halves are refused
    } etas[] = {{136, mldsa_rej_eta2_avx2, mldsa_rej_eta2_portable, 0xFF},
                {272, mldsa_rej_eta4_avx2, mldsa_rej_eta4_portable, 0x99}};
    std::mt19937 rng(2);
    for (const auto& e : etas) {
        auto kernel = [&e](std::int32_t* out, const std::uint8_t* buf) {
            return e.kernel(out, buf, mldsa_rej_index_table.data());
        };
        std::vector<std::vector<std::uint8_t>> inputs = {std::vector<std::uint8_t>(e.bytes, e.none_accepted),
                                                         std::vector<std::uint8_t>(e.bytes, 0x00)};
        // Every byte value at every position class.
        std::vector<std::uint8_t> every(e.bytes);
        for (int start = 0; start < 256; start += static_cast<int>(e.bytes)) {
            for (std::size_t i = 0; i < e.bytes; ++i) every[i] = static_cast<std::uint8_t>(start + static_cast<int>(i));
            inputs.push_back(every);
        }
        for (int i = 0; i < 8; ++i) inputs.push_back(random_bytes(rng, e.bytes));
        for (const auto& in : inputs) {
            expect_same_sampling(run_sampler(kernel, in), run_sampler(e.portable, in), "bounded");
        }
        EXPECT_EQ(run_sampler(kernel, inputs[0]).count, 0u) << e.bytes;
    }
}

}  // namespace
}  // namespace qel::lc
