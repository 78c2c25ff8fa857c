// P-256 variable-point scalar multiplication with the two members of the assembly kernel.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "crypto/asm/tests/cpu_support.h"
#include "crypto/asm/tests/kernel_points.h"
#include "qel_lc/asm.h"

namespace {

using qel::lc::testing::p256_base_point;

// The kernel is a template argument, so each instantiation calls its member directly; the output
// holds twelve 64-bit words, three times the four limbs of the scalar.
template <void (*kernel)(uint64_t*, const uint64_t*, const uint64_t*)>
void p256_kernel(benchmark::State& state, bool needs_adx) {
    // The check comes before the loop, so a processor without BMI2/ADX reports a skipped row
    // instead of running the ADX member.
    if (needs_adx && !qel::lc::testing::cpu_has_bmi2_adx()) {
        state.SkipWithError("the processor lacks BMI2/ADX");
        return;
    }
    const std::array<uint64_t, 4> k{0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98ec4e6c89};
    std::array<uint64_t, 12> out{};
    for (auto _ : state) {
        kernel(out.data(), k.data(), p256_base_point.data());
        benchmark::DoNotOptimize(out);
    }
}

void p256_adx(benchmark::State& state) { p256_kernel<qel::lc::p256_scalarmul_adx>(state, true); }
// The plain member has no instruction check.
void p256_plain(benchmark::State& state) { p256_kernel<qel::lc::p256_scalarmul_plain>(state, false); }
BENCHMARK(p256_adx)->Name("p256_scalarmul/adx");
BENCHMARK(p256_plain)->Name("p256_scalarmul/plain");

}  // namespace
