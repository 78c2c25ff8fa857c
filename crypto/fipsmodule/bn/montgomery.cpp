/*
 * Holds the Montgomery context: the odd modulus N trimmed to its minimal width, n0[0] from
 * bn_mont_n0, and RR = R^2 mod N with R = 2^(BN_BITS2 * width). It also converts values into and
 * out of Montgomery form and multiplies them there. A context is filled by bn_mont_ctx_set_modulus
 * first; RR is then set either by a long division (bn_mont_ctx_setup) or by doubling and squaring
 * (bn_mont_ctx_set_RR_consttime). Later calls take N.width as the operand width. Products go
 * straight to bn_mont_mul_kernel when both operands are at full width, and otherwise through a
 * full multiply followed by word-by-word reduction in bn_mont_reduce_words.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cpu/cpu.h"
#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

// Zeroing first also clears n0; RR and N are then reinitialized as empty bignums, so the context
// can be copied into or cleared before any modulus is set.
void bn_mont_ctx_reset(bn_mont_ctx* mont) {
    std::memset(mont, 0, sizeof(bn_mont_ctx));
    bn_init(&mont->RR);
    bn_init(&mont->N);
}

void bn_mont_ctx_clear(bn_mont_ctx* mont) {
    bignum_free(&mont->RR);
    bignum_free(&mont->N);
}

bn_mont_ctx* bn_mont_ctx_alloc() {
    auto* mont = static_cast<bn_mont_ctx*>(OPENSSL_malloc(sizeof(bn_mont_ctx)));
    if (mont == nullptr) return nullptr;
    bn_mont_ctx_reset(mont);
    return mont;
}

void bn_mont_ctx_free(bn_mont_ctx* mont) {
    if (mont == nullptr) return;
    bn_mont_ctx_clear(mont);
    OPENSSL_free(mont);
}

// If copying N fails after RR was copied, to keeps the new RR but its old N and n0.
bn_mont_ctx* bn_mont_ctx_copy(bn_mont_ctx* to, const bn_mont_ctx* from) {
    if (to == from) return to;
    if (bn_copy(&to->RR, &from->RR) == nullptr || bn_copy(&to->N, &from->N) == nullptr) return nullptr;
    to->n0[0] = from->n0[0];
    to->n0[1] = from->n0[1];
    return to;
}

// The checks run in this order: zero, even, negative, too wide; only the first failing one records
// its reason, so zero reports DIV_BY_ZERO rather than an even modulus. N is trimmed, so its
// minimal width fixes R for the whole context; RR is left untouched and must be set afterwards.
int bn_mont_ctx_set_modulus(bn_mont_ctx* mont, const bignum* mod) {
    if (BN_is_zero(mod)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::DIV_BY_ZERO);
        return 0;
    }
    if (!BN_is_odd(mod)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::CALLED_WITH_EVEN_MODULUS);
        return 0;
    }
    if (BN_is_negative(mod)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return 0;
    }
    if (!bn_fits_in_words(mod, BN_MONTGOMERY_MAX_WORDS)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::BIGNUM_TOO_LONG);
        return 0;
    }
    if (bn_copy(&mont->N, mod) == nullptr) {
        QEL_LC_PUT_ERROR(lib::BN, reason::INTERNAL_ERROR);
        return 0;
    }
    bn_trim_width(&mont->N);
    // n0[0] is -N^-1 modulo 2^64, taken from N's lowest word, which is what lets each reduction
    // step cancel one low word.
    mont->n0[0] = bn_mont_n0(&mont->N);
    mont->n0[1] = 0;
    return 1;
}

// RR = 2^(2 * BN_BITS2 * width) mod N by division; for example, a one-word N gives 2^128 mod N. A
// temporary BN_CTX is created and freed when none is passed.
int bn_mont_ctx_setup(bn_mont_ctx* mont, const bignum* mod, BN_CTX* ctx) {
    if (!bn_mont_ctx_set_modulus(mont, mod)) return 0;
    BN_CTX* created = nullptr;
    if (ctx == nullptr) {
        ctx = created = bn_ctx_new();
        if (ctx == nullptr) return 0;
    }
    const int n = mont->N.width;
    bn_zero(&mont->RR);
    const int ok = bn_set_one_bit(&mont->RR, 2 * BN_BITS2 * n) &&
                   bn_div(nullptr, &mont->RR, &mont->RR, &mont->N, ctx) &&
                   bn_adjust_width(&mont->RR, static_cast<std::size_t>(n));
    BN_CTX_free(created);
    return ok;
}

bn_mont_ctx* bn_mont_ctx_create(const bignum* mod, BN_CTX* ctx) {
    bn_mont_ctx* mont = bn_mont_ctx_alloc();
    if (mont == nullptr || !bn_mont_ctx_setup(mont, mod, ctx)) {
        bn_mont_ctx_free(mont);
        return nullptr;
    }
    return mont;
}

int bn_mont_ctx_set_RR_consttime(bn_mont_ctx* mont, BN_CTX* ctx) {
    QEL_LC_ASSERT(!BN_is_zero(&mont->N));
    QEL_LC_ASSERT(!BN_is_negative(&mont->N));
    QEL_LC_ASSERT(BN_is_odd(&mont->N));
    QEL_LC_ASSERT(bn_minimal_width(&mont->N) == mont->N.width);
    const unsigned n_bits = BN_num_bits(&mont->N);
    QEL_LC_ASSERT(n_bits != 0);
    const int n = mont->N.width;
    const unsigned lgBigR = static_cast<unsigned>(n) * BN_BITS2;
    QEL_LC_ASSERT(lgBigR >= n_bits);

    // N = 1 is the only odd modulus of one bit, and every value is 0 modulo 1.
    if (n_bits == 1) {
        bn_zero(&mont->RR);
        return bn_adjust_width(&mont->RR, static_cast<std::size_t>(n));
    }
    // 2^(n_bits - 1) is below N; doubling it 64n + n - (n_bits - 1) times gives 2^(65n) mod N, the
    // Montgomery form of 2^n. Six squarings raise that to 2^(64n) = R in Montgomery form: R^2 mod N.
    const int threshold = n;
    // Example with one word and a 5-bit N: the shift is 64 + 1 - 4 = 61, turning 2^4 into 2^65 mod
    // N. Writing the value as 2^k * R, each squaring doubles k: 1, 2, 4, 8, 16, 32, 64, so six
    // squarings give 2^64 * R.
    bn_zero(&mont->RR);
    if (!bn_set_one_bit(&mont->RR, static_cast<int>(n_bits) - 1) ||
        !bn_mod_shift_left_consttime(&mont->RR, &mont->RR,
                                     static_cast<int>(lgBigR) + threshold - (static_cast<int>(n_bits) - 1), &mont->N,
                                     ctx)) {
        return 0;
    }
    QEL_LC_ASSERT(threshold == mont->N.width);
    for (int i = 0; i < 6; i++) {
        if (!BN_mod_mul_montgomery(&mont->RR, &mont->RR, &mont->RR, mont, ctx)) return 0;
    }
    return bn_adjust_width(&mont->RR, static_cast<std::size_t>(n));
}

bn_mont_ctx* bn_mont_ctx_create_consttime(const bignum* mod, BN_CTX* ctx) {
    bn_mont_ctx* mont = bn_mont_ctx_alloc();
    if (mont == nullptr || !bn_mont_ctx_set_modulus(mont, mod) || !bn_mont_ctx_set_RR_consttime(mont, ctx)) {
        bn_mont_ctx_free(mont);
        return nullptr;
    }
    return mont;
}

// The read lock only peeks. The slot is checked again under the write lock, so two threads that
// both saw null create one context between them. On failure the slot stays null and 0 is returned,
// so a later call tries again.
int bn_mont_ctx_set_once_locked(bn_mont_ctx** slot, rwlock* lock, const bignum* mod, BN_CTX* ctx) {
    rwlock_read_lock(lock);
    bn_mont_ctx* present = *slot;
    rwlock_read_unlock(lock);
    if (present != nullptr) return 1;

    rwlock_write_lock(lock);
    if (*slot == nullptr) *slot = bn_mont_ctx_create(mod, ctx);
    const int ok = *slot != nullptr;
    rwlock_write_unlock(lock);
    return ok;
}

// True when a is nonnegative and fits in N's width, that is a < R; it does not imply a < N.
int bn_fits_montgomery_r(const bignum* a, const bn_mont_ctx* mont) {
    return !BN_is_negative(a) && bn_fits_in_words(a, static_cast<std::size_t>(mont->N.width));
}

// Reduces a 2w-word value in place. Step i adds m * N at word i with m = a[i] * n0, which makes
// a[i] zero because n0 is -N^-1 mod 2^64. The step's carry (at most 1, since the sum is below
// 2^65) is folded into word i + w and passed on. After w steps the value has been divided exactly
// by R, and the upper half with the final carry goes to bn_reduce_once; a is overwritten.
int bn_mont_reduce_words(bn_word* r, std::size_t num_r, bn_word* a, std::size_t num_a, const bn_mont_ctx* mont) {
    const bn_word* n = mont->N.d;
    const auto num_n = static_cast<std::size_t>(mont->N.width);
    if (num_r != num_n || num_a != 2 * num_n) {
        QEL_LC_PUT_ERROR(lib::BN, reason::WRONG_STATE);
        return 0;
    }
    const bn_word n0 = mont->n0[0];
    bn_word carry = 0;
    for (std::size_t i = 0; i < num_n; i++) {
        const bn_word v = bn_words_mul_add(a + i, n, num_n, a[i] * n0);
        const bn_dword sum = static_cast<bn_dword>(v) + carry + a[i + num_n];
        a[i + num_n] = static_cast<bn_word>(sum);
        carry = static_cast<bn_word>(sum >> 64);
    }
    bn_reduce_once(r, a + num_n, carry, n, num_n);
    return 1;
}

// t is widened to exactly 2w words and used as scratch, so its value is destroyed; r gets width w
// before its words are written. An empty modulus yields zero.
int bn_mont_reduce(bignum* r, bignum* t, const bn_mont_ctx* mont) {
    if (t->neg) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return 0;
    }
    const auto n = static_cast<std::size_t>(mont->N.width);
    if (n == 0) {
        bn_zero(r);
        return 1;
    }
    if (!bn_adjust_width(t, 2 * n) || !bn_grow_words(r, n)) return 0;
    r->width = static_cast<int>(n);
    r->neg = 0;
    return bn_mont_reduce_words(r->d, n, t->d, 2 * n, mont);
}

// Multiplying by RR = R^2 mod N and dividing by R gives a * R mod N.
int bn_mont_encode(bignum* r, const bignum* a, const bn_mont_ctx* mont, BN_CTX* ctx) {
    return BN_mod_mul_montgomery(r, a, &mont->RR, mont, ctx);
}

// a is copied first because the reduction overwrites its input; one reduction with no multiplier
// gives a * R^-1 mod N.
int bn_mont_decode(bignum* r, const bignum* a, const bn_mont_ctx* mont, BN_CTX* ctx) {
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* t = bn_ctx_get(ctx);
    if (t != nullptr && bn_copy(t, a) != nullptr) ok = bn_mont_reduce(r, t, mont);
    BN_STACK_pop(ctx);
    return ok;
}

// Produces R mod N, the Montgomery form of 1.
int bn_mont_one(bignum* r, const bn_mont_ctx* mont, BN_CTX* ctx) {
    const bignum* n = &mont->N;
    const int width = n->width;
    if (width > 0 && (n->d[width - 1] >> (BN_BITS2 - 1)) != 0) {
        // R - N, which is below N when N's top bit is set: the two's complement of N.
        if (!bn_grow_words(r, static_cast<std::size_t>(width))) return 0;
        // N is odd, so its low word is nonzero and negating it borrows from every higher word,
        // which is why those words are only inverted. Example with one word, N = 2^64 - 5: r = 5.
        r->d[0] = 0 - n->d[0];
        for (int i = 1; i < width; i++) r->d[i] = ~n->d[i];
        r->width = width;
        r->neg = 0;
        return 1;
    }
    // Reducing RR once divides R^2 by R, leaving R mod N.
    return bn_mont_decode(r, &mont->RR, mont, ctx);
}

// The fast path needs a modulus of at least two words and both operands at exactly that width; the
// kernel then writes w words of r directly. Other inputs, including one-word moduli, take a full
// product (a square when a and b are the same object), which bn_mont_reduce then reduces.
int BN_mod_mul_montgomery(bignum* r, const bignum* a, const bignum* b, const bn_mont_ctx* mont, BN_CTX* ctx) {
    if (a->neg || b->neg) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return 0;
    }
    const int num = mont->N.width;
    if (num >= 2 && a->width == num && b->width == num) {
        if (!bn_grow_words(r, static_cast<std::size_t>(num))) return 0;
        if (static_cast<std::size_t>(num) > static_cast<std::size_t>(BN_MONTGOMERY_MAX_WORDS)) {
            assertion_failed("(size_t)num <= BN_MONTGOMERY_MAX_WORDS", QEL_LC_FILE, __LINE__, __func__);
        }
        if (!bn_mont_mul_kernel(r->d, a->d, b->d, mont->N.d, mont->n0, static_cast<std::size_t>(num))) {
            assertion_failed("bn_mont_mul_kernel", QEL_LC_FILE, __LINE__, __func__);
        }
        r->neg = 0;
        r->width = num;
        return 1;
    }
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* t = bn_ctx_get(ctx);
    if (t != nullptr) {
        if (a == b) {
            ok = bn_square_consttime(t, a, ctx);
        } else {
            ok = bn_multiply_consttime(t, a, b, ctx);
        }
        ok = ok && bn_mont_reduce(r, t, mont);
    }
    BN_STACK_pop(ctx);
    return ok;
}

void bn_mont_mul_words(bn_word* r, const bn_word* a, const bn_word* b, std::size_t num, const bn_mont_ctx* mont) {
    // num must equal N's width and be at most 9; anything else aborts instead of returning an
    // error. Widths 0 and 1 use a schoolbook product reduced here and wiped afterwards, while
    // wider ones go to the kernel.
    if (num != static_cast<std::size_t>(mont->N.width) || num > 9) std::abort();
    if (num < 2) {
        bn_word product[19];
        if (a == b) {
            bn_square_fixed_width(product, 2 * num, a, num);
        } else {
            bn_mul_fixed_width(product, 2 * num, a, num, b, num);
        }
        const int ok = bn_mont_reduce_words(r, num, product, 2 * num, mont);
        mem_cleanse(product, 2 * num * sizeof(bn_word));
        if (!ok) std::abort();
        return;
    }
    if (!bn_mont_mul_kernel(r, a, b, mont->N.d, mont->n0, num)) std::abort();
}

// Multiplying by RR and then by R^-1 gives a in Montgomery form; RR must have num words, as the
// setup functions leave it.
void bn_mont_encode_words(bn_word* r, const bn_word* a, std::size_t num, const bn_mont_ctx* mont) {
    bn_mont_mul_words(r, a, mont->RR.d, num, mont);
}

// Takes up to 2 num_r input words and zero-pads the rest of an 18-word buffer, so the reduction
// always sees exactly 2 num_r words; the buffer is wiped afterwards.
void bn_mont_decode_small(bn_word* r, std::size_t num_r, const bn_word* a, std::size_t num_a, const bn_mont_ctx* mont) {
    if (num_r != static_cast<std::size_t>(mont->N.width) || num_r > 9 || num_a > 2 * num_r) std::abort();
    bn_word tmp[18] = {};
    std::memcpy(tmp, a, num_a * sizeof(bn_word));
    const int ok = bn_mont_reduce_words(r, num_r, tmp, 2 * num_r, mont);
    mem_cleanse(tmp, 2 * num_r * sizeof(bn_word));
    if (!ok) std::abort();
}

}  // namespace qel::lc
