#pragma once

// MD4 (RFC 1320): only for old formats that still name it.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

inline constexpr std::size_t MD4_DIGEST_LENGTH = 16;
inline constexpr std::size_t MD4_CBLOCK = 64;

/** MD4 state. */
struct md4_state {
    std::uint32_t h[4];
    std::uint32_t Nl, Nh;
    std::uint8_t data[MD4_CBLOCK];
    std::uint32_t num;
};

int md4_init(md4_state* md4);
int md4_update(md4_state* md4, const void* data, std::size_t length);
int md4_final(std::uint8_t* out, md4_state* md4);
void md4_block(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);

}  // namespace qel::lc
