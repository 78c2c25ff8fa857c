#pragma once

// The scalar round steps the SHA kernels share. The vector kernels feed them message words already
// added to the round constants (W[t] + K[t]), computed ahead by their vector message schedules.
//
// Two rewrites keep the instruction count down: each Sigma is three nested rotations of one value
// (ror a(x ^ ror b(x ^ ror c x)) = ror a ^ ror (a+b) ^ ror (a+b+c)), and Maj(a, b, c) is
// ((a ^ b) & (b ^ c)) ^ b, where b ^ c is the previous round's a ^ b.

#include <cstdint>

#include "crypto/fipsmodule/digest/md32_common.h"

namespace qel::lc::sha_detail {

[[gnu::always_inline]] inline void sha1_rounds(std::uint32_t* state, const std::uint32_t* wk) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f;
        if (t < 20) {
            f = d ^ (b & (c ^ d));
        } else if (t < 40 || t >= 60) {
            f = b ^ c ^ d;
        } else {
            f = (b & c) | (d & (b | c));
        }
        const std::uint32_t temp = rotl32(a, 5) + f + e + wk[t];
        e = d;
        d = c;
        c = rotl32(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

/** SHA-256 rounds over 64 words of W + K. */
[[gnu::always_inline]] inline void sha256_rounds(std::uint32_t* state, const std::uint32_t* wk) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    std::uint32_t b_xor_c = b ^ c;
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t S1 = rotr32(e ^ rotr32(e ^ rotr32(e, 14), 5), 6);
        const std::uint32_t t1 = h + S1 + (((f ^ g) & e) ^ g) + wk[t];
        const std::uint32_t S0 = rotr32(a ^ rotr32(a ^ rotr32(a, 9), 11), 2);
        const std::uint32_t a_xor_b = a ^ b;
        const std::uint32_t maj = (a_xor_b & b_xor_c) ^ b;
        b_xor_c = a_xor_b;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + S0 + maj;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

/** The working variables of SHA-512 between rounds. */
struct sha512_vars {
    std::uint64_t a, b, c, d, e, f, g, h;
    std::uint64_t b_xor_c;
};

/**
 * One SHA-512 round with the message word already added to its constant. With SIDE_BY_SIDE, for
 * processors with RORX (which leaves its source intact), each Sigma is three independent rotations
 * of the same value, a shorter chain than the nested form, and Ch is (e & f) + (~e & g): the two
 * halves never share a set bit, so their sum is their union and folds into the additions of t1
 * (with ANDN for the second half).
 */
template <bool SIDE_BY_SIDE = false>
[[gnu::always_inline]] inline void sha512_round(sha512_vars& v, std::uint64_t wk) {
    std::uint64_t t1, S0;
    if constexpr (SIDE_BY_SIDE) {
        const std::uint64_t S1 = rotr64(v.e, 14) ^ rotr64(v.e, 18) ^ rotr64(v.e, 41);
        t1 = v.h + wk + ((v.e & v.f) + (~v.e & v.g)) + S1;
        S0 = rotr64(v.a, 28) ^ rotr64(v.a, 34) ^ rotr64(v.a, 39);
    } else {
        const std::uint64_t S1 = rotr64(v.e ^ rotr64(v.e ^ rotr64(v.e, 23), 4), 14);
        t1 = v.h + S1 + (((v.f ^ v.g) & v.e) ^ v.g) + wk;
        S0 = rotr64(v.a ^ rotr64(v.a ^ rotr64(v.a, 5), 6), 28);
    }
    const std::uint64_t a_xor_b = v.a ^ v.b;
    const std::uint64_t maj = (a_xor_b & v.b_xor_c) ^ v.b;
    v.b_xor_c = a_xor_b;
    v.h = v.g;
    v.g = v.f;
    v.f = v.e;
    v.e = v.d + t1;
    v.d = v.c;
    v.c = v.b;
    v.b = v.a;
    v.a = t1 + S0 + maj;
}

[[gnu::always_inline]] inline sha512_vars sha512_load(const std::uint64_t* state) {
    return {state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7], state[1] ^ state[2]};
}

[[gnu::always_inline]] inline void sha512_add(std::uint64_t* state, const sha512_vars& v) {
    state[0] += v.a;
    state[1] += v.b;
    state[2] += v.c;
    state[3] += v.d;
    state[4] += v.e;
    state[5] += v.f;
    state[6] += v.g;
    state[7] += v.h;
}

/** SHA-512 rounds over 80 words of W + K. */
[[gnu::always_inline]] inline void sha512_rounds(std::uint64_t* state, const std::uint64_t* wk) {
    sha512_vars v = sha512_load(state);
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) sha512_round(v, wk[t]);
    sha512_add(state, v);
}

}  // namespace qel::lc::sha_detail
