#pragma once

// The Keccak-f[1600] round function (FIPS 202, 3.3) written once over a lane type, so the scalar
// kernel (one 64-bit lane) and the four-way kernel (one lane of four states per vector register)
// run the same steps. `Ops` supplies XOR, and-not (~a & b), rotate-left and a broadcast constant.

#include <cstdint>

namespace qel::lc::keccak_detail {

// FIPS 202, 3.2.5: the round constants of iota.
inline constexpr std::uint64_t ROUND_CONSTANTS[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// FIPS 202, 3.2.2: the rho offsets, indexed by x + 5y.
inline constexpr int RHO[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

template <class Ops, class V>
[[gnu::always_inline]] inline void keccak_round(V* A, std::uint64_t round_constant) {
    V C[5], D[5], B[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        C[x] = Ops::xor_(Ops::xor_(Ops::xor_(A[x], A[x + 5]), Ops::xor_(A[x + 10], A[x + 15])), A[x + 20]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) D[x] = Ops::xor_(C[(x + 4) % 5], Ops::template rol<1>(C[(x + 1) % 5]));
    // theta, then rho and pi: lane (x, y) moves to (y, 2x + 3y).
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
        const int x = i % 5, y = i / 5;
        B[y + 5 * ((2 * x + 3 * y) % 5)] = Ops::rol_n(Ops::xor_(A[i], D[x]), RHO[i]);
    }
    // chi
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
        const int x = i % 5, y = i / 5;
        A[i] = Ops::xor_(B[i], Ops::andn(B[(x + 1) % 5 + 5 * y], B[(x + 2) % 5 + 5 * y]));
    }
    A[0] = Ops::xor_(A[0], Ops::broadcast(round_constant));
}

template <class Ops, class V>
[[gnu::always_inline]] inline void keccak_permute(V* A, const std::uint64_t* round_constants) {
    // Two rounds per pass.
    for (int round = 0; round < 24; round += 2) {
        keccak_round<Ops>(A, round_constants[round]);
        keccak_round<Ops>(A, round_constants[round + 1]);
    }
}

}  // namespace qel::lc::keccak_detail
