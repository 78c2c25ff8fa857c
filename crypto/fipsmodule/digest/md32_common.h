#pragma once

// The block buffering shared by the 64-byte-block digests (SHA-1, SHA-224/256, MD5, MD4,
// RIPEMD-160): whole blocks are hashed straight from the caller's data, only the tail is kept,
// and the buffer is zero beyond the buffered bytes at all times.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/internal.h"

namespace qel::lc {

/** A block function: compresses `blocks` whole 64-byte blocks into the chaining words. */
using md32_block_fn = void (*)(std::uint32_t* chaining, const std::uint8_t* data, std::size_t blocks);

inline constexpr std::size_t MD32_BLOCK_SIZE = 64;

/** The fields of a 64-byte-block digest state that the buffering works on. */
struct md32_fields {
    std::uint32_t* chaining;
    std::uint32_t* length_low;   // bit count, low word
    std::uint32_t* length_high;  // bit count, high word
    std::uint8_t* buffer;        // 64 bytes
    std::uint32_t* buffered;     // 0-63
};

/** Absorbs `length` bytes; always 1. */
inline int crypto_md32_update(md32_block_fn block, const md32_fields& s, const void* data_in, std::size_t length) {
    if (length == 0) return 1;
    const auto* data = static_cast<const std::uint8_t*>(data_in);

    // The bit count is two 32-bit words: length * 8 split across them with its carry.
    const std::uint32_t low = *s.length_low + (static_cast<std::uint32_t>(length) << 3);
    if (low < *s.length_low) ++*s.length_high;
    *s.length_high += static_cast<std::uint32_t>(static_cast<std::uint64_t>(length) >> 29);
    *s.length_low = low;

    std::size_t n = *s.buffered;
    if (n != 0) {
        if (length < MD32_BLOCK_SIZE && n + length < MD32_BLOCK_SIZE) {
            std::memcpy(s.buffer + n, data, length);
            *s.buffered += static_cast<std::uint32_t>(length);
            return 1;
        }
        const std::size_t fill = MD32_BLOCK_SIZE - n;
        std::memcpy(s.buffer + n, data, fill);
        block(s.chaining, s.buffer, 1);
        data += fill;
        length -= fill;
        *s.buffered = 0;
        std::memset(s.buffer, 0, MD32_BLOCK_SIZE);
    }

    const std::size_t blocks = length / MD32_BLOCK_SIZE;
    if (blocks != 0) {
        block(s.chaining, data, blocks);
        data += blocks * MD32_BLOCK_SIZE;
        length -= blocks * MD32_BLOCK_SIZE;
    }
    if (length != 0) {
        *s.buffered = static_cast<std::uint32_t>(length);
        std::memcpy(s.buffer, data, length);
    }
    return 1;
}

/**
 * Pads and hashes the last block(s): 0x80, zeros, then the 64-bit bit count in bytes 56-63,
 * big-endian (high word first) or little-endian (low word first). The chaining words are then
 * final; the caller writes them out.
 */
inline void crypto_md32_final(md32_block_fn block, const md32_fields& s, bool big_endian_length) {
    std::size_t n = *s.buffered;
    QEL_LC_ASSERT(n < MD32_BLOCK_SIZE);
    s.buffer[n++] = 0x80;
    if (n > MD32_BLOCK_SIZE - 8) {
        std::memset(s.buffer + n, 0, MD32_BLOCK_SIZE - n);
        n = 0;
        block(s.chaining, s.buffer, 1);
    }
    std::memset(s.buffer + n, 0, MD32_BLOCK_SIZE - 8 - n);
    std::uint8_t* tail = s.buffer + MD32_BLOCK_SIZE - 8;
    const std::uint32_t high = *s.length_high, low = *s.length_low;
    if (big_endian_length) {
        for (int i = 0; i < 4; ++i) tail[i] = static_cast<std::uint8_t>(high >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) tail[4 + i] = static_cast<std::uint8_t>(low >> (24 - 8 * i));
    } else {
        for (int i = 0; i < 4; ++i) tail[i] = static_cast<std::uint8_t>(low >> (8 * i));
        for (int i = 0; i < 4; ++i) tail[4 + i] = static_cast<std::uint8_t>(high >> (8 * i));
    }
    block(s.chaining, s.buffer, 1);
    *s.buffered = 0;
    std::memset(s.buffer, 0, MD32_BLOCK_SIZE);
}

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint64_t load_be64(const std::uint8_t* p) { return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4); }
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    store_be32(p, static_cast<std::uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<std::uint32_t>(v));
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    return std::uint64_t{load_le32(p)} | (std::uint64_t{load_le32(p + 4)} << 32);
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    store_le32(p, static_cast<std::uint32_t>(v));
    store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline constexpr std::uint32_t rotl32(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline constexpr std::uint32_t rotr32(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline constexpr std::uint64_t rotr64(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
inline constexpr std::uint64_t rotl64(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

}  // namespace qel::lc
