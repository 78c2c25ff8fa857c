#pragma once

// Key handling the wrapper's agreement and signature code share: the curves they offer and EC
// public keys from either of their forms.

#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/fipsmodule/ec/ec.h"
#include "qel_lc/wrap/lib.h"
#include "qel_lc/wrap/pkey.h"

namespace qel::lc::wrap {

/** The built-in group of a curve the wrapper offers (415, 715, 716); NULL for any other. */
const EC_GROUP* ec_group_for_nid(int curve_nid);

/**
 * An EC public key on the curve `curve_nid`, from a SubjectPublicKeyInfo or an encoded point,
 * that passes the key check. `*was_spki` tells which form it was.
 */
tl::expected<KeyObject, KeyRejection> parse_ec_public_key(int curve_nid, std::span<const std::uint8_t> received,
                                                          bool* was_spki);

}  // namespace qel::lc::wrap
