#pragma once

// Key handling the wrapper's agreement and signature code share: the curves they offer, EC
// public keys from either of their forms, key-operation contexts and outputs sized by the library.

#include <cstddef>
#include <cstdint>
#include <memory>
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
 * that passes the key check. `*was_spki`, when asked for, tells which form it was.
 */
tl::expected<KeyObject, KeyRejection> parse_ec_public_key(int curve_nid, std::span<const std::uint8_t> received,
                                                          bool* was_spki = nullptr);

struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { evp_pkey_ctx_free(ctx); }
};
/** A key-operation context, released however the operation ends. */
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter>;

/** Runs a library call that reports an output length twice: once for the length, once to fill. */
template <typename Fill>
tl::expected<WipedBytes, Unspecified> sized_output(Fill fill) {
    std::size_t length = 0;
    if (fill(nullptr, &length) != 1) return tl::make_unexpected(Unspecified{});
    WipedBytes out(length);
    if (fill(out.mutable_bytes().data(), &length) != 1) return tl::make_unexpected(Unspecified{});
    out.truncate(length);
    return out;
}

}  // namespace qel::lc::wrap
