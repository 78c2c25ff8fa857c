#pragma once

// Small arithmetic on little-endian 64-bit limbs, for building edge values in the kernel tests.

#include <array>
#include <cstdint>

namespace qel::lc::testing {

/** a + k and a - k modulo 2^(64 N). */
template <std::size_t N>
constexpr std::array<std::uint64_t, N> plus(std::array<std::uint64_t, N> a, std::uint64_t k) {
    for (auto& limb : a) {
        limb += k;
        k = limb < k ? 1 : 0;
    }
    return a;
}
template <std::size_t N>
constexpr std::array<std::uint64_t, N> minus(std::array<std::uint64_t, N> a, std::uint64_t k) {
    for (auto& limb : a) {
        const std::uint64_t before = limb;
        limb -= k;
        k = before < k ? 1 : 0;
    }
    return a;
}

}  // namespace qel::lc::testing
