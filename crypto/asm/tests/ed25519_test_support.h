// Shared pieces of the edwards25519 kernel tests: the two members of each kernel, hex, random
// values and conversions between the kernels' limbs and the reference's points.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "crypto/asm/tests/cpu_support.h"
#include "tools/ed25519_reference.h"

namespace qel::lc::testing {

using limbs4 = std::array<uint64_t, 4>;
using limbs8 = std::array<uint64_t, 8>;
using reference::ed_point;

/** The members a test runs: plain always, adx when the processor has BMI2 and ADX. */
inline bool member_runs(bool needs_adx) { return !needs_adx || cpu_has_bmi2_adx(); }

/** N bytes from 2N hex digits, in the order written. */
template <size_t N>
std::array<uint8_t, N> hex_bytes(const std::string& hex) {
    std::array<uint8_t, N> out{};
    EXPECT_EQ(hex.size(), 2 * N) << hex;
    for (size_t i = 0; i < N && 2 * i + 1 < hex.size(); ++i) {
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

/** Four limbs from a big-endian hex number of up to 64 digits. */
inline limbs4 hex_limbs(const std::string& hex) {
    limbs4 out{};
    for (size_t i = 0; i < hex.size(); ++i) {
        const size_t nibble = hex.size() - 1 - i;  // position from the least significant end
        const uint64_t digit = std::stoul(hex.substr(i, 1), nullptr, 16);
        out[nibble / 16] |= digit << (4 * (nibble % 16));
    }
    return out;
}

inline limbs4 random_limbs(std::mt19937_64& rng) { return {rng(), rng(), rng(), rng()}; }

template <size_t N>
std::array<uint8_t, N> random_bytes(std::mt19937_64& rng) {
    std::array<uint8_t, N> out{};
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

inline limbs8 to_limbs8(const ed_point& p) { return {p.x[0], p.x[1], p.x[2], p.x[3], p.y[0], p.y[1], p.y[2], p.y[3]}; }

inline ed_point to_point(const limbs8& v) { return ed_point{{v[0], v[1], v[2], v[3]}, {v[4], v[5], v[6], v[7]}}; }

inline limbs4 bytes_to_limbs(const std::array<uint8_t, 32>& b) {
    limbs4 out{};
    std::memcpy(out.data(), b.data(), 32);  // x86-64: limbs are little-endian bytes
    return out;
}

/** The group order n of edwards25519. */
inline const limbs4 group_order{0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};
/** p = 2^255 - 19. */
inline const limbs4 field_prime{0xffffffffffffffed, 0xffffffffffffffff, 0xffffffffffffffff, 0x7fffffffffffffff};

/** k * v mod 2^256 plus c, for small k. */
inline limbs4 small_multiple(const limbs4& v, uint64_t k, const limbs4& c = {}) {
    limbs4 out{};
    unsigned __int128 carry = 0;
    for (size_t i = 0; i < 4; ++i) {
        carry += static_cast<unsigned __int128>(v[i]) * k + c[i];
        out[i] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
    return out;
}

}  // namespace qel::lc::testing
