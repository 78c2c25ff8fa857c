#pragma once

// SHA-1, the SHA-256 family, the SHA-512 family and the Keccak sponge (SHA-3, SHAKE, Keccak-256),
// with the processor-specific block kernels each family chooses from on every call.

#include <cstddef>
#include <cstdint>

#include "crypto/cpu/cpu.h"

namespace qel::lc {

inline constexpr std::size_t SHA_CBLOCK = 64;
inline constexpr std::size_t SHA1_DIGEST_LENGTH = 20;
inline constexpr std::size_t SHA224_DIGEST_LENGTH = 28;
inline constexpr std::size_t SHA256_DIGEST_LENGTH = 32;
inline constexpr std::size_t SHA512_CBLOCK = 128;
inline constexpr std::size_t SHA384_DIGEST_LENGTH = 48;
inline constexpr std::size_t SHA512_DIGEST_LENGTH = 64;
inline constexpr std::size_t SHA512_224_DIGEST_LENGTH = 28;
inline constexpr std::size_t SHA512_256_DIGEST_LENGTH = 32;

/** SHA-1 state. */
struct sha1_state {
    std::uint32_t h[5];
    std::uint32_t Nl, Nh;  // bit count, low word first
    std::uint8_t data[SHA_CBLOCK];
    std::uint32_t num;  // buffered bytes
};

/** SHA-224/SHA-256 state. */
struct sha256_state {
    std::uint32_t h[8];
    std::uint32_t Nl, Nh;
    std::uint8_t data[SHA_CBLOCK];
    std::uint32_t num;
    std::uint32_t md_len;  // 28 or 32
};

/** SHA-384/512/512-224/512-256 state. */
struct sha512_state {
    std::uint64_t h[8];
    std::uint64_t Nl, Nh;  // 128-bit bit count, low word first
    std::uint8_t p[SHA512_CBLOCK];
    std::uint32_t num;
    std::uint32_t md_len;  // 48, 64, 28 or 32
};

int sha1_init(sha1_state* sha);
int sha1_update(sha1_state* sha, const void* data, std::size_t length);
int sha1_final(std::uint8_t* out, sha1_state* sha);

int sha224_init(sha256_state* sha);
int sha256_init(sha256_state* sha);
/** The update of SHA-224 and SHA-256. */
int sha256_update(sha256_state* sha, const void* data, std::size_t length);
/** 0 without output unless the state is a SHA-224 state. */
int sha224_final(std::uint8_t* out, sha256_state* sha);
/** 0 without output unless the state is a SHA-256 state. */
int sha256_final(std::uint8_t* out, sha256_state* sha);
/** SHA-256 of a whole buffer into `out` (32 bytes); returns `out`. */
std::uint8_t* sha256_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out);

int sha384_init(sha512_state* sha);
int sha512_init(sha512_state* sha);
int sha512_224_init(sha512_state* sha);
int sha512_256_init(sha512_state* sha);
/** The update of all four SHA-512 variants. */
int sha512_update(sha512_state* sha, const void* data, std::size_t length);
int SHA384_Final(std::uint8_t* out, sha512_state* sha);
int SHA512_224_Final(std::uint8_t* out, sha512_state* sha);
int SHA512_256_Final(std::uint8_t* out, sha512_state* sha);
/** Pads and writes `md_len` bytes; with a null output consumes the state and returns 0. */
int sha512_final_impl(std::uint8_t* out, sha512_state* sha);
std::uint8_t* sha384_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out);
std::uint8_t* sha512_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out);

// Block kernels. Each compresses `blocks` whole blocks into the chaining words in place; every
// variant gives the same result. A variant may only run when its capability bits are set.
using sha32_block_fn = void (*)(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
using sha64_block_fn = void (*)(std::uint64_t* h, const std::uint8_t* data, std::size_t blocks);

/**
 * The kernel for this process, chosen afresh on every call from the capability vector, and its
 * name ("shaext", "avx2_asm", "avx2", "avx", "ssse3" or "plain"). The dispatchers run the chosen kernel.
 */
cpu::choice<sha32_block_fn> sha1_block_choose();
cpu::choice<sha32_block_fn> sha256_block_choose();
cpu::choice<sha64_block_fn> sha512_block_choose();

void sha1_block_dispatch(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
void sha1_block_plain(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
void sha1_block_ssse3(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
void sha1_block_avx(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
void sha1_block_avx2(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
void sha1_block_shaext(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);

void sha256_block_dispatch(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
void sha256_block_plain(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
void sha256_block_ssse3(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
void sha256_block_avx(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);
void sha256_block_shaext(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks);

void sha512_block_dispatch(std::uint64_t* h, const std::uint8_t* data, std::size_t blocks);
void sha512_block_plain(std::uint64_t* h, const std::uint8_t* data, std::size_t blocks);
void sha512_block_avx(std::uint64_t* h, const std::uint8_t* data, std::size_t blocks);
void sha512_block_avx2(std::uint64_t* h, const std::uint8_t* data, std::size_t blocks);
/** The same two-block AVX2 + BMI2 kernel scheduled by hand in assembly; sha512_block_avx2 is its twin. */
extern "C" void qel_lc_sha512_block_avx2_asm(std::uint64_t* h, const std::uint8_t* data, std::size_t blocks);

// Whether the capability vector allows each kernel (the conditions the choices test in order).
bool sha1_shaext_capable();
bool sha1_avx2_capable();
bool sha_avx_capable();  // SHA-1, SHA-256 and SHA-512 share the AVX condition
bool sha_ssse3_capable();
bool sha256_shaext_capable();
/** AVX2 with the BMI1/BMI2 scalar instructions: the SHA-512 kernel taken where the AVX one is not. */
bool sha512_avx2_capable();
/** The same with AVX, whose VEX-coded instructions the assembly kernel also runs: taken before the C++ one. */
bool sha512_avx2_asm_capable();

// ---- Keccak, SHA-3 and SHAKE ----

inline constexpr std::size_t SHA3_MAX_BLOCKSIZE = 168;
inline constexpr std::size_t KECCAK1600_ROWS = 5;
inline constexpr std::uint8_t SHA3_PAD_CHAR = 0x06;
inline constexpr std::uint8_t SHAKE_PAD_CHAR = 0x1f;
inline constexpr std::uint8_t KECCAK_PAD_CHAR = 0x01;
inline constexpr std::size_t SHAKE128_BLOCKSIZE = 168;
inline constexpr std::size_t SHAKE256_BLOCKSIZE = 136;

/** Sponge phases. */
enum : std::uint8_t {
    KECCAK1600_STATE_ABSORB = 0,
    KECCAK1600_STATE_SQUEEZE = 1,
    KECCAK1600_STATE_FINAL = 2,
};

/** The sponge context of SHA-3, SHAKE and Keccak-256. */
struct sha3_ctx {
    std::uint64_t A[25];       // lane i holds bytes 8i..8i+7 of the state string, little-endian
    std::uint64_t block_size;  // the rate in bytes
    std::uint64_t md_size;     // bytes the final writes; 0 for SHAKE until asked
    std::uint64_t buf_load;    // buffered input bytes, or unread output bytes while squeezing
    std::uint8_t buf[SHA3_MAX_BLOCKSIZE];
    std::uint8_t pad;    // 0x06, 0x1f or 0x01
    std::uint8_t state;  // a KECCAK1600_STATE_* phase
};

void KeccakF1600_XORBytes(std::uint64_t A[25], const std::uint8_t* data, std::size_t length);
void KeccakF1600_ExtractBytes(const std::uint64_t A[25], std::uint8_t* out, std::size_t length);
/** One Keccak-f[1600] permutation (the scalar kernel). */
void keccak_f1600(std::uint64_t A[25]);
/** The scalar kernel over a given round-constant table: x86-64 assembly where there is one. */
void keccak_f1600_scalar(std::uint64_t A[25], const std::uint64_t* round_constants);
/** The scalar kernel's portable twin. */
void keccak_f1600_portable(std::uint64_t A[25], const std::uint64_t* round_constants);
/** The permutation written straight from FIPS 202, without the kernel's lane complementing. */
void keccak_f1600_reference(std::uint64_t A[25]);
/** Absorbs whole rate blocks; returns the bytes left over (fewer than one rate). */
std::size_t Keccak1600_Absorb(std::uint64_t A[25], const std::uint8_t* data, std::size_t length, std::size_t r);
void Keccak1600_Squeeze(std::uint64_t A[25], std::uint8_t* out, std::size_t length, std::size_t r, int permute_first);

/** Four Keccak-f[1600] permutations on four states laid out one after another. */
void keccak_f1600_x4(std::uint64_t A[4][25]);
void keccak_f1600_x4_plain(std::uint64_t A[4][25]);
void keccak_f1600_x4_avx2(std::uint64_t A[4][25]);
/** Absorbs four equal-length inputs and their padding; the next squeeze permutes first. */
void Keccak1600_Absorb_once_x4(std::uint64_t A[4][25], const std::uint8_t* in0, const std::uint8_t* in1,
                               const std::uint8_t* in2, const std::uint8_t* in3, std::size_t length, std::size_t r,
                               std::uint8_t pad);
void keccak1600_squeeze_blocks_x4(std::uint64_t A[4][25], std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2,
                                  std::uint8_t* out3, std::size_t blocks, std::size_t r);
/** "avx2" or "plain": the four-way kernel the capability vector selects now. */
const char* keccak_x4_impl_name();

int sha3_init(sha3_ctx* ctx, std::size_t bits);
int shake_init(sha3_ctx* ctx, std::size_t rate);
int keccak256_init(sha3_ctx* ctx);
void sha3_reset(sha3_ctx* ctx);
int shake_absorb(sha3_ctx* ctx, const void* data, std::size_t length);
int keccak256_update(sha3_ctx* ctx, const void* data, std::size_t length);
int sha3_absorb(sha3_ctx* ctx, const void* data, std::size_t length);
int sha3_pad(sha3_ctx* ctx);
int sha3_final(std::uint8_t* out, sha3_ctx* ctx);
int keccak256_final(std::uint8_t* out, sha3_ctx* ctx);
int shake_final(std::uint8_t* out, sha3_ctx* ctx, std::size_t length);
/** The next `length` bytes of the output stream; any split of a request gives the same bytes. */
int shake_squeeze(std::uint8_t* out, sha3_ctx* ctx, std::size_t length);
std::uint8_t* sha3_256_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out);
std::uint8_t* sha3_512_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out);
std::uint8_t* shake256_oneshot(const std::uint8_t* data, std::size_t length, std::uint8_t* out, std::size_t out_length);

}  // namespace qel::lc
