// The AES-NI kernels. Their schedules keep the round keys in the byte order of FIPS 197 (the
// decryption schedule holds the inverse-cipher keys in reverse order) and store one less than the
// round count, as the stitched GCM kernels expect.

#include <cstring>

#include "crypto/fipsmodule/aes/aes.h"
#include "crypto/internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qel::lc {

#if defined(__x86_64__)

namespace {

// x is broadcast to all four dwords. With round constant 0, dword 0 of aeskeygenassist is SubWord
// of dword 1, which here equals SubWord(x).
[[gnu::target("aes,sse2")]] std::uint32_t sub_word_hw(std::uint32_t x) {
    const __m128i v = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(x)), 0);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(v, 0)));
}

// These are unaligned loads and stores, so schedules and buffers need no 16-byte alignment.
inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

}  // namespace

[[gnu::target("aes,sse2")]] int aes_hw_set_encrypt_key(const std::uint8_t* key, unsigned bits,
                                                       aes_key_schedule* schedule) {
    unsigned nk;
    switch (bits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    // An unknown size returns -2 before any write to schedule.
    default: return -2;
    }
    const unsigned rounds = nk + 6;
    std::uint32_t* w = schedule->round_keys;
    std::memcpy(w, key, 4 * nk);
    std::uint32_t rcon = 1;
    // The loop fills 4 * (rounds + 1) words: 44, 52 or 60.
    for (unsigned i = nk; i < 4 * (rounds + 1); ++i) {
        std::uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            // On the little-endian word, the shift moves the first key byte to the last, which is
            // RotWord.
            temp = sub_word_hw((temp >> 8) | (temp << 24)) ^ rcon;
            // This doubles rcon in GF(2^8). Example: 0x80 becomes 0x100 ^ 0x11b = 0x1b.
            rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11b);
        } else if (nk > 6 && i % nk == 4) {
            temp = sub_word_hw(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    // The stored count is 9, 11 or 13.
    schedule->rounds = rounds - 1;
    return 0;
}

[[gnu::target("aes,sse2")]] int aes_hw_set_decrypt_key(const std::uint8_t* key, unsigned bits,
                                                       aes_key_schedule* schedule) {
    aes_key_schedule enc;
    const int result = aes_hw_set_encrypt_key(key, bits, &enc);
    if (result != 0) return result;
    const unsigned n = enc.rounds + 1;
    auto* out = reinterpret_cast<std::uint8_t*>(schedule->round_keys);
    const auto* in = reinterpret_cast<const std::uint8_t*>(enc.round_keys);
    store(out, load(in + 16 * n));
    // The order is reversed, and the inner keys pass through aesimc (InvMixColumns), as aesdec
    // requires. The first and last keys are copied unchanged.
    for (unsigned i = 1; i < n; ++i) store(out + 16 * i, _mm_aesimc_si128(load(in + 16 * (n - i))));
    store(out + 16 * n, load(in));
    schedule->rounds = enc.rounds;
    std::memset(&enc, 0, sizeof(enc));
    // The empty asm takes enc's address and clobbers memory, so the compiler cannot drop the
    // memset as a dead store.
    __asm__ volatile("" : : "r"(&enc) : "memory");
    return 0;
}

[[gnu::target("aes,sse2")]] void aes_hw_encrypt_block(const std::uint8_t* in, std::uint8_t* out,
                                                      const aes_key_schedule* key) {
    const auto* rk = reinterpret_cast<const std::uint8_t*>(key->round_keys);
    const unsigned n = key->rounds + 1;
    __m128i b = _mm_xor_si128(load(in), load(rk));
    // There are n - 1 aesenc rounds, then aesenclast with the last key.
    for (unsigned i = 1; i < n; ++i) b = _mm_aesenc_si128(b, load(rk + 16 * i));
    store(out, _mm_aesenclast_si128(b, load(rk + 16 * n)));
}

[[gnu::target("aes,sse2")]] void aes_hw_decrypt_block(const std::uint8_t* in, std::uint8_t* out,
                                                      const aes_key_schedule* key) {
    const auto* rk = reinterpret_cast<const std::uint8_t*>(key->round_keys);
    const unsigned n = key->rounds + 1;
    __m128i b = _mm_xor_si128(load(in), load(rk));
    // This needs the schedule from aes_hw_set_decrypt_key. The encryption schedule would give
    // wrong output.
    for (unsigned i = 1; i < n; ++i) b = _mm_aesdec_si128(b, load(rk + 16 * i));
    store(out, _mm_aesdeclast_si128(b, load(rk + 16 * n)));
}

namespace {

// Encrypts eight counter blocks at once with the rounds spelled out per key size, so that the
// round keys stay in registers.
template <unsigned N>
[[gnu::target("aes,sse2"), gnu::always_inline]] inline void ctr32_loop(const std::uint8_t* in, std::uint8_t* out,
                                                                       std::size_t blocks, const std::uint8_t* rk,
                                                                       const std::uint8_t counter[16]) {
    __m128i k[N + 1];
    for (unsigned i = 0; i <= N; ++i) k[i] = load(rk + 16 * i);
    const __m128i base = _mm_and_si128(load(counter), _mm_set_epi32(0, -1, -1, -1));
    std::uint32_t ctr = (std::uint32_t{counter[12]} << 24) | (std::uint32_t{counter[13]} << 16) |
                        (std::uint32_t{counter[14]} << 8) | counter[15];
    auto block_at = [&](std::uint32_t c) {
        return _mm_or_si128(base, _mm_set_epi32(static_cast<int>(__builtin_bswap32(c)), 0, 0, 0));
    };
    // Whole groups of eight run here and the remainder one block at a time below, so no keystream
    // is made beyond blocks. Zero blocks skips both loops.
    while (blocks >= 8) {
        __m128i b[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(block_at(ctr + j), k[0]);
#pragma GCC unroll 16
        for (unsigned i = 1; i < N; ++i) {
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], k[i]);
        }
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            b[j] = _mm_aesenclast_si128(b[j], k[N]);
            // Each input block is read before its output block is written, so in-place use works.
            store(out + 16 * j, _mm_xor_si128(b[j], load(in + 16 * j)));
        }
        ctr += 8;
        in += 128;
        out += 128;
        blocks -= 8;
    }
    while (blocks > 0) {
        __m128i b = _mm_xor_si128(block_at(ctr), k[0]);
        for (unsigned i = 1; i < N; ++i) b = _mm_aesenc_si128(b, k[i]);
        b = _mm_aesenclast_si128(b, k[N]);
        store(out, _mm_xor_si128(b, load(in)));
        ++ctr;
        in += 16;
        out += 16;
        --blocks;
    }
}

}  // namespace

[[gnu::target("aes,sse2")]] void aes_hw_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                                     const aes_key_schedule* key, const std::uint8_t counter[16]) {
    const auto* rk = reinterpret_cast<const std::uint8_t*>(key->round_keys);
    // Stored counts 9, 11 and 13 map to 10, 12 and 14 rounds. Any other value reaches the assert.
    switch (key->rounds) {
    case 9: ctr32_loop<10>(in, out, blocks, rk, counter); break;
    case 11: ctr32_loop<12>(in, out, blocks, rk, counter); break;
    case 13: ctr32_loop<14>(in, out, blocks, rk, counter); break;
    default: QEL_LC_ASSERT(key->rounds == 9 || key->rounds == 11 || key->rounds == 13);
    }
}

#else

// Off x86-64, key setup reports -2 and the block functions write nothing.
int aes_hw_set_encrypt_key(const std::uint8_t*, unsigned, aes_key_schedule*) { return -2; }
int aes_hw_set_decrypt_key(const std::uint8_t*, unsigned, aes_key_schedule*) { return -2; }
void aes_hw_encrypt_block(const std::uint8_t*, std::uint8_t*, const aes_key_schedule*) {}
void aes_hw_decrypt_block(const std::uint8_t*, std::uint8_t*, const aes_key_schedule*) {}
void aes_hw_ctr32_blocks(const std::uint8_t*, std::uint8_t*, std::size_t, const aes_key_schedule*,
                         const std::uint8_t*) {}

#endif

}  // namespace qel::lc
