#pragma once

// Helpers of the big-number tests: owning handles, hexadecimal text in the oracle's format, and
// random operands.

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qel_lc/bn.h"

namespace qel::lc::bn_test {

struct bignum_deleter {
    void operator()(bignum* bn) const { bignum_free(bn); }
};
using bn_ptr = std::unique_ptr<bignum, bignum_deleter>;

struct ctx_deleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using ctx_ptr = std::unique_ptr<BN_CTX, ctx_deleter>;

struct mont_deleter {
    void operator()(bn_mont_ctx* mont) const { bn_mont_ctx_free(mont); }
};
using mont_ptr = std::unique_ptr<bn_mont_ctx, mont_deleter>;

inline bn_ptr new_bn() { return bn_ptr(bn_new()); }

/** Hexadecimal digits, optionally led by '-', into a big number at minimal width. */
inline bn_ptr from_hex(const std::string& text) {
    bool negative = false;
    std::string digits = text;
    if (!digits.empty() && digits[0] == '-') {
        negative = true;
        digits.erase(0, 1);
    }
    if (digits.size() % 2 != 0) digits.insert(0, "0");
    std::vector<std::uint8_t> raw(digits.size() / 2);
    for (std::size_t i = 0; i < raw.size(); i++) {
        raw[i] = static_cast<std::uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
    }
    bn_ptr bn(BN_bin2bn(raw.data(), raw.size(), nullptr));
    bn_trim_width(bn.get());
    bn_set_sign(bn.get(), negative);
    return bn;
}

/** Upper-case hexadecimal without leading zeros; "0" for zero; '-' for negatives. */
inline std::string to_hex(const bignum* bn) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = bn->width - 1; i >= 0; i--) {
        for (int shift = 60; shift >= 0; shift -= 4) out.push_back(digits[(bn->d[i] >> shift) & 0xf]);
    }
    const auto first = out.find_first_not_of('0');
    out = first == std::string::npos ? "0" : out.substr(first);
    if (bn->neg && out != "0") out.insert(0, "-");
    return out;
}

inline std::string hex_of(const bn_ptr& bn) { return to_hex(bn.get()); }

/** A random value of exactly `words` words (top word non-zero), optionally odd. */
inline bn_ptr random_words(std::mt19937_64& rng, int words, bool odd = false) {
    bn_ptr bn = new_bn();
    bn_grow_words(bn.get(), static_cast<std::size_t>(words));
    for (int i = 0; i < words; i++) bn->d[i] = rng();
    if (words > 0) {
        if (bn->d[words - 1] == 0) bn->d[words - 1] = 1;
        if (odd) bn->d[0] |= 1;
    }
    bn->width = words;
    return bn;
}

/** A random value below `m`, kept at m's width (so leading zero words are possible). */
inline bn_ptr random_below(std::mt19937_64& rng, const bignum* m) {
    bn_ptr bn = new_bn();
    bn_grow_words(bn.get(), static_cast<std::size_t>(m->width));
    for (int i = 0; i < m->width; i++) bn->d[i] = rng();
    bn->width = m->width;
    // Clear the top word's bits at and above m's top bit.
    const int top_bits = bn_word_bit_length(m->d[m->width - 1]);
    bn->d[m->width - 1] &= top_bits == 64 ? ~bn_word{0} >> 1 : (bn_word{1} << (top_bits - 1)) - 1;
    return bn;
}

}  // namespace qel::lc::bn_test
