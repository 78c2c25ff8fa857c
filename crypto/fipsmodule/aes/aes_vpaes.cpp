// The vector-permutation AES kernels (SSSE3, for processors without AES-NI). They run the
// bitsliced cipher of the portable code on SSE registers: a batch of eight blocks is eight 128-bit
// registers, word j holding bit j of every byte; ShiftRows and the column rotations of MixColumns
// are byte permutations done with pshufb, and the S-box is the same Boolean circuit. No branch
// and no memory address depends on key or data. Their schedules hold the round keys in the byte
// order of FIPS 197 and one less than the round count, like the AES-NI schedules.

#include <cstring>
#include <initializer_list>

#include "crypto/fipsmodule/aes/aes.h"
#include "crypto/internal.h"

#if defined(__x86_64__)

#include <immintrin.h>

// The target attribute on each kernel lets the compiler use SSSE3 instructions (pshufb) in these
// functions only. The rest of the build does not need them, so callers check for the feature
// first, as the tests do with cpu::has.
#define QEL_VPAES_TARGET "ssse3"

namespace qel::lc {

namespace {

// Before transpose, register k is block k. After it, register j holds bit j of every byte of all
// eight blocks, and byte positions are unchanged.
struct vbatch {
    __m128i w[8];
};

// The shifts work on 64-bit lanes, yet no bit leaks between bytes. For shift 1 with mask 0x55, the
// bit that moves into position 7 from the next byte is dropped by the mask, and t << 1 puts the
// kept bits back at positions 1, 3, 5 and 7 of the same byte. The same holds for shifts 2 and 4
// with masks 0x33 and 0x0f.
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline void swap_move(__m128i& a, __m128i& b, int shift,
                                                                            __m128i mask) {
    const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi64(a, shift), b), mask);
    b = _mm_xor_si128(b, t);
    a = _mm_xor_si128(a, _mm_slli_epi64(t, shift));
}

// Three stages exchange bits between words at distances 1, 2 and 4. Together they transpose an 8x8
// bit matrix at each byte position, so bit j of word k trades places with bit k of word j.
// Applying it twice gives the input back, which is why load and store both call it.
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline void transpose(__m128i* w) {
    const __m128i m1 = _mm_set1_epi8(0x55), m2 = _mm_set1_epi8(0x33), m4 = _mm_set1_epi8(0x0f);
    for (int k = 0; k < 8; k += 2) swap_move(w[k], w[k + 1], 1, m1);
    for (int k : {0, 1, 4, 5}) swap_move(w[k], w[k + 2], 2, m2);
    for (int k = 0; k < 4; ++k) swap_move(w[k], w[k + 4], 4, m4);
}

// This folds coefficients 14 down to 8 of a product, using x^8 = x^4 + x^3 + x + 1. For example,
// the x^8 term is added to 4, 3, 1 and 0. The order must be descending because folding 14 adds
// into 10, and 10 must then be folded in turn.
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline void gf_reduce(__m128i* p) {
    for (int k = 14; k >= 8; --k) {
        p[k - 4] = _mm_xor_si128(p[k - 4], p[k]);
        p[k - 5] = _mm_xor_si128(p[k - 5], p[k]);
        p[k - 7] = _mm_xor_si128(p[k - 7], p[k]);
        p[k - 8] = _mm_xor_si128(p[k - 8], p[k]);
    }
}

// This is a schoolbook product in which AND multiplies and XOR adds bit planes, giving 15
// coefficients of degree up to 14 before reduction. out may be the same array as a or b, as
// gf_invert uses it, because out is written only after p is complete.
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline void gf_mul(const __m128i* a, const __m128i* b,
                                                                         __m128i* out) {
    __m128i p[15];
    for (auto& v : p) v = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) p[i + j] = _mm_xor_si128(p[i + j], _mm_and_si128(a[i], b[j]));
    }
    gf_reduce(p);
    for (int i = 0; i < 8; ++i) out[i] = p[i];
}

// In GF(2) the cross terms of a square cancel in pairs, so bit i simply moves to position 2i and
// no AND is needed. As with gf_mul, out may alias a.
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline void gf_square(const __m128i* a, __m128i* out) {
    __m128i p[15];
    for (auto& v : p) v = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i) p[2 * i] = a[i];
    gf_reduce(p);
    for (int i = 0; i < 8; ++i) out[i] = p[i];
}

// The addition chain computes x^2, x^3, x^12 = (x^3)^4 and x^15, then squares four times to x^240,
// and multiplies by x^12 and x^2 to reach x^254. Since x^255 = 1 for nonzero x, this is the
// inverse, and 0 stays 0 with no branch.
[[gnu::target(QEL_VPAES_TARGET)]] void gf_invert(const __m128i* x, __m128i* out) {
    __m128i x2[8], x3[8], x12[8], x15[8], t[8];
    gf_square(x, x2);
    gf_mul(x2, x, x3);
    gf_square(x3, t);
    gf_square(t, x12);
    gf_mul(x12, x3, x15);
    gf_square(x15, t);
    gf_square(t, t);
    gf_square(t, t);
    gf_square(t, t);
    gf_mul(t, x12, t);
    gf_mul(t, x2, out);
}

// The affine map sets output bit i to the XOR of inverse bits i, i+4, i+5, i+6 and i+7 (mod 8). It
// is applied to every byte at once. Example: input 0 inverts to 0, so only the constant remains
// and the output byte is 0x63.
[[gnu::target(QEL_VPAES_TARGET)]] void sub_bytes(__m128i* w) {
    __m128i inv[8];
    gf_invert(w, inv);
    const __m128i ones = _mm_set1_epi8(-1);
    for (int i = 0; i < 8; ++i) {
        w[i] = _mm_xor_si128(_mm_xor_si128(inv[i], inv[(i + 4) % 8]),
                             _mm_xor_si128(_mm_xor_si128(inv[(i + 5) % 8], inv[(i + 6) % 8]), inv[(i + 7) % 8]));
    }
    // XOR with all ones inverts bit planes 0, 1, 5 and 6, adding the constant to every byte of
    // every block in one step.
    for (int i : {0, 1, 5, 6}) w[i] = _mm_xor_si128(w[i], ones);
}

// This undoes sub_bytes in reverse order. It applies the inverse affine map first (bits i+2, i+5
// and i+7, then constant bits 0 and 2) and inverts last. w is read only while a is built, so
// gf_invert may overwrite it.
[[gnu::target(QEL_VPAES_TARGET)]] void inv_sub_bytes(__m128i* w) {
    __m128i a[8];
    const __m128i ones = _mm_set1_epi8(-1);
    for (int i = 0; i < 8; ++i) {
        a[i] = _mm_xor_si128(_mm_xor_si128(w[(i + 2) % 8], w[(i + 5) % 8]), w[(i + 7) % 8]);
    }
    a[0] = _mm_xor_si128(a[0], ones);
    a[2] = _mm_xor_si128(a[2], ones);
    gf_invert(a, w);
}

// Byte b of each word takes byte (b + 4r) mod 16, r = b mod 4 (ShiftRows), or the reverse.
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline __m128i shift_rows_mask() {
    // pshufb sets result byte i to source byte mask[i]. The transpose never moves bytes between
    // positions, so the same byte permutation applied to each bit plane moves whole bytes of the
    // state.
    return _mm_setr_epi8(0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11);
}
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline __m128i inv_shift_rows_mask() {
    // This is the inverse of shift_rows_mask. decrypt_batch uses it to undo the encryption
    // permutation.
    return _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
}
// Within each column, byte b takes byte b+1 (rot8) or b+2 (rot16).
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline __m128i rot8(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline __m128i rot16(__m128i x) {
    // Applying rot16 twice gives the input back, and rot16(rot8(x)) takes byte b+3 of the column,
    // which mix_columns uses.
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}

// Multiplies by x in GF(2^8) on bit planes: each bit moves up one place, and bit 7 wraps into bits
// 0, 1, 3 and 4. Example: 0x80 becomes 0x1b.
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline void xtime(const __m128i* a, __m128i* out) {
    out[0] = a[7];
    out[1] = _mm_xor_si128(a[0], a[7]);
    out[2] = a[1];
    out[3] = _mm_xor_si128(a[2], a[7]);
    out[4] = _mm_xor_si128(a[3], a[7]);
    out[5] = a[4];
    out[6] = a[5];
    out[7] = a[6];
}

// The factored form 2(a[r]^a[r+1]) ^ a[r+1] ^ a[r+2] ^ a[r+3] equals 2a[r] ^ 3a[r+1] ^ a[r+2] ^
// a[r+3], so one xtime per call is enough. rot16(r1) supplies a[r+3].
[[gnu::target(QEL_VPAES_TARGET)]] void mix_columns(__m128i* w) {
    __m128i t[8], t2[8];
    for (int j = 0; j < 8; ++j) t[j] = _mm_xor_si128(w[j], rot8(w[j]));
    xtime(t, t2);
    for (int j = 0; j < 8; ++j) {
        const __m128i r1 = rot8(w[j]);
        w[j] = _mm_xor_si128(_mm_xor_si128(t2[j], r1), _mm_xor_si128(rot16(w[j]), rot16(r1)));
    }
}

// Two xtime calls give the multiplication by 4 for the pre-step u[r] = a[r] ^ 4(a[r] ^ a[r+2]).
// mix_columns then completes InvMixColumns.
[[gnu::target(QEL_VPAES_TARGET)]] void inv_mix_columns(__m128i* w) {
    __m128i v[8], v2[8], v4[8];
    for (int j = 0; j < 8; ++j) v[j] = _mm_xor_si128(w[j], rot16(w[j]));
    xtime(v, v2);
    xtime(v2, v4);
    for (int j = 0; j < 8; ++j) w[j] = _mm_xor_si128(w[j], v4[j]);
    mix_columns(w);
}

// One mask moves the same byte positions in all eight bit planes, which is a byte permutation of
// all eight blocks.
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline void permute(__m128i* w, __m128i mask) {
    for (int j = 0; j < 8; ++j) w[j] = _mm_shuffle_epi8(w[j], mask);
}

// The round keys went through the same transpose, so XOR plane by plane equals XOR of key bytes
// into every block.
[[gnu::always_inline, gnu::target(QEL_VPAES_TARGET)]] inline void add_round_key(__m128i* w, const vbatch& k) {
    for (int j = 0; j < 8; ++j) w[j] = _mm_xor_si128(w[j], k.w[j]);
}

// Lanes from count to 7 are zeroed, not read, so only 16 * count input bytes are touched. Those
// lanes are encrypted but never stored.
[[gnu::target(QEL_VPAES_TARGET)]] void load(vbatch& b, const std::uint8_t* blocks, std::size_t count) {
    for (std::size_t k = 0; k < 8; ++k) {
        b.w[k] = k < count ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * k)) : _mm_setzero_si128();
    }
    transpose(b.w);
}

// The transpose is done in place, so b is no longer bitsliced afterwards. Only count blocks are
// written.
[[gnu::target(QEL_VPAES_TARGET)]] void store(vbatch& b, std::uint8_t* blocks, std::size_t count) {
    transpose(b.w);
    for (std::size_t k = 0; k < count; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 16 * k), b.w[k]);
}

// The kernel schedule stores one less than the round count.
[[gnu::target(QEL_VPAES_TARGET)]] unsigned expand(const aes_key_schedule* key, vbatch* out) {
    // The schedule stores one less than the round count, so one is added back. The 15-entry key
    // arrays of the callers hold the rounds + 1 keys for at most 14 rounds.
    const unsigned rounds = key->rounds + 1;
    QEL_LC_ASSERT(rounds == 10 || rounds == 12 || rounds == 14);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key->round_keys);
    for (unsigned i = 0; i <= rounds; ++i) {
        const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i));
        for (int j = 0; j < 8; ++j) out[i].w[j] = k;
        // All eight registers hold the same key, so after the transpose byte i of plane j is 0xff
        // or 0x00 according to bit j of key byte i.
        transpose(out[i].w);
    }
    return rounds;
}

// This runs rounds - 1 full rounds, then a final round without mix_columns, using keys[0] through
// keys[rounds].
[[gnu::target(QEL_VPAES_TARGET)]] void encrypt_batch(__m128i* w, const vbatch* keys, unsigned rounds) {
    add_round_key(w, keys[0]);
    for (unsigned r = 1; r < rounds; ++r) {
        sub_bytes(w);
        permute(w, shift_rows_mask());
        mix_columns(w);
        add_round_key(w, keys[r]);
    }
    sub_bytes(w);
    permute(w, shift_rows_mask());
    add_round_key(w, keys[rounds]);
}

// inv_mix_columns runs after add_round_key, so the encryption round keys are used unchanged, in
// reverse order. r stops when it reaches 0, and since rounds is at least 10 it never starts at 0.
[[gnu::target(QEL_VPAES_TARGET)]] void decrypt_batch(__m128i* w, const vbatch* keys, unsigned rounds) {
    add_round_key(w, keys[rounds]);
    for (unsigned r = rounds - 1; r >= 1; --r) {
        permute(w, inv_shift_rows_mask());
        inv_sub_bytes(w);
        add_round_key(w, keys[r]);
        inv_mix_columns(w);
    }
    permute(w, inv_shift_rows_mask());
    inv_sub_bytes(w);
    add_round_key(w, keys[0]);
}

}  // namespace

// aes_portable_set_key returns 1 on an unknown size before writing the schedule, and that becomes
// -2 here. On success the count drops to 9, 11 or 13.
int vpaes_set_encrypt_key(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule) {
    if (aes_portable_set_key(key, bits, schedule) != 0) return -2;
    schedule->rounds -= 1;
    return 0;
}

// Decryption uses the encryption schedule as it is, because decrypt_batch applies the round keys
// before inv_mix_columns.
int vpaes_set_decrypt_key(const std::uint8_t* key, unsigned bits, aes_key_schedule* schedule) {
    return vpaes_set_encrypt_key(key, bits, schedule);
}

// The bitsliced keys are rebuilt on every call. They and the state are wiped before returning.
[[gnu::target(QEL_VPAES_TARGET)]] void vpaes_encrypt_block(const std::uint8_t* in, std::uint8_t* out,
                                                           const aes_key_schedule* key) {
    vbatch keys[15];
    const unsigned rounds = expand(key, keys);
    vbatch b;
    load(b, in, 1);
    encrypt_batch(b.w, keys, rounds);
    store(b, out, 1);
    mem_cleanse(keys, sizeof(keys));
    mem_cleanse(&b, sizeof(b));
}

[[gnu::target(QEL_VPAES_TARGET)]] void vpaes_decrypt_block(const std::uint8_t* in, std::uint8_t* out,
                                                           const aes_key_schedule* key) {
    vbatch keys[15];
    const unsigned rounds = expand(key, keys);
    vbatch b;
    load(b, in, 1);
    decrypt_batch(b.w, keys, rounds);
    store(b, out, 1);
    mem_cleanse(keys, sizeof(keys));
    mem_cleanse(&b, sizeof(b));
}

[[gnu::target(QEL_VPAES_TARGET)]] void vpaes_ctr32_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                                          const aes_key_schedule* key, const std::uint8_t counter[16]) {
    // With zero blocks the function returns before expanding keys, and out is left untouched.
    if (blocks == 0) return;
    vbatch keys[15];
    const unsigned rounds = expand(key, keys);
    // Bytes 12 to 15 of the counter are read as one big-endian 32-bit value.
    std::uint32_t ctr = (std::uint32_t{counter[12]} << 24) | (std::uint32_t{counter[13]} << 16) |
                        (std::uint32_t{counter[14]} << 8) | counter[15];
    // The mask keeps bytes 0 to 11 and zeroes bytes 12 to 15, so the counter lane can be ORed in.
    const __m128i base =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)), _mm_set_epi32(0, -1, -1, -1));
    while (blocks > 0) {
        vbatch b;
        for (int k = 0; k < 8; ++k) {
            // Byte-swapping places ctr + k big-endian in bytes 12 to 15. The addition wraps mod
            // 2^32 and never reaches byte 11. Example: ctr 0xffffffff with k = 1 gives 00000000.
            b.w[k] = _mm_or_si128(base, _mm_set_epi32(static_cast<int>(__builtin_bswap32(ctr + k)), 0, 0, 0));
        }
        transpose(b.w);
        encrypt_batch(b.w, keys, rounds);
        // After the second transpose, b.w[k] is the keystream for block k.
        transpose(b.w);
        // A short last pass computes eight keystream blocks but uses only now of them, so exactly
        // 16 * blocks bytes of out are written.
        const std::size_t now = blocks < 8 ? blocks : 8;
        for (std::size_t k = 0; k < now; ++k) {
            // Each input block is loaded before its output block is stored, so in and out may be
            // the same buffer.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k),
                             _mm_xor_si128(b.w[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k))));
        }
        in += 16 * now;
        out += 16 * now;
        blocks -= now;
        ctr += 8;
        // The keystream is wiped after each pass.
        mem_cleanse(&b, sizeof(b));
    }
    mem_cleanse(keys, sizeof(keys));
}

}  // namespace qel::lc

#else

namespace qel::lc {
// Off x86-64, both set functions report -2 and the block functions write nothing.
int vpaes_set_encrypt_key(const std::uint8_t*, unsigned, aes_key_schedule*) { return -2; }
int vpaes_set_decrypt_key(const std::uint8_t*, unsigned, aes_key_schedule*) { return -2; }
void vpaes_encrypt_block(const std::uint8_t*, std::uint8_t*, const aes_key_schedule*) {}
void vpaes_decrypt_block(const std::uint8_t*, std::uint8_t*, const aes_key_schedule*) {}
void vpaes_ctr32_blocks(const std::uint8_t*, std::uint8_t*, std::size_t, const aes_key_schedule*, const std::uint8_t*) {
}
}  // namespace qel::lc

#endif
