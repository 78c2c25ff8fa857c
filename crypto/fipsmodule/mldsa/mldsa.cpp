// ML-DSA key generation, signing and verification (FIPS 204, final form: pure ML-DSA with the
// domain prefix 0 || context length || context, c~ absorbed whole by SampleInBall, tr of 64
// bytes), one instance per parameter set with every size fixed at compile time.

#include <cstdlib>
#include <cstring>

#include "crypto/fipsmodule/mldsa/mldsa.h"
#include "crypto/fipsmodule/mlkem/mlkem.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/mem/mem.h"
#include "qel_lc/bn.h"
#include "qel_lc/rand.h"

namespace qel::lc {

namespace {

// Converts each polynomial of the vector to the NTT domain in place.
template <int N>
void ntt_all(mldsa_polyvec<N>* v) {
    for (auto& p : v->vec) mldsa_poly_ntt(&p);
}

template <class P>
void pack_eta(std::uint8_t* out, const mldsa_poly* a) {
    // Chosen at compile time: ETA 2 takes the eta2 coding, and any other value takes the eta4 one.
    if constexpr (P::ETA == 2) {
        mldsa_pack_eta2(out, a);
    } else {
        mldsa_pack_eta4(out, a);
    }
}

template <class P>
void unpack_eta(mldsa_poly* a, const std::uint8_t* in) {
    if constexpr (P::ETA == 2) {
        mldsa_unpack_eta2(a, in);
    } else {
        mldsa_unpack_eta4(a, in);
    }
}

template <class P>
void pack_z(std::uint8_t* out, const mldsa_poly* a) {
    // GAMMA1_BITS 17 takes the 18-bit z coding, and any other value takes the 20-bit one.
    if constexpr (P::GAMMA1_BITS == 17) {
        mldsa_pack_z18(out, a);
    } else {
        mldsa_pack_z20(out, a);
    }
}

template <class P>
void unpack_z(mldsa_poly* a, const std::uint8_t* in) {
    if constexpr (P::GAMMA1_BITS == 17) {
        mldsa_unpack_z18(a, in);
    } else {
        mldsa_unpack_z20(a, in);
    }
}

template <class P>
void pack_w1(std::uint8_t* out, const mldsa_poly* a) {
    // MLDSA_GAMMA2_88 takes the 6-bit w1 coding, and any other GAMMA2 takes the 4-bit one.
    if constexpr (P::GAMMA2 == MLDSA_GAMMA2_88) {
        mldsa_pack_w1_6(out, a);
    } else {
        mldsa_pack_w1_4(out, a);
    }
}

// SHAKE-256 over up to three pieces (an empty piece is skipped), squeezed to `out_len` bytes.
void shake256_of(std::uint8_t* out, std::size_t out_len, const std::uint8_t* a, std::size_t a_len,
                 const std::uint8_t* b, std::size_t b_len, const std::uint8_t* c, std::size_t c_len) {
    sha3_ctx ctx;
    shake_init(&ctx, SHAKE256_BLOCKSIZE);
    // The first piece is always absorbed, even when it is empty; only b and c are skipped at
    // length zero.
    shake_absorb(&ctx, a, a_len);
    if (b_len != 0) shake_absorb(&ctx, b, b_len);
    if (c_len != 0) shake_absorb(&ctx, c, c_len);
    shake_squeeze(out, &ctx, out_len);
    // The sponge may hold secret input such as K or mu, so it is wiped before return.
    mem_cleanse(&ctx, sizeof(ctx));
}

// The domain prefix of pure ML-DSA: 0, the context length, the context. Returns its length.
std::size_t domain_prefix(std::uint8_t prefix[MLDSA_PREFIX_BUFFER], const std::uint8_t* context,
                          std::size_t context_len) {
    prefix[0] = 0;
    // Callers reject any context longer than MLDSA_MAX_CONTEXT first, so the length survives the
    // byte cast; for example, a 3-byte context gives 0, 3 and the three bytes, a prefix of 5.
    prefix[1] = static_cast<std::uint8_t>(context_len);
    if (context_len != 0) std::memcpy(prefix + 2, context, context_len);
    return context_len + 2;
}

// ExpandS: s1 from nonces 0 .. L-1, s2 from L .. L+K-1, four polynomials per call in ascending
// nonce order; a short last batch fills its spare lanes into a scratch polynomial.
template <class P>
void sample_secrets(mldsa_polyvec<P::L>* s1, mldsa_polyvec<P::K>* s2, const std::uint8_t rho_prime[MLDSA_CRH_BYTES]) {
    constexpr int TOTAL = P::L + P::K;
    mldsa_poly spare;
    // Three extra slots all point at spare, so targets[r + 3] stays in bounds in a short last
    // batch. With L = 5 and K = 6, TOTAL is 11: the batches start at 0, 4 and 8, and the last
    // writes s2 entries 8 to 10 while nonce 11 lands in spare.
    mldsa_poly* targets[TOTAL + 3];
    for (int r = 0; r < P::L; ++r) targets[r] = &s1->vec[r];
    for (int r = 0; r < P::K; ++r) targets[P::L + r] = &s2->vec[r];
    for (int r = TOTAL; r < TOTAL + 3; ++r) targets[r] = &spare;
    for (int r = 0; r < TOTAL; r += 4) {
        const std::uint16_t nonces[4] = {static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(r + 1),
                                         static_cast<std::uint16_t>(r + 2), static_cast<std::uint16_t>(r + 3)};
        mldsa_sample_eta_x4<P::ETA>(targets[r], targets[r + 1], targets[r + 2], targets[r + 3], rho_prime, nonces);
    }
    // Spare holds a sample drawn from the secret seed, so it is wiped.
    mem_cleanse(&spare, sizeof(spare));
}

// ExpandMask for one attempt: y_r from nonce kappa + r, four polynomials per call, the rest singly.
template <class P>
void sample_masks(mldsa_polyvec<P::L>* y, const std::uint8_t rho_pp[MLDSA_CRH_BYTES], int kappa) {
    int r = 0;
    // For example, with L = 7 one batch takes nonces kappa to kappa + 3 and three single calls
    // take kappa + 4 to kappa + 6; since kappa advances by L between attempts, no nonce repeats.
    for (; r + 4 <= P::L; r += 4) {
        const std::uint16_t nonces[4] = {
            static_cast<std::uint16_t>(kappa + r), static_cast<std::uint16_t>(kappa + r + 1),
            static_cast<std::uint16_t>(kappa + r + 2), static_cast<std::uint16_t>(kappa + r + 3)};
        mldsa_sample_mask_x4<P::GAMMA1_BITS>(&y->vec[r], &y->vec[r + 1], &y->vec[r + 2], &y->vec[r + 3], rho_pp,
                                             nonces);
    }
    for (; r < P::L; ++r) mldsa_sample_mask<P::GAMMA1_BITS>(&y->vec[r], rho_pp, static_cast<std::uint16_t>(kappa + r));
}

// t = A s1 + s2 row by row, split by Power2Round: t1 packed at `t1_out`, t0 at `t0_out`.
template <class P>
void compute_t(std::uint8_t* t1_out, std::uint8_t* t0_out, const mldsa_polyvec<P::L>* s1_hat,
               const mldsa_polyvec<P::K>* s2, const std::uint8_t rho[32]) {
    mldsa_matrix<P::K, P::L> a;
    mldsa_poly t, t1;
    mldsa_expand_matrix<P::K, P::L>(&a, rho);
    for (int i = 0; i < P::K; ++i) {
        // s1_hat must already be in the NTT domain; the row product is brought back to normal form
        // before s2, which is not transformed, is added.
        mldsa_polyvec_pointwise_acc<P::L>(&t, &a.rows[i], s1_hat);
        mldsa_poly_ntt_inverse(&t);
        mldsa_poly_add(&t, &s2->vec[i]);
        // Coefficients are reduced and made nonnegative before Power2Round, which needs them in
        // standard form.
        mldsa_poly_reduce32(&t);
        mldsa_poly_caddq(&t);
        // Power2Round puts the high part in t1 and leaves the low part in t, which is then packed
        // as t0.
        mldsa_poly_power2round(&t1, &t);
        mldsa_pack_t1(t1_out + MLDSA_T1_POLY_BYTES * i, &t1);
        mldsa_pack_t0(t0_out + MLDSA_T0_POLY_BYTES * i, &t);
    }
    mem_cleanse(&t, sizeof(t));
    mem_cleanse(&t1, sizeof(t1));
    mem_cleanse(&a, sizeof(a));
}

}  // namespace

// ML-DSA.KeyGen_internal (FIPS 204 Algorithm 6).
template <class P>
int mldsa_keygen_internal(std::uint8_t* public_key, std::uint8_t* private_key, const std::uint8_t seed[32]) {
    using sizes = mldsa_sizes<P>;
    std::uint8_t in[MLDSA_SEED_BYTES + 2];
    std::uint8_t expanded[128];  // rho || rho' || K
    std::uint8_t tr[MLDSA_TR_BYTES];
    std::memcpy(in, seed, MLDSA_SEED_BYTES);
    // SHAKE-256 input is seed || K || L, expanded to rho (32 bytes), rho' (64) and K (32).
    in[MLDSA_SEED_BYTES] = static_cast<std::uint8_t>(P::K);
    in[MLDSA_SEED_BYTES + 1] = static_cast<std::uint8_t>(P::L);
    shake256_oneshot(in, sizeof(in), expanded, sizeof(expanded));
    const std::uint8_t* rho = expanded;
    const std::uint8_t* rho_prime = expanded + 32;
    const std::uint8_t* key = expanded + 96;
    // rho goes into the public key: public by design, though derived from the secret seed.
    QEL_LC_CT_UNPOISON(expanded, 32);

    mldsa_polyvec<P::L> s1;
    mldsa_polyvec<P::K> s2;
    sample_secrets<P>(&s1, &s2, rho_prime);
    // s1 is packed before ntt_all transforms it in place; swapping the two lines would store
    // NTT-domain values.
    for (int r = 0; r < P::L; ++r) pack_eta<P>(private_key + sizes::S1_OFFSET + sizes::ETA_POLY_BYTES * r, &s1.vec[r]);
    ntt_all(&s1);
    std::memcpy(public_key, rho, 32);
    // The public key is rho followed by t1, while t0 goes straight into its place in the private
    // key.
    compute_t<P>(public_key + 32, private_key + sizes::T0_OFFSET, &s1, &s2, rho);
    // tr hashes the whole public key, so it must follow compute_t, which writes t1.
    shake256_oneshot(public_key, sizes::PUBLIC_KEY, tr, sizeof(tr));
    // The private key begins with rho, K and tr at offsets 0, 32 and 64, before the packed s1, s2
    // and t0.
    std::memcpy(private_key, rho, 32);
    std::memcpy(private_key + 32, key, 32);
    std::memcpy(private_key + 64, tr, sizeof(tr));
    for (int r = 0; r < P::K; ++r) pack_eta<P>(private_key + sizes::S2_OFFSET + sizes::ETA_POLY_BYTES * r, &s2.vec[r]);

    mem_cleanse(&s1, sizeof(s1));
    mem_cleanse(&s2, sizeof(s2));
    mem_cleanse(tr, sizeof(tr));
    mem_cleanse(in, sizeof(in));
    mem_cleanse(expanded, sizeof(expanded));
    // Always returns 0.
    return 0;
}

// The private key is checked by rebuilding: s1 and s2 within eta, t0 as recomputed from rho, s1
// and s2, and tr the hash of the rebuilt public key. Every test is folded before the decision.
template <class P>
int mldsa_public_from_private(std::uint8_t* public_key, const std::uint8_t* private_key) {
    using sizes = mldsa_sizes<P>;
    std::uint8_t rho[32], key[32], tr[MLDSA_TR_BYTES], tr_rebuilt[MLDSA_TR_BYTES];
    std::uint8_t t0[MLDSA_T0_POLY_BYTES * P::K];
    std::memcpy(rho, private_key, 32);
    std::memcpy(key, private_key + 32, 32);
    std::memcpy(tr, private_key + 64, sizeof(tr));
    mldsa_polyvec<P::L> s1;
    mldsa_polyvec<P::K> s2;
    int out_of_range = 0;
    for (int r = 0; r < P::L; ++r) {
        unpack_eta<P>(&s1.vec[r], private_key + sizes::S1_OFFSET + sizes::ETA_POLY_BYTES * r);
        // Any flag found is ORed into out_of_range and never branched on; the bound ETA + 1 is the
        // range check passed to mldsa_poly_chknorm.
        out_of_range |= mldsa_poly_chknorm(&s1.vec[r], P::ETA + 1);
    }
    for (int r = 0; r < P::K; ++r) {
        unpack_eta<P>(&s2.vec[r], private_key + sizes::S2_OFFSET + sizes::ETA_POLY_BYTES * r);
        out_of_range |= mldsa_poly_chknorm(&s2.vec[r], P::ETA + 1);
    }
    ntt_all(&s1);
    std::memcpy(public_key, rho, 32);
    // The rebuilt t0 goes to a local buffer for comparison, while rho and t1 form the rebuilt
    // public key.
    compute_t<P>(public_key + 32, t0, &s1, &s2, rho);
    shake256_oneshot(public_key, sizes::PUBLIC_KEY, tr_rebuilt, sizeof(tr_rebuilt));
    // The stored t0 must match the recomputed one, and the stored tr must match the hash of the
    // rebuilt public key.
    const std::uint8_t differ = mlkem_ct_differ_mask(t0, private_key + sizes::T0_OFFSET, sizeof(t0)) |
                                mlkem_ct_differ_mask(tr, tr_rebuilt, sizeof(tr));
    int result = 0;
    // Only the combined verdict is declassified; on failure the rebuilt public key is zeroed, so
    // no key comes back for a rejected private key.
    if (constant_time_declassify_int(out_of_range | differ) != 0) {
        std::memset(public_key, 0, sizes::PUBLIC_KEY);
        result = MLDSA_ERR_PRIVATE_KEY;
    }
    mem_cleanse(t0, sizeof(t0));
    mem_cleanse(&s2, sizeof(s2));
    mem_cleanse(&s1, sizeof(s1));
    mem_cleanse(key, sizeof(key));
    mem_cleanse(tr_rebuilt, sizeof(tr_rebuilt));
    mem_cleanse(tr, sizeof(tr));
    mem_cleanse(rho, sizeof(rho));
    return result;
}

// ML-DSA.Sign_internal (FIPS 204 Algorithm 7) with the rejection loop bounded so that every mask
// nonce kappa + r fits in 16 bits.
template <class P>
int mldsa_sign_internal(std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                        const std::uint8_t* prefix, std::size_t prefix_len, const std::uint8_t rnd[32],
                        const std::uint8_t* private_key, bool external_mu) {
    constexpr int K = P::K, L = P::L;
    using sizes = mldsa_sizes<P>;
    // A z coefficient must stay below GAMMA1 - BETA and an r0 coefficient below GAMMA2 - BETA, or
    // the attempt is rejected.
    constexpr std::int32_t Z_BOUND = sizes::GAMMA1 - P::BETA;
    constexpr std::int32_t R0_BOUND = P::GAMMA2 - P::BETA;
    // With L = 4, LAST_KAPPA is 65527; kappa runs 0, 4, ... up to 65524, whose nonces end at
    // 65527, inside 16 bits.
    constexpr int LAST_KAPPA = 65535 - 2 * L;

    // rho, tr, K, mu and rho'' in one block, wiped as one.
    std::uint8_t seeds[256];
    // The offsets rely on tr, mu and rho'' each being 64 bytes: rho 0 to 31, tr 32 to 95, K 96 to
    // 127, mu 128 to 191, rho'' 192 to 255.
    std::uint8_t* rho = seeds;
    std::uint8_t* tr = seeds + 32;
    std::uint8_t* key = seeds + 96;
    std::uint8_t* mu = seeds + 128;
    std::uint8_t* rho_pp = seeds + 192;
    std::memcpy(rho, private_key, 32);
    std::memcpy(key, private_key + 32, 32);
    std::memcpy(tr, private_key + 64, MLDSA_TR_BYTES);

    mldsa_polyvec<L> s1;
    mldsa_polyvec<K> s2, t0;
    for (int r = 0; r < L; ++r) unpack_eta<P>(&s1.vec[r], private_key + sizes::S1_OFFSET + sizes::ETA_POLY_BYTES * r);
    for (int r = 0; r < K; ++r) {
        unpack_eta<P>(&s2.vec[r], private_key + sizes::S2_OFFSET + sizes::ETA_POLY_BYTES * r);
        mldsa_unpack_t0(&t0.vec[r], private_key + sizes::T0_OFFSET + MLDSA_T0_POLY_BYTES * r);
    }
    // s1, s2 and t0 are transformed once here and reused by every attempt.
    ntt_all(&s1);
    ntt_all(&s2);
    ntt_all(&t0);

    if (external_mu) {
        // With external_mu the message is a ready mu of MLDSA_MU_BYTES, and prefix is unused.
        std::memcpy(mu, message, MLDSA_MU_BYTES);
    } else {
        shake256_of(mu, MLDSA_MU_BYTES, tr, MLDSA_TR_BYTES, prefix, prefix_len, message, message_len);
    }
    // rho'' is derived from K, rnd and mu, so a fixed rnd gives the same masks for the same key
    // and mu.
    shake256_of(rho_pp, MLDSA_CRH_BYTES, key, 32, rnd, MLDSA_RND_BYTES, mu, MLDSA_MU_BYTES);

    mldsa_matrix<K, L> a;
    // A depends only on rho, so it is expanded once, outside the attempt loop.
    mldsa_expand_matrix<K, L>(&a, rho);

    // One attempt's working set.
    mldsa_polyvec<L> y, y_hat;
    mldsa_polyvec<K> w0, w1;
    mldsa_poly c, z, product;
    std::uint8_t ctilde[P::CTILDE_BYTES];
    auto wipe_attempt = [&] {
        mem_cleanse(&z, sizeof(z));
        mem_cleanse(&c, sizeof(c));
        mem_cleanse(&w0, sizeof(w0));
        mem_cleanse(&y_hat, sizeof(y_hat));
        mem_cleanse(&w1, sizeof(w1));
        mem_cleanse(&product, sizeof(product));
        mem_cleanse(&y, sizeof(y));
        mem_cleanse(ctilde, sizeof(ctilde));
    };

    int result = MLDSA_ERR_GAVE_UP;
    // Each attempt starts kappa L further on; if every attempt up to LAST_KAPPA is rejected,
    // result stays MLDSA_ERR_GAVE_UP.
    for (int kappa = 0; kappa <= LAST_KAPPA; kappa += L) {
        sample_masks<P>(&y, rho_pp, kappa);
        // y stays in normal form for z = y + c s1, so the NTT works on a copy.
        y_hat = y;
        ntt_all(&y_hat);
        for (int i = 0; i < K; ++i) {
            mldsa_polyvec_pointwise_acc<L>(&w0.vec[i], &a.rows[i], &y_hat);
            mldsa_poly_ntt_inverse(&w0.vec[i]);
            mldsa_poly_caddq(&w0.vec[i]);
            // Decompose puts the high part in w1 and leaves the low part w0 in w0.
            mldsa_poly_decompose<P::GAMMA2>(&w1.vec[i], &w0.vec[i]);
            // The signature buffer holds the packed w1 until c~ and z overwrite it.
            pack_w1<P>(signature + sizes::W1_POLY_BYTES * i, &w1.vec[i]);
        }
        // c~ hashes mu with the packed w1, read back from the start of the signature buffer.
        shake256_of(ctilde, sizeof(ctilde), mu, MLDSA_MU_BYTES, signature, sizes::W1_POLY_BYTES * K, nullptr, 0);
        // c~ is published with the signature; SampleInBall may branch on it.
        QEL_LC_CT_UNPOISON(ctilde, sizeof(ctilde));
        mldsa_sample_in_ball(&c, ctilde, sizeof(ctilde), P::TAU);
        mldsa_poly_ntt(&c);

        bool rejected = false;
        // Each z_j is checked and packed in turn; only the reject bit is declassified, and bytes
        // from a rejected attempt are overwritten by the next.
        for (int j = 0; j < L && !rejected; ++j) {
            z = c;
            mldsa_poly_pointwise_montgomery(&z, &s1.vec[j]);
            mldsa_poly_ntt_inverse(&z);
            mldsa_poly_add(&z, &y.vec[j]);
            mldsa_poly_reduce32(&z);
            rejected = constant_time_declassify_int(mldsa_poly_chknorm(&z, Z_BOUND)) != 0;
            if (!rejected) pack_z<P>(signature + sizes::Z_OFFSET + sizes::Z_POLY_BYTES * j, &z);
        }
        for (int i = 0; i < K && !rejected; ++i) {
            product = c;
            mldsa_poly_pointwise_montgomery(&product, &s2.vec[i]);
            mldsa_poly_ntt_inverse(&product);
            // w0 becomes r0 = w0 - c s2, which must stay under R0_BOUND.
            mldsa_poly_sub(&w0.vec[i], &product);
            mldsa_poly_reduce32(&w0.vec[i]);
            rejected = constant_time_declassify_int(mldsa_poly_chknorm(&w0.vec[i], R0_BOUND)) != 0;
            if (rejected) break;
            product = c;
            mldsa_poly_pointwise_montgomery(&product, &t0.vec[i]);
            mldsa_poly_ntt_inverse(&product);
            mldsa_poly_reduce32(&product);
            // c t0 must stay under GAMMA2; it is then added, so w0 - c s2 + c t0 is what the hints
            // are computed from.
            rejected = constant_time_declassify_int(mldsa_poly_chknorm(&product, P::GAMMA2)) != 0;
            mldsa_poly_add(&w0.vec[i], &product);
        }
        if (!rejected) {
            // c~ goes to the front only after z has passed, replacing the packed w1, which the
            // hash has already consumed.
            std::memcpy(signature, ctilde, sizeof(ctilde));
            // A nonzero return from mldsa_pack_hints rejects the attempt like a failed norm check.
            rejected = mldsa_pack_hints<K, P::OMEGA, P::GAMMA2>(signature + sizes::HINT_OFFSET, &w0, &w1) != 0;
        }
        // Every attempt's working set is wiped, whether accepted or not.
        wipe_attempt();
        if (!rejected) {
            result = 0;
            break;
        }
    }
    // After the last rejected attempt the partly written signature is zeroed.
    if (result != 0) mem_cleanse(signature, sizes::SIGNATURE);

    mem_cleanse(&s2, sizeof(s2));
    mem_cleanse(&t0, sizeof(t0));
    mem_cleanse(&s1, sizeof(s1));
    mem_cleanse(&a, sizeof(a));
    mem_cleanse(seeds, sizeof(seeds));
    return result;
}

template <class P>
int mldsa_sign(std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
               const std::uint8_t* context, std::size_t context_len, const std::uint8_t* private_key) {
    // A context longer than MLDSA_MAX_CONTEXT clears the signature and returns MLDSA_ERR_CONTEXT
    // before anything is hashed.
    if (context_len > MLDSA_MAX_CONTEXT) {
        mem_cleanse(signature, mldsa_sizes<P>::SIGNATURE);
        return MLDSA_ERR_CONTEXT;
    }
    std::uint8_t prefix[MLDSA_PREFIX_BUFFER];
    std::uint8_t rnd[MLDSA_RND_BYTES];
    const std::size_t prefix_len = domain_prefix(prefix, context, context_len);
    // If the random bytes can't be drawn the process aborts, so signing always runs with fresh
    // rnd.
    if (rand_bytes(rnd, sizeof(rnd)) != 1) std::abort();
    const int result =
        mldsa_sign_internal<P>(signature, message, message_len, prefix, prefix_len, rnd, private_key, false);
    if (result != 0) mem_cleanse(signature, mldsa_sizes<P>::SIGNATURE);
    mem_cleanse(rnd, sizeof(rnd));
    mem_cleanse(prefix, sizeof(prefix));
    return result;
}

// ML-DSA.Verify_internal (FIPS 204 Algorithm 8). Everything here is public.
template <class P>
int mldsa_verify_internal(const std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                          const std::uint8_t* prefix, std::size_t prefix_len, const std::uint8_t* public_key,
                          bool external_mu) {
    constexpr int K = P::K, L = P::L;
    using sizes = mldsa_sizes<P>;
    std::uint8_t ctilde[P::CTILDE_BYTES];
    std::uint8_t ctilde_rebuilt[P::CTILDE_BYTES];
    std::uint8_t mu[MLDSA_MU_BYTES];
    std::uint8_t w1_packed[sizes::W1_POLY_BYTES * K];  // first tr, then the packed w1'
    mldsa_polyvec<L> z;
    mldsa_polyvec<K> hints;
    mldsa_matrix<K, L> a;
    mldsa_poly c, w, t1;
    auto wipe = [&] {
        mem_cleanse(&t1, sizeof(t1));
        mem_cleanse(&w, sizeof(w));
        mem_cleanse(&a, sizeof(a));
        mem_cleanse(&c, sizeof(c));
        mem_cleanse(&z, sizeof(z));
        mem_cleanse(&hints, sizeof(hints));
        mem_cleanse(ctilde_rebuilt, sizeof(ctilde_rebuilt));
        mem_cleanse(ctilde, sizeof(ctilde));
        mem_cleanse(mu, sizeof(mu));
        mem_cleanse(w1_packed, sizeof(w1_packed));
    };

    std::memcpy(ctilde, signature, sizeof(ctilde));
    int too_large = 0;
    // Every z is unpacked and checked before any hashing; one coefficient over GAMMA1 - BETA, or
    // hints that fail to decode, rejects the signature.
    for (int j = 0; j < L; ++j) {
        unpack_z<P>(&z.vec[j], signature + sizes::Z_OFFSET + sizes::Z_POLY_BYTES * j);
        too_large |= mldsa_poly_chknorm(&z.vec[j], sizes::GAMMA1 - P::BETA);
    }
    if (too_large != 0 || mldsa_unpack_hints<K, P::OMEGA>(&hints, signature + sizes::HINT_OFFSET) != 0) {
        wipe();
        return MLDSA_ERR_VERIFY;
    }

    if (external_mu) {
        std::memcpy(mu, message, sizeof(mu));
    } else {
        // tr is hashed into w1_packed, which is free until the w1' loop refills it.
        std::uint8_t* tr = w1_packed;
        static_assert(sizeof(w1_packed) >= MLDSA_TR_BYTES);
        shake256_oneshot(public_key, sizes::PUBLIC_KEY, tr, MLDSA_TR_BYTES);
        shake256_of(mu, sizeof(mu), tr, MLDSA_TR_BYTES, prefix, prefix_len, message, message_len);
    }

    ntt_all(&z);
    // The public key begins with rho, so it seeds the matrix directly.
    mldsa_expand_matrix<K, L>(&a, public_key);
    mldsa_sample_in_ball(&c, ctilde, sizeof(ctilde), P::TAU);
    mldsa_poly_ntt(&c);
    for (int i = 0; i < K; ++i) {
        // w' = A z - c t1 2^13, then its high parts corrected by the hints.
        mldsa_polyvec_pointwise_acc<L>(&w, &a.rows[i], &z);
        mldsa_unpack_t1(&t1, public_key + 32 + MLDSA_T1_POLY_BYTES * i);
        mldsa_poly_shiftl(&t1);
        mldsa_poly_ntt(&t1);
        // c t1 is formed and subtracted in the NTT domain, and only the difference is transformed
        // back.
        mldsa_poly_pointwise_montgomery(&t1, &c);
        mldsa_poly_sub(&w, &t1);
        mldsa_poly_reduce32(&w);
        mldsa_poly_ntt_inverse(&w);
        mldsa_poly_caddq(&w);
        // UseHint replaces w with its hint-corrected high part, which is packed as this row of
        // w1'.
        mldsa_poly_use_hint<P::GAMMA2>(&w, &hints.vec[i]);
        pack_w1<P>(w1_packed + sizes::W1_POLY_BYTES * i, &w);
    }
    shake256_of(ctilde_rebuilt, sizeof(ctilde_rebuilt), mu, sizeof(mu), w1_packed, sizeof(w1_packed), nullptr, 0);
    // The signature is accepted only when the rebuilt c~ equals the one it carries, byte for byte.
    const std::uint8_t differ = mlkem_ct_differ_mask(ctilde, ctilde_rebuilt, sizeof(ctilde));
    wipe();
    return differ == 0 ? 0 : MLDSA_ERR_VERIFY;
}

template <class P>
int mldsa_verify(const std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                 const std::uint8_t* context, std::size_t context_len, const std::uint8_t* public_key) {
    // An over-long context is refused before the prefix is built.
    if (context_len > MLDSA_MAX_CONTEXT) return MLDSA_ERR_CONTEXT;
    std::uint8_t prefix[MLDSA_PREFIX_BUFFER];
    const std::size_t prefix_len = domain_prefix(prefix, context, context_len);
    const int result = mldsa_verify_internal<P>(signature, message, message_len, prefix, prefix_len, public_key, false);
    mem_cleanse(prefix, sizeof(prefix));
    return result;
}

// Explicitly instantiates every entry point for a parameter set, so the template definitions in
// this file can be linked from other units.
#define QEL_LC_MLDSA_INSTANCE(P)                                                                                      \
    template int mldsa_keygen_internal<P>(std::uint8_t*, std::uint8_t*, const std::uint8_t*);                         \
    template int mldsa_public_from_private<P>(std::uint8_t*, const std::uint8_t*);                                    \
    template int mldsa_sign_internal<P>(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*,         \
                                        std::size_t, const std::uint8_t*, const std::uint8_t*, bool);                 \
    template int mldsa_sign<P>(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,     \
                               const std::uint8_t*);                                                                  \
    template int mldsa_verify_internal<P>(const std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, \
                                          std::size_t, const std::uint8_t*, bool);                                    \
    template int mldsa_verify<P>(const std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*,          \
                                 std::size_t, const std::uint8_t*);

QEL_LC_MLDSA_INSTANCE(mldsa44_params)
QEL_LC_MLDSA_INSTANCE(mldsa65_params)
QEL_LC_MLDSA_INSTANCE(mldsa87_params)

#undef QEL_LC_MLDSA_INSTANCE

}  // namespace qel::lc
