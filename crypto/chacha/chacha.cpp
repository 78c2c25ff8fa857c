// ChaCha20: the input is cut so that no kernel call runs the 32-bit counter past its last value,
// and each piece goes to the kernel that its length and the capability bits choose.

#include <cstring>

#include "crypto/chacha/chacha.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// Copies four bytes into a word with memcpy, which needs no alignment; the bytes land in host byte
// order.
inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Callers pass only 16, 12, 8 and 7; n must stay within 1 to 31, because a shift by 32 on a 32-bit
// value is undefined.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void quarter_round(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
}

// Tests whether the half-open ranges [a, a + a_len) and [b, b + b_len) overlap, and a zero-length
// range never does. For example, a = 100 with 10 bytes and b = 109 with 5 bytes gives 100 < 114
// and 109 < 110, so the result is true.
bool buffers_alias(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b, std::size_t b_len) {
    const auto a0 = reinterpret_cast<std::uintptr_t>(a), b0 = reinterpret_cast<std::uintptr_t>(b);
    return a_len != 0 && b_len != 0 && a0 < b0 + b_len && b0 < a0 + a_len;
}

}  // namespace

void chacha20_ctr32_integer(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                            const std::uint32_t counter[4]) {
    // State layout: words 0-3 are the constants, 4-11 the key, 12 the block counter, and 13-15 the
    // nonce words taken from counter[1..3].
    std::uint32_t input[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    std::memcpy(input + 4, key, 32);
    std::memcpy(input + 12, counter, 16);
    std::uint8_t stream[64];
    while (len > 0) {
        std::uint32_t x[16];
        std::memcpy(x, input, sizeof(x));
        for (int i = 0; i < 10; ++i) {
            quarter_round(x, 0, 4, 8, 12);
            quarter_round(x, 1, 5, 9, 13);
            quarter_round(x, 2, 6, 10, 14);
            quarter_round(x, 3, 7, 11, 15);
            quarter_round(x, 0, 5, 10, 15);
            quarter_round(x, 1, 6, 11, 12);
            quarter_round(x, 2, 7, 8, 13);
            quarter_round(x, 3, 4, 9, 14);
        }
        for (int i = 0; i < 16; ++i) {
            // The rounds' output plus the input state gives the key stream; without this addition
            // the rounds alone could be inverted.
            const std::uint32_t v = x[i] + input[i];
            std::memcpy(stream + 4 * i, &v, 4);
        }
        // A final block shorter than 64 bytes uses only its first len stream bytes.
        const std::size_t now = len < 64 ? len : 64;
        for (std::size_t i = 0; i < now; ++i) out[i] = in[i] ^ stream[i];
        out += now;
        in += now;
        len -= now;
        // The caller sizes len so that no block here runs past counter 2^32 - 1. An increment that
        // wraps after the last block is never used.
        ++input[12];
    }
    mem_cleanse(stream, sizeof(stream));
    mem_cleanse(input, sizeof(input));
}

// Any chunk of 128 bytes or less always gets the integer kernel. For example, 150 bytes with SSSE3
// but no AVX2 gets ssse3_4x, or ssse3 when MOVBE is present without XSAVE.
cpu::choice<chacha_kernel_fn> chacha_choose_kernel(std::size_t chunk) {
    using cpu::feature;
#if defined(__x86_64__)
    // More than eight blocks fill the sixteen lanes of the AVX-512 kernel well enough to beat AVX2.
    if (chunk > 512 && cpu::has(feature::avx512f, feature::avx2)) return {chacha20_ctr32_avx512, "avx512"};
    if (chunk > 128 && cpu::has(feature::avx2)) return {chacha20_ctr32_avx2, "avx2"};
    if (chunk > 128 && cpu::has(feature::ssse3)) {
        // 129 to 192 bytes: processors with MOVBE but without XSAVE (the small in-order cores) do
        // better one block at a time.
        if (chunk <= 192 && cpu::has(feature::movbe) && !cpu::has(feature::xsave)) {
            return {chacha20_ctr32_ssse3, "ssse3"};
        }
        return {chacha20_ctr32_ssse3_4x, "ssse3_4x"};
    }
#else
    (void)chunk;
#endif
    return {chacha20_ctr32_integer, "integer"};
}

void CRYPTO_chacha_20(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t key[32],
                      const std::uint8_t nonce[12], std::uint32_t counter) {
    // The two buffers must be either the same buffer or fully disjoint.
    QEL_LC_ASSERT(!buffers_alias(out, in_len, in, in_len) || in == out);
    std::uint32_t key_words[8];
    for (int i = 0; i < 8; ++i) key_words[i] = load_le32(key + 4 * i);
    std::uint32_t counter_block[4] = {counter, load_le32(nonce), load_le32(nonce + 4), load_le32(nonce + 8)};
    while (in_len > 0) {
        // Room is the number of bytes left before the 32-bit counter wraps. With counter
        // 0xFFFFFFFF, room is 64, so one block is processed and then the next chunk restarts at
        // counter 0.
        const std::uint64_t room = 64 * ((std::uint64_t{1} << 32) - counter_block[0]);
        const std::size_t chunk = in_len < room ? in_len : static_cast<std::size_t>(room);
        chacha_choose_kernel(chunk).impl(out, in, chunk, key_words, counter_block);
        in += chunk;
        out += chunk;
        in_len -= chunk;
        // Every chunk after the first starts at block 0 of the same nonce.
        counter_block[0] = 0;
    }
    mem_cleanse(key_words, sizeof(key_words));
}

}  // namespace qel::lc
