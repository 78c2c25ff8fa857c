#pragma once

// ML-DSA (FIPS 204) in three parameter sets: the polynomial layer modulo q = 8380417 with its
// rounding functions, the samplers and bit packings, and key generation, signing and verification
// (pure ML-DSA: domain prefix 0, context length, context). Every operation works on caller memory
// and its own stack; nothing allocates and nothing keeps state.
//
// Stack: signing holds the key in NTT form, the whole matrix and one attempt's vectors on the
// stack; at its deepest a signing call reaches about 60 KB (ML-DSA-44), 85 KB (ML-DSA-65) and
// 125 KB (ML-DSA-87), samplers included. Key generation and verification need less. A thread that
// signs needs at least MLDSA_MIN_SIGNING_STACK bytes of stack; glibc's default (8 MB) is plenty,
// but a thread created with a small explicit stack, or musl's 128 KB default, is not.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qel::lc {

inline constexpr std::int32_t MLDSA_Q = 8380417;
inline constexpr int MLDSA_N = 256;
inline constexpr int MLDSA_D = 13;                                   // bits dropped from t
inline constexpr std::uint32_t MLDSA_QINV = 58728449;                // q^-1 mod 2^32
inline constexpr std::int32_t MLDSA_GAMMA2_88 = (MLDSA_Q - 1) / 88;  // 95232
inline constexpr std::int32_t MLDSA_GAMMA2_32 = (MLDSA_Q - 1) / 32;  // 261888

inline constexpr std::size_t MLDSA_SEED_BYTES = 32;
inline constexpr std::size_t MLDSA_RND_BYTES = 32;
inline constexpr std::size_t MLDSA_TR_BYTES = 64;
inline constexpr std::size_t MLDSA_MU_BYTES = 64;
inline constexpr std::size_t MLDSA_CRH_BYTES = 64;  // rho' and rho''
inline constexpr std::size_t MLDSA_MAX_CONTEXT = 255;
inline constexpr std::size_t MLDSA_PREFIX_BUFFER = 332;  // 0, context length, context: fits with room
inline constexpr std::size_t MLDSA_T1_POLY_BYTES = 320;
inline constexpr std::size_t MLDSA_T0_POLY_BYTES = 416;

/** The least stack a thread that signs must have, for every set (the deepest is ML-DSA-87). */
inline constexpr std::size_t MLDSA_MIN_SIGNING_STACK = 192 * 1024;

/** Results of the scheme functions: 0 success, else one of these. */
inline constexpr int MLDSA_ERR_GAVE_UP = -4;
inline constexpr int MLDSA_ERR_VERIFY = -6;
inline constexpr int MLDSA_ERR_PRIVATE_KEY = -7;
inline constexpr int MLDSA_ERR_CONTEXT = -9;

/** 256 signed 32-bit coefficients, 32-byte aligned for the vector kernels. */
struct alignas(32) mldsa_poly {
    std::int32_t coeffs[MLDSA_N];
};

template <int N>
struct mldsa_polyvec {
    mldsa_poly vec[N];
};

/** Entry (i, j) is rows[i].vec[j]: K rows of L polynomials, row after row, all in NTT form. */
template <int K, int L>
struct mldsa_matrix {
    mldsa_polyvec<L> rows[K];
};

/** The parameter sets: everything that differs between them, fixed at compile time. */
struct mldsa44_params {
    static constexpr int K = 4, L = 4, ETA = 2, TAU = 39, BETA = 78, GAMMA1_BITS = 17, OMEGA = 80;
    static constexpr std::int32_t GAMMA2 = MLDSA_GAMMA2_88;
    static constexpr std::size_t CTILDE_BYTES = 32;
};
struct mldsa65_params {
    static constexpr int K = 6, L = 5, ETA = 4, TAU = 49, BETA = 196, GAMMA1_BITS = 19, OMEGA = 55;
    static constexpr std::int32_t GAMMA2 = MLDSA_GAMMA2_32;
    static constexpr std::size_t CTILDE_BYTES = 48;
};
struct mldsa87_params {
    static constexpr int K = 8, L = 7, ETA = 2, TAU = 60, BETA = 120, GAMMA1_BITS = 19, OMEGA = 75;
    static constexpr std::int32_t GAMMA2 = MLDSA_GAMMA2_32;
    static constexpr std::size_t CTILDE_BYTES = 64;
};

template <class P>
struct mldsa_sizes {
    static constexpr std::int32_t GAMMA1 = std::int32_t{1} << P::GAMMA1_BITS;
    static constexpr std::size_t ETA_POLY_BYTES = P::ETA == 2 ? 96 : 128;
    static constexpr std::size_t Z_POLY_BYTES = P::GAMMA1_BITS == 17 ? 576 : 640;
    static constexpr std::size_t W1_POLY_BYTES = P::GAMMA2 == MLDSA_GAMMA2_88 ? 192 : 128;
    static constexpr std::size_t PUBLIC_KEY = 32 + MLDSA_T1_POLY_BYTES * P::K;
    // Private key: rho, K, tr, then s1, s2 and t0 packed.
    static constexpr std::size_t S1_OFFSET = 128;
    static constexpr std::size_t S2_OFFSET = S1_OFFSET + ETA_POLY_BYTES * P::L;
    static constexpr std::size_t T0_OFFSET = S2_OFFSET + ETA_POLY_BYTES * P::K;
    static constexpr std::size_t PRIVATE_KEY = T0_OFFSET + MLDSA_T0_POLY_BYTES * P::K;
    // Signature: c~, then z packed, then the hint indices and the running counts.
    static constexpr std::size_t Z_OFFSET = P::CTILDE_BYTES;
    static constexpr std::size_t HINT_OFFSET = Z_OFFSET + Z_POLY_BYTES * P::L;
    static constexpr std::size_t SIGNATURE = HINT_OFFSET + P::OMEGA + P::K;
};

// ---- Dispatch ----

/**
 * Whether the vector kernels serve the polynomial layer: the AVX2 bit of the capability vector
 * (the only instruction set the kernels use), tested at every call. Always false off x86-64.
 */
bool mldsa_vector_path();
/** "avx2" or "portable": the path the polynomial layer takes now. */
const char* mldsa_impl_name();

// ---- Scalar arithmetic and rounding ----

namespace mldsa_detail {

constexpr int bit_reverse8(int i) {
    int r = 0;
    for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
    return r;
}

// FIPS 204 section 7.5: zeta = 1753 is a primitive 512th root of unity modulo q. The table holds
// zeta^BitRev8(k) in Montgomery form (times 2^32), so a Montgomery product by an entry is a plain
// product by the root.
constexpr std::array<std::int32_t, 256> make_zetas() {
    std::array<std::int32_t, 256> z{};
    for (int k = 1; k < 256; ++k) {
        std::int64_t v = (std::int64_t{1} << 32) % MLDSA_Q;
        for (int e = 0; e < bit_reverse8(k); ++e) v = v * 1753 % MLDSA_Q;
        if (v > (MLDSA_Q - 1) / 2) v -= MLDSA_Q;
        z[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(v);
    }
    return z;
}

}  // namespace mldsa_detail

/** 1753^BitRev8(k) mod q, times 2^32 mod q, centred; entry 0 is 0 and never read. */
inline constexpr std::array<std::int32_t, MLDSA_N> mldsa_zetas = mldsa_detail::make_zetas();
static_assert(mldsa_zetas[1] == 25847 && mldsa_zetas[2] == -2608894 && mldsa_zetas[3] == -518909 &&
              mldsa_zetas[4] == 237124);

/** a * 2^-32 mod q, strictly between -q and q, for |a| <= 2^31 * q. */
inline std::int32_t mldsa_montgomery_reduce(std::int64_t a) {
    const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(a) * MLDSA_QINV));
    return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * MLDSA_Q) >> 32);
}

/** a mod q near 0, for -2^31 <= a <= 2^31 - 2^22 - 1. */
inline std::int32_t mldsa_reduce32(std::int32_t a) {
    const std::int32_t t = (a + (1 << 22)) >> 23;
    return a - t * MLDSA_Q;
}

/** a + q when a is negative, by the sign mask. */
inline std::int32_t mldsa_caddq(std::int32_t a) { return a + ((a >> 31) & MLDSA_Q); }

/** Power2Round of a in [0, q): returns a1, stores a0 with a = a1 * 2^13 + a0. */
inline std::int32_t mldsa_power2round(std::int32_t* a0, std::int32_t a) {
    const std::int32_t a1 = (a + (1 << (MLDSA_D - 1)) - 1) >> MLDSA_D;
    *a0 = a - (a1 << MLDSA_D);
    return a1;
}

/** Decompose of a in [0, q) for one of the two gamma2 values: returns a1, stores a0. */
template <std::int32_t GAMMA2>
std::int32_t mldsa_decompose(std::int32_t* a0, std::int32_t a);

/** The hint bit of a corrected low part a0 and its high part a1. */
template <std::int32_t GAMMA2>
int mldsa_make_hint(std::int32_t a0, std::int32_t a1);

/** UseHint of a in [0, q) with a hint bit of 0 or 1. */
template <std::int32_t GAMMA2>
std::int32_t mldsa_use_hint(std::int32_t a, int hint);

// ---- Polynomial operations ----
// Each operation that has a vector kernel runs it on the vector path and its portable form (the
// `_portable` function of the same name) otherwise. On the vector path NTT-domain polynomials are
// in the vector order: each block of 64 coefficients transposed as an 8 x 8 matrix.

/** The forward transform, in the vector order on the vector path. */
void mldsa_poly_ntt(mldsa_poly* a);
/** The inverse transform times 2^32 mod q; inputs below 2^23 in magnitude, outputs below q. */
void mldsa_poly_ntt_inverse(mldsa_poly* a);
/** A freshly sampled NTT-domain polynomial into the order of the path taken; nothing on the portable path. */
void mldsa_poly_to_vector_order(mldsa_poly* a);
void mldsa_poly_pointwise_montgomery(mldsa_poly* a, const mldsa_poly* b);
/** out = one Montgomery reduction of the sum over l of row_l * vec_l, coefficient by coefficient. */
template <int L>
void mldsa_polyvec_pointwise_acc(mldsa_poly* out, const mldsa_polyvec<L>* row, const mldsa_polyvec<L>* vec);
void mldsa_poly_reduce32(mldsa_poly* a);
void mldsa_poly_caddq(mldsa_poly* a);
void mldsa_poly_shiftl(mldsa_poly* a);
void mldsa_poly_add(mldsa_poly* a, const mldsa_poly* b);
void mldsa_poly_sub(mldsa_poly* a, const mldsa_poly* b);
/** a becomes its low parts, a1 receives the high parts. */
void mldsa_poly_power2round(mldsa_poly* a1, mldsa_poly* a);
template <std::int32_t GAMMA2>
void mldsa_poly_decompose(mldsa_poly* a1, mldsa_poly* a);
/** a (values in [0, q)) becomes the corrected high parts. */
template <std::int32_t GAMMA2>
void mldsa_poly_use_hint(mldsa_poly* a, const mldsa_poly* hint);
/** 1 when some coefficient has absolute value >= bound, else 0; time independent of the values. */
int mldsa_poly_chknorm(const mldsa_poly* a, std::int32_t bound);

void mldsa_poly_ntt_portable(mldsa_poly* a);
void mldsa_poly_ntt_inverse_portable(mldsa_poly* a);
void mldsa_poly_pointwise_montgomery_portable(mldsa_poly* a, const mldsa_poly* b);
template <int L>
void mldsa_polyvec_pointwise_acc_portable(mldsa_poly* out, const mldsa_polyvec<L>* row, const mldsa_polyvec<L>* vec);
void mldsa_poly_caddq_portable(mldsa_poly* a);
template <std::int32_t GAMMA2>
void mldsa_poly_decompose_portable(mldsa_poly* a1, mldsa_poly* a);
template <std::int32_t GAMMA2>
void mldsa_poly_use_hint_portable(mldsa_poly* a, const mldsa_poly* hint);
int mldsa_poly_chknorm_portable(const mldsa_poly* a, std::int32_t bound);

// ---- Sampling ----

/**
 * Whether the rejection samplers' vector kernels serve: AVX2 and POPCNT in the capability vector,
 * tested at every call. Always false off x86-64.
 */
bool mldsa_rej_vector_path();
/** Appends the accepted 23-bit candidates of one 168-byte block from `count`; returns the new count. */
unsigned mldsa_rej_uniform(std::int32_t out[MLDSA_N], unsigned count, const std::uint8_t block[168]);
/** The same over `length` bytes (a multiple of 3). */
unsigned mldsa_rej_uniform_bytes(std::int32_t out[MLDSA_N], unsigned count, const std::uint8_t* buf,
                                 std::size_t length);
/** The first pass of a matrix entry: the candidates of the stream's first five blocks from 0. */
inline constexpr std::size_t MLDSA_REJ_UNIFORM_FIRST_BYTES = 840;
unsigned mldsa_rej_uniform_first(std::int32_t out[MLDSA_N], const std::uint8_t buf[840]);
unsigned mldsa_rej_uniform_first_portable(std::int32_t out[MLDSA_N], const std::uint8_t buf[840]);
/** The half-byte rule of eta 2 or 4 over `length` bytes from `count`; returns the new count. */
template <int ETA>
unsigned mldsa_rej_eta_from(std::int32_t out[MLDSA_N], unsigned count, const std::uint8_t* buf, std::size_t length);
/** Coefficients in [-2, 2] from the half-bytes of 136 bytes; returns how many (at most 256). */
unsigned mldsa_rej_eta2(std::int32_t out[MLDSA_N], const std::uint8_t buf[136]);
unsigned mldsa_rej_eta2_portable(std::int32_t out[MLDSA_N], const std::uint8_t buf[136]);
/** Coefficients in [-4, 4] from the half-bytes of 272 bytes; returns how many (at most 256). */
unsigned mldsa_rej_eta4(std::int32_t out[MLDSA_N], const std::uint8_t buf[272]);
unsigned mldsa_rej_eta4_portable(std::int32_t out[MLDSA_N], const std::uint8_t buf[272]);
/** Four matrix entries by RejNTTPoly of SHAKE-128 over four 34-byte inputs (rho, column, row). */
void mldsa_sample_ntt_poly_x4(mldsa_poly* p0, mldsa_poly* p1, mldsa_poly* p2, mldsa_poly* p3, const std::uint8_t* in0,
                              const std::uint8_t* in1, const std::uint8_t* in2, const std::uint8_t* in3);
void mldsa_sample_ntt_poly(mldsa_poly* p, const std::uint8_t in[34]);
/** Four secret polynomials by RejBoundedPoly of SHAKE-256(rho' || nonce), eta 2 or 4. */
template <int ETA>
void mldsa_sample_eta_x4(mldsa_poly* p0, mldsa_poly* p1, mldsa_poly* p2, mldsa_poly* p3,
                         const std::uint8_t seed[MLDSA_CRH_BYTES], const std::uint16_t nonces[4]);
/** ExpandMask of one polynomial: gamma1 - (18- or 20-bit fields of SHAKE-256(seed || nonce)). */
template <int GAMMA1_BITS>
void mldsa_sample_mask(mldsa_poly* p, const std::uint8_t seed[MLDSA_CRH_BYTES], std::uint16_t nonce);
template <int GAMMA1_BITS>
void mldsa_sample_mask_x4(mldsa_poly* p0, mldsa_poly* p1, mldsa_poly* p2, mldsa_poly* p3,
                          const std::uint8_t seed[MLDSA_CRH_BYTES], const std::uint16_t nonces[4]);
/** SampleInBall: exactly tau entries of +-1 from SHAKE-256 of the whole c~. */
void mldsa_sample_in_ball(mldsa_poly* c, const std::uint8_t* ctilde, std::size_t ctilde_len, int tau);
/** ExpandA: every entry of the matrix from rho, four at a time. */
template <int K, int L>
void mldsa_expand_matrix(mldsa_matrix<K, L>* a, const std::uint8_t rho[32]);

// ---- Bit packing ----

void mldsa_pack_t1(std::uint8_t out[320], const mldsa_poly* a);
void mldsa_unpack_t1(mldsa_poly* a, const std::uint8_t in[320]);
void mldsa_pack_t0(std::uint8_t out[416], const mldsa_poly* a);
void mldsa_unpack_t0(mldsa_poly* a, const std::uint8_t in[416]);
void mldsa_pack_eta2(std::uint8_t out[96], const mldsa_poly* a);
void mldsa_unpack_eta2(mldsa_poly* a, const std::uint8_t in[96]);
void mldsa_pack_eta4(std::uint8_t out[128], const mldsa_poly* a);
void mldsa_unpack_eta4(mldsa_poly* a, const std::uint8_t in[128]);
void mldsa_pack_z18(std::uint8_t out[576], const mldsa_poly* a);
void mldsa_unpack_z18(mldsa_poly* a, const std::uint8_t in[576]);
void mldsa_unpack_z18_portable(mldsa_poly* a, const std::uint8_t in[576]);
void mldsa_pack_z20(std::uint8_t out[640], const mldsa_poly* a);
void mldsa_unpack_z20(mldsa_poly* a, const std::uint8_t in[640]);
void mldsa_unpack_z20_portable(mldsa_poly* a, const std::uint8_t in[640]);
void mldsa_pack_w1_6(std::uint8_t out[192], const mldsa_poly* a);
void mldsa_pack_w1_4(std::uint8_t out[128], const mldsa_poly* a);
/**
 * Writes the hint section of K rows from the corrected low parts w0 and the high parts w1: 0, or
 * 1 when more than omega hints are set (the signer then tries the next mask).
 */
template <int K, int OMEGA, std::int32_t GAMMA2>
int mldsa_pack_hints(std::uint8_t* section, const mldsa_polyvec<K>* w0, const mldsa_polyvec<K>* w1);
/**
 * Reads the hint section (omega index bytes, then K running counts) into K hint polynomials of
 * 0/1 entries: 0, or MLDSA_ERR_VERIFY for counts that decrease or pass omega, positions that do
 * not ascend within a row, or a non-zero unused index byte.
 */
template <int K, int OMEGA>
int mldsa_unpack_hints(mldsa_polyvec<K>* hints, const std::uint8_t* section);

// ---- The scheme, one instance per parameter set ----

template <class P>
int mldsa_keygen_internal(std::uint8_t* public_key, std::uint8_t* private_key, const std::uint8_t seed[32]);
/** The public key rebuilt from a private key: 0, or MLDSA_ERR_PRIVATE_KEY with the output zeroed. */
template <class P>
int mldsa_public_from_private(std::uint8_t* public_key, const std::uint8_t* private_key);
/**
 * ML-DSA.Sign_internal: with `external_mu` the message is the 64-byte mu, else mu is computed from
 * tr, the prefix and the message. 0, or MLDSA_ERR_GAVE_UP with the signature zeroed.
 */
template <class P>
int mldsa_sign_internal(std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                        const std::uint8_t* prefix, std::size_t prefix_len, const std::uint8_t rnd[32],
                        const std::uint8_t* private_key, bool external_mu);
/** Hedged pure ML-DSA signing: 0, MLDSA_ERR_CONTEXT or MLDSA_ERR_GAVE_UP (signature zeroed). */
template <class P>
int mldsa_sign(std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
               const std::uint8_t* context, std::size_t context_len, const std::uint8_t* private_key);
/** ML-DSA.Verify_internal: 0 for a valid signature, MLDSA_ERR_VERIFY otherwise. */
template <class P>
int mldsa_verify_internal(const std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                          const std::uint8_t* prefix, std::size_t prefix_len, const std::uint8_t* public_key,
                          bool external_mu);
/** Pure ML-DSA verification: 0, MLDSA_ERR_VERIFY, or MLDSA_ERR_CONTEXT for a context over 255 bytes. */
template <class P>
int mldsa_verify(const std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                 const std::uint8_t* context, std::size_t context_len, const std::uint8_t* public_key);

}  // namespace qel::lc
