#pragma once

// The system's OpenSSL 3 as an independent reference for the curve tests. This header uses the
// standard library only; the OpenSSL headers stay in ec_oracle.cpp, since no translation unit
// includes both them and the library's own headers. Curves are named by their numeric ids, which
// are the same in both libraries; points travel as SEC 1 encodings (the single byte 0 for infinity).

#include <cstdint>
#include <optional>
#include <vector>

namespace qel::lc::ec_oracle {

using bytes = std::vector<std::uint8_t>;

/** Domain parameters as big-endian bytes: p, a, b, x and y of the generator padded to p's length; n minimal. */
struct curve_params {
    bytes p, a, b, gx, gy, n;
};

std::optional<curve_params> params(int curve_id);

/**
 * g*G + k*P through EC_POINT_mul, uncompressed (or {0} for infinity). g and k are big-endian; an
 * empty g or an absent point leaves that term out. nullopt when the reference refuses.
 */
std::optional<bytes> mul(int curve_id, const bytes& g, const std::optional<bytes>& point, const bytes& k);

/** a + b through EC_POINT_add. */
std::optional<bytes> add(int curve_id, const bytes& a, const bytes& b);

/** The reference's encoding of an encoded point in `form` (2, 4 or 6). */
std::optional<bytes> encode(int curve_id, const bytes& point, int form);

/** Whether the reference accepts `encoding` as a point of the curve. */
bool accepts(int curve_id, const bytes& encoding);

}  // namespace qel::lc::ec_oracle
