#pragma once

// ML-DSA parameter records and method records: the key layer finds a parameter set by its object
// identifier number, sizes its buffers from the record and calls the seven operations of the
// record's method. The three ML-DSA sets of FIPS 204 are the records here.
//
// Signing runs on the caller's stack (up to about 125 KB for ML-DSA-87, see mldsa.h): a thread
// that signs needs at least MLDSA_MIN_SIGNING_STACK (192 KB) of stack.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

inline constexpr int NID_MLDSA44 = 994;
inline constexpr int NID_MLDSA65 = 995;
inline constexpr int NID_MLDSA87 = 996;

/**
 * The seven operations of an ML-DSA set; each returns 1 on success and 0 on failure and pushes no
 * error. Every key, seed and signature buffer is the caller's, at the full size of the set.
 */
struct pqdsa_method {
    /** A fresh 32-byte seed into `seed` and the key pair generated from it. */
    int (*keygen)(std::uint8_t* public_key, std::uint8_t* private_key, std::uint8_t* seed);
    /** The key pair of a 32-byte seed; equal seeds give identical keys. */
    int (*keygen_from_seed)(std::uint8_t* public_key, std::uint8_t* private_key, const std::uint8_t* seed);
    /** Hedged pure ML-DSA; the length is signature_len on success, 0 on failure (buffer zeroed). */
    int (*sign_with_context)(const std::uint8_t* private_key, std::uint8_t* signature, std::size_t* signature_len,
                             const std::uint8_t* message, std::size_t message_len, const std::uint8_t* context,
                             std::size_t context_len);
    /** Signing of a ready-made 64-byte mu; another mu length leaves the buffer untouched. */
    int (*sign_with_mu)(const std::uint8_t* private_key, std::uint8_t* signature, std::size_t* signature_len,
                        const std::uint8_t* mu, std::size_t mu_len);
    int (*verify_with_context)(const std::uint8_t* public_key, const std::uint8_t* signature, std::size_t signature_len,
                               const std::uint8_t* message, std::size_t message_len, const std::uint8_t* context,
                               std::size_t context_len);
    int (*verify_with_mu)(const std::uint8_t* public_key, const std::uint8_t* signature, std::size_t signature_len,
                          const std::uint8_t* mu, std::size_t mu_len);
    /** The public key of a private key that passes its consistency checks; else 0, output zeroed. */
    int (*public_from_private)(std::uint8_t* public_key, const std::uint8_t* private_key);
};

/** One parameter set: filled once at first use, read-only afterwards. */
struct pqdsa_params {
    int nid;
    const std::uint8_t* oid;  // DER content bytes of the set's object identifier
    std::uint8_t oid_len;
    const char* name;  // "MLDSA44", "MLDSA65", "MLDSA87"
    std::uint64_t public_key_len;
    std::uint64_t private_key_len;
    std::uint64_t signature_len;
    std::uint64_t keygen_seed_len;
    std::uint64_t signature_seed_len;  // 32; nothing reads it
    std::uint64_t mu_len;
    const pqdsa_method* method;
};

const pqdsa_params* pqdsa_params_mldsa44();
const pqdsa_params* pqdsa_params_mldsa65();
const pqdsa_params* pqdsa_params_mldsa87();
/** The record for 994, 995 or 996; null for any other number. */
const pqdsa_params* pqdsa_params_by_nid(int nid);

}  // namespace qel::lc
