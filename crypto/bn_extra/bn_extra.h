#pragma once

// Big numbers as DER INTEGERs (every integer component of a key encoding, always non-negative)
// and parsed from decimal or hexadecimal text (the key-operation control strings).

#include "crypto/bytestring/bytestring.h"
#include "qel_lc/bn.h"

namespace qel::lc {

/** Reads one minimal, non-negative INTEGER element into `ret`. 1 or 0. */
int bn_parse_der_unsigned(CBS* cbs, bignum* ret);

/** Appends `bn` (non-negative) as one minimal INTEGER element. 1 or 0. */
int bn_marshal_der_unsigned(CBB* cbb, const bignum* bn);

/**
 * The shared step of the key parsers: `*out` must be empty; a new number is put there and filled
 * from the next INTEGER. On failure the number stays in the slot, to be freed with its owner.
 */
int parse_integer(CBS* cbs, bignum** out);

/**
 * Parses an optional '-' and hexadecimal digits. Returns the number of characters the number
 * takes (sign included), 0 on failure. Without `out` it only counts; with it, `*out` is reused
 * when set or else created (and freed again when the call fails).
 */
int bn_from_hex_text(bignum** out, const char* in);

/** As `bn_from_hex_text`, for decimal digits. */
int bn_from_decimal_text(bignum** out, const char* in);

/** Decimal, or hexadecimal after "0x" / "0X", each with an optional leading '-'. 1 or 0. */
int bn_from_text(bignum** out, const char* in);

}  // namespace qel::lc
