/*
 * SHA-1 over the shared MD-style buffering: sha1_init loads the chaining words and zeroes
 * everything else, then sha1_update and sha1_final hand the state's fields to the md32 helpers
 * with sha1_block_dispatch as the block function. The dispatcher picks a kernel afresh on every
 * call from the capability tests here, which the SHA-256 and SHA-512 choices also use.
 */
#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/digest/md32_common.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/fipsmodule/sha/sha_rounds.h"

namespace qel::lc {

namespace {

// The pointers alias the state, so the md32 helpers update the chaining words, bit count, buffer
// and fill level in place.
md32_fields fields(sha1_state* sha) { return {sha->h, &sha->Nl, &sha->Nh, sha->data, &sha->num}; }

}  // namespace

// The capability rules shared by the SHA kernels. The AVX kernels are taken on Intel processors
// only, where they beat the SSSE3 ones.
using cpu::feature;
bool sha1_shaext_capable() { return cpu::has(feature::shaext, feature::ssse3); }
bool sha1_avx2_capable() { return cpu::has(feature::bmi1, feature::avx2, feature::bmi2, feature::ssse3); }
bool sha_avx_capable() { return cpu::has(feature::avx, feature::ssse3, feature::intel); }
bool sha_ssse3_capable() { return cpu::has(feature::ssse3); }
bool sha256_shaext_capable() { return cpu::has(feature::shaext); }
bool sha512_avx2_capable() { return cpu::has(feature::avx2, feature::bmi1, feature::bmi2); }
bool sha512_avx2_asm_capable() { return cpu::has(feature::avx, feature::avx2, feature::bmi1, feature::bmi2); }

// The first test that passes wins, so the order sets the preference; builds other than x86-64
// always get the plain kernel.
cpu::choice<sha32_block_fn> sha1_block_choose() {
#if defined(__x86_64__)
    if (sha1_shaext_capable()) return {sha1_block_shaext, "shaext"};
    if (sha1_avx2_capable()) return {sha1_block_avx2, "avx2"};
    if (sha_avx_capable()) return {sha1_block_avx, "avx"};
    if (sha_ssse3_capable()) return {sha1_block_ssse3, "ssse3"};
#endif
    return {sha1_block_plain, "plain"};
}

void sha1_block_dispatch(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
    sha1_block_choose().impl(h, data, blocks);
}

void sha1_block_plain(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
    static constexpr std::uint32_t K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
    std::uint32_t w[80];
    while (blocks-- > 0) {
        for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
        for (int t = 16; t < 80; ++t) w[t] = rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        // K is added into the schedule here, so sha1_rounds takes W[t] + K[t], the same form the
        // vector kernels supply; t / 20 picks K[0] for rounds 0 to 19 and K[3] for rounds 60 to
        // 79.
        for (int t = 0; t < 80; ++t) w[t] += K[t / 20];
        sha_detail::sha1_rounds(state, w);
        data += SHA_CBLOCK;
    }
}

int sha1_init(sha1_state* sha) {
    *sha = {};
    sha->h[0] = 0x67452301;
    sha->h[1] = 0xefcdab89;
    sha->h[2] = 0x98badcfe;
    sha->h[3] = 0x10325476;
    sha->h[4] = 0xc3d2e1f0;
    return 1;
}

int sha1_update(sha1_state* sha, const void* data, std::size_t length) {
    return crypto_md32_update(sha1_block_dispatch, fields(sha), data, length);
}

int sha1_final(std::uint8_t* out, sha1_state* sha) {
    crypto_md32_final(sha1_block_dispatch, fields(sha), true);
    // out needs 20 bytes; each chaining word is written big-endian.
    for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, sha->h[i]);
    return 1;
}

}  // namespace qel::lc
