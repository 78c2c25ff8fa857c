/*
 * Wraps OpenSSL as a reference that the library's tests compare against. It covers digests, HMAC,
 * extendable output, the TLS PRF, HKDF, a CTR-DRBG fed fixed entropy, constant-time comparison and
 * hex decoding. It also covers big-number arithmetic taken and returned as hexadecimal text, two
 * modular-exponentiation benchmarks and AEAD sealing. Each call owns its OpenSSL objects through
 * unique_ptr and reports failure, including unparsable input, as nullopt or false. The benchmark
 * classes parse once in their constructors so that repeated run() calls repeat only the
 * exponentiation.
 */
#include "crypto/test_support/oracle.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <memory>

namespace qel::lc::oracle {

// The version text of the OpenSSL library actually linked.
std::string version() { return OpenSSL_version(OPENSSL_VERSION); }

// Fetches the digest by name, giving nullopt for an unknown name. It trims the EVP_MAX_MD_SIZE
// buffer to the written length, so SHA-256 gives 32 bytes.
std::optional<bytes> digest(std::string_view name, std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, std::string(name).c_str(), nullptr),
                                                       EVP_MD_free);
    if (!md) return std::nullopt;
    bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md.get(), nullptr) != 1) return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<bytes> hmac(std::string_view name, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> data) {
    // EVP_get_digestbyname returns a digest this code does not own, so unlike digest() nothing is
    // freed.
    const EVP_MD* md = EVP_get_digestbyname(std::string(name).c_str());
    if (md == nullptr) return std::nullopt;
    bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    // HMAC signals failure with a null return; its key length is an int, hence the cast.
    if (HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length) == nullptr) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Squeezes exactly length bytes from the named XOF in one final call, with the caller choosing the
// length.
std::optional<bytes> xof(std::string_view name, std::span<const std::uint8_t> data, std::size_t length) {
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, std::string(name).c_str(), nullptr),
                                                       EVP_MD_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || !ctx) return std::nullopt;
    bytes out(length);
    if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

namespace {

// Shared tail of tls1_prf and hkdf. It fetches the KDF by name, makes a context and derives length
// bytes with the caller's parameter array, which must stay alive until this returns.
std::optional<bytes> derive(const char* kdf_name, OSSL_PARAM* params, std::size_t length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, kdf_name, nullptr), EVP_KDF_free);
    if (!kdf) return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    if (!ctx) return std::nullopt;
    bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::nullopt;
    return out;
}

// An empty span may hold a null pointer, so the address of a static byte is passed instead, with
// size 0. OpenSSL then always sees a non-null pointer.
void* mutable_data(std::span<const std::uint8_t> data) {
    // OSSL_PARAM takes non-const pointers for inputs it only reads.
    static std::uint8_t empty = 0;
    return data.empty() ? &empty : const_cast<std::uint8_t*>(data.data());
}

}  // namespace

std::optional<bytes> tls1_prf(std::string_view name, std::span<const std::uint8_t> secret, std::string_view label,
                              std::span<const std::uint8_t> seed, std::size_t length) {
    std::string digest(name);
    // The label is prepended to the seed because the reference takes a single seed; a 13-byte
    // label with a 64-byte seed gives 77 seed bytes.
    bytes full_seed(label.begin(), label.end());
    full_seed.insert(full_seed.end(), seed.begin(), seed.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, mutable_data(secret), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full_seed.data(), full_seed.size()),
        OSSL_PARAM_construct_end(),
    };
    return derive("TLS1-PRF", params, length);
}

std::optional<bytes> hkdf(std::string_view name, std::span<const std::uint8_t> secret,
                          std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info, std::size_t length) {
    std::string digest(name);
    // No mode parameter is set, so OpenSSL runs its default HKDF mode, extract then expand.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_data(secret), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_data(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_data(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    return derive("HKDF", params, length);
}

namespace {

struct rand_ctx_deleter {
    void operator()(EVP_RAND_CTX* ctx) const { EVP_RAND_CTX_free(ctx); }
};
using rand_ctx_ptr = std::unique_ptr<EVP_RAND_CTX, rand_ctx_deleter>;

// The test source under the generator hands out exactly the entropy it was given.
bool set_test_entropy(EVP_RAND_CTX* source, std::span<const std::uint8_t> entropy) {
    // The strength of 256 matches the strength requested by the instantiate and generate calls
    // below.
    unsigned strength = 256;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, mutable_data(entropy), entropy.size()),
        OSSL_PARAM_construct_end(),
    };
    return EVP_RAND_CTX_set_params(source, params) == 1;
}

}  // namespace

// Runs one CTR-DRBG case: a TEST-RAND source loaded with the run's entropy feeds an AES-256
// CTR-DRBG without a derivation function. The DRBG is instantiated with the personalisation
// string, optionally reseeded, then asked twice for run.length bytes.
std::optional<bytes> ctr_drbg_aes256_no_df(const ctr_drbg_run& run) {
    std::unique_ptr<EVP_RAND, decltype(&EVP_RAND_free)> test_rand(EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr),
                                                                  EVP_RAND_free);
    std::unique_ptr<EVP_RAND, decltype(&EVP_RAND_free)> ctr_drbg(EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr),
                                                                 EVP_RAND_free);
    if (!test_rand || !ctr_drbg) return std::nullopt;
    rand_ctx_ptr source(EVP_RAND_CTX_new(test_rand.get(), nullptr));
    // The source must hold its entropy and be instantiated before the DRBG is created over it,
    // since the DRBG draws its seed from this parent.
    if (!source || !set_test_entropy(source.get(), run.entropy) ||
        EVP_RAND_instantiate(source.get(), 256, 0, nullptr, 0, nullptr) != 1) {
        return std::nullopt;
    }
    rand_ctx_ptr drbg(EVP_RAND_CTX_new(ctr_drbg.get(), source.get()));
    // Lets the instantiate call point at a real byte when the personalisation is empty, so the
    // reference gets an empty string rather than NULL.
    static const std::uint8_t no_bytes = 0;
    // With the derivation function off, entropy enters the seed without being condensed; for
    // AES-256 the seed is 48 bytes.
    int use_df = 0;
    char cipher[] = "AES-256-CTR";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &use_df),
        OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!drbg || EVP_RAND_CTX_set_params(drbg.get(), params) != 1 ||
        // A NULL personalisation makes the reference use a default string of its own.
        EVP_RAND_instantiate(drbg.get(), 256, 0, run.personalization.empty() ? &no_bytes : run.personalization.data(),
                             run.personalization.size(), nullptr) != 1) {
        return std::nullopt;
    }
    // Reseeds only when the run gives reseed entropy. The source is reloaded first so
    // EVP_RAND_reseed pulls those bytes along with the reseed additional input.
    if (!run.reseed_entropy.empty()) {
        if (!set_test_entropy(source.get(), run.reseed_entropy) ||
            EVP_RAND_reseed(drbg.get(), 0, nullptr, 0, run.reseed_additional.data(), run.reseed_additional.size()) !=
                1) {
            return std::nullopt;
        }
    }
    // Both generate calls write the same buffer, so the first output is overwritten and only the
    // second is returned, as DRBG test vectors record it.
    bytes out(run.length);
    if (EVP_RAND_generate(drbg.get(), out.data(), out.size(), 256, 0, run.additional1.data(), run.additional1.size()) !=
            1 ||
        EVP_RAND_generate(drbg.get(), out.data(), out.size(), 256, 0, run.additional2.data(), run.additional2.size()) !=
            1) {
        return std::nullopt;
    }
    return out;
}

// CRYPTO_memcmp's running time does not depend on where the bytes differ, and its result is 0 only
// on equality.
bool ct_equal(const void* a, const void* b, std::size_t length) { return CRYPTO_memcmp(a, b, length) == 0; }

std::optional<bytes> hex_decode(std::string_view text) {
    // Empty text decodes to no bytes without calling OpenSSL.
    if (text.empty()) return bytes{};
    // Half the text length plus one leaves room even for odd lengths; written then gives the real
    // count, so "0a1b" yields 2 bytes.
    bytes out(text.size() / 2 + 1);
    std::size_t written = 0;
    // Separator '\0': the digits come in pairs with nothing between them.
    if (OPENSSL_hexstr2buf_ex(out.data(), out.size(), &written, std::string(text).c_str(), '\0') != 1) {
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

namespace {

struct bn_deleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct bn_ctx_deleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, bn_ctx_deleter>;

// BN_hex2bn returns how many characters it consumed, a leading '-' included, and the whole text
// must be consumed, so "1G" is rejected. Empty text is refused first because zero consumed would
// equal its length.
bn_ptr parse(std::string_view text) {
    BIGNUM* bn = nullptr;
    const std::string copy(text);
    if (copy.empty() || BN_hex2bn(&bn, copy.c_str()) != static_cast<int>(copy.size())) {
        // After a partial parse BN_hex2bn has already allocated the number, so it is freed here;
        // BN_free ignores null.
        BN_free(bn);
        return nullptr;
    }
    return bn_ptr(bn);
}

// BN_bn2hex writes uppercase hex with '-' for negatives, in a buffer freed with OPENSSL_free.
// Leading zeros after any sign are then dropped but one digit always stays: "-0F" becomes "-F" and
// "0" stays "0".
std::optional<std::string> print(const BIGNUM* bn) {
    char* text = BN_bn2hex(bn);
    if (text == nullptr) return std::nullopt;
    std::string out(text);
    OPENSSL_free(text);
    // The reference prints whole bytes; drop a leading zero digit so "0F" and "F" agree.
    const std::size_t sign = out.starts_with('-') ? 1 : 0;
    while (out.size() > sign + 1 && out[sign] == '0') out.erase(sign, 1);
    return out;
}

// Common path of the two-operand calls: parses both texts, allocates the result and a BN_CTX,
// applies op and prints. Any bad text, failed allocation or zero from op gives nullopt.
template <typename Op>
std::optional<std::string> binary(std::string_view a, std::string_view b, Op op) {
    bn_ptr x = parse(a), y = parse(b), r(BN_new());
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!x || !y || !r || !ctx || !op(r.get(), x.get(), y.get(), ctx.get())) return std::nullopt;
    return print(r.get());
}

}  // namespace

std::optional<std::string> bn_add(std::string_view a, std::string_view b) {
    return binary(a, b, [](BIGNUM* r, const BIGNUM* x, const BIGNUM* y, BN_CTX*) { return BN_add(r, x, y); });
}

std::optional<std::string> bn_sub(std::string_view a, std::string_view b) {
    return binary(a, b, [](BIGNUM* r, const BIGNUM* x, const BIGNUM* y, BN_CTX*) { return BN_sub(r, x, y); });
}

std::optional<std::string> bn_mul(std::string_view a, std::string_view b) {
    return binary(a, b, [](BIGNUM* r, const BIGNUM* x, const BIGNUM* y, BN_CTX* c) { return BN_mul(r, x, y, c); });
}

std::optional<std::string> bn_sqr(std::string_view a) {
    // Squaring reuses binary with a as both operands; the second is ignored.
    return binary(a, a, [](BIGNUM* r, const BIGNUM* x, const BIGNUM*, BN_CTX* c) { return BN_sqr(r, x, c); });
}

std::optional<std::pair<std::string, std::string>> bn_div(std::string_view a, std::string_view d) {
    bn_ptr x = parse(a), y = parse(d), q(BN_new()), r(BN_new());
    bn_ctx_ptr ctx(BN_CTX_new());
    // BN_div fails on a zero divisor, giving nullopt. The remainder takes the sign of a, so -7 / 2
    // gives -3 remainder -1.
    if (!x || !y || !q || !r || !ctx || !BN_div(q.get(), r.get(), x.get(), y.get(), ctx.get())) return std::nullopt;
    auto qs = print(q.get());
    auto rs = print(r.get());
    if (!qs || !rs) return std::nullopt;
    return std::make_pair(*qs, *rs);
}

// BN_nnmod returns the non-negative remainder, in [0, m) for positive m: -7 mod 2 gives 1.
std::optional<std::string> bn_nnmod(std::string_view a, std::string_view m) {
    return binary(a, m, [](BIGNUM* r, const BIGNUM* x, const BIGNUM* y, BN_CTX* c) { return BN_nnmod(r, x, y, c); });
}

std::optional<std::string> bn_mod_mul(std::string_view a, std::string_view b, std::string_view m) {
    bn_ptr x = parse(a), y = parse(b), mod = parse(m), r(BN_new());
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!x || !y || !mod || !r || !ctx || !BN_mod_mul(r.get(), x.get(), y.get(), mod.get(), ctx.get())) {
        return std::nullopt;
    }
    return print(r.get());
}

// For example "F" shifted left by 4 gives "F0".
std::optional<std::string> bn_lshift(std::string_view a, int n) {
    bn_ptr x = parse(a), r(BN_new());
    if (!x || !r || !BN_lshift(r.get(), x.get(), n)) return std::nullopt;
    return print(r.get());
}

std::optional<std::string> bn_rshift(std::string_view a, int n) {
    bn_ptr x = parse(a), r(BN_new());
    if (!x || !r || !BN_rshift(r.get(), x.get(), n)) return std::nullopt;
    return print(r.get());
}

// BN_mod_inverse returns null when a and m share a factor and no inverse exists; the error it
// queues is cleared. For a = 3, m = 7 the result is 5.
std::optional<std::string> bn_mod_inverse(std::string_view a, std::string_view m) {
    bn_ptr x = parse(a), mod = parse(m), r(BN_new());
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!x || !mod || !r || !ctx || BN_mod_inverse(r.get(), x.get(), mod.get(), ctx.get()) == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    return print(r.get());
}

std::optional<std::string> bn_gcd(std::string_view a, std::string_view b) {
    bn_ptr x = parse(a), y = parse(b), r(BN_new());
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!x || !y || !r || !ctx || !BN_gcd(r.get(), x.get(), y.get(), ctx.get())) {
        ERR_clear_error();
        return std::nullopt;
    }
    return print(r.get());
}

std::optional<int> bn_kronecker(std::string_view a, std::string_view b) {
    bn_ptr x = parse(a), y = parse(b);
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!x || !y || !ctx) return std::nullopt;
    // BN_kronecker answers -1, 0 or 1, and -2 on error, so anything below -1 becomes nullopt.
    const int symbol = BN_kronecker(x.get(), y.get(), ctx.get());
    if (symbol < -1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return symbol;
}

std::optional<std::string> bn_mod_sqrt(std::string_view a, std::string_view p) {
    bn_ptr x = parse(a), mod = parse(p), r(BN_new());
    bn_ctx_ptr ctx(BN_CTX_new());
    // BN_mod_sqrt fails when a has no square root modulo p. Both 3 and 4 square to 2 modulo 7, so
    // either is a correct answer there.
    if (!x || !mod || !r || !ctx || BN_mod_sqrt(r.get(), x.get(), mod.get(), ctx.get()) == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    return print(r.get());
}

std::optional<bool> bn_is_prime(std::string_view w) {
    bn_ptr x = parse(w);
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!x || !ctx) return std::nullopt;
    // BN_check_prime gives 1 for probably prime, 0 for composite and -1 on error, which becomes
    // nullopt.
    const int verdict = BN_check_prime(x.get(), ctx.get(), nullptr);
    if (verdict < 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    return verdict == 1;
}

std::optional<std::string> bn_generate_prime(int bits, bool safe) {
    bn_ptr r(BN_new());
    // With safe set, OpenSSL also makes (p-1)/2 prime; bits is the bit length asked for.
    if (!r || !BN_generate_prime_ex(r.get(), bits, safe ? 1 : 0, nullptr, nullptr, nullptr)) {
        ERR_clear_error();
        return std::nullopt;
    }
    return print(r.get());
}

std::optional<std::string> bn_mod_exp_mont(std::string_view a, std::string_view p, std::string_view m, bool consttime) {
    bn_ptr x = parse(a), e = parse(p), mod = parse(m), r(BN_new());
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!x || !e || !mod || !r || !ctx) return std::nullopt;
    // The flag picks the constant-time routine or the ordinary one. Both build their own
    // Montgomery context because nullptr is passed.
    const int ok = consttime ? BN_mod_exp_mont_consttime(r.get(), x.get(), e.get(), mod.get(), ctx.get(), nullptr)
                             : BN_mod_exp_mont(r.get(), x.get(), e.get(), mod.get(), ctx.get(), nullptr);
    if (!ok) {
        ERR_clear_error();
        return std::nullopt;
    }
    return print(r.get());
}

// Holds everything one timed exponentiation needs. The Montgomery context is a raw pointer, freed
// in the destructor since no deleter owns it.
struct bn_mod_exp_bench::state {
    bn_ptr base, exponent, modulus, result;
    bn_ctx_ptr ctx;
    BN_MONT_CTX* mont = nullptr;
    bool consttime = false;
};

// Parses once; bad text or a failed allocation is left as null and shows up only as run()
// returning false.
bn_mod_exp_bench::bn_mod_exp_bench(std::string_view base, std::string_view exponent, std::string_view modulus,
                                   bool consttime)
    : m_state(new state) {
    m_state->base = parse(base);
    m_state->exponent = parse(exponent);
    m_state->modulus = parse(modulus);
    m_state->result.reset(BN_new());
    m_state->ctx.reset(BN_CTX_new());
    m_state->consttime = consttime;
    // Computes the Montgomery context for the modulus once, so run() times only the
    // exponentiation; a failed set-up leaves it null.
    if (m_state->modulus && m_state->ctx) {
        m_state->mont = BN_MONT_CTX_new();
        if (m_state->mont != nullptr && !BN_MONT_CTX_set(m_state->mont, m_state->modulus.get(), m_state->ctx.get())) {
            BN_MONT_CTX_free(m_state->mont);
            m_state->mont = nullptr;
        }
    }
    // Marks the exponent constant-time only when the consttime path is chosen.
    if (consttime && m_state->exponent) BN_set_flags(m_state->exponent.get(), BN_FLG_CONSTTIME);
}

// The state's unique_ptr members free the numbers and the BN_CTX; the Montgomery context is freed
// separately first.
bn_mod_exp_bench::~bn_mod_exp_bench() {
    BN_MONT_CTX_free(m_state->mont);
    delete m_state;
}

bool bn_mod_exp_bench::run() {
    state& s = *m_state;
    // Refuses to run with any piece missing, including a Montgomery context that failed to set up.
    if (!s.base || !s.exponent || !s.modulus || !s.result || !s.ctx || s.mont == nullptr) return false;
    const int ok = s.consttime ? BN_mod_exp_mont_consttime(s.result.get(), s.base.get(), s.exponent.get(),
                                                           s.modulus.get(), s.ctx.get(), s.mont)
                               : BN_mod_exp_mont(s.result.get(), s.base.get(), s.exponent.get(), s.modulus.get(),
                                                 s.ctx.get(), s.mont);
    return ok == 1;
}

// Same layout as the single benchmark, doubled for two exponentiations that share one BN_CTX.
struct bn_mod_exp_x2_bench::state {
    bn_ptr base[2], exponent[2], modulus[2], result[2];
    BN_MONT_CTX* mont[2] = {nullptr, nullptr};
    bn_ctx_ptr ctx;
};

bn_mod_exp_x2_bench::bn_mod_exp_x2_bench(std::string_view base1, std::string_view exponent1, std::string_view modulus1,
                                         std::string_view base2, std::string_view exponent2, std::string_view modulus2)
    : m_state(new state) {
    state& s = *m_state;
    s.ctx.reset(BN_CTX_new());
    const std::string_view bases[2] = {base1, base2};
    const std::string_view exponents[2] = {exponent1, exponent2};
    const std::string_view moduli[2] = {modulus1, modulus2};
    for (int i = 0; i < 2; i++) {
        s.base[i] = parse(bases[i]);
        s.exponent[i] = parse(exponents[i]);
        s.modulus[i] = parse(moduli[i]);
        s.result[i].reset(BN_new());
        // Both exponents are flagged constant-time unconditionally, unlike in the single
        // benchmark.
        if (s.exponent[i]) BN_set_flags(s.exponent[i].get(), BN_FLG_CONSTTIME);
        // Each modulus gets its own Montgomery context, computed with the shared BN_CTX.
        if (s.modulus[i] && s.ctx) {
            s.mont[i] = BN_MONT_CTX_new();
            if (s.mont[i] != nullptr && !BN_MONT_CTX_set(s.mont[i], s.modulus[i].get(), s.ctx.get())) {
                BN_MONT_CTX_free(s.mont[i]);
                s.mont[i] = nullptr;
            }
        }
    }
}

bn_mod_exp_x2_bench::~bn_mod_exp_x2_bench() {
    BN_MONT_CTX_free(m_state->mont[0]);
    BN_MONT_CTX_free(m_state->mont[1]);
    delete m_state;
}

bool bn_mod_exp_x2_bench::run() {
    state& s = *m_state;
    for (int i = 0; i < 2; i++) {
        if (!s.base[i] || !s.exponent[i] || !s.modulus[i] || !s.result[i] || s.mont[i] == nullptr) return false;
    }
    if (!s.ctx) return false;
    // BN_mod_exp_mont_consttime_x2 computes both exponentiations in one call, each with its own
    // modulus and context.
    return BN_mod_exp_mont_consttime_x2(s.result[0].get(), s.base[0].get(), s.exponent[0].get(), s.modulus[0].get(),
                                        s.mont[0], s.result[1].get(), s.base[1].get(), s.exponent[1].get(),
                                        s.modulus[1].get(), s.mont[1], s.ctx.get()) == 1;
}

}  // namespace qel::lc::oracle

namespace qel::lc::oracle {

// Seals with one of four named AEADs and returns the ciphertext followed by a 16-byte tag. An
// unknown name or a wrong key length gives nullopt. A 20-byte plaintext gives 36 bytes, and an
// empty one gives just the tag.
std::optional<bytes> aead_seal(std::string_view name, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                               std::span<const std::uint8_t> plaintext) {
    const EVP_CIPHER* cipher = nullptr;
    if (name == "AES-128-GCM")
        cipher = EVP_aes_128_gcm();
    else if (name == "AES-192-GCM")
        cipher = EVP_aes_192_gcm();
    else if (name == "AES-256-GCM")
        cipher = EVP_aes_256_gcm();
    else if (name == "ChaCha20-Poly1305")
        cipher = EVP_chacha20_poly1305();
    // The key size must match the cipher exactly: 16, 24 or 32 bytes for the AES variants and 32
    // for ChaCha20-Poly1305.
    if (cipher == nullptr || static_cast<int>(key.size()) != EVP_CIPHER_get_key_length(cipher)) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    bytes out(plaintext.size() + 16);
    // Initialisation runs in two steps because the nonce length must be set after the cipher is
    // chosen and before the key and nonce are loaded.
    if (!ctx || !EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) ||
        !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ||
        !EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data())) {
        return std::nullopt;
    }
    // AAD goes in through an update with a null output buffer; empty AAD is skipped.
    if (!aad.empty() && !EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()))) {
        return std::nullopt;
    }
    int total = 0;
    // An empty plaintext skips the update, so total stays 0.
    if (!plaintext.empty()) {
        if (!EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()))) {
            return std::nullopt;
        }
        total = len;
    }
    // Final writes after the ciphertext; for these modes it adds no bytes, but it must run before
    // the tag can be read.
    if (!EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len)) return std::nullopt;
    total += len;
    // The tag is copied straight after the ciphertext, then the buffer is trimmed to ciphertext
    // plus tag.
    if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + total)) return std::nullopt;
    out.resize(static_cast<std::size_t>(total) + 16);
    return out;
}

}  // namespace qel::lc::oracle
