// ML-KEM key generation, encapsulation and decapsulation (FIPS 203, final form: G takes d || k, m
// enters G unhashed, the rejection key comes from SHAKE-256) over K-PKE, one instance per
// parameter set with every size fixed at compile time.

#include <cstring>

#include "qel_lc/bn.h"
#include "crypto/fipsmodule/mlkem/mlkem.h"
#include "qel_lc/rand.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/mem/mem.h"

namespace qel::lc {

namespace {

// Picks the compression kernel for width D at compile time. The parameter sets only use widths 4,
// 5, 10 and 11 (DU 10 or 11, DV 4 or 5).
template <int D>
void compress(std::uint8_t* out, const mlkem_poly* a) {
    if constexpr (D == 4) mlkem_poly_compress_d4(out, a);
    if constexpr (D == 5) mlkem_poly_compress_d5(out, a);
    if constexpr (D == 10) mlkem_poly_compress_d10(out, a);
    if constexpr (D == 11) mlkem_poly_compress_d11(out, a);
}

// The decompression counterpart of compress, chosen the same way for each of the four widths.
template <int D>
void decompress(mlkem_poly* r, const std::uint8_t* in) {
    if constexpr (D == 4) mlkem_poly_decompress_d4(r, in);
    if constexpr (D == 5) mlkem_poly_decompress_d5(r, in);
    if constexpr (D == 10) mlkem_poly_decompress_d10(r, in);
    if constexpr (D == 11) mlkem_poly_decompress_d11(r, in);
}

// Transforms each polynomial in place. On the vector path the results come out in the vector
// order, which is the order the cache and the base products expect.
template <int K>
void ntt_all(mlkem_polyvec<K>* v) {
    for (auto& p : v->vec) mlkem_poly_ntt(&p);
}

// Must follow ntt_all, because a cache is built from NTT-domain coefficients. Each cache is then
// reused by every row product that takes this vector as its second operand.
template <int K>
void cache_all(mlkem_polyvec_cache<K>* cache, const mlkem_polyvec<K>* v) {
    for (int i = 0; i < K; ++i) mlkem_poly_cache_compute(&cache->vec[i], &v->vec[i]);
}

}  // namespace

// Derives (rho, sigma) = G(d || k) from the first 32 seed bytes and writes t_hat then rho into ek
// and s_hat into dk. The second seed half, z, is left to mlkem_keypair_from_seed. Always returns
// 0.
template <class P>
int mlkem_kpke_keygen(std::uint8_t* encaps_key, std::uint8_t* decaps_key, const std::uint8_t seed[64]) {
    constexpr int K = P::K;
    std::uint8_t g_input[MLKEM_SYM_BYTES + 1];
    std::uint8_t rho_sigma[64];
    std::memcpy(g_input, seed, MLKEM_SYM_BYTES);
    // For ML-KEM-768 the 33-byte input is d followed by the byte 3.
    g_input[MLKEM_SYM_BYTES] = static_cast<std::uint8_t>(K);  // domain separation by k
    sha3_512_oneshot(g_input, sizeof(g_input), rho_sigma);
    const std::uint8_t* rho = rho_sigma;
    const std::uint8_t* sigma = rho_sigma + MLKEM_SYM_BYTES;
    // rho goes into the public key: it is public by design, though derived from the secret d.
    QEL_LC_CT_UNPOISON(rho_sigma, MLKEM_SYM_BYTES);

    mlkem_matrix<K> a;
    mlkem_polyvec<K> s, e, t;
    mlkem_polyvec_cache<K> s_cache;
    // Key generation uses A_hat itself, while encryption asks for its transpose.
    mlkem_expand_matrix<K>(&a, rho, false);
    mlkem_sample_keygen_noise<P>(&s, &e, sigma);
    ntt_all(&s);
    ntt_all(&e);
    cache_all(&s_cache, &s);
    // Row i gives t_hat_i = sum over j of A[i][j] * s_j. The product carries 2^-16, so to_mont
    // must come before the NTT-domain error e_i is added, or e would be left unscaled.
    for (int i = 0; i < K; ++i) {
        mlkem_polyvec_basemul_acc<K>(&t.vec[i], &a.rows[i], &s, &s_cache);
        mlkem_poly_to_mont(&t.vec[i]);  // cancels the 2^-16 of the row product
        mlkem_poly_add(&t.vec[i], &e.vec[i]);
        mlkem_poly_reduce(&t.vec[i]);
    }
    // Both vectors are reduced into [0, q) before the 12-bit encoding. After the NTT, coefficients
    // can be negative or exceed q.
    for (int i = 0; i < K; ++i) {
        mlkem_poly_reduce(&s.vec[i]);
        mlkem_poly_to_bytes(decaps_key + MLKEM_POLY_BYTES * i, &s.vec[i]);
        mlkem_poly_to_bytes(encaps_key + MLKEM_POLY_BYTES * i, &t.vec[i]);
    }
    std::memcpy(encaps_key + MLKEM_POLY_BYTES * K, rho, MLKEM_SYM_BYTES);

    mem_cleanse(&s_cache, sizeof(s_cache));
    mem_cleanse(&s, sizeof(s));
    mem_cleanse(&t, sizeof(t));
    mem_cleanse(&e, sizeof(e));
    mem_cleanse(&a, sizeof(a));
    mem_cleanse(g_input, sizeof(g_input));
    mem_cleanse(rho_sigma, sizeof(rho_sigma));
    return 0;
}

// Computes u = NTT^-1(A^T r) + e1 and v = NTT^-1(t_hat^T r) + e2 + msg. The K + 1 base products
// all share r_cache. t_hat is decoded straight into the NTT domain, so it is never transformed.
// Always returns 0.
template <class P>
int mlkem_kpke_encrypt(std::uint8_t* ciphertext, const std::uint8_t m[32], const std::uint8_t* encaps_key,
                       const std::uint8_t coins[32]) {
    constexpr int K = P::K;
    using sizes = mlkem_sizes<P>;
    mlkem_polyvec<K> t, r, e1, u;
    mlkem_polyvec_cache<K> r_cache;
    mlkem_poly e2, v, msg;
    mlkem_matrix<K> a;
    std::uint8_t rho[MLKEM_SYM_BYTES];

    // Values up to 4095 as decoded: encapsulation checked the key, and decapsulation re-encrypts
    // under the copy that its hash check covers.
    for (int i = 0; i < K; ++i) mlkem_poly_from_bytes(&t.vec[i], encaps_key + MLKEM_POLY_BYTES * i);
    // rho is the last 32 bytes of ek, just after the K encoded polynomials.
    std::memcpy(rho, encaps_key + MLKEM_POLY_BYTES * K, MLKEM_SYM_BYTES);
    // Each message bit becomes a coefficient of 0 or 1665.
    mlkem_poly_from_msg(&msg, m);
    mlkem_expand_matrix<K>(&a, rho, true);
    mlkem_sample_encrypt_noise<P>(&r, &e1, &e2, coins);
    ntt_all(&r);
    cache_all(&r_cache, &r);
    for (int i = 0; i < K; ++i) mlkem_polyvec_basemul_acc<K>(&u.vec[i], &a.rows[i], &r, &r_cache);
    // t_hat is the first operand, and its decoded values of at most 4095 meet the base product's
    // |a| < 4096 bound.
    mlkem_polyvec_basemul_acc<K>(&v, &t, &r, &r_cache);
    for (int i = 0; i < K; ++i) {
        // The inverse transform's 2^16 factor cancels the 2^-16 left by the base product, so no
        // to_mont is needed here, unlike in key generation.
        mlkem_poly_ntt_inverse(&u.vec[i]);
        mlkem_poly_add(&u.vec[i], &e1.vec[i]);
        mlkem_poly_reduce(&u.vec[i]);
        // For ML-KEM-768 each u_i takes 320 bytes at offset 320 * i, and v follows at byte 960.
        compress<P::DU>(ciphertext + sizes::U_BYTES * i, &u.vec[i]);
    }
    mlkem_poly_ntt_inverse(&v);
    mlkem_poly_add(&v, &e2);
    mlkem_poly_add(&v, &msg);
    mlkem_poly_reduce(&v);
    compress<P::DV>(ciphertext + sizes::U_BYTES * K, &v);

    mem_cleanse(&r_cache, sizeof(r_cache));
    mem_cleanse(&e2, sizeof(e2));
    mem_cleanse(&v, sizeof(v));
    mem_cleanse(&msg, sizeof(msg));
    mem_cleanse(&u, sizeof(u));
    mem_cleanse(&e1, sizeof(e1));
    mem_cleanse(&t, sizeof(t));
    mem_cleanse(&r, sizeof(r));
    mem_cleanse(&a, sizeof(a));
    mem_cleanse(rho, sizeof(rho));
    return 0;
}

// Nothing is written until both sizes pass the check; the size pointers are dereferenced, so they
// must be valid. The decapsulation key is laid out as s_hat || ek || H(ek) || z. For ML-KEM-768
// that puts ek at 1152, the hash at 2336 and z at 2368, for a total of 2400 bytes.
template <class P>
int mlkem_keypair_from_seed(std::uint8_t* encaps_key, std::size_t* encaps_key_size, std::uint8_t* decaps_key,
                            std::size_t* decaps_key_size, const std::uint8_t seed[64]) {
    using sizes = mlkem_sizes<P>;
    if (encaps_key == nullptr || *encaps_key_size < sizes::ENCAPS_KEY || decaps_key == nullptr ||
        *decaps_key_size < sizes::DECAPS_KEY) {
        return MLKEM_ERR_OUTPUT;
    }
    mlkem_kpke_keygen<P>(encaps_key, decaps_key, seed);
    // This copy must follow keygen, which is what writes ek.
    std::memcpy(decaps_key + sizes::DK_EK_OFFSET, encaps_key, sizes::ENCAPS_KEY);
    sha3_256_oneshot(encaps_key, sizes::ENCAPS_KEY, decaps_key + sizes::DK_HASH_OFFSET);
    // z is the second half of the seed.
    std::memcpy(decaps_key + sizes::DK_Z_OFFSET, seed + MLKEM_SYM_BYTES, MLKEM_SYM_BYTES);
    *encaps_key_size = sizes::ENCAPS_KEY;
    *decaps_key_size = sizes::DECAPS_KEY;
    return 0;
}

// (K, r) = G(m || H(ek)), with r taken as the encryption coins. The modulus check runs first, so a
// refused key leaves both outputs untouched.
template <class P>
int mlkem_encapsulate_with_seed(std::uint8_t* ciphertext, std::uint8_t* shared_secret, const std::uint8_t* encaps_key,
                                const std::uint8_t seed[32]) {
    using sizes = mlkem_sizes<P>;
    if (mlkem_ek_modulus_check<P::K>(encaps_key) != 0) return MLKEM_ERR_ENCAPS_KEY;
    std::uint8_t b1[64];  // m || H(ek)
    std::uint8_t b2[64];  // K || r
    std::memcpy(b1, seed, MLKEM_SYM_BYTES);
    sha3_256_oneshot(encaps_key, sizes::ENCAPS_KEY, b1 + MLKEM_SYM_BYTES);
    sha3_512_oneshot(b1, sizeof(b1), b2);
    // b1 begins with m, which is the 32-byte message encryption reads.
    mlkem_kpke_encrypt<P>(ciphertext, b1, encaps_key, b2 + MLKEM_SYM_BYTES);
    std::memcpy(shared_secret, b2, MLKEM_SHARED_SECRET_BYTES);
    mem_cleanse(b2, sizeof(b2));
    mem_cleanse(b1, sizeof(b1));
    return 0;
}

// The random bytes are drawn before the key is judged, so a refused key still consumes them.
template <class P>
int mlkem_encapsulate(std::uint8_t* ciphertext, std::uint8_t* shared_secret, const std::uint8_t* encaps_key) {
    std::uint8_t m[MLKEM_ENCAPSULATION_SEED_BYTES];
    rand_bytes(m, sizeof(m));
    // The result is passed through unchanged, and m is cleansed on success and failure alike.
    const int result = mlkem_encapsulate_with_seed<P>(ciphertext, shared_secret, encaps_key, m);
    mem_cleanse(m, sizeof(m));
    return result;
}

// FIPS 203 section 7.3, the decapsulation key's hash check: H of the embedded encapsulation key
// must equal the hash stored beside it. Whether the key is well formed is public.
template <class P>
int mlkem_decaps_key_hash_check(const std::uint8_t* decaps_key) {
    using sizes = mlkem_sizes<P>;
    std::uint8_t hash[32];
    sha3_256_oneshot(decaps_key + sizes::DK_EK_OFFSET, sizes::ENCAPS_KEY, hash);
    const std::uint8_t differ = mlkem_ct_differ_mask(hash, decaps_key + sizes::DK_HASH_OFFSET, sizeof(hash));
    mem_cleanse(hash, sizeof(hash));
    return constant_time_declassify_int(differ) == 0 ? 0 : MLKEM_ERR_DECAPS_KEY;
}

// Checks the key hash, decrypts m', derives (K', r') = G(m' || h), re-encrypts and compares the
// result with the input. The shared secret is then chosen from K' and K_bar.
template <class P>
int mlkem_decapsulate(std::uint8_t* shared_secret, const std::uint8_t* ciphertext, const std::uint8_t* decaps_key) {
    constexpr int K = P::K;
    using sizes = mlkem_sizes<P>;
    if (mlkem_decaps_key_hash_check<P>(decaps_key) != 0) return MLKEM_ERR_DECAPS_KEY;

    // K-PKE decryption.
    mlkem_polyvec<K> u, s;
    mlkem_polyvec_cache<K> u_cache;
    mlkem_poly v, w;
    std::uint8_t b1[64];  // m' || h
    std::uint8_t b2[64];  // K' || r'
    for (int i = 0; i < K; ++i) decompress<P::DU>(&u.vec[i], ciphertext + sizes::U_BYTES * i);
    decompress<P::DV>(&v, ciphertext + sizes::U_BYTES * K);
    for (int i = 0; i < K; ++i) mlkem_poly_from_bytes(&s.vec[i], decaps_key + MLKEM_POLY_BYTES * i);
    ntt_all(&u);
    cache_all(&u_cache, &u);
    // s_hat is decoded without reduction, so its values are at most 4095 and it qualifies as the
    // first operand. u is the cached operand.
    mlkem_polyvec_basemul_acc<K>(&w, &s, &u, &u_cache);
    mlkem_poly_ntt_inverse(&w);
    mlkem_poly_sub(&v, &w);
    mlkem_poly_reduce(&v);
    // v is reduced into [0, q) first, because to_msg reads each coefficient as unsigned 16 bits
    // and rounds values near q/2 to 1.
    mlkem_poly_to_msg(b1, &v);
    mem_cleanse(&u_cache, sizeof(u_cache));
    mem_cleanse(&v, sizeof(v));
    mem_cleanse(&w, sizeof(w));
    mem_cleanse(&u, sizeof(u));
    mem_cleanse(&s, sizeof(s));

    // The stored hash, not the one just recomputed: they are equal once the check passed.
    std::memcpy(b1 + MLKEM_SYM_BYTES, decaps_key + sizes::DK_HASH_OFFSET, MLKEM_SYM_BYTES);
    sha3_512_oneshot(b1, sizeof(b1), b2);

    // One work buffer: first the re-encrypted ciphertext, then z || c for the rejection key.
    std::uint8_t work[MLKEM_SYM_BYTES + sizes::CIPHERTEXT];
    // Re-encryption uses the ek embedded in the decapsulation key, which the hash check has
    // already covered.
    mlkem_kpke_encrypt<P>(work, b1, decaps_key + sizes::DK_EK_OFFSET, b2 + MLKEM_SYM_BYTES);
    // fail is 0xff on any difference and 0x00 otherwise.
    const std::uint8_t fail = mlkem_ct_differ_mask(work, ciphertext, sizes::CIPHERTEXT);
    // The comparison must come before this overwrite, which reuses work for z || c.
    std::memcpy(work, decaps_key + sizes::DK_Z_OFFSET, MLKEM_SYM_BYTES);
    std::memcpy(work + MLKEM_SYM_BYTES, ciphertext, sizes::CIPHERTEXT);
    // K_bar = SHAKE-256(z || c) truncated to 32 bytes, written provisionally into the output.
    shake256_oneshot(work, sizeof(work), shared_secret, MLKEM_SHARED_SECRET_BYTES);
    // Implicit rejection: K' when the ciphertexts matched, K_bar otherwise, chosen by mask only.
    for (std::size_t i = 0; i < MLKEM_SHARED_SECRET_BYTES; ++i) {
        // With x = K_bar[i] and y = K'[i], fail 0xff gives ((x^y)&0xff)^y = x, and fail 0 gives
        // ((x^y)&0)^y = y.
        shared_secret[i] = static_cast<std::uint8_t>(((shared_secret[i] ^ b2[i]) & fail) ^ b2[i]);
    }
    mem_cleanse(work, sizeof(work));
    mem_cleanse(b2, sizeof(b2));
    mem_cleanse(b1, sizeof(b1));
    return 0;
}

// Explicit instantiations of every scheme template for one parameter set. They let the callers'
// declarations in mlkem.h link against these definitions.
#define QEL_LC_MLKEM_INSTANCE(P)                                                                                      \
    template int mlkem_kpke_keygen<P>(std::uint8_t*, std::uint8_t*, const std::uint8_t*);                             \
    template int mlkem_kpke_encrypt<P>(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, const std::uint8_t*); \
    template int mlkem_keypair_from_seed<P>(std::uint8_t*, std::size_t*, std::uint8_t*, std::size_t*,                 \
                                            const std::uint8_t*);                                                     \
    template int mlkem_encapsulate_with_seed<P>(std::uint8_t*, std::uint8_t*, const std::uint8_t*,                    \
                                                const std::uint8_t*);                                                 \
    template int mlkem_encapsulate<P>(std::uint8_t*, std::uint8_t*, const std::uint8_t*);                             \
    template int mlkem_decapsulate<P>(std::uint8_t*, const std::uint8_t*, const std::uint8_t*);                       \
    template int mlkem_decaps_key_hash_check<P>(const std::uint8_t*);

QEL_LC_MLKEM_INSTANCE(mlkem512_params)
QEL_LC_MLKEM_INSTANCE(mlkem768_params)
QEL_LC_MLKEM_INSTANCE(mlkem1024_params)

#undef QEL_LC_MLKEM_INSTANCE

}  // namespace qel::lc
