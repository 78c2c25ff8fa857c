/*
 * Computes SHA-384, SHA-512, SHA-512/224 and SHA-512/256, which share one 64-bit state and
 * compression and differ only in chaining values and md_len. Update keeps a 128-bit bit count in
 * Nh:Nl, buffers partial 128-byte blocks in p, and passes whole blocks to sha512_block_dispatch.
 * That dispatcher picks a CPU-specific kernel or the portable sha512_block_plain. Final pads,
 * appends the count, compresses, and emits md_len bytes of big-endian chaining words. The named
 * final functions only assert that the state was started for their width before sharing
 * sha512_final_impl.
 */
#include <cstring>

#include "crypto/fipsmodule/digest/md32_common.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/fipsmodule/sha/sha256_k.h"
#include "crypto/fipsmodule/sha/sha_rounds.h"

namespace qel::lc {

namespace {

int init_with(sha512_state* sha, const std::uint64_t (&iv)[8], std::uint32_t md_len) {
    *sha = {};
    for (int i = 0; i < 8; ++i) sha->h[i] = iv[i];
    sha->md_len = md_len;
    return 1;
}

}  // namespace

// The first match wins: AVX, then the AVX2 routine, then its compiled form, then the portable
// code.
cpu::choice<sha64_block_fn> sha512_block_choose() {
#if defined(__x86_64__)
    if (sha_avx_capable()) return {sha512_block_avx, "avx"};
    // Processors the AVX row leaves out (it wants the Intel flag) still have a vector kernel: the
    // hand-scheduled one, or its compiled twin where only the AVX bit is missing.
    if (sha512_avx2_asm_capable()) return {qel_lc_sha512_block_avx2_asm, "avx2_asm"};
    if (sha512_avx2_capable()) return {sha512_block_avx2, "avx2"};
#endif
    return {sha512_block_plain, "plain"};
}

void sha512_block_dispatch(std::uint64_t* h, const std::uint8_t* data, std::size_t blocks) {
    // The kernel is chosen afresh on every call.
    sha512_block_choose().impl(h, data, blocks);
}

// Each 128-byte block reads 16 big-endian words, expands them to 80, and adds K, since
// sha512_rounds takes W + K.
void sha512_block_plain(std::uint64_t* state, const std::uint8_t* data, std::size_t blocks) {
    std::uint64_t w[80];
    while (blocks-- > 0) {
        for (int t = 0; t < 16; ++t) w[t] = load_be64(data + 8 * t);
        for (int t = 16; t < 80; ++t) {
            const std::uint64_t s0 = rotr64(w[t - 15], 1) ^ rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
            const std::uint64_t s1 = rotr64(w[t - 2], 19) ^ rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        for (int t = 0; t < 80; ++t) w[t] += SHA512_K[t];
        sha_detail::sha512_rounds(state, w);
        data += SHA512_CBLOCK;
    }
}

int sha384_init(sha512_state* sha) {
    static constexpr std::uint64_t iv[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                            0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                            0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
    return init_with(sha, iv, SHA384_DIGEST_LENGTH);
}

int sha512_init(sha512_state* sha) {
    static constexpr std::uint64_t iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                            0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                            0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    return init_with(sha, iv, SHA512_DIGEST_LENGTH);
}

int sha512_224_init(sha512_state* sha) {
    static constexpr std::uint64_t iv[8] = {0x8c3d37c819544da2, 0x73e1996689dcd4d6, 0x1dfab7ae32ff9c82,
                                            0x679dd514582f9fcf, 0x0f6d2b697bd44da8, 0x77e36f7304c48942,
                                            0x3f9d85a86a1d36c8, 0x1112e6ad91d692a1};
    return init_with(sha, iv, SHA512_224_DIGEST_LENGTH);
}

int sha512_256_init(sha512_state* sha) {
    static constexpr std::uint64_t iv[8] = {0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151,
                                            0x963877195940eabd, 0x96283ee2a88effe3, 0xbe5e1e2553863992,
                                            0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2};
    return init_with(sha, iv, SHA512_256_DIGEST_LENGTH);
}

int sha512_update(sha512_state* sha, const void* data_in, std::size_t length) {
    if (length == 0) return 1;
    const auto* data = static_cast<const std::uint8_t*>(data_in);

    // The bit count is length * 8 across two words. The low word may wrap: with Nl = 2^64 - 8 and
    // length 2, low becomes 8, which is less than Nl, so a carry goes into Nh. length >> 61 adds
    // the bits that the shift pushed out.
    const std::uint64_t low = sha->Nl + (static_cast<std::uint64_t>(length) << 3);
    if (low < sha->Nl) ++sha->Nh;
    sha->Nh += static_cast<std::uint64_t>(length) >> 61;
    sha->Nl = low;

    if (sha->num != 0) {
        const std::size_t n = sha->num;
        // The test is strict so that input which exactly fills the buffer gets compressed. For
        // example, with n = 100 and length 28, all 28 bytes fill the block, it is compressed, and
        // nothing is left.
        if (length < SHA512_CBLOCK - n) {
            std::memcpy(sha->p + n, data, length);
            sha->num += static_cast<std::uint32_t>(length);
            return 1;
        }
        const std::size_t fill = SHA512_CBLOCK - n;
        std::memcpy(sha->p + n, data, fill);
        sha->num = 0;
        data += fill;
        length -= fill;
        sha512_block_dispatch(sha->h, sha->p, 1);
    }
    // Whole blocks go straight from the caller's data without being copied.
    if (length >= SHA512_CBLOCK) {
        const std::size_t blocks = length / SHA512_CBLOCK;
        sha512_block_dispatch(sha->h, data, blocks);
        data += blocks * SHA512_CBLOCK;
        length -= blocks * SHA512_CBLOCK;
    }
    // The tail, shorter than a block, waits in p with num as its length.
    if (length != 0) {
        std::memcpy(sha->p, data, length);
        sha->num = static_cast<std::uint32_t>(length);
    }
    return 1;
}

int sha512_final_impl(std::uint8_t* out, sha512_state* sha) {
    std::size_t n = sha->num;
    // num is always below a block after update, so there is room for the 0x80 marker.
    QEL_LC_ASSERT(n < SHA512_CBLOCK);
    sha->p[n++] = 0x80;
    // The last 16 bytes must hold the bit count. With num 112 the marker makes n = 113, which is
    // more than 112, so this block is zero-filled and compressed and the count goes in a fresh
    // block. With num 111, n = 112 and the count still fits.
    if (n > SHA512_CBLOCK - 16) {
        std::memset(sha->p + n, 0, SHA512_CBLOCK - n);
        n = 0;
        sha512_block_dispatch(sha->h, sha->p, 1);
    }
    std::memset(sha->p + n, 0, SHA512_CBLOCK - 16 - n);
    // The count is stored big-endian, high word first.
    store_be64(sha->p + SHA512_CBLOCK - 16, sha->Nh);
    store_be64(sha->p + SHA512_CBLOCK - 8, sha->Nl);
    sha512_block_dispatch(sha->h, sha->p, 1);

    // out is checked only after the last block is compressed, so a null out returns 0 with h
    // already final.
    if (out == nullptr) return 0;
    QEL_LC_ASSERT(sha->md_len % 8 == 0 || sha->md_len == SHA512_224_DIGEST_LENGTH);
    // md_len 48, 64 and 32 give 6, 8 and 4 whole words; 28 gives 3, and the 4 extra bytes come
    // from h[3].
    const std::size_t words = sha->md_len / 8;
    for (std::size_t i = 0; i < words; ++i) store_be64(out + 8 * i, sha->h[i]);
    if (sha->md_len == SHA512_224_DIGEST_LENGTH) {
        // Three whole words, then the high half of the fourth.
        store_be32(out + 24, static_cast<std::uint32_t>(sha->h[3] >> 32));
    }
    return 1;
}

int SHA384_Final(std::uint8_t* out, sha512_state* sha) {
    // Checks that the state was started by sha384_init before the shared final.
    QEL_LC_ASSERT(sha->md_len == SHA384_DIGEST_LENGTH);
    return sha512_final_impl(out, sha);
}

int SHA512_224_Final(std::uint8_t* out, sha512_state* sha) {
    QEL_LC_ASSERT(sha->md_len == SHA512_224_DIGEST_LENGTH);
    return sha512_final_impl(out, sha);
}

int SHA512_256_Final(std::uint8_t* out, sha512_state* sha) {
    QEL_LC_ASSERT(sha->md_len == SHA512_256_DIGEST_LENGTH);
    return sha512_final_impl(out, sha);
}

std::uint8_t* sha384_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
    sha512_state sha;
    sha384_init(&sha);
    sha512_update(&sha, data, length);
    SHA384_Final(out, &sha);
    // Wipes the chaining words and buffered input before returning.
    mem_cleanse(&sha, sizeof(sha));
    return out;
}

std::uint8_t* sha512_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
    sha512_state sha;
    sha512_init(&sha);
    sha512_update(&sha, data, length);
    // Calls the shared final directly, so no width assertion is made.
    sha512_final_impl(out, &sha);
    mem_cleanse(&sha, sizeof(sha));
    return out;
}

}  // namespace qel::lc
