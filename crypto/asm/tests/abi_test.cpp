// Every entry point keeps the System V contract: callee-saved registers and the stack pointer
// survive the call.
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

TEST(AsmAbi, EntryPointsPreserveCalleeSavedRegisters) {
    struct row {
        const char* name;
        entry fn;
        bool needs_adx;
    };
    const row rows[] = {
        {"x25519_scalarmul_adx", as_entry(qel_lc_x25519_scalarmul_adx), true},
        {"x25519_scalarmul_plain", as_entry(qel_lc_x25519_scalarmul_plain), false},
        {"fe25519_neg", as_entry(qel_lc_fe25519_neg), false},
    };
    for (const row& r : rows) {
        if (r.needs_adx && !cpu_has_bmi2_adx()) {
            continue;
        }
        alignas(8) std::array<uint8_t, 32> out{}, a{}, b{};
        a[0] = 9;
        b[0] = 5;
        // bit 0 rbx, 1 rbp, 2-5 r12-r15, 6 the stack pointer
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers(r.fn, out.data(), a.data(), b.data()), 0)
            << r.name;
    }
}

}  // namespace
}  // namespace qel::lc::testing
