/*
 * Keccak-f[1600] and the sponge steps built on it, for one state or four at a time. The
 * single-state permutation runs an assembly kernel on x86-64 and a portable complemented-lane
 * version elsewhere; a second version through the generic permutation template serves as a
 * reference. Absorb XORs whole rate-sized blocks and permutes after each, returning the unabsorbed
 * tail for the caller to pad. Squeeze extracts and permutes only between blocks. The four-way path
 * pads its final block itself without permuting, so squeeze_blocks_x4 permutes before each
 * extraction.
 */
#include <cstring>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/digest/md32_common.h"
#include "crypto/fipsmodule/sha/keccak_permute.h"
#include "crypto/fipsmodule/sha/sha.h"

namespace qel::lc {

namespace {

// Lane operations the generic permutation template calls on plain 64-bit words.
struct scalar_ops {
    static std::uint64_t xor_(std::uint64_t a, std::uint64_t b) { return a ^ b; }
    static std::uint64_t andn(std::uint64_t a, std::uint64_t b) { return ~a & b; }
    template <int N>
    static std::uint64_t rol(std::uint64_t a) {
        return rotl64(a, N);
    }
    // A zero count returns the lane unchanged and never reaches rotl64.
    static std::uint64_t rol_n(std::uint64_t a, int n) { return n == 0 ? a : rotl64(a, n); }
    static std::uint64_t broadcast(std::uint64_t c) { return c; }
};

// The rate must be a multiple of 8 below the 200-byte state, for example 136 for SHA3-256.
void assert_rate(std::size_t r) { QEL_LC_ASSERT(r < (25 * sizeof(std::uint64_t)) && (r % 8) == 0); }

bool x4_avx2_capable() { return cpu::has(cpu::feature::avx2); }

}  // namespace

#if defined(__x86_64__)
extern "C" void qel_lc_keccak_f1600_asm(std::uint64_t A[25], const std::uint64_t* round_constants);
#endif

void keccak_f1600_scalar(std::uint64_t A[25], const std::uint64_t* round_constants) {
#if defined(__x86_64__)
    qel_lc_keccak_f1600_asm(A, round_constants);
#else
    keccak_f1600_portable(A, round_constants);
#endif
}

// The assembly kernel's twin: 24 rounds, two per pass, over the round-constant table passed in,
// with the complemented lanes flipped on entry and restored on exit so callers see the plain state.
void keccak_f1600_portable(std::uint64_t A[25], const std::uint64_t* round_constants) {
    // Lanes kept complemented by the round function are flipped once on entry.
    for (int i = 0; i < 25; ++i) {
        if ((keccak_detail::COMPLEMENTED_LANES >> i) & 1) A[i] = ~A[i];
    }
    std::uint64_t E[25];
    // Each pass runs one round from A into E and one from E back into A. After the 12 passes, the
    // state is back in A.
    for (int round = 0; round < 24; round += 2) {
        keccak_detail::keccak_round_complemented(A, E, round_constants[round]);
        keccak_detail::keccak_round_complemented(E, A, round_constants[round + 1]);
    }
    for (int i = 0; i < 25; ++i) {
        if ((keccak_detail::COMPLEMENTED_LANES >> i) & 1) A[i] = ~A[i];
    }
}

void keccak_f1600(std::uint64_t A[25]) { keccak_f1600_scalar(A, keccak_detail::ROUND_CONSTANTS); }

void keccak_f1600_reference(std::uint64_t A[25]) {
    keccak_detail::keccak_permute<scalar_ops>(A, keccak_detail::ROUND_CONSTANTS);
}

// Input is XORed as whole little-endian lanes, so the length must be a multiple of 8.
void KeccakF1600_XORBytes(std::uint64_t A[25], const std::uint8_t* data, std::size_t length) {
    QEL_LC_ASSERT((length % 8) == 0);
    QEL_LC_ASSERT(length <= SHA3_MAX_BLOCKSIZE);
    for (std::size_t i = 0; i < length / 8; ++i) A[i] ^= load_le64(data + 8 * i);
}

void KeccakF1600_ExtractBytes(const std::uint64_t A[25], std::uint8_t* out, std::size_t length) {
    QEL_LC_ASSERT(length <= SHA3_MAX_BLOCKSIZE);
    std::size_t i = 0;
    for (; i < length / 8; ++i) store_le64(out + 8 * i, A[i]);
    // A trailing partial lane is written low byte first. For a length of 20, A[0] and A[1] are
    // stored whole, then the 4 low bytes of A[2].
    const std::size_t rest = length % 8;
    std::uint64_t lane = A[i];
    for (std::size_t j = 0; j < rest; ++j, lane >>= 8) out[8 * i + j] = static_cast<std::uint8_t>(lane);
}

// Returns the tail length, always below r, which the caller keeps and pads.
std::size_t Keccak1600_Absorb(std::uint64_t A[25], const std::uint8_t* data, std::size_t length, std::size_t r) {
    assert_rate(r);
    while (length >= r) {
        KeccakF1600_XORBytes(A, data, r);
        keccak_f1600(A);
        data += r;
        length -= r;
    }
    return length;
}

void Keccak1600_Squeeze(std::uint64_t A[25], std::uint8_t* out, std::size_t length, std::size_t r, int permute_first) {
    assert_rate(r);
    if (length == 0) return;
    // permute_first decides whether the state is permuted before the first block. After the last
    // block no permutation is done.
    if (permute_first) keccak_f1600(A);
    for (;;) {
        const std::size_t piece = length < r ? length : r;
        KeccakF1600_ExtractBytes(A, out, piece);
        out += piece;
        length -= piece;
        if (length == 0) break;
        keccak_f1600(A);
    }
}

void keccak_f1600_x4_plain(std::uint64_t A[4][25]) {
    for (int i = 0; i < 4; ++i) keccak_f1600(A[i]);
}

// The AVX2 kernel is chosen at run time from the CPU features.
void keccak_f1600_x4(std::uint64_t A[4][25]) {
#if defined(__x86_64__)
    if (x4_avx2_capable()) return keccak_f1600_x4_avx2(A);
#endif
    keccak_f1600_x4_plain(A);
}

const char* keccak_x4_impl_name() { return x4_avx2_capable() ? "avx2" : "plain"; }

// All four inputs share one length. Full blocks go through the four-way permutation. The final
// block gets the pad byte at the tail and 0x80 in its last byte; both are ORed, so when the tail
// is r-1 bytes they land in one byte. It is XORed in without permuting.
void Keccak1600_Absorb_once_x4(std::uint64_t A[4][25], const std::uint8_t* in0, const std::uint8_t* in1,
                               const std::uint8_t* in2, const std::uint8_t* in3, std::size_t length, std::size_t r,
                               std::uint8_t pad) {
    QEL_LC_ASSERT(r <= SHA3_MAX_BLOCKSIZE);
    const std::uint8_t* in[4] = {in0, in1, in2, in3};
    while (length >= r) {
        for (int i = 0; i < 4; ++i) {
            KeccakF1600_XORBytes(A[i], in[i], r);
            in[i] += r;
        }
        keccak_f1600_x4(A);
        length -= r;
    }
    std::uint8_t slots[4][SHA3_MAX_BLOCKSIZE];
    std::memset(slots, 0, sizeof(slots));
    for (int i = 0; i < 4; ++i) {
        mem_copy(slots[i], in[i], length);
        slots[i][length] |= pad;
        slots[i][r - 1] |= 0x80;
        KeccakF1600_XORBytes(A[i], slots[i], r);
    }
    // The padded blocks held input bytes, so they are wiped before returning.
    mem_cleanse(slots, sizeof(slots));
}

void keccak1600_squeeze_blocks_x4(std::uint64_t A[4][25], std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2,
                                  std::uint8_t* out3, std::size_t blocks, std::size_t r) {
    std::uint8_t* out[4] = {out0, out1, out2, out3};
    // Each block permutes first and then extracts a full r bytes per state, which pairs with the
    // unpermuted state left by the absorb step.
    for (; blocks > 0; --blocks) {
        keccak_f1600_x4(A);
        for (int i = 0; i < 4; ++i) {
            KeccakF1600_ExtractBytes(A[i], out[i], r);
            out[i] += r;
        }
    }
}

}  // namespace qel::lc
