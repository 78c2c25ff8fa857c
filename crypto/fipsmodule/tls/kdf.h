#pragma once

// The PRF of TLS 1.0 to 1.2 (RFC 2246, 5; RFC 5246, 5) with its P_hash expansion.

#include <cstddef>
#include <cstdint>

#include "qel_lc/digest.h"

namespace qel::lc {

/**
 * PRF(secret, label, seed 1 || seed 2) into `out`. With the MD5+SHA-1 descriptor it is the
 * TLS 1.0/1.1 PRF (P_MD5 over the first half of the secret XOR P_SHA1 over the second half),
 * otherwise P_hash of the given digest over the whole secret.
 */
int tls_prf(const EVP_MD* digest, std::uint8_t* out, std::size_t out_length, const std::uint8_t* secret,
            std::size_t secret_length, const char* label, std::size_t label_length, const std::uint8_t* seed1,
            std::size_t seed1_length, const std::uint8_t* seed2, std::size_t seed2_length);

/** XORs P_hash(secret, label || seed 1 || seed 2) into `out`. */
int tls1_P_hash(std::uint8_t* out, std::size_t out_length, const EVP_MD* digest, const std::uint8_t* secret,
                std::size_t secret_length, const char* label, std::size_t label_length, const std::uint8_t* seed1,
                std::size_t seed1_length, const std::uint8_t* seed2, std::size_t seed2_length);

}  // namespace qel::lc
