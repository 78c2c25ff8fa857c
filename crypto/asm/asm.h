// The assembly kernels of the cryptographic library (x86-64, System V).
//
// Every kernel that multiplies comes in two members that give bit-identical results: `_adx` uses
// MULX, ADCX and ADOX and needs BMI2 and ADX; `_plain` uses MUL, ADC and SBB only. The caller picks
// the member: `_adx` when word 2 of the CPU-capability vector has both bit 8 (BMI2) and bit 19
// (ADX) set. No kernel tests the processor itself, allocates, or keeps state between calls: all
// are reentrant. Kernels are constant time in their secret inputs. An output may be the same
// buffer as an input (exact overlap only).
//
// The assembly symbols carry the prefix qel_lc_ and are hidden; the wrappers below are the names
// the rest of the library uses.
#pragma once

#include <cstdint>

#define QEL_LC_ASM_DECL extern "C" __attribute__((visibility("hidden")))

// Curve25519 (crypto/asm/curve25519).
QEL_LC_ASM_DECL void qel_lc_fe25519_neg(uint64_t out[4], const uint64_t x[4]);
QEL_LC_ASM_DECL void qel_lc_x25519_scalarmul_adx(uint8_t out[32], const uint8_t scalar[32],
                                                 const uint8_t u[32]);
QEL_LC_ASM_DECL void qel_lc_x25519_scalarmul_plain(uint8_t out[32], const uint8_t scalar[32],
                                                   const uint8_t u[32]);

#undef QEL_LC_ASM_DECL

namespace qel::lc {

/**
 * out = p - x for 0 < x <= p, and 0 for x = 0, with p = 2^255 - 19 and x four 64-bit limbs, least
 * significant first. Callers pass canonical values; the result is canonical.
 */
inline void fe25519_neg(uint64_t out[4], const uint64_t x[4]) { qel_lc_fe25519_neg(out, x); }

/**
 * X25519 of RFC 7748: out = the canonical little-endian u-coordinate of [k]P, where k is the
 * scalar clamped as RFC 7748 does (bits 0-2 and 255 ignored, bit 254 taken as 1) and P has the
 * u-coordinate u with bit 255 ignored. A result at the point at infinity is 32 zero bytes; rejecting
 * it is the caller's decision.
 */
inline void x25519_scalarmul_adx(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    qel_lc_x25519_scalarmul_adx(out, scalar, u);
}

/** The plain member of x25519_scalarmul_adx. */
inline void x25519_scalarmul_plain(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]) {
    qel_lc_x25519_scalarmul_plain(out, scalar, u);
}

}  // namespace qel::lc

// P-256 (crypto/asm/p256). Field elements are four 64-bit limbs, least significant first, in
// Montgomery form (x * 2^256 mod p); Jacobian points are twelve limbs, X then Y then Z, standing
// for (X/Z^2, Y/Z^3), with Z = 0 the point at infinity.
#define QEL_LC_ASM_DECL extern "C" __attribute__((visibility("hidden")))
QEL_LC_ASM_DECL void qel_lc_p256_montinv(uint64_t out[4], const uint64_t in[4]);
QEL_LC_ASM_DECL void qel_lc_p256_scalarmul_adx(uint64_t out[12], const uint64_t k[4],
                                               const uint64_t point[12]);
QEL_LC_ASM_DECL void qel_lc_p256_scalarmul_plain(uint64_t out[12], const uint64_t k[4],
                                                 const uint64_t point[12]);
#undef QEL_LC_ASM_DECL

namespace qel::lc {

/**
 * out = 2^512 * in^-1 mod p, the Montgomery form of a^-1 when in is that of a; canonical for any
 * 256-bit input (in and in + p give the same result), and 0 when in = 0 (mod p). Runs the same
 * instruction sequence for every input, on every x86-64 processor.
 */
inline void p256_montinv(uint64_t out[4], const uint64_t in[4]) { qel_lc_p256_montinv(out, in); }

/**
 * out = [k mod n]P on P-256 for a point P with canonical coordinates in Montgomery form, on the
 * curve or at infinity, and any 256-bit k; a Jacobian point with canonical coordinates, and all
 * twelve limbs zero when k = 0 (mod n) or P is at infinity. Constant time in k and P.
 */
inline void p256_scalarmul_adx(uint64_t out[12], const uint64_t k[4], const uint64_t point[12]) {
    qel_lc_p256_scalarmul_adx(out, k, point);
}

/** The plain member of p256_scalarmul_adx. */
inline void p256_scalarmul_plain(uint64_t out[12], const uint64_t k[4], const uint64_t point[12]) {
    qel_lc_p256_scalarmul_plain(out, k, point);
}

}  // namespace qel::lc
