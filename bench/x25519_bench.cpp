// X25519 shared-secret derivation with the two members of the assembly kernel.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "crypto/asm/tests/cpu_support.h"
#include "qel_lc/asm.h"

namespace {

// Shared body of both benchmarks: the kernel is a template argument, so each registration calls
// its member directly, and needs_adx decides whether the processor check runs first.
template <void (*kernel)(uint8_t*, const uint8_t*, const uint8_t*)>
void x25519_kernel(benchmark::State& state, bool needs_adx) {
    // Skipping keeps the adx member from executing MULX, ADCX and ADOX on a processor without
    // them.
    if (needs_adx && !qel::lc::testing::cpu_has_bmi2_adx()) {
        state.SkipWithError("the processor lacks BMI2/ADX");
        return;
    }
    std::array<uint8_t, 32> scalar{}, peer{}, secret{};
    for (size_t i = 0; i < 32; ++i) {
        // Fixed byte patterns, so every run multiplies the same inputs.
        scalar[i] = static_cast<uint8_t>(0x31 * i + 7);
        peer[i] = static_cast<uint8_t>(0x57 * i + 3);
    }
    // Clamped as the caller does before the call.
    scalar[0] &= 0xf8;
    scalar[31] = static_cast<uint8_t>((scalar[31] & 0x7f) | 0x40);
    for (auto _ : state) {
        kernel(secret.data(), scalar.data(), peer.data());
        // Keeps the compiler from dropping a call whose result is otherwise unused.
        benchmark::DoNotOptimize(secret);
    }
}

void x25519_adx(benchmark::State& state) { x25519_kernel<qel::lc::x25519_scalarmul_adx>(state, true); }
void x25519_plain(benchmark::State& state) { x25519_kernel<qel::lc::x25519_scalarmul_plain>(state, false); }
BENCHMARK(x25519_adx)->Name("x25519/adx");
BENCHMARK(x25519_plain)->Name("x25519/plain");

}  // namespace
