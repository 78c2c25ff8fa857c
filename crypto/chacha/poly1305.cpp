// Poly1305 (RFC 8439) with the accumulator and r in three limbs of 44, 44 and 42 bits, so each
// block costs nine 64x64-bit multiplications. The final reduction selects by mask, never by branch.

#include <cstring>

#include "crypto/chacha/chacha.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t M44 = 0xfffffffffffULL;
constexpr std::uint64_t M42 = 0x3ffffffffffULL;

struct poly1305_state {
    std::uint64_t r[3];
    std::uint64_t s5[2];  // 20·r1 and 20·r2: the wrap of 2^130 to 5, shifted to the limb positions
    std::uint64_t pad[2];
    std::uint64_t h[3];
    std::uint64_t leftover;
    std::uint8_t buffer[16];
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
}

void poly1305_emit_tag(poly1305_context* ctx, std::uint8_t tag[16]) {
    poly1305_state* st = state_of(ctx);
    if (st->leftover != 0) {
        std::uint8_t last[16] = {};
        std::memcpy(last, st->buffer, st->leftover);
        last[st->leftover] = 1;
        blocks(st, last, 16, 0);
    }
    std::uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2];
    std::uint64_t c = h1 >> 44;
    h1 &= M44;
    h2 += c;
    c = h2 >> 42;
    h2 &= M42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= M44;
    h1 += c;
    c = h1 >> 44;
    h1 &= M44;
    h2 += c;
    c = h2 >> 42;
    h2 &= M42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= M44;
    h1 += c;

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
