#pragma once

// The reference's finite-field Diffie-Hellman over the named groups of RFC 7919, for the tests of
// the library's own: numbers travel as big-endian bytes without leading zeros.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::lc::oracle {

struct ffdh_key_pair {
    std::vector<std::uint8_t> p, g, q, priv, pub;
};

/** A fresh key pair on the group ("ffdhe2048", "ffdhe3072", ...), with the group's p, g and q. */
std::optional<ffdh_key_pair> ffdh_generate(std::string_view group);

/** The shared secret of `own` with the peer value, left-padded to the size of p. */
std::optional<std::vector<std::uint8_t>> ffdh_derive(std::string_view group, const ffdh_key_pair& own,
                                                     const std::vector<std::uint8_t>& peer_pub);

}  // namespace qel::lc::oracle
