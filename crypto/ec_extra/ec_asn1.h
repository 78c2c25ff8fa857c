#pragma once

// DER forms of curves and EC keys: named-curve OIDs, ECParameters (named, or explicit parameters
// of a built-in curve), ECPrivateKey and encoded points.

#include <cstddef>
#include <cstdint>

#include "crypto/bytestring/bytestring.h"
#include "crypto/fipsmodule/ec/ec_key.h"

namespace qel::lc {

namespace ec_reason {
inline constexpr int DECODE_ERROR = 128;
inline constexpr int ENCODE_ERROR = 129;
}  // namespace ec_reason

/** How ECParameters named their curve. */
inline constexpr int EC_PARAMS_NAMED = 1;
inline constexpr int EC_PARAMS_EXPLICIT = 2;

/** Reads an OBJECT IDENTIFIER and returns the built-in group carrying it (15/123 for none). */
const EC_GROUP* ec_parse_curve_oid(CBS* cbs);
/** Appends the group's OBJECT IDENTIFIER; 15/123 for a group without one. */
int ec_marshal_curve_oid(CBB* cbb, const EC_GROUP* group);
/** Reads ECParameters; `out_kind` gets EC_PARAMS_NAMED or EC_PARAMS_EXPLICIT. */
const EC_GROUP* ec_parse_parameters(CBS* cbs, int* out_kind);
/** Reads an ECPrivateKey; with `expected` its parameters, when present, must name that group. */
EC_KEY* ec_parse_private_key(CBS* cbs, const EC_GROUP* expected);
/** Writes an ECPrivateKey with the given EC_PKEY_NO_* flags. */
int ec_marshal_private_key(CBB* cbb, const EC_KEY* key, std::uint32_t enc_flags);
/** Appends the encoding of the point in `form` (2 compressed, 4 uncompressed). */
int ec_point_append_encoded(CBB* cbb, const EC_GROUP* group, const ec_point* point, int form);
/** 1 when the big-endian bytes, leading zero bytes ignored, equal the number. */
int ec_der_integer_matches(const std::uint8_t* bytes, std::size_t len, const bignum* value);

}  // namespace qel::lc
