// The edwards25519 entry points keep the System V contract: callee-saved registers and the stack
// pointer survive the call. n25519_reduce_512 takes a limb count where the check passes a pointer;
// it saves and restores the same registers with the same code as n25519_madd.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "crypto/asm/asm.h"
#include "crypto/asm/tests/cpu_support.h"

extern "C" __attribute__((visibility("hidden"))) int qel_lc_asm_test_clobbered_registers(
    void (*fn)(void*, const void*, const void*), void* out, const void* a, const void* b);

namespace qel::lc::testing {
namespace {

using entry = void (*)(void*, const void*, const void*);

template <typename F>
entry as_entry(F fn) {
    return reinterpret_cast<entry>(reinterpret_cast<void (*)()>(fn));
}

TEST(Ed25519Abi, EntryPointsPreserveCalleeSavedRegisters) {
    struct row {
        const char* name;
        entry fn;
        bool needs_adx;
    };
    // Four-argument kernels get the checker's b also as their fourth argument (it stays in rcx).
    const row rows[] = {
        {"x25519_scalarmul_base_adx", as_entry(qel_lc_x25519_scalarmul_base_adx), true},
        {"x25519_scalarmul_base_plain", as_entry(qel_lc_x25519_scalarmul_base_plain), false},
        {"ed25519_scalarmul_base_adx", as_entry(qel_lc_ed25519_scalarmul_base_adx), true},
        {"ed25519_scalarmul_base_plain", as_entry(qel_lc_ed25519_scalarmul_base_plain), false},
        {"ed25519_scalarmul_double_adx", as_entry(qel_lc_ed25519_scalarmul_double_adx), true},
        {"ed25519_scalarmul_double_plain", as_entry(qel_lc_ed25519_scalarmul_double_plain), false},
        {"ed25519_decode_point_adx", as_entry(qel_lc_ed25519_decode_point_adx), true},
        {"ed25519_decode_point_plain", as_entry(qel_lc_ed25519_decode_point_plain), false},
        {"ed25519_encode_point", as_entry(qel_lc_ed25519_encode_point), false},
        {"n25519_madd_adx", as_entry(qel_lc_n25519_madd_adx), true},
        {"n25519_madd_plain", as_entry(qel_lc_n25519_madd_plain), false},
    };
    for (const row& r : rows) {
        if (r.needs_adx && !cpu_has_bmi2_adx()) {
            continue;
        }
        alignas(8) std::array<uint8_t, 64> out{}, a{}, b{};
        a[0] = 9;
        b[0] = 5;
        // bit 0 rbx, 1 rbp, 2-5 r12-r15, 6 the stack pointer
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers(r.fn, out.data(), a.data(), b.data()), 0)
            << r.name;
    }
}

}  // namespace
}  // namespace qel::lc::testing
