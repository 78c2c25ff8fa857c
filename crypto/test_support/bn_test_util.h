/*
 * Wraps the library's big numbers in owning handles and builds them from hexadecimal or decimal
 * text, big-endian bytes or a single word, so tests can load vector values in one call.
 */
#pragma once

// Big numbers in tests: owned handles and conversions from the forms vector files use.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/bn_extra/bn_extra.h"
#include "qel_lc/bn.h"

namespace qel::lc::testing {

struct bignum_deleter {
    void operator()(bignum* bn) const { bignum_free(bn); }
};
using bn_ptr = std::unique_ptr<bignum, bignum_deleter>;

// Throws std::invalid_argument carrying the text unless the parser's return equals the text's full
// length.
inline bn_ptr bn_from_hex(const std::string& hex) {
    bignum* bn = nullptr;
    if (bn_from_hex_text(&bn, hex.c_str()) != static_cast<int>(hex.size())) throw std::invalid_argument(hex);
    return bn_ptr(bn);
}

// Same rule as bn_from_hex, for base-ten text.
inline bn_ptr bn_from_decimal(const std::string& text) {
    bignum* bn = nullptr;
    if (bn_from_decimal_text(&bn, text.c_str()) != static_cast<int>(text.size())) throw std::invalid_argument(text);
    return bn_ptr(bn);
}

inline bn_ptr bn_from_bytes(const std::vector<std::uint8_t>& bytes) {
    return bn_ptr(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
}

/** Big-endian bytes without leading zeros. */
inline std::vector<std::uint8_t> bn_bytes(const bignum* bn) {
    std::vector<std::uint8_t> out(BN_num_bytes(bn));
    bn_bn2bin(bn, out.data());
    return out;
}

inline bn_ptr bn_word_value(bn_word w) {
    bn_ptr bn(bn_new());
    bn_set_word(bn.get(), w);
    return bn;
}

}  // namespace qel::lc::testing
