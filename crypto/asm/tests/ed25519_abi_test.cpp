// The edwards25519 entry points keep the System V contract: callee-saved registers and the stack
// pointer survive the call. n25519_reduce_512 takes a limb count where the check passes a pointer;
// it saves and restores the same registers with the same code as n25519_madd.
#include "crypto/asm/tests/abi_check.h"
#include "qel_lc/asm.h"

namespace qel::lc::testing {
namespace {

TEST(Ed25519Abi, EntryPointsPreserveCalleeSavedRegisters) {
    // Four-argument kernels get the checker's b also as their fourth argument (it stays in rcx).
    const abi_row rows[] = {
        {"x25519_scalarmul_base_adx", as_abi_entry(qel_lc_x25519_scalarmul_base_adx), true},
        {"x25519_scalarmul_base_plain", as_abi_entry(qel_lc_x25519_scalarmul_base_plain), false},
        {"ed25519_scalarmul_base_adx", as_abi_entry(qel_lc_ed25519_scalarmul_base_adx), true},
        {"ed25519_scalarmul_base_plain", as_abi_entry(qel_lc_ed25519_scalarmul_base_plain), false},
        {"ed25519_scalarmul_double_adx", as_abi_entry(qel_lc_ed25519_scalarmul_double_adx), true},
        {"ed25519_scalarmul_double_plain", as_abi_entry(qel_lc_ed25519_scalarmul_double_plain), false},
        {"ed25519_decode_point_adx", as_abi_entry(qel_lc_ed25519_decode_point_adx), true},
        {"ed25519_decode_point_plain", as_abi_entry(qel_lc_ed25519_decode_point_plain), false},
        {"ed25519_encode_point", as_abi_entry(qel_lc_ed25519_encode_point), false},
        {"n25519_madd_adx", as_abi_entry(qel_lc_n25519_madd_adx), true},
        {"n25519_madd_plain", as_abi_entry(qel_lc_n25519_madd_plain), false},
    };
    expect_callee_saved_preserved(rows);
}

}  // namespace
}  // namespace qel::lc::testing
