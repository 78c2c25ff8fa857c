// The RSA key object: its checks, the public and private operations with their input limits, the
// blinding cache (growth, refresh, fork) and the result check, key generation and the encodings.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "crypto/fipsmodule/rsa/internal.h"
#include "crypto/fipsmodule/rsa/tests/rsa_test_util.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc::testing {
namespace {

using test_vectors::from_hex;

// Allocates a bignum holding w. The caller frees it, and neither the allocation nor the set is
// checked.
bignum* number(bn_word w) {
    bignum* bn = bn_new();
    bn_set_word(bn, w);
    return bn;
}

// Gives 2^bit + 1, an odd number of exactly bit + 1 bits. For example, bit 2047 gives a 2048-bit
// odd modulus, and bit 33 gives a 34-bit exponent.
bignum* power_of_two_plus_one(int bit) {
    bignum* bn = bn_new();
    bn_set_one_bit(bn, bit);
    bn_add_word(bn, 1);
    return bn;
}

/** An RSA copy of the reference key of `bits`, with all of its components. */
RSA* reference_rsa(int bits) {
    // Same pattern as pss_key: the RSA object gets its own reference before the parsed wrapper is
    // freed, and the caller frees it with rsa_free.
    EVP_PKEY* key = parse_private(reference_key(bits));
    if (key == nullptr) return nullptr;
    RSA* rsa = rsa_of(key);
    rsa_add_ref(rsa);
    evp_pkey_free(key);
    return rsa;
}

/** A key holding copies of the chosen components of `from`. */
RSA* copy_components(const RSA* from, bool e, bool d, bool p, bool q, bool crt) {
    RSA* rsa = rsa_new();
    rsa->n = bn_dup(from->n);
    if (e) rsa->e = bn_dup(from->e);
    if (d) rsa->d = bn_dup(from->d);
    if (p) rsa->p = bn_dup(from->p);
    if (q) rsa->q = bn_dup(from->q);
    if (crt) {
        rsa->dmp1 = bn_dup(from->dmp1);
        rsa->dmq1 = bn_dup(from->dmq1);
        rsa->iqmp = bn_dup(from->iqmp);
    }
    return rsa;
}

// Writes bn big-endian, left-padded with zeros to len bytes, which is the fixed-width form the raw
// operations take.
bytes to_bytes(const bignum* bn, std::size_t len) {
    bytes out(len);
    bn_bn2bin_padded(out.data(), len, bn);
    return out;
}

/** The public operation with no padding: in^e mod n. */
bytes public_raw(RSA* rsa, const bytes& in) {
    bytes out(RSA_size(rsa));
    std::size_t len = 0;
    if (!rsa_public_decrypt(rsa, &len, out.data(), out.size(), in.data(), in.size(), RSA_NO_PADDING)) return {};
    return out;
}

// ---------------------------------------------------------------------------------------------
// Checks

TEST(RsaChecks, PublicPart) {
    // n and e come from factories, so each row builds fresh bignums that the key owns and rsa_free
    // releases.
    struct check_case {
        const char* name;
        std::function<bignum*()> n;
        std::function<bignum*()> e;
        int flags;
        int reason;  // 0: accepted
    };
    // An odd 2048-bit value that is not a product of two primes. Only the public-part check runs
    // on it.
    const auto n2048 = [] { return power_of_two_plus_one(2047); };
    // e = 2^33 + 1 has 34 bits and is refused unless RSA_FLAG_LARGE_PUBLIC_EXPONENT is set. Even
    // with the flag, e = 2^41 + 1 above n = 2^40 + 1 is refused. The size limit falls between a
    // 16384-bit n (2^16383 + 1, accepted) and a 16385-bit n.
    const check_case cases[] = {
        {"e = 3", n2048, [] { return number(3); }, 0, 0},
        {"e = 1", n2048, [] { return number(1); }, 0, rsa_reason::BAD_E_VALUE},
        {"even e", n2048, [] { return number(65536); }, 0, rsa_reason::BAD_E_VALUE},
        {"34-bit e", n2048, [] { return power_of_two_plus_one(33); }, 0, rsa_reason::BAD_E_VALUE},
        {"34-bit e, large exponents allowed", n2048, [] { return power_of_two_plus_one(33); },
         RSA_FLAG_LARGE_PUBLIC_EXPONENT, 0},
        {"e above n, large exponents allowed", [] { return power_of_two_plus_one(40); },
         [] { return power_of_two_plus_one(41); }, RSA_FLAG_LARGE_PUBLIC_EXPONENT, rsa_reason::BAD_E_VALUE},
        {"even n", [] { return number(1u << 20); }, [] { return number(3); }, 0, rsa_reason::BAD_RSA_PARAMETERS},
        {"16384-bit n", [] { return power_of_two_plus_one(16383); }, [] { return number(3); }, 0, 0},
        {"16385-bit n", [] { return power_of_two_plus_one(16384); }, [] { return number(3); }, 0,
         rsa_reason::MODULUS_TOO_LARGE},
    };
    for (const check_case& c : cases) {
        RSA* rsa = rsa_new();
        rsa->n = c.n();
        rsa->e = c.e();
        rsa->flags = c.flags;
        err_clear_queue();
        EXPECT_EQ(rsa_check_public_part(rsa), c.reason == 0 ? 1 : 0) << c.name;
        if (c.reason != 0) {
            EXPECT_EQ(err_peek_newest_code(), rsa_error(c.reason)) << c.name;
        }
        rsa_free(rsa);
    }
}

TEST(RsaChecks, ConsistencyOfShapesAndValues) {
    RSA* ref = reference_rsa(2048);
    ASSERT_NE(ref, nullptr);
    struct shape_case {
        const char* name;
        std::function<RSA*()> make;
        int reason;
    };
    // A public key (n, e) passes, and so do primes without CRT values. n with only d needs
    // RSA_FLAG_NO_PUBLIC_EXPONENT. A lone prime, or CRT values without iqmp, is refused as
    // BAD_RSA_PARAMETERS.
    const shape_case cases[] = {
        {"whole key", [&] { return copy_components(ref, true, true, true, true, true); }, 0},
        {"public key", [&] { return copy_components(ref, true, false, false, false, false); }, 0},
        {"n and d only", [&] { return copy_components(ref, false, true, false, false, false); },
         rsa_reason::VALUE_MISSING},
        {"n and d only, no public exponent expected",
         [&] {
             RSA* rsa = copy_components(ref, false, true, false, false, false);
             rsa->flags |= RSA_FLAG_NO_PUBLIC_EXPONENT;
             return rsa;
         },
         0},
        {"primes without CRT values", [&] { return copy_components(ref, true, true, true, true, false); }, 0},
        {"p without q", [&] { return copy_components(ref, true, true, true, false, false); },
         rsa_reason::BAD_RSA_PARAMETERS},
        {"dmp1 without iqmp",
         [&] {
             RSA* rsa = copy_components(ref, true, true, true, true, true);
             bignum_free(rsa->iqmp);
             rsa->iqmp = nullptr;
             return rsa;
         },
         rsa_reason::BAD_RSA_PARAMETERS},
        {"wrong iqmp",
         [&] {
             RSA* rsa = copy_components(ref, true, true, true, true, true);
             // The remaining rows keep the key's shape but change one value by a small amount, and
             // each expects the reason of the relation that value breaks.
             bn_add_word(rsa->iqmp, 1);
             return rsa;
         },
         rsa_reason::CRT_VALUES_INCORRECT},
        {"wrong dmq1",
         [&] {
             RSA* rsa = copy_components(ref, true, true, true, true, true);
             bn_add_word(rsa->dmq1, 2);
             return rsa;
         },
         rsa_reason::CRT_VALUES_INCORRECT},
        {"p * q != n",
         [&] {
             RSA* rsa = copy_components(ref, true, true, true, true, true);
             // q + 2 stays odd, so the only thing broken is n = p * q.
             bn_add_word(rsa->q, 2);
             return rsa;
         },
         rsa_reason::N_NOT_EQUAL_P_Q},
        {"wrong d",
         [&] {
             // This row has no CRT values, so the altered d is reported as D_E_NOT_CONGRUENT_TO_1.
             RSA* rsa = copy_components(ref, true, true, true, true, false);
             bn_add_word(rsa->d, 2);
             return rsa;
         },
         rsa_reason::D_E_NOT_CONGRUENT_TO_1},
    };
    for (const shape_case& c : cases) {
        RSA* rsa = c.make();
        err_clear_queue();
        EXPECT_EQ(rsa_check_consistency(rsa), c.reason == 0 ? 1 : 0) << c.name;
        if (c.reason != 0) {
            EXPECT_EQ(err_peek_newest_code(), rsa_error(c.reason)) << c.name;
        }
        rsa_free(rsa);
    }
    rsa_free(ref);
}

TEST(RsaChecks, Strict) {
    RSA* ref = reference_rsa(2048);
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(rsa_check_strict(ref));

    // A consistent key whose n has the small factor 751.
    RSA* small = rsa_new();
    // The key is built by hand: n = p * 751 and d = e^-1 mod lcm(p - 1, 750). It is consistent by
    // construction, and only the strict check reports the small factor.
    small->p = bn_dup(ref->p);
    small->q = number(751);
    small->e = number(65537);
    small->n = bn_new();
    BN_CTX* ctx = bn_ctx_new();
    bn_multiply(small->n, small->p, small->q, ctx);
    bignum* pm1 = bn_dup(small->p);
    bn_sub_word(pm1, 1);
    bignum* lcm = bn_new();
    bignum* qm1 = number(750);
    bn_common_multiple_consttime(lcm, pm1, qm1, ctx);
    bn_trim_width(lcm);
    small->d = bn_mod_inverse_general(nullptr, small->e, lcm, ctx);
    ASSERT_NE(small->d, nullptr);
    ASSERT_TRUE(rsa_check_consistency(small));
    err_clear_queue();
    EXPECT_FALSE(rsa_check_strict(small));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::PUBLIC_KEY_VALIDATION_FAILED));

    // e of 16 bits passes the public check but not the strict one.
    RSA* public_key = copy_components(ref, true, false, false, false, false);
    // 65535 is odd and passes the consistency check. Setting 65537 afterwards shows that only the
    // exponent decided the strict result.
    bn_set_word(public_key->e, 65535);
    EXPECT_TRUE(rsa_check_consistency(public_key));
    EXPECT_FALSE(rsa_check_strict(public_key));
    bn_set_word(public_key->e, 65537);
    EXPECT_TRUE(rsa_check_strict(public_key));
    for (RSA* rsa : {small, public_key, ref}) rsa_free(rsa);
    for (bignum* bn : {pm1, qm1, lcm}) bignum_free(bn);
    BN_CTX_free(ctx);
}

// ---------------------------------------------------------------------------------------------
// The public and private operations

TEST(RsaOperations, InputLimits) {
    RSA* rsa = reference_rsa(2048);
    ASSERT_NE(rsa, nullptr);
    const std::size_t k = RSA_size(rsa);
    bignum* n_minus = bn_dup(rsa->n);
    // A negative subtract selects the small literal, a positive one builds n - subtract, and 0
    // uses n itself.
    struct limit_case {
        const char* name;
        int subtract;  // input = n - subtract, or the small value below
        bn_word small;
        bool ok;
    };
    // The private operation takes only inputs from 2 to n - 2. Here 0, 1 and n - 1 are refused
    // with DATA_TOO_LARGE_FOR_MODULUS, the same as n.
    const limit_case cases[] = {
        {"0", -1, 0, false}, {"1", -1, 1, false}, {"n - 1", 1, 0, false},
        {"n", 0, 0, false},  {"2", -1, 2, true},  {"n - 2", 2, 0, true},
    };
    for (const limit_case& c : cases) {
        bignum* in = c.subtract < 0 ? number(c.small) : bn_dup(rsa->n);
        if (c.subtract > 0) bn_sub_word(in, static_cast<bn_word>(c.subtract));
        const bytes input = to_bytes(in, k);
        bytes out(k);
        err_clear_queue();
        const int ok = rsa_default_private_transform(rsa, out.data(), input.data(), k);
        EXPECT_EQ(ok, c.ok ? 1 : 0) << c.name;
        if (c.ok) {
            // Each accepted input must come back unchanged through the public operation.
            EXPECT_EQ(public_raw(rsa, out), input) << c.name;
        } else {
            EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::DATA_TOO_LARGE_FOR_MODULUS)) << c.name;
        }
        bignum_free(in);
    }
    // The public operation: n itself and a short input.
    const bytes n_bytes = to_bytes(rsa->n, k);
    bytes out(k);
    std::size_t out_len = 0;
    err_clear_queue();
    // n itself is refused for its value, and a k - 1 byte input for its length.
    EXPECT_FALSE(rsa_public_decrypt(rsa, &out_len, out.data(), k, n_bytes.data(), k, RSA_NO_PADDING));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::DATA_TOO_LARGE_FOR_MODULUS));
    EXPECT_FALSE(rsa_public_decrypt(rsa, &out_len, out.data(), k, n_bytes.data(), k - 1, RSA_NO_PADDING));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::DATA_LEN_NOT_EQUAL_TO_MOD_LEN));
    bignum_free(n_minus);
    rsa_free(rsa);
}

// Every shape of private key computes the same results; missing values are derived once.
TEST(RsaOperations, KeyShapesAgree) {
    RSA* ref = reference_rsa(2048);
    ASSERT_NE(ref, nullptr);
    const std::size_t k = RSA_size(ref);
    // A top byte of 1 keeps the input below any 2048-bit n, whose top byte is at least 0x80.
    bytes input(k, 0x33);
    input[0] = 0x01;
    bytes expected(k);
    ASSERT_TRUE(rsa_default_private_transform(ref, expected.data(), input.data(), k));
    EXPECT_EQ(public_raw(ref, expected), input);

    RSA* no_iqmp = copy_components(ref, true, true, true, true, true);
    bignum_free(no_iqmp->iqmp);
    no_iqmp->iqmp = nullptr;
    RSA* no_primes = copy_components(ref, true, true, false, false, false);
    RSA* no_e = copy_components(ref, false, true, false, false, false);
    no_e->flags |= RSA_FLAG_NO_PUBLIC_EXPONENT;
    // Each reduced key must give the same bytes as the full reference key.
    for (RSA* rsa : {no_iqmp, no_primes, no_e}) {
        bytes out(k);
        EXPECT_TRUE(rsa_default_private_transform(rsa, out.data(), input.data(), k));
        EXPECT_EQ(out, expected);
    }
    // The key without iqmp derives it during the operation, and the derived value must equal the
    // reference iqmp.
    ASSERT_NE(no_iqmp->iqmp, nullptr);
    EXPECT_EQ(BN_cmp(no_iqmp->iqmp, ref->iqmp), 0);
    // The key with only d caches Montgomery n and a padded d, but no prime Montgomery values
    // because it has no primes.
    EXPECT_NE(no_e->mont_n, nullptr);
    EXPECT_NE(no_e->d_padded, nullptr);
    EXPECT_EQ(no_e->p_mont, nullptr);
    EXPECT_EQ(no_e->num_blindings, 0u);  // no e: no blinding

    // Without the flag, a key without e cannot be blinded.
    RSA* no_e_unflagged = copy_components(ref, false, true, false, false, false);
    bytes out(k);
    err_clear_queue();
    // The unflagged key without e is refused with NO_PUBLIC_EXPONENT and gives no output.
    EXPECT_FALSE(rsa_default_private_transform(no_e_unflagged, out.data(), input.data(), k));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::NO_PUBLIC_EXPONENT));
    for (RSA* rsa : {no_iqmp, no_primes, no_e, no_e_unflagged, ref}) rsa_free(rsa);
}

// A key whose CRT values do not match d (never checked) fails at the check with e instead of
// handing out a result that would reveal a factor of n.
TEST(RsaOperations, ResultIsCheckedWithE) {
    RSA* ref = reference_rsa(2048);
    ASSERT_NE(ref, nullptr);
    RSA* broken = copy_components(ref, true, true, true, true, true);
    // dmp1 + 2 breaks the half of the CRT computation done modulo p. The key is never passed
    // through rsa_check_consistency first.
    bn_add_word(broken->dmp1, 2);
    const std::size_t k = RSA_size(ref);
    bytes input(k, 0x42);
    // A zero top byte keeps the input below n.
    input[0] = 0;
    bytes out(k);
    err_clear_queue();
    EXPECT_FALSE(rsa_default_private_transform(broken, out.data(), input.data(), k));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(reason::INTERNAL_ERROR));
    rsa_free(broken);
    rsa_free(ref);
}

// Keys load at minimal width (a prime's DER INTEGER carries a leading zero byte), so the CRT
// halves of a 2048-bit key are 16 words and take the dual IFMA kernel where the processor has it.
TEST(RsaOperations, LoadedKeysTakeTheDualKernel) {
    RSA* rsa = reference_rsa(2048);
    ASSERT_NE(rsa, nullptr);
    // 16 words of 64 bits each: 1024-bit primes stored at minimal width.
    EXPECT_EQ(rsa->p->width, 16);
    EXPECT_EQ(rsa->q->width, 16);
    BN_CTX* ctx = bn_ctx_new();
    ASSERT_TRUE(rsa_cache_private_values(rsa, ctx));
    // The IFMA kernel needs all five listed AVX-512 features. Without them, the expected choice is
    // two single exponentiations.
    const bool ifma = cpu::has(cpu::feature::avx512f, cpu::feature::avx512dq, cpu::feature::avx512ifma,
                               cpu::feature::avx512bw, cpu::feature::avx512vl);
    const auto choice =
        bn_mod_exp_dual_choose(rsa->p, rsa->dmq1_padded, &rsa->q_mont->N, rsa->p, rsa->dmp1_padded, &rsa->p_mont->N);
    EXPECT_STREQ(choice.name, ifma ? "ifma" : "two_single");
    BN_CTX_free(ctx);
    rsa_free(rsa);
}

// The public operation (verification, and the check of every private result) takes the IFMA row of
// the variable-time exponentiation where the processor has it, at every size that row serves.
TEST(RsaOperations, PublicOperationTakesTheIfmaRow) {
    const bool ifma = cpu::has(cpu::feature::avx512f, cpu::feature::avx512dq, cpu::feature::avx512ifma,
                               cpu::feature::avx512bw, cpu::feature::avx512vl);
    RSA* rsa = reference_rsa(2048);
    ASSERT_NE(rsa, nullptr);
    BN_CTX* ctx = bn_ctx_new();
    ASSERT_TRUE(rsa_cache_private_values(rsa, ctx));
    ASSERT_NE(rsa->mont_n, nullptr);
    // The choice takes only the width of n in words, which is why the cached Montgomery n must
    // exist before it is read.
    EXPECT_STREQ(bn_mod_exp_mont_choose(rsa->mont_n->N.width).name, ifma ? "ifma" : "sliding_window");
    BN_CTX_free(ctx);
    rsa_free(rsa);
}

// ---------------------------------------------------------------------------------------------
// The blinding cache

TEST(RsaBlinding, CacheGrowsByDoublingThenHandsOutOneOffRecords) {
    RSA* rsa = reference_rsa(2048);
    ASSERT_NE(rsa, nullptr);
    BN_CTX* ctx = bn_ctx_new();
    ASSERT_TRUE(rsa_cache_private_values(rsa, ctx));
    // Records are held rather than released, so each get must open the next index.
    std::vector<std::pair<blinding_record*, std::size_t>> held;
    for (std::size_t i = 0; i < MAX_BLINDINGS_PER_RSA; i++) {
        std::size_t index = 0;
        blinding_record* record = rsa_blinding_get(rsa, &index);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(index, i);
        held.emplace_back(record, index);
        // The cache grows by doubling. After the first get it holds 1 record, and by the third get
        // it holds 4 (1, 2, 4).
        if (i == 0) {
            EXPECT_EQ(rsa->num_blindings, 1u);
        }
        if (i == 2) {
            EXPECT_EQ(rsa->num_blindings, 4u);
        }
    }
    EXPECT_EQ(rsa->num_blindings, MAX_BLINDINGS_PER_RSA);
    std::size_t index = 0;
    // With every cached slot held, the next get still succeeds. It returns a one-off record marked
    // by index MAX_BLINDINGS_PER_RSA, outside the cache, and it is released under that index.
    blinding_record* one_off = rsa_blinding_get(rsa, &index);
    ASSERT_NE(one_off, nullptr);
    EXPECT_EQ(index, MAX_BLINDINGS_PER_RSA);
    rsa_blinding_release(rsa, one_off, index);
    // A released slot is the next one handed out.
    rsa_blinding_release(rsa, held[5].first, held[5].second);
    // The slot released last is handed out again with the same record and index.
    EXPECT_EQ(rsa_blinding_get(rsa, &index), held[5].first);
    EXPECT_EQ(index, 5u);
    for (auto& [record, i] : held) rsa_blinding_release(rsa, record, i);
    BN_CTX_free(ctx);
    rsa_free(rsa);
}

TEST(RsaBlinding, FreshFactorsOnFirstAndEvery32ndUse) {
    RSA* rsa = reference_rsa(2048);
    ASSERT_NE(rsa, nullptr);
    BN_CTX* ctx = bn_ctx_new();
    ASSERT_TRUE(rsa_cache_private_values(rsa, ctx));
    // A standalone record that is not taken from the key's cache, so its uses counter is driven
    // only by this loop.
    blinding_record* record = blinding_new();
    bignum* f = number(5);
    bignum* expected = bn_new();
    // The first apply draws a factor and leaves uses at 0.
    ASSERT_TRUE(blinding_apply(f, record, rsa->e, rsa->mont_n, ctx));
    EXPECT_EQ(record->uses, 0u);
    // Applies 2 to 32 each square the previous factor in Montgomery form. The 33rd apply draws
    // afresh and resets uses to 0, so one drawn factor serves 32 applies.
    for (int use = 2; use <= 33; use++) {
        // A copy is taken because the apply overwrites blind_factor, and the expected square must
        // come from the value before it.
        bignum* previous = bn_dup(record->blind_factor);
        ASSERT_TRUE(BN_mod_mul_montgomery(expected, previous, previous, rsa->mont_n, ctx));
        ASSERT_TRUE(blinding_apply(f, record, rsa->e, rsa->mont_n, ctx));
        if (use <= 32) {
            EXPECT_EQ(BN_cmp(record->blind_factor, expected), 0) << "use " << use << " only squares";
        } else {
            EXPECT_NE(BN_cmp(record->blind_factor, expected), 0) << "use 33 draws afresh";
            EXPECT_EQ(record->uses, 0u);
        }
        bignum_free(previous);
    }
    for (bignum* bn : {f, expected}) bignum_free(bn);
    blinding_free(record);
    BN_CTX_free(ctx);
    rsa_free(rsa);
}

// A child process never uses its parent's blinding values, even those of a record that another
// thread of the parent held at the fork.
TEST(RsaBlinding, ChildDrawsFreshFactors) {
    RSA* rsa = reference_rsa(2048);
    ASSERT_NE(rsa, nullptr);
    const std::size_t k = RSA_size(rsa);
    bytes input(k, 0x21);
    input[0] = 0;
    bytes out(k);
    // Two private operations run before the fork, so the parent's cached records have already been
    // used.
    ASSERT_TRUE(rsa_default_private_transform(rsa, out.data(), input.data(), k));
    ASSERT_TRUE(rsa_default_private_transform(rsa, out.data(), input.data(), k));
    // Hold slot 0 as another thread would across the fork.
    std::size_t index = 0;
    blinding_record* held = rsa_blinding_get(rsa, &index);
    ASSERT_EQ(index, 0u);
    // Copied before the fork so the child can compare its records with the parent's factor.
    bignum* parent_factor = bn_dup(held->blind_factor);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports only through its exit status, because its gtest expectations would not
    // reach the parent.
    if (pid == 0) {
        bytes child_out(k);
        const bool ok = rsa_default_private_transform(rsa, child_out.data(), input.data(), k) == 1;
        const bool same_result = child_out == out;
        // The record the child used holds a new draw, neither the parent's factor nor its square.
        BN_CTX* ctx = bn_ctx_new();
        bignum* squared = bn_new();
        // A record that merely squared the parent's factor would equal this value.
        BN_mod_mul_montgomery(squared, parent_factor, parent_factor, rsa->mont_n, ctx);
        int used = 0;
        bool fresh = true;
        for (std::uint64_t i = 0; i < rsa->num_blindings; i++) {
            const blinding_record* record = rsa->blinding_cache[i];
            // Records whose uses counter is 0 count as just drawn. The child needs at least one,
            // and none may equal the parent's factor or its square.
            if (record->uses != 0) continue;
            used++;
            fresh =
                fresh && BN_cmp(record->blind_factor, parent_factor) != 0 && BN_cmp(record->blind_factor, squared) != 0;
        }
        fresh = fresh && used > 0;
        // _exit skips the exit handlers and gtest teardown that the child inherited from the
        // parent.
        _exit(ok && same_result && fresh ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's held slot is returned only after the child has finished.
    rsa_blinding_release(rsa, held, index);
    bignum_free(parent_factor);
    rsa_free(rsa);
}

// ---------------------------------------------------------------------------------------------
// Padding

TEST(RsaPadding, Pkcs1Signatures) {
    RSA* rsa = reference_rsa(2048);
    ASSERT_NE(rsa, nullptr);
    const bytes digest(32, 0xab);
    bytes sig(256);
    unsigned sig_len = 0;
    ASSERT_TRUE(rsa_sign_pkcs1(672, digest.data(), digest.size(), sig.data(), &sig_len, rsa));
    const bytes opened = public_raw(rsa, sig);
    ASSERT_EQ(opened.size(), 256u);
    EXPECT_EQ(opened[0], 0);
    EXPECT_EQ(opened[1], 1);
    // The opened block is 0x00, 0x01, 202 bytes of 0xff, a 0x00 separator, then a 19-byte prefix
    // and the digest: 2 + 202 + 1 + 19 + 32 = 256.
    for (std::size_t i = 2; i < 2 + 202; i++) ASSERT_EQ(opened[i], 0xff) << i;
    EXPECT_EQ(opened[204], 0);
    // The 19 prefix bytes are skipped, and only the digest at the end is compared.
    EXPECT_EQ(bytes(opened.begin() + 205 + 19, opened.end()), digest);

    EXPECT_TRUE(rsa_verify_pkcs1(672, digest.data(), digest.size(), sig.data(), sig.size(), rsa));
    const bytes sha1_digest(20, 0xab);
    err_clear_queue();
    // Another algorithm number with a 20-byte digest fails as BAD_SIGNATURE. The right one with a
    // single bit flipped fails as MISMATCHED_SIGNATURE.
    EXPECT_FALSE(rsa_verify_pkcs1(64, sha1_digest.data(), sha1_digest.size(), sig.data(), sig.size(), rsa));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::BAD_SIGNATURE));
    bytes changed = digest;
    changed[31] ^= 1;
    EXPECT_FALSE(rsa_verify_pkcs1(672, changed.data(), changed.size(), sig.data(), sig.size(), rsa));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::MISMATCHED_SIGNATURE));

    // A SHA-512 DigestInfo (83 bytes) fits a 1024-bit block but not a 512-bit one.
    bytes block(128);
    std::uint8_t* message = nullptr;
    std::size_t message_len = 0;
    int alloced = 0;
    const bytes digest512(64, 1);
    ASSERT_TRUE(RSA_add_pkcs1_prefix(&message, &message_len, &alloced, 674, digest512.data(), 64));
    EXPECT_EQ(message_len, 83u);
    // Type-1 padding needs at least 83 + 11 = 94 bytes, so a 128-byte block fits and a 64-byte one
    // does not.
    EXPECT_TRUE(pkcs1_pad_type1(block.data(), 128, message, message_len));
    err_clear_queue();
    EXPECT_FALSE(pkcs1_pad_type1(block.data(), 64, message, message_len));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::DATA_TOO_SMALL_FOR_KEY_SIZE));
    OPENSSL_free(message);
    rsa_free(rsa);
}

TEST(RsaPadding, PssLayout) {
    RSA* rsa = reference_rsa(2048);
    ASSERT_NE(rsa, nullptr);
    const bytes digest(32, 0x11);
    bytes em(256);
    ASSERT_TRUE(
        RSA_padding_add_PKCS1_PSS_mgf1(rsa, em.data(), digest.data(), evp_sha256(), nullptr, RSA_PSS_SALTLEN_AUTO));
    EXPECT_EQ(em[0] & 0x80, 0);  // 2048-bit modulus: the top bit is cleared
    // 0xbc is the fixed PSS trailer byte that ends the encoding.
    EXPECT_EQ(em[255], 0xbc);
    // The largest salt for SHA-256: 256 - 32 - 2 = 222 bytes; fixed lengths must match.
    EXPECT_TRUE(pss_verify_encoding(rsa, digest.data(), evp_sha256(), nullptr, em.data(), 222));
    EXPECT_TRUE(pss_verify_encoding(rsa, digest.data(), evp_sha256(), nullptr, em.data(), RSA_PSS_SALTLEN_AUTO));
    err_clear_queue();
    // A salt of 221, one short of the real 222, is refused, as is a negative length of -3. Both
    // queue SLEN_CHECK_FAILED.
    EXPECT_FALSE(pss_verify_encoding(rsa, digest.data(), evp_sha256(), nullptr, em.data(), 221));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::SLEN_CHECK_FAILED));
    EXPECT_FALSE(pss_verify_encoding(rsa, digest.data(), evp_sha256(), nullptr, em.data(), -3));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::SLEN_CHECK_FAILED));

    // A 2049-bit modulus (bits - 1 a multiple of 8) writes a leading zero byte.
    RSA* wide = rsa_new();
    // n = 2^2048 + 1 has 2049 bits, so RSA_size gives 257 bytes. Only the encoder and the encoding
    // check run on it.
    wide->n = power_of_two_plus_one(2048);
    wide->e = number(3);
    bytes em2(RSA_size(wide));
    ASSERT_EQ(em2.size(), 257u);
    ASSERT_TRUE(RSA_padding_add_PKCS1_PSS_mgf1(wide, em2.data(), digest.data(), evp_sha256(), nullptr, 32));
    EXPECT_EQ(em2[0], 0);
    EXPECT_EQ(em2[256], 0xbc);
    EXPECT_TRUE(pss_verify_encoding(wide, digest.data(), evp_sha256(), nullptr, em2.data(), 32));
    rsa_free(wide);
    rsa_free(rsa);
}

TEST(RsaPadding, EncryptionLimitsAndType2Checks) {
    RSA* rsa = reference_rsa(2048);
    ASSERT_NE(rsa, nullptr);
    const std::size_t k = RSA_size(rsa);
    bytes out(k);
    std::size_t out_len = 0;
    // 214 = 256 - 2 * 20 - 2 is the OAEP room with a 20-byte hash. One more byte is refused.
    const bytes m214(214, 7), m215(215, 7);
    EXPECT_TRUE(rsa_public_encrypt(rsa, &out_len, out.data(), k, m214.data(), m214.size(), RSA_PKCS1_OAEP_PADDING));
    err_clear_queue();
    EXPECT_FALSE(rsa_public_encrypt(rsa, &out_len, out.data(), k, m215.data(), m215.size(), RSA_PKCS1_OAEP_PADDING));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::DATA_TOO_LARGE_FOR_KEY_SIZE));
    // PSS is a signature padding and is refused for encryption with UNKNOWN_PADDING_TYPE.
    EXPECT_FALSE(rsa_public_encrypt(rsa, &out_len, out.data(), k, m214.data(), m214.size(), RSA_PKCS1_PSS_PADDING));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::UNKNOWN_PADDING_TYPE));

    // Type-2 blocks built by hand, encrypted raw and decrypted with padding 1.
    const auto decrypt_block = [&](const bytes& block) {
        bytes ct(k);
        std::size_t len = 0;
        EXPECT_TRUE(rsa_public_encrypt(rsa, &len, ct.data(), k, block.data(), block.size(), RSA_NO_PADDING));
        bytes plain(k);
        err_clear_queue();
        const int ok = rsa_private_decrypt(rsa, &len, plain.data(), k, ct.data(), k, RSA_PKCS1_PADDING);
        return ok ? bytes(plain.begin(), plain.begin() + static_cast<long>(len)) : bytes{0xde, 0xad};
    };
    bytes good(k, 0x5a);
    good[0] = 0;
    good[1] = 2;
    good[10] = 0;  // eight non-zero padding bytes, then the separator
    // The plaintext is everything after the separator, from byte 11 to the end.
    EXPECT_EQ(decrypt_block(good), bytes(good.begin() + 11, good.end()));
    bytes short_padding = good;
    short_padding[9] = 0;  // only seven non-zero bytes
    EXPECT_EQ(decrypt_block(short_padding), (bytes{0xde, 0xad}));
    // A refused block queues PKCS_DECODING_ERROR first and PADDING_CHECK_FAILED last.
    EXPECT_EQ(err_peek_oldest_code(), rsa_error(rsa_reason::PKCS_DECODING_ERROR));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::PADDING_CHECK_FAILED));
    bytes type1 = good;
    type1[1] = 1;
    EXPECT_EQ(decrypt_block(type1), (bytes{0xde, 0xad}));
    EXPECT_EQ(err_peek_oldest_code(), rsa_error(rsa_reason::PKCS_DECODING_ERROR));
    // Every byte after the two-byte header is 0x5a, so no zero separator is ever found.
    bytes no_separator(k, 0x5a);
    no_separator[0] = 0;
    no_separator[1] = 2;
    EXPECT_EQ(decrypt_block(no_separator), (bytes{0xde, 0xad}));
    EXPECT_EQ(err_peek_oldest_code(), rsa_error(rsa_reason::PKCS_DECODING_ERROR));
    rsa_free(rsa);
}

// ---------------------------------------------------------------------------------------------
// Key generation

struct progress_log {
    int event3 = 0;
    int stop_after = -1;
    int calls = 0;
};

int record_progress(int event, int /*n*/, bn_progress_cb* cb) {
    auto* log = static_cast<progress_log*>(bn_progress_cb_arg(cb));
    if (event == 3) log->event3++;
    log->calls++;
    // With stop_after 1, the first call raises calls to 1, and 1 < 1 is false, so the very first
    // callback already stops generation.
    return log->stop_after < 0 || log->calls < log->stop_after ? 1 : 0;
}

TEST(RsaKeyGeneration, SizesExponentsAndProgress) {
    bignum* e = number(65537);
    struct size_case {
        int requested;
        int bits;  // 0: refused
        int reason;
    };
    // Sizes are rounded down to a multiple of 128. 767 becomes 5 * 128 = 640, 256 stays 256, and
    // 255 becomes 128, which is refused as KEY_SIZE_TOO_SMALL.
    const size_case sizes[] = {{255, 0, rsa_reason::KEY_SIZE_TOO_SMALL}, {256, 256, 0}, {767, 640, 0}};
    for (const size_case& c : sizes) {
        RSA* rsa = rsa_new();
        progress_log log;
        bn_progress_cb* cb = bn_progress_cb_new();
        bn_progress_cb_set(cb, record_progress, &log);
        err_clear_queue();
        EXPECT_EQ(rsa_generate_key(rsa, c.requested, e, cb), c.bits != 0 ? 1 : 0) << c.requested;
        if (c.bits != 0) {
            EXPECT_EQ(static_cast<int>(BN_num_bits(rsa->n)), c.bits);
            EXPECT_EQ(static_cast<int>(BN_num_bits(rsa->p)), c.bits / 2);
            EXPECT_EQ(static_cast<int>(BN_num_bits(rsa->q)), c.bits / 2);
            EXPECT_GT(BN_cmp(rsa->p, rsa->q), 0);
            EXPECT_TRUE(rsa_check_consistency(rsa));
            // Generation reports event 3 once after p and once after q.
            EXPECT_EQ(log.event3, 2);
            // The new key's cached Montgomery and padded values move into the caller's key with
            // it, so the flag is set.
            EXPECT_TRUE(rsa->private_values_cached);
        } else {
            EXPECT_EQ(err_peek_newest_code(), rsa_error(c.reason));
            // A refused size leaves the fresh key's n unset.
            EXPECT_EQ(rsa->n, nullptr);
        }
        bn_progress_cb_free(cb);
        rsa_free(rsa);
    }

    // A 33-bit exponent is refused; a callback that stops ends generation with reason 3 and leaves
    // the caller's key as it was.
    RSA* rsa = reference_rsa(2048);
    ASSERT_NE(rsa, nullptr);
    bignum* n_before = bn_dup(rsa->n);
    // 2^32 + 1 has 33 bits, one more than generation accepts.
    bignum* big_e = power_of_two_plus_one(32);
    err_clear_queue();
    EXPECT_FALSE(rsa_generate_key(rsa, 512, big_e, nullptr));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::BAD_E_VALUE));
    progress_log stopping;
    stopping.stop_after = 1;
    bn_progress_cb* cb = bn_progress_cb_new();
    bn_progress_cb_set(cb, record_progress, &stopping);
    err_clear_queue();
    EXPECT_FALSE(rsa_generate_key(rsa, 512, e, cb));
    // A stopping callback is recorded under the RSA library with the BN library as its reason.
    EXPECT_EQ(err_peek_oldest_code(), rsa_error(lib::BN));
    EXPECT_EQ(stopping.calls, 1);
    // Generation builds into a scratch key, so a failed run leaves the caller's n as it was.
    EXPECT_EQ(BN_cmp(rsa->n, n_before), 0);
    // An even exponent shares a factor with every p - 1: four attempts, then reason 141.
    bn_set_word(big_e, 4);
    err_clear_queue();
    EXPECT_FALSE(rsa_generate_key(rsa, 256, big_e, nullptr));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::TOO_MANY_ITERATIONS));
    EXPECT_EQ(BN_cmp(rsa->n, n_before), 0);
    bn_progress_cb_free(cb);
    for (bignum* bn : {e, n_before, big_e}) bignum_free(bn);
    rsa_free(rsa);

    RSA* strict = rsa_new();
    err_clear_queue();
    // 2000 is below 2048 and not a multiple of 128 (2000 = 15 * 128 + 80), so the strict generator
    // refuses it before generating anything.
    EXPECT_FALSE(rsa_generate_key_strict(strict, 2000, nullptr));
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::BAD_RSA_PARAMETERS));
    rsa_free(strict);
}

// ---------------------------------------------------------------------------------------------
// Encodings

TEST(RsaEncodings, PrivateKeyForms) {
    // version 1 (multi-prime) is refused.
    const bytes v1 = from_hex("3017020101020109020103020103020103020101020101020101");
    CBS cbs;
    cbs_init_view(&cbs, v1.data(), v1.size());
    err_clear_queue();
    EXPECT_EQ(rsa_parse_private_key(&cbs), nullptr);
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::BAD_VERSION));

    // n and d with every other value 0: a key without public exponent that cannot be written.
    RSA* ref = reference_rsa(2048);
    ASSERT_NE(ref, nullptr);
    RSA* nd = rsa_new();
    nd->n = bn_dup(ref->n);
    nd->d = bn_dup(ref->d);
    // Every other component is present but zero. The writer accepts this, and the parser reads
    // those zeros back as absent and sets RSA_FLAG_NO_PUBLIC_EXPONENT.
    for (bignum** slot : {&nd->e, &nd->p, &nd->q, &nd->dmp1, &nd->dmq1, &nd->iqmp}) *slot = bn_new();
    CBB cbb;
    cbb_zero(&cbb);
    ASSERT_TRUE(cbb_init_growable(&cbb, 0));
    ASSERT_TRUE(rsa_private_key_to_der(&cbb, nd));
    bytes der(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    cbs_init_view(&cbs, der.data(), der.size());
    RSA* parsed = rsa_parse_private_key(&cbs);
    ASSERT_NE(parsed, nullptr);
    EXPECT_TRUE(parsed->flags & RSA_FLAG_NO_PUBLIC_EXPONENT);
    EXPECT_EQ(parsed->e, nullptr);
    EXPECT_EQ(parsed->p, nullptr);
    cbb_zero(&cbb);
    ASSERT_TRUE(cbb_init_growable(&cbb, 0));
    err_clear_queue();
    // The parsed key has no e, so writing it again fails, with VALUE_MISSING as the first queued
    // error.
    EXPECT_FALSE(rsa_private_key_to_der(&cbb, parsed));
    EXPECT_EQ(err_peek_oldest_code(), rsa_error(rsa_reason::VALUE_MISSING));
    CBB_cleanup(&cbb);

    // An even modulus in an RSAPublicKey.
    const bytes even = from_hex("3006020104020103");
    EXPECT_EQ(rsa_public_key_from_der_bytes(even.data(), even.size()), nullptr);
    EXPECT_EQ(err_peek_newest_code(), rsa_error(rsa_reason::BAD_RSA_PARAMETERS));
    for (RSA* rsa : {ref, nd, parsed}) rsa_free(rsa);
}

TEST(RsaEncodings, ContainerParameters) {
    RSA* ref = reference_rsa(2048);
    ASSERT_NE(ref, nullptr);
    std::uint8_t* key_der = nullptr;
    std::size_t key_len = 0;
    ASSERT_TRUE(rsa_public_key_to_der_bytes(&key_der, &key_len, ref));
    const bytes inner(key_der, key_der + key_len);
    OPENSSL_free(key_der);
    // SubjectPublicKeyInfo with rsaEncryption and no NULL, and with the X.500 RSA name: accepted.
    const auto spki = [&](const std::string& algorithm_hex) {
        bytes algorithm = from_hex(algorithm_hex);
        // The leading 0 is the BIT STRING's count of unused bits.
        bytes bits = {0x00};
        bits.insert(bits.end(), inner.begin(), inner.end());
        CBB cbb, seq, child;
        cbb_zero(&cbb);
        cbb_init_growable(&cbb, 0);
        cbb_add_child(&cbb, &seq, CBS_ASN1_SEQUENCE);
        cbb_add_child(&seq, &child, CBS_ASN1_SEQUENCE);
        cbb_append_bytes(&child, algorithm.data(), algorithm.size());
        cbb_add_child(&seq, &child, CBS_ASN1_BITSTRING);
        cbb_append_bytes(&child, bits.data(), bits.size());
        CBB_flush(&cbb);
        bytes out(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
        CBB_cleanup(&cbb);
        return out;
    };
    for (const char* algorithm : {"06092a864886f70d010101", "06092a864886f70d0101010500", "060455080101"}) {
        EVP_PKEY* key = parse_public(spki(algorithm));
        ASSERT_NE(key, nullptr) << algorithm;
        EXPECT_EQ(evp_pkey_id(key), evp_pkey_type::RSA);
        EXPECT_EQ(evp_pkey_bits(key), 2048);
        evp_pkey_free(key);
    }
    // PKCS#8 writes back byte for byte; without the NULL parameter it is refused.
    EVP_PKEY* full = parse_private(reference_key(2048));
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(encode_with(full->key_type->encode_private_der, full), reference_key(2048));
    CBB cbb, seq, child;
    cbb_zero(&cbb);
    ASSERT_TRUE(cbb_init_growable(&cbb, 0));
    // A hand-built PrivateKeyInfo: version 0, an AlgorithmIdentifier holding only the OID, and the
    // RSAPrivateKey inside an OCTET STRING.
    ASSERT_TRUE(cbb_add_child(&cbb, &seq, CBS_ASN1_SEQUENCE) && cbb_add_der_integer_u64(&seq, 0));
    const bytes rsa_oid = from_hex("06092a864886f70d010101");
    ASSERT_TRUE(cbb_add_child(&seq, &child, CBS_ASN1_SEQUENCE) &&
                cbb_append_bytes(&child, rsa_oid.data(), rsa_oid.size()));
    ASSERT_TRUE(cbb_add_child(&seq, &child, CBS_ASN1_OCTETSTRING) && rsa_private_key_to_der(&child, ref) &&
                CBB_flush(&cbb));
    const bytes no_null(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    EXPECT_EQ(parse_private(no_null), nullptr);
    evp_pkey_free(full);
    rsa_free(ref);
}

TEST(RsaEncodings, PssParameters) {
    struct params_case {
        const char* name;
        std::string der;
        const EVP_MD* md;
        const EVP_MD* mgf1;
        int salt_len;
        std::vector<std::uint32_t> errors;  // oldest first; empty: accepted
    };
    const std::string sha256 = "300d06096086480165030402010500";
    const std::string mgf1_sha256 = "301a06092a864886f70d010108300d06096086480165030402010500";
    // An empty SEQUENCE gives the defaults: SHA-1, MGF1 with SHA-1, and salt 20. The
    // trailing-bytes row must fail with no error queued. The MD5 row must queue
    // UNSUPPORTED_ALGORITHM and then BAD_PSS_PARAMETER.
    const params_case cases[] = {
        {"SHA-256, MGF1-SHA-256, salt 32",
         "3034a00f" + sha256 + "a11c" + mgf1_sha256 + "a203020120",
         evp_sha256(),
         evp_sha256(),
         32,
         {}},
        {"all defaults", "3000", evp_sha1(), evp_sha1(), 20, {}},
        {"salt -1", "3005a2030201ff", nullptr, nullptr, 0, {rsa_error(rsa_reason::INVALID_PSS_SALT_LENGTH)}},
        {"trailer 2", "3005a303020102", nullptr, nullptr, 0, {rsa_error(rsa_reason::INVALID_PSS_TRAILER_FIELD)}},
        {"MD5 hash",
         "3010a00e300c06082a864886f70d02050500",
         nullptr,
         nullptr,
         0,
         {rsa_error(rsa_reason::UNSUPPORTED_ALGORITHM), rsa_error(rsa_reason::BAD_PSS_PARAMETER)}},
        {"trailing bytes", "30000500", nullptr, nullptr, 0, {}},
    };
    for (const params_case& c : cases) {
        const bytes der = from_hex(c.der);
        CBS cbs;
        cbs_init_view(&cbs, der.data(), der.size());
        rsa_pss_params* params = nullptr;
        err_clear_queue();
        const int ok = rsa_pss_params_parse(&cbs, &params);
        // A null md marks a row that must fail, leave params null, and match the listed oldest and
        // newest errors (0 when none are listed).
        if (c.md == nullptr) {
            EXPECT_EQ(ok, 0) << c.name;
            EXPECT_EQ(params, nullptr) << c.name;
            EXPECT_EQ(err_peek_oldest_code(), c.errors.empty() ? 0 : c.errors.front()) << c.name;
            EXPECT_EQ(err_peek_newest_code(), c.errors.empty() ? 0 : c.errors.back()) << c.name;
            continue;
        }
        ASSERT_EQ(ok, 1) << c.name;
        ASSERT_NE(params, nullptr) << c.name;
        const EVP_MD* md = nullptr;
        const EVP_MD* mgf1 = nullptr;
        int salt_len = 0;
        ASSERT_TRUE(rsa_pss_params_get_digests(params, &md, &mgf1, &salt_len)) << c.name;
        EXPECT_EQ(md, c.md) << c.name;
        EXPECT_EQ(mgf1, c.mgf1) << c.name;
        EXPECT_EQ(salt_len, c.salt_len) << c.name;
        rsa_pss_params_free(params);
    }
    // Creation: defaults are left out; no digests with salt -2 is no record at all.
    rsa_pss_params* params = nullptr;
    // Salt 20 is the default, so no salt field is stored, while the SHA-256 hash is recorded.
    ASSERT_TRUE(rsa_pss_params_create(evp_sha256(), evp_sha256(), 20, &params));
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->salt_len, nullptr);
    ASSERT_NE(params->hash_algorithm, nullptr);
    EXPECT_EQ(params->hash_algorithm->nid, 672);
    rsa_pss_params_free(params);
    params = nullptr;
    ASSERT_TRUE(rsa_pss_params_create(nullptr, nullptr, RSA_PSS_SALTLEN_AUTO, &params));
    EXPECT_EQ(params, nullptr);
}

}  // namespace
}  // namespace qel::lc::testing
