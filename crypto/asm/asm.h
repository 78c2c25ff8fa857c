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
