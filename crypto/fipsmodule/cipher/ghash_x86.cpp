// The carry-less-multiply GHASH rows and the stitched AES-NI GCM kernels. GHASH runs as POLYVAL
// on byte-reversed blocks: the table holds the doubled H and its powers up to 8 (entries 0-7) and,
// for Karatsuba, the XOR of each power's halves (entries 8-15). Bulk hashing folds eight blocks
// into one reduction. The AVX row is the same code compiled for the VEX encoding, and its keys may
// use the stitched kernels, which interleave the AES rounds of eight counter blocks with the
// GHASH of eight ciphertext blocks.

#include <cstring>

#include "crypto/fipsmodule/cipher/gcm.h"

#if defined(__x86_64__)

#include <immintrin.h>

// Target strings shared by the entry points and the helper instances below. An always_inline
// helper has to be compiled with the same target set as the function that inlines it, so each
// target gets its own copy of the helpers from one macro.
#define QEL_CLMUL_TARGET "pclmul,ssse3"
#define QEL_AVX_TARGET "pclmul,ssse3,avx"
#define QEL_STITCH_TARGET "aes,pclmul,ssse3,avx"

namespace qel::lc {

namespace {

// Stamps out the helper set for one target. mul_acc adds the three Karatsuba partial products
// without combining them, so any number of products can be summed and then reduced once. reduce
// first recovers the true middle term as mid^lo^hi, splits it across lo and hi to form the 256-bit
// product, then folds the low half twice by the constant in its low word. init_table doubles H
// across its two 64-bit words, putting a carried-out top bit back as that constant in the high
// word and a 1 in the low word. It then makes entry i from entry i-1 passed through dot with entry
// 0.
#define QEL_GHASH_HELPERS(ATTR)                                                                                     \
    [[gnu::always_inline, gnu::target(ATTR)]] inline __m128i byte_reverse(__m128i x) {                              \
        return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));             \
    }                                                                                                               \
    /* Accumulates a·b (Karatsuba; `b_mid` is the XOR of b's halves in its low word). */                           \
    [[gnu::always_inline, gnu::target(ATTR)]] inline void mul_acc(__m128i a, __m128i b, __m128i b_mid, __m128i& lo, \
                                                                  __m128i& hi, __m128i& mid) {                      \
        lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));                                                   \
        hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));                                                   \
        mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(_mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4e)), b_mid, 0x00));  \
    }                                                                                                               \
    /* (lo, mid, hi) · x^-128 modulo the POLYVAL polynomial. */                                                    \
    [[gnu::always_inline, gnu::target(ATTR)]] inline __m128i reduce(__m128i lo, __m128i hi, __m128i mid) {          \
        mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));                                                            \
        lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));                                                             \
        hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));                                                             \
        const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(0xc200000000000000ULL));                      \
        __m128i y = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), _mm_clmulepi64_si128(lo, poly, 0x00));               \
        __m128i z = _mm_xor_si128(_mm_shuffle_epi32(y, 0x4e), _mm_clmulepi64_si128(y, poly, 0x00));                 \
        return _mm_xor_si128(hi, z);                                                                                \
    }                                                                                                               \
    [[gnu::always_inline, gnu::target(ATTR)]] inline __m128i dot(__m128i a, __m128i b) {                            \
        __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;                                                        \
        mul_acc(a, b, _mm_xor_si128(b, _mm_shuffle_epi32(b, 0x4e)), lo, hi, mid);                                   \
        return reduce(lo, hi, mid);                                                                                 \
    }                                                                                                               \
    [[gnu::always_inline, gnu::target(ATTR)]] inline void init_table(std::uint8_t table[16][16],                    \
                                                                     const std::uint64_t h[2]) {                    \
        const std::uint64_t carry = h[0] >> 63;                                                                     \
        const std::uint64_t hi = ((h[0] << 1) | (h[1] >> 63)) ^ ((0 - carry) & 0xc200000000000000ULL);              \
        const std::uint64_t lo = (h[1] << 1) ^ carry;                                                               \
        const __m128i h1 = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));                  \
        __m128i power = h1;                                                                                         \
        for (int i = 0; i < 8; ++i) {                                                                               \
            if (i > 0) power = dot(power, h1);                                                                      \
            _mm_storeu_si128(reinterpret_cast<__m128i*>(table[i]), power);                                          \
            _mm_storeu_si128(reinterpret_cast<__m128i*>(table[8 + i]),                                              \
                             _mm_xor_si128(power, _mm_shuffle_epi32(power, 0x4e)));                                 \
        }                                                                                                           \
    }                                                                                                               \
    [[gnu::always_inline, gnu::target(ATTR)]] inline __m128i entry(const std::uint8_t table[16][16], int i) {       \
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table[i]));                                         \
    }                                                                                                               \
    /* Hashes `blocks` whole blocks into the byte-reversed accumulator. */                                          \
    [[gnu::always_inline, gnu::target(ATTR)]] inline __m128i hash_blocks(                                           \
        __m128i x, const std::uint8_t table[16][16], const std::uint8_t* data, std::size_t blocks) {                \
        while (blocks >= 8) {                                                                                       \
            __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;                                                    \
            _Pragma("GCC unroll 8") for (int j = 0; j < 8; ++j) {                                                   \
                __m128i b = byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j)));         \
                if (j == 0) b = _mm_xor_si128(b, x);                                                                \
                mul_acc(b, entry(table, 7 - j), entry(table, 15 - j), lo, hi, mid);                                 \
            }                                                                                                       \
            x = reduce(lo, hi, mid);                                                                                \
            data += 128;                                                                                            \
            blocks -= 8;                                                                                            \
        }                                                                                                           \
        for (; blocks > 0; --blocks, data += 16) {                                                                  \
            x = _mm_xor_si128(x, byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data))));            \
            __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;                                                    \
            mul_acc(x, entry(table, 0), entry(table, 8), lo, hi, mid);                                              \
            x = reduce(lo, hi, mid);                                                                                \
        }                                                                                                           \
        return x;                                                                                                   \
    }

namespace clmul {
// The legacy-SSE instance, used by the ghash_*_clmul entry points for processors without AVX.
QEL_GHASH_HELPERS(QEL_CLMUL_TARGET)
}  // namespace clmul

namespace avx {
// In hash_blocks, block j of an eight-block group is multiplied by entry 7-j, the power 8-j, and
// the accumulator is folded into block 0. One reduction then gives what eight one-block Horner
// steps would. For example, 19 blocks run two groups, then three single steps with entry 0. This
// instance is the same source compiled with avx, so its intrinsics use VEX encodings; the stitched
// kernels call these helpers.
QEL_GHASH_HELPERS(QEL_AVX_TARGET)
}  // namespace avx

}  // namespace

// Fills all 16 rows. Rows 0-7 hold the powers; rows 8-15 hold each power XORed with its
// half-swapped self, whose low word is the Karatsuba middle operand.
[[gnu::target(QEL_CLMUL_TARGET)]] void ghash_init_clmul(std::uint8_t table[16][16], const std::uint64_t h[2]) {
    clmul::init_table(table, h);
}

// One multiplication of the accumulator by H: the block is byte-reversed into POLYVAL order,
// multiplied by entry 0 with its middle operand from entry 8, reduced, and reversed back.
[[gnu::target(QEL_CLMUL_TARGET)]] void ghash_mul_clmul(std::uint8_t acc[16], const std::uint8_t table[16][16]) {
    __m128i x = clmul::byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)));
    __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;
    clmul::mul_acc(x, clmul::entry(table, 0), clmul::entry(table, 8), lo, hi, mid);
    x = clmul::reduce(lo, hi, mid);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), clmul::byte_reverse(x));
}

// Hashes only length/16 whole blocks, and bytes after the last whole block are not read. For
// example, length 40 hashes two blocks and leaves 8 bytes to the caller.
[[gnu::target(QEL_CLMUL_TARGET)]] void ghash_blocks_clmul(std::uint8_t acc[16], const std::uint8_t table[16][16],
                                                          const std::uint8_t* data, std::size_t length) {
    __m128i x = clmul::byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)));
    x = clmul::hash_blocks(x, table, data, length / 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), clmul::byte_reverse(x));
}

// Same as the clmul entry points but VEX-encoded. Since both inits run the same init_table source,
// they produce the same table bytes.
[[gnu::target(QEL_AVX_TARGET)]] void ghash_init_avx(std::uint8_t table[16][16], const std::uint64_t h[2]) {
    avx::init_table(table, h);
}

[[gnu::target(QEL_AVX_TARGET)]] void ghash_mul_avx(std::uint8_t acc[16], const std::uint8_t table[16][16]) {
    __m128i x = avx::byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)));
    __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;
    avx::mul_acc(x, avx::entry(table, 0), avx::entry(table, 8), lo, hi, mid);
    x = avx::reduce(lo, hi, mid);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), avx::byte_reverse(x));
}

[[gnu::target(QEL_AVX_TARGET)]] void ghash_blocks_avx(std::uint8_t acc[16], const std::uint8_t table[16][16],
                                                      const std::uint8_t* data, std::size_t length) {
    __m128i x = avx::byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)));
    x = avx::hash_blocks(x, table, data, length / 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), avx::byte_reverse(x));
}

namespace {

// One stitched pass over `groups` groups of eight blocks. Encryption hashes the previous group's
// ciphertext while the current group's AES rounds run; decryption hashes its own input group.
template <unsigned N, bool ENCRYPT>
[[gnu::target(QEL_STITCH_TARGET)]] void stitched(const std::uint8_t* in, std::uint8_t* out, std::size_t groups,
                                                 const std::uint8_t* rk, std::uint8_t counter[16],
                                                 const std::uint8_t table[16][16], std::uint8_t acc[16]) {
    // Round keys 0 to N, 16 bytes each, read contiguously from rk; k[N] is used only by the last
    // round.
    __m128i k[N + 1];
#pragma GCC unroll 16
    for (unsigned i = 0; i <= N; ++i) k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * i));
    // The counter block with its last four bytes zeroed; each generated block ORs the current
    // counter back into those bytes.
    const __m128i base =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)), _mm_set_epi32(0, -1, -1, -1));
    // The 32-bit block counter, read big-endian from bytes 12-15. It is kept apart from the vector
    // lanes so it can be written back at the end.
    std::uint32_t ctr = (std::uint32_t{counter[12]} << 24) | (std::uint32_t{counter[13]} << 16) |
                        (std::uint32_t{counter[14]} << 8) | counter[15];
    // The counter in native order in the last lane; a shuffle puts it big-endian into the block.
    const __m128i swap_last = _mm_set_epi8(12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    // The counter sits in the top 32-bit lane. Adding one per block changes only that lane, so it
    // wraps modulo 2^32 without carrying into the 96 fixed bits of base.
    __m128i ctr_lanes = _mm_set_epi32(static_cast<int>(ctr), 0, 0, 0);
    const __m128i one = _mm_set_epi32(1, 0, 0, 0);
    // The accumulator stays byte-reversed in POLYVAL order for the whole pass and is reversed back
    // once at the end.
    __m128i x = avx::byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)));
    // Null until the first group has been written, so the first encryption group hashes nothing.
    const std::uint8_t* pending = nullptr;  // ciphertext group still to hash (encryption)

    for (std::size_t g = 0; g < groups; ++g) {
        // Encryption has to hash ciphertext, which for the current group exists only after its
        // last round, so it hashes the previous group's output. Decryption's input is already
        // ciphertext.
        const std::uint8_t* hash_src = ENCRYPT ? pending : in;
        __m128i b[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            // Each block is its counter block XOR k[0], the initial whitening step of AES. For
            // example, with ctr at 7 the group uses counters 7 to 14.
            b[j] = _mm_xor_si128(_mm_or_si128(base, _mm_shuffle_epi8(ctr_lanes, swap_last)), k[0]);
            ctr_lanes = _mm_add_epi32(ctr_lanes, one);
        }
        __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;
#pragma GCC unroll 16
        // Rounds 1 to N-1. N is at least 10, so rounds 1 to 8 always occur and each of the eight
        // hashed blocks gets exactly one multiplication, placed beside that round's eight aesenc.
        for (unsigned i = 1; i < N; ++i) {
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], k[i]);
            if (hash_src != nullptr && i <= 8) {
                const int j = static_cast<int>(i) - 1;
                // Block j is weighted by power 8-j as in hash_blocks, with the accumulator folded
                // into block 0. These reads come before the stores below, so in-place decryption
                // (in == out) hashes the ciphertext before overwriting it.
                __m128i c = avx::byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hash_src + 16 * j)));
                if (j == 0) c = _mm_xor_si128(c, x);
                avx::mul_acc(c, avx::entry(table, 7 - j), avx::entry(table, 15 - j), lo, hi, mid);
            }
        }
        // Skipped when nothing was hashed. Otherwise reducing all-zero partial products would
        // replace the accumulator with zero.
        if (hash_src != nullptr) x = avx::reduce(lo, hi, mid);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            // The last round, then XOR with the input block: ciphertext when encrypting, plaintext
            // when decrypting.
            b[j] = _mm_aesenclast_si128(b[j], k[N]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j),
                             _mm_xor_si128(b[j], _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j))));
        }
        // Recorded before out advances, so the next group, or the tail after the loop, hashes this
        // group's ciphertext.
        if (ENCRYPT) pending = out;
        // Kept in step with ctr_lanes, which advanced eight times in this group; both wrap modulo
        // 2^32.
        ctr += 8;
        in += 128;
        out += 128;
    }
    // No later group follows the last one, so its ciphertext is hashed here as a single
    // eight-block group.
    if (ENCRYPT && pending != nullptr) x = avx::hash_blocks(x, table, pending, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), avx::byte_reverse(x));
    // Writes back the next unused counter big-endian, so the caller continues from the next block.
    // For example, 0xFFFFFFFE with one group ends at 6.
    counter[12] = static_cast<std::uint8_t>(ctr >> 24);
    counter[13] = static_cast<std::uint8_t>(ctr >> 16);
    counter[14] = static_cast<std::uint8_t>(ctr >> 8);
    counter[15] = static_cast<std::uint8_t>(ctr);
}

// Runs only whole 128-byte groups and returns the bytes consumed. For example, length 300 runs two
// groups and returns 256, leaving 44 bytes with the counter and accumulator already advanced past
// the first 256.
template <bool ENCRYPT>
std::size_t stitched_dispatch(const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                              const aes_key_schedule* key, std::uint8_t counter[16], const std::uint8_t table[16][16],
                              std::uint8_t acc[16]) {
    const std::size_t groups = length / 128;
    if (groups == 0) return 0;
    // The schedule read as bytes; the kernel reads rounds+2 round keys of 16 bytes each.
    const auto* rk = reinterpret_cast<const std::uint8_t*>(key->round_keys);
    // rounds values 9, 11 and 13 select N of 10, 12 and 14. Any other value returns 0 before
    // anything is written, leaving acc and counter untouched.
    switch (key->rounds) {
    case 9: stitched<10, ENCRYPT>(in, out, groups, rk, counter, table, acc); break;
    case 11: stitched<12, ENCRYPT>(in, out, groups, rk, counter, table, acc); break;
    case 13: stitched<14, ENCRYPT>(in, out, groups, rk, counter, table, acc); break;
    default: return 0;  // not an AES-NI schedule: the generic steps handle the message
    }
    return groups * 128;
}

}  // namespace

// Both entry points hash ciphertext: encryption hashes what it writes, decryption what it reads.
std::size_t aesni_gcm_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                              const aes_key_schedule* key, std::uint8_t counter[16], const std::uint8_t table[16][16],
                              std::uint8_t acc[16]) {
    return stitched_dispatch<true>(in, out, length, key, counter, table, acc);
}

std::size_t aesni_gcm_decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length,
                              const aes_key_schedule* key, std::uint8_t counter[16], const std::uint8_t table[16][16],
                              std::uint8_t acc[16]) {
    return stitched_dispatch<false>(in, out, length, key, counter, table, acc);
}

}  // namespace qel::lc

#endif
