// P-256 variable-point scalar multiplication with the two members of the assembly kernel.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "crypto/asm/tests/cpu_support.h"
#include "qel_lc/asm.h"

namespace {

// 2G in Jacobian Montgomery form (Z = Montgomery 1); any point of the curve does.
constexpr std::array<uint64_t, 12> point{0x79e730d418a9143c, 0x75ba95fc5fedb601, 0x79fb732b77622510,
                                         0x18905f76a53755c6, 0xddf25357ce95560a, 0x8b4ab8e4ba19e45c,
                                         0xd2e88688dd21f325, 0x8571ff1825885d85, 0x0000000000000001,
                                         0xffffffff00000000, 0xffffffffffffffff, 0x00000000fffffffe};

template <void (*kernel)(uint64_t*, const uint64_t*, const uint64_t*)>
void p256_kernel(benchmark::State& state, bool needs_adx) {
    if (needs_adx && !qel::lc::testing::cpu_has_bmi2_adx()) {
        state.SkipWithError("the processor lacks BMI2/ADX");
        return;
    }
    const std::array<uint64_t, 4> k{0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98ec4e6c89};
    std::array<uint64_t, 12> out{};
    for (auto _ : state) {
        kernel(out.data(), k.data(), point.data());
        benchmark::DoNotOptimize(out);
    }
}

void p256_adx(benchmark::State& state) { p256_kernel<qel::lc::p256_scalarmul_adx>(state, true); }
void p256_plain(benchmark::State& state) { p256_kernel<qel::lc::p256_scalarmul_plain>(state, false); }
BENCHMARK(p256_adx)->Name("p256_scalarmul/adx");
BENCHMARK(p256_plain)->Name("p256_scalarmul/plain");

}  // namespace
