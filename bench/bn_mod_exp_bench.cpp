// Modular exponentiation at RSA sizes: our variable-time (public exponent 65537) and constant-time
// (full-size secret exponent) exponentiation next to the reference library's BN_mod_exp_mont and
// BN_mod_exp_mont_consttime on the same operands, and the dual constant-time exponentiation of an
// RSA private operation's two halves next to BN_mod_exp_mont_consttime_x2. Names are
// "mod_exp <kind> <bits> bit/qel" and ".../openssl"; bench_main.cpp pairs them.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/test_support/oracle.h"
#include "qel_lc/bn.h"

namespace {

using namespace qel::lc;

// Operands are carried as upper-case hex strings, so the same values can be handed to our parser
// and to the reference wrapper.
struct operands {
    std::string base, exponent, modulus;
};

std::string to_hex(const bignum* bn) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Walks the words from most significant down and each word's nibbles from bit 60 to 0, giving
    // 16 hex digits per 64-bit word with leading zeros kept; a width of 32 gives 512 digits.
    for (int i = bn->width - 1; i >= 0; i--) {
        for (int shift = 60; shift >= 0; shift -= 4) out.push_back(digits[(bn->d[i] >> shift) & 0xf]);
    }
    return out;
}

bignum* from_words(const std::vector<bn_word>& words) {
    bignum* bn = bn_new();
    bn_from_words(bn, words.data(), words.size());
    return bn;
}

// Odd modulus with its top bit set, a base below it, and either 65537 or a full-size exponent.
operands make_operands(int bits, bool secret) {
    // The seed is bits * 2, plus 1 for secret, so each size and kind gets its own fixed operands:
    // 2048 public seeds 4096, and 2048 secret seeds 4097.
    std::mt19937_64 rng(static_cast<unsigned>(bits) * 2 + (secret ? 1 : 0));
    // Integer division: bits that are not a multiple of 64 round down, so 1025 gives 16 words, the
    // same size as 1024.
    const std::size_t words = static_cast<std::size_t>(bits) / 64;
    std::vector<bn_word> m(words), a(words), p(words);
    for (std::size_t i = 0; i < words; i++) {
        m[i] = rng();
        a[i] = rng();
        p[i] = rng();
    }
    // The modulus is made odd for the Montgomery contexts and has its top bit set, so it is
    // exactly words * 64 bits long.
    m[0] |= 1;
    m[words - 1] |= bn_word{1} << 63;
    // Clearing the base's top bit keeps it below the modulus, whose top bit is set.
    a[words - 1] >>= 1;
    // Setting the top bit makes the secret exponent full size; the public case ignores p and uses
    // "10001".
    p[words - 1] |= bn_word{1} << 63;
    bignum* mb = from_words(m);
    bignum* ab = from_words(a);
    bignum* pb = from_words(p);
    operands out{to_hex(ab), secret ? to_hex(pb) : "10001", to_hex(mb)};
    bignum_free(mb);
    bignum_free(ab);
    bignum_free(pb);
    return out;
}

// Reads the hex from the last character up, four bits per digit, into 64-bit words; only 0-9 and
// A-F are handled. "10001" fills one word: digit 0 lands at bit 0 and digit 4 at bit 16, giving
// 65537.
bignum* parse(const std::string& hex) {
    std::vector<bn_word> words((hex.size() + 15) / 16, 0);
    for (std::size_t i = 0; i < hex.size(); i++) {
        const char c = hex[hex.size() - 1 - i];
        const bn_word v = static_cast<bn_word>(c <= '9' ? c - '0' : c - 'A' + 10);
        words[i / 16] |= v << (4 * (i % 16));
    }
    bignum* bn = from_words(words);
    return bn;
}

void ours(benchmark::State& state, int bits, bool secret) {
    const operands ops = make_operands(bits, secret);
    bignum* a = parse(ops.base);
    bignum* p = parse(ops.exponent);
    bignum* m = parse(ops.modulus);
    bn_trim_width(p);
    bignum* r = bn_new();
    BN_CTX* ctx = bn_ctx_new();
    // Secret exponents get the constant-time Montgomery context, matching the constant-time
    // exponentiation in the loop.
    bn_mont_ctx* mont = secret ? bn_mont_ctx_create_consttime(m, ctx) : bn_mont_ctx_create(m, ctx);
    // The public row names its product kernel too where it runs on the Montgomery kernels.
    const cpu::choice<bn_mod_exp_mont_path> public_path = bn_mod_exp_mont_choose(m->width);
    // The label names the kernel the chooser picks for these widths: the constant-time choice for
    // secret rows, and for public rows the path's name plus the Montgomery multiply kernel's name
    // unless the path is ifma.
    state.SetLabel(secret ? std::string(bn_mod_exp_consttime_choose(a->width, p->width, BN_num_bits(m), m->width).name)
                   : public_path.impl == bn_mod_exp_mont_path::ifma
                       ? std::string(public_path.name)
                       : std::string(public_path.name) + " " +
                             bn_mont_mul_choose(true, static_cast<std::size_t>(m->width)).name);
    for (auto _ : state) {
        const int ok =
            secret ? BN_mod_exp_mont_consttime(r, a, p, m, ctx, mont) : BN_mod_exp_mont(r, a, p, m, ctx, mont);
        if (!ok) state.SkipWithError("exponentiation failed");
        benchmark::DoNotOptimize(r->d);
    }
    bn_mont_ctx_free(mont);
    BN_CTX_free(ctx);
    bignum_free(r);
    bignum_free(m);
    bignum_free(p);
    bignum_free(a);
}

void reference(benchmark::State& state, int bits, bool secret) {
    const operands ops = make_operands(bits, secret);
    // make_operands uses the same seed as ours, so the reference gets identical operands through
    // the hex strings.
    oracle::bn_mod_exp_bench bench(ops.base, ops.exponent, ops.modulus, secret);
    for (auto _ : state) {
        if (!bench.run()) state.SkipWithError("reference exponentiation failed");
    }
}

// The two halves of a CRT private operation: two moduli of `bits` bits with full-size exponents.
void ours_dual(benchmark::State& state, int bits) {
    const operands first = make_operands(bits, true);
    // Using bits + 1 changes the seed but not the word count, so the second modulus differs from
    // the first while having the same size.
    const operands second = make_operands(bits + 1, true);  // another seed, same size
    bignum* a1 = parse(first.base);
    bignum* p1 = parse(first.exponent);
    bignum* m1 = parse(first.modulus);
    bignum* a2 = parse(second.base);
    bignum* p2 = parse(second.exponent);
    bignum* m2 = parse(second.modulus);
    bignum* r1 = bn_new();
    bignum* r2 = bn_new();
    BN_CTX* ctx = bn_ctx_new();
    bn_mont_ctx* mont1 = bn_mont_ctx_create_consttime(m1, ctx);
    bn_mont_ctx* mont2 = bn_mont_ctx_create_consttime(m2, ctx);
    state.SetLabel(bn_mod_exp_dual_choose(a1, p1, m1, a2, p2, m2).name);
    for (auto _ : state) {
        if (!bn_mod_exp_consttime_dual(r1, a1, p1, m1, mont1, r2, a2, p2, m2, mont2, ctx)) {
            state.SkipWithError("exponentiation failed");
        }
        benchmark::DoNotOptimize(r1->d);
    }
    bn_mont_ctx_free(mont2);
    bn_mont_ctx_free(mont1);
    BN_CTX_free(ctx);
    for (bignum* bn : {a1, p1, m1, a2, p2, m2, r1, r2}) bignum_free(bn);
}

void reference_dual(benchmark::State& state, int bits) {
    const operands first = make_operands(bits, true);
    const operands second = make_operands(bits + 1, true);
    oracle::bn_mod_exp_x2_bench bench(first.base, first.exponent, first.modulus, second.base, second.exponent,
                                      second.modulus);
    for (auto _ : state) {
        if (!bench.run()) state.SkipWithError("reference exponentiation failed");
    }
}

// Registers qel and openssl rows under the same name before the slash, such as "mod_exp public
// 65537 2048 bit/qel"; the dual rows use halves of 1024 to 2048 bits.
const int registered = [] {
    for (int bits : {2048, 3072, 4096}) {
        for (bool secret : {false, true}) {
            const std::string key = std::string(secret ? "mod_exp consttime secret " : "mod_exp public 65537 ") +
                                    std::to_string(bits) + " bit";
            benchmark::RegisterBenchmark((key + "/qel").c_str(), ours, bits, secret)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((key + "/openssl").c_str(), reference, bits, secret)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (int bits : {1024, 1536, 2048}) {
        const std::string key = "mod_exp dual consttime " + std::to_string(bits) + " bit";
        benchmark::RegisterBenchmark((key + "/qel").c_str(), ours_dual, bits)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((key + "/openssl").c_str(), reference_dual, bits)->Unit(benchmark::kMicrosecond);
    }
    return 0;
}();

}  // namespace
