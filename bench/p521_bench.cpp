// P-521 variable-point scalar multiplication with the two members of the assembly kernel and the
// AVX-512 IFMA member.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "qel_lc/asm.h"
#include "crypto/asm/tests/cpu_support.h"
#include "crypto/asm/tests/kernel_points.h"

namespace {

using qel::lc::testing::p521_base_point;

// The scalar of the OpenSSL side (openssl_p521_bench.cpp), little-endian limbs.
constexpr std::array<uint64_t, 9> scalar{0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0,
                                         0x082efa98ec4e6c89, 0x452821e638d01377, 0xbe5466cf34e90c6c,
                                         0xc0ac29b7c97c50dd, 0x3f84d5b5b5470917, 0x123};

// Each member brings its own predicate for the instructions it needs, rather than a flag, because
// the IFMA and ADX members test different processor features.
void p521_member(benchmark::State& state, void (*kernel)(uint64_t*, const uint64_t*, const uint64_t*),
                 bool (*runnable)()) {
    if (!runnable()) {
        state.SkipWithError("the processor lacks the member's instructions");
        return;
    }
    // Twenty-seven words hold three coordinates of nine limbs; the scalar's top limb 0x123 has
    // nine bits, so the scalar spans 8 × 64 + 9 = 521 bits.
    std::array<uint64_t, 27> out{};
    for (auto _ : state) {
        kernel(out.data(), scalar.data(), p521_base_point.data());
        benchmark::DoNotOptimize(out);
    }
}

// The predicate for the plain member, which never skips.
bool always() { return true; }

// Rows are registered in this order, IFMA first, and each is named to pair with
// p521_scalarmul/openssl.
BENCHMARK_CAPTURE(p521_member, ifma, qel::lc::p521_scalarmul_ifma, qel::lc::testing::cpu_has_avx512ifma)
    ->Name("p521_scalarmul/ifma");
BENCHMARK_CAPTURE(p521_member, adx, qel::lc::p521_scalarmul_adx, qel::lc::testing::cpu_has_bmi2_adx)
    ->Name("p521_scalarmul/adx");
BENCHMARK_CAPTURE(p521_member, plain, qel::lc::p521_scalarmul_plain, always)->Name("p521_scalarmul/plain");

}  // namespace
