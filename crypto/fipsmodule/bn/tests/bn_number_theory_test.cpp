// GCD, inverses, the Jacobi symbol and square roots, against the reference on random inputs and
// on tables of edge cases.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/err/err.h"
#include "crypto/fipsmodule/bn/tests/bn_test_util.h"
#include "crypto/test_support/oracle.h"
#include "qel_lc/bn.h"

namespace qel::lc {
namespace {

using namespace bn_test;

// Reads the reason code of the newest error in the queue. Each test clears the queue first, so the
// reason belongs to the call under test and not to an earlier failure.
int newest_reason() { return err_reason(err_peek_newest_code()); }

// Every test starts with an empty error queue from SetUp, owns its own scratch context, and draws
// operands from a generator with a fixed seed, so a failing operand comes back on every run.
class NumberTheory : public ::testing::Test {
protected:
    void SetUp() override { err_clear_queue(); }
    ctx_ptr m_ctx{bn_ctx_new()};
    std::mt19937_64 m_rng{105};
};

// Sixty random pairs of zero to four words each. A width of zero is drawn too.
TEST_F(NumberTheory, GcdMatchesReference) {
    for (int i = 0; i < 60; i++) {
        // The remainder by 5 gives widths 0 to 4.
        const int wx = static_cast<int>(m_rng() % 5);
        const int wy = static_cast<int>(m_rng() % 5);
        bn_ptr x = random_words(m_rng, wx);
        bn_ptr y = random_words(m_rng, wy);
        // Shared factors, including powers of two, half of the time.
        if (i % 2 == 0 && wx > 0 && wy > 0) {
            // One random word shifted left by 0 to 69 bits multiplies both operands. The gcd then
            // gains that word's factors and up to 69 extra factors of two, which spread the powers
            // of two across a word boundary.
            bn_ptr common = random_words(m_rng, 1);
            bn_shift_left(common.get(), common.get(), static_cast<int>(m_rng() % 70));
            bn_multiply(x.get(), x.get(), common.get(), m_ctx.get());
            bn_multiply(y.get(), y.get(), common.get(), m_ctx.get());
        }
        bn_ptr r = new_bn();
        // The variable-time gcd must equal the reference gcd exactly, sign and all.
        ASSERT_TRUE(bn_gcd_full(r.get(), x.get(), y.get(), m_ctx.get()));
        EXPECT_EQ(hex_of(r), oracle::bn_gcd(hex_of(x), hex_of(y)).value()) << hex_of(x) << " " << hex_of(y);

        // The constant-time gcd returns the odd part of the gcd and reports the removed power of
        // two in shift. For the table case 2^64 and 8, the gcd is 8, which is 1 times 2^3, so
        // shift is 3.
        unsigned shift = 0;
        ASSERT_TRUE(bn_gcd_consttime(r.get(), &shift, x.get(), y.get(), m_ctx.get()));
        // The result width is the larger input width and does not depend on the values, which is
        // what keeps the running time free of the operands.
        EXPECT_EQ(r->width, std::max(x->width, y->width));
        // With the factors of two moved into shift, r is odd unless both inputs are zero.
        EXPECT_TRUE(BN_is_zero(r.get()) || BN_is_odd(r.get()));
    }
}

// Each row gives gcd, shift, coprimality and, where it is defined, the lcm. For example, 0xC and
// 0x12 are 12 and 18: their gcd 6 is 3 times 2^1, so shift is 1, and they are not coprime.
TEST_F(NumberTheory, GcdCoprimeAndLcmTable) {
    const struct {
        const char *x, *y, *gcd, *lcm;
        unsigned shift;
        int coprime;
    } cases[] = {
        {"0", "0", "0", nullptr, 0, 0},  // no lcm: the gcd is 0
        {"0", "6", "6", "0", 1, 0},
        {"1", "1", "1", "1", 0, 1},
        {"C", "12", "6", "24", 1, 0},    // 12, 18 -> 6 = 3 * 2, lcm 36
        {"23", "40", "1", "8C0", 0, 1},  // 35, 64
        {"10000000000000000", "8", "8", "10000000000000000", 3, 0},
        {"-C", "12", "6", nullptr, 1, 0},  // signs are ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.x) + ", " + c.y);
        bn_ptr x = from_hex(c.x), y = from_hex(c.y), r = new_bn();
        ASSERT_TRUE(bn_gcd_full(r.get(), x.get(), y.get(), m_ctx.get()));
        EXPECT_EQ(hex_of(r), c.gcd);
        // 99 can never be a correct shift for these rows, so a call that leaves shift unwritten
        // fails the check.
        unsigned shift = 99;
        ASSERT_TRUE(bn_gcd_consttime(r.get(), &shift, x.get(), y.get(), m_ctx.get()));
        EXPECT_EQ(shift, c.shift);
        // -1 is neither answer, so an unwritten flag is caught.
        int coprime = -1;
        ASSERT_TRUE(bn_coprime_consttime(&coprime, x.get(), y.get(), m_ctx.get()));
        EXPECT_EQ(coprime, c.coprime);
        // Rows with a null lcm skip the common multiple: the zero gcd and the negative operand.
        if (c.lcm != nullptr) {
            ASSERT_TRUE(bn_common_multiple_consttime(r.get(), x.get(), y.get(), m_ctx.get()));
            EXPECT_EQ(hex_of(r), c.lcm);
        }
    }
}

// Eighty rounds alternate odd and even moduli of one to six words. Odd moduli go through both
// inverses; even ones only through the constant-time one.
TEST_F(NumberTheory, InversesMatchReference) {
    for (int i = 0; i < 80; i++) {
        const int words = 1 + static_cast<int>(m_rng() % 6);
        const bool odd_modulus = i % 2 == 0;
        bn_ptr n = random_words(m_rng, words, odd_modulus);
        // Even rounds clear bit 0 to make the modulus even.
        if (!odd_modulus) n->d[0] &= ~bn_word{1};
        bn_ptr a = random_below(m_rng, n.get());
        if (!odd_modulus) a->d[0] |= 1;  // the constant-time inverse needs one odd operand
        // Rounds where a is not below n are skipped, because the edge-case table shows both
        // inverses refuse unreduced input.
        bn_trim_width(a.get());
        if (BN_ucmp(a.get(), n.get()) >= 0) continue;
        // The reference gives no value when a and n share a factor. Whether it has one decides
        // which result each call must give.
        const auto expected = oracle::bn_mod_inverse(hex_of(a), hex_of(n));
        SCOPED_TRACE(hex_of(a) + " mod " + hex_of(n));

        bn_ptr r = new_bn();
        // -1 is neither 0 nor 1, so the flag must be written on both success and failure.
        int no_inverse = -1;
        const int ok = bn_mod_inverse_consttime(r.get(), &no_inverse, a.get(), n.get(), m_ctx.get());
        ASSERT_EQ(ok != 0, expected.has_value());
        EXPECT_EQ(no_inverse, expected ? 0 : 1);
        if (expected) {
            // Only the constant-time result is trimmed before comparing; the variable-time result
            // is compared as returned.
            bn_trim_width(r.get());
            EXPECT_EQ(hex_of(r), *expected);
        }
        if (odd_modulus) {  // the variable-time inverse takes odd moduli only
            // Clearing the queue keeps errors from the constant-time call out of this call's
            // check.
            err_clear_queue();
            ASSERT_EQ(bn_mod_inverse_odd_vartime(r.get(), &no_inverse, a.get(), n.get(), m_ctx.get()) != 0,
                      expected.has_value());
            EXPECT_EQ(no_inverse, expected ? 0 : 1);
            if (expected) {
                EXPECT_EQ(hex_of(r), *expected);
            }
        }
    }
}

// 9 and 15 share the factor 3, so neither inverse exists. The flag and the NO_INVERSE reason tell
// this apart from a failure inside the call.
TEST_F(NumberTheory, InverseWithoutCoprimeOperands) {
    // gcd 3: no inverse, told apart from an internal failure.
    bn_ptr a = from_hex("9"), n = from_hex("F");
    bn_ptr r = new_bn();
    int no_inverse = 0;
    EXPECT_FALSE(bn_mod_inverse_consttime(r.get(), &no_inverse, a.get(), n.get(), m_ctx.get()));
    EXPECT_EQ(no_inverse, 1);
    EXPECT_EQ(newest_reason(), bn_reason::NO_INVERSE);
    no_inverse = 0;
    EXPECT_FALSE(bn_mod_inverse_odd_vartime(r.get(), &no_inverse, a.get(), n.get(), m_ctx.get()));
    EXPECT_EQ(no_inverse, 1);
    EXPECT_EQ(newest_reason(), bn_reason::NO_INVERSE);
}

// A reason of 0 means success with the listed result. 3 mod 8 is its own inverse because 9 = 1
// (mod 8), and 4 mod 7 gives 2 because 8 = 1 (mod 7). 0 mod 1 succeeds with 0, since every value
// is 0 modulo 1. For 2 mod 6, the constant-time call reports no inverse, while the variable-time
// call refuses the even modulus before looking. 5, -1 and 1 mod 1 are refused as not reduced, with
// the flag left at 0.
TEST_F(NumberTheory, InverseEdgeCases) {
    const struct {
        const char *a, *n;
        int consttime_reason;  // 0: success with `result`
        int vartime_reason;
        int no_inverse;
        const char* result;
    } cases[] = {
        {"0", "1", 0, 0, 0, "0"},
        {"0", "5", bn_reason::NO_INVERSE, bn_reason::NO_INVERSE, 1, nullptr},
        {"2", "6", bn_reason::NO_INVERSE, bn_reason::CALLED_WITH_EVEN_MODULUS, 1, nullptr},
        {"3", "8", 0, bn_reason::CALLED_WITH_EVEN_MODULUS, 0, "3"},
        {"1", "2", 0, bn_reason::CALLED_WITH_EVEN_MODULUS, 0, "1"},
        {"5", "5", bn_reason::INPUT_NOT_REDUCED, bn_reason::INPUT_NOT_REDUCED, 0, nullptr},
        {"-1", "5", bn_reason::INPUT_NOT_REDUCED, bn_reason::INPUT_NOT_REDUCED, 0, nullptr},
        {"1", "1", bn_reason::INPUT_NOT_REDUCED, bn_reason::INPUT_NOT_REDUCED, 0, nullptr},
        {"4", "7", 0, 0, 0, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " mod " + c.n);
        bn_ptr a = from_hex(c.a), n = from_hex(c.n), r = new_bn();
        // The failure rows expect the flag to be written, 1 or 0, so -1 would show an unwritten
        // flag.
        int no_inverse = -1;
        err_clear_queue();
        const int ok = bn_mod_inverse_consttime(r.get(), &no_inverse, a.get(), n.get(), m_ctx.get());
        EXPECT_EQ(ok, c.consttime_reason == 0);
        if (ok) {
            bn_trim_width(r.get());
            EXPECT_EQ(hex_of(r), c.result);
        } else {
            EXPECT_EQ(newest_reason(), c.consttime_reason);
            EXPECT_EQ(no_inverse, c.no_inverse);
        }
        err_clear_queue();
        // The same r and flag are reused here. Only the result and the reason are checked for the
        // variable-time call.
        const int vartime_ok = bn_mod_inverse_odd_vartime(r.get(), &no_inverse, a.get(), n.get(), m_ctx.get());
        EXPECT_EQ(vartime_ok, c.vartime_reason == 0);
        if (vartime_ok) {
            EXPECT_EQ(hex_of(r), c.result);
        } else {
            EXPECT_EQ(newest_reason(), c.vartime_reason);
        }
    }
}

// A null result makes the call allocate one, and the bn_ptr takes ownership of it. Negative and
// oversized inputs are reduced first, and even moduli are accepted. For 2 mod 4 no inverse exists,
// and a zero modulus returns null.
TEST_F(NumberTheory, GeneralInverseReducesAndAllocates) {
    const struct {
        const char *a, *n, *result;
    } cases[] = {
        {"-3", "7", "2"},   // -3 = 4 (mod 7), 4 * 2 = 8
        {"B", "7", "2"},    // 11 = 4 (mod 7)
        {"3", "10", "B"},   // even modulus: 3 * 11 = 33
        {"-5", "10", "3"},  // -5 = 11 (mod 16), 11 * 3 = 33
        {"2", "4", nullptr}, {"3", "0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " mod " + c.n);
        bn_ptr a = from_hex(c.a), n = from_hex(c.n);
        bn_ptr r(bn_mod_inverse_general(nullptr, a.get(), n.get(), m_ctx.get()));
        if (c.result == nullptr) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        bn_trim_width(r.get());
        EXPECT_EQ(hex_of(r), c.result);
    }
}

// Five random values below the prime, each inverted with a Montgomery context made once and
// compared with the reference inverse.
TEST_F(NumberTheory, FermatInverse) {
    bn_ptr p = from_hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001");  // the P-224 prime
    mont_ptr mont(bn_mont_ctx_create(p.get(), m_ctx.get()));
    ASSERT_NE(mont, nullptr);
    for (int i = 0; i < 5; i++) {
        bn_ptr a = random_below(m_rng, p.get());
        bn_ptr r = new_bn();
        ASSERT_TRUE(bn_mod_inverse_by_fermat(r.get(), a.get(), p.get(), m_ctx.get(), mont.get()));
        // Both values are trimmed so their hex forms carry no leading zero words.
        bn_trim_width(a.get());
        bn_trim_width(r.get());
        EXPECT_EQ(hex_of(r), oracle::bn_mod_inverse(hex_of(a), hex_of(p)).value());
    }
}

// One hundred rounds. The modulus b is odd and one to three words long.
TEST_F(NumberTheory, JacobiMatchesReference) {
    for (int i = 0; i < 100; i++) {
        bn_ptr b = random_words(m_rng, 1 + static_cast<int>(m_rng() % 3), true);
        // Every third round cuts b to one word below 2^12, with bit 0 set so it stays odd, which
        // gives small moduli with many shared factors.
        if (i % 3 == 0) {
            b->d[0] &= 0xfff;
            b->d[0] |= 1;
            b->width = 1;
        }
        // a is zero to three words long. Every fourth round makes it negative, and every fifth
        // multiplies it by b, so b divides a and the symbol must be 0.
        bn_ptr a = random_words(m_rng, static_cast<int>(m_rng() % 4));
        if (i % 4 == 1) bn_set_sign(a.get(), 1);
        if (i % 5 == 2) bn_multiply(a.get(), a.get(), b.get(), m_ctx.get());  // symbol 0
        const int symbol = bn_jacobi_symbol(a.get(), b.get(), m_ctx.get());
        // For an odd positive b the Kronecker symbol from the reference equals the Jacobi symbol.
        EXPECT_EQ(symbol, oracle::bn_kronecker(hex_of(a), hex_of(b)).value()) << hex_of(a) << " / " << hex_of(b);
    }
}

// A modulus of 1 gives 1 for any a. (2/7) is 1 and (2/3) is -1, since 7 = 7 and 3 = 3 (mod 8).
// (-1/3) is -1 and (-1/5) is 1, since 3 = 3 and 5 = 1 (mod 4). 0x1E over 0xF is 30 over 15, which
// share a factor, so the symbol is 0. An even or negative modulus returns -2 and queues the
// reason.
TEST_F(NumberTheory, JacobiEdgeCases) {
    const struct {
        const char *a, *b;
        int symbol;
        int reason;
    } cases[] = {
        {"0", "1", 1, 0},
        {"0", "3", 0, 0},
        {"5", "1", 1, 0},
        {"2", "7", 1, 0},
        {"2", "3", -1, 0},
        {"-1", "3", -1, 0},
        {"-1", "5", 1, 0},
        {"1E", "F", 0, 0},
        {"7", "0", -2, bn_reason::CALLED_WITH_EVEN_MODULUS},
        {"3", "8", -2, bn_reason::CALLED_WITH_EVEN_MODULUS},
        {"3", "-7", -2, bn_reason::NEGATIVE_NUMBER},
    };
    for (const auto& c : cases) {
        err_clear_queue();
        bn_ptr a = from_hex(c.a), b = from_hex(c.b);
        EXPECT_EQ(bn_jacobi_symbol(a.get(), b.get(), m_ctx.get()), c.symbol) << c.a << " / " << c.b;
        if (c.reason != 0) {
            EXPECT_EQ(newest_reason(), c.reason);
        }
    }
}

// Primes whose p - 1 has one, two and many factors of two, so every branch of the root runs.
const char* const kSqrtPrimes[] = {
    "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",                                  // 2^127 - 1: 3 mod 4
    "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED",  // 2^255 - 19: 5 mod 8
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",          // P-224: 2^96 | p - 1
    "11",                                                                // 17: 2^4 | p - 1
    "29",                                                                // 41: 2^3 | p - 1
    "FFFFFFFF00000001",                                                  // 2^32 | p - 1
};

// For each prime, six random x give a = x^2 mod p, whose returned root must square back to a.
TEST_F(NumberTheory, SquareRootsOfSquares) {
    for (const char* prime : kSqrtPrimes) {
        bn_ptr p = from_hex(prime);
        for (int i = 0; i < 6; i++) {
            bn_ptr x = random_below(m_rng, p.get());
            bn_ptr a = new_bn();
            ASSERT_TRUE(bn_mod_mul(a.get(), x.get(), x.get(), p.get(), m_ctx.get()));
            // A null output makes the call allocate the root.
            bn_ptr r(bn_mod_square_root(nullptr, a.get(), p.get(), m_ctx.get()));
            ASSERT_NE(r, nullptr) << hex_of(a) << " mod " << prime;
            bn_ptr check = new_bn();
            ASSERT_TRUE(bn_mod_mul(check.get(), r.get(), r.get(), p.get(), m_ctx.get()));
            EXPECT_EQ(hex_of(check), hex_of(a));
            // The reference picks one of the two roots too.
            const std::string root = oracle::bn_mod_sqrt(hex_of(a), prime).value();
            bn_ptr other = new_bn();
            // other is p - r, the second root. When r is 0 this gives p rather than 0, which is
            // why the zero case is checked on its own below.
            ASSERT_TRUE(bn_sub(other.get(), p.get(), r.get()));
            // r is trimmed only after p - r has been computed from it.
            bn_trim_width(r.get());
            EXPECT_TRUE(hex_of(r) == root || hex_of(other) == root || (BN_is_zero(r.get()) && root == "0"));
        }
    }
}

// Every branch of the root has to refuse a non-residue with NOT_A_SQUARE rather than return a
// wrong value.
TEST_F(NumberTheory, SquareRootOfNonResidueFails) {
    for (const char* prime : kSqrtPrimes) {
        bn_ptr p = from_hex(prime);
        // Find a non-residue by the reference's symbol.
        bn_ptr a = new_bn();
        // Candidates from 2 upward until the reference's symbol is -1, the smallest non-residue.
        for (bn_word candidate = 2;; candidate++) {
            bn_set_word(a.get(), candidate);
            if (oracle::bn_kronecker(hex_of(a), prime).value() == -1) break;
        }
        err_clear_queue();
        bn_ptr r(bn_mod_square_root(nullptr, a.get(), p.get(), m_ctx.get()));
        EXPECT_EQ(r, nullptr) << prime;
        EXPECT_EQ(newest_reason(), bn_reason::NOT_A_SQUARE) << prime;
    }
}

// A reason above 0 means failure with that reason; 0 means success with the listed root; -1 means
// success with a zero root. Modulo 2 the root is a's low bit: 3 gives 1 and 4 gives 0. 1 and 0xA
// (10) are refused as not prime.
TEST_F(NumberTheory, SquareRootEdgeCases) {
    const struct {
        const char *a, *p, *root;
        int reason;
    } cases[] = {
        {"0", "B", "0", 0},
        {"1", "B", "1", 0},
        {"3", "2", "1", 0},
        {"4", "2", "0", 0},
        {"16", "B", nullptr, -1},  // 22 = 0 (mod 11): root 0
        {"4", "1", nullptr, bn_reason::P_IS_NOT_PRIME},
        {"4", "A", nullptr, bn_reason::P_IS_NOT_PRIME},
        {"2", "21", nullptr, bn_reason::P_IS_NOT_PRIME},  // 33: the search for a non-residue meets 3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " mod " + c.p);
        err_clear_queue();
        bn_ptr a = from_hex(c.a), p = from_hex(c.p);
        // A preallocated output is passed in, so success has to hand back that same object rather
        // than a new one.
        bn_ptr reused = new_bn();
        bignum* r = bn_mod_square_root(reused.get(), a.get(), p.get(), m_ctx.get());
        if (c.reason > 0) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(newest_reason(), c.reason);
            continue;
        }
        ASSERT_EQ(r, reused.get());
        if (c.root != nullptr) {
            EXPECT_EQ(hex_of(reused), c.root);
        }
        if (c.reason == -1) {
            EXPECT_TRUE(BN_is_zero(r));
        }
    }
}

}  // namespace
}  // namespace qel::lc
