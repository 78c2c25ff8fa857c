/*
 * Computes SHA-224 and SHA-256 by feeding the shared 32-bit block-buffering code in md32_common.
 * The init functions set the eight chaining words and the digest length. The update function hands
 * the state's fields to crypto_md32_update, which calls sha256_block_dispatch for whole blocks.
 * The final functions pad through crypto_md32_final and write md_len / 4 big-endian words. The
 * dispatcher picks a CPU-specific kernel or the portable sha256_block_plain; each kernel must
 * leave the same chaining words.
 */
#include "crypto/fipsmodule/digest/md32_common.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/fipsmodule/sha/sha256_k.h"
#include "crypto/fipsmodule/sha/sha_rounds.h"

namespace qel::lc {

namespace {

// Bundles pointers into the state, so the md32 helpers update the chaining words, bit counts,
// partial block and fill count in place.
md32_fields fields(sha256_state* sha) { return {sha->h, &sha->Nl, &sha->Nh, sha->data, &sha->num}; }

int finish(std::uint8_t* out, sha256_state* sha, std::uint32_t md_len) {
    crypto_md32_final(sha256_block_dispatch, fields(sha), true);
    // A state started for the other width must not be finished as this one.
    if (sha->md_len != md_len) return 0;
    // md_len 28 writes seven words and drops h[7]; md_len 32 writes all eight.
    for (std::uint32_t i = 0; i < md_len / 4; ++i) store_be32(out + 4 * i, sha->h[i]);
    return 1;
}

}  // namespace

// The first kernel the CPU supports wins, in the order SHA extensions, AVX, SSSE3, then the
// portable code; the string names the choice.
cpu::choice<sha32_block_fn> sha256_block_choose() {
#if defined(__x86_64__)
    if (sha256_shaext_capable()) return {sha256_block_shaext, "shaext"};
    if (sha_avx_capable()) return {sha256_block_avx, "avx"};
    if (sha_ssse3_capable()) return {sha256_block_ssse3, "ssse3"};
#endif
    return {sha256_block_plain, "plain"};
}

void sha256_block_dispatch(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
    // The choice is made again on every call, once per batch of blocks rather than once per block.
    sha256_block_choose().impl(h, data, blocks);
}

// Each block reads 16 big-endian words and expands them to 64.
void sha256_block_plain(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
    std::uint32_t w[64];
    while (blocks-- > 0) {
        for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr32(w[t - 15], 7) ^ rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr32(w[t - 2], 17) ^ rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        // The round constants are added here because sha256_rounds takes W + K, which is also what
        // the vector kernels hand it.
        for (int t = 0; t < 64; ++t) w[t] += SHA256_K[t];
        sha_detail::sha256_rounds(state, w);
        data += SHA_CBLOCK;
    }
}

// Zeroing the whole state first clears the bit counts, the partial block and its fill count.
int sha224_init(sha256_state* sha) {
    *sha = {};
    static constexpr std::uint32_t iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                            0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    for (int i = 0; i < 8; ++i) sha->h[i] = iv[i];
    sha->md_len = SHA224_DIGEST_LENGTH;
    return 1;
}

int sha256_init(sha256_state* sha) {
    *sha = {};
    static constexpr std::uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; ++i) sha->h[i] = iv[i];
    sha->md_len = SHA256_DIGEST_LENGTH;
    return 1;
}

int sha256_update(sha256_state* sha, const void* data, std::size_t length) {
    return crypto_md32_update(sha256_block_dispatch, fields(sha), data, length);
}

int sha224_final(std::uint8_t* out, sha256_state* sha) { return finish(out, sha, SHA224_DIGEST_LENGTH); }

int sha256_final(std::uint8_t* out, sha256_state* sha) { return finish(out, sha, SHA256_DIGEST_LENGTH); }

std::uint8_t* sha256_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
    sha256_state sha;
    sha256_init(&sha);
    sha256_update(&sha, data, length);
    sha256_final(out, &sha);
    // Wipes the chaining words and buffered input from the stack before returning.
    mem_cleanse(&sha, sizeof(sha));
    return out;
}

}  // namespace qel::lc
