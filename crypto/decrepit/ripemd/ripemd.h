#pragma once

// RIPEMD-160: only for old formats that still name it.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

inline constexpr std::size_t RIPEMD160_DIGEST_LENGTH = 20;
inline constexpr std::size_t RIPEMD160_CBLOCK = 64;

/** RIPEMD-160 state. */
struct ripemd160_state {
    std::uint32_t h[5];
    std::uint32_t Nl, Nh;
    std::uint8_t data[RIPEMD160_CBLOCK];
    std::uint32_t num;
};

int ripemd160_init(ripemd160_state* ctx);
int ripemd160_update(ripemd160_state* ctx, const void* data, std::size_t length);
int ripemd160_final(std::uint8_t* out, ripemd160_state* ctx);
void ripemd160_block(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);

}  // namespace qel::lc
