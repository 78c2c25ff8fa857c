// Primality: trial division by small primes, the Miller-Rabin round (FIPS 186-4, C.3.1) in
// constant time while the candidate may be prime, the enhanced test (C.3.2) for public numbers,
// the primality test for secret candidates, progress callbacks and prime generation.

#include <array>

#include "crypto/fipsmodule/evp/pkey_ctx.h"
#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {
namespace {

constexpr int kNumSmallPrimes = 1024;

constexpr std::array<std::uint16_t, kNumSmallPrimes> make_small_primes() {
    std::array<std::uint16_t, kNumSmallPrimes> primes{};
    int count = 0;
    for (unsigned candidate = 2; count < kNumSmallPrimes; candidate++) {
        bool prime = true;
        for (int i = 0; i < count && static_cast<unsigned>(primes[i]) * primes[i] <= candidate; i++) {
            if (candidate % primes[i] == 0) {
                prime = false;
                break;
            }
        }
        if (prime) primes[count++] = static_cast<std::uint16_t>(candidate);
    }
    return primes;
}

// The first 1024 primes, 2 to 8161.
constexpr std::array<std::uint16_t, kNumSmallPrimes> kSmallPrimes = make_small_primes();
static_assert(kSmallPrimes[kNumSmallPrimes - 1] == 8161);
static_assert(kSmallPrimes[511] == 3671);

// Wider candidates are worth more trial division: all 1023 odd primes above 1024 bits of width,
// else the first 511 (3 to 3671).
int num_trial_division_primes(const bignum* bn) {
    return bn->width * BN_BITS2 > 1024 ? kNumSmallPrimes - 1 : kNumSmallPrimes / 2 - 1;
}

// The odd table prime, among those trial division uses for `bn`, that divides it; 0 when none.
std::uint16_t first_small_factor(const bignum* bn) {
    const int count = num_trial_division_primes(bn);
    for (int i = 1; i <= count; i++) {
        if (bn_mod_u16_consttime(bn, kSmallPrimes[i]) == 0) return kSmallPrimes[i];
    }
    return 0;
}

// Whether some odd table prime p gives bn mod p <= 1, for candidates with a given remainder.
int has_small_remainder(const bignum* bn) {
    const int count = num_trial_division_primes(bn);
    for (int i = 1; i <= count; i++) {
        if (bn_mod_u16_consttime(bn, kSmallPrimes[i]) <= 1) return 1;
    }
    return 0;
}

}  // namespace

int bn_has_small_prime_factor(const bignum* bn) {
    const std::uint16_t factor = first_small_factor(bn);
    return factor != 0 && !bn_equals_word(bn, factor);
}

int bn_miller_rabin_setup(bn_miller_rabin_state* state, const bn_mont_ctx* mont, BN_CTX* ctx) {
    state->w1 = bn_ctx_get(ctx);
    state->m = bn_ctx_get(ctx);
    state->one_mont = bn_ctx_get(ctx);
    state->w1_mont = bn_ctx_get(ctx);
    if (state->w1 == nullptr || state->m == nullptr || state->one_mont == nullptr || state->w1_mont == nullptr) {
        return 0;
    }
    const bignum* w = &mont->N;
    // w - 1 = m * 2^a with m odd. w is secret, so the shift is too.
    if (!bn_magnitude_sub_consttime(state->w1, w, bn_value_one())) return 0;
    state->a = bn_count_trailing_zero_bits(state->w1);
    if (!bn_shift_right_secret(state->m, state->w1, static_cast<unsigned>(state->a), ctx)) return 0;
    state->w_bits = static_cast<int>(BN_num_bits(w));
    return bn_mont_one(state->one_mont, mont, ctx) && bn_magnitude_sub_consttime(state->w1_mont, w, state->one_mont);
}

int bn_miller_rabin_round(const bn_miller_rabin_state* state, int* out_possibly_prime, const bignum* b,
                          const bn_mont_ctx* mont, BN_CTX* ctx) {
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* z = bn_ctx_get(ctx);
    // z = b^m mod w, in Montgomery form from here on.
    if (z == nullptr || !BN_mod_exp_mont_consttime(z, b, state->m, &mont->N, ctx, mont) ||
        !bn_mont_encode(z, z, mont, ctx)) {
        goto err;
    }
    {
        bn_word possibly_prime = 0 - static_cast<bn_word>(bn_same_value_consttime(z, state->one_mont) |
                                                          bn_same_value_consttime(z, state->w1_mont));
        // Every candidate of one bit length squares the same number of times while it may be
        // prime; only a proof of compositeness leaves early.
        for (int j = 1; j < state->w_bits; j++) {
            if (constant_time_declassify_w(ct_eq_w(static_cast<bn_word>(j), static_cast<bn_word>(state->a)) &
                                           ~possibly_prime)) {
                break;  // b^(m * 2^(a - 1)) was never -1: w is composite
            }
            if (!BN_mod_mul_montgomery(z, z, z, mont, ctx)) goto err;
            possibly_prime |= 0 - static_cast<bn_word>(bn_same_value_consttime(z, state->w1_mont));
            const bn_word z_is_one = 0 - static_cast<bn_word>(bn_same_value_consttime(z, state->one_mont));
            if (constant_time_declassify_w(z_is_one & ~possibly_prime)) {
                break;  // 1 has a square root other than 1 and -1: w is composite
            }
        }
        *out_possibly_prime = static_cast<int>(possibly_prime & 1);
    }
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

bn_progress_cb* bn_progress_cb_new() { return static_cast<bn_progress_cb*>(mem_zalloc(sizeof(bn_progress_cb))); }

void bn_progress_cb_free(bn_progress_cb* cb) { OPENSSL_free(cb); }

void bn_progress_cb_set(bn_progress_cb* cb, int (*callback)(int event, int n, bn_progress_cb* cb), void* arg) {
    cb->kind = BN_PROGRESS_RESULT_CHECKED;
    cb->callback = callback;
    cb->arg = arg;
}

void* bn_progress_cb_arg(const bn_progress_cb* cb) { return cb->arg; }

int bn_progress_to_key_ctx(int event, int n, bn_progress_cb* cb) {
    auto* ctx = static_cast<EVP_PKEY_CTX*>(bn_progress_cb_arg(cb));
    ctx->progress_event = event;
    ctx->progress_count = n;
    return ctx->progress_callback(ctx);
}

int bn_progress_cb_call(bn_progress_cb* cb, int event, int n) {
    if (cb == nullptr) return 1;
    switch (cb->kind) {
    case BN_PROGRESS_RESULT_CHECKED: return cb->callback(event, n, cb);
    case BN_PROGRESS_RESULT_IGNORED: cb->callback(event, n, cb); return 1;
    default: return 0;
    }
}

int bn_default_miller_rabin_rounds(int bits) {
    if (bits > 3746) return 3;
    if (bits >= 1345) return 4;
    if (bits >= 476) return 5;
    if (bits >= 400) return 6;
    if (bits >= 347) return 7;
    if (bits >= 308) return 8;
    if (bits >= 55) return 27;
    return 34;
}

int bn_enhanced_primality_test(int* out_result, const bignum* w, int rounds, BN_CTX* ctx, bn_progress_cb* cb) {
    if (!BN_is_odd(w) || BN_is_negative(w) || BN_cmp(w, bn_value_one()) <= 0 || bn_equals_word(w, 3)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::INVALID_INPUT);
        return 0;
    }
    if (rounds == 0) rounds = bn_default_miller_rabin_rounds(static_cast<int>(BN_num_bits(w)));

    int ok = 0;
    bn_mont_ctx* mont = nullptr;
    bn_ctx_start(ctx);
    bignum* w1 = bn_ctx_get(ctx);
    bignum* m = bn_ctx_get(ctx);
    bignum* b = bn_ctx_get(ctx);
    bignum* g = bn_ctx_get(ctx);
    bignum* x = bn_ctx_get(ctx);
    bignum* z = bn_ctx_get(ctx);
    int a = 0;
    if (w1 == nullptr || m == nullptr || b == nullptr || g == nullptr || x == nullptr || z == nullptr ||
        bn_copy(w1, w) == nullptr || !bn_sub_word(w1, 1)) {
        goto err;
    }
    a = bn_count_trailing_zero_bits(w1);
    if (!bn_shift_right(m, w1, a)) goto err;
    mont = bn_mont_ctx_create(w, ctx);
    if (mont == nullptr) goto err;

    for (int i = 1; i <= rounds; i++) {
        // 4.1-4.5: a base in [2, w - 1) that shares no factor with w.
        if (!bn_words_rand_in_range(b, 2, w1)) goto err;
        bn_trim_width(b);
        if (!bn_gcd_full(g, b, w, ctx)) goto err;
        if (!bn_is_one(g)) {
            *out_result = BN_PRIMALITY_COMPOSITE_WITH_FACTOR;
            ok = 1;
            goto err;
        }

        // 4.6-4.7: z = b^m, squared up to a - 1 times looking for -1.
        if (!BN_mod_exp_mont(z, b, m, w, ctx, mont)) goto err;
        bool passed = bn_is_one(z) || BN_cmp(z, w1) == 0;
        bool found_one = false;
        for (int j = 1; !passed && j < a; j++) {
            if (bn_copy(x, z) == nullptr || !bn_mod_mul(z, x, x, w, ctx)) goto err;
            if (BN_cmp(z, w1) == 0) passed = true;
            if (bn_is_one(z)) {
                found_one = true;
                break;
            }
        }
        if (!passed) {
            // 4.8-4.12: x ends as a square root of 1 other than +-1, or as the last value when
            // the Fermat test fails; gcd(x - 1, w) then tells whether a factor is known.
            if (!found_one) {
                if (bn_copy(x, z) == nullptr || !bn_mod_mul(z, x, x, w, ctx)) goto err;
                if (!bn_is_one(z) && bn_copy(x, z) == nullptr) goto err;
            }
            if (!bn_sub_word(x, 1) || !bn_gcd_full(g, x, w, ctx)) goto err;
            *out_result = BN_cmp(g, bn_value_one()) > 0 ? BN_PRIMALITY_COMPOSITE_WITH_FACTOR
                                                        : BN_PRIMALITY_COMPOSITE_NOT_POWER_OF_PRIME;
            ok = 1;
            goto err;
        }
        if (!bn_progress_cb_call(cb, 1, i - 1)) goto err;
    }
    *out_result = BN_PRIMALITY_PROBABLY_PRIME;
    ok = 1;

err:
    bn_mont_ctx_free(mont);
    BN_STACK_pop(ctx);
    return ok;
}

int BN_primality_test(int* out_is_probably_prime, const bignum* w, int rounds, BN_CTX* ctx, int do_trial_division,
                      bn_progress_cb* cb) {
    *out_is_probably_prime = 0;
    // Small and even values, and trial division, are decided in variable time: a candidate they
    // reject is discarded anyway.
    if (BN_cmp(w, bn_value_one()) <= 0) return 1;
    if (!BN_is_odd(w)) {
        *out_is_probably_prime = bn_equals_word(w, 2);
        return 1;
    }
    if (bn_equals_word(w, 3)) {
        *out_is_probably_prime = 1;
        return 1;
    }
    if (do_trial_division) {
        const std::uint16_t factor = first_small_factor(w);
        if (factor != 0) {
            *out_is_probably_prime = bn_equals_word(w, factor);
            return 1;
        }
        if (!bn_progress_cb_call(cb, 1, -1)) return 0;
    }
    if (rounds == 0) rounds = bn_default_miller_rabin_rounds(static_cast<int>(BN_num_bits(w)));

    BN_CTX* created_ctx = nullptr;
    if (ctx == nullptr) {
        ctx = created_ctx = bn_ctx_new();
        if (ctx == nullptr) return 0;
    }

    int ok = 0;
    bn_mont_ctx* mont = nullptr;
    bn_ctx_start(ctx);
    bignum* b = bn_ctx_get(ctx);
    bn_miller_rabin_state state{};
    if (b == nullptr) goto err;
    mont = bn_mont_ctx_create_consttime(w, ctx);
    if (mont == nullptr || !bn_miller_rabin_setup(&state, mont, ctx)) goto err;

    {
        // At least 16 rounds, and at least `rounds` whose base was drawn uniformly. Whether a draw
        // was uniform depends on w, so the count is only compared under masks.
        constexpr int kMinRounds = 16;
        bn_word uniform_count = 0;
        for (int i = 1;; i++) {
            const bn_word more = ct_lt_w(static_cast<bn_word>(kMinRounds), static_cast<bn_word>(i)) ^ ~bn_word{0};
            const bn_word short_of_rounds = ct_lt_w(uniform_count, static_cast<bn_word>(rounds));
            if (!constant_time_declassify_w(more | short_of_rounds)) break;

            int is_uniform = 0;
            int possibly_prime = 0;
            if (!bn_rand_secret_range(b, &is_uniform, 2, state.w1) ||
                !bn_miller_rabin_round(&state, &possibly_prime, b, mont, ctx)) {
                goto err;
            }
            if (!constant_time_declassify_int(possibly_prime)) {
                *out_is_probably_prime = 0;
                ok = 1;
                goto err;
            }
            if (!bn_progress_cb_call(cb, 1, i - 1)) goto err;
            uniform_count += static_cast<bn_word>(is_uniform);
        }
        QEL_LC_ASSERT(constant_time_declassify_int(uniform_count >= static_cast<bn_word>(rounds)));
    }
    *out_is_probably_prime = 1;
    ok = 1;

err:
    bn_mont_ctx_free(mont);
    BN_STACK_pop(ctx);
    BN_CTX_free(created_ctx);
    return ok;
}

int bn_is_probable_prime(const bignum* w, int rounds, BN_CTX* ctx, int do_trial_division, bn_progress_cb* cb) {
    int is_probably_prime = 0;
    if (!BN_primality_test(&is_probably_prime, w, rounds, ctx, do_trial_division, cb)) return -1;
    return is_probably_prime;
}

namespace {

// A candidate congruent to rem (1 when rem is NULL) modulo add, with no small factor near it.
int draw_with_remainder(bignum* r, int bits, const bignum* add, const bignum* rem, BN_CTX* ctx) {
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* t = bn_ctx_get(ctx);
    if (t == nullptr || !bn_rand_bits(r, bits, 0, 1) || !bn_div(nullptr, t, r, add, ctx) || !bn_sub(r, r, t)) {
        goto err;
    }
    if (rem == nullptr) {
        if (!bn_add_word(r, 1)) goto err;
    } else if (!bn_add(r, r, rem)) {
        goto err;
    }
    while (has_small_remainder(r)) {
        if (!bn_add(r, r, add)) goto err;
    }
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

// A safe-prime candidate r = 2q + 1 with r congruent to rem (1 when NULL) modulo add, where
// neither r nor q has a small odd factor.
int draw_safe_with_remainder(bignum* r, int bits, const bignum* add, const bignum* rem, BN_CTX* ctx) {
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* t = bn_ctx_get(ctx);
    bignum* q = bn_ctx_get(ctx);
    bignum* half_add = bn_ctx_get(ctx);
    if (t == nullptr || q == nullptr || half_add == nullptr || !bn_shift_right_one(half_add, add) ||
        !bn_rand_bits(q, bits - 1, 0, 1) || !bn_div(nullptr, t, q, half_add, ctx) || !bn_sub(q, q, t)) {
        goto err;
    }
    if (rem == nullptr) {
        if (!bn_add_word(q, 1)) goto err;
    } else {
        if (!bn_shift_right_one(t, rem) || !bn_add(q, q, t)) goto err;
    }
    if (!bn_shift_left_one(r, q) || !bn_add_word(r, 1)) goto err;
    while (first_small_factor(r) != 0 || first_small_factor(q) != 0) {
        if (!bn_add(r, r, add) || !bn_add(q, q, half_add)) goto err;
    }
    ok = 1;

err:
    BN_STACK_pop(ctx);
    return ok;
}

}  // namespace

int bn_generate_prime(bignum* r, int bits, int safe, const bignum* add, const bignum* rem, bn_progress_cb* cb) {
    if (bits < 2 || (bits == 2 && safe)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::BITS_TOO_SMALL);
        return 0;
    }
    const int rounds = bn_default_miller_rabin_rounds(bits);

    BN_CTX* ctx = bn_ctx_new();
    if (ctx == nullptr) return 0;
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* t = bn_ctx_get(ctx);
    if (t == nullptr) goto err;

    for (int attempt = 1;; attempt++) {
        if (add == nullptr) {
            do {
                if (!bn_rand_bits(r, bits, 1, 1)) goto err;
            } while (bn_has_small_prime_factor(r));
        } else if (!safe) {
            if (!draw_with_remainder(r, bits, add, rem, ctx)) goto err;
        } else if (!draw_safe_with_remainder(r, bits, add, rem, ctx)) {
            goto err;
        }
        if (!bn_progress_cb_call(cb, 0, attempt - 1)) goto err;

        if (!safe) {
            const int verdict = bn_is_probable_prime(r, rounds, ctx, 0, cb);
            if (verdict == -1) goto err;
            if (verdict == 1) break;
            continue;
        }

        // A safe prime: r and (r - 1) / 2 both pass, one round of each at a time, so that most
        // candidates fail cheaply.
        if (!bn_shift_right_one(t, r)) goto err;
        bool passed = true;
        for (int i = 0; passed && i < rounds; i++) {
            int verdict = bn_is_probable_prime(r, 1, ctx, 0, cb);
            if (verdict == -1) goto err;
            if (verdict == 1) verdict = bn_is_probable_prime(t, 1, ctx, 0, cb);
            if (verdict == -1) goto err;
            passed = verdict == 1;
            if (passed && !bn_progress_cb_call(cb, 1, i)) goto err;
        }
        if (passed) break;
    }
    ok = 1;

err:
    BN_STACK_pop(ctx);
    BN_CTX_free(ctx);
    return ok;
}

}  // namespace qel::lc
