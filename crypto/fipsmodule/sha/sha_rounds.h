#pragma once

// The scalar round loops the vector kernels share: they take the message words already added to
// the round constants (W[t] + K[t]), computed ahead by the kernel's vector message schedule.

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

[[gnu::always_inline]] inline void sha256_rounds(std::uint32_t* state, const std::uint32_t* wk) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t S1 = rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
        const std::uint32_t t1 = h + S1 + (g ^ (e & (f ^ g))) + wk[t];
        const std::uint32_t S0 = rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
        const std::uint32_t maj = (a & b) | (c & (a | b));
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

[[gnu::always_inline]] inline void sha512_rounds(std::uint64_t* state, const std::uint64_t* wk) {
    std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) {
        const std::uint64_t S1 = rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41);
        const std::uint64_t t1 = h + S1 + (g ^ (e & (f ^ g))) + wk[t];
        const std::uint64_t S0 = rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39);
        const std::uint64_t maj = (a & b) | (c & (a | b));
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

}  // namespace qel::lc::sha_detail
