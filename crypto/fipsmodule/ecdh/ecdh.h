#pragma once

// Elliptic-curve Diffie-Hellman (cofactor 1): the affine x of d*Q, big-endian in the field's byte
// length, after a full validation of the peer's point Q.

#include <cstddef>
#include <cstdint>

#include "crypto/fipsmodule/ec/ec_key.h"

namespace qel::lc {

/** Reasons of library 27 (ECDH). */
namespace ecdh_reason {
inline constexpr int NO_PRIVATE_VALUE = 101;
inline constexpr int POINT_ARITHMETIC_FAILURE = 102;
}  // namespace ecdh_reason

/**
 * Writes x(d*peer) into `out`; `out_len` is the capacity on entry and the bytes written (the
 * field's byte length) on success. The buffer's contents are unspecified on failure.
 */
int ecdh_compute_shared_secret(std::uint8_t* out, std::size_t* out_len, const ec_point* peer, const EC_KEY* key);

}  // namespace qel::lc
