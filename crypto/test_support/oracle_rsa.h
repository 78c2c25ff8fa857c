#pragma once

// RSA of the reference library for the library's tests and benchmarks: key generation, signatures
// and encryption with keys exchanged as DER (PKCS#8 for private keys, SubjectPublicKeyInfo or
// PKCS#8 for public ones).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::lc::oracle {

using bytes = std::vector<std::uint8_t>;

/** Padding and digests of one RSA operation. */
struct rsa_options {
    std::string padding = "pkcs1";  // "pkcs1", "pss", "oaep" or "none"
    std::string md = "SHA256";      // signature digest, or the OAEP digest
    std::string mgf1_md;            // empty: the same as `md`
    int salt_len = -1;              // PSS: -1 the digest length, or a byte count
    bytes label;                    // OAEP label
};

/** A new RSA key of `bits` bits with e = 65537, as PKCS#8 DER. */
std::optional<bytes> rsa_generate_pkcs8(int bits);
/** The SubjectPublicKeyInfo of a PKCS#8 RSA key. */
std::optional<bytes> rsa_public_spki(std::span<const std::uint8_t> pkcs8);
/** Signs a digest with a PKCS#8 key. */
std::optional<bytes> rsa_sign_digest(std::span<const std::uint8_t> pkcs8, const rsa_options& options,
                                     std::span<const std::uint8_t> digest);
/** Verifies a signature of a digest; `key_der` is a SubjectPublicKeyInfo or PKCS#8 key. */
bool rsa_verify_digest(std::span<const std::uint8_t> key_der, const rsa_options& options,
                       std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature);
std::optional<bytes> rsa_encrypt(std::span<const std::uint8_t> key_der, const rsa_options& options,
                                 std::span<const std::uint8_t> message);
std::optional<bytes> rsa_decrypt(std::span<const std::uint8_t> pkcs8, const rsa_options& options,
                                 std::span<const std::uint8_t> ciphertext);

/** A prepared RSA operation for benchmarks: PKCS #1 v1.5 SHA-256 signing or verification. */
class rsa_bench {
public:
    rsa_bench(std::span<const std::uint8_t> pkcs8, bool sign);
    ~rsa_bench();
    rsa_bench(const rsa_bench&) = delete;
    rsa_bench& operator=(const rsa_bench&) = delete;
    /** One operation; false when the reference fails. */
    bool run();

private:
    struct state;
    state* m_state;
};

}  // namespace qel::lc::oracle
