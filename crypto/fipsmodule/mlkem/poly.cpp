// The polynomial layer under ML-KEM: reductions, the NTT and its inverse, base multiplication
// with a cache of odd-coefficient products, the byte encodings and compressions, rejection
// sampling of matrix entries and centred binomial noise. Nothing here branches on or indexes by a
// coefficient except rejection sampling, whose input is public.

#include <array>
#include <cstring>

#include "crypto/cpu/cpu.h"
#include "qel_lc/bn.h"
#include "crypto/fipsmodule/mlkem/mlkem.h"
#include "crypto/fipsmodule/mlkem/mlkem_avx2.h"
#include "crypto/mem/mem.h"

namespace qel::lc {

namespace {

constexpr std::int16_t R2_MOD_Q = 1353;           // 2^32 mod q: a Montgomery product by it multiplies by 2^16
constexpr std::int16_t INVERSE_NTT_SCALE = 1441;  // 2^32 / 128 mod q
constexpr std::int16_t HALF_Q = 1665;             // (q + 1) / 2: a message bit 1

// ByteEncode_d: value i occupies bits d*i .. d*i + d - 1 of the output read as one little-endian
// bit string. The loop counts depend on d only.
template <int D, class Value>
void pack_bits(std::uint8_t* out, Value value) {
    std::uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < MLKEM_N; ++i) {
        acc |= static_cast<std::uint64_t>(value(i)) << bits;
        bits += D;
        while (bits >= 8) {
            *out++ = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

// ByteDecode_d: the inverse of pack_bits, handing each d-bit value to `store`.
template <int D, class Store>
void unpack_bits(const std::uint8_t* in, Store store) {
    std::uint64_t acc = 0;
    int bits = 0;
    for (int i = 0; i < MLKEM_N; ++i) {
        while (bits < D) {
            acc |= static_cast<std::uint64_t>(*in++) << bits;
            bits += 8;
        }
        store(i, static_cast<std::uint32_t>(acc & ((1u << D) - 1)));
        acc >>= D;
        bits -= D;
    }
}

// Decompress_d: round(q * y / 2^d), in [0, q).
template <int D>
void decompress(mlkem_poly* r, const std::uint8_t* in) {
    unpack_bits<D>(in, [r](int i, std::uint32_t y) {
        r->coeffs[i] = static_cast<std::int16_t>((y * MLKEM_Q + (1u << (D - 1))) >> D);
    });
}

std::uint16_t coeff(const mlkem_poly* a, int i) { return static_cast<std::uint16_t>(a->coeffs[i]); }

}  // namespace

#if defined(__x86_64__)
bool mlkem_vector_path() { return cpu::has(cpu::feature::avx2); }
bool mlkem_rej_vector_path() { return cpu::has(cpu::feature::avx2, cpu::feature::bmi2, cpu::feature::popcnt); }
#else
bool mlkem_vector_path() { return false; }
bool mlkem_rej_vector_path() { return false; }
#endif

const char* mlkem_impl_name() { return mlkem_vector_path() ? "avx2" : "portable"; }

void mlkem_poly_reduce_portable(mlkem_poly* r) {
    for (auto& c : r->coeffs) {
        const std::int16_t t = mlkem_barrett_reduce(c);
        // Add q where t is negative, by the sign mask rather than a branch.
        c = static_cast<std::int16_t>(t + ((t >> 15) & MLKEM_Q));
    }
}

void mlkem_poly_to_mont_portable(mlkem_poly* r) {
    for (auto& c : r->coeffs) c = mlkem_mont_mul(c, R2_MOD_Q);
}

void mlkem_poly_add(mlkem_poly* r, const mlkem_poly* a) {
    for (int i = 0; i < MLKEM_N; ++i) r->coeffs[i] = static_cast<std::int16_t>(r->coeffs[i] + a->coeffs[i]);
}

void mlkem_poly_sub(mlkem_poly* r, const mlkem_poly* a) {
    for (int i = 0; i < MLKEM_N; ++i) r->coeffs[i] = static_cast<std::int16_t>(r->coeffs[i] - a->coeffs[i]);
}

// FIPS 203 Algorithm 9 with Montgomery twiddles and no reduction between layers: each layer adds
// less than q to the magnitude, so inputs below q leave below 8q.
void mlkem_poly_ntt_portable(mlkem_poly* r) {
    std::int16_t* c = r->coeffs;
    int k = 1;
    for (int len = 128; len >= 2; len >>= 1) {
        for (int start = 0; start < MLKEM_N; start += 2 * len) {
            const std::int16_t zeta = mlkem_zetas[k++];
            for (int j = start; j < start + len; ++j) {
                const std::int16_t t = mlkem_mont_mul(zeta, c[j + len]);
                c[j + len] = static_cast<std::int16_t>(c[j] - t);
                c[j] = static_cast<std::int16_t>(c[j] + t);
            }
        }
    }
}

// FIPS 203 Algorithm 10. The first scaling applies 1/128 and brings any input below q; it leaves
// the factor 2^16 that the preceding base multiplication's 2^-16 cancels.
void mlkem_poly_ntt_inverse_portable(mlkem_poly* r) {
    std::int16_t* c = r->coeffs;
    for (int j = 0; j < MLKEM_N; ++j) c[j] = mlkem_mont_mul(c[j], INVERSE_NTT_SCALE);
    for (int len = 2; len <= 128; len <<= 1) {
        int k = MLKEM_N / len - 1;
        for (int start = 0; start < MLKEM_N; start += 2 * len) {
            const std::int16_t zeta = mlkem_zetas[k--];
            for (int j = start; j < start + len; ++j) {
                const std::int16_t t = c[j];
                c[j] = mlkem_barrett_reduce(static_cast<std::int16_t>(t + c[j + len]));
                c[j + len] = mlkem_mont_mul(static_cast<std::int16_t>(c[j + len] - t), zeta);
            }
        }
    }
}

// Pair p of b (coefficients 2p, 2p+1) multiplies its odd coefficient by gamma_p =
// 17^(2 BitRev7(p) + 1): +zetas[64 + p/2] for even p, its negation for odd p.
void mlkem_poly_cache_compute_portable(mlkem_poly_cache* x, const mlkem_poly* b) {
    for (int i = 0; i < 64; ++i) {
        const std::int16_t zeta = mlkem_zetas[64 + i];
        x->coeffs[2 * i] = mlkem_mont_mul(b->coeffs[4 * i + 1], zeta);
        x->coeffs[2 * i + 1] = mlkem_mont_mul(b->coeffs[4 * i + 3], static_cast<std::int16_t>(-zeta));
    }
}

// FIPS 203 Algorithms 11 and 12 summed over the vector, with one reduction per output
// coefficient: 2K products of |a| < 4096 by 16-bit values fit the 32-bit sums.
template <int K>
void mlkem_polyvec_basemul_acc_portable(mlkem_poly* r, const mlkem_polyvec<K>* a, const mlkem_polyvec<K>* b,
                                        const mlkem_polyvec_cache<K>* b_cache) {
    for (int p = 0; p < MLKEM_N / 2; ++p) {
        std::int32_t even = 0;
        std::int32_t odd = 0;
        for (int j = 0; j < K; ++j) {
            const std::int32_t a0 = a->vec[j].coeffs[2 * p], a1 = a->vec[j].coeffs[2 * p + 1];
            const std::int32_t b0 = b->vec[j].coeffs[2 * p], b1 = b->vec[j].coeffs[2 * p + 1];
            even += a0 * b0 + a1 * b_cache->vec[j].coeffs[p];
            odd += a0 * b1 + a1 * b0;
        }
        r->coeffs[2 * p] = mlkem_montgomery_reduce(even);
        r->coeffs[2 * p + 1] = mlkem_montgomery_reduce(odd);
    }
}

template void mlkem_polyvec_basemul_acc_portable<2>(mlkem_poly*, const mlkem_polyvec<2>*, const mlkem_polyvec<2>*,
                                                    const mlkem_polyvec_cache<2>*);
template void mlkem_polyvec_basemul_acc_portable<3>(mlkem_poly*, const mlkem_polyvec<3>*, const mlkem_polyvec<3>*,
                                                    const mlkem_polyvec_cache<3>*);
template void mlkem_polyvec_basemul_acc_portable<4>(mlkem_poly*, const mlkem_polyvec<4>*, const mlkem_polyvec<4>*,
                                                    const mlkem_polyvec_cache<4>*);

void mlkem_poly_to_bytes_portable(std::uint8_t out[MLKEM_POLY_BYTES], const mlkem_poly* a) {
    pack_bits<12>(out, [a](int i) { return coeff(a, i); });
}

// No reduction and no range check: values up to 4095 pass through (the modulus check judges ek).
void mlkem_poly_from_bytes_portable(mlkem_poly* r, const std::uint8_t in[MLKEM_POLY_BYTES]) {
    unpack_bits<12>(in, [r](int i, std::uint32_t v) { r->coeffs[i] = static_cast<std::int16_t>(v); });
}

void mlkem_poly_from_msg(mlkem_poly* r, const std::uint8_t msg[MLKEM_SYM_BYTES]) {
    for (int byte = 0; byte < MLKEM_N / 8; ++byte) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            const auto bit = static_cast<std::int16_t>((msg[byte] >> j) & 1);
            r->coeffs[8 * byte + j] = static_cast<std::int16_t>(-bit & HALF_Q);
        }
    }
}

// round(2x / q) mod 2 by a multiplication: 1290168 = 2 round(2^31 / q); the 32-bit wrap maps x
// near q to 0.
void mlkem_poly_to_msg(std::uint8_t msg[MLKEM_SYM_BYTES], const mlkem_poly* a) {
    std::memset(msg, 0, MLKEM_SYM_BYTES);
    for (int i = 0; i < MLKEM_N; ++i) {
        const std::uint32_t bit = ((coeff(a, i) * 1290168u + (1u << 30)) >> 31) & 1;
        msg[i / 8] = static_cast<std::uint8_t>(msg[i / 8] | (bit << (i % 8)));
    }
}

// Compress_d: round(2^d x / q) mod 2^d, by a multiplication and a shift.
void mlkem_poly_compress_d4_portable(std::uint8_t out[128], const mlkem_poly* a) {
    pack_bits<4>(out, [a](int i) { return (coeff(a, i) * 1290160u + (1u << 27)) >> 28; });
}

void mlkem_poly_compress_d5_portable(std::uint8_t out[160], const mlkem_poly* a) {
    pack_bits<5>(out, [a](int i) { return (coeff(a, i) * 1290176u + (1u << 26)) >> 27; });
}

void mlkem_poly_compress_d10_portable(std::uint8_t out[320], const mlkem_poly* a) {
    pack_bits<10>(out, [a](int i) {
        return ((static_cast<std::uint64_t>(coeff(a, i)) * 2642263040ull + (1ull << 32)) >> 33) & 1023;
    });
}

void mlkem_poly_compress_d11_portable(std::uint8_t out[352], const mlkem_poly* a) {
    pack_bits<11>(out, [a](int i) {
        return ((static_cast<std::uint64_t>(coeff(a, i)) * 5284526080ull + (1ull << 32)) >> 33) & 2047;
    });
}

void mlkem_poly_decompress_d4_portable(mlkem_poly* r, const std::uint8_t in[128]) { decompress<4>(r, in); }
void mlkem_poly_decompress_d5_portable(mlkem_poly* r, const std::uint8_t in[160]) { decompress<5>(r, in); }
void mlkem_poly_decompress_d10_portable(mlkem_poly* r, const std::uint8_t in[320]) { decompress<10>(r, in); }
void mlkem_poly_decompress_d11_portable(mlkem_poly* r, const std::uint8_t in[352]) { decompress<11>(r, in); }

// SampleNTT's inner loop (FIPS 203 Algorithm 7): two 12-bit candidates per three bytes, each kept
// when below q. The bytes come from the public matrix seed, so branching on them is safe.
unsigned mlkem_rej_uniform_portable(std::int16_t r[MLKEM_N], unsigned count, const std::uint8_t* buf,
                                    std::size_t buflen) {
    std::size_t pos = 0;
    while (count < MLKEM_N && pos + 3 <= buflen) {
        const unsigned d1 = buf[pos] | ((buf[pos + 1] & 0x0fu) << 8);
        const unsigned d2 = (buf[pos + 1] >> 4) | (static_cast<unsigned>(buf[pos + 2]) << 4);
        pos += 3;
        if (d1 < MLKEM_Q) r[count++] = static_cast<std::int16_t>(d1);
        if (d2 < MLKEM_Q && count < MLKEM_N) r[count++] = static_cast<std::int16_t>(d2);
    }
    return count;
}

// ---- Dispatch: the vector kernel where the capability vector allows, at every call ----

#if defined(__x86_64__)
#define QEL_LC_MLKEM_VECTOR(call) \
    if (mlkem_vector_path()) {    \
        call;                     \
        return;                   \
    }
#else
#define QEL_LC_MLKEM_VECTOR(call)
#endif

void mlkem_poly_reduce(mlkem_poly* r) {
    QEL_LC_MLKEM_VECTOR(mlkem_reduce_avx2(r))
    mlkem_poly_reduce_portable(r);
}

void mlkem_poly_to_mont(mlkem_poly* r) {
    QEL_LC_MLKEM_VECTOR(mlkem_to_mont_avx2(r))
    mlkem_poly_to_mont_portable(r);
}

void mlkem_poly_ntt(mlkem_poly* r) {
    QEL_LC_MLKEM_VECTOR(mlkem_ntt_avx2(r, mlkem_avx2_consts.data()))
    mlkem_poly_ntt_portable(r);
}

void mlkem_poly_ntt_inverse(mlkem_poly* r) {
    QEL_LC_MLKEM_VECTOR(mlkem_ntt_inverse_avx2(r, mlkem_avx2_consts.data()))
    mlkem_poly_ntt_inverse_portable(r);
}

void mlkem_poly_cache_compute(mlkem_poly_cache* x, const mlkem_poly* b) {
    QEL_LC_MLKEM_VECTOR(mlkem_cache_compute_avx2(x, b, mlkem_avx2_consts.data()))
    mlkem_poly_cache_compute_portable(x, b);
}

template <int K>
void mlkem_polyvec_basemul_acc(mlkem_poly* r, const mlkem_polyvec<K>* a, const mlkem_polyvec<K>* b,
                               const mlkem_polyvec_cache<K>* b_cache) {
    if constexpr (K == 2) QEL_LC_MLKEM_VECTOR(mlkem_basemul_acc_k2_avx2(r, a, b, b_cache))
    if constexpr (K == 3) QEL_LC_MLKEM_VECTOR(mlkem_basemul_acc_k3_avx2(r, a, b, b_cache))
    if constexpr (K == 4) QEL_LC_MLKEM_VECTOR(mlkem_basemul_acc_k4_avx2(r, a, b, b_cache))
    mlkem_polyvec_basemul_acc_portable<K>(r, a, b, b_cache);
}

template void mlkem_polyvec_basemul_acc<2>(mlkem_poly*, const mlkem_polyvec<2>*, const mlkem_polyvec<2>*,
                                           const mlkem_polyvec_cache<2>*);
template void mlkem_polyvec_basemul_acc<3>(mlkem_poly*, const mlkem_polyvec<3>*, const mlkem_polyvec<3>*,
                                           const mlkem_polyvec_cache<3>*);
template void mlkem_polyvec_basemul_acc<4>(mlkem_poly*, const mlkem_polyvec<4>*, const mlkem_polyvec<4>*,
                                           const mlkem_polyvec_cache<4>*);

void mlkem_poly_to_bytes(std::uint8_t out[MLKEM_POLY_BYTES], const mlkem_poly* a) {
    QEL_LC_MLKEM_VECTOR(mlkem_to_bytes_avx2(out, a))
    mlkem_poly_to_bytes_portable(out, a);
}

void mlkem_poly_from_bytes(mlkem_poly* r, const std::uint8_t in[MLKEM_POLY_BYTES]) {
    QEL_LC_MLKEM_VECTOR(mlkem_from_bytes_avx2(r, in))
    mlkem_poly_from_bytes_portable(r, in);
}

void mlkem_poly_to_vector_order(mlkem_poly* r){QEL_LC_MLKEM_VECTOR(mlkem_to_vector_order_avx2(r))}
#define QEL_LC_MLKEM_WIDTH(D)                                                       \
    void mlkem_poly_compress_d##D(std::uint8_t out[32 * D], const mlkem_poly* a) {  \
        QEL_LC_MLKEM_VECTOR(mlkem_compress_d##D##_avx2(out, a))                     \
        mlkem_poly_compress_d##D##_portable(out, a);                                \
    }                                                                               \
    void mlkem_poly_decompress_d##D(mlkem_poly* r, const std::uint8_t in[32 * D]) { \
        QEL_LC_MLKEM_VECTOR(mlkem_decompress_d##D##_avx2(r, in))                    \
        mlkem_poly_decompress_d##D##_portable(r, in);                               \
    }

QEL_LC_MLKEM_WIDTH(4) QEL_LC_MLKEM_WIDTH(5) QEL_LC_MLKEM_WIDTH(10) QEL_LC_MLKEM_WIDTH(11)

#undef QEL_LC_MLKEM_WIDTH
#undef QEL_LC_MLKEM_VECTOR

    // The vector kernel always starts at r[0], so it serves only the first pass.
    unsigned mlkem_rej_uniform(std::int16_t r[MLKEM_N], unsigned count, const std::uint8_t* buf, std::size_t buflen) {
#if defined(__x86_64__)
    if (count == 0 && buflen % 12 == 0 && mlkem_rej_vector_path()) {
        return mlkem_rej_uniform_vector(r, buf, buflen, mlkem_rej_index_table.data());
    }
#endif
    return mlkem_rej_uniform_portable(r, count, buf, buflen);
}

// SamplePolyCBD_2: each coefficient is the difference of two sums of two bits. Sixteen at a time
// in a 64-bit word: pairs of bits are summed in place, then each nibble becomes a - b + 4, which
// neither borrows nor carries across nibbles.
void mlkem_poly_cbd2(mlkem_poly* r, const std::uint8_t buf[128]) {
    constexpr std::uint64_t ODD_BITS = 0x5555555555555555, LOW_PAIRS = 0x3333333333333333;
    constexpr std::uint64_t FOURS = 0x4444444444444444;
    for (int i = 0; i < MLKEM_N / 16; ++i) {
        std::uint64_t t = 0;
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) t |= static_cast<std::uint64_t>(buf[8 * i + b]) << (8 * b);
        const std::uint64_t d = (t & ODD_BITS) + ((t >> 1) & ODD_BITS);
        const std::uint64_t e = ((d & LOW_PAIRS) + FOURS) - ((d >> 2) & LOW_PAIRS);
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) r->coeffs[16 * i + j] = static_cast<std::int16_t>(((e >> (4 * j)) & 0xF) - 4);
    }
}

// SamplePolyCBD_3: each coefficient is the difference of two sums of three bits.
void mlkem_poly_cbd3(mlkem_poly* r, const std::uint8_t buf[192]) {
    for (int i = 0; i < MLKEM_N / 4; ++i) {
        const std::uint32_t t = buf[3 * i] | (static_cast<std::uint32_t>(buf[3 * i + 1]) << 8) |
                                (static_cast<std::uint32_t>(buf[3 * i + 2]) << 16);
        const std::uint32_t d = (t & 0x249249u) + ((t >> 1) & 0x249249u) + ((t >> 2) & 0x249249u);
        for (int j = 0; j < 4; ++j) {
            const auto x = static_cast<std::int16_t>((d >> (6 * j)) & 7);
            const auto y = static_cast<std::int16_t>((d >> (6 * j + 3)) & 7);
            r->coeffs[4 * i + j] = static_cast<std::int16_t>(x - y);
        }
    }
}

std::uint8_t mlkem_ct_differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        any |= x ^ y;
    }
    for (; i < length; ++i) any |= static_cast<std::uint64_t>(a[i] ^ b[i]);
    // The barrier keeps the compiler from turning the fold into an early exit or a branch.
    const std::uint64_t folded = value_barrier_w(any);
    // The top bit of folded | -folded is set exactly when folded is not zero.
    return static_cast<std::uint8_t>(0 - ((folded | (0 - folded)) >> 63));
}

// FIPS 203 section 7.2, the encapsulation key's modulus check: decoding, reducing and re-encoding
// must give back the same bytes, which holds exactly when every 12-bit value is below q.
template <int K>
int mlkem_ek_modulus_check(const std::uint8_t* ek) {
    mlkem_polyvec<K> decoded;
    std::uint8_t encoded[MLKEM_POLY_BYTES * K];
    for (int i = 0; i < K; ++i) {
        mlkem_poly_from_bytes(&decoded.vec[i], ek + MLKEM_POLY_BYTES * i);
        mlkem_poly_reduce(&decoded.vec[i]);
        mlkem_poly_to_bytes(encoded + MLKEM_POLY_BYTES * i, &decoded.vec[i]);
    }
    const std::uint8_t differ = mlkem_ct_differ_mask(encoded, ek, sizeof(encoded));
    mem_cleanse(encoded, sizeof(encoded));
    mem_cleanse(&decoded, sizeof(decoded));
    return differ == 0 ? 0 : MLKEM_ERR_ENCAPS_KEY;
}

template int mlkem_ek_modulus_check<2>(const std::uint8_t*);
template int mlkem_ek_modulus_check<3>(const std::uint8_t*);
template int mlkem_ek_modulus_check<4>(const std::uint8_t*);

}  // namespace qel::lc
