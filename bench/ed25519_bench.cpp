// The fixed-base kernels (X25519 key generation, Ed25519's [r]B) and the double-scalar
// multiplication of Ed25519 verification, both members. Their OpenSSL counterparts are in
// openssl_ed25519_bench.cpp: X25519 key generation compares directly; Ed25519 sign and verify are
// whole operations (hashing, encoding and decoding included) around these kernels.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "crypto/asm/tests/cpu_support.h"
#include "qel_lc/asm.h"

namespace {

// Returns whether the benchmark may run. An ADX kernel on a processor without BMI2/ADX ends its
// row with an error, while plain kernels always run.
bool runs(benchmark::State& state, bool needs_adx) {
    if (needs_adx && !qel::lc::testing::cpu_has_bmi2_adx()) {
        state.SkipWithError("the processor lacks BMI2/ADX");
        return false;
    }
    return true;
}

// The kernel is a template argument, so each instantiation calls one fixed function directly, with
// no pointer call in the timed loop.
template <void (*kernel)(uint8_t*, const uint8_t*)>
void x25519_keygen(benchmark::State& state, bool needs_adx) {
    if (!runs(state, needs_adx)) return;
    std::array<uint8_t, 32> scalar{}, public_key{};
    // Fills the scalar with a fixed pattern: byte i is (0x31*i + 7) mod 256, so byte 0 is 7 and
    // byte 1 is 0x38.
    for (size_t i = 0; i < 32; ++i) scalar[i] = static_cast<uint8_t>(0x31 * i + 7);
    scalar[0] &= 0xf8;
    // Clears the low three bits of the first byte and the top bit of the last byte, and sets bit 6
    // of the last byte, as X25519 scalars are clamped. Byte 0 goes from 7 to 0, and byte 31 from
    // 0xF6 to 0x76.
    scalar[31] = static_cast<uint8_t>((scalar[31] & 0x7f) | 0x40);
    for (auto _ : state) {
        // Writes the 32-byte public key for the same scalar on every iteration.
        kernel(public_key.data(), scalar.data());
        benchmark::DoNotOptimize(public_key);
    }
}

// Times the fixed-base kernel on one fixed four-word scalar, writing an eight-word result.
template <void (*kernel)(uint64_t*, const uint64_t*)>
void ed25519_fixed_base(benchmark::State& state, bool needs_adx) {
    if (!runs(state, needs_adx)) return;
    const std::array<uint64_t, 4> scalar{0x9d61b19deffd5a60, 0xba844af492ec2cc4, 0x4449c5697b326919,
                                         0x003bac031cae7f60};
    std::array<uint64_t, 8> point{};
    for (auto _ : state) {
        kernel(point.data(), scalar.data());
        benchmark::DoNotOptimize(point);
    }
}

// decode comes from the same path as the kernel, so each variant decodes the key with its own
// code.
template <void (*kernel)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*),
          uint64_t (*decode)(uint64_t*, const uint8_t*)>
void ed25519_double(benchmark::State& state, bool needs_adx) {
    if (!runs(state, needs_adx)) return;
    // P: the public key of RFC 8032's first test vector
    const std::array<uint8_t, 32> key{0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                      0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                      0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    // p holds the key decoded once outside the loop, so decoding is not timed; point receives each
    // result.
    std::array<uint64_t, 8> p{}, point{};
    // Any nonzero result from decode means the key did not decode, and the row ends with an error
    // before any timing.
    if (decode(p.data(), key.data()) != 0) {
        state.SkipWithError("the key does not decode");
        return;
    }
    // s and t are fixed four-word scalars, passed on either side of p.
    const std::array<uint64_t, 4> s{0x1234567890abcdef, 0x0fedcba987654321, 0x1111222233334444, 0x0555666677778888};
    const std::array<uint64_t, 4> t{0x2233445566778899, 0x99aabbccddeeff00, 0x0102030405060708, 0x0a0b0c0d0e0f1011};
    for (auto _ : state) {
        kernel(point.data(), s.data(), p.data(), t.data());
        benchmark::DoNotOptimize(point);
    }
}

// Each wrapper fixes one kernel and whether it needs BMI2/ADX, giving Google Benchmark a plain
// one-argument function to register.
void x25519_keygen_adx(benchmark::State& state) { x25519_keygen<qel::lc::x25519_scalarmul_base_adx>(state, true); }
void x25519_keygen_plain(benchmark::State& state) { x25519_keygen<qel::lc::x25519_scalarmul_base_plain>(state, false); }
void ed25519_fixed_base_adx(benchmark::State& state) {
    ed25519_fixed_base<qel::lc::ed25519_scalarmul_base_adx>(state, true);
}
void ed25519_fixed_base_plain(benchmark::State& state) {
    ed25519_fixed_base<qel::lc::ed25519_scalarmul_base_plain>(state, false);
}
void ed25519_double_adx(benchmark::State& state) {
    ed25519_double<qel::lc::ed25519_scalarmul_double_adx, qel::lc::ed25519_decode_point_adx>(state, true);
}
void ed25519_double_plain(benchmark::State& state) {
    ed25519_double<qel::lc::ed25519_scalarmul_double_plain, qel::lc::ed25519_decode_point_plain>(state, false);
}
// The part after the slash names the path, so each kernel's adx and plain rows sit side by side.
BENCHMARK(x25519_keygen_adx)->Name("x25519_keygen/adx");
BENCHMARK(x25519_keygen_plain)->Name("x25519_keygen/plain");
BENCHMARK(ed25519_fixed_base_adx)->Name("ed25519_fixed_base/adx");
BENCHMARK(ed25519_fixed_base_plain)->Name("ed25519_fixed_base/plain");
BENCHMARK(ed25519_double_adx)->Name("ed25519_double/adx");
BENCHMARK(ed25519_double_plain)->Name("ed25519_double/plain");

}  // namespace
