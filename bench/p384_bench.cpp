// P-384 variable-point scalar multiplication with the two members of the assembly kernel.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "qel_lc/asm.h"
#include "crypto/asm/tests/cpu_support.h"

namespace {

// The base point G in Jacobian Montgomery form (Z = Montgomery 1); any point of the curve does.
constexpr std::array<uint64_t, 18> g{0x3dd0756649c0b528,
                                     0x20e378e2a0d6ce38,
                                     0x879c3afc541b4d6e,
                                     0x6454868459a30eff,
                                     0x812ff723614ede2b,
                                     0x4d3aadc2299e1513,
                                     0x23043dad4b03a4fe,
                                     0xa1bfa8bf7bb4a9ac,
                                     0x8bade7562e83b050,
                                     0xc6c3521968f4ffd9,
                                     0xdd8002263969a840,
                                     0x2b78abc25a15c5e9,
                                     0xffffffff00000001,
                                     0x00000000ffffffff,
                                     1,
                                     0,
                                     0,
                                     0};

// The scalar of the OpenSSL side (openssl_p384_bench.cpp), little-endian limbs.
constexpr std::array<uint64_t, 6> scalar{0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0,
                                         0x082efa98ec4e6c89, 0x452821e638d01377, 0x3e5466cf34e90c6c};

// The kernel arrives as a function pointer from BENCHMARK_CAPTURE, together with whether it needs
// BMI2/ADX, so both members share this one loop.
void p384_member(benchmark::State& state, void (*kernel)(uint64_t*, const uint64_t*, const uint64_t*), bool needs_adx) {
    if (needs_adx && !qel::lc::testing::cpu_has_bmi2_adx()) {
        state.SkipWithError("the processor lacks BMI2/ADX");
        return;
    }
    // Eighteen words, the same layout as g: three coordinates of six 64-bit limbs.
    std::array<uint64_t, 18> out{};
    for (auto _ : state) {
        // Every pass multiplies the same fixed scalar and point and overwrites out, so only the
        // kernel's time differs between rows.
        kernel(out.data(), scalar.data(), g.data());
        benchmark::DoNotOptimize(out);
    }
}

// Name replaces the name BENCHMARK_CAPTURE builds from the captured label, so these rows read
// p384_scalarmul/adx and /plain next to p384_scalarmul/openssl from openssl_p384_bench.cpp.
BENCHMARK_CAPTURE(p384_member, adx, qel::lc::p384_scalarmul_adx, true)->Name("p384_scalarmul/adx");
// The plain member passes false, so the instruction check is skipped for it.
BENCHMARK_CAPTURE(p384_member, plain, qel::lc::p384_scalarmul_plain, false)->Name("p384_scalarmul/plain");

}  // namespace
