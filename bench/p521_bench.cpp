// P-521 variable-point scalar multiplication with the two members of the assembly kernel.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "qel_lc/asm.h"
#include "crypto/asm/tests/cpu_support.h"

namespace {

// The base point G in Jacobian form (Z = 1); any point of the curve does.
constexpr std::array<uint64_t, 27> g{0xf97e7e31c2e5bd66,
                                     0x3348b3c1856a429b,
                                     0xfe1dc127a2ffa8de,
                                     0xa14b5e77efe75928,
                                     0xf828af606b4d3dba,
                                     0x9c648139053fb521,
                                     0x9e3ecb662395b442,
                                     0x858e06b70404e9cd,
                                     0x00000000000000c6,
                                     0x88be94769fd16650,
                                     0x353c7086a272c240,
                                     0xc550b9013fad0761,
                                     0x97ee72995ef42640,
                                     0x17afbd17273e662c,
                                     0x98f54449579b4468,
                                     0x5c8a5fb42c7d1bd9,
                                     0x39296a789a3bc004,
                                     0x0000000000000118,
                                     1,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0};

// The scalar of the OpenSSL side (openssl_p521_bench.cpp), little-endian limbs.
constexpr std::array<uint64_t, 9> scalar{0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0,
                                         0x082efa98ec4e6c89, 0x452821e638d01377, 0xbe5466cf34e90c6c,
                                         0xc0ac29b7c97c50dd, 0x3f84d5b5b5470917, 0x123};

void p521_member(benchmark::State& state, void (*kernel)(uint64_t*, const uint64_t*, const uint64_t*), bool needs_adx) {
    if (needs_adx && !qel::lc::testing::cpu_has_bmi2_adx()) {
        state.SkipWithError("the processor lacks BMI2/ADX");
        return;
    }
    std::array<uint64_t, 27> out{};
    for (auto _ : state) {
        kernel(out.data(), scalar.data(), g.data());
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK_CAPTURE(p521_member, adx, qel::lc::p521_scalarmul_adx, true)->Name("p521_scalarmul/adx");
BENCHMARK_CAPTURE(p521_member, plain, qel::lc::p521_scalarmul_plain, false)->Name("p521_scalarmul/plain");

}  // namespace
