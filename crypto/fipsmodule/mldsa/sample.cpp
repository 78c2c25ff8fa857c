// ML-DSA sampling and packing: matrix entries by rejection from SHAKE-128 on the four-lane Keccak,
// secret polynomials by bounded rejection and masks from SHAKE-256, the challenge by
// SampleInBall, and the little-endian bit packings of keys and signatures with the hint section.

#include <cstring>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/mldsa/mldsa.h"
#include "crypto/fipsmodule/mldsa/mldsa_avx2.h"
#include "crypto/fipsmodule/mlkem/mlkem.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/mem/mem.h"
#include "qel_lc/bn.h"

namespace qel::lc {

namespace {

constexpr std::size_t MATRIX_INPUT_BYTES = 34;  // rho || column || row
constexpr std::size_t MATRIX_FIRST_BLOCKS = 5;  // 840 bytes: 256 coefficients nearly always
constexpr std::size_t MATRIX_FIRST_BYTES = MATRIX_FIRST_BLOCKS * SHAKE128_BLOCKSIZE;
static_assert(MATRIX_FIRST_BYTES == MLDSA_REJ_UNIFORM_FIRST_BYTES);
constexpr std::size_t SEED_SLOT = 64;                              // four slots side by side for the four-lane absorb
constexpr std::size_t NONCE_INPUT_BYTES = MLDSA_CRH_BYTES + 2;     // seed || 16-bit nonce
constexpr std::size_t MASK_STREAM_BYTES = 5 * SHAKE256_BLOCKSIZE;  // 680: covers 576 or 640

// Bit packing. Coefficient i occupies bits W*i .. W*i + W - 1 of one little-endian bit string
// (FIPS 204 SimpleBitPack and BitPack). The stored value of coefficient c is `stored(c)`, which the
// unpacker inverts as `offset - field` (or the field itself when OFFSET is 0). Loop counts and
// shifts depend on W only, never on the values.
template <int W, std::int32_t OFFSET, bool NEGATE>
void bit_pack(std::uint8_t* out, const mldsa_poly* a) {
    constexpr std::uint64_t MASK = (std::uint64_t{1} << W) - 1;
    std::uint64_t pending = 0;
    int filled = 0;
    for (const std::int32_t c : a->coeffs) {
        const std::int32_t stored = NEGATE ? OFFSET - c : c;
        pending |= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(stored)) & MASK) << filled;
        for (filled += W; filled >= 8; filled -= 8, pending >>= 8) *out++ = static_cast<std::uint8_t>(pending);
    }
}

template <int W, std::int32_t OFFSET, bool NEGATE>
void bit_unpack(mldsa_poly* a, const std::uint8_t* in) {
    constexpr std::uint64_t MASK = (std::uint64_t{1} << W) - 1;
    std::uint64_t pending = 0;
    int filled = 0;
    for (auto& c : a->coeffs) {
        for (; filled < W; filled += 8) pending |= std::uint64_t{*in++} << filled;
        const auto field = static_cast<std::int32_t>(pending & MASK);
        c = NEGATE ? OFFSET - field : field;
        pending >>= W;
        filled -= W;
    }
}

void nonce_input(std::uint8_t in[NONCE_INPUT_BYTES], const std::uint8_t seed[MLDSA_CRH_BYTES], std::uint16_t nonce) {
    std::memcpy(in, seed, MLDSA_CRH_BYTES);
    in[MLDSA_CRH_BYTES] = static_cast<std::uint8_t>(nonce);
    in[MLDSA_CRH_BYTES + 1] = static_cast<std::uint8_t>(nonce >> 8);
}

}  // namespace

#if defined(__x86_64__)
bool mldsa_rej_vector_path() { return cpu::has(cpu::feature::avx2, cpu::feature::popcnt); }
#else
bool mldsa_rej_vector_path() { return false; }
#endif

// RejBoundedPoly's half-byte rule from `count` on: eta 2 keeps t < 15 as 2 - (t mod 5), eta 4
// keeps t < 9 as 4 - t; the low half of each byte first. Stops at 256, also mid-byte. Which
// half-bytes are rejected says nothing about the accepted values, so the decision may branch.
template <int ETA>
unsigned mldsa_rej_eta_from(std::int32_t out[MLDSA_N], unsigned count, const std::uint8_t* buf, std::size_t length) {
    auto take = [&](std::uint32_t t) {
        if constexpr (ETA == 2) {
            // (205 t) >> 10 is t / 5 for t < 15.
            if (constant_time_declassify_int(t < 15))
                out[count++] = 2 - static_cast<std::int32_t>(t - ((205 * t) >> 10) * 5);
        } else {
            if (constant_time_declassify_int(t < 9)) out[count++] = 4 - static_cast<std::int32_t>(t);
        }
    };
    for (std::size_t pos = 0; pos < length && count < MLDSA_N; ++pos) {
        take(buf[pos] & 0x0F);
        if (count < MLDSA_N) take(buf[pos] >> 4);
    }
    return count;
}

template unsigned mldsa_rej_eta_from<2>(std::int32_t*, unsigned, const std::uint8_t*, std::size_t);
template unsigned mldsa_rej_eta_from<4>(std::int32_t*, unsigned, const std::uint8_t*, std::size_t);

unsigned mldsa_rej_uniform(std::int32_t out[MLDSA_N], unsigned count, const std::uint8_t block[168]) {
    return mldsa_rej_uniform_bytes(out, count, block, SHAKE128_BLOCKSIZE);
}

unsigned mldsa_rej_uniform_bytes(std::int32_t out[MLDSA_N], unsigned count, const std::uint8_t* buf,
                                 std::size_t length) {
    for (std::size_t pos = 0; pos + 3 <= length && count < MLDSA_N; pos += 3) {
        const std::uint32_t v = buf[pos] | std::uint32_t{buf[pos + 1]} << 8 | std::uint32_t{buf[pos + 2] & 0x7Fu} << 16;
        if (v < static_cast<std::uint32_t>(MLDSA_Q)) out[count++] = static_cast<std::int32_t>(v);
    }
    return count;
}

unsigned mldsa_rej_uniform_first_portable(std::int32_t out[MLDSA_N], const std::uint8_t buf[840]) {
    return mldsa_rej_uniform_bytes(out, 0, buf, MLDSA_REJ_UNIFORM_FIRST_BYTES);
}

unsigned mldsa_rej_eta2_portable(std::int32_t out[MLDSA_N], const std::uint8_t buf[136]) {
    return mldsa_rej_eta_from<2>(out, 0, buf, 136);
}

unsigned mldsa_rej_eta4_portable(std::int32_t out[MLDSA_N], const std::uint8_t buf[272]) {
    return mldsa_rej_eta_from<4>(out, 0, buf, 272);
}

#if defined(__x86_64__)
#define QEL_LC_MLDSA_REJ_VECTOR(call) \
    if (mldsa_rej_vector_path()) return call;
#else
#define QEL_LC_MLDSA_REJ_VECTOR(call)
#endif

unsigned mldsa_rej_uniform_first(std::int32_t out[MLDSA_N], const std::uint8_t buf[840]) {
    QEL_LC_MLDSA_REJ_VECTOR(mldsa_rej_uniform_avx2(out, buf, mldsa_rej_index_table.data()))
    return mldsa_rej_uniform_first_portable(out, buf);
}

unsigned mldsa_rej_eta2(std::int32_t out[MLDSA_N], const std::uint8_t buf[136]) {
    QEL_LC_MLDSA_REJ_VECTOR(mldsa_rej_eta2_avx2(out, buf, mldsa_rej_index_table.data()))
    return mldsa_rej_eta2_portable(out, buf);
}

unsigned mldsa_rej_eta4(std::int32_t out[MLDSA_N], const std::uint8_t buf[272]) {
    QEL_LC_MLDSA_REJ_VECTOR(mldsa_rej_eta4_avx2(out, buf, mldsa_rej_index_table.data()))
    return mldsa_rej_eta4_portable(out, buf);
}

#undef QEL_LC_MLDSA_REJ_VECTOR

// RejNTTPoly (FIPS 204 Algorithm 30) on four lanes: five blocks per lane at once, then one block
// of every lane at a time while some lane is short.
void mldsa_sample_ntt_poly_x4(mldsa_poly* p0, mldsa_poly* p1, mldsa_poly* p2, mldsa_poly* p3, const std::uint8_t* in0,
                              const std::uint8_t* in1, const std::uint8_t* in2, const std::uint8_t* in3) {
    mldsa_poly* polys[4] = {p0, p1, p2, p3};
    alignas(32) std::uint8_t buf[4][MATRIX_FIRST_BYTES];
    mlkem_keccak_x4 state;
    shake128x4_init(&state);
    shake128x4_absorb_once(&state, in0, in1, in2, in3, MATRIX_INPUT_BYTES);
    shake128x4_squeeze_blocks(buf[0], buf[1], buf[2], buf[3], &state, MATRIX_FIRST_BLOCKS);
    unsigned count[4];
    for (int lane = 0; lane < 4; ++lane) count[lane] = mldsa_rej_uniform_first(polys[lane]->coeffs, buf[lane]);
    while (count[0] < MLDSA_N || count[1] < MLDSA_N || count[2] < MLDSA_N || count[3] < MLDSA_N) {
        shake128x4_squeeze_blocks(buf[0], buf[1], buf[2], buf[3], &state, 1);
        for (int lane = 0; lane < 4; ++lane)
            count[lane] = mldsa_rej_uniform(polys[lane]->coeffs, count[lane], buf[lane]);
    }
    mem_cleanse(buf, sizeof(buf));
    mem_cleanse(&state, sizeof(state));
}

void mldsa_sample_ntt_poly(mldsa_poly* p, const std::uint8_t in[MATRIX_INPUT_BYTES]) {
    std::uint8_t buf[MATRIX_FIRST_BYTES];
    sha3_ctx ctx;
    shake_init(&ctx, SHAKE128_BLOCKSIZE);
    shake_absorb(&ctx, in, MATRIX_INPUT_BYTES);
    shake_squeeze(buf, &ctx, sizeof(buf));
    unsigned count = mldsa_rej_uniform_first(p->coeffs, buf);
    while (count < MLDSA_N) {
        shake_squeeze(buf, &ctx, SHAKE128_BLOCKSIZE);
        count = mldsa_rej_uniform(p->coeffs, count, buf);
    }
    mem_cleanse(buf, sizeof(buf));
    mem_cleanse(&ctx, sizeof(ctx));
}

// ExpandA (FIPS 204 Algorithm 32): entry (i, j) from SHAKE-128(rho || j || i), in row-major
// order, four entries per batch; a remainder (ML-DSA-65's last two) runs on single streams.
template <int K, int L>
void mldsa_expand_matrix(mldsa_matrix<K, L>* a, const std::uint8_t rho[32]) {
    alignas(32) std::uint8_t seeds[4 * SEED_SLOT];
    std::memset(seeds, 0, sizeof(seeds));
    for (int lane = 0; lane < 4; ++lane) std::memcpy(seeds + SEED_SLOT * lane, rho, 32);
    auto set_index = [](std::uint8_t* slot, int entry) {
        slot[32] = static_cast<std::uint8_t>(entry % L);
        slot[33] = static_cast<std::uint8_t>(entry / L);
    };
    auto entry_at = [a](int entry) { return &a->rows[entry / L].vec[entry % L]; };
    int entry = 0;
    for (; entry + 4 <= K * L; entry += 4) {
        for (int lane = 0; lane < 4; ++lane) set_index(seeds + SEED_SLOT * lane, entry + lane);
        mldsa_sample_ntt_poly_x4(entry_at(entry), entry_at(entry + 1), entry_at(entry + 2), entry_at(entry + 3), seeds,
                                 seeds + SEED_SLOT, seeds + 2 * SEED_SLOT, seeds + 3 * SEED_SLOT);
    }
    for (; entry < K * L; ++entry) {
        set_index(seeds, entry);
        mldsa_sample_ntt_poly(entry_at(entry), seeds);
    }
    // The samplers give the standard order; the transforms of the vector path work in their own.
    for (auto& row : a->rows) {
        for (auto& p : row.vec) mldsa_poly_to_vector_order(&p);
    }
    mem_cleanse(seeds, sizeof(seeds));
}

template void mldsa_expand_matrix<4, 4>(mldsa_matrix<4, 4>*, const std::uint8_t*);
template void mldsa_expand_matrix<6, 5>(mldsa_matrix<6, 5>*, const std::uint8_t*);
template void mldsa_expand_matrix<8, 7>(mldsa_matrix<8, 7>*, const std::uint8_t*);

// ExpandS (FIPS 204 Algorithm 33) four polynomials at a time, one SHAKE-256 context per lane:
// 136 (eta 2) or 272 (eta 4) bytes first, then 136-byte blocks for the lanes still short.
template <int ETA>
void mldsa_sample_eta_x4(mldsa_poly* p0, mldsa_poly* p1, mldsa_poly* p2, mldsa_poly* p3,
                         const std::uint8_t seed[MLDSA_CRH_BYTES], const std::uint16_t nonces[4]) {
    static_assert(ETA == 2 || ETA == 4);
    constexpr std::size_t FIRST = ETA == 2 ? SHAKE256_BLOCKSIZE : 2 * SHAKE256_BLOCKSIZE;
    mldsa_poly* polys[4] = {p0, p1, p2, p3};
    sha3_ctx ctx[4];
    std::uint8_t in[NONCE_INPUT_BYTES];
    std::uint8_t buf[FIRST];
    unsigned count[4];
    for (int lane = 0; lane < 4; ++lane) {
        nonce_input(in, seed, nonces[lane]);
        shake_init(&ctx[lane], SHAKE256_BLOCKSIZE);
        shake_absorb(&ctx[lane], in, sizeof(in));
        shake_squeeze(buf, &ctx[lane], FIRST);
        if constexpr (ETA == 2) {
            count[lane] = mldsa_rej_eta2(polys[lane]->coeffs, buf);
        } else {
            count[lane] = mldsa_rej_eta4(polys[lane]->coeffs, buf);
        }
    }
    for (int lane = 0; lane < 4; ++lane) {
        while (count[lane] < MLDSA_N) {
            shake_squeeze(buf, &ctx[lane], SHAKE256_BLOCKSIZE);
            count[lane] = mldsa_rej_eta_from<ETA>(polys[lane]->coeffs, count[lane], buf, SHAKE256_BLOCKSIZE);
        }
    }
    mem_cleanse(buf, sizeof(buf));
    mem_cleanse(in, sizeof(in));
    mem_cleanse(ctx, sizeof(ctx));
}

template void mldsa_sample_eta_x4<2>(mldsa_poly*, mldsa_poly*, mldsa_poly*, mldsa_poly*, const std::uint8_t*,
                                     const std::uint16_t*);
template void mldsa_sample_eta_x4<4>(mldsa_poly*, mldsa_poly*, mldsa_poly*, mldsa_poly*, const std::uint8_t*,
                                     const std::uint16_t*);

// ExpandMask (FIPS 204 Algorithm 34) for one polynomial: the first 576 or 640 of 680 bytes.
template <int GAMMA1_BITS>
void mldsa_sample_mask(mldsa_poly* p, const std::uint8_t seed[MLDSA_CRH_BYTES], std::uint16_t nonce) {
    static_assert(GAMMA1_BITS == 17 || GAMMA1_BITS == 19);
    std::uint8_t in[NONCE_INPUT_BYTES];
    std::uint8_t buf[MASK_STREAM_BYTES];
    nonce_input(in, seed, nonce);
    shake256_oneshot(in, sizeof(in), buf, sizeof(buf));
    if constexpr (GAMMA1_BITS == 17) {
        mldsa_unpack_z18(p, buf);
    } else {
        mldsa_unpack_z20(p, buf);
    }
    mem_cleanse(buf, sizeof(buf));
    mem_cleanse(in, sizeof(in));
}

template <int GAMMA1_BITS>
void mldsa_sample_mask_x4(mldsa_poly* p0, mldsa_poly* p1, mldsa_poly* p2, mldsa_poly* p3,
                          const std::uint8_t seed[MLDSA_CRH_BYTES], const std::uint16_t nonces[4]) {
    mldsa_sample_mask<GAMMA1_BITS>(p0, seed, nonces[0]);
    mldsa_sample_mask<GAMMA1_BITS>(p1, seed, nonces[1]);
    mldsa_sample_mask<GAMMA1_BITS>(p2, seed, nonces[2]);
    mldsa_sample_mask<GAMMA1_BITS>(p3, seed, nonces[3]);
}

template void mldsa_sample_mask<17>(mldsa_poly*, const std::uint8_t*, std::uint16_t);
template void mldsa_sample_mask<19>(mldsa_poly*, const std::uint8_t*, std::uint16_t);
template void mldsa_sample_mask_x4<17>(mldsa_poly*, mldsa_poly*, mldsa_poly*, mldsa_poly*, const std::uint8_t*,
                                       const std::uint16_t*);
template void mldsa_sample_mask_x4<19>(mldsa_poly*, mldsa_poly*, mldsa_poly*, mldsa_poly*, const std::uint8_t*,
                                       const std::uint16_t*);

// SampleInBall (FIPS 204 Algorithm 29): the first eight bytes give the signs, every later byte
// is a candidate position, taken when at most i. c~ is public, so the loop may branch on it.
void mldsa_sample_in_ball(mldsa_poly* c, const std::uint8_t* ctilde, std::size_t ctilde_len, int tau) {
    std::uint8_t block[SHAKE256_BLOCKSIZE];
    sha3_ctx ctx;
    shake_init(&ctx, SHAKE256_BLOCKSIZE);
    shake_absorb(&ctx, ctilde, ctilde_len);
    shake_squeeze(block, &ctx, sizeof(block));
    std::uint64_t signs = 0;
    for (int b = 0; b < 8; ++b) signs |= std::uint64_t{block[b]} << (8 * b);
    std::size_t pos = 8;
    std::memset(c->coeffs, 0, sizeof(c->coeffs));
    for (int i = MLDSA_N - tau; i < MLDSA_N; ++i) {
        int b;
        do {
            if (pos == SHAKE256_BLOCKSIZE) {
                shake_squeeze(block, &ctx, sizeof(block));
                pos = 0;
            }
            b = block[pos++];
        } while (b > i);
        c->coeffs[i] = c->coeffs[b];
        c->coeffs[b] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
        signs >>= 1;
    }
    mem_cleanse(block, sizeof(block));
    mem_cleanse(&signs, sizeof(signs));
    mem_cleanse(&ctx, sizeof(ctx));
}

void mldsa_pack_t1(std::uint8_t out[320], const mldsa_poly* a) { bit_pack<10, 0, false>(out, a); }
void mldsa_unpack_t1(mldsa_poly* a, const std::uint8_t in[320]) { bit_unpack<10, 0, false>(a, in); }
void mldsa_pack_t0(std::uint8_t out[416], const mldsa_poly* a) { bit_pack<13, 4096, true>(out, a); }
void mldsa_unpack_t0(mldsa_poly* a, const std::uint8_t in[416]) { bit_unpack<13, 4096, true>(a, in); }
void mldsa_pack_eta2(std::uint8_t out[96], const mldsa_poly* a) { bit_pack<3, 2, true>(out, a); }
void mldsa_unpack_eta2(mldsa_poly* a, const std::uint8_t in[96]) { bit_unpack<3, 2, true>(a, in); }
void mldsa_pack_eta4(std::uint8_t out[128], const mldsa_poly* a) { bit_pack<4, 4, true>(out, a); }
void mldsa_unpack_eta4(mldsa_poly* a, const std::uint8_t in[128]) { bit_unpack<4, 4, true>(a, in); }
void mldsa_pack_z18(std::uint8_t out[576], const mldsa_poly* a) { bit_pack<18, (1 << 17), true>(out, a); }
void mldsa_unpack_z18_portable(mldsa_poly* a, const std::uint8_t in[576]) { bit_unpack<18, (1 << 17), true>(a, in); }
void mldsa_pack_z20(std::uint8_t out[640], const mldsa_poly* a) { bit_pack<20, (1 << 19), true>(out, a); }
void mldsa_unpack_z20_portable(mldsa_poly* a, const std::uint8_t in[640]) { bit_unpack<20, (1 << 19), true>(a, in); }

void mldsa_unpack_z18(mldsa_poly* a, const std::uint8_t in[576]) {
#if defined(__x86_64__)
    if (mldsa_vector_path()) return mldsa_unpack_z18_avx2(a, in);
#endif
    mldsa_unpack_z18_portable(a, in);
}

void mldsa_unpack_z20(mldsa_poly* a, const std::uint8_t in[640]) {
#if defined(__x86_64__)
    if (mldsa_vector_path()) return mldsa_unpack_z20_avx2(a, in);
#endif
    mldsa_unpack_z20_portable(a, in);
}
void mldsa_pack_w1_6(std::uint8_t out[192], const mldsa_poly* a) { bit_pack<6, 0, false>(out, a); }
void mldsa_pack_w1_4(std::uint8_t out[128], const mldsa_poly* a) { bit_pack<4, 0, false>(out, a); }

template <int K, int OMEGA, std::int32_t GAMMA2>
int mldsa_pack_hints(std::uint8_t* section, const mldsa_polyvec<K>* w0, const mldsa_polyvec<K>* w1) {
    std::memset(section, 0, OMEGA + K);
    int total = 0;
    for (int i = 0; i < K; ++i) {
        for (int j = 0; j < MLDSA_N; ++j) {
            // The hint bits are published in the signature; an attempt that is rejected reveals
            // only that it had too many.
            if (constant_time_declassify_int(mldsa_make_hint<GAMMA2>(w0->vec[i].coeffs[j], w1->vec[i].coeffs[j])) ==
                0) {
                continue;
            }
            if (total == OMEGA) return 1;
            section[total++] = static_cast<std::uint8_t>(j);
        }
        section[OMEGA + i] = static_cast<std::uint8_t>(total);
    }
    return 0;
}

template int mldsa_pack_hints<4, 80, MLDSA_GAMMA2_88>(std::uint8_t*, const mldsa_polyvec<4>*, const mldsa_polyvec<4>*);
template int mldsa_pack_hints<6, 55, MLDSA_GAMMA2_32>(std::uint8_t*, const mldsa_polyvec<6>*, const mldsa_polyvec<6>*);
template int mldsa_pack_hints<8, 75, MLDSA_GAMMA2_32>(std::uint8_t*, const mldsa_polyvec<8>*, const mldsa_polyvec<8>*);

// HintBitUnpack (FIPS 204 Algorithm 21), with every malleability check: counts that never
// decrease nor pass omega, strictly ascending positions within a row, zero padding after the last.
template <int K, int OMEGA>
int mldsa_unpack_hints(mldsa_polyvec<K>* hints, const std::uint8_t* section) {
    int first = 0;
    for (int i = 0; i < K; ++i) {
        std::memset(hints->vec[i].coeffs, 0, sizeof(hints->vec[i].coeffs));
        const int last = section[OMEGA + i];
        if (last < first || last > OMEGA) return MLDSA_ERR_VERIFY;
        for (int k = first; k < last; ++k) {
            if (k > first && section[k - 1] >= section[k]) return MLDSA_ERR_VERIFY;
            hints->vec[i].coeffs[section[k]] = 1;
        }
        first = last;
    }
    for (int k = first; k < OMEGA; ++k) {
        if (section[k] != 0) return MLDSA_ERR_VERIFY;
    }
    return 0;
}

template int mldsa_unpack_hints<4, 80>(mldsa_polyvec<4>*, const std::uint8_t*);
template int mldsa_unpack_hints<6, 55>(mldsa_polyvec<6>*, const std::uint8_t*);
template int mldsa_unpack_hints<8, 75>(mldsa_polyvec<8>*, const std::uint8_t*);

}  // namespace qel::lc
