#pragma once

// ML-KEM (FIPS 203) in three parameter sets: the polynomial layer modulo q = 3329, matrix
// expansion and noise sampling on four-lane SHAKE, and key generation, encapsulation and
// decapsulation. Every operation works on caller memory and its own stack; nothing allocates and
// nothing keeps state. The KEM method records in crypto/fipsmodule/kem are the only callers of the
// scheme functions.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qel::lc {

inline constexpr int MLKEM_Q = 3329;
inline constexpr int MLKEM_N = 256;
inline constexpr std::size_t MLKEM_POLY_BYTES = 384;  // ByteEncode12 of one polynomial
inline constexpr std::size_t MLKEM_SYM_BYTES = 32;
inline constexpr std::size_t MLKEM_SHARED_SECRET_BYTES = 32;
inline constexpr std::size_t MLKEM_KEYPAIR_SEED_BYTES = 64;
inline constexpr std::size_t MLKEM_ENCAPSULATION_SEED_BYTES = 32;

/** Results of the scheme functions: 0 success, else one of these. */
inline constexpr int MLKEM_ERR_OUTPUT = 1;
inline constexpr int MLKEM_ERR_ENCAPS_KEY = -4;
inline constexpr int MLKEM_ERR_DECAPS_KEY = -5;

/** 256 signed 16-bit coefficients, 32-byte aligned for the vector kernels. */
struct alignas(32) mlkem_poly {
    std::int16_t coeffs[MLKEM_N];
};

/** The multiplication cache of one NTT-domain polynomial: its odd coefficients times their gamma. */
struct alignas(32) mlkem_poly_cache {
    std::int16_t coeffs[MLKEM_N / 2];
};

template <int K>
struct mlkem_polyvec {
    mlkem_poly vec[K];
};

template <int K>
struct mlkem_polyvec_cache {
    mlkem_poly_cache vec[K];
};

/** Matrix entries row after row: entry (i, j) is rows[i].vec[j], polynomial K * i + j in memory. */
template <int K>
struct mlkem_matrix {
    mlkem_polyvec<K> rows[K];
};

/** The parameter sets: everything that differs between them, fixed at compile time. */
struct mlkem512_params {
    static constexpr int K = 2, ETA1 = 3, ETA2 = 2, DU = 10, DV = 4;
};
struct mlkem768_params {
    static constexpr int K = 3, ETA1 = 2, ETA2 = 2, DU = 10, DV = 4;
};
struct mlkem1024_params {
    static constexpr int K = 4, ETA1 = 2, ETA2 = 2, DU = 11, DV = 5;
};

template <class P>
struct mlkem_sizes {
    static constexpr std::size_t ENCAPS_KEY = MLKEM_POLY_BYTES * P::K + 32;
    static constexpr std::size_t DECAPS_KEY = 2 * MLKEM_POLY_BYTES * P::K + 96;
    static constexpr std::size_t U_BYTES = 32 * P::DU;
    static constexpr std::size_t V_BYTES = 32 * P::DV;
    static constexpr std::size_t CIPHERTEXT = U_BYTES * P::K + V_BYTES;
    // Offsets inside the decapsulation key: s_hat, then ek, then H(ek), then z.
    static constexpr std::size_t DK_EK_OFFSET = MLKEM_POLY_BYTES * P::K;
    static constexpr std::size_t DK_HASH_OFFSET = DK_EK_OFFSET + ENCAPS_KEY;
    static constexpr std::size_t DK_Z_OFFSET = DK_HASH_OFFSET + 32;
};

// ---- Dispatch ----

/**
 * Whether the vector kernels serve the polynomial layer: the AVX2 bit of the capability vector,
 * tested at every call. On that path NTT-domain polynomials are kept in the vector order (see
 * mlkem_poly_to_vector_order) and multiplication caches in the vector layout.
 */
bool mlkem_vector_path();
/**
 * Whether the first pass of rejection sampling runs its vector kernel: AVX2, and BMI2 and POPCNT
 * as well, since the kernel extracts bits and counts them with those instructions.
 */
bool mlkem_rej_vector_path();
/** "avx2" or "portable": the path the polynomial layer takes now. */
const char* mlkem_impl_name();

// ---- Scalar primitives and tables ----

namespace mlkem_detail {

constexpr int bit_rev7(int i) {
    int r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

// FIPS 203 section 4.3: zeta = 17 is a primitive 256th root of unity modulo q; the table holds
// 17^BitRev7(i) in Montgomery form so that a Montgomery product by an entry is a plain product.
constexpr std::array<std::int16_t, 128> make_zetas() {
    std::array<std::int16_t, 128> z{};
    for (int i = 0; i < 128; ++i) {
        long v = 1;
        for (int e = 0; e < bit_rev7(i); ++e) v = v * 17 % MLKEM_Q;
        v = v * 65536 % MLKEM_Q;
        if (v > MLKEM_Q / 2) v -= MLKEM_Q;
        z[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(v);
    }
    return z;
}

}  // namespace mlkem_detail

/** 17^BitRev7(i) mod q, times 2^16 mod q, centred in [-1664, 1664]. */
inline constexpr std::array<std::int16_t, 128> mlkem_zetas = mlkem_detail::make_zetas();

/** a * 2^-16 mod q; below q in absolute value when |a| < q * 2^15. */
inline std::int16_t mlkem_montgomery_reduce(std::int32_t a) {
    constexpr std::uint32_t QINV = 62209;  // q^-1 mod 2^16
    const auto t = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(a) * QINV));
    // The low 16 bits of a - t * q are zero; the 64-bit difference keeps every 32-bit a exact.
    return static_cast<std::int16_t>((static_cast<std::int64_t>(a) - static_cast<std::int64_t>(t) * MLKEM_Q) >> 16);
}

inline std::int16_t mlkem_mont_mul(std::int16_t a, std::int16_t b) {
    return mlkem_montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

/** a mod q in [-1664, 1664] for every 16-bit a. */
inline std::int16_t mlkem_barrett_reduce(std::int16_t a) {
    constexpr std::int32_t V = 20159;  // round(2^26 / q)
    const std::int32_t t = (V * a + (1 << 25)) >> 26;
    return static_cast<std::int16_t>(a - t * MLKEM_Q);
}

// ---- Polynomial operations ----
// Each operation that has a vector kernel runs it on the vector path and its portable form (the
// `_portable` function of the same name) otherwise.

void mlkem_poly_reduce(mlkem_poly* r);
void mlkem_poly_to_mont(mlkem_poly* r);
void mlkem_poly_add(mlkem_poly* r, const mlkem_poly* a);
void mlkem_poly_sub(mlkem_poly* r, const mlkem_poly* a);
void mlkem_poly_ntt(mlkem_poly* r);
/** The inverse transform; the result carries a factor 2^16 that a preceding base product removes. */
void mlkem_poly_ntt_inverse(mlkem_poly* r);
void mlkem_poly_cache_compute(mlkem_poly_cache* x, const mlkem_poly* b);
/** r = sum over j of a_j * b_j in the NTT domain, times 2^-16; |a| must stay below 4096. */
template <int K>
void mlkem_polyvec_basemul_acc(mlkem_poly* r, const mlkem_polyvec<K>* a, const mlkem_polyvec<K>* b,
                               const mlkem_polyvec_cache<K>* b_cache);
void mlkem_poly_to_bytes(std::uint8_t out[MLKEM_POLY_BYTES], const mlkem_poly* a);
void mlkem_poly_from_bytes(mlkem_poly* r, const std::uint8_t in[MLKEM_POLY_BYTES]);
void mlkem_poly_from_msg(mlkem_poly* r, const std::uint8_t msg[MLKEM_SYM_BYTES]);
void mlkem_poly_to_msg(std::uint8_t msg[MLKEM_SYM_BYTES], const mlkem_poly* a);
void mlkem_poly_compress_d4(std::uint8_t out[128], const mlkem_poly* a);
void mlkem_poly_compress_d5(std::uint8_t out[160], const mlkem_poly* a);
void mlkem_poly_compress_d10(std::uint8_t out[320], const mlkem_poly* a);
void mlkem_poly_compress_d11(std::uint8_t out[352], const mlkem_poly* a);
void mlkem_poly_decompress_d4(mlkem_poly* r, const std::uint8_t in[128]);
void mlkem_poly_decompress_d5(mlkem_poly* r, const std::uint8_t in[160]);
void mlkem_poly_decompress_d10(mlkem_poly* r, const std::uint8_t in[320]);
void mlkem_poly_decompress_d11(mlkem_poly* r, const std::uint8_t in[352]);
/** Appends the accepted 12-bit candidates of buf to r from `count`; returns the new count. */
unsigned mlkem_rej_uniform(std::int16_t r[MLKEM_N], unsigned count, const std::uint8_t* buf, std::size_t buflen);
void mlkem_poly_cbd2(mlkem_poly* r, const std::uint8_t buf[128]);
void mlkem_poly_cbd3(mlkem_poly* r, const std::uint8_t buf[192]);
/**
 * Moves an NTT-domain polynomial from the standard order into the order the vector path keeps:
 * within each half, standard index 8b + a goes to position 16a + b. Nothing on the portable path.
 */
void mlkem_poly_to_vector_order(mlkem_poly* r);
/** 0 when the first 384 * K bytes of ek encode coefficients below q, else MLKEM_ERR_ENCAPS_KEY. */
template <int K>
int mlkem_ek_modulus_check(const std::uint8_t* ek);

/** 0xff when the two ranges differ anywhere, 0x00 when equal; reads every byte whatever it finds. */
std::uint8_t mlkem_ct_differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t length);

// ---- Portable forms of the operations with vector kernels ----

void mlkem_poly_reduce_portable(mlkem_poly* r);
void mlkem_poly_to_mont_portable(mlkem_poly* r);
void mlkem_poly_ntt_portable(mlkem_poly* r);
void mlkem_poly_ntt_inverse_portable(mlkem_poly* r);
void mlkem_poly_cache_compute_portable(mlkem_poly_cache* x, const mlkem_poly* b);
template <int K>
void mlkem_polyvec_basemul_acc_portable(mlkem_poly* r, const mlkem_polyvec<K>* a, const mlkem_polyvec<K>* b,
                                        const mlkem_polyvec_cache<K>* b_cache);
void mlkem_poly_to_bytes_portable(std::uint8_t out[MLKEM_POLY_BYTES], const mlkem_poly* a);
void mlkem_poly_from_bytes_portable(mlkem_poly* r, const std::uint8_t in[MLKEM_POLY_BYTES]);
void mlkem_poly_compress_d4_portable(std::uint8_t out[128], const mlkem_poly* a);
void mlkem_poly_compress_d5_portable(std::uint8_t out[160], const mlkem_poly* a);
void mlkem_poly_compress_d10_portable(std::uint8_t out[320], const mlkem_poly* a);
void mlkem_poly_compress_d11_portable(std::uint8_t out[352], const mlkem_poly* a);
void mlkem_poly_decompress_d4_portable(mlkem_poly* r, const std::uint8_t in[128]);
void mlkem_poly_decompress_d5_portable(mlkem_poly* r, const std::uint8_t in[160]);
void mlkem_poly_decompress_d10_portable(mlkem_poly* r, const std::uint8_t in[320]);
void mlkem_poly_decompress_d11_portable(mlkem_poly* r, const std::uint8_t in[352]);
unsigned mlkem_rej_uniform_portable(std::int16_t r[MLKEM_N], unsigned count, const std::uint8_t* buf,
                                    std::size_t buflen);

// ---- Matrix expansion and noise sampling ----

/** Four Keccak-f[1600] states, laid out as the four-lane absorb and squeeze expect. */
struct mlkem_keccak_x4 {
    std::uint64_t A[4][25];
};

int shake128x4_init(mlkem_keccak_x4* state);
int shake128x4_absorb_once(mlkem_keccak_x4* state, const std::uint8_t* in0, const std::uint8_t* in1,
                           const std::uint8_t* in2, const std::uint8_t* in3, std::size_t length);
int shake128x4_squeeze_blocks(std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3,
                              mlkem_keccak_x4* state, std::size_t blocks);

/** Four matrix entries by SampleNTT from the first 34 bytes of four 64-byte seed slots. */
void mlkem_sample_ntt_x4(mlkem_poly* p0, mlkem_poly* p1, mlkem_poly* p2, mlkem_poly* p3,
                         const std::uint8_t seeds[4 * 64]);
/** One matrix entry on a single SHAKE-128 lane from a 34-byte seed. */
void mlkem_sample_ntt(mlkem_poly* p, const std::uint8_t seed[34]);
/** A_hat from rho, or its transpose when `transposed` is set. */
template <int K>
void mlkem_expand_matrix(mlkem_matrix<K>* a, const std::uint8_t rho[MLKEM_SYM_BYTES], bool transposed);
/** SHAKE-256 of four inputs of one length, each squeezed to `out_length` bytes. */
int mlkem_prf_x4(const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* in2, const std::uint8_t* in3,
                 std::size_t in_length, std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3,
                 std::size_t out_length);
/** p_i = CBD2 of PRF(sigma, nonce_i); p3 may be null (its lane still runs). */
void mlkem_sample_noise_eta2_x4(mlkem_poly* p0, mlkem_poly* p1, mlkem_poly* p2, mlkem_poly* p3,
                                const std::uint8_t sigma[MLKEM_SYM_BYTES], std::uint8_t nonce0, std::uint8_t nonce1,
                                std::uint8_t nonce2, std::uint8_t nonce3);
/** The secret s and error e of key generation from sigma. */
template <class P>
void mlkem_sample_keygen_noise(mlkem_polyvec<P::K>* s, mlkem_polyvec<P::K>* e,
                               const std::uint8_t sigma[MLKEM_SYM_BYTES]);
/** r, e1 and e2 of encryption from the coins. */
template <class P>
void mlkem_sample_encrypt_noise(mlkem_polyvec<P::K>* r, mlkem_polyvec<P::K>* e1, mlkem_poly* e2,
                                const std::uint8_t coins[MLKEM_SYM_BYTES]);

// ---- The scheme, one instance per parameter set ----

template <class P>
int mlkem_kpke_keygen(std::uint8_t* encaps_key, std::uint8_t* decaps_key, const std::uint8_t seed[64]);
template <class P>
int mlkem_kpke_encrypt(std::uint8_t* ciphertext, const std::uint8_t m[32], const std::uint8_t* encaps_key,
                       const std::uint8_t coins[32]);
/** 0, or MLKEM_ERR_OUTPUT with nothing written when an output is missing or too small. */
template <class P>
int mlkem_keypair_from_seed(std::uint8_t* encaps_key, std::size_t* encaps_key_size, std::uint8_t* decaps_key,
                            std::size_t* decaps_key_size, const std::uint8_t seed[64]);
/** 0, or MLKEM_ERR_ENCAPS_KEY with nothing written when the key fails the modulus check. */
template <class P>
int mlkem_encapsulate_with_seed(std::uint8_t* ciphertext, std::uint8_t* shared_secret, const std::uint8_t* encaps_key,
                                const std::uint8_t seed[32]);
template <class P>
int mlkem_encapsulate(std::uint8_t* ciphertext, std::uint8_t* shared_secret, const std::uint8_t* encaps_key);
/**
 * 0 with K' or, for a ciphertext that does not re-encrypt to itself, the implicit-rejection key;
 * MLKEM_ERR_DECAPS_KEY with the output untouched when the key's stored hash of ek does not match.
 */
template <class P>
int mlkem_decapsulate(std::uint8_t* shared_secret, const std::uint8_t* ciphertext, const std::uint8_t* decaps_key);
/** The decapsulation-key hash check alone: 0 or MLKEM_ERR_DECAPS_KEY. */
template <class P>
int mlkem_decaps_key_hash_check(const std::uint8_t* decaps_key);

}  // namespace qel::lc
