// The RSA private-key operation: cached private values, blinding through the key's cache of
// blinding records, the CRT computation with the dual exponentiation, and the check of every
// result with the public exponent.

#include <cstring>

#include "crypto/fipsmodule/rsa/internal.h"
#include "crypto/internal.h"
#include "crypto/ube/ube.h"

namespace qel::lc {

namespace {

/** A copy of `bn` at `width` words, or NULL. */
bignum* resized_copy(const bignum* bn, int width) {
    bignum* copy = bn_dup(bn);
    if (copy == nullptr) return nullptr;
    if (!bn_adjust_width(copy, static_cast<std::size_t>(width))) {
        bn_clear_free(copy);
        return nullptr;
    }
    return copy;
}

int fill_private_cache(RSA* key, BN_CTX* ctx) {
    if (key->mont_n == nullptr && (key->mont_n = bn_mont_ctx_create(key->n, ctx)) == nullptr) return 0;
    if (key->d != nullptr && key->d_padded == nullptr &&
        (key->d_padded = resized_copy(key->d, key->mont_n->N.width)) == nullptr) {
        return 0;
    }
    if (key->e == nullptr || key->p == nullptr || key->q == nullptr) return 1;
    if (key->p_mont == nullptr && (key->p_mont = bn_mont_ctx_create_consttime(key->p, ctx)) == nullptr) return 0;
    if (key->q_mont == nullptr && (key->q_mont = bn_mont_ctx_create_consttime(key->q, ctx)) == nullptr) return 0;
    if (key->dmp1 == nullptr || key->dmq1 == nullptr) return 1;
    if (key->iqmp == nullptr) {
        bignum* iqmp = bn_new();
        if (iqmp == nullptr || !bn_mod_inverse_by_fermat(iqmp, key->q, key->p, ctx, key->p_mont)) {
            bn_clear_free(iqmp);
            return 0;
        }
        key->iqmp = iqmp;
    }
    if (key->dmp1_padded == nullptr && (key->dmp1_padded = resized_copy(key->dmp1, key->p_mont->N.width)) == nullptr) {
        return 0;
    }
    if (key->dmq1_padded == nullptr && (key->dmq1_padded = resized_copy(key->dmq1, key->q_mont->N.width)) == nullptr) {
        return 0;
    }
    if (key->iqmp_in_mont == nullptr) {
        bignum* in_mont = bn_new();
        if (in_mont == nullptr || !bn_mont_encode(in_mont, key->iqmp, key->p_mont, ctx)) {
            bn_clear_free(in_mont);
            return 0;
        }
        key->iqmp_in_mont = in_mont;
    }
    return 1;
}

/** r = a mod (the modulus of `mont`) by two Montgomery steps; `a` must fit in twice its width. */
int mod_montgomery(bignum* r, const bignum* a, const bn_mont_ctx* mont, const bn_mont_ctx* other, BN_CTX* ctx) {
    // The width check compares public widths only: the other prime must fit in this one's R.
    if (!bn_fits_montgomery_r(&other->N, mont)) {
        QEL_LC_PUT_ERROR(lib::RSA, reason::INTERNAL_ERROR);
        return 0;
    }
    return bn_mont_decode(r, a, mont, ctx) && bn_mont_encode(r, r, mont, ctx);
}

/** out = f^d mod n through the CRT: the two halves in one dual exponentiation. */
int crt_mod_exp(bignum* out, const bignum* f, RSA* key, BN_CTX* ctx) {
    QEL_LC_ASSERT(key->n != nullptr);
    QEL_LC_ASSERT(key->e != nullptr);
    QEL_LC_ASSERT(key->d != nullptr);
    QEL_LC_ASSERT(key->p != nullptr);
    QEL_LC_ASSERT(key->q != nullptr);
    QEL_LC_ASSERT(key->dmp1 != nullptr);
    QEL_LC_ASSERT(key->dmq1 != nullptr);
    QEL_LC_ASSERT(key->iqmp != nullptr);
    if (!rsa_cache_private_values(key, ctx)) return 0;
    QEL_LC_ASSERT(BN_ucmp(f, key->n) < 0);

    const bn_mont_ctx* p_mont = key->p_mont;
    const bn_mont_ctx* q_mont = key->q_mont;
    const bignum* p = &p_mont->N;
    const bignum* q = &q_mont->N;
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* r1 = bn_ctx_get(ctx);
    bignum* m1 = bn_ctx_get(ctx);
    bignum* f_mod_p = bn_ctx_get(ctx);
    bignum* r0 = out;
    if (f_mod_p == nullptr) goto out;
    // f mod q and f mod p: f < n = p * q fits the Montgomery reduction of either prime.
    if (!mod_montgomery(r1, f, q_mont, p_mont, ctx) || !mod_montgomery(f_mod_p, f, p_mont, q_mont, ctx)) goto out;
    if (!bn_mod_exp_consttime_dual(m1, r1, key->dmq1_padded, q, q_mont, r0, f_mod_p, key->dmp1_padded, p, p_mont,
                                   ctx)) {
        goto out;
    }
    // h = (m_p - m_q) * q^-1 mod p, then m = m_q + h * q.
    if (!mod_montgomery(r1, m1, p_mont, q_mont, ctx) || !bn_mod_subtract_consttime(r0, r0, r1, p, ctx) ||
        !BN_mod_mul_montgomery(r0, r0, key->iqmp_in_mont, p_mont, ctx) || !bn_multiply_consttime(r0, r0, q, ctx) ||
        !bn_magnitude_add_consttime(r0, r0, m1)) {
        goto out;
    }
    // r0 < n and its byte length are asserted by the caller once the result is public. The words
    // above n's width are zero since r0 < n: showing them tells nothing.
    {
        const int n_width = key->mont_n->N.width;
        if (r0->width > n_width) {
            QEL_LC_CT_UNPOISON(r0->d + n_width, sizeof(bn_word) * static_cast<std::size_t>(r0->width - n_width));
        }
        ok = bn_adjust_width(r0, static_cast<std::size_t>(n_width));
    }
out:
    BN_STACK_pop(ctx);
    return ok;
}

}  // namespace

int rsa_cache_private_values(RSA* key, BN_CTX* ctx) {
    rwlock_read_lock(&key->lock);
    const bool cached = key->private_values_cached;
    rwlock_read_unlock(&key->lock);
    if (cached) return 1;

    rwlock_write_lock(&key->lock);
    if (key->private_values_cached) {
        rwlock_write_unlock(&key->lock);
        return 1;
    }
    const int ok = fill_private_cache(key, ctx);
    if (ok) key->private_values_cached = 1;
    rwlock_write_unlock(&key->lock);
    return ok;
}

blinding_record* rsa_blinding_get(RSA* key, std::size_t* index_used) {
    QEL_LC_ASSERT(key->mont_n != nullptr);
    const std::uint64_t generation = fork_detect_generation();
    rwlock_write_lock(&key->lock);
    if (generation != key->blinding_generation) {
        // A new process (or the first use): nothing drawn before may be used again. The in-use
        // marks of the parent's threads are stale here, since those threads do not exist in this
        // process; the only thread that could hold a record is the one that forked, and it was
        // inside fork(), not a private operation.
        for (std::uint64_t i = 0; i < key->num_blindings; i++) {
            blinding_invalidate(key->blinding_cache[i]);
            key->blindings_inuse[i] = 0;
        }
        key->blinding_generation = generation;
    }
    for (std::uint64_t i = 0; i < key->num_blindings; i++) {
        if (key->blindings_inuse[i] == 0) {
            key->blindings_inuse[i] = 1;
            blinding_record* record = key->blinding_cache[i];
            // Without fork detection a child could not tell its cache from its parent's, so no
            // factor is ever used twice.
            if (generation == 0) blinding_invalidate(record);
            rwlock_write_unlock(&key->lock);
            *index_used = i;
            return record;
        }
    }
    if (key->num_blindings >= MAX_BLINDINGS_PER_RSA) {
        rwlock_write_unlock(&key->lock);
        *index_used = MAX_BLINDINGS_PER_RSA;
        return blinding_new();
    }
    const std::uint64_t old_size = key->num_blindings;
    const std::uint64_t new_size = old_size == 0 ? 1 : old_size * 2;
    QEL_LC_ASSERT(new_size > old_size && new_size <= MAX_BLINDINGS_PER_RSA);
    auto** cache = static_cast<blinding_record**>(mem_calloc_checked(new_size, sizeof(blinding_record*)));
    auto* inuse = static_cast<std::uint8_t*>(OPENSSL_malloc(new_size));
    if (cache == nullptr || inuse == nullptr) {
        OPENSSL_free(cache);
        OPENSSL_free(inuse);
        rwlock_write_unlock(&key->lock);
        return nullptr;
    }
    if (old_size != 0) {
        std::memcpy(cache, key->blinding_cache, old_size * sizeof(blinding_record*));
        std::memcpy(inuse, key->blindings_inuse, old_size);
    }
    for (std::uint64_t i = old_size; i < new_size; i++) {
        cache[i] = blinding_new();
        if (cache[i] == nullptr) {
            for (std::uint64_t j = old_size; j < i; j++) blinding_free(cache[j]);
            OPENSSL_free(cache);
            OPENSSL_free(inuse);
            rwlock_write_unlock(&key->lock);
            return nullptr;
        }
        inuse[i] = 0;
    }
    inuse[old_size] = 1;
    *index_used = old_size;
    QEL_LC_ASSERT(*index_used != MAX_BLINDINGS_PER_RSA);
    OPENSSL_free(key->blinding_cache);
    OPENSSL_free(key->blindings_inuse);
    key->blinding_cache = cache;
    key->blindings_inuse = inuse;
    key->num_blindings = new_size;
    blinding_record* record = cache[old_size];
    rwlock_write_unlock(&key->lock);
    return record;
}

void rsa_blinding_release(RSA* key, blinding_record* record, std::size_t index) {
    if (index == MAX_BLINDINGS_PER_RSA) {
        blinding_free(record);
        return;
    }
    rwlock_write_lock(&key->lock);
    key->blindings_inuse[index] = 0;
    rwlock_write_unlock(&key->lock);
}

int rsa_run_private_transform(RSA* key, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
    if (key->method->private_transform_hook != nullptr) return key->method->private_transform_hook(key, out, in, len);
    return rsa_default_private_transform(key, out, in, len);
}

int rsa_private_transform_entry(RSA* key, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
    return rsa_run_private_transform(key, out, in, len);
}

int rsa_default_private_transform(RSA* key, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
    if (key->n == nullptr || key->d == nullptr) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::VALUE_MISSING);
        return 0;
    }
    QEL_LC_ASSERT(len == BN_num_bytes(key->n));
    BN_CTX* ctx = bn_ctx_new();
    if (ctx == nullptr) return 0;
    int ok = 0;
    blinding_record* record = nullptr;
    std::size_t record_index = 0;
    const bool blinding = (key->flags & (RSA_FLAG_NO_BLINDING | RSA_FLAG_NO_PUBLIC_EXPONENT)) == 0;
    bn_ctx_start(ctx);
    bignum* f = bn_ctx_get(ctx);
    bignum* result = bn_ctx_get(ctx);
    bignum* check = bn_ctx_get(ctx);
    bignum* n_minus_1 = bn_ctx_get(ctx);
    if (n_minus_1 == nullptr || BN_bin2bn(in, len, f) == nullptr || bn_copy(n_minus_1, key->n) == nullptr ||
        !bn_sub_word(n_minus_1, 1)) {
        goto out;
    }
    // 0, 1 and n - 1 are their own images under any odd exponent and would pass unblinded.
    if (BN_ucmp(f, n_minus_1) >= 0 || BN_is_zero(f) || bn_is_one(f)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::DATA_TOO_LARGE_FOR_MODULUS);
        goto out;
    }
    if (!rsa_cache_private_values(key, ctx)) {
        QEL_LC_PUT_ERROR(lib::RSA, reason::INTERNAL_ERROR);
        goto out;
    }
    // The input is public but the blinded value and every later one are secret: keep n's width.
    if (!bn_adjust_width(f, static_cast<std::size_t>(key->mont_n->N.width))) goto out;
    if (blinding) {
        if (key->e == nullptr) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::NO_PUBLIC_EXPONENT);
            goto out;
        }
        record = rsa_blinding_get(key, &record_index);
        if (record == nullptr) {
            QEL_LC_PUT_ERROR(lib::RSA, reason::INTERNAL_ERROR);
            goto out;
        }
        if (!blinding_apply(f, record, key->e, key->mont_n, ctx)) goto out;
    }
    if (key->p != nullptr && key->q != nullptr && key->e != nullptr && key->dmp1 != nullptr && key->dmq1 != nullptr &&
        key->iqmp != nullptr && key->p_mont != nullptr && key->q_mont != nullptr &&
        bn_fits_montgomery_r(&key->q_mont->N, key->p_mont) && bn_fits_montgomery_r(&key->p_mont->N, key->q_mont)) {
        if (!crt_mod_exp(result, f, key, ctx)) goto out;
    } else if (!BN_mod_exp_mont_consttime(result, f, key->d_padded, &key->mont_n->N, ctx, key->mont_n)) {
        goto out;
    }
    // Still blinded by x (or the output itself without blinding): nothing about d is left in it.
    QEL_LC_CT_UNPOISON(result->d, sizeof(bn_word) * static_cast<std::size_t>(result->width));
    QEL_LC_ASSERT(BN_ucmp(result, key->n) < 0);
    // A fault in the exponentiation (or a key whose CRT values do not match d) must not hand out
    // a wrong result, which would give away a factor of n.
    if (key->e != nullptr) {
        if (!BN_mod_exp_mont(check, result, key->e, &key->mont_n->N, ctx, key->mont_n)) goto out;
        if (!constant_time_declassify_int(bn_same_value_consttime(check, f))) {
            QEL_LC_PUT_ERROR(lib::RSA, reason::INTERNAL_ERROR);
            goto out;
        }
    }
    if (blinding && !blinding_remove(result, record, key->mont_n, ctx)) goto out;
    QEL_LC_ASSERT(result->width == key->mont_n->N.width);
    bn_assert_fits_in_bytes(result, len);
    if (!bn_bn2bin_padded(out, len, result)) {
        QEL_LC_PUT_ERROR(lib::RSA, reason::INTERNAL_ERROR);
        goto out;
    }
    ok = 1;
out:
    if (record != nullptr) rsa_blinding_release(key, record, record_index);
    BN_STACK_pop(ctx);
    BN_CTX_free(ctx);
    return ok;
}

}  // namespace qel::lc
