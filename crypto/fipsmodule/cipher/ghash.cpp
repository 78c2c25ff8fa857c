// GHASH selection, the GCM key and the portable GHASH. The portable code runs GHASH as POLYVAL
// (GHASH with H on byte-reversed blocks equals POLYVAL with H doubled), using integer
// multiplications on masked bit classes so that nothing depends on the data but the lengths.

#include <cstring>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/cipher/gcm.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

using u128 = unsigned __int128;

// The vector GHASH kernels are not part of this library yet; their row stays in the selection
// and is never taken until they are.
constexpr bool VECTOR_GHASH_PRESENT = false;

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

}  // namespace

int gcm_avx512_capable() {
    return (cpu_capability_vector[3] & (1U << 9)) != 0 && (cpu_capability_vector[3] & (1U << 10)) != 0 &&
           (cpu_capability_vector[2] & 0xC0030000U) == 0xC0030000U;
}

int gcm_clmul_capable() {
    return (cpu_capability_vector[0] & (1U << 24)) != 0 && (cpu_capability_vector[1] & (1U << 1)) != 0;
}

u128 clmul64_portable(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t b0 = b & 0x1111111111111111ULL, b1 = b & 0x2222222222222222ULL;
    const std::uint64_t b2 = b & 0x4444444444444444ULL, b3 = b & 0x8888888888888888ULL;
    // a's lowest four bits are left out so that no class holds more than 15 bits: column sums then
    // fit in four bits and never carry into the next bit of the same class.
    const std::uint64_t a0 = a & 0x1111111111111110ULL, a1 = a & 0x2222222222222220ULL;
    const std::uint64_t a2 = a & 0x4444444444444440ULL, a3 = a & 0x8888888888888880ULL;
    auto mul = [](std::uint64_t x, std::uint64_t y) { return static_cast<u128>(x) * y; };
    u128 z0 = mul(a0, b0) ^ mul(a1, b3) ^ mul(a2, b2) ^ mul(a3, b1);
    u128 z1 = mul(a0, b1) ^ mul(a1, b0) ^ mul(a2, b3) ^ mul(a3, b2);
    u128 z2 = mul(a0, b2) ^ mul(a1, b1) ^ mul(a2, b0) ^ mul(a3, b3);
    u128 z3 = mul(a0, b3) ^ mul(a1, b2) ^ mul(a2, b1) ^ mul(a3, b0);
    const u128 m0 = (static_cast<u128>(0x1111111111111111ULL) << 64) | 0x1111111111111111ULL;
    u128 result = (z0 & m0) | (z1 & (m0 << 1)) | (z2 & (m0 << 2)) | (z3 & (m0 << 3));
    for (int k = 0; k < 4; ++k) {
        const u128 select = static_cast<u128>(0) - static_cast<u128>((a >> k) & 1);
        result ^= (static_cast<u128>(b) << k) & select;
    }
    return result;
}

void ghash_mul_portable(std::uint64_t* w0, std::uint64_t* w1, const std::uint64_t entry[2]) {
    const std::uint64_t h_hi = entry[0], h_lo = entry[1];
    const u128 lo = clmul64_portable(*w0, h_lo);
    const u128 hi = clmul64_portable(*w1, h_hi);
    const u128 mid = clmul64_portable(*w0 ^ *w1, h_lo ^ h_hi) ^ lo ^ hi;
    std::uint64_t d0 = static_cast<std::uint64_t>(lo);
    std::uint64_t d1 = static_cast<std::uint64_t>(lo >> 64) ^ static_cast<std::uint64_t>(mid);
    std::uint64_t d2 = static_cast<std::uint64_t>(hi) ^ static_cast<std::uint64_t>(mid >> 64);
    std::uint64_t d3 = static_cast<std::uint64_t>(hi >> 64);
    // Multiply by x^-128 modulo x^128 + x^127 + x^126 + x^121 + 1: add multiples of the modulus
    // that clear the low word, twice.
    d1 ^= (d0 << 63) ^ (d0 << 62) ^ (d0 << 57);
    d2 ^= d0 ^ (d0 >> 1) ^ (d0 >> 2) ^ (d0 >> 7);
    d2 ^= (d1 << 63) ^ (d1 << 62) ^ (d1 << 57);
    d3 ^= d1 ^ (d1 >> 1) ^ (d1 >> 2) ^ (d1 >> 7);
    *w0 = d2;
    *w1 = d3;
}

void ghash_init_portable(std::uint8_t table[16][16], const std::uint64_t h[2]) {
    std::memset(table, 0, 256);
    const std::uint64_t carry = h[0] >> 63;
    std::uint64_t entry[2];
    entry[0] = ((h[0] << 1) | (h[1] >> 63)) ^ ((0 - carry) & 0xc200000000000000ULL);
    entry[1] = (h[1] << 1) ^ carry;
    std::memcpy(table[0], entry, 16);
    mem_cleanse(entry, sizeof(entry));
}

void gcm_gmult_portable(std::uint8_t acc[16], const std::uint8_t table[16][16]) {
    std::uint64_t entry[2];
    std::memcpy(entry, table[0], 16);
    std::uint64_t w1 = load_be64(acc), w0 = load_be64(acc + 8);
    ghash_mul_portable(&w0, &w1, entry);
    store_be64(acc, w1);
    store_be64(acc + 8, w0);
}

void gcm_ghash_portable(std::uint8_t acc[16], const std::uint8_t table[16][16], const std::uint8_t* data,
                        std::size_t length) {
    std::uint64_t entry[2];
    std::memcpy(entry, table[0], 16);
    std::uint64_t w1 = load_be64(acc), w0 = load_be64(acc + 8);
    for (; length >= 16; length -= 16, data += 16) {
        w1 ^= load_be64(data);
        w0 ^= load_be64(data + 8);
        ghash_mul_portable(&w0, &w1, entry);
    }
    store_be64(acc, w1);
    store_be64(acc + 8, w0);
}

void ghash_select(ghash_mul_fn* mul, ghash_blocks_fn* blocks, std::uint8_t table[16][16], int* supports_kernels,
                  const std::uint64_t h[2]) {
#if defined(__x86_64__)
    if (VECTOR_GHASH_PRESENT && gcm_avx512_capable()) {
        // Row 1, the vector GHASH, joins here with its kernels.
    }
    if (gcm_clmul_capable() && (cpu_capability_vector[1] & 0x10400000U) == 0x10400000U) {
        ghash_init_avx(table, h);
        *mul = ghash_mul_avx;
        *blocks = ghash_blocks_avx;
        *supports_kernels = 1;
        return;
    }
    if (gcm_clmul_capable()) {
        ghash_init_clmul(table, h);
        *mul = ghash_mul_clmul;
        *blocks = ghash_blocks_clmul;
        *supports_kernels = 0;
        return;
    }
    if ((cpu_capability_vector[1] & (1U << 9)) != 0) {
        ghash_init_nibble_table(table, h);
        *mul = ghash_mul_ssse3;
        *blocks = ghash_blocks_ssse3;
        *supports_kernels = 0;
        return;
    }
#endif
    ghash_init_portable(table, h);
    *mul = gcm_gmult_portable;
    *blocks = gcm_ghash_portable;
    *supports_kernels = 0;
}

void gcm_key_setup(gcm_key* key, const aes_key_schedule* schedule, aes_block_fn block, int hw_permitted) {
    std::memset(key, 0, sizeof(*key));
    key->block = block;
    std::uint8_t h_block[16] = {};
    block(h_block, h_block, schedule);
    std::uint64_t h[2] = {load_be64(h_block), load_be64(h_block + 8)};
    int supports = 0;
    ghash_select(&key->ghash_mul, &key->ghash_blocks, key->ghash_table, &supports, h);
    mem_cleanse(h_block, sizeof(h_block));
    mem_cleanse(h, sizeof(h));
    key->use_hw_kernels = (supports && hw_permitted) ? 1 : 0;
}

}  // namespace qel::lc
