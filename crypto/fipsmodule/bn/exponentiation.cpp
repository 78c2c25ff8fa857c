/*
 * Raises big numbers to powers modulo an odd modulus in Montgomery form. BN_mod_exp_mont walks the
 * exponent's bits with a sliding window over a table of odd powers. BN_mod_exp_mont_consttime
 * takes fixed five-bit windows over the exponent's full word width from a 32-entry table read
 * through gather routines. The choose functions pick an AVX2, IFMA or generic path from operand
 * widths and processor features; the pair entry either runs both halves in one IFMA call or runs
 * two single exponentiations. Word-array variants serve moduli of up to nine words, including
 * inverses modulo a prime by Fermat's little theorem.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/bn/sliding_window.h"
#include "crypto/internal.h"
#include "qel_lc/bn.h"

namespace qel::lc {

// Reads bit n of the magnitude; negative n and bits at or above width read as 0. With 64-bit
// words, n = 70 is bit 6 of word 1.
int BN_is_bit_set(const bignum* a, int n) {
    if (n < 0) return 0;
    const int i = n / BN_BITS2;
    if (a->width <= i) return 0;
    return static_cast<int>((a->d[i] >> (n % BN_BITS2)) & 1);
}

namespace {

// The AVX-512 features every IFMA exponentiation needs.
bool has_ifma() {
    using cpu::feature;
    return cpu::has(feature::avx512f, feature::avx512dq, feature::avx512ifma, feature::avx512bw, feature::avx512vl);
}

// Whether a single exponentiation modulo `mod_words` words has an IFMA driver on this processor.
bool single_ifma_serves(int mod_words) { return (mod_words == 32 || mod_words == 48 || mod_words == 64) && has_ifma(); }

// r = the result of an IFMA driver, `run(out, base)`, in `w` words. The driver gets the base's value
// in exactly `w` words: it is below the modulus, so the words above are zero whatever its width.
template <typename Run>
bool mod_exp_ifma(bignum* r, const bignum* a, int w, Run run) {
    bn_word base[64];
    // The 64-word buffer holds the widest modulus served; words past a's width are zero-filled, so
    // the driver reads w words.
    for (int i = 0; i < w; i++) base[i] = i < a->width ? a->d[i] : 0;
    // r may be a: the base is copied out before r is grown.
    const bool ok = bn_grow_words(r, static_cast<std::size_t>(w)) && run(r->d, base) != 0;
    mem_cleanse(base, sizeof(base));
    if (ok) {
        r->width = w;
        r->neg = 0;
    }
    return ok;
}

constexpr int TABLE_SIZE = 32;

// Checks shared by both exponentiations; the modulus first, so an even modulus is reported before
// the base is looked at.
int check_exp_operands(const bignum* a, const bignum* m) {
    if (!BN_is_odd(m)) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::CALLED_WITH_EVEN_MODULUS);
        return 0;
    }
    if (m->neg) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::NEGATIVE_NUMBER);
        return 0;
    }
    // Whether the base is reduced is public: only the answer is declassified.
    if (a->neg || constant_time_declassify_int(BN_ucmp(a, m)) >= 0) {
        QEL_LC_PUT_ERROR(lib::BN, bn_reason::INPUT_NOT_REDUCED);
        return 0;
    }
    return 1;
}

// x^0: 0 modulo 1, else 1.
int exp_zero_result(bignum* r, const bignum* m) {
    if (bn_magnitude_is_word(m, 1)) {
        bn_zero(r);
        return 1;
    }
    return bn_set_to_one(r);
}

}  // namespace

int BN_mod_exp_mont(bignum* r, const bignum* a, const bignum* p, const bignum* m, BN_CTX* ctx,
                    const bn_mont_ctx* mont) {
    if (!check_exp_operands(a, m)) return 0;
    const unsigned bits = BN_num_bits(p);
    if (bits == 0) return exp_zero_result(r, m);

    int ok = 0;
    bn_mont_ctx* created = nullptr;
    bignum* val[TABLE_SIZE] = {};
    bn_ctx_start(ctx);
    bignum* rr = bn_ctx_get(ctx);
    bignum* d = bn_ctx_get(ctx);
    if (rr == nullptr || d == nullptr) goto err;
    if (mont == nullptr) {
        // A context built here is owned by created and freed at err on every exit.
        mont = created = bn_mont_ctx_create_consttime(m, ctx);
        if (mont == nullptr) goto err;
    }

    // The IFMA driver replaces the whole table-and-window computation; jumping to err with ok
    // taken from the driver is the normal exit of this path.
    if (bn_mod_exp_mont_choose(mont->N.width).impl == bn_mod_exp_mont_path::ifma) {
        const int w = mont->N.width;
        ok = mod_exp_ifma(r, a, w, [&](bn_word* out, const bn_word* base) {
            return rsaz_mod_exp_ifma_public(out, base, p->d, bits, mont->N.d, mont->RR.d, mont->n0[0], w * BN_BITS2);
        });
        goto err;
    }

    {
        const int window = window_bits_for_exponent_size(bits);
        // The table holds 2^(window - 1) odd powers; a five-bit window gives 16 entries, a, a^3,
        // ..., a^31.
        const int entries = 1 << (window - 1);
        for (int i = 0; i < entries; i++) {
            val[i] = bn_ctx_get(ctx);
            if (val[i] == nullptr) goto err;
        }
        // Odd powers a^1, a^3, ... in Montgomery form.
        if (!bn_mont_encode(val[0], a, mont, ctx)) goto err;
        if (window > 1) {
            // d = a^2, and each entry is the previous one times d, so val[i] = a^(2i + 1) in
            // Montgomery form.
            if (!BN_mod_mul_montgomery(d, val[0], val[0], mont, ctx)) goto err;
            for (int i = 1; i < entries; i++) {
                if (!BN_mod_mul_montgomery(val[i], val[i - 1], d, mont, ctx)) goto err;
            }
        }

        // The walk reads exponent bits through the first callback and drives rr through the other
        // three: loading a table entry, squaring, and multiplying by an entry.
        const bool walked = sliding_window_walk(
            bits, window, [&](std::size_t n) { return BN_is_bit_set(p, static_cast<int>(n)) != 0; },
            [&](std::size_t i) { return bn_copy(rr, val[i]) != nullptr; },
            [&] { return BN_mod_mul_montgomery(rr, rr, rr, mont, ctx) != 0; },
            [&](std::size_t i) { return BN_mod_mul_montgomery(rr, rr, val[i], mont, ctx) != 0; });
        // rr ends in Montgomery form; decoding gives the plain result in r.
        if (!walked || !bn_mont_decode(r, rr, mont, ctx)) goto err;
    }
    ok = 1;

err:
    bn_mont_ctx_free(created);
    BN_STACK_pop(ctx);
    return ok;
}

namespace {

// Writes a big number into a contiguous table entry of `width` words, zero-padded.
int copy_to_prebuf(const bignum* b, int top, bn_word* table, int idx, int width) {
    // Entry idx starts idx * width words into the table. Words at or past top or b's width are
    // written as zero, so nothing from an earlier use remains. The copy fails only when b is wider
    // than an entry.
    if (b->width > width) return 0;
    bn_word* entry = table + static_cast<std::size_t>(idx) * width;
    for (int i = 0; i < width; i++) entry[i] = i < top && i < b->width ? b->d[i] : 0;
    return 1;
}

// A big-number view over `w` words of the power buffer.
void view_init(bignum* view, bn_word* words, int w) {
    // The view's words are w words inside powerbuf, so nothing is allocated for tmp or am, and
    // wiping powerbuf wipes them too.
    bn_init(view);
    view->d = words;
    view->dmax = w;
    view->flags = BN_FLG_STATIC_DATA;
}

}  // namespace

cpu::choice<bn_mod_exp_mont_path> bn_mod_exp_mont_choose(int mod_words) {
    if (single_ifma_serves(mod_words)) return {bn_mod_exp_mont_path::ifma, "ifma"};
    return {bn_mod_exp_mont_path::sliding_window, "sliding_window"};
}

cpu::choice<bn_exp_path> bn_mod_exp_consttime_choose(int base_width, int exponent_width, unsigned modulus_bits,
                                                     int mod_words) {
    using cpu::feature;
    // Where MULX and ADX are there too, the scatter-gather path on their kernels is faster.
    const bool prefers_avx2 = cpu::has(feature::avx2) && !cpu::has(feature::bmi1, feature::bmi2, feature::adx);
    // AVX2 is taken only for a 1024-bit modulus with 16-word base and exponent, on a processor
    // lacking one of BMI1, BMI2 and ADX.
    if (base_width == 16 && exponent_width == 16 && modulus_bits == 1024 && prefers_avx2) {
        return {bn_exp_path::avx2_1024, "avx2_1024"};
    }
    if (single_ifma_serves(mod_words)) return {bn_exp_path::ifma, "ifma"};
    // Generic paths by modulus width: 16 words gives sqr5_mul_gather, 9 words gives
    // five_squarings, and a one-word modulus gives one_word.
    if (mod_words > 1) {
        return mod_words % 8 == 0 ? cpu::choice<bn_exp_path>{bn_exp_path::sqr5_mul_gather, "sqr5_mul_gather"}
                                  : cpu::choice<bn_exp_path>{bn_exp_path::five_squarings, "five_squarings"};
    }
    return {bn_exp_path::one_word, "one_word"};
}

int BN_mod_exp_mont_consttime(bignum* r, const bignum* a, const bignum* p, const bignum* m, BN_CTX* ctx,
                              const bn_mont_ctx* mont) {
    if (!check_exp_operands(a, m)) return 0;
    if (p->width == 0) return exp_zero_result(r, m);

    int ok = 0;
    bn_mont_ctx* created = nullptr;
    // storage serves as the AVX2 driver's scratch and, when it is large enough, as the power
    // buffer.
    alignas(64) std::uint8_t storage[RSAZ_AVX2_STORAGE_BYTES];
    std::uint8_t* heap = nullptr;
    bn_word* powerbuf = nullptr;
    std::size_t powerbuf_len = 0;
    bn_exp_path path;
    bn_ctx_start(ctx);
    if (mont == nullptr) {
        mont = created = bn_mont_ctx_create_consttime(m, ctx);
        if (mont == nullptr) goto err;
    }

    path = bn_mod_exp_consttime_choose(a->width, p->width, BN_num_bits(m), mont->N.width).impl;
    if (path == bn_exp_path::avx2_1024) {
        if (!bn_grow_words(r, 16)) goto err;
        RSAZ_1024_mod_exp_avx2(r->d, a->d, p->d, mont->N.d, mont->RR.d, mont->n0[0],
                               reinterpret_cast<bn_word*>(storage));
        r->width = 16;
        r->neg = 0;
        ok = 1;
        goto err;
    }
    if (path == bn_exp_path::ifma) {
        const int w = mont->N.width;
        ok = mod_exp_ifma(r, a, w, [&](bn_word* out, const bn_word* base) {
            return rsaz_mod_exp_ifma256(out, base, p->d, static_cast<std::size_t>(p->width), mont->N.d, mont->RR.d,
                                        mont->n0[0], w * BN_BITS2);
        });
        goto err;
    }

    {
        const int w = mont->N.width;
        QEL_LC_ASSERT(w <= BN_MONTGOMERY_MAX_WORDS);
        const auto uw = static_cast<std::size_t>(w);
        // Table of 32 entries, then tmp, am and the modulus copy.
        powerbuf_len = (TABLE_SIZE + 3) * uw * sizeof(bn_word);
        if (powerbuf_len <= sizeof(storage)) {
            powerbuf = reinterpret_cast<bn_word*>(storage);
        } else {
            // The extra 64 bytes leave room to align powerbuf to 64 and still keep powerbuf_len
            // bytes after it.
            heap = static_cast<std::uint8_t*>(mem_zalloc(powerbuf_len + 64));
            if (heap == nullptr) goto err;
            powerbuf = static_cast<bn_word*>(align_pointer(heap, 64));
        }
        std::memset(powerbuf, 0, powerbuf_len);
        bn_word* table = powerbuf;
        bignum tmp;
        bignum am;
        // Layout: table entries 0 to 31 take the first 32 * w words, followed by tmp, am and np, w
        // words each.
        view_init(&tmp, table + TABLE_SIZE * uw, w);
        view_init(&am, table + (TABLE_SIZE + 1) * uw, w);
        bn_word* np = table + (TABLE_SIZE + 2) * uw;

        // tmp becomes one and am becomes a, both in Montgomery form and widened to w words,
        // because the kernels read w words.
        if (!bn_mont_one(&tmp, mont, ctx) || !bn_adjust_width(&tmp, uw)) goto err;
        if (!bn_mont_encode(&am, a, mont, ctx) || !bn_adjust_width(&am, uw)) goto err;

        // Windows cover the exponent's full word width, not its bit length, so the count of
        // squarings depends only on p->width.
        const int max_bits = BN_BITS2 * p->width;
        int bits = max_bits - 1;
        // The first window: the top (bits mod 5) + 1 bits, so that the rest splits into five-bit windows.
        int wvalue = 0;
        // With 64-bit words and width 2: bits = 127 and first = 127 % 5 + 1 = 3. That leaves bits
        // = 124, so 125 bits remain, exactly 25 five-bit windows.
        const int first = bits % 5 + 1;
        auto first_window = [&]() {
            wvalue = 0;
            for (int i = 0; i < first; i++, bits--) wvalue = (wvalue << 1) | BN_is_bit_set(p, bits);
            QEL_LC_ASSERT(bits == -1 || bits % 5 == 4);
        };

        if (path != bn_exp_path::one_word) {
            const bn_word* n0 = mont->n0;
            std::memcpy(np, mont->N.d, uw * sizeof(bn_word));
            // Entries 0, 1 and 2 get one, a and a^2, and 4, 8 and 16 follow by squaring. Each odd
            // i from 3 is a times entry i - 1, followed by its doublings 2i, 4i and so on. Every
            // index below 32 is thus stored exactly once; for example, i = 3 fills 3, 6, 12 and
            // 24.
            mont_table_store(table, tmp.d, uw, 0);
            mont_table_store(table, am.d, uw, 1);
            bn_mont_mul_kernel(tmp.d, am.d, am.d, np, n0, uw);
            mont_table_store(table, tmp.d, uw, 2);
            for (std::size_t i = 4; i < TABLE_SIZE; i *= 2) {
                bn_mont_mul_kernel(tmp.d, tmp.d, tmp.d, np, n0, uw);
                mont_table_store(table, tmp.d, uw, i);
            }
            for (std::size_t i = 3; i < TABLE_SIZE; i += 2) {
                mont_mul_gather(tmp.d, am.d, table, np, n0, uw, i - 1);
                mont_table_store(table, tmp.d, uw, i);
                for (std::size_t j = 2 * i; j < TABLE_SIZE; j *= 2) {
                    bn_mont_mul_kernel(tmp.d, tmp.d, tmp.d, np, n0, uw);
                    mont_table_store(table, tmp.d, uw, j);
                }
            }

            first_window();
            mont_table_load(tmp.d, table, uw, static_cast<std::size_t>(wvalue));

            if (path == bn_exp_path::five_squarings) {
                // Each window takes five squarings, raising the accumulator to the 32nd power,
                // then multiplies in the gathered entry for the window's five bits.
                while (bits >= 0) {
                    wvalue = 0;
                    for (int i = 0; i < 5; i++, bits--) wvalue = (wvalue << 1) | BN_is_bit_set(p, bits);
                    for (int i = 0; i < 5; i++) bn_mont_mul_kernel(tmp.d, tmp.d, tmp.d, np, n0, uw);
                    mont_mul_gather(tmp.d, tmp.d, table, np, n0, uw, static_cast<std::size_t>(wvalue));
                }
            } else {
                // Windows are read at fixed bit positions straight from the exponent's bytes.
                QEL_LC_ASSERT(bits < max_bits);
                // Each window is the five bits from low = bits - 4 up to bits, read from p's words
                // as bytes.
                const auto* p_bytes = reinterpret_cast<const std::uint8_t*>(p->d);
                const int last_byte = max_bits / 8 - 1;
                while (bits >= 0) {
                    const int low = bits - 4;
                    // A window starting in the top byte ends within it, so only that byte is read;
                    // the byte after it would lie past the end. Example with max_bits = 128: bits
                    // = 124 gives low = 120, byte 15, shift 0. bits = 119 gives low = 115, bytes
                    // 14 and 15, shift 3.
                    if (bits >= max_bits - 4) {
                        wvalue = (p_bytes[last_byte] >> (low % 8)) & 31;
                    } else {
                        const int value = p_bytes[low / 8] | (p_bytes[low / 8 + 1] << 8);
                        wvalue = (value >> (low % 8)) & 31;
                    }
                    mont_sqr5_mul_gather(tmp.d, tmp.d, table, np, n0, uw, static_cast<std::size_t>(wvalue));
                    bits -= 5;
                }
            }
        } else {
            // One-word modulus: a contiguous table filled with ordinary Montgomery products.
            if (!copy_to_prebuf(&tmp, w, table, 0, w) || !copy_to_prebuf(&am, w, table, 1, w)) {
                assertion_failed("copy_to_prebuf", QEL_LC_FILE, __LINE__, __func__);
            }
            if (!BN_mod_mul_montgomery(&tmp, &am, &am, mont, ctx)) goto err;
            if (!copy_to_prebuf(&tmp, w, table, 2, w))
                assertion_failed("copy_to_prebuf", QEL_LC_FILE, __LINE__, __func__);
            // On the one-word path, entries 0 to 2 hold one, a and a^2, and each further entry is
            // a times the entry before it. The table is therefore consecutive powers, read back
            // with bn_gather_words_consttime. The views are w words wide, so the copies into
            // w-word entries cannot fail.
            for (int i = 3; i < TABLE_SIZE; i++) {
                if (!BN_mod_mul_montgomery(&tmp, &am, &tmp, mont, ctx)) goto err;
                if (!copy_to_prebuf(&tmp, w, table, i, w)) {
                    assertion_failed("copy_to_prebuf", QEL_LC_FILE, __LINE__, __func__);
                }
            }
            first_window();
            if (!bn_gather_words_consttime(&tmp, uw, table, static_cast<std::size_t>(wvalue))) goto err;
            while (bits >= 0) {
                wvalue = 0;
                for (int i = 0; i < 5; i++, bits--) {
                    if (!BN_mod_mul_montgomery(&tmp, &tmp, &tmp, mont, ctx)) goto err;
                    wvalue = (wvalue << 1) | BN_is_bit_set(p, bits);
                }
                if (!bn_gather_words_consttime(&am, uw, table, static_cast<std::size_t>(wvalue)) ||
                    !BN_mod_mul_montgomery(&tmp, &tmp, &am, mont, ctx)) {
                    goto err;
                }
            }
        }

        // The kernels and gathers write tmp's words directly, so its width is set to all w words
        // before decoding.
        tmp.width = w;
        if (!bn_mont_decode(r, &tmp, mont, ctx)) goto err;
    }
    ok = 1;

err:
    // A heap buffer is released; a buffer inside storage is wiped, and storage itself is wiped on
    // every exit.
    if (powerbuf != nullptr) {
        if (heap != nullptr) {
            OPENSSL_free(heap);
        } else {
            mem_cleanse(powerbuf, powerbuf_len);
        }
    }
    mem_cleanse(storage, sizeof(storage));
    bn_mont_ctx_free(created);
    BN_STACK_pop(ctx);
    return ok;
}

namespace {

bool dual_ifma_shape(const bignum* a1, const bignum* p1, const bignum* m1, const bignum* a2, const bignum* p2,
                     const bignum* m2) {
    const int w = a1->width;
    // The IFMA pair needs base 1, both exponents and base 2 to share one width of 16, 24 or 32
    // words, and both moduli to fill exactly that many bits.
    if (w != 16 && w != 24 && w != 32) return false;
    if (p1->width != w || a2->width != w || p2->width != w) return false;
    const unsigned bits = static_cast<unsigned>(w) * BN_BITS2;
    return BN_num_bits(m1) == bits && BN_num_bits(m2) == bits;
}

}  // namespace

namespace {

// Both halves in the AVX-512 IFMA kernels, for operands `dual_ifma_shape` admits.
int mod_exp_dual_ifma(bignum* r1, const bignum* a1, const bignum* p1, const bignum* m1, const bn_mont_ctx* mont1,
                      bignum* r2, const bignum* a2, const bignum* p2, const bignum* m2, const bn_mont_ctx* mont2,
                      BN_CTX*) {
    const int w = a1->width;
    // r1 and r2 are grown to w words before any operand is checked.
    if (!bn_grow_words(r1, static_cast<std::size_t>(w)) || !bn_grow_words(r2, static_cast<std::size_t>(w))) return 0;
    if (mont1 == nullptr || mont2 == nullptr) return 0;
    if (!check_exp_operands(a1, m1) || !check_exp_operands(a2, m2)) return 0;
    // One call computes both results; the widths and signs below are set whatever it returns.
    const int ok = rsaz_mod_exp_x2_ifma256(r1->d, a1->d, p1->d, mont1->N.d, mont1->RR.d, mont1->n0[0], r2->d, a2->d,
                                           p2->d, mont2->N.d, mont2->RR.d, mont2->n0[0], w * BN_BITS2);
    r1->width = w;
    r1->neg = 0;
    r2->width = w;
    r2->neg = 0;
    return ok;
}

int mod_exp_dual_two_single(bignum* r1, const bignum* a1, const bignum* p1, const bignum* m1, const bn_mont_ctx* mont1,
                            bignum* r2, const bignum* a2, const bignum* p2, const bignum* m2, const bn_mont_ctx* mont2,
                            BN_CTX* ctx) {
    // Both halves always run, so a failure of one does not change the timing of the other.
    const int ok1 = BN_mod_exp_mont_consttime(r1, a1, p1, m1, ctx, mont1);
    const int ok2 = BN_mod_exp_mont_consttime(r2, a2, p2, m2, ctx, mont2);
    return ok1 & ok2;
}

}  // namespace

// Falls back to two single constant-time calls whenever a processor feature or a shape test fails.
cpu::choice<bn_mod_exp_dual_fn> bn_mod_exp_dual_choose(const bignum* a1, const bignum* p1, const bignum* m1,
                                                       const bignum* a2, const bignum* p2, const bignum* m2) {
    if (has_ifma() && dual_ifma_shape(a1, p1, m1, a2, p2, m2)) {
        return {mod_exp_dual_ifma, "ifma"};
    }
    return {mod_exp_dual_two_single, "two_single"};
}

int bn_mod_exp_consttime_dual(bignum* r1, const bignum* a1, const bignum* p1, const bignum* m1,
                              const bn_mont_ctx* mont1, bignum* r2, const bignum* a2, const bignum* p2,
                              const bignum* m2, const bn_mont_ctx* mont2, BN_CTX* ctx) {
    return bn_mod_exp_dual_choose(a1, p1, m1, a2, p2, m2).impl(r1, a1, p1, m1, mont1, r2, a2, p2, m2, mont2, ctx);
}

void bn_mod_exp_mont_small(bn_word* r, const bn_word* a, std::size_t num, const bn_word* p, std::size_t num_p,
                           const bn_mont_ctx* mont) {
    // Aborts unless the modulus has exactly num words and num is at most 9, the size of the fixed
    // buffers. num_p must also stay below 2^58 words, so the bit count below cannot overflow.
    if (num != static_cast<std::size_t>(mont->N.width) || num > 9 || num_p > (std::size_t{1} << 58) - 1) std::abort();
    QEL_LC_ASSERT(BN_is_odd(&mont->N));

    std::size_t top = num_p;
    while (top > 0 && p[top - 1] == 0) top--;
    if (top == 0) {
        // One in Montgomery form.
        bn_mont_decode_small(r, num, mont->RR.d, num, mont);
        return;
    }
    // With 64-bit words and p = {x, 5}: top = 2, so bits = 64 + 3 = 67.
    const std::size_t bits = BN_BITS2 * (top - 1) + static_cast<std::size_t>(bn_word_bit_length(p[top - 1]));
    // At most 16 table entries fit, so the window stops at 5 bits.
    int window = 1;
    // 67 bits gives a three-bit window and 4 table entries. The largest window, five bits, needs
    // 16 entries, the rows of val.
    if (bits > 239) {
        window = 5;
    } else if (bits > 79) {
        window = 4;
    } else if (bits > 23) {
        window = 3;
    }

    constexpr std::size_t STRIDE = 9;
    bn_word val[16][STRIDE];
    bn_word d[STRIDE];
    // a enters and r leaves in the same form; nothing here encodes or decodes.
    std::memcpy(val[0], a, num * sizeof(bn_word));
    if (window > 1) {
        bn_mont_mul_words(d, a, a, num, mont);
        for (int i = 1; i < (1 << (window - 1)); i++) bn_mont_mul_words(val[i], val[i - 1], d, num, mont);
    }

    // Every callback returns true, so the walk's result is not checked.
    sliding_window_walk(
        bits, window, [&](std::size_t n) { return bn_words_is_bit_set(p, num_p, n) != 0; },
        [&](std::size_t i) {
            std::memcpy(r, val[i], num * sizeof(bn_word));
            return true;
        },
        [&] {
            bn_mont_mul_words(r, r, r, num, mont);
            return true;
        },
        [&](std::size_t i) {
            bn_mont_mul_words(r, r, val[i], num, mont);
            return true;
        });
    mem_cleanse(val, sizeof(val));
    mem_cleanse(d, sizeof(d));
}

// r = a^(p - 2) mod p, which is the inverse of a nonzero a modulo a prime p by Fermat's little
// theorem.
void bn_words_mod_inverse_prime(bn_word* r, const bn_word* a, std::size_t num, const bn_mont_ctx* mont) {
    if (num != static_cast<std::size_t>(mont->N.width) || num > 9) std::abort();
    bn_word p_minus_two[9];
    std::memcpy(p_minus_two, mont->N.d, num * sizeof(bn_word));
    // Subtracts 2 word by word with borrow; a low word of 1 becomes the largest word value and
    // borrows 1 from the next word.
    bn_word borrow = 2;
    for (std::size_t i = 0; i < num; i++) {
        const bn_word word = p_minus_two[i];
        p_minus_two[i] = word - borrow;
        borrow = word < borrow ? 1 : 0;
    }
    bn_mod_exp_mont_small(r, a, num, p_minus_two, num, mont);
}

// When no context is given, the one built here comes from bn_mont_ctx_create rather than the
// constant-time constructor.
int bn_mod_exp_pair_product(bignum* r, const bignum* a1, const bignum* p1, const bignum* a2, const bignum* p2,
                            const bignum* m, BN_CTX* ctx, const bn_mont_ctx* mont) {
    int ok = 0;
    bn_mont_ctx* created = nullptr;
    bn_ctx_start(ctx);
    bignum* t = bn_ctx_get(ctx);
    if (t == nullptr) goto err;
    if (mont == nullptr) {
        mont = created = bn_mont_ctx_create(m, ctx);
        if (mont == nullptr) goto err;
    }
    // a1^p1 * R * a2^p2 * R^-1 = a1^p1 * a2^p2 (mod m).
    if (!BN_mod_exp_mont(r, a1, p1, m, ctx, mont) || !BN_mod_exp_mont(t, a2, p2, m, ctx, mont) ||
        !bn_mont_encode(r, r, mont, ctx) || !BN_mod_mul_montgomery(r, r, t, mont, ctx)) {
        goto err;
    }
    ok = 1;

err:
    bn_mont_ctx_free(created);
    BN_STACK_pop(ctx);
    return ok;
}

// Inverse modulo a prime p, computed as a^(p - 2) with the sliding-window BN_mod_exp_mont; e holds
// p - 2 in a ctx temporary.
int bn_mod_inverse_prime_public(bignum* r, const bignum* a, const bignum* p, BN_CTX* ctx, const bn_mont_ctx* mont) {
    int ok = 0;
    bn_ctx_start(ctx);
    bignum* e = bn_ctx_get(ctx);
    if (e != nullptr && bn_copy(e, p) != nullptr && bn_sub_word(e, 2)) ok = BN_mod_exp_mont(r, a, e, p, ctx, mont);
    BN_STACK_pop(ctx);
    return ok;
}

}  // namespace qel::lc
