// Trial division, Miller-Rabin rounds, progress callbacks, random ranges, primality tests and
// prime generation.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "crypto/err/err.h"
#include "crypto/fipsmodule/bn/tests/bn_test_util.h"
#include "crypto/fipsmodule/evp/pkey_ctx.h"
#include "crypto/test_support/oracle.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/bn.h"

namespace qel::lc {
namespace {

using namespace bn_test;

// Tests the prime-related big-number routines: trial division by small primes, Miller-Rabin set-up
// and single rounds, progress-callback plumbing, random numbers in ranges and of given bit
// lengths, primality verdicts and prime generation. Verdicts are checked against hand-picked
// cases, a list of small primes built by the file itself, an external reference oracle and, when a
// vector directory is configured, Wycheproof vectors. Every test shares a fixture that clears the
// error queue before it runs and owns a scratch context. The Miller-Rabin tests open a context
// frame before set-up and pop it once the state is no longer used. Error checks read the reason of
// the newest queued code.
int newest_reason() { return err_reason(err_peek_newest_code()); }

// Builds a fresh number holding one word; the result of bn_set_word is not checked.
bn_ptr from_word(bn_word w) {
    bn_ptr bn = new_bn();
    bn_set_word(bn.get(), w);
    return bn;
}

// Trial division by the primes found so far, stopping once p * p passes n. For n = 9, p = 2 gives
// 4 <= 9 and 9 % 2 != 0, then p = 3 gives 9 <= 9 and 9 % 3 == 0, so 9 is rejected.
std::vector<unsigned> first_primes(std::size_t count) {
    std::vector<unsigned> primes;
    for (unsigned n = 2; primes.size() < count; n++) {
        bool prime = true;
        for (unsigned p : primes) {
            if (p * p > n) break;
            if (n % p == 0) {
                prime = false;
                break;
            }
        }
        if (prime) primes.push_back(n);
    }
    return primes;
}

// The queue is cleared in SetUp so that newest_reason sees only errors raised by the running test.
// m_ctx is a fresh scratch context for each test.
class Primes : public ::testing::Test {
protected:
    void SetUp() override { err_clear_queue(); }
    ctx_ptr m_ctx{bn_ctx_new()};
};

TEST_F(Primes, SmallPrimeFactors) {
    const struct {
        bn_word value;
        int has_factor;
    } cases[] = {
        {3, 0}, {5, 0}, {8161, 0}, {9, 1}, {15, 1}, {3 * 8161, 1}, {8171ULL * 8179ULL, 0}, {3671ULL * 3673ULL, 1},
    };
    // 8171 * 8179 has no factor the trial set reaches, so it reports 0. The factor 3671 lies below
    // 3673, which the next test shows is left out for narrow candidates, so 3671 * 3673 reports 1
    // even at one word.
    for (const auto& c : cases) EXPECT_EQ(bn_has_small_prime_factor(from_word(c.value).get()), c.has_factor) << c.value;
}

TEST_F(Primes, TrialDivisionCoversMorePrimesForWideCandidates) {
    // 3673 is the 512th odd prime: tried only for candidates wider than 16 words.
    bn_ptr power = from_word(1);
    // log2(3673) is about 11.84, so 80 factors give about 947 bits, which is 15 words. The value's
    // only prime factor is 3673.
    for (int i = 0; i < 80; i++) bn_mul_by_word(power.get(), 3673);
    ASSERT_LE(power->width, 16);
    // The value does not change, only the word count. At 16 words the trial set stops short of
    // 3673, and at 17 it includes it, so the verdict depends on width alone.
    ASSERT_TRUE(bn_adjust_width(power.get(), 16));
    EXPECT_EQ(bn_has_small_prime_factor(power.get()), 0);
    ASSERT_TRUE(bn_adjust_width(power.get(), 17));
    EXPECT_EQ(bn_has_small_prime_factor(power.get()), 1);
}

TEST_F(Primes, MillerRabinSetup) {
    bn_ptr w = from_word(13);
    mont_ptr mont(bn_mont_ctx_create(w.get(), m_ctx.get()));
    // The state is set up inside this frame, and the frame is popped only after the checks on the
    // state.
    bn_ctx_start(m_ctx.get());
    bn_miller_rabin_state state{};
    ASSERT_TRUE(bn_miller_rabin_setup(&state, mont.get(), m_ctx.get()));
    // 13 - 1 = 12 = 2^2 * 3, so the odd part m is 3, the power of two a is 2 and 13 needs 4 bits.
    EXPECT_TRUE(bn_equals_word(state.w1, 12));
    EXPECT_TRUE(bn_equals_word(state.m, 3));
    EXPECT_EQ(state.a, 2);
    EXPECT_EQ(state.w_bits, 4);
    BN_STACK_pop(m_ctx.get());
}

TEST_F(Primes, MillerRabinRounds) {
    const struct {
        bn_word w, b;
        int possibly_prime;
    } cases[] = {
        {13, 2, 1},   {341, 3, 0},
        {561, 2, 0},  {2047, 2, 1 /* 2 is a strong liar for 23 * 89 */},
        {2047, 3, 0}, {0xffffffff00000001, 7, 1},
    };
    for (const auto& c : cases) {
        bn_ptr w = from_word(c.w), b = from_word(c.b);
        mont_ptr mont(bn_mont_ctx_create(w.get(), m_ctx.get()));
        bn_ctx_start(m_ctx.get());
        bn_miller_rabin_state state{};
        ASSERT_TRUE(bn_miller_rabin_setup(&state, mont.get(), m_ctx.get()));
        // Starts at -1 so the check also shows that the round wrote a verdict.
        int possibly_prime = -1;
        ASSERT_TRUE(bn_miller_rabin_round(&state, &possibly_prime, b.get(), mont.get(), m_ctx.get()));
        EXPECT_EQ(possibly_prime, c.possibly_prime) << c.w << " base " << c.b;
        BN_STACK_pop(m_ctx.get());
    }
}

// A callback that always asks the caller to stop.
int returns_zero(int, int, bn_progress_cb*) { return 0; }

// Counts reports per event number in the vector passed as the argument. at() throws on an event
// beyond the vector's size instead of writing past it.
int count_events(int event, int, bn_progress_cb* cb) {
    auto* counts = static_cast<std::vector<int>*>(bn_progress_cb_arg(cb));
    counts->at(static_cast<std::size_t>(event))++;
    return 1;
}

TEST_F(Primes, ProgressCallbacks) {
    // With no callback object the call reports 1, meaning carry on.
    EXPECT_EQ(bn_progress_cb_call(nullptr, 0, 0), 1);
    bn_progress_cb* cb = bn_progress_cb_new();
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(bn_progress_cb_call(cb, 0, 0), 0);  // kind 0: not set up
    int arg = 0;
    bn_progress_cb_set(cb, returns_zero, &arg);
    EXPECT_EQ(bn_progress_cb_arg(cb), &arg);
    EXPECT_EQ(bn_progress_cb_call(cb, 0, 0), 0);
    // With this kind the callback's zero is ignored and the call still returns 1.
    cb->kind = BN_PROGRESS_RESULT_IGNORED;
    EXPECT_EQ(bn_progress_cb_call(cb, 0, 0), 1);
    bn_progress_cb_free(cb);
    // Freeing nullptr must be accepted.
    bn_progress_cb_free(nullptr);
}

// A key-operation context's progress callback that keeps every report it sees.
std::vector<std::pair<int, int>> g_key_ctx_reports;
// Reports 1 (continue) for the first two reports and 0 on the third. After the third push the size
// is 3, which is not below 3.
int record_key_ctx_progress(EVP_PKEY_CTX* ctx) {
    g_key_ctx_reports.emplace_back(ctx->progress_event, ctx->progress_count);
    return g_key_ctx_reports.size() < 3 ? 1 : 0;
}

TEST_F(Primes, ProgressReachesAKeyOperationContext) {
    EVP_PKEY_CTX key_ctx{};
    key_ctx.progress_callback = record_key_ctx_progress;
    bn_progress_cb* cb = bn_progress_cb_new();
    ASSERT_NE(cb, nullptr);
    bn_progress_cb_set(cb, bn_progress_to_key_ctx, &key_ctx);
    g_key_ctx_reports.clear();
    // Each call forwards through bn_progress_to_key_ctx, which leaves the event and count in the
    // context before it runs its callback.
    EXPECT_EQ(bn_progress_cb_call(cb, 0, 7), 1);
    EXPECT_EQ(bn_progress_cb_call(cb, 1, 2), 1);
    EXPECT_EQ(key_ctx.progress_event, 1);
    EXPECT_EQ(key_ctx.progress_count, 2);
    // The context's answer is the record's: its third report asks generation to stop.
    bn_ptr r = new_bn();
    EXPECT_FALSE(bn_generate_prime(r.get(), 64, 0, nullptr, nullptr, cb));
    // The third entry is read back from the context after generation, so it holds whatever event
    // generation reported last.
    EXPECT_EQ(g_key_ctx_reports,
              (std::vector<std::pair<int, int>>{{0, 7}, {1, 2}, {key_ctx.progress_event, key_ctx.progress_count}}));
    bn_progress_cb_free(cb);
}

TEST_F(Primes, DefaultRoundCounts) {
    // Each pair sits on a side of a threshold: at least 3747 bits give 3 rounds, 1345 to 3746 give
    // 4, 476 to 1344 give 5, 400 to 475 give 6, 347 to 399 give 7, 308 to 346 give 8, 55 to 307
    // give 27, and 54 gives 34.
    const std::pair<int, int> cases[] = {{3747, 3}, {3746, 4}, {1345, 4}, {1344, 5}, {476, 5},  {475, 6}, {400, 6},
                                         {399, 7},  {347, 7},  {346, 8},  {308, 8},  {307, 27}, {55, 27}, {54, 34}};
    for (const auto& [bits, rounds] : cases) EXPECT_EQ(bn_default_miller_rabin_rounds(bits), rounds) << bits;
}

TEST_F(Primes, RandomInRange) {
    bn_ptr r = new_bn();
    bn_ptr one = from_word(1), two = from_word(2);
    // The range [1, 1) is empty, so the call fails with INVALID_RANGE.
    EXPECT_FALSE(bn_words_rand_in_range(r.get(), 1, one.get()));
    EXPECT_EQ(newest_reason(), bn_reason::INVALID_RANGE);
    bn_ptr zero = new_bn();
    EXPECT_FALSE(bn_words_rand_in_range(r.get(), 0, zero.get()));
    for (int i = 0; i < 20; i++) {
        // The range [1, 2) holds only 1.
        ASSERT_TRUE(bn_words_rand_in_range(r.get(), 1, two.get()));
        EXPECT_TRUE(bn_equals_word(r.get(), 1));
    }
    // A wide bound with zero top words: the values stay below it and keep its width.
    bn_ptr bound = from_hex("10000000000000003");
    // 0x10000000000000003 needs 65 bits, so 2 words, and is padded to 4 here.
    ASSERT_TRUE(bn_adjust_width(bound.get(), 4));
    for (int i = 0; i < 50; i++) {
        ASSERT_TRUE(bn_words_rand_in_range(r.get(), 5, bound.get()));
        EXPECT_EQ(r->width, 4);
        EXPECT_LT(BN_cmp(r.get(), bound.get()), 0);
        EXPECT_GE(bn_cmp_word(r.get(), 5), 0);
    }
}

TEST_F(Primes, SecretRangeAdjustsOutOfRangeDraws) {
    for (int k : {2, 17, 62}) {
        // The range is [2, 2^k + 1). For k = 2 it is [2, 5), and an adjusted draw must be below 4
        // with bit 1 set, so it is 2 or 3.
        bn_ptr max = from_word((bn_word{1} << k) + 1);
        bn_ptr r = new_bn();
        int uniform = 0, adjusted = 0;
        for (int i = 0; i < 200; i++) {
            int is_uniform = -1;
            // is_uniform starts at -1 so each draw shows that the flag was written.
            ASSERT_TRUE(bn_rand_secret_range(r.get(), &is_uniform, 2, max.get()));
            ASSERT_GE(bn_cmp_word(r.get(), 2), 0);
            ASSERT_LT(BN_cmp(r.get(), max.get()), 0);
            if (is_uniform) {
                uniform++;
            } else {
                adjusted++;
                EXPECT_LT(r->d[0], bn_word{1} << k);
                EXPECT_EQ(r->d[0] & 2, 2u);
            }
        }
        // About half of the draws of k + 1 bits exceed 2^k + 1.
        EXPECT_GT(uniform, 0) << k;
        EXPECT_GT(adjusted, 0) << k;
    }
    bn_ptr r = new_bn();
    int is_uniform = 0;
    bn_ptr small = from_word(9);  // mask 15: min_inclusive above 7 cannot be adjusted into range
    EXPECT_FALSE(bn_rand_secret_range(r.get(), &is_uniform, 8, small.get()));
    EXPECT_EQ(newest_reason(), bn_reason::INVALID_RANGE);
}

TEST_F(Primes, RandomBits) {
    bn_ptr r = new_bn();
    for (int i = 0; i < 20; i++) {
        // With top = 1 the two highest bits are set, so bits 63 and 62 give d[0] >> 62 == 3. With
        // bottom = 1 the value is odd.
        ASSERT_TRUE(bn_rand_bits(r.get(), 64, 1, 1));
        EXPECT_EQ(r->width, 1);
        EXPECT_EQ(r->d[0] >> 62, 3u);
        EXPECT_EQ(r->d[0] & 1, 1u);
        // At 65 bits, top = 1 sets bit 64 (d[1] == 1) and bit 63.
        ASSERT_TRUE(bn_rand_bits(r.get(), 65, 1, 0));
        EXPECT_EQ(r->width, 2);
        EXPECT_EQ(r->d[1], 1u);
        EXPECT_EQ(r->d[0] >> 63, 1u);
        // With one bit only one top bit can be set, so the value is 1.
        ASSERT_TRUE(bn_rand_bits(r.get(), 1, 1, 0));
        EXPECT_TRUE(bn_equals_word(r.get(), 1));
        // top = -1 asks for no top bit, so the length is at most 130 bits. With top = 0 the next
        // call still gives exactly 100 bits.
        ASSERT_TRUE(bn_rand_bits(r.get(), 130, -1, 0));
        EXPECT_LE(BN_num_bits(r.get()), 130u);
        ASSERT_TRUE(bn_pseudo_rand_bits(r.get(), 100, 0, 1));
        EXPECT_EQ(BN_num_bits(r.get()), 100u);
    }
    // Zero bits give zero, even with bottom = 1.
    ASSERT_TRUE(bn_rand_bits(r.get(), 0, 0, 1));
    EXPECT_TRUE(BN_is_zero(r.get()));
    EXPECT_FALSE(bn_rand_bits(nullptr, 8, 0, 0));
    // A top above 1 or a bottom above 1 is refused with WRONG_STATE.
    EXPECT_FALSE(bn_rand_bits(r.get(), 8, 2, 0));
    EXPECT_EQ(newest_reason(), reason::WRONG_STATE);
    EXPECT_FALSE(bn_rand_bits(r.get(), 8, 0, 2));
    EXPECT_EQ(newest_reason(), reason::WRONG_STATE);
    EXPECT_FALSE(bn_rand_bits(r.get(), 0x7fffffc1, 0, 0));
    EXPECT_EQ(newest_reason(), bn_reason::BIGNUM_TOO_LONG);
}

TEST_F(Primes, SmallValuesAndTablePrimes) {
    int verdict = -1;
    // 561 and 1105 are Carmichael numbers. Each value is tested with trial division and a context,
    // then without either.
    for (bn_word w : {0, 1, 4, 9, 15, 561, 1105}) {
        ASSERT_TRUE(BN_primality_test(&verdict, from_word(w).get(), 0, m_ctx.get(), 1, nullptr));
        EXPECT_EQ(verdict, 0) << w;
        ASSERT_TRUE(BN_primality_test(&verdict, from_word(w).get(), 0, nullptr, 0, nullptr));
        EXPECT_EQ(verdict, 0) << w;
    }
    for (unsigned p : first_primes(1024)) {
        ASSERT_TRUE(BN_primality_test(&verdict, from_word(p).get(), 0, m_ctx.get(), 1, nullptr));
        EXPECT_EQ(verdict, 1) << p;
    }
    // A negative value counts as not prime.
    bn_ptr negative = from_hex("-7");
    ASSERT_TRUE(BN_primality_test(&verdict, negative.get(), 0, m_ctx.get(), 1, nullptr));
    EXPECT_EQ(verdict, 0);
}

TEST_F(Primes, MatchesReferenceOnRandomOddNumbers) {
    // A fixed seed keeps the 300 values the same on every run.
    std::mt19937_64 rng(122);
    int primes = 0;
    for (int i = 0; i < 300; i++) {
        bn_ptr w = random_words(rng, 1 + static_cast<int>(rng() % 2), true);
        const bool expected = oracle::bn_is_prime(hex_of(w)).value();
        primes += expected;
        // i % 2 switches trial division on and off between iterations.
        EXPECT_EQ(bn_is_probable_prime(w.get(), 0, m_ctx.get(), static_cast<int>(i % 2), nullptr), expected ? 1 : 0)
            << hex_of(w);
        // The enhanced test refuses 3 and below (see EnhancedTest), so only larger values go to
        // it.
        if (bn_cmp_word(w.get(), 3) > 0) {
            int result = -1;
            ASSERT_TRUE(bn_enhanced_primality_test(&result, w.get(), 0, m_ctx.get(), nullptr));
            EXPECT_EQ(result == BN_PRIMALITY_PROBABLY_PRIME, expected) << hex_of(w);
        }
    }
    EXPECT_GT(primes, 0);
}

TEST_F(Primes, EnhancedTest) {
    int result = -1;
    for (const char* bad : {"0", "1", "3", "4", "10", "-5"}) {
        // Cleared each time so that newest_reason reports this call's error. The inputs are 0, 1,
        // 3, 4, 0x10 and -5.
        err_clear_queue();
        EXPECT_FALSE(bn_enhanced_primality_test(&result, from_hex(bad).get(), 0, m_ctx.get(), nullptr)) << bad;
        EXPECT_EQ(newest_reason(), bn_reason::INVALID_INPUT) << bad;
    }
    // 9 = 3^2: every base either shares the factor 3 or fails the Fermat test.
    ASSERT_TRUE(bn_enhanced_primality_test(&result, from_word(9).get(), 0, m_ctx.get(), nullptr));
    EXPECT_EQ(result, BN_PRIMALITY_COMPOSITE_WITH_FACTOR);
    // 5 * 7: bases drawn from [2, 34) quickly hit a multiple of 5 or 7 or prove compositeness.
    ASSERT_TRUE(bn_enhanced_primality_test(&result, from_word(35).get(), 0, m_ctx.get(), nullptr));
    EXPECT_NE(result, BN_PRIMALITY_PROBABLY_PRIME);
    // Two 64-bit primes: a random base almost never shares a factor, and the product is no power.
    bn_ptr p = from_hex("FFFFFFFFFFFFFFC5"), q = from_hex("FFFFFFFFFFFFFF43"), n = new_bn();
    ASSERT_TRUE(bn_multiply(n.get(), p.get(), q.get(), m_ctx.get()));
    ASSERT_TRUE(bn_enhanced_primality_test(&result, n.get(), 0, m_ctx.get(), nullptr));
    EXPECT_EQ(result, BN_PRIMALITY_COMPOSITE_NOT_POWER_OF_PRIME);
    ASSERT_TRUE(bn_enhanced_primality_test(&result, p.get(), 0, m_ctx.get(), nullptr));
    EXPECT_EQ(result, BN_PRIMALITY_PROBABLY_PRIME);
}

// Wycheproof's values are big-endian two's complement.
bn_ptr from_twos_complement(const test_vectors::bytes& raw) {
    bn_ptr bn(BN_bin2bn(raw.data(), raw.size(), nullptr));
    if (!raw.empty() && (raw[0] & 0x80) != 0) {
        bn_ptr modulus = new_bn();
        bn_set_one_bit(modulus.get(), static_cast<int>(raw.size() * 8));
        bn_sub(bn.get(), modulus.get(), bn.get());
        bn_set_sign(bn.get(), 1);
    }
    // BN_bin2bn keeps leading zero words (see Bin2bnKeepsLeadingZeroWords in bn_test.cpp), so the
    // width is trimmed here.
    bn_trim_width(bn.get());
    return bn;
}

TEST_F(Primes, WycheproofPrimality) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    std::ifstream in(*dir / "primality_test.json");
    ASSERT_TRUE(in);
    const auto doc = nlohmann::json::parse(in);
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            const bn_ptr w = from_twos_complement(test_vectors::from_hex(t["value"]));
            const int verdict = bn_is_probable_prime(w.get(), 0, m_ctx.get(), 1, nullptr);
            // Even a skipped case must not make the test return an error.
            ASSERT_NE(verdict, -1) << t["tcId"];
            if (t["result"] == "acceptable") continue;  // negatives of primes
            EXPECT_EQ(verdict == 1, t["result"] == "valid") << "tcId " << t["tcId"] << ": " << t["comment"];
            checked++;
        }
    }
    // Guards against a file that loads but yields few tests.
    EXPECT_GT(checked, 300);
}

TEST_F(Primes, GeneratesPrimes) {
    bn_ptr r = new_bn();
    std::vector<int> events(4);
    bn_progress_cb* cb = bn_progress_cb_new();
    bn_progress_cb_set(cb, count_events, &events);
    ASSERT_TRUE(bn_generate_prime(r.get(), 256, 0, nullptr, nullptr, cb));
    EXPECT_EQ(BN_num_bits(r.get()), 256u);
    // A 256-bit result with bit 254 also set shows that both top bits are set.
    EXPECT_TRUE(BN_is_bit_set(r.get(), 254));
    EXPECT_TRUE(oracle::bn_is_prime(hex_of(r)).value());
    EXPECT_GE(events[0], 1);
    EXPECT_GE(events[1], 16);  // at least 16 rounds of the accepted candidate

    // At 2 bits the top two bits are forced on, which leaves only 3.
    ASSERT_TRUE(bn_generate_prime(r.get(), 2, 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(bn_equals_word(r.get(), 3));

    // A remainder condition: r = 5 (mod 12).
    bn_ptr add = from_word(12), rem = from_word(5), t = new_bn();
    ASSERT_TRUE(bn_generate_prime(r.get(), 128, 0, add.get(), rem.get(), nullptr));
    // Only the remainder is asked for, so the quotient is passed as nullptr.
    ASSERT_TRUE(bn_div(nullptr, t.get(), r.get(), add.get(), m_ctx.get()));
    EXPECT_TRUE(bn_equals_word(t.get(), 5));
    EXPECT_TRUE(oracle::bn_is_prime(hex_of(r)).value());

    // Safe primes, also r = 23 (mod 24) as Diffie-Hellman with generator 2 asks.
    for (const bool with_add : {false, true}) {
        bn_ptr safe_add = from_word(24), safe_rem = from_word(23);
        ASSERT_TRUE(bn_generate_prime(r.get(), 64, 1, with_add ? safe_add.get() : nullptr,
                                      with_add ? safe_rem.get() : nullptr, nullptr));
        EXPECT_TRUE(oracle::bn_is_prime(hex_of(r)).value()) << hex_of(r);
        bn_ptr half = new_bn();
        // For odd r, shifting right by one gives (r - 1) / 2, which must also be prime for a safe
        // prime.
        bn_shift_right_one(half.get(), r.get());
        EXPECT_TRUE(oracle::bn_is_prime(hex_of(half)).value()) << hex_of(r);
        if (with_add) {
            ASSERT_TRUE(bn_div(nullptr, t.get(), r.get(), safe_add.get(), m_ctx.get()));
            EXPECT_TRUE(bn_equals_word(t.get(), 23));
        }
    }

    // A callback that says stop ends generation with no error recorded.
    bn_progress_cb_set(cb, returns_zero, nullptr);
    err_clear_queue();
    EXPECT_FALSE(bn_generate_prime(r.get(), 64, 0, nullptr, nullptr, cb));
    // The queue was cleared just before, so a zero code shows that the stop raised no error.
    EXPECT_EQ(err_peek_newest_code(), 0u);
    bn_progress_cb_free(cb);

    EXPECT_FALSE(bn_generate_prime(r.get(), 1, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(newest_reason(), bn_reason::BITS_TOO_SMALL);
    // A safe prime of 2 bits is refused with the same reason as any prime of 1 bit.
    EXPECT_FALSE(bn_generate_prime(r.get(), 2, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(newest_reason(), bn_reason::BITS_TOO_SMALL);
}

}  // namespace
}  // namespace qel::lc
