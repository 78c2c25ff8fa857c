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

// The vector kernels need all six features, so a CPU missing any of them returns 0.
int gcm_vector_capable() {
    using cpu::feature;
    return cpu::has(feature::avx512f, feature::avx512dq, feature::avx512bw, feature::avx512vl, feature::vaes,
                    feature::vpclmulqdq)
               ? 1
               : 0;
}

int gcm_clmul_capable() { return cpu::has(cpu::feature::fxsr, cpu::feature::pclmul) ? 1 : 0; }

u128 clmul64_portable(std::uint64_t a, std::uint64_t b) {
    // Bits are split into four classes by bit index modulo 4.
    const std::uint64_t b0 = b & 0x1111111111111111ULL, b1 = b & 0x2222222222222222ULL;
    const std::uint64_t b2 = b & 0x4444444444444444ULL, b3 = b & 0x8888888888888888ULL;
    // a's lowest four bits are left out so that no class holds more than 15 bits: column sums then
    // fit in four bits and never carry into the next bit of the same class.
    const std::uint64_t a0 = a & 0x1111111111111110ULL, a1 = a & 0x2222222222222220ULL;
    const std::uint64_t a2 = a & 0x4444444444444440ULL, a3 = a & 0x8888888888888880ULL;
    auto mul = [](std::uint64_t x, std::uint64_t y) { return static_cast<u128>(x) * y; };
    // A product of class i and class j lands in class (i+j) mod 4. For example, z0 collects the
    // pairs (0,0), (1,3), (2,2) and (3,1), whose indices sum to 0 mod 4.
    u128 z0 = mul(a0, b0) ^ mul(a1, b3) ^ mul(a2, b2) ^ mul(a3, b1);
    u128 z1 = mul(a0, b1) ^ mul(a1, b0) ^ mul(a2, b3) ^ mul(a3, b2);
    u128 z2 = mul(a0, b2) ^ mul(a1, b1) ^ mul(a2, b0) ^ mul(a3, b3);
    u128 z3 = mul(a0, b3) ^ mul(a1, b2) ^ mul(a2, b1) ^ mul(a3, b0);
    const u128 m0 = (static_cast<u128>(0x1111111111111111ULL) << 64) | 0x1111111111111111ULL;
    // Each sum keeps only the positions of its own class, which drops the carries that spilled
    // into other classes.
    u128 result = (z0 & m0) | (z1 & (m0 << 1)) | (z2 & (m0 << 2)) | (z3 & (m0 << 3));
    // Adds back a's bits 0..3, which were masked off above: b shifted by k is XORed in when bit k
    // is set. The all-ones or all-zero mask avoids a branch on the data.
    for (int k = 0; k < 4; ++k) {
        const u128 select = static_cast<u128>(0) - static_cast<u128>((a >> k) & 1);
        result ^= (static_cast<u128>(b) << k) & select;
    }
    return result;
}

void ghash_mul_portable(std::uint64_t* w0, std::uint64_t* w1, const std::uint64_t entry[2]) {
    const std::uint64_t h_hi = entry[0], h_lo = entry[1];
    // Karatsuba uses three multiplications instead of four. mid ends up as w0·h_hi XOR w1·h_lo.
    const u128 lo = clmul64_portable(*w0, h_lo);
    const u128 hi = clmul64_portable(*w1, h_hi);
    const u128 mid = clmul64_portable(*w0 ^ *w1, h_lo ^ h_hi) ^ lo ^ hi;
    // d0..d3 hold the 256-bit product, lowest word first.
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
    // Doubles H by shifting it left by one bit. A carry out of bit 127 is reduced with the modulus
    // from ghash_mul_portable: its x^127, x^126 and x^121 terms become bits 63, 62 and 57 of the
    // high word (0xc2 << 56), and its 1 becomes the low bit.
    const std::uint64_t carry = h[0] >> 63;
    std::uint64_t entry[2];
    entry[0] = ((h[0] << 1) | (h[1] >> 63)) ^ ((0 - carry) & 0xc200000000000000ULL);
    entry[1] = (h[1] << 1) ^ carry;
    // The portable functions read only table[0]. The other rows stay zero from the memset.
    std::memcpy(table[0], entry, 16);
    mem_cleanse(entry, sizeof(entry));
}

void gcm_gmult_portable(std::uint8_t acc[16], const std::uint8_t table[16][16]) {
    std::uint64_t entry[2];
    std::memcpy(entry, table[0], 16);
    // Reading the block big-endian with its first half as the high word equals byte-reversing it
    // and reading it little-endian, which is the POLYVAL form.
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
    // Only whole blocks are hashed, and a remainder under 16 bytes is left alone. The engine
    // passes multiples of 16.
    for (; length >= 16; length -= 16, data += 16) {
        w1 ^= load_be64(data);
        w0 ^= load_be64(data + 8);
        ghash_mul_portable(&w0, &w1, entry);
    }
    store_be64(acc, w1);
    store_be64(acc + 8, w0);
}

namespace {

#if defined(__x86_64__)
// ghash_choose never returns this entry; it is reached only through the vector path in gcm_choose.
constexpr ghash_impl GHASH_AVX512 = {qel_lc_ghash_table_init_avx512, qel_lc_ghash_mul_single_avx512,
                                     qel_lc_ghash_blocks_avx512, false};
// Only this entry has stitched_kernels set, so it is the only GHASH that allows the stitched path.
constexpr ghash_impl GHASH_AVX = {ghash_init_avx, ghash_mul_avx, ghash_blocks_avx, true};
constexpr ghash_impl GHASH_CLMUL = {ghash_init_clmul, ghash_mul_clmul, ghash_blocks_clmul, false};
constexpr ghash_impl GHASH_SSSE3 = {ghash_init_nibble_table, ghash_mul_ssse3, ghash_blocks_ssse3, false};
#endif
constexpr ghash_impl GHASH_PORTABLE = {ghash_init_portable, gcm_gmult_portable, gcm_ghash_portable, false};

}  // namespace

cpu::choice<const ghash_impl*> ghash_choose() {
#if defined(__x86_64__)
    // Order of preference: AVX with MOVBE, then plain carry-less multiply, then SSSE3, then
    // portable.
    if (gcm_clmul_capable() && cpu::has(cpu::feature::avx, cpu::feature::movbe)) return {&GHASH_AVX, "avx"};
    if (gcm_clmul_capable()) return {&GHASH_CLMUL, "clmul"};
    if (cpu::has(cpu::feature::ssse3)) return {&GHASH_SSSE3, "ssse3"};
#endif
    return {&GHASH_PORTABLE, "portable"};
}

cpu::choice<gcm_impl> gcm_choose(bool aesni_schedule) {
#if defined(__x86_64__)
    // The vector path requires an AES-NI schedule as well as the CPU features, and it uses the
    // AVX-512 GHASH.
    if (aesni_schedule && gcm_vector_capable()) return {{&GHASH_AVX512, false, true}, "vaes_avx512"};
#endif
    const cpu::choice<const ghash_impl*> ghash = ghash_choose();
    if (aesni_schedule && ghash.impl->stitched_kernels) return {{ghash.impl, true}, "stitched"};
    return {{ghash.impl, false}, ghash.name};
}

void gcm_key_setup(gcm_key* key, const aes_key_schedule* schedule, aes_block_fn block, int hw_permitted) {
    std::memset(key, 0, sizeof(*key));
    key->block = block;
    std::uint8_t h_block[16] = {};
    // H is the encryption of the all-zero block, computed in place.
    block(h_block, h_block, schedule);
    std::uint64_t h[2] = {load_be64(h_block), load_be64(h_block + 8)};
    const gcm_impl chosen = gcm_choose(hw_permitted != 0).impl;
    chosen.ghash->init(key->ghash_table, h);
    key->ghash_mul = chosen.ghash->mul;
    key->ghash_blocks = chosen.ghash->blocks;
    // H is wiped once the table holds its derived form.
    mem_cleanse(h_block, sizeof(h_block));
    mem_cleanse(h, sizeof(h));
    // At most one bit is set, and the vector kernels take precedence over the stitched ones.
    key->use_hw_kernels = chosen.vector ? GCM_VECTOR_KERNELS : chosen.stitched ? GCM_STITCHED_KERNELS : 0;
}

}  // namespace qel::lc
