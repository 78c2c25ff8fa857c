#pragma once

// An independent reference for the library's tests: the system's libcrypto behind plain C++
// functions. Only oracle.cpp sees its headers, so a test can use both this and the library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::lc::oracle {

using bytes = std::vector<std::uint8_t>;

/** The reference library's version text, for test logs. */
std::string version();

/** The digest named `name` ("SHA256", "SHA3-256", ...) of `data`; nullopt for an unknown name. */
std::optional<bytes> digest(std::string_view name, std::span<const std::uint8_t> data);

/** HMAC over the digest named `name`; nullopt for an unknown name. */
std::optional<bytes> hmac(std::string_view name, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

/** `length` bytes of the extendable-output function `name` ("SHAKE128", "SHAKE256") of `data`. */
std::optional<bytes> xof(std::string_view name, std::span<const std::uint8_t> data, std::size_t length);

/** The TLS 1.0-1.2 PRF over the digest named `name` ("MD5-SHA1" for TLS 1.0/1.1); seed = label || seed. */
std::optional<bytes> tls1_prf(std::string_view name, std::span<const std::uint8_t> secret, std::string_view label,
                              std::span<const std::uint8_t> seed, std::size_t length);

/** HKDF (extract then expand) over the digest named `name`. */
std::optional<bytes> hkdf(std::string_view name, std::span<const std::uint8_t> secret,
                          std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info, std::size_t length);

/** One run of CTR_DRBG with AES-256 and no derivation function, as the NIST CAVP tests do it. */
struct ctr_drbg_run {
    bytes entropy;          // 48 bytes
    bytes personalization;  // at most 48 bytes
    bytes reseed_entropy;   // empty: no reseed
    bytes reseed_additional;
    bytes additional1;  // for the first generate call
    bytes additional2;  // for the second
    std::size_t length = 64;
};

/** Instantiate, reseed when asked, generate twice; the second output. nullopt when the reference refuses. */
std::optional<bytes> ctr_drbg_aes256_no_df(const ctr_drbg_run& run);

/**
 * Seals with the reference's AEAD `name` ("AES-128-GCM", "AES-192-GCM", "AES-256-GCM",
 * "ChaCha20-Poly1305"): ciphertext followed by the 16-byte tag. Any nonce length the reference
 * takes; nullopt when it refuses.
 */
std::optional<bytes> aead_seal(std::string_view name, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                               std::span<const std::uint8_t> plaintext);

/** Whether two buffers of `length` bytes are equal, by the reference's constant-time compare. */
bool ct_equal(const void* a, const void* b, std::size_t length);

/** `text` decoded from hexadecimal (pairs of digits, no separators); nullopt when it is not. */
std::optional<bytes> hex_decode(std::string_view text);

// Big-number arithmetic of the reference. Numbers travel as hexadecimal text: digits in either
// case, optionally led by '-'; results use upper-case digits, "0" for zero and '-' for negatives.
// Each function gives nullopt when the reference refuses the operation (a zero divisor, an even
// modulus, ...).

std::optional<std::string> bn_add(std::string_view a, std::string_view b);
std::optional<std::string> bn_sub(std::string_view a, std::string_view b);
std::optional<std::string> bn_mul(std::string_view a, std::string_view b);
std::optional<std::string> bn_sqr(std::string_view a);
/** Truncating division: quotient and remainder (the remainder has the numerator's sign). */
std::optional<std::pair<std::string, std::string>> bn_div(std::string_view a, std::string_view d);
/** a mod m in [0, |m|). */
std::optional<std::string> bn_nnmod(std::string_view a, std::string_view m);
std::optional<std::string> bn_mod_mul(std::string_view a, std::string_view b, std::string_view m);
std::optional<std::string> bn_lshift(std::string_view a, int n);
std::optional<std::string> bn_rshift(std::string_view a, int n);
/** a^-1 mod m, nullopt when there is none. */
std::optional<std::string> bn_mod_inverse(std::string_view a, std::string_view m);
/** gcd(a, b), non-negative. */
std::optional<std::string> bn_gcd(std::string_view a, std::string_view b);
/** The Kronecker symbol (a/b): the Jacobi symbol for odd positive b. */
std::optional<int> bn_kronecker(std::string_view a, std::string_view b);
/** A square root of a modulo the prime p; nullopt when a is not a square. */
std::optional<std::string> bn_mod_sqrt(std::string_view a, std::string_view p);
/** The reference's primality verdict. */
std::optional<bool> bn_is_prime(std::string_view w);
/** A probable prime of `bits` bits (a safe prime when asked) from the reference's generator. */
std::optional<std::string> bn_generate_prime(int bits, bool safe);
/** a^p mod m with the reference's Montgomery exponentiation (its constant-time one when asked). */
std::optional<std::string> bn_mod_exp_mont(std::string_view a, std::string_view p, std::string_view m, bool consttime);

/**
 * A prepared modular exponentiation for benchmarks: the modulus's Montgomery context is built once
 * and `run` computes base^exponent mod modulus.
 */
class bn_mod_exp_bench {
public:
    bn_mod_exp_bench(std::string_view base, std::string_view exponent, std::string_view modulus, bool consttime);
    ~bn_mod_exp_bench();
    bn_mod_exp_bench(const bn_mod_exp_bench&) = delete;
    bn_mod_exp_bench& operator=(const bn_mod_exp_bench&) = delete;
    /** One exponentiation; false when the reference fails. */
    bool run();

private:
    struct state;
    state* m_state;
};

/** Two exponentiations of equal size at once (the reference's BN_mod_exp_mont_consttime_x2). */
class bn_mod_exp_x2_bench {
public:
    bn_mod_exp_x2_bench(std::string_view base1, std::string_view exponent1, std::string_view modulus1,
                        std::string_view base2, std::string_view exponent2, std::string_view modulus2);
    ~bn_mod_exp_x2_bench();
    bn_mod_exp_x2_bench(const bn_mod_exp_x2_bench&) = delete;
    bn_mod_exp_x2_bench& operator=(const bn_mod_exp_x2_bench&) = delete;
    /** One pair of exponentiations; false when the reference fails. */
    bool run();

private:
    struct state;
    state* m_state;
};

}  // namespace qel::lc::oracle
