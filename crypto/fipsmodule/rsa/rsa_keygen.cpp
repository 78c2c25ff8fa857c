// RSA key generation by the probable-prime method: two primes of half the modulus size above
// sqrt(2) * 2^(half - 1), far enough apart, with p - 1 and q - 1 prime to e, and d above 2^half.
// The key is built in a scratch key and moved into the caller's key only when complete.

#include <utility>

#include "crypto/fipsmodule/rsa/internal.h"
#include "crypto/internal.h"
#include "qel_lc/rand.h"

namespace qel::lc {

namespace {

// floor(sqrt(2) * 2^2047), little-endian words.
constexpr bn_word SQRT2_WORDS[32] = {
    0x4d7c60a5e633e3e1ULL, 0x5fcf8f7bca3ea33bULL, 0xc246785e92957023ULL, 0xf9acce41797f2805ULL, 0xfdfe170fd3b1f780ULL,
    0xd24f4a763facb882ULL, 0x18838a2eaff5f3b2ULL, 0xc1fcbddea2f7dc33ULL, 0xdea06241f7aa81c2ULL, 0xf6a1be3fca221307ULL,
    0x332a5e9f7bda1ebfULL, 0x0104dc01fe32352fULL, 0xb8cf341b6f8236c7ULL, 0x4264dabcd528b651ULL, 0xf4d3a02cebc93e0cULL,
    0x81394ab6d8fd0efdULL, 0xeaa4a0899040ca4aULL, 0xf52f120f836e582eULL, 0xcb2a634331f3c84dULL, 0xc6d5a8a38bb7e9dcULL,
    0x460abc722f7c4e33ULL, 0xcab1bc911688458aULL, 0x53059c6011bc337bULL, 0xd2202e8742af1f4eULL, 0x780487363dfa2768ULL,
    0x0f74a85e439c7b4aULL, 0xa8b1fe6fdc83db39ULL, 0x4afc83043ab8a2c3ULL, 0xed17ac8583339915ULL, 0x1d6f60ba893ba84cULL,
    0x597d89b3754abe9fULL, 0xb504f333f9de6484ULL,
};

/** The lower bound of both primes for a modulus of `bits` (a multiple of 128). */
int prime_bound(bignum* out, int bits) {
    const int prime_bits = bits / 2;
    if (!bn_from_words(out, SQRT2_WORDS, 32)) return 0;
    if (bits < 4096) {
        if (!bn_shift_right(out, out, 2048 - prime_bits)) return 0;
    } else if (bits > 4096) {
        if (!bn_add_word(out, 1) || !bn_shift_left(out, out, prime_bits - 2048)) return 0;
    }
    QEL_LC_ASSERT(prime_bits == static_cast<int>(BN_num_bits(out)));
    return 1;
}

/** A failed big-number step or progress callback: reason 3. */
void put_bn_failure() { QEL_LC_PUT_ERROR(lib::RSA, lib::BN); }

int generate_prime(bignum* out, int bits, const bignum* e, const bignum* other, const bignum* bound,
                   const bignum* pow2_bits_100, BN_CTX* ctx, bn_progress_cb* cb) {
    if (bits % 64 != 0) {
        QEL_LC_PUT_ERROR(lib::RSA, reason::INTERNAL_ERROR);
        return 0;
    }
    QEL_LC_ASSERT(BN_is_pow2(pow2_bits_100));
    QEL_LC_ASSERT(BN_is_bit_set(pow2_bits_100, bits - 100));
    if (bits > 67108862) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::MODULUS_TOO_LARGE);
        return 0;
    }
    const int limit = bn_equals_word(e, 3) ? 8 * bits : 5 * bits;
    int tries = 0, draws = 0;
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* tmp = bn_ctx_get(ctx);
    if (tmp == nullptr) goto bn_failure;
    for (;;) {
        if (!bn_rand_bits(out, bits, 0, 1) || !bn_progress_cb_call(cb, 0, draws++)) goto bn_failure;
        if (other != nullptr) {
            // |out - other| must exceed 2^(bits - 100).
            if (!bn_abs_difference_consttime(tmp, out, other, ctx)) goto bn_failure;
            if (BN_cmp(tmp, pow2_bits_100) <= 0) continue;
        }
        if (BN_cmp(out, bound) <= 0) continue;
        if (!bn_has_small_prime_factor(out)) {
            int coprime = 0;
            if (bn_copy(tmp, out) == nullptr || !bn_sub_word(tmp, 1) || !bn_coprime_consttime(&coprime, tmp, e, ctx)) {
                goto bn_failure;
            }
            if (coprime) {
                int probably_prime = 0;
                if (!BN_primality_test(&probably_prime, out, 0, ctx, 0, cb)) goto bn_failure;
                if (probably_prime) {
                    ok = 1;
                    goto out;
                }
            }
        }
        if (++tries >= limit) {
            QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::TOO_MANY_ITERATIONS);
            goto out;
        }
        if (!bn_progress_cb_call(cb, 2, tries)) goto bn_failure;
    }
bn_failure:
    put_bn_failure();
out:
    BN_STACK_pop(ctx);
    return ok;
}

/** One attempt: fills `tmp` with a complete key. */
int generate_attempt(RSA* tmp, int bits, const bignum* e_value, bn_progress_cb* cb) {
    if (bits < 256) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::KEY_SIZE_TOO_SMALL);
        return 0;
    }
    if (BN_num_bits(e_value) > 32) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_E_VALUE);
        return 0;
    }
    const int prime_bits = bits / 2;
    BN_CTX* ctx = bn_ctx_new();
    if (ctx == nullptr) {
        put_bn_failure();
        return 0;
    }
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* pm1 = bn_ctx_get(ctx);
    bignum* qm1 = bn_ctx_get(ctx);
    bignum* lcm = bn_ctx_get(ctx);
    bignum* pow2_bits_100 = bn_ctx_get(ctx);
    bignum* pow2_prime_bits = bn_ctx_get(ctx);
    bignum* bound = bn_ctx_get(ctx);
    if (bound == nullptr || !bn_set_one_bit(pow2_bits_100, prime_bits - 100) ||
        !bn_set_one_bit(pow2_prime_bits, prime_bits)) {
        put_bn_failure();
        goto out;
    }
    for (bignum** slot : {&tmp->n, &tmp->d, &tmp->e, &tmp->p, &tmp->q, &tmp->dmp1, &tmp->dmq1}) {
        if (*slot == nullptr && (*slot = bn_new()) == nullptr) {
            put_bn_failure();
            goto out;
        }
    }
    if (bn_copy(tmp->e, e_value) == nullptr || !prime_bound(bound, bits)) {
        put_bn_failure();
        goto out;
    }
    for (;;) {
        if (!generate_prime(tmp->p, prime_bits, tmp->e, nullptr, bound, pow2_bits_100, ctx, cb)) goto out;
        if (!bn_progress_cb_call(cb, 3, 0)) {
            put_bn_failure();
            goto out;
        }
        if (!generate_prime(tmp->q, prime_bits, tmp->e, tmp->p, bound, pow2_bits_100, ctx, cb)) goto out;
        if (!bn_progress_cb_call(cb, 3, 1)) {
            put_bn_failure();
            goto out;
        }
        if (BN_cmp(tmp->p, tmp->q) < 0) {
            bignum* swap = tmp->p;
            tmp->p = tmp->q;
            tmp->q = swap;
        }
        int no_inverse = 0;
        if (!bn_magnitude_sub_consttime(pm1, tmp->p, bn_value_one()) ||
            !bn_magnitude_sub_consttime(qm1, tmp->q, bn_value_one()) ||
            !bn_common_multiple_consttime(lcm, pm1, qm1, ctx) ||
            !bn_mod_inverse_consttime(tmp->d, &no_inverse, tmp->e, lcm, ctx)) {
            put_bn_failure();
            goto out;
        }
        // A small d would be open to attacks on short private exponents: draw again.
        if (BN_cmp(tmp->d, pow2_prime_bits) > 0) break;
    }
    QEL_LC_ASSERT(static_cast<int>(BN_num_bits(pm1)) == prime_bits);
    QEL_LC_ASSERT(static_cast<int>(BN_num_bits(qm1)) == prime_bits);
    if (!bn_multiply_consttime(tmp->n, tmp->p, tmp->q, ctx) ||
        !bn_div_consttime(nullptr, tmp->dmp1, tmp->d, pm1, static_cast<unsigned>(prime_bits), ctx) ||
        !bn_div_consttime(nullptr, tmp->dmq1, tmp->d, qm1, static_cast<unsigned>(prime_bits), ctx)) {
        put_bn_failure();
        goto out;
    }
    bn_trim_width(tmp->n);
    if (static_cast<int>(BN_num_bits(tmp->n)) != bits) {
        QEL_LC_PUT_ERROR(lib::RSA, reason::INTERNAL_ERROR);
        goto out;
    }
    if (!rsa_cache_private_values(tmp, ctx)) {
        put_bn_failure();
        goto out;
    }
    if (!rsa_check_consistency(tmp)) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::INTERNAL_ERROR);
        goto out;
    }
    ok = 1;
out:
    BN_STACK_pop(ctx);
    BN_CTX_free(ctx);
    return ok;
}

/**
 * Signs a random value with the new key and opens it with the public exponent: a key is handed out
 * only when its two halves belong together. Raw, so that keys too small for a DigestInfo pass too.
 */
int pairwise_test_raw(RSA* key) {
    const std::size_t k = RSA_size(key);
    std::uint8_t* buf = static_cast<std::uint8_t*>(OPENSSL_malloc(3 * k));
    if (buf == nullptr) return 0;
    std::uint8_t* message = buf;
    std::uint8_t* signature = buf + k;
    std::uint8_t* opened = buf + 2 * k;
    // A message below n: a zero top byte, random bytes after it, and never 0 or 1.
    rand_bytes(message, k);
    message[0] = 0;
    message[k - 1] |= 2;
    std::size_t opened_len = 0;
    int ok = rsa_default_private_transform(key, signature, message, k) &&
             rsa_public_decrypt(key, &opened_len, opened, k, signature, k, RSA_NO_PADDING) && opened_len == k &&
             mem_ct_compare(opened, message, k) == 0;
    mem_cleanse(buf, 3 * k);
    OPENSSL_free(buf);
    if (!ok) QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::PUBLIC_KEY_VALIDATION_FAILED);
    return ok;
}

/** Moves the scratch key's material and caches into `key`, freeing what `key` held. */
void move_key_material(RSA* key, RSA* tmp) {
    rsa_drop_cached_values(key);
    auto take = [](auto*& to, auto*& from) { std::swap(to, from); };
    take(key->n, tmp->n);
    take(key->e, tmp->e);
    take(key->d, tmp->d);
    take(key->p, tmp->p);
    take(key->q, tmp->q);
    take(key->dmp1, tmp->dmp1);
    take(key->dmq1, tmp->dmq1);
    take(key->iqmp, tmp->iqmp);
    take(key->mont_n, tmp->mont_n);
    take(key->p_mont, tmp->p_mont);
    take(key->q_mont, tmp->q_mont);
    take(key->d_padded, tmp->d_padded);
    take(key->dmp1_padded, tmp->dmp1_padded);
    take(key->dmq1_padded, tmp->dmq1_padded);
    take(key->iqmp_in_mont, tmp->iqmp_in_mont);
    key->private_values_cached = tmp->private_values_cached;
    tmp->private_values_cached = 0;
}

int generate_key_impl(RSA* key, int bits, const bignum* e_value, bn_progress_cb* cb, bool strict) {
    constexpr int MAX_ATTEMPTS = 4;
    // Multiples of 128 keep both primes whole words.
    bits = bits / 128 * 128;
    for (int attempt = 1;; attempt++) {
        err_clear_queue();
        RSA* tmp = rsa_new();
        if (tmp == nullptr) return 0;
        if (!generate_attempt(tmp, bits, e_value, cb)) {
            const std::uint32_t code = err_peek_oldest_code();
            rsa_free(tmp);
            if (attempt < MAX_ATTEMPTS && err_library(code) == lib::RSA &&
                err_reason(code) == rsa_reason::TOO_MANY_ITERATIONS) {
                continue;
            }
            return 0;
        }
        // Every key is signed with and verified before it is handed out; the strict mode adds the
        // public-key validation.
        if (strict ? !rsa_check_strict(tmp) : !pairwise_test_raw(tmp)) {
            rsa_free(tmp);
            return 0;
        }
        move_key_material(key, tmp);
        rsa_free(tmp);
        return 1;
    }
}

}  // namespace

int rsa_generate_key(RSA* key, int bits, const bignum* e, bn_progress_cb* cb) {
    return generate_key_impl(key, bits, e, cb, false);
}

int rsa_generate_key_strict(RSA* key, int bits, bn_progress_cb* cb) {
    if (bits < 2048 || bits % 128 != 0) {
        QEL_LC_PUT_ERROR(lib::RSA, rsa_reason::BAD_RSA_PARAMETERS);
        return 0;
    }
    bignum* e = bn_new();
    const int ok = e != nullptr && bn_set_word(e, 65537) && generate_key_impl(key, bits, e, cb, true);
    bignum_free(e);
    return ok;
}

}  // namespace qel::lc
