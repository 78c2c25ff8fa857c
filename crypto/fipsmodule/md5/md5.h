#pragma once

// MD5 (RFC 1321): kept for the TLS 1.0/1.1 PRF and old formats, not for new designs.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

inline constexpr std::size_t MD5_DIGEST_LENGTH = 16;
inline constexpr std::size_t MD5_CBLOCK = 64;

/** MD5 state. */
struct md5_state {
    std::uint32_t h[4];
    std::uint32_t Nl, Nh;  // bit count, low word first
    std::uint8_t data[MD5_CBLOCK];
    std::uint32_t num;
};

int md5_init(md5_state* md5);
int md5_update(md5_state* md5, const void* data, std::size_t length);
int md5_final(std::uint8_t* out, md5_state* md5);
/** The MD5 compression of each 64-byte block in turn: the x86-64 assembly routine where there is one. */
void md5_block(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
/** The same in portable code, the assembly routine's twin. */
void md5_block_portable(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);

}  // namespace qel::lc
