// Diffie-Hellman keys: parameter and public-value checks, safe-prime parameter generation, key
// generation and the shared secret. Private values only ever go through the constant-time
// exponentiation; the peer's value is checked to lie in [2, p - 2] (and in the subgroup of order q
// when q is known) before it is used, and the shared value is checked again after.

#include "crypto/fipsmodule/dh/dh.h"

#include "crypto/err/err.h"
#include "crypto/mem/mem.h"

namespace qel::lc {

namespace {

// Records PASSED_ON_BN and returns 0, so a failing caller can write `return bn_failure();`. A
// caller that has already pushed its own reason, as with a bad generator, leaves two codes on the
// queue, its own first.
int bn_failure() {
    QEL_LC_PUT_ERROR(lib::DH, dh_reason::PASSED_ON_BN);
    return 0;
}

/** The key's cached Montgomery context of p, created once under the key's lock. */
const bn_mont_ctx* mont_of_p(DH* dh, BN_CTX* ctx) {
    // Only the first call builds the context from p; later calls return the cached one.
    // dh_set0_pqg and dh_generate_parameters drop it whenever p may change. Null means failure,
    // and both callers turn that into an error.
    if (!bn_mont_ctx_set_once_locked(&dh->mont_of_p, &dh->lock, dh->p, ctx)) return nullptr;
    return dh->mont_of_p;
}

/** Replaces `*slot` by `value` when a value is given. */
void replace(bignum** slot, bignum* value) {
    // A null value keeps the present one, so callers pass only what changes. The old value is
    // cleared before it is freed because the same helper replaces the private value.
    if (value == nullptr) return;
    bn_clear_free(*slot);
    *slot = value;
}

}  // namespace

DH* dh_new() {
    // Zeroed memory leaves every bignum pointer and the cached context null, and priv_length 0,
    // which means no length was asked for.
    auto* dh = static_cast<DH*>(mem_zalloc(sizeof(DH)));
    if (dh == nullptr) return nullptr;
    dh->ref_count = 1;
    rwlock_init(&dh->lock);
    return dh;
}

void dh_free(DH* dh) {
    // Only the call that brings the count to zero releases anything; the private value is cleared
    // before it is freed.
    if (dh == nullptr || !refcount_decrement_is_zero(&dh->ref_count)) return;
    bn_mont_ctx_free(dh->mont_of_p);
    bignum_free(dh->p);
    bignum_free(dh->g);
    bignum_free(dh->q);
    bignum_free(dh->pub_key);
    bn_clear_free(dh->priv_key);
    rwlock_destroy(&dh->lock);
    OPENSSL_free(dh);
}

int dh_up_ref(DH* dh) {
    refcount_increment(&dh->ref_count);
    return 1;
}

const bignum* dh_get0_p(const DH* dh) { return dh->p; }
const bignum* dh_get0_q(const DH* dh) { return dh->q; }
const bignum* dh_get0_g(const DH* dh) { return dh->g; }
const bignum* dh_get0_pub_key(const DH* dh) { return dh->pub_key; }
const bignum* dh_get0_priv_key(const DH* dh) { return dh->priv_key; }
// Both give 0 when no p is set. A 2048-bit p gives dh_bits 2048 and dh_size 256, the buffer size
// that compute_key writes into.
unsigned dh_bits(const DH* dh) { return dh->p == nullptr ? 0 : BN_num_bits(dh->p); }
int dh_size(const DH* dh) { return dh->p == nullptr ? 0 : static_cast<int>(BN_num_bytes(dh->p)); }

int dh_set0_pqg(DH* dh, bignum* p, bignum* q, bignum* g) {
    // Checked before anything is replaced, so a refusal changes nothing and the caller keeps
    // ownership of all three arguments; q alone may stay null.
    if ((dh->p == nullptr && p == nullptr) || (dh->g == nullptr && g == nullptr)) return 0;
    replace(&dh->p, p);
    replace(&dh->q, q);
    replace(&dh->g, g);
    // The context belongs to the old p.
    bn_mont_ctx_free(dh->mont_of_p);
    dh->mont_of_p = nullptr;
    return 1;
}

int dh_set0_key(DH* dh, bignum* pub_key, bignum* priv_key) {
    // A public value must be present or given; the private value may stay absent.
    if (dh->pub_key == nullptr && pub_key == nullptr) return 0;
    replace(&dh->pub_key, pub_key);
    replace(&dh->priv_key, priv_key);
    return 1;
}

int dh_check_params_fast(const DH* dh) {
    // Each test runs only if the earlier ones passed, so q and g are compared against a p known to
    // exist. An odd p also rules out zero. Example: p = 23, q = 11, g = 2 passes; g = 0 or g = 23
    // fails.
    const bool p_ok =
        dh->p != nullptr && !BN_is_negative(dh->p) && BN_is_odd(dh->p) && BN_num_bits(dh->p) <= DH_MAX_MODULUS_BITS;
    const bool q_ok = p_ok && (dh->q == nullptr || (!BN_is_negative(dh->q) && BN_ucmp(dh->q, dh->p) <= 0));
    const bool g_ok =
        q_ok && dh->g != nullptr && !BN_is_negative(dh->g) && !BN_is_zero(dh->g) && BN_ucmp(dh->g, dh->p) < 0;
    if (!g_ok) {
        QEL_LC_PUT_ERROR(lib::DH, dh_reason::INVALID_PARAMETERS);
        return 0;
    }
    return 1;
}

int dh_check_pub_key(const DH* dh, const bignum* value, int* out_flags) {
    *out_flags = 0;
    // Guarantees that the comparisons and the exponentiation below never run on a missing, even or
    // oversized p; this path returns 0 with the flags still 0.
    if (!dh_check_params_fast(dh)) return 0;
    BN_CTX* ctx = bn_ctx_new();
    if (ctx == nullptr) return 0;
    bn_ctx_start(ctx);
    int ok = 0;
    bignum* p_minus_1 = bn_ctx_get(ctx);
    bignum* power = bn_ctx_get(ctx);
    if (power == nullptr || bn_copy(p_minus_1, dh->p) == nullptr || !bn_sub_word(p_minus_1, 1)) goto done;
    // A negative value counts as too small.
    if (BN_cmp(value, bn_value_one()) <= 0) *out_flags |= dh_check::PUB_KEY_TOO_SMALL;
    // With p = 23 the accepted range is 2..21; 1 is too small and 22 is too large.
    if (BN_cmp(value, p_minus_1) >= 0) *out_flags |= dh_check::PUB_KEY_TOO_LARGE;
    // The subgroup test needs a reduced value; one outside (1, p - 1) has failed already.
    if (dh->q != nullptr && *out_flags == 0) {
        // Example with p = 23, q = 11: 2^11 mod 23 = 1, so 2 passes; 5^11 mod 23 = 22, so 5 gets
        // PUB_KEY_INVALID.
        if (!BN_mod_exp_mont(power, value, dh->q, dh->p, ctx, nullptr)) goto done;
        if (!bn_is_one(power)) *out_flags |= dh_check::PUB_KEY_INVALID;
    }
    // 1 only says the check ran; the caller must still test the flags for 0.
    ok = 1;
done:
    BN_STACK_pop(ctx);
    BN_CTX_free(ctx);
    return ok;
}

int dh_generate_parameters(DH* dh, int bits, int generator, bn_progress_cb* cb) {
    // Checked before anything is allocated, so 0 bits or more than 10000 bits leaves the key
    // untouched.
    if (bits < 1 || bits > static_cast<int>(DH_MAX_MODULUS_BITS)) {
        QEL_LC_PUT_ERROR(lib::DH, dh_reason::MODULUS_TOO_LARGE);
        return 0;
    }
    // Created p and g stay on the key even if a later step fails; existing ones are overwritten in
    // place.
    if (dh->p == nullptr && (dh->p = bn_new()) == nullptr) return bn_failure();
    if (dh->g == nullptr && (dh->g = bn_new()) == nullptr) return bn_failure();
    if (generator < 2) {
        QEL_LC_PUT_ERROR(lib::DH, dh_reason::BAD_GENERATOR);
        return bn_failure();
    }
    // p mod add = rem makes the generator a quadratic non-residue of the right kind for 2 and 5.
    bn_word add = 2;
    bn_word rem = 1;
    // Any generator other than 2 or 5 keeps add = 2, rem = 1, which only asks for an odd p.
    if (generator == 2) {
        add = 24;
        rem = 11;
    } else if (generator == 5) {
        add = 10;
        rem = 3;
    }
    bignum* add_bn = bn_new();
    bignum* rem_bn = bn_new();
    int ok = 0;
    // Each step runs only if the one before succeeded, so g is written only after a safe prime p
    // has been found.
    if (add_bn != nullptr && rem_bn != nullptr && bn_set_word(add_bn, add) && bn_set_word(rem_bn, rem) &&
        bn_generate_prime(dh->p, bits, 1, add_bn, rem_bn, cb) && bn_progress_cb_call(cb, 3, 0) &&
        bn_set_word(dh->g, static_cast<bn_word>(generator))) {
        ok = 1;
    }
    bignum_free(add_bn);
    bignum_free(rem_bn);
    // p may have been rewritten, so the old p's context is dropped on both success and failure.
    bn_mont_ctx_free(dh->mont_of_p);
    dh->mont_of_p = nullptr;
    return ok ? 1 : bn_failure();
}

int dh_generate_key(DH* dh) {
    if (!dh_check_params_fast(dh)) return 0;
    BN_CTX* ctx = bn_ctx_new();
    if (ctx == nullptr) return bn_failure();
    // Present values are reused in place, and the key's fields are assigned only on success. A
    // failure therefore never leaves the key pointing at freed memory.
    bignum* priv = dh->priv_key;
    bignum* pub = dh->pub_key;
    bool priv_created = false;
    bool pub_created = false;
    int ok = 0;
    const bn_mont_ctx* mont = nullptr;
    if (priv == nullptr) {
        priv = bn_new();
        priv_created = true;
    }
    if (pub == nullptr) {
        pub = bn_new();
        pub_created = true;
    }
    if (priv == nullptr || pub == nullptr) goto done;
    // An existing private value is kept and only g^x mod p is recomputed, which lets a caller set
    // priv_key and derive its public value.
    if (dh->priv_key == nullptr) {
        if (dh->q != nullptr) {
            if (!bn_words_rand_in_range(priv, 1, dh->q)) goto done;
        } else {
            // Below p / 2 by default, or below 2^priv_length when a shorter length is asked for.
            bignum* bound = bn_new();
            const unsigned p_bits = BN_num_bits(dh->p);
            // p has passed the check, so p_bits is at least 1 and p_bits - 1 cannot wrap. For a
            // 2048-bit p, priv_length 160 gives a bound of 2^160. priv_length 0xffffffff is not
            // below 2047, so the bound is p >> 1.
            const bool short_value = dh->priv_length != 0 && dh->priv_length < p_bits - 1;
            const int bound_ok = bound != nullptr &&
                                 (short_value ? bn_set_one_bit(bound, static_cast<int>(dh->priv_length))
                                              : bn_shift_right_one(bound, dh->p)) &&
                                 bn_words_rand_in_range(priv, 1, bound);
            bignum_free(bound);
            if (!bound_ok) goto done;
        }
    }
    mont = mont_of_p(dh, ctx);
    if (mont == nullptr || !BN_mod_exp_mont_consttime(pub, dh->g, priv, dh->p, ctx, mont)) goto done;
    dh->priv_key = priv;
    dh->pub_key = pub;
    ok = 1;
done:
    // Only values created here are released, the private one cleared first; values the key already
    // owned stay in place.
    if (!ok) {
        if (priv_created) bn_clear_free(priv);
        if (pub_created) bignum_free(pub);
        bn_failure();
    }
    BN_CTX_free(ctx);
    return ok;
}

namespace {

/** z = peer^x mod p after every check on the peer's value and on z; 1 or 0. */
int compute_shared(bignum* z, const bignum* peer, DH* dh, BN_CTX* ctx) {
    if (!dh_check_params_fast(dh)) return 0;
    if (dh->priv_key == nullptr) {
        QEL_LC_PUT_ERROR(lib::DH, dh_reason::NO_PRIVATE_VALUE);
        return 0;
    }
    int flags = 0;
    // A failed check and any set flag both refuse the peer before it meets the private value. With
    // p = 23 and q = 11, the peers 1, 22 and 5 are all refused.
    if (!dh_check_pub_key(dh, peer, &flags) || flags != 0) {
        QEL_LC_PUT_ERROR(lib::DH, dh_reason::INVALID_PUBKEY);
        return 0;
    }
    const bn_mont_ctx* mont = mont_of_p(dh, ctx);
    // z is written before the degenerate test below, so on refusal it still holds the value;
    // compute_key wipes it.
    if (mont == nullptr || !BN_mod_exp_mont_consttime(z, peer, dh->priv_key, dh->p, ctx, mont)) return bn_failure();
    // A nested frame inside the caller's context; popping it at the end keeps z, taken from the
    // outer frame, valid.
    bn_ctx_start(ctx);
    bignum* p_minus_1 = bn_ctx_get(ctx);
    int ok = 0;
    if (p_minus_1 != nullptr && bn_copy(p_minus_1, dh->p) != nullptr && bn_sub_word(p_minus_1, 1)) {
        // Whether the shared value is degenerate (0, 1 or p - 1) is public; the value stays secret.
        const int degenerate = constant_time_declassify_int(bn_magnitude_is_word(z, 0) | bn_magnitude_is_word(z, 1) |
                                                            bn_same_value_consttime(z, p_minus_1));
        if (degenerate) {
            QEL_LC_PUT_ERROR(lib::DH, dh_reason::INVALID_PUBKEY);
        } else {
            ok = 1;
        }
    } else {
        bn_failure();
    }
    BN_STACK_pop(ctx);
    return ok;
}

// Both public forms share this path: -1 on any failure, else the number of bytes written. out must
// hold dh_size bytes in either form.
int compute_key(std::uint8_t* out, const bignum* peer, DH* dh, bool padded) {
    BN_CTX* ctx = bn_ctx_new();
    if (ctx == nullptr) return -1;
    bn_ctx_start(ctx);
    bignum* z = bn_ctx_get(ctx);
    int result = -1;
    if (z != nullptr && compute_shared(z, peer, dh, ctx)) {
        if (padded) {
            // Example: a 2048-bit p gives size 256, and a secret of 0x0102 becomes 254 zero bytes
            // followed by 01 02.
            const int size = dh_size(dh);
            if (bn_bn2bin_padded(out, static_cast<std::size_t>(size), z)) result = size;
        } else {
            // Only the significant bytes are written, so the same secret gives 2 bytes and a
            // result of 2.
            result = static_cast<int>(bn_bn2bin(z, out));
        }
    }
    // The words are wiped whether or not derivation succeeded, up to dmax so that words beyond the
    // current width are covered too.
    if (z != nullptr && z->d != nullptr) mem_cleanse(z->d, static_cast<std::size_t>(z->dmax) * sizeof(bn_word));
    BN_STACK_pop(ctx);
    BN_CTX_free(ctx);
    return result;
}

}  // namespace

int dh_compute_key(std::uint8_t* out, const bignum* peer, DH* dh) { return compute_key(out, peer, dh, false); }

int dh_compute_key_padded(std::uint8_t* out, const bignum* peer, DH* dh) { return compute_key(out, peer, dh, true); }

}  // namespace qel::lc
