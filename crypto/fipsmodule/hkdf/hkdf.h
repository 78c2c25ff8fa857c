#pragma once

// HKDF (RFC 5869) on HMAC contexts that live on the stack; nothing is allocated.

#include <cstddef>
#include <cstdint>

#include "qel_lc/digest.h"

namespace qel::lc {

/** HKDF library reasons; 28 (the HMAC library's number) passes an HMAC failure on. */
namespace hkdf_reason {
inline constexpr int OUTPUT_TOO_LARGE = 100;
inline constexpr int XOF_DIGEST = 101;
}  // namespace hkdf_reason

/** Extract then expand. */
int hkdf(std::uint8_t* out, std::size_t out_length, const EVP_MD* digest, const std::uint8_t* secret,
         std::size_t secret_length, const std::uint8_t* salt, std::size_t salt_length, const std::uint8_t* info,
         std::size_t info_length);

/** Writes the pseudorandom key (EVP_MD_size bytes) and its length. */
int HKDF_extract(std::uint8_t* out_key, std::size_t* out_length, const EVP_MD* digest, const std::uint8_t* secret,
                 std::size_t secret_length, const std::uint8_t* salt, std::size_t salt_length);

/** At most 255 blocks of the digest's size. */
int hkdf_expand(std::uint8_t* out, std::size_t out_length, const EVP_MD* digest, const std::uint8_t* prk,
                std::size_t prk_length, const std::uint8_t* info, std::size_t info_length);

}  // namespace qel::lc
