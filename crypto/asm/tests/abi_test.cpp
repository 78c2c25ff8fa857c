// Every entry point keeps the System V contract: callee-saved registers and the stack pointer
// survive the call.
#include "crypto/asm/tests/abi_check.h"
#include "qel_lc/asm.h"

namespace qel::lc::testing {
namespace {

TEST(AsmAbi, EntryPointsPreserveCalleeSavedRegisters) {
    const abi_row rows[] = {
        {"x25519_scalarmul_adx", as_abi_entry(qel_lc_x25519_scalarmul_adx), true},
        {"x25519_scalarmul_plain", as_abi_entry(qel_lc_x25519_scalarmul_plain), false},
        {"fe25519_neg", as_abi_entry(qel_lc_fe25519_neg), false},
    };
    expect_callee_saved_preserved(rows);
}

}  // namespace
}  // namespace qel::lc::testing
