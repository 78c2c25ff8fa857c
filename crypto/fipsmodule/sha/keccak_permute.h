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

// Lane (x, y) after rho and pi comes from lane (x', x) before them, with 2x' + 3x = y (mod 5).
constexpr int pi_source(int x, int y) { return ((((y - 3 * x) % 5 + 5) % 5) * 3) % 5 + 5 * x; }

// One round from A into E, one output plane at a time, so only five rotated lanes are live at
// once instead of all twenty-five.
template <class Ops, class V>
[[gnu::always_inline]] inline void keccak_round(const V* A, V* E, std::uint64_t round_constant) {
    V C[5], D[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        C[x] = Ops::xor_(Ops::xor_(Ops::xor_(A[x], A[x + 5]), Ops::xor_(A[x + 10], A[x + 15])), A[x + 20]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) D[x] = Ops::xor_(C[(x + 4) % 5], Ops::template rol<1>(C[(x + 1) % 5]));
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
        V B[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const int src = pi_source(x, y);
            B[x] = Ops::rol_n(Ops::xor_(A[src], D[src % 5]), RHO[src]);
        }
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) E[x + 5 * y] = Ops::xor_(B[x], Ops::andn(B[(x + 1) % 5], B[(x + 2) % 5]));
    }
    E[0] = Ops::xor_(E[0], Ops::broadcast(round_constant));
}

// The lane-complementing form of chi for the scalar kernel: lanes 1, 2, 8, 12, 17 and 20 are held
// complemented between rounds, which turns chi's a ^ (~b & c) into one AND or OR per lane with
// only five NOTs per round. Row i: {NOT a, NOT b, NOT c, OR (else AND)} for lane i = a ^ (b op c)
// with a, b, c the lanes x, x+1, x+2 of its plane after rho and pi.
inline constexpr std::uint64_t COMPLEMENTED_LANES =
    (1u << 1) | (1u << 2) | (1u << 8) | (1u << 12) | (1u << 17) | (1u << 20);
inline constexpr std::uint8_t CHI_COMPLEMENTED[25][4] = {
    {0, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0},
    {0, 0, 1, 1}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 1},
    {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 0, 1}, {1, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 0, 0},
    {1, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0},
};

/** One round from A into E on scalar states whose COMPLEMENTED_LANES are held complemented. */
[[gnu::always_inline]] inline void keccak_round_complemented(const std::uint64_t* A, std::uint64_t* E,
                                                             std::uint64_t round_constant) {
    std::uint64_t C[5], D[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) C[x] = A[x] ^ A[x + 5] ^ A[x + 10] ^ A[x + 15] ^ A[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
        const std::uint64_t c = C[(x + 1) % 5];
        D[x] = C[(x + 4) % 5] ^ ((c << 1) | (c >> 63));
    }
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
        std::uint64_t B[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const int src = pi_source(x, y);
            const std::uint64_t v = A[src] ^ D[src % 5];
            const int r = RHO[src];
            B[x] = r == 0 ? v : (v << r) | (v >> (64 - r));
        }
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const std::uint8_t* f = CHI_COMPLEMENTED[x + 5 * y];
            const std::uint64_t a = f[0] ? ~B[x] : B[x];
            const std::uint64_t b = f[1] ? ~B[(x + 1) % 5] : B[(x + 1) % 5];
            const std::uint64_t c = f[2] ? ~B[(x + 2) % 5] : B[(x + 2) % 5];
            E[x + 5 * y] = a ^ (f[3] ? (b | c) : (b & c));
        }
    }
    E[0] ^= round_constant;
}

template <class Ops, class V>
[[gnu::always_inline]] inline void keccak_permute(V* A, const std::uint64_t* round_constants) {
    // Two rounds per pass: A into E, then back.
    V E[25];
    for (int round = 0; round < 24; round += 2) {
        keccak_round<Ops>(A, E, round_constants[round]);
        keccak_round<Ops>(E, A, round_constants[round + 1]);
    }
}

}  // namespace qel::lc::keccak_detail
