// The dispatching P-256 kernels: OpenSSL 3 as the reference for the field, order and point
// arithmetic, the table selects at every index edge, the variable-time inverse against
// BN_mod_inverse, and each body (forced through the capability mask) against the others.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crypto/asm/tests/abi_check.h"
#include "crypto/asm/tests/openssl_oracle.h"
#include "crypto/asm/tests/p256_test_support.h"
#include "crypto/cpu/cpu.h"
#include "crypto/test_support/cpu_masks.h"
#include "qel_lc/asm.h"

namespace qel::lc::testing {
namespace {

using namespace p256;
using affine = std::array<uint64_t, 8>;

// The tests rely on one_mont acting as 1 in Montgomery form: a Montgomery product with it leaves a
// value unchanged (checked in the field test), and it is the Z the mixed add writes for a point at
// infinity.
constexpr fe one_mont = c;

// The oracle's Montgomery product is canonical mod n, so the result lies in [0, n) whatever
// 256-bit value random_fe yields.
fe random_below_n(std::mt19937_64& rng) { return oracle_montmul_mod(random_fe(rng), one_mont, n); }

// Gives the eight-limb layout p256_point_add_affine takes: X in Montgomery form in limbs 0-3, Y in
// 4-7.
affine to_affine_limbs(const p256_affine& a) {
    affine out{};
    // Infinity stays all zero, which the mixed add reads as an absent second point
    // (PointSpecialCases checks that it then returns the first point).
    if (!a.infinity) {
        const fe x = oracle_p256_to_mont(a.x), y = oracle_p256_to_mont(a.y);
        std::copy(x.begin(), x.end(), out.begin());
        std::copy(y.begin(), y.end(), out.begin() + 4);
    }
    return out;
}

// Runs the body that a capability mask leaves: the mask narrows the live vector for the scope.
class scoped_mask final {
public:
    // Clears `cleared` from the vector; nothing when it is empty.
    explicit scoped_mask(const std::vector<cpu::feature>& cleared) {
        // The previous value is saved whether or not a mask is applied, so the destructor can
        // restore it either way.
        if (const char* value = std::getenv("OPENSSL_ia32cap")) m_saved = value;
        if (!cleared.empty()) {
            setenv("OPENSSL_ia32cap", clearing_mask(cleared).c_str(), 1);
            // Setting the variable alone changes nothing already detected; detection runs again so
            // the kernels dispatch under the narrowed vector.
            cpu_capabilities_detect();
        }
    }
    // Restores or unsets the variable, then detects again, so later tests run with the vector as
    // it was before.
    ~scoped_mask() {
        if (m_saved) {
            setenv("OPENSSL_ia32cap", m_saved->c_str(), 1);
        } else {
            unsetenv("OPENSSL_ia32cap");
        }
        cpu_capabilities_detect();
    }
    // Not copyable: each saved value must be restored, and detection re-run, exactly once.
    scoped_mask(const scoped_mask&) = delete;
    scoped_mask& operator=(const scoped_mask&) = delete;

private:
    // nullopt records that the variable was unset, so the destructor unsets it rather than leaving
    // any value behind.
    std::optional<std::string> m_saved;
};

// Clears BMI2 (MULX) and ADX (ADCX/ADOX), the mask the arithmetic kernels are tested under;
// no_avx2 is the one for the table selects.
const std::vector<cpu::feature> no_mulx = {cpu::feature::bmi2, cpu::feature::adx};
const std::vector<cpu::feature> no_avx2 = {cpu::feature::avx2};

// Runs check under the detected vector and under the mask; check returns the outputs, which must
// agree between the two bodies.
template <typename Result>
void on_both_bodies(const std::vector<cpu::feature>& cleared, const std::function<Result()>& check) {
    const Result detected = check();
    Result masked{};
    {
        scoped_mask scope(cleared);
        // Failures inside the masked run are labelled with the mask string.
        SCOPED_TRACE(clearing_mask(cleared));
        // On a CPU that already lacks these features, both runs use one body and the comparison
        // below is trivially equal; this check still confirms the mask took effect.
        for (const cpu::feature f : cleared) EXPECT_FALSE(cpu::has(f)) << "the mask did not reach the vector";
        masked = check();
    }
    // Beyond each run matching the oracle, the two bodies must agree on every pushed output.
    EXPECT_EQ(detected, masked) << "the bodies differ";
}

TEST(P256Kernels, FieldArithmeticMatchesTheOracle) {
    on_both_bodies<std::vector<fe>>(no_mulx, [] {
        std::mt19937_64 rng(1);
        std::vector<fe> outputs;
        // Edge values plus 16 random ones; every ordered pair goes through montmul, giving 21 * 21
        // products.
        std::vector<fe> values{zero, one, one_mont, minus(p, 1), minus(p, 2)};
        for (int i = 0; i < 16; ++i) values.push_back(random_canonical(rng));
        for (const fe& a : values) {
            for (const fe& b : values) {
                fe r{};
                p256_montmul(r.data(), a.data(), b.data());
                EXPECT_EQ(r, oracle_p256_montmul(a, b));
                outputs.push_back(r);
            }
            fe r{};
            p256_montsqr(r.data(), a.data());
            // A square must equal the general Montgomery product of a with itself.
            EXPECT_EQ(r, oracle_p256_montmul(a, a));
            p256_field_neg(r.data(), a.data());
            // The oracle computes -1 * a + 0 * 0 mod p, i.e. the canonical negation.
            EXPECT_EQ(r, oracle_p256_lincomb(-1, a, 0, zero));
            outputs.push_back(r);
            // 1 takes a value out of Montgomery form, one_mont keeps it; r may be an input
            fe in_place = a;
            // The output pointer aliases the first input, so the kernel must tolerate in-place
            // use.
            p256_montmul(in_place.data(), in_place.data(), one_mont.data());
            EXPECT_EQ(in_place, a);
            // A product with plain 1 yields a * 2^-256 mod p; mapping it back into Montgomery form
            // must recover a.
            p256_montmul(r.data(), a.data(), one.data());
            EXPECT_EQ(oracle_p256_to_mont(r), a);
        }
        fe r{};
        // Negation stays canonical: -0 gives 0, not p, and -1 gives p - 1.
        p256_field_neg(r.data(), zero.data());
        EXPECT_EQ(r, zero);
        p256_field_neg(r.data(), one.data());
        EXPECT_EQ(r, minus(p, 1));
        return outputs;
    });
}

TEST(P256Kernels, OrderArithmeticMatchesTheOracle) {
    on_both_bodies<std::vector<fe>>(no_mulx, [] {
        std::mt19937_64 rng(2);
        std::vector<fe> outputs;
        // Edge values are 0, 1, n - 1 and n - 2, with twelve random values below n added.
        std::vector<fe> values{zero, one, minus(n, 1), minus(n, 2)};
        for (int i = 0; i < 12; ++i) values.push_back(random_below_n(rng));
        for (const fe& a : values) {
            for (const fe& b : values) {
                fe r{};
                p256_order_montmul(r.data(), a.data(), b.data());
                EXPECT_EQ(r, oracle_montmul_mod(a, b, n));
                outputs.push_back(r);
            }
            // count 1 is one product; count k is k of them
            fe once{}, squared{}, five{};
            // A count of 1 performs exactly one squaring, the same as order_montmul(a, a).
            p256_order_montsqr_n(once.data(), a.data(), 1);
            p256_order_montmul(squared.data(), a.data(), a.data());
            EXPECT_EQ(once, squared);
            fe expected = a;
            // Five successive Montgomery squarings mod n; the kernel, run in place with count 5,
            // must match.
            for (int i = 0; i < 5; ++i) expected = oracle_montmul_mod(expected, expected, n);
            five = a;
            p256_order_montsqr_n(five.data(), five.data(), 5);
            EXPECT_EQ(five, expected);
            outputs.push_back(five);
        }
        return outputs;
    });
}

TEST(P256Kernels, PointArithmeticMatchesTheOracle) {
    on_both_bodies<std::vector<point>>(no_mulx, [] {
        std::mt19937_64 rng(3);
        std::vector<point> outputs;
        for (int i = 0; i < 12; ++i) {
            const point a = random_point(rng), b = random_point(rng);
            // Jacobian coordinates are not unique, so results are compared by the affine point
            // they stand for.
            const p256_affine pa = oracle_p256_from_jacobian(a), pb = oracle_p256_from_jacobian(b);
            point r{};
            p256_point_double(r.data(), a.data());
            EXPECT_EQ(oracle_p256_from_jacobian(r), oracle_p256_add(pa, pa));
            outputs.push_back(r);
            p256_point_add(r.data(), a.data(), b.data());
            EXPECT_EQ(oracle_p256_from_jacobian(r), oracle_p256_add(pa, pb));
            outputs.push_back(r);
            const affine b_affine = to_affine_limbs(pb);
            // The second operand goes in as Montgomery affine limbs and must give the same sum as
            // the general add.
            p256_point_add_affine(r.data(), a.data(), b_affine.data());
            EXPECT_EQ(oracle_p256_from_jacobian(r), oracle_p256_add(pa, pb));
            outputs.push_back(r);
            point in_place = a;
            // In-place calls, with the output aliasing the first input, are checked for both add
            // and double.
            p256_point_add(in_place.data(), in_place.data(), b.data());
            EXPECT_EQ(oracle_p256_from_jacobian(in_place), oracle_p256_add(pa, pb));
            in_place = a;
            p256_point_double(in_place.data(), in_place.data());
            EXPECT_EQ(oracle_p256_from_jacobian(in_place), oracle_p256_add(pa, pa));
        }
        return outputs;
    });
}

TEST(P256Kernels, PointSpecialCases) {
    on_both_bodies<std::vector<point>>(no_mulx, [] {
        std::mt19937_64 rng(4);
        std::vector<point> outputs;
        const point a = random_point(rng), b = random_point(rng);
        const p256_affine pa = oracle_p256_from_jacobian(a);
        point a_at_infinity = a;
        // Zeroing Z (limbs 8-11) makes the point infinity while X and Y keep a's nonzero values.
        std::fill(a_at_infinity.begin() + 8, a_at_infinity.end(), 0);
        point r{}, twice{};

        // a + a, also in another representation, is the double bit for bit
        p256_point_double(twice.data(), a.data());
        // Equal inputs must produce the double bit for bit, not merely the same affine point.
        p256_point_add(r.data(), a.data(), a.data());
        EXPECT_EQ(r, twice);
        // The same affine point with a random Z, so equality has to be recognised across
        // representations, not by comparing limbs.
        const point a_again = oracle_p256_to_jacobian(pa, random_canonical(rng));
        p256_point_add(r.data(), a.data(), a_again.data());
        EXPECT_EQ(oracle_p256_from_jacobian(r), oracle_p256_add(pa, pa));
        outputs.push_back(r);
        // a + (-a) is 96 zero bytes
        const point negated = oracle_p256_to_jacobian(oracle_p256_negate(pa), random_canonical(rng));
        p256_point_add(r.data(), a.data(), negated.data());
        // Adding a point's negation yields all twelve limbs zero.
        EXPECT_EQ(r, point{});
        // infinity: b's coordinates unchanged; both at infinity: a's
        p256_point_add(r.data(), a_at_infinity.data(), b.data());
        EXPECT_EQ(r, b);
        p256_point_add(r.data(), b.data(), a_at_infinity.data());
        EXPECT_EQ(r, b);
        point other_infinity = b;
        std::fill(other_infinity.begin() + 8, other_infinity.end(), 0);
        p256_point_add(r.data(), a_at_infinity.data(), other_infinity.data());
        // With both operands at infinity, the first operand's limbs come back, nonzero X and Y
        // included.
        EXPECT_EQ(r, a_at_infinity);
        p256_point_double(r.data(), a_at_infinity.data());
        // Only Z is fixed for the double of infinity; X and Y are left unchecked.
        EXPECT_EQ(coordinate(r, 2), zero);

        // mixed: b all zero returns a; a at infinity returns (X2, Y2, Montgomery 1); a + (-a) has Z
        // = 0
        const affine none{};
        // An all-zero affine operand returns the Jacobian input unchanged.
        p256_point_add_affine(r.data(), a.data(), none.data());
        EXPECT_EQ(r, a);
        const affine b_affine = to_affine_limbs(oracle_p256_from_jacobian(b));
        // With the Jacobian operand at infinity, the result is the affine point lifted with Z =
        // one_mont.
        p256_point_add_affine(r.data(), a_at_infinity.data(), b_affine.data());
        point expected{};
        std::copy(b_affine.begin(), b_affine.end(), expected.begin());
        std::copy(one_mont.begin(), one_mont.end(), expected.begin() + 8);
        EXPECT_EQ(r, expected);
        const affine minus_a = to_affine_limbs(oracle_p256_negate(pa));
        p256_point_add_affine(r.data(), a.data(), minus_a.data());
        // Only Z = 0 is checked for the mixed a + (-a).
        EXPECT_EQ(coordinate(r, 2), zero);
        outputs.push_back(r);
        return outputs;
    });
}

TEST(P256Kernels, SelectsReturnTheIndexedEntryOrZeros) {
    on_both_bodies<std::vector<uint64_t>>(no_avx2, [] {
        std::mt19937_64 rng(5);
        alignas(32) std::array<uint64_t, 16 * 12> jacobian{};
        alignas(32) std::array<uint64_t, 64 * 8> affine_table{};
        for (auto& limb : jacobian) limb = rng();
        for (auto& limb : affine_table) limb = rng();
        std::vector<uint64_t> outputs;
        // Indices are 1-based; 0, anything past 16, and values with high bits set must all give
        // zeros.
        for (uint32_t idx : {0u, 1u, 2u, 7u, 15u, 16u, 17u, 64u, 0x80000001u, 0xffffffffu}) {
            point out{};
            // The prefill means the kernel has to write every limb, zeros included, rather than
            // leave the output untouched.
            out.fill(0x5a);
            p256_select_jacobian(out.data(), jacobian.data(), idx);
            point expected{};
            if (idx >= 1 && idx <= 16) {
                // For example, idx 5 copies limbs 48 to 59 of the table.
                std::copy_n(jacobian.begin() + 12 * (idx - 1), 12, expected.begin());
            }
            EXPECT_EQ(out, expected) << "idx " << idx;
            outputs.insert(outputs.end(), out.begin(), out.end());
        }
        for (uint32_t idx : {0u, 1u, 2u, 3u, 4u, 62u, 63u, 64u, 65u, 0xffffffffu}) {
            affine out{};
            out.fill(0xa5);
            p256_select_affine(out.data(), affine_table.data(), idx);
            affine expected{};
            if (idx >= 1 && idx <= 64) {
                std::copy_n(affine_table.begin() + 8 * (idx - 1), 8, expected.begin());
            }
            EXPECT_EQ(out, expected) << "idx " << idx;
            outputs.insert(outputs.end(), out.begin(), out.end());
        }
        return outputs;
    });
}

TEST(P256Kernels, VariableTimeInverseMatchesBnModInverse) {
    std::mt19937_64 rng(6);
    std::vector<fe> moduli{n, p};
    for (int i = 0; i < 4; ++i) {
        fe m = random_fe(rng);
        // Forcing the low bit makes each random modulus odd.
        m[0] |= 1;
        moduli.push_back(m);
    }
    for (const fe& m : moduli) {
        fe out{7, 7, 7, 7};
        // a = 0 has no inverse; the call reports false and leaves the output as it was.
        EXPECT_FALSE(p256_order_inverse_vartime(out.data(), zero.data(), m.data()));
        EXPECT_EQ(out, (fe{7, 7, 7, 7}));  // untouched
        EXPECT_TRUE(p256_order_inverse_vartime(out.data(), one.data(), m.data()));
        EXPECT_EQ(out, one);
        const fe m_minus_1 = minus(m, 1);
        // m - 1 is -1 mod m and is its own inverse.
        EXPECT_TRUE(p256_order_inverse_vartime(out.data(), m_minus_1.data(), m.data()));
        EXPECT_EQ(out, m_minus_1);
        for (int i = 0; i < 16; ++i) {
            // A random modulus may share a factor with a, so OpenSSL may also find no inverse.
            const fe a = oracle_montmul_mod(random_fe(rng), one_mont, m);  // some value below m
            const std::optional<fe> expected = oracle_mod_inverse(a, m);
            const bool found = p256_order_inverse_vartime(out.data(), a.data(), m.data());
            // ASSERT rather than EXPECT, so *expected is never read when the oracle found none.
            ASSERT_EQ(found, expected.has_value());
            if (found) {
                EXPECT_EQ(out, *expected);
            }
        }
    }
    // an even modulus is refused, m = 0 included, rather than run the halvings wrongly
    for (const fe& even : {zero, fe{2, 0, 0, 0}, minus(n, 1)}) {
        fe out{7, 7, 7, 7};
        EXPECT_FALSE(p256_order_inverse_vartime(out.data(), one.data(), even.data()));
        EXPECT_EQ(out, (fe{7, 7, 7, 7}));
    }
    // a sharing a factor with m: no inverse
    const fe m = {3, 0, 0, uint64_t{3} << 60};  // 3 (2^252 + 1)
    for (const fe& a : {fe{3, 0, 0, 0}, fe{6, 0, 0, 0}, fe{0, 0, 0, uint64_t{3} << 59}}) {
        fe out{};
        EXPECT_FALSE(p256_order_inverse_vartime(out.data(), a.data(), m.data()));
    }
}

TEST(P256Kernels, EntryPointsPreserveCalleeSavedRegisters) {
    std::mt19937_64 rng(7);
    const point a = random_point(rng), b = random_point(rng);
    alignas(32) std::array<uint64_t, 64 * 8> table{};
    const std::pair<const char*, abi_entry> rows[] = {
        {"p256_montmul", as_abi_entry(qel_lc_p256_montmul)},
        {"p256_montsqr", as_abi_entry(qel_lc_p256_montsqr)},
        {"p256_field_neg", as_abi_entry(qel_lc_p256_field_neg)},
        {"p256_order_montmul", as_abi_entry(qel_lc_p256_order_montmul)},
        {"p256_point_double", as_abi_entry(qel_lc_p256_point_double)},
        {"p256_point_add", as_abi_entry(qel_lc_p256_point_add)},
        {"p256_point_add_affine", as_abi_entry(qel_lc_p256_point_add_affine)},
    };
    for (const std::vector<cpu::feature>& mask : {std::vector<cpu::feature>{}, no_mulx}) {
        scoped_mask scope(mask);
        for (const auto& [name, fn] : rows) {
            point out{};
            // bit 0 rbx, 1 rbp, 2-5 r12-r15, 6 the stack pointer
            EXPECT_EQ(qel_lc_asm_test_clobbered_registers(fn, out.data(), a.data(), b.data()), 0) << name;
        }
        point out{};
        // The third argument of montsqr_n is the count, here 3, passed in the pointer slot.
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers(as_abi_entry(qel_lc_p256_order_montsqr_n), out.data(), a.data(),
                                                      reinterpret_cast<const void*>(3)),
                  0);
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers(as_abi_entry(qel_lc_p256_order_inverse_vartime), out.data(),
                                                      one.data(), n.data()),
                  0);
    }
    // The selects dispatch on AVX2, so they are checked under that mask; index 2 is passed in the
    // pointer slot, and a 12-limb output covers both entry sizes.
    for (const std::vector<cpu::feature>& mask : {std::vector<cpu::feature>{}, no_avx2}) {
        scoped_mask scope(mask);
        point out{};
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers(as_abi_entry(qel_lc_p256_select_jacobian), out.data(),
                                                      table.data(), reinterpret_cast<const void*>(2)),
                  0);
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers(as_abi_entry(qel_lc_p256_select_affine), out.data(), table.data(),
                                                      reinterpret_cast<const void*>(2)),
                  0);
    }
}

}  // namespace
}  // namespace qel::lc::testing
