// DSA keys, domain-parameter generation, key generation, signing and verification.

#include "crypto/fipsmodule/dsa/dsa.h"

#include <cstring>

#include "crypto/err/err.h"
#include "crypto/mem/mem.h"
#include "qel_lc/rand.h"

namespace qel::lc {

namespace {

constexpr int SIGNING_ATTEMPTS = 33;
/** Prime candidates for p per seed before a fresh seed is drawn. */
constexpr int P_CANDIDATES_PER_SEED = 4096;
constexpr int MILLER_RABIN_ROUNDS = 50;
constexpr std::size_t MAX_SEED_LEN = 32;

void* bn_failure() {
    QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::PASSED_ON_BN);
    return nullptr;
}

/** The key's cached Montgomery context of `mod` in `*slot`, created once under the key's lock. */
const bn_mont_ctx* cached_mont(DSA* dsa, bn_mont_ctx** slot, const bignum* mod, BN_CTX* ctx) {
    if (!bn_mont_ctx_set_once_locked(slot, &dsa->lock, mod, ctx)) return nullptr;
    return *slot;
}

void drop_cached_mont(DSA* dsa) {
    bn_mont_ctx_free(dsa->mont_of_p);
    bn_mont_ctx_free(dsa->mont_of_q);
    dsa->mont_of_p = nullptr;
    dsa->mont_of_q = nullptr;
}

bool positive(const bignum* bn) { return !BN_is_negative(bn) && !BN_is_zero(bn); }

/** Adds 1 to the big-endian number in `buf`, wrapping at its length. */
void increment(std::uint8_t* buf, std::size_t len) {
    for (std::size_t i = len; i-- > 0;) {
        if (++buf[i] != 0) break;
    }
}

bool hash(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const EVP_MD* md) {
    return evp_digest_oneshot(in, len, out, nullptr, md, nullptr) != 0;
}

}  // namespace

DSA* dsa_key_new() {
    auto* dsa = static_cast<DSA*>(mem_zalloc(sizeof(DSA)));
    if (dsa == nullptr) return nullptr;
    dsa->ref_count = 1;
    rwlock_init(&dsa->lock);
    ex_data_init_empty(&dsa->ex_data);
    return dsa;
}

void dsa_key_free(DSA* dsa) {
    if (dsa == nullptr || !refcount_decrement_is_zero(&dsa->ref_count)) return;
    CRYPTO_free_ex_data(&g_ex_data_class_dsa, dsa, &dsa->ex_data);
    bn_clear_free(dsa->p);
    bn_clear_free(dsa->q);
    bn_clear_free(dsa->g);
    bn_clear_free(dsa->pub_key);
    bn_clear_free(dsa->priv_key);
    drop_cached_mont(dsa);
    rwlock_destroy(&dsa->lock);
    OPENSSL_free(dsa);
}

int dsa_up_ref(DSA* dsa) {
    refcount_increment(&dsa->ref_count);
    return 1;
}

int dsa_set0_pqg(DSA* dsa, bignum* p, bignum* q, bignum* g) {
    if (p == nullptr || q == nullptr || g == nullptr) return 0;
    bn_clear_free(dsa->p);
    bn_clear_free(dsa->q);
    bn_clear_free(dsa->g);
    dsa->p = p;
    dsa->q = q;
    dsa->g = g;
    // The cached contexts belong to the old values.
    drop_cached_mont(dsa);
    return 1;
}

int dsa_validate_components(const DSA* dsa) {
    if (dsa->p == nullptr || dsa->q == nullptr || dsa->g == nullptr) {
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::MISSING_PARAMETERS);
        return 0;
    }
    if (!positive(dsa->p) || !positive(dsa->q) || !BN_is_odd(dsa->p) || !BN_is_odd(dsa->q) ||
        BN_cmp(dsa->q, dsa->p) >= 0 || !positive(dsa->g) || BN_cmp(dsa->g, dsa->p) >= 0) {
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::INVALID_PARAMETERS);
        return 0;
    }
    const unsigned q_bits = BN_num_bits(dsa->q);
    if (q_bits != 160 && q_bits != 224 && q_bits != 256) {
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::BAD_Q_VALUE);
        return 0;
    }
    if (BN_num_bits(dsa->p) > DSA_MAX_MODULUS_BITS) {
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::MODULUS_TOO_LARGE);
        return 0;
    }
    if ((dsa->pub_key != nullptr && (!positive(dsa->pub_key) || BN_cmp(dsa->pub_key, dsa->p) >= 0)) ||
        (dsa->priv_key != nullptr && (!positive(dsa->priv_key) || BN_cmp(dsa->priv_key, dsa->q) >= 0))) {
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::INVALID_PARAMETERS);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Parameter generation

namespace {

struct paramgen_state {
    BN_CTX* ctx;
    bignum* q;
    bignum* p;
    bignum* g;
    bignum* w;      // the sum of the hashed blocks
    bignum* block;  // one hashed block, shifted into place
    bignum* two_q;
    bignum* top;  // 2^(L-1)
    bignum* c;    // X mod 2q
    bignum* e;
    bignum* h;
};

/**
 * The q step: U = H(seed) XOR H(seed + 1) with the top and bottom bits set, until a prime; a
 * composite draws a fresh seed. 1, 0 on failure.
 */
int find_q(paramgen_state* st, const EVP_MD* md, std::uint8_t* seed, std::size_t n, bool* seed_given,
           bn_progress_cb* cb) {
    std::uint8_t u[MAX_SEED_LEN];
    std::uint8_t next[MAX_SEED_LEN];
    std::uint8_t buf[MAX_SEED_LEN];
    for (int attempt = 0;; attempt++) {
        if (!bn_progress_cb_call(cb, 0, attempt)) return 0;
        if (!*seed_given) rand_bytes(seed, n);
        std::memcpy(buf, seed, n);
        increment(buf, n);
        if (!hash(u, seed, n, md) || !hash(next, buf, n, md)) return 0;
        for (std::size_t i = 0; i < n; i++) u[i] ^= next[i];
        u[0] |= 0x80;
        u[n - 1] |= 0x01;
        if (BN_bin2bn(u, n, st->q) == nullptr) return 0;
        // Trial division would make a given seed's result depend on more than the prime test.
        const int prime = bn_is_probable_prime(st->q, MILLER_RABIN_ROUNDS, st->ctx, *seed_given ? 0 : 1, cb);
        if (prime < 0) return 0;
        if (prime > 0) return 1;
        *seed_given = false;
    }
}

/**
 * The p step for the seed of q: candidates from the hashed seed + 2, + 3, ... until a prime or
 * 4096 candidates. 1 with `*found`, 0 on failure.
 */
int find_p(paramgen_state* st, const EVP_MD* md, const std::uint8_t* seed, std::size_t n, unsigned bits, int* counter,
           bool* found, bn_progress_cb* cb) {
    *found = false;
    std::uint8_t buf[MAX_SEED_LEN];
    std::uint8_t block[MAX_SEED_LEN];
    std::memcpy(buf, seed, n);
    increment(buf, n);
    increment(buf, n);
    // The classic iteration count, the same for every digest: the blocks may exceed L - 1 bits.
    const unsigned blocks = (bits - 1) / 160;
    if (!bn_shift_left_one(st->two_q, st->q)) return 0;
    bn_zero(st->top);
    if (!bn_set_one_bit(st->top, static_cast<int>(bits - 1))) return 0;
    for (*counter = 0;;) {
        bn_zero(st->w);
        for (unsigned k = 0; k <= blocks; k++) {
            if (!hash(block, buf, n, md)) return 0;
            increment(buf, n);
            if (BN_bin2bn(block, n, st->block) == nullptr ||
                !bn_shift_left(st->block, st->block, static_cast<int>(8 * n * k)) || !bn_add(st->w, st->w, st->block)) {
                return 0;
            }
        }
        // X = W mod 2^(L-1) + 2^(L-1); p = X - (X mod 2q - 1), so p = 1 mod 2q.
        if (!bn_keep_low_bits(st->w, static_cast<int>(bits - 1)) || !bn_add(st->w, st->w, st->top) ||
            !bn_div(nullptr, st->c, st->w, st->two_q, st->ctx) || !bn_sub_word(st->c, 1) ||
            !bn_sub(st->p, st->w, st->c)) {
            return 0;
        }
        if (BN_cmp(st->p, st->top) >= 0) {
            const int prime = bn_is_probable_prime(st->p, MILLER_RABIN_ROUNDS, st->ctx, 1, cb);
            if (prime < 0) return 0;
            if (prime > 0) {
                *found = true;
                return 1;
            }
        }
        ++*counter;
        if (*counter >= P_CANDIDATES_PER_SEED) return 1;
        if (!bn_progress_cb_call(cb, 0, *counter)) return 0;
    }
}

/** g = h^((p - 1) / q) mod p for the first h = 2, 3, ... that does not give 1. */
int find_g(paramgen_state* st, unsigned long* out_h) {
    if (bn_copy(st->e, st->p) == nullptr || !bn_sub_word(st->e, 1) || !bn_div(st->e, nullptr, st->e, st->q, st->ctx)) {
        return 0;
    }
    bn_mont_ctx* mont = bn_mont_ctx_create(st->p, st->ctx);
    if (mont == nullptr) return 0;
    int ok = 0;
    for (unsigned long h = 2;; h++) {
        if (!bn_set_word(st->h, h) || !BN_mod_exp_mont(st->g, st->h, st->e, st->p, st->ctx, mont)) break;
        if (!bn_is_one(st->g)) {
            *out_h = h;
            ok = 1;
            break;
        }
    }
    bn_mont_ctx_free(mont);
    return ok;
}

}  // namespace

int dsa_generate_parameters(DSA* dsa, unsigned bits, const EVP_MD* md, const std::uint8_t* seed_in,
                            std::size_t seed_len, int* out_counter, unsigned long* out_h, bn_progress_cb* cb) {
    if (bits > DSA_MAX_MODULUS_BITS) {
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::INVALID_PARAMETERS);
        return 0;
    }
    if (bits < 512) bits = 512;
    bits = (bits + 63) / 64 * 64;
    const std::size_t n = EVP_MD_size(md);
    if (n == 0 || n > MAX_SEED_LEN) return 0;
    if (seed_in != nullptr && seed_len < n) return 0;

    std::uint8_t seed[MAX_SEED_LEN] = {};
    bool seed_given = seed_in != nullptr;
    if (seed_given) std::memcpy(seed, seed_in, n);

    paramgen_state st{};
    st.ctx = bn_ctx_new();
    int ok = 0;
    int counter = 0;
    unsigned long h = 0;
    bignum* new_p = nullptr;
    bignum* new_q = nullptr;
    bignum* new_g = nullptr;
    if (st.ctx == nullptr) goto done;
    bn_ctx_start(st.ctx);
    st.q = bn_ctx_get(st.ctx);
    st.p = bn_ctx_get(st.ctx);
    st.g = bn_ctx_get(st.ctx);
    st.w = bn_ctx_get(st.ctx);
    st.block = bn_ctx_get(st.ctx);
    st.two_q = bn_ctx_get(st.ctx);
    st.top = bn_ctx_get(st.ctx);
    st.c = bn_ctx_get(st.ctx);
    st.e = bn_ctx_get(st.ctx);
    st.h = bn_ctx_get(st.ctx);
    if (st.h == nullptr) goto done;

    for (bool found = false; !found;) {
        if (!find_q(&st, md, seed, n, &seed_given, cb) || !bn_progress_cb_call(cb, 2, 0) ||
            !bn_progress_cb_call(cb, 3, 0) || !find_p(&st, md, seed, n, bits, &counter, &found, cb)) {
            goto done;
        }
        seed_given = false;
    }
    if (!bn_progress_cb_call(cb, 2, 1) || !find_g(&st, &h) || !bn_progress_cb_call(cb, 3, 1)) goto done;

    new_p = bn_dup(st.p);
    new_q = bn_dup(st.q);
    new_g = bn_dup(st.g);
    if (!dsa_set0_pqg(dsa, new_p, new_q, new_g)) {
        bignum_free(new_p);
        bignum_free(new_q);
        bignum_free(new_g);
        goto done;
    }
    if (out_counter != nullptr) *out_counter = counter;
    if (out_h != nullptr) *out_h = h;
    ok = 1;
done:
    if (st.ctx != nullptr) {
        BN_STACK_pop(st.ctx);
        BN_CTX_free(st.ctx);
    }
    mem_cleanse(seed, sizeof(seed));
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Key generation

int dsa_generate_key(DSA* dsa) {
    if (!dsa_validate_components(dsa)) return 0;
    BN_CTX* ctx = bn_ctx_new();
    if (ctx == nullptr) return 0;
    bignum* priv = dsa->priv_key != nullptr ? dsa->priv_key : bn_new();
    bignum* pub = dsa->pub_key != nullptr ? dsa->pub_key : bn_new();
    const bn_mont_ctx* mont = nullptr;
    int ok = 0;
    if (priv != nullptr && pub != nullptr && bn_words_rand_in_range(priv, 1, dsa->q)) {
        mont = cached_mont(dsa, &dsa->mont_of_p, dsa->p, ctx);
        ok = mont != nullptr && BN_mod_exp_mont_consttime(pub, dsa->g, priv, dsa->p, ctx, mont);
    }
    if (ok) {
        dsa->priv_key = priv;
        dsa->pub_key = pub;
    } else {
        if (priv != dsa->priv_key) bn_clear_free(priv);
        if (pub != dsa->pub_key) bignum_free(pub);
    }
    BN_CTX_free(ctx);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Signatures

DSA_SIG* dsa_sig_new() { return static_cast<DSA_SIG*>(mem_zalloc(sizeof(DSA_SIG))); }

void dsa_sig_free(DSA_SIG* sig) {
    if (sig == nullptr) return;
    bignum_free(sig->r);
    bignum_free(sig->s);
    OPENSSL_free(sig);
}

namespace {

/** A copy of `value` made public for the constant-time checks (the signature is the output). */
void declassify(bignum* value) {
    if (value->width > 0) QEL_LC_CT_UNPOISON(value->d, static_cast<std::size_t>(value->width) * sizeof(bn_word));
    bn_trim_width(value);
}

/**
 * One signing attempt with nonce k: r = (g^k mod p) mod q, s = k^-1 (m + x r) mod q. The secret
 * values stay at q's width and go through constant-time code only. 1 with the signature, -1 when
 * r or s is 0, 0 on failure.
 */
int sign_step(DSA_SIG** out, const std::uint8_t* digest, std::size_t digest_len, DSA* dsa, const bignum* k,
              BN_CTX* ctx) {
    const bn_mont_ctx* mont_p = cached_mont(dsa, &dsa->mont_of_p, dsa->p, ctx);
    const bn_mont_ctx* mont_q = cached_mont(dsa, &dsa->mont_of_q, dsa->q, ctx);
    if (mont_p == nullptr || mont_q == nullptr) return 0;
    const auto q_width = static_cast<std::size_t>(dsa->q->width);
    const std::size_t q_bytes = BN_num_bytes(dsa->q);
    if (digest_len > q_bytes) digest_len = q_bytes;

    bn_ctx_start(ctx);
    int result = 0;
    bignum* r = bn_new();
    bignum* s = bn_new();
    bignum* gk = bn_ctx_get(ctx);
    bignum* k_inv = bn_ctx_get(ctx);
    bignum* m = bn_ctx_get(ctx);
    bignum* tmp = bn_ctx_get(ctx);
    const bignum* x = nullptr;
    if (r == nullptr || s == nullptr || tmp == nullptr) goto done;
    if (!BN_mod_exp_mont_consttime(gk, dsa->g, k, dsa->p, ctx, mont_p) ||
        !bn_div_consttime(nullptr, r, gk, dsa->q, BN_num_bits(dsa->q), ctx) || !bn_adjust_width(r, q_width) ||
        // k is secret: its inverse by Fermat's little theorem runs in constant time (q is prime).
        !bn_mod_inverse_by_fermat(k_inv, k, dsa->q, ctx, mont_q) || !bn_adjust_width(k_inv, q_width)) {
        goto done;
    }
    // The digest is public: cut to q's length it is below 2q, so one subtraction reduces it.
    if (BN_bin2bn(digest, digest_len, m) == nullptr || (BN_ucmp(m, dsa->q) >= 0 && !bn_sub(m, m, dsa->q)) ||
        !bn_adjust_width(m, q_width)) {
        goto done;
    }
    x = bn_resized_from_ctx(dsa->priv_key, q_width, ctx);
    // In Montgomery form: x (r R) R^-1 = x r; then (m + x r) (k^-1 R) R^-1 = s.
    if (x == nullptr || !bn_mont_encode(tmp, r, mont_q, ctx) || !BN_mod_mul_montgomery(s, x, tmp, mont_q, ctx) ||
        !bn_mod_sum_consttime(s, s, m, dsa->q, ctx) || !bn_mont_encode(tmp, k_inv, mont_q, ctx) ||
        !BN_mod_mul_montgomery(s, s, tmp, mont_q, ctx)) {
        goto done;
    }
    declassify(r);
    declassify(s);
    if (BN_is_zero(r) || BN_is_zero(s)) {
        result = -1;
        goto done;
    }
    *out = dsa_sig_new();
    if (*out == nullptr) goto done;
    (*out)->r = r;
    (*out)->s = s;
    r = s = nullptr;
    result = 1;
done:
    bignum_free(r);
    bignum_free(s);
    // g^k and k^-1 would give k away; the frame's numbers are reused by later calls.
    for (bignum* secret : {gk, k_inv}) {
        if (secret != nullptr && secret->d != nullptr) {
            mem_cleanse(secret->d, static_cast<std::size_t>(secret->dmax) * sizeof(bn_word));
        }
    }
    BN_STACK_pop(ctx);
    return result;
}

}  // namespace

DSA_SIG* dsa_sign_with_nonce(const std::uint8_t* digest, std::size_t digest_len, DSA* dsa, const bignum* k,
                             BN_CTX* ctx) {
    DSA_SIG* sig = nullptr;
    return sign_step(&sig, digest, digest_len, dsa, k, ctx) == 1 ? sig : nullptr;
}

DSA_SIG* dsa_sign_digest(const std::uint8_t* digest, std::size_t digest_len, DSA* dsa) {
    if (!dsa_validate_components(dsa)) return nullptr;
    if (dsa->priv_key == nullptr) {
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::MISSING_PARAMETERS);
        return nullptr;
    }
    BN_CTX* ctx = bn_ctx_new();
    bignum* k = bn_new();
    DSA_SIG* sig = nullptr;
    int step = 0;
    for (int attempt = 0; ctx != nullptr && k != nullptr && attempt < SIGNING_ATTEMPTS; attempt++) {
        step = bn_words_rand_in_range(k, 1, dsa->q) ? sign_step(&sig, digest, digest_len, dsa, k, ctx) : 0;
        if (step >= 0) break;
    }
    if (step == -1) QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::TOO_MANY_ITERATIONS);
    if (step == 0) bn_failure();
    bn_clear_free(k);
    BN_CTX_free(ctx);
    return sig;
}

int dsa_check_signature(int* out_valid, const std::uint8_t* digest, std::size_t digest_len, const DSA_SIG* sig,
                        DSA* dsa) {
    *out_valid = 0;
    if (!dsa_validate_components(dsa)) return 0;
    if (dsa->pub_key == nullptr) {
        QEL_LC_PUT_ERROR(lib::DSA, dsa_reason::MISSING_PARAMETERS);
        return 0;
    }
    if (!positive(sig->r) || !positive(sig->s) || BN_ucmp(sig->r, dsa->q) >= 0 || BN_ucmp(sig->s, dsa->q) >= 0) {
        return 1;
    }
    const std::size_t q_bytes = BN_num_bits(dsa->q) / 8;
    if (digest_len > q_bytes) digest_len = q_bytes;
    BN_CTX* ctx = bn_ctx_new();
    if (ctx == nullptr) return 0;
    bn_ctx_start(ctx);
    bignum* w = bn_ctx_get(ctx);
    bignum* m = bn_ctx_get(ctx);
    bignum* u1 = bn_ctx_get(ctx);
    bignum* u2 = bn_ctx_get(ctx);
    bignum* t = bn_ctx_get(ctx);
    const bn_mont_ctx* mont_p = nullptr;
    int ok = 0;
    if (t != nullptr && bn_mod_inverse_general(w, sig->s, dsa->q, ctx) != nullptr &&
        BN_bin2bn(digest, digest_len, m) != nullptr && bn_mod_mul(u1, m, w, dsa->q, ctx) &&
        bn_mod_mul(u2, sig->r, w, dsa->q, ctx) &&
        (mont_p = cached_mont(dsa, &dsa->mont_of_p, dsa->p, ctx)) != nullptr &&
        bn_mod_exp_pair_product(t, dsa->g, u1, dsa->pub_key, u2, dsa->p, ctx, mont_p) &&
        bn_mod_nonneg(t, t, dsa->q, ctx)) {
        *out_valid = BN_ucmp(t, sig->r) == 0 ? 1 : 0;
        ok = 1;
    } else {
        bn_failure();
    }
    BN_STACK_pop(ctx);
    BN_CTX_free(ctx);
    return ok;
}

int dsa_verify_digest(const std::uint8_t* digest, std::size_t digest_len, const DSA_SIG* sig, DSA* dsa) {
    int valid = 0;
    if (!dsa_check_signature(&valid, digest, digest_len, sig, dsa)) return -1;
    return valid;
}

std::size_t dsa_max_der_signature_len(const DSA* dsa) {
    if (dsa->q == nullptr) return 0;
    // The length of a DER length field for a value of `v` bytes.
    const auto length_of_length = [](std::size_t v) {
        std::size_t size = 1;
        if (v >= 128) {
            for (; v != 0; v >>= 8) size++;
        }
        return size;
    };
    const std::size_t b = BN_num_bytes(dsa->q);
    // An INTEGER may need a leading zero byte: b + 1 bytes of contents.
    const std::size_t integer = 1 + length_of_length(b + 1) + (b + 1);
    if (integer < b) return 0;
    const std::size_t both = 2 * integer;
    if (both < integer) return 0;
    const std::size_t sequence = 1 + length_of_length(both) + both;
    return sequence < both ? 0 : sequence;
}

}  // namespace qel::lc
