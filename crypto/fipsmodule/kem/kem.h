#pragma once

// KEM parameter records and method records: the key layer finds a parameter set by its object
// identifier number, sizes its buffers from the record and calls the four operations of the
// record's method. The three ML-KEM sets of FIPS 203 are the records here.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

inline constexpr int NID_MLKEM512 = 988;
inline constexpr int NID_MLKEM768 = 989;
inline constexpr int NID_MLKEM1024 = 990;

/** The four operations of a KEM; each returns 1 on success and 0 on failure, pushing no error. */
struct kem_method {
    /** A key pair from a 64-byte seed; the sizes hold the capacities and get the lengths written. */
    int (*keypair_from_seed)(std::uint8_t* encaps_key, std::size_t* encaps_key_size, std::uint8_t* decaps_key,
                             std::size_t* decaps_key_size, const std::uint8_t* seed);
    /** Encapsulation with the caller's 32-byte seed as the message. */
    int (*encapsulate_with_seed)(std::uint8_t* ciphertext, std::size_t* ciphertext_size, std::uint8_t* shared_secret,
                                 std::size_t* shared_secret_size, const std::uint8_t* encaps_key,
                                 const std::uint8_t* seed);
    /** Encapsulation with 32 fresh random bytes. */
    int (*encapsulate)(std::uint8_t* ciphertext, std::size_t* ciphertext_size, std::uint8_t* shared_secret,
                       std::size_t* shared_secret_size, const std::uint8_t* encaps_key);
    /** The shared secret, or the implicit-rejection secret for a ciphertext that does not check out. */
    int (*decapsulate)(std::uint8_t* shared_secret, std::size_t* shared_secret_size, const std::uint8_t* ciphertext,
                       const std::uint8_t* decaps_key);
};

/** One parameter set: filled once at first use, read-only afterwards. */
struct kem_params {
    int nid;
    const std::uint8_t* oid;  // DER content bytes of the set's object identifier
    std::uint8_t oid_len;
    const char* name;  // "MLKEM512 ", "MLKEM768 ", "MLKEM1024 ": each ends in one blank
    std::size_t encaps_key_len;
    std::size_t decaps_key_len;
    std::size_t ciphertext_len;
    std::size_t shared_secret_len;
    std::size_t keypair_seed_len;
    std::size_t encapsulation_seed_len;
    const kem_method* method;
};

const kem_params* kem_params_mlkem512();
const kem_params* kem_params_mlkem768();
const kem_params* kem_params_mlkem1024();
/** The record for 988, 989 or 990; null for any other number. */
const kem_params* kem_params_by_nid(int nid);

/** Fill a set's method record; the parameter getters run them under their own run-once guards. */
void kem_method_init_mlkem512();
void kem_method_init_mlkem768();
void kem_method_init_mlkem1024();

// Key checks for the key layer, run on every key it imports (FIPS 203 section 7.2 and 7.3 input
// checks). Each returns 1 when the key is acceptable, 0 when not; they push no error.

/** The key is exactly `encaps_key_len` bytes and every 12-bit value of its vector is below q. */
int kem_check_encaps_key(const kem_params* params, const std::uint8_t* key, std::size_t length);
/**
 * The key is exactly `decaps_key_len` bytes (trailing bytes are refused, not ignored) and the hash
 * of its embedded encapsulation key matches the hash stored beside it.
 */
int kem_check_decaps_key(const kem_params* params, const std::uint8_t* key, std::size_t length);

}  // namespace qel::lc
