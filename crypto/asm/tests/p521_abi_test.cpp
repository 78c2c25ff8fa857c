// Every P-521 entry point keeps the callee-saved registers and the stack pointer of the System V
// contract, in both members.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "crypto/asm/tests/abi_check.h"
#include "crypto/asm/tests/p521_test_support.h"

namespace qel::lc::testing::p521 {
namespace {

TEST(P521Abi, CalleeSavedRegistersSurviveEveryEntryPoint) {
    // Lists every P-521 entry point except the repeated doublings, each with whether it needs
    // BMI2/ADX.
    const abi_row rows[] = {
        {"p521_add", as_abi_entry(qel_lc_p521_add), false},
        {"p521_sub", as_abi_entry(qel_lc_p521_sub), false},
        {"p521_neg", as_abi_entry(qel_lc_p521_neg), false},
        {"p521_felem_from_le_bytes", as_abi_entry(qel_lc_p521_felem_from_le_bytes), false},
        {"p521_felem_to_le_bytes", as_abi_entry(qel_lc_p521_felem_to_le_bytes), false},
        {"p521_inv", as_abi_entry(qel_lc_p521_inv), false},
        {"p521_mul_adx", as_abi_entry(qel_lc_p521_mul_adx), true},
        {"p521_mul_plain", as_abi_entry(qel_lc_p521_mul_plain), false},
        {"p521_sqr_adx", as_abi_entry(qel_lc_p521_sqr_adx), true},
        {"p521_sqr_plain", as_abi_entry(qel_lc_p521_sqr_plain), false},
        {"p521_point_double_adx", as_abi_entry(qel_lc_p521_point_double_adx), true},
        {"p521_point_double_plain", as_abi_entry(qel_lc_p521_point_double_plain), false},
        {"p521_point_add_adx", as_abi_entry(qel_lc_p521_point_add_adx), true},
        {"p521_point_add_plain", as_abi_entry(qel_lc_p521_point_add_plain), false},
        {"p521_point_add_affine_adx", as_abi_entry(qel_lc_p521_point_add_affine_adx), true},
        {"p521_point_add_affine_plain", as_abi_entry(qel_lc_p521_point_add_affine_plain), false},
        {"p521_point_add_public_adx", as_abi_entry(qel_lc_p521_point_add_public_adx), true},
        {"p521_point_add_public_plain", as_abi_entry(qel_lc_p521_point_add_public_plain), false},
        {"p521_point_add_affine_public_adx", as_abi_entry(qel_lc_p521_point_add_affine_public_adx), true},
        {"p521_point_add_affine_public_plain", as_abi_entry(qel_lc_p521_point_add_affine_public_plain), false},
        {"p521_scalarmul_adx", as_abi_entry(qel_lc_p521_scalarmul_adx), true},
        {"p521_scalarmul_plain", as_abi_entry(qel_lc_p521_scalarmul_plain), false},
    };
    for (const abi_row& r : rows) {
        // ADX rows run only where the processor has BMI2 and ADX. The plain rows always run.
        if (r.needs_adx && !cpu_has_bmi2_adx()) continue;
        // room for a 27-limb point in every argument
        alignas(8) std::array<uint64_t, 27> out{}, a{}, b{};
        // Small nonzero first limbs give the field entries inputs other than zero.
        a[0] = 9;
        b[0] = 5;
        // Limb 18 starts the third nine-limb coordinate, so b read as a point has a Z of 1 rather
        // than the all-zero infinity.
        b[18] = 1;
        // bit 0 rbx, 1 rbp, 2-5 r12-r15, 6 the stack pointer
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers(r.fn, out.data(), a.data(), b.data()), 0) << r.name;
    }
}

// The repeated doubling takes a count as its third argument.
TEST(P521Abi, CalleeSavedRegistersSurviveTheRepeatedDoubling) {
    // The same 27-limb layout: in has X limb 0 set to 9 and a Z of 1.
    std::array<uint64_t, 27> out{}, in{};
    in[0] = 9;
    in[18] = 1;
    const abi_row rows[] = {
        {"p521_point_double_n_adx", as_abi_entry(qel_lc_p521_point_double_n_adx), true},
        {"p521_point_double_n_plain", as_abi_entry(qel_lc_p521_point_double_n_plain), false},
        {"p521_point_double_n_public_adx", as_abi_entry(qel_lc_p521_point_double_n_public_adx), true},
        {"p521_point_double_n_public_plain", as_abi_entry(qel_lc_p521_point_double_n_public_plain), false},
    };
    // The helper passes a count as the third argument to each row's entry.
    expect_repeated_doubling_preserves_callee_saved(rows, out.data(), in.data());
}

// The clearing point entries leave no point on the stack; their public twins leave their frames.
TEST(P521Abi, ClearingPointEntriesLeaveNoPointOnTheStack) {
    std::mt19937_64 rng(3);
    const clearing_entry_pair pairs[] = QEL_LC_CLEARING_POINT_ENTRIES(p521);
    // 27 is the limb count of one P-521 point, three coordinates of nine limbs.
    expect_point_entries_clear_their_frames<27>(pairs, random_point(rng), random_point(rng));
}

}  // namespace
}  // namespace qel::lc::testing::p521
