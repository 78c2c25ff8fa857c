// Runs the constant-time operations on secrets marked undefined for valgrind: under valgrind every
// branch or memory address that depends on a secret is reported, and the test fails on any report.
// Built against the library compiled with QEL_LC_CT_VALGRIND; without valgrind it only computes.

#include <cstdio>
#include <random>

#include "qel_lc/bn.h"

using namespace qel::lc;

namespace {

std::mt19937_64 g_rng(7);

bignum* random_words(int words, bool odd_top_bit) {
    bignum* bn = bn_new();
    bn_grow_words(bn, static_cast<std::size_t>(words));
    for (int i = 0; i < words; i++) bn->d[i] = g_rng();
    bn->width = words;
    if (odd_top_bit) {
        bn->d[0] |= 1;
        bn->d[words - 1] |= bn_word{1} << 63;
    }
    return bn;
}

void poison(const bignum* bn) { QEL_LC_CT_POISON(bn->d, sizeof(bn_word) * static_cast<std::size_t>(bn->width)); }
void unpoison(const bignum* bn) { QEL_LC_CT_UNPOISON(bn->d, sizeof(bn_word) * static_cast<std::size_t>(bn->width)); }

// A secret base and exponent below a public modulus of `words` words.
bool exponentiation(int words, BN_CTX* ctx) {
    bignum* m = random_words(words, true);
    bignum* a = random_words(words, false);
    a->d[words - 1] >>= 1;
    bignum* p = random_words(words, false);
    bignum* r = bn_new();
    bn_mont_ctx* mont = bn_mont_ctx_create(m, ctx);
    poison(a);
    poison(p);
    int ok = BN_mod_exp_mont_consttime(r, a, p, m, ctx, mont);
    unpoison(r);
    QEL_LC_CT_UNPOISON(&ok, sizeof(ok));
    // The dual exponentiation's fallback, as the RSA private operation runs it.
    bignum* r2 = bn_new();
    int ok2 = bn_mod_exp_consttime_dual(r, a, p, m, mont, r2, a, p, m, mont, ctx);
    unpoison(r);
    unpoison(r2);
    QEL_LC_CT_UNPOISON(&ok2, sizeof(ok2));
    for (bignum* bn : {m, a, p, r, r2}) bignum_free(bn);
    bn_mont_ctx_free(mont);
    return ok == 1 && ok2 == 1;
}

bool reductions(BN_CTX* ctx) {
    bignum* m = random_words(8, true);
    bignum* a = random_words(8, false);
    bignum* b = random_words(8, false);
    a->d[7] >>= 1;
    b->d[7] >>= 1;
    bignum* n = random_words(20, false);
    bignum* q = bn_new();
    bignum* r = bn_new();
    poison(a);
    poison(b);
    poison(n);
    int ok = bn_mod_sum_consttime(r, a, b, m, ctx) && bn_mod_subtract_consttime(r, a, b, m, ctx) &&
             bn_mod_shift_left_consttime(r, a, 100, m, ctx) && bn_div_consttime(q, r, n, m, 0, ctx) &&
             bn_multiply_consttime(r, a, b, ctx) && bn_square_consttime(r, n, ctx) &&
             bn_abs_difference_consttime(r, a, b, ctx) &&
             bn_shift_right_secret(r, n, static_cast<unsigned>(b->d[0] % 1280), ctx);
    std::uint16_t rem = bn_mod_u16_consttime(n, 65521);
    int tz = bn_count_trailing_zero_bits(n);
    int bits = bn_word_bit_length(n->d[3]);
    int same = bn_same_value_consttime(a, b);
    int less = bn_words_less_than(a->d, b->d, 8);
    std::uint8_t out[64];
    int padded = bn_bn2bin_padded(out, sizeof(out), a);
    for (void* value : {static_cast<void*>(&rem), static_cast<void*>(&tz), static_cast<void*>(&bits),
                        static_cast<void*>(&same), static_cast<void*>(&less)}) {
        QEL_LC_CT_UNPOISON(value, sizeof(int));
    }
    QEL_LC_CT_UNPOISON(&ok, sizeof(ok));
    for (bignum* bn : {m, a, b, n, q, r}) bignum_free(bn);
    return ok == 1 && padded == 1;
}

// A secret modulus, as RSA primes are: the constant-time Montgomery set-up.
bool secret_modulus(BN_CTX* ctx) {
    bignum* m = random_words(16, true);
    poison(m);
    // Its size, parity and sign are public.
    QEL_LC_CT_UNPOISON(&m->d[0], sizeof(bn_word));
    QEL_LC_CT_UNPOISON(&m->d[15], sizeof(bn_word));
    bn_mont_ctx* mont = bn_mont_ctx_create_consttime(m, ctx);
    const bool ok = mont != nullptr;
    bn_mont_ctx_free(mont);
    bignum_free(m);
    return ok;
}

// GCD, coprimality and the inverse of secret operands, as RSA key generation and the private
// key's values use them.
bool number_theory(BN_CTX* ctx) {
    bignum* x = random_words(8, true);
    bignum* y = random_words(8, false);
    bignum* n = random_words(8, false);
    n->d[0] &= ~bn_word{1};  // an even modulus, as lcm(p - 1, q - 1) is
    y->d[7] >>= 1;
    bignum* r = bn_new();
    poison(x);
    poison(y);
    unsigned shift = 0;
    int coprime = 0;
    int no_inverse = 0;
    int ok = bn_gcd_consttime(r, &shift, x, y, ctx) && bn_coprime_consttime(&coprime, x, y, ctx);
    unpoison(r);
    QEL_LC_CT_UNPOISON(&shift, sizeof(shift));
    QEL_LC_CT_UNPOISON(&coprime, sizeof(coprime));
    // A secret odd operand modulo a public even modulus, and a secret odd modulus.
    y->d[0] |= 1;
    QEL_LC_CT_UNPOISON(&y->d[0], sizeof(bn_word));  // the parity is public
    int inverse_ok = bn_mod_inverse_consttime(r, &no_inverse, y, n, ctx);
    unpoison(r);
    QEL_LC_CT_UNPOISON(&inverse_ok, sizeof(inverse_ok));
    QEL_LC_CT_UNPOISON(&no_inverse, sizeof(no_inverse));
    inverse_ok = inverse_ok || no_inverse;
    QEL_LC_CT_UNPOISON(&ok, sizeof(ok));
    for (bignum* bn : {x, y, n, r}) bignum_free(bn);
    return ok == 1 && inverse_ok;
}

// One Miller-Rabin round on a secret candidate that is prime, so the round runs to the end.
bool miller_rabin(BN_CTX* ctx) {
    // 2^127 - 1.
    bignum* w = bn_new();
    bn_set_one_bit(w, 127);
    bn_sub_word(w, 1);
    bignum* b = bn_new();
    bn_set_word(b, 3);
    poison(w);
    poison(b);
    QEL_LC_CT_UNPOISON(&w->d[0], sizeof(bn_word));  // parity and size are public
    QEL_LC_CT_UNPOISON(&w->d[1], sizeof(bn_word));
    bn_mont_ctx* mont = bn_mont_ctx_create_consttime(w, ctx);
    bn_ctx_start(ctx);
    bn_miller_rabin_state state{};
    int possibly_prime = 0;
    int ok = mont != nullptr && bn_miller_rabin_setup(&state, mont, ctx) &&
             bn_miller_rabin_round(&state, &possibly_prime, b, mont, ctx);
    BN_STACK_pop(ctx);
    QEL_LC_CT_UNPOISON(&ok, sizeof(ok));
    QEL_LC_CT_UNPOISON(&possibly_prime, sizeof(possibly_prime));
    bn_mont_ctx_free(mont);
    bignum_free(w);
    bignum_free(b);
    return ok == 1 && possibly_prime == 1;
}

}  // namespace

int main() {
    BN_CTX* ctx = bn_ctx_new();
    bool ok = true;
    // Valgrind has no AVX-512, and every run masks it: 32 words take the scatter-gather path, not the
    // IFMA kernels, and the dual exponentiation its fallback.
    for (int words : {1, 9, 16, 20, 32}) ok = exponentiation(words, ctx) && ok;
    ok = reductions(ctx) && ok;
    ok = secret_modulus(ctx) && ok;
    ok = number_theory(ctx) && ok;
    ok = miller_rabin(ctx) && ok;
    BN_CTX_free(ctx);
    std::printf("%s\n", ok ? "constant-time probe completed" : "constant-time probe: an operation failed");
    return ok ? 0 : 1;
}
