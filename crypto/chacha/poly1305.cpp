// Poly1305 (RFC 8439). Messages of more than 32 bytes run on two lanes of SSE2 vector arithmetic
// with 26-bit limbs: lane 0 takes blocks 0, 2, 4, ... and lane 1 blocks 1, 3, 5, ..., each step of
// 64 bytes multiplying both lanes by r^4 and adding a pair of blocks, the first times r^2. At the
// end lane 0 times r^2 plus lane 1 times r is the sum so far; the remaining blocks and the final
// reduction use scalar arithmetic on limbs of 44, 44 and 42 bits. The final reduction selects by
// mask, never by branch.

#include <cstring>

#include "crypto/chacha/chacha.h"
#include "crypto/internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qel::lc {

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t M44 = 0xfffffffffffULL;
constexpr std::uint64_t M42 = 0x3ffffffffffULL;

constexpr std::uint64_t M26 = 0x3ffffff;

struct poly1305_state {
    std::uint64_t r[3];   // r_scalar: 44/44/42-bit limbs
    std::uint64_t s5[2];  // 20·r1 and 20·r2: the wrap of 2^130 to 5, shifted to the limb positions
    std::uint64_t pad[2];
    std::uint64_t h[3];
    // lane_multipliers: r^2 and r^4 in 26-bit limbs, with their limbs 1-4 times 5.
    std::uint32_t r2[5], r2_5[5], r4[5], r4_5[5];
    alignas(16) std::uint64_t lanes[5][2];  // limb i of lane 0 and lane 1
    std::uint64_t started;
    std::uint64_t leftover;
    std::uint8_t buffer[64];
};
static_assert(sizeof(poly1305_state) <= sizeof(poly1305_context));

inline poly1305_state* state_of(poly1305_context* ctx) { return reinterpret_cast<poly1305_state*>(ctx->opaque); }

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void blocks(poly1305_state* st, const std::uint8_t* m, std::size_t len, std::uint64_t hibit) {
    const std::uint64_t r0 = st->r[0], r1 = st->r[1], r2 = st->r[2];
    const std::uint64_t s1 = st->s5[0], s2 = st->s5[1];
    std::uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];
    for (; len >= 16; len -= 16, m += 16) {
        const std::uint64_t t0 = load_le64(m), t1 = load_le64(m + 8);
        h0 += t0 & M44;
        h1 += ((t0 >> 44) | (t1 << 20)) & M44;
        h2 += ((t1 >> 24) & M42) | hibit;
        const u128 d0 = static_cast<u128>(h0) * r0 + static_cast<u128>(h1) * s2 + static_cast<u128>(h2) * s1;
        u128 d1 = static_cast<u128>(h0) * r1 + static_cast<u128>(h1) * r0 + static_cast<u128>(h2) * s2;
        u128 d2 = static_cast<u128>(h0) * r2 + static_cast<u128>(h1) * r1 + static_cast<u128>(h2) * r0;
        std::uint64_t c = static_cast<std::uint64_t>(d0 >> 44);
        h0 = static_cast<std::uint64_t>(d0) & M44;
        d1 += c;
        c = static_cast<std::uint64_t>(d1 >> 44);
        h1 = static_cast<std::uint64_t>(d1) & M44;
        d2 += c;
        c = static_cast<std::uint64_t>(d2 >> 42);
        h2 = static_cast<std::uint64_t>(d2) & M42;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= M44;
        h1 += c;
    }
    st->h[0] = h0;
    st->h[1] = h1;
    st->h[2] = h2;
}

// (a · b) mod 2^130 - 5 on 44/44/42-bit limbs, partly carried.
void mul_scalar(const std::uint64_t a[3], const std::uint64_t b[3], std::uint64_t out[3]) {
    const std::uint64_t s1 = b[1] * 20, s2 = b[2] * 20;
    const u128 d0 = static_cast<u128>(a[0]) * b[0] + static_cast<u128>(a[1]) * s2 + static_cast<u128>(a[2]) * s1;
    u128 d1 = static_cast<u128>(a[0]) * b[1] + static_cast<u128>(a[1]) * b[0] + static_cast<u128>(a[2]) * s2;
    u128 d2 = static_cast<u128>(a[0]) * b[2] + static_cast<u128>(a[1]) * b[1] + static_cast<u128>(a[2]) * b[0];
    std::uint64_t c = static_cast<std::uint64_t>(d0 >> 44);
    out[0] = static_cast<std::uint64_t>(d0) & M44;
    d1 += c;
    c = static_cast<std::uint64_t>(d1 >> 44);
    out[1] = static_cast<std::uint64_t>(d1) & M44;
    d2 += c;
    c = static_cast<std::uint64_t>(d2 >> 42);
    out[2] = static_cast<std::uint64_t>(d2) & M42;
    out[0] += c * 5;
    c = out[0] >> 44;
    out[0] &= M44;
    out[1] += c;
}

// 44/44/42-bit limbs (value below 2^130) to five 26-bit limbs.
void to_26(const std::uint64_t h[3], std::uint32_t out[5]) {
    const std::uint64_t w0 = h[0] | (h[1] << 44);
    const std::uint64_t w1 = (h[1] >> 20) | (h[2] << 24);
    const std::uint64_t w2 = h[2] >> 40;
    out[0] = static_cast<std::uint32_t>(w0 & M26);
    out[1] = static_cast<std::uint32_t>((w0 >> 26) & M26);
    out[2] = static_cast<std::uint32_t>(((w0 >> 52) | (w1 << 12)) & M26);
    out[3] = static_cast<std::uint32_t>((w1 >> 14) & M26);
    out[4] = static_cast<std::uint32_t>((w1 >> 40) | (w2 << 24));
}

// Carries 44/44/42-bit limbs fully (value below 2^130, limbs within their widths).
void carry_scalar(std::uint64_t h[3]) {
    for (int pass = 0; pass < 2; ++pass) {
        std::uint64_t c = h[0] >> 44;
        h[0] &= M44;
        h[1] += c;
        c = h[1] >> 44;
        h[1] &= M44;
        h[2] += c;
        c = h[2] >> 42;
        h[2] &= M42;
        h[0] += c * 5;
    }
    const std::uint64_t c = h[0] >> 44;
    h[0] &= M44;
    h[1] += c;
}

#if defined(__x86_64__)

// lanes := lanes · m (+ blocks · m2 when given) + blocks2, partly carried. Multipliers are per lane
// (lane 0 in the low half); m5 holds limbs times 5.
struct lane_multiplier {
    __m128i limb[5];
    __m128i limb5[5];
};

inline lane_multiplier broadcast(const std::uint32_t* m, const std::uint32_t* m5) {
    lane_multiplier out;
    for (int i = 0; i < 5; ++i) {
        out.limb[i] = _mm_set1_epi64x(m[i]);
        out.limb5[i] = _mm_set1_epi64x(m5[i]);
    }
    return out;
}

[[gnu::always_inline]] inline void product(const __m128i* h, const lane_multiplier& m, __m128i* d) {
    // d_k = sum over i + j = k of h_i m_j, with the terms past 2^130 folded back times 5.
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
        __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 5
        for (int i = 0; i < 5; ++i) {
            const int j = k - i;
            const __m128i factor = j >= 0 ? m.limb[j] : m.limb5[j + 5];
            acc = _mm_add_epi64(acc, _mm_mul_epu32(h[i], factor));
        }
        d[k] = _mm_add_epi64(d[k], acc);
    }
}

[[gnu::always_inline]] inline void partial_carry(__m128i* d) {
    const __m128i mask = _mm_set1_epi64x(M26);
    __m128i c;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        c = _mm_srli_epi64(d[i], 26);
        d[i] = _mm_and_si128(d[i], mask);
        d[i + 1] = _mm_add_epi64(d[i + 1], c);
    }
    c = _mm_srli_epi64(d[4], 26);
    d[4] = _mm_and_si128(d[4], mask);
    d[0] = _mm_add_epi64(d[0], _mm_add_epi64(c, _mm_slli_epi64(c, 2)));
    c = _mm_srli_epi64(d[0], 26);
    d[0] = _mm_and_si128(d[0], mask);
    d[1] = _mm_add_epi64(d[1], c);
}

// Two 16-byte blocks (one per lane) as 26-bit limbs, each with its 2^128 bit.
inline void load_pair(const std::uint8_t* lane0, const std::uint8_t* lane1, __m128i* out) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane0));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane1));
    const __m128i t0 = _mm_unpacklo_epi64(a, b), t1 = _mm_unpackhi_epi64(a, b);
    const __m128i mask = _mm_set1_epi64x(M26);
    out[0] = _mm_and_si128(t0, mask);
    out[1] = _mm_and_si128(_mm_srli_epi64(t0, 26), mask);
    out[2] = _mm_and_si128(_mm_or_si128(_mm_srli_epi64(t0, 52), _mm_slli_epi64(t1, 12)), mask);
    out[3] = _mm_and_si128(_mm_srli_epi64(t1, 14), mask);
    out[4] = _mm_or_si128(_mm_srli_epi64(t1, 40), _mm_set1_epi64x(std::int64_t{1} << 24));
}

void load_lanes(const poly1305_state* st, __m128i* h) {
    for (int i = 0; i < 5; ++i) h[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(st->lanes[i]));
}

void store_lanes(poly1305_state* st, const __m128i* h) {
    for (int i = 0; i < 5; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(st->lanes[i]), h[i]);
}

void start_lanes(poly1305_state* st, const std::uint8_t* first32) {
    std::uint64_t r2[3], r4[3];
    mul_scalar(st->r, st->r, r2);
    mul_scalar(r2, r2, r4);
    carry_scalar(r2);
    carry_scalar(r4);
    to_26(r2, st->r2);
    to_26(r4, st->r4);
    for (int i = 0; i < 5; ++i) {
        st->r2_5[i] = st->r2[i] * 5;
        st->r4_5[i] = st->r4[i] * 5;
    }
    __m128i h[5];
    load_pair(first32, first32 + 16, h);
    store_lanes(st, h);
    st->started = 1;
}

// Steps over whole 64-byte pieces: lane = lane · r^4 + first block · r^2 + second block.
void lane_steps(poly1305_state* st, const std::uint8_t* m, std::size_t len) {
    if (len < 64) return;
    const lane_multiplier r2 = broadcast(st->r2, st->r2_5), r4 = broadcast(st->r4, st->r4_5);
    __m128i h[5];
    load_lanes(st, h);
    for (; len >= 64; len -= 64, m += 64) {
        __m128i first[5], d[5];
        load_pair(m, m + 16, first);
        load_pair(m + 32, m + 48, d);
        product(h, r4, d);
        product(first, r2, d);
        partial_carry(d);
        for (int i = 0; i < 5; ++i) h[i] = d[i];
    }
    store_lanes(st, h);
}

// Folds the lanes into the scalar accumulator: a half step on 32 buffered bytes when there are
// that many, then lane 0 · r^2 + lane 1 · r.
void finish_lanes(poly1305_state* st) {
    __m128i h[5];
    load_lanes(st, h);
    if (st->leftover >= 32) {
        const lane_multiplier r2 = broadcast(st->r2, st->r2_5);
        __m128i d[5];
        load_pair(st->buffer, st->buffer + 16, d);
        product(h, r2, d);
        partial_carry(d);
        for (int i = 0; i < 5; ++i) h[i] = d[i];
        std::memmove(st->buffer, st->buffer + 32, st->leftover - 32);
        st->leftover -= 32;
    }
    std::uint32_t r1[5], r1_5[5];
    to_26(st->r, r1);
    for (int i = 0; i < 5; ++i) r1_5[i] = r1[i] * 5;
    lane_multiplier final_m;
    for (int i = 0; i < 5; ++i) {
        final_m.limb[i] = _mm_set_epi64x(r1[i], st->r2[i]);
        final_m.limb5[i] = _mm_set_epi64x(r1_5[i], st->r2_5[i]);
    }
    __m128i d[5] = {};
    product(h, final_m, d);
    partial_carry(d);
    std::uint64_t limbs[5];
    for (int i = 0; i < 5; ++i) {
        alignas(16) std::uint64_t pair[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(pair), d[i]);
        limbs[i] = pair[0] + pair[1];
    }
    // Carry the sum fully into 26-bit limbs, then regroup as 44/44/42 bits.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 4; ++i) {
            limbs[i + 1] += limbs[i] >> 26;
            limbs[i] &= M26;
        }
        limbs[0] += (limbs[4] >> 26) * 5;
        limbs[4] &= M26;
    }
    limbs[1] += limbs[0] >> 26;
    limbs[0] &= M26;
    const std::uint64_t w0 = limbs[0] | (limbs[1] << 26) | (limbs[2] << 52);
    const std::uint64_t w1 = (limbs[2] >> 12) | (limbs[3] << 14) | (limbs[4] << 40);
    const std::uint64_t w2 = limbs[4] >> 24;
    st->h[0] = w0 & M44;
    st->h[1] = ((w0 >> 44) | (w1 << 20)) & M44;
    st->h[2] = (w1 >> 24) | (w2 << 40);
    st->started = 0;
}

#endif

}  // namespace

void poly1305_key_setup(poly1305_context* ctx, const std::uint8_t key[32]) {
    poly1305_state* st = state_of(ctx);
    std::memset(st, 0, sizeof(*st));
    const std::uint64_t t0 = load_le64(key), t1 = load_le64(key + 8);
    // Clamping as RFC 8439 prescribes, folded into the limb split.
    st->r[0] = t0 & 0xffc0fffffffULL;
    st->r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
    st->r[2] = (t1 >> 24) & 0x00ffffffc0fULL;
    st->s5[0] = st->r[1] * 20;
    st->s5[1] = st->r[2] * 20;
    st->pad[0] = load_le64(key + 16);
    st->pad[1] = load_le64(key + 24);
}

void poly1305_absorb(poly1305_context* ctx, const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    poly1305_state* st = state_of(ctx);
#if defined(__x86_64__)
    if (!st->started) {
        if (st->leftover == 0 && len > 32) {
            start_lanes(st, data);
            data += 32;
            len -= 32;
        } else {
            const std::size_t now = len < 32 - st->leftover ? len : 32 - st->leftover;
            std::memcpy(st->buffer + st->leftover, data, now);
            st->leftover += now;
            data += now;
            len -= now;
            if (st->leftover < 32 || len == 0) return;
            start_lanes(st, st->buffer);
            st->leftover = 0;
        }
    }
    if (st->leftover != 0) {
        const std::size_t now = len < 64 - st->leftover ? len : 64 - st->leftover;
        std::memcpy(st->buffer + st->leftover, data, now);
        st->leftover += now;
        data += now;
        len -= now;
        if (st->leftover < 64) return;
        lane_steps(st, st->buffer, 64);
        st->leftover = 0;
    }
    const std::size_t whole = len & ~std::size_t{63};
    lane_steps(st, data, whole);
    std::memcpy(st->buffer, data + whole, len - whole);
    st->leftover = len - whole;
#else
    if (st->leftover != 0) {
        const std::size_t want = 16 - st->leftover;
        const std::size_t now = len < want ? len : want;
        std::memcpy(st->buffer + st->leftover, data, now);
        st->leftover += now;
        data += now;
        len -= now;
        if (st->leftover < 16) return;
        blocks(st, st->buffer, 16, std::uint64_t{1} << 40);
        st->leftover = 0;
    }
    const std::size_t whole = len & ~std::size_t{15};
    blocks(st, data, whole, std::uint64_t{1} << 40);
    data += whole;
    len -= whole;
    std::memcpy(st->buffer, data, len);
    st->leftover = len;
#endif
}

void poly1305_emit_tag(poly1305_context* ctx, std::uint8_t tag[16]) {
    poly1305_state* st = state_of(ctx);
#if defined(__x86_64__)
    if (st->started) finish_lanes(st);
#endif
    // Whole buffered blocks, then a final partial block padded with a 1 byte.
    const std::size_t whole = st->leftover & ~std::uint64_t{15};
    blocks(st, st->buffer, whole, std::uint64_t{1} << 40);
    const std::size_t rest = st->leftover - whole;
    if (rest != 0) {
        std::uint8_t last[16] = {};
        std::memcpy(last, st->buffer + whole, rest);
        last[rest] = 1;
        blocks(st, last, 16, 0);
    }
    std::uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];
    std::uint64_t c = 0;
    // Two carry passes bring every limb within its width.
    for (int pass = 0; pass < 2; ++pass) {
        c = h1 >> 44;
        h1 &= M44;
        h2 += c;
        c = h2 >> 42;
        h2 &= M42;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= M44;
        h1 += c;
    }

    // g = h + 5 - 2^130; keep g when it did not go negative, that is when h >= p.
    std::uint64_t g0 = h0 + 5;
    c = g0 >> 44;
    g0 &= M44;
    std::uint64_t g1 = h1 + c;
    c = g1 >> 44;
    g1 &= M44;
    const std::uint64_t g2 = h2 + c - (std::uint64_t{1} << 42);
    const std::uint64_t use_g = (g2 >> 63) - 1;
    h0 = (h0 & ~use_g) | (g0 & use_g);
    h1 = (h1 & ~use_g) | (g1 & use_g);
    h2 = (h2 & ~use_g) | (g2 & use_g);

    const u128 acc = static_cast<u128>(h0 | (h1 << 44)) | (static_cast<u128>((h1 >> 20) | (h2 << 24)) << 64);
    const u128 sum = acc + ((static_cast<u128>(st->pad[1]) << 64) | st->pad[0]);
    const std::uint64_t lo = static_cast<std::uint64_t>(sum), hi = static_cast<std::uint64_t>(sum >> 64);
    std::memcpy(tag, &lo, 8);
    std::memcpy(tag + 8, &hi, 8);
    mem_cleanse(st, sizeof(*st));
}

}  // namespace qel::lc
