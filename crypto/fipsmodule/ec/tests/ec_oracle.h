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

/** A key pair of the reference: the private scalar big-endian, the public point uncompressed. */
struct key_pair {
    bytes priv, pub;
};
std::optional<key_pair> generate_key(int curve_id);

/** The reference's DER ECDSA signature of a digest with the private scalar. */
std::optional<bytes> ecdsa_sign(int curve_id, const bytes& priv, const bytes& digest);

/** Whether the reference accepts a DER ECDSA signature of a digest under an encoded public point. */
bool ecdsa_verify(int curve_id, const bytes& pub, const bytes& digest, const bytes& signature);

/** The reference's ECDH shared secret (affine x, padded to the field length). */
std::optional<bytes> ecdh(int curve_id, const bytes& priv, const bytes& peer_pub);

}  // namespace qel::lc::ec_oracle
