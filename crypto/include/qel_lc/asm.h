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
QEL_LC_ASM_DECL void qel_lc_x25519_scalarmul_adx(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);
QEL_LC_ASM_DECL void qel_lc_x25519_scalarmul_plain(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);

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

// Edwards25519 and the X25519 fixed base (crypto/asm/curve25519). Affine points are eight limbs:
// x in limbs 0-3, y in limbs 4-7, least significant first. Scalars modulo the group order
// n = 2^252 + 27742317777372353535851937790883648493 are four limbs.
#define QEL_LC_ASM_DECL extern "C" __attribute__((visibility("hidden")))
#define QEL_LC_ASM_PAIR(ret, name, ...)                   \
    QEL_LC_ASM_DECL ret qel_lc_##name##_adx(__VA_ARGS__); \
    QEL_LC_ASM_DECL ret qel_lc_##name##_plain(__VA_ARGS__);

QEL_LC_ASM_PAIR(void, x25519_scalarmul_base, uint8_t out[32], const uint8_t scalar[32])
QEL_LC_ASM_PAIR(void, ed25519_scalarmul_base, uint64_t out[8], const uint64_t scalar[4])
QEL_LC_ASM_PAIR(void, ed25519_scalarmul_double, uint64_t out[8], const uint64_t s[4], const uint64_t p[8],
                const uint64_t t[4])
QEL_LC_ASM_PAIR(uint64_t, ed25519_decode_point, uint64_t out[8], const uint8_t in[32])
QEL_LC_ASM_PAIR(void, n25519_madd, uint64_t out[4], const uint64_t x[4], const uint64_t y[4], const uint64_t c[4])
QEL_LC_ASM_DECL void qel_lc_ed25519_encode_point(uint8_t out[32], const uint64_t in[8]);
QEL_LC_ASM_DECL void qel_lc_n25519_reduce_512(uint64_t out[4], uint64_t k, const uint64_t* x);

#undef QEL_LC_ASM_PAIR

// P-256 (crypto/asm/p256). Field elements are four 64-bit limbs, least significant first, in
// Montgomery form (x * 2^256 mod p); Jacobian points are twelve limbs, X then Y then Z, standing
// for (X/Z^2, Y/Z^3), with Z = 0 the point at infinity.
#define QEL_LC_ASM_DECL extern "C" __attribute__((visibility("hidden")))
QEL_LC_ASM_DECL void qel_lc_p256_montinv(uint64_t out[4], const uint64_t in[4]);
QEL_LC_ASM_DECL void qel_lc_p256_scalarmul_adx(uint64_t out[12], const uint64_t k[4], const uint64_t point[12]);
QEL_LC_ASM_DECL void qel_lc_p256_scalarmul_plain(uint64_t out[12], const uint64_t k[4], const uint64_t point[12]);
#undef QEL_LC_ASM_DECL

namespace qel::lc {

/**
 * X25519 of RFC 7748 for the base point u = 9: out = the canonical u-coordinate of [k]B, where k
 * is the scalar clamped as RFC 7748 does. The result of x25519_scalarmul_adx with u = 9, faster.
 */
inline void x25519_scalarmul_base_adx(uint8_t out[32], const uint8_t scalar[32]) {
    qel_lc_x25519_scalarmul_base_adx(out, scalar);
}

/** The plain member of x25519_scalarmul_base_adx. */
inline void x25519_scalarmul_base_plain(uint8_t out[32], const uint8_t scalar[32]) {
    qel_lc_x25519_scalarmul_base_plain(out, scalar);
}

/**
 * out = the affine point [n mod n25519]B for the Ed25519 base point B of RFC 8032 and any 256-bit
 * scalar n; both coordinates canonical.
 */
inline void ed25519_scalarmul_base_adx(uint64_t out[8], const uint64_t scalar[4]) {
    qel_lc_ed25519_scalarmul_base_adx(out, scalar);
}

/** The plain member of ed25519_scalarmul_base_adx. */
inline void ed25519_scalarmul_base_plain(uint64_t out[8], const uint64_t scalar[4]) {
    qel_lc_ed25519_scalarmul_base_plain(out, scalar);
}

/**
 * out = the affine point [s]P + [t]B, canonical, for a point P of edwards25519 (each coordinate
 * any 256-bit representative) and any 256-bit s and t. Constant time in all inputs.
 */
inline void ed25519_scalarmul_double_adx(uint64_t out[8], const uint64_t s[4], const uint64_t p[8],
                                         const uint64_t t[4]) {
    qel_lc_ed25519_scalarmul_double_adx(out, s, p, t);
}

/** The plain member of ed25519_scalarmul_double_adx. */
inline void ed25519_scalarmul_double_plain(uint64_t out[8], const uint64_t s[4], const uint64_t p[8],
                                           const uint64_t t[4]) {
    qel_lc_ed25519_scalarmul_double_plain(out, s, p, t);
}

/**
 * Decodes a point encoded as RFC 8032 section 5.1.3 prescribes. Returns 0 and the canonical affine
 * point in out when the encoding is valid; returns 1 when it is not (y >= p, no square root, or
 * x = 0 with the sign bit set), and out then holds nothing usable. out is written in every case.
 */
inline uint64_t ed25519_decode_point_adx(uint64_t out[8], const uint8_t in[32]) {
    return qel_lc_ed25519_decode_point_adx(out, in);
}

/** The plain member of ed25519_decode_point_adx. */
inline uint64_t ed25519_decode_point_plain(uint64_t out[8], const uint8_t in[32]) {
    return qel_lc_ed25519_decode_point_plain(out, in);
}

/** Encodes an affine point as RFC 8032 section 5.1.2 prescribes (y, and the low bit of x). */
inline void ed25519_encode_point(uint8_t out[32], const uint64_t in[8]) { qel_lc_ed25519_encode_point(out, in); }

/** out = x mod n for a value x of k 64-bit limbs (any k); canonical. out may be x. */
inline void n25519_reduce_512(uint64_t out[4], uint64_t k, const uint64_t* x) { qel_lc_n25519_reduce_512(out, k, x); }

/** out = (x * y + c) mod n for any four-limb x, y and c; canonical. */
inline void n25519_madd_adx(uint64_t out[4], const uint64_t x[4], const uint64_t y[4], const uint64_t c[4]) {
    qel_lc_n25519_madd_adx(out, x, y, c);
}

/** The plain member of n25519_madd_adx. */
inline void n25519_madd_plain(uint64_t out[4], const uint64_t x[4], const uint64_t y[4], const uint64_t c[4]) {
    qel_lc_n25519_madd_plain(out, x, y, c);
}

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

// The P-256 kernels of the elliptic-curve layer's P-256 method (crypto/asm/p256/p256_kernels.S).
// Unlike the pairs above, each entry reads the CPU-capability vector itself on every call and runs
// its MULX/ADX body or its plain body (the selects: AVX2 or SSE2); the bodies give identical
// results. Inputs are fully reduced (field values below p in Montgomery form, order values below
// n) and so are the outputs; r may be the same buffer as any input.
#define QEL_LC_ASM_DECL extern "C" __attribute__((visibility("hidden")))
QEL_LC_ASM_DECL void qel_lc_p256_montmul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
QEL_LC_ASM_DECL void qel_lc_p256_montsqr(uint64_t r[4], const uint64_t a[4]);
QEL_LC_ASM_DECL void qel_lc_p256_field_neg(uint64_t r[4], const uint64_t a[4]);
QEL_LC_ASM_DECL void qel_lc_p256_order_montmul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]);
QEL_LC_ASM_DECL void qel_lc_p256_order_montsqr_n(uint64_t r[4], const uint64_t a[4], uint64_t count);
QEL_LC_ASM_DECL void qel_lc_p256_point_double(uint64_t r[12], const uint64_t a[12]);
QEL_LC_ASM_DECL void qel_lc_p256_point_add(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]);
QEL_LC_ASM_DECL void qel_lc_p256_point_add_affine(uint64_t r[12], const uint64_t a[12], const uint64_t b[8]);
QEL_LC_ASM_DECL void qel_lc_p256_select_jacobian(uint64_t out[12], const uint64_t table[16 * 12], uint32_t idx);
QEL_LC_ASM_DECL void qel_lc_p256_select_affine(uint64_t out[8], const uint64_t table[64 * 8], uint32_t idx);
QEL_LC_ASM_DECL int qel_lc_p256_order_inverse_vartime(uint64_t out[4], const uint64_t a[4], const uint64_t m[4]);
#undef QEL_LC_ASM_DECL

namespace qel::lc {

/** r = a * b * 2^-256 mod p. */
inline void p256_montmul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) { qel_lc_p256_montmul(r, a, b); }

/** r = a^2 * 2^-256 mod p. */
inline void p256_montsqr(uint64_t r[4], const uint64_t a[4]) { qel_lc_p256_montsqr(r, a); }

/** r = -a mod p (0 for 0). */
inline void p256_field_neg(uint64_t r[4], const uint64_t a[4]) { qel_lc_p256_field_neg(r, a); }

/** r = a * b * 2^-256 mod n, n the group order. */
inline void p256_order_montmul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
    qel_lc_p256_order_montmul(r, a, b);
}

/** count (at least 1) successive Montgomery squarings of a modulo n. */
inline void p256_order_montsqr_n(uint64_t r[4], const uint64_t a[4], uint64_t count) {
    qel_lc_p256_order_montsqr_n(r, a, count);
}

/** r = 2a for a Jacobian point (X, Y, Z) in Montgomery form; Z = 0 gives Z = 0. */
inline void p256_point_double(uint64_t r[12], const uint64_t a[12]) { qel_lc_p256_point_double(r, a); }

/**
 * r = a + b for Jacobian points: equal finite inputs give the double, opposite ones 96 zero bytes,
 * an input at infinity the other input, both at infinity a. Constant time except for the branch
 * that equal or opposite finite inputs take.
 */
inline void p256_point_add(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]) {
    qel_lc_p256_point_add(r, a, b);
}

/**
 * r = a + b for a Jacobian a and an affine b (X, Y; all zero for infinity). a at infinity gives
 * (X2, Y2, Montgomery 1); b at infinity gives a. a and b must not be the same finite point.
 */
inline void p256_point_add_affine(uint64_t r[12], const uint64_t a[12], const uint64_t b[8]) {
    qel_lc_p256_point_add_affine(r, a, b);
}

/** out = table[idx - 1] of 16 Jacobian points, or zeros for idx 0 or above 16; reads all entries. */
inline void p256_select_jacobian(uint64_t out[12], const uint64_t table[16 * 12], uint32_t idx) {
    qel_lc_p256_select_jacobian(out, table, idx);
}

/** out = table[idx - 1] of 64 affine points, or zeros for idx 0 or above 64; reads every entry. */
inline void p256_select_affine(uint64_t out[8], const uint64_t table[64 * 8], uint32_t idx) {
    qel_lc_p256_select_affine(out, table, idx);
}

/**
 * out = a^-1 mod m for an odd m and a < m, in [1, m - 1]; returns 1, or 0 with out untouched when
 * there is no inverse or m is even. Variable time: for public values only.
 */
inline bool p256_order_inverse_vartime(uint64_t out[4], const uint64_t a[4], const uint64_t m[4]) {
    return qel_lc_p256_order_inverse_vartime(out, a, m) == 1;
}

}  // namespace qel::lc

// P-384 (crypto/asm/p384). Field elements are six 64-bit limbs, least significant first, modulo
// p = 2^384 - 2^128 - 2^96 + 2^32 - 1, products in Montgomery form (x * 2^384 mod p); Jacobian
// points are eighteen limbs, X then Y then Z, standing for (X/Z^2, Y/Z^3), with Z = 0 the point at
// infinity. Canonical means below p; weakly reduced, any six-limb value.
#define QEL_LC_ASM_DECL extern "C" __attribute__((visibility("hidden")))
#define QEL_LC_ASM_PAIR(ret, name, ...)                   \
    QEL_LC_ASM_DECL ret qel_lc_##name##_adx(__VA_ARGS__); \
    QEL_LC_ASM_DECL ret qel_lc_##name##_plain(__VA_ARGS__);
QEL_LC_ASM_DECL void qel_lc_p384_add(uint64_t out[6], const uint64_t a[6], const uint64_t b[6]);
QEL_LC_ASM_DECL void qel_lc_p384_sub(uint64_t out[6], const uint64_t a[6], const uint64_t b[6]);
QEL_LC_ASM_DECL void qel_lc_p384_neg(uint64_t out[6], const uint64_t a[6]);
QEL_LC_ASM_DECL uint64_t qel_lc_p384_is_nonzero(const uint64_t a[6]);
QEL_LC_ASM_DECL void qel_lc_p384_felem_from_le_bytes(uint64_t out[6], const uint8_t in[48]);
QEL_LC_ASM_DECL void qel_lc_p384_montinv(uint64_t out[6], const uint64_t a[6]);
QEL_LC_ASM_PAIR(void, p384_montmul, uint64_t out[6], const uint64_t a[6], const uint64_t b[6])
QEL_LC_ASM_PAIR(void, p384_montsqr, uint64_t out[6], const uint64_t a[6])
QEL_LC_ASM_PAIR(void, p384_to_montgomery, uint64_t out[6], const uint64_t a[6])
QEL_LC_ASM_PAIR(void, p384_from_montgomery, uint64_t out[6], const uint64_t a[6])
QEL_LC_ASM_PAIR(void, p384_point_double, uint64_t out[18], const uint64_t in[18])
QEL_LC_ASM_PAIR(void, p384_point_double_n, uint64_t out[18], const uint64_t in[18], size_t n)
QEL_LC_ASM_PAIR(void, p384_point_add, uint64_t out[18], const uint64_t a[18], const uint64_t b[18])
QEL_LC_ASM_PAIR(void, p384_point_add_affine, uint64_t out[18], const uint64_t a[18], const uint64_t b[12])
// The three point routines below (repeated doubling, addition, affine addition) for public
// points (a signature check's): the same results, with the routine's frame left uncleared.
QEL_LC_ASM_PAIR(void, p384_point_double_n_public, uint64_t out[18], const uint64_t in[18], size_t n)
QEL_LC_ASM_PAIR(void, p384_point_add_public, uint64_t out[18], const uint64_t a[18], const uint64_t b[18])
QEL_LC_ASM_PAIR(void, p384_point_add_affine_public, uint64_t out[18], const uint64_t a[18], const uint64_t b[12])
// The addition for public points whose second term brings Z^2 and Z^3 after X, Y and Z (30 limbs),
// two products fewer.
QEL_LC_ASM_PAIR(void, p384_point_add_cached_public, uint64_t out[18], const uint64_t a[18], const uint64_t b[30])
QEL_LC_ASM_PAIR(void, p384_scalarmul, uint64_t out[18], const uint64_t k[6], const uint64_t point[18])
#undef QEL_LC_ASM_PAIR
#undef QEL_LC_ASM_DECL

namespace qel::lc {

/** out = (a + b) mod p; canonical when a + b < 2p, else below 2^384 and congruent. */
inline void p384_add(uint64_t out[6], const uint64_t a[6], const uint64_t b[6]) { qel_lc_p384_add(out, a, b); }

/** out = (a - b) mod p: a - b when a >= b, else a - b + p; canonical for canonical inputs. */
inline void p384_sub(uint64_t out[6], const uint64_t a[6], const uint64_t b[6]) { qel_lc_p384_sub(out, a, b); }

/** out = (-a) mod p for a in [0, p]; 0 and p give 0. */
inline void p384_neg(uint64_t out[6], const uint64_t a[6]) { qel_lc_p384_neg(out, a); }

/** True when any limb of a is nonzero (p counts as nonzero). */
inline bool p384_is_nonzero(const uint64_t a[6]) { return qel_lc_p384_is_nonzero(a) == 1; }

/** Copies the 48 bytes of in to out: little-endian bytes to limbs, or one element to another. */
inline void p384_felem_from_le_bytes(uint64_t out[6], const uint8_t in[48]) {
    qel_lc_p384_felem_from_le_bytes(out, in);
}

/**
 * out = a^-1 * 2^768 mod p, the Montgomery form of x^-1 when a is that of x; canonical for any
 * six-limb a, and 0 when a = 0 (mod p). Same instruction sequence for every input and processor.
 */
inline void p384_montinv(uint64_t out[6], const uint64_t a[6]) { qel_lc_p384_montinv(out, a); }

/**
 * out = a * b * 2^-384 mod p for weakly reduced a and b: canonical when either input is
 * canonical, else below 2^384 and congruent.
 */
inline void p384_montmul_adx(uint64_t out[6], const uint64_t a[6], const uint64_t b[6]) {
    qel_lc_p384_montmul_adx(out, a, b);
}
/** The plain member of p384_montmul_adx. */
inline void p384_montmul_plain(uint64_t out[6], const uint64_t a[6], const uint64_t b[6]) {
    qel_lc_p384_montmul_plain(out, a, b);
}

/** out = a^2 * 2^-384 mod p, bounded as p384_montmul_adx with b = a. */
inline void p384_montsqr_adx(uint64_t out[6], const uint64_t a[6]) { qel_lc_p384_montsqr_adx(out, a); }
/** The plain member of p384_montsqr_adx. */
inline void p384_montsqr_plain(uint64_t out[6], const uint64_t a[6]) { qel_lc_p384_montsqr_plain(out, a); }

/** out = a * 2^384 mod p, canonical for every six-limb a. */
inline void p384_to_montgomery_adx(uint64_t out[6], const uint64_t a[6]) { qel_lc_p384_to_montgomery_adx(out, a); }
/** The plain member of p384_to_montgomery_adx. */
inline void p384_to_montgomery_plain(uint64_t out[6], const uint64_t a[6]) { qel_lc_p384_to_montgomery_plain(out, a); }

/** out = a * 2^-384 mod p, canonical for every six-limb a. */
inline void p384_from_montgomery_adx(uint64_t out[6], const uint64_t a[6]) { qel_lc_p384_from_montgomery_adx(out, a); }
/** The plain member of p384_from_montgomery_adx. */
inline void p384_from_montgomery_plain(uint64_t out[6], const uint64_t a[6]) {
    qel_lc_p384_from_montgomery_plain(out, a);
}

/**
 * out = 2P for a Jacobian point with canonical coordinates in Montgomery form (a = -3); canonical
 * coordinates. Z = 0 gives Z = 0 (X and Y as the formulas make them); the all-zero triple stays
 * all zero.
 */
inline void p384_point_double_adx(uint64_t out[18], const uint64_t in[18]) { qel_lc_p384_point_double_adx(out, in); }
/** The plain member of p384_point_double_adx. */
inline void p384_point_double_plain(uint64_t out[18], const uint64_t in[18]) {
    qel_lc_p384_point_double_plain(out, in);
}

/** out = 2^n P: p384_point_double_adx n times over in one call (n public); n = 0 leaves out as it is. */
inline void p384_point_double_n_adx(uint64_t out[18], const uint64_t in[18], size_t n) {
    qel_lc_p384_point_double_n_adx(out, in, n);
}
/** The plain member of p384_point_double_n_adx. */
inline void p384_point_double_n_plain(uint64_t out[18], const uint64_t in[18], size_t n) {
    qel_lc_p384_point_double_n_plain(out, in, n);
}

/**
 * out = a + b for Jacobian points with canonical coordinates in Montgomery form, without a doubling
 * case: equal finite points give the all-zero triple, opposite ones Z = 0 with X nonzero. A point
 * whose Z limbs are all zero is at infinity and gives the other point limb for limb. Canonical
 * coordinates; out may be either input.
 */
inline void p384_point_add_adx(uint64_t out[18], const uint64_t a[18], const uint64_t b[18]) {
    qel_lc_p384_point_add_adx(out, a, b);
}
/** The plain member of p384_point_add_adx. */
inline void p384_point_add_plain(uint64_t out[18], const uint64_t a[18], const uint64_t b[18]) {
    qel_lc_p384_point_add_plain(out, a, b);
}

/**
 * out = a + b for a Jacobian point a and an affine point b (X then Y, Z taken as 1), canonical
 * coordinates in Montgomery form, as p384_point_add_adx gives it: equal finite points give the all-zero
 * triple, and a at infinity gives b with Z = 1. Out may be a.
 */
inline void p384_point_add_affine_adx(uint64_t out[18], const uint64_t a[18], const uint64_t b[12]) {
    qel_lc_p384_point_add_affine_adx(out, a, b);
}
/** The plain member of p384_point_add_affine_adx. */
inline void p384_point_add_affine_plain(uint64_t out[18], const uint64_t a[18], const uint64_t b[12]) {
    qel_lc_p384_point_add_affine_plain(out, a, b);
}

/**
 * out = [k mod n]P on P-384 for a point P with canonical coordinates in Montgomery form, on the
 * curve or at infinity, and any 384-bit k; a Jacobian point with canonical coordinates, and all
 * eighteen limbs zero when k = 0 (mod n) or P is at infinity. Constant time in k and P.
 */
inline void p384_scalarmul_adx(uint64_t out[18], const uint64_t k[6], const uint64_t point[18]) {
    qel_lc_p384_scalarmul_adx(out, k, point);
}
/** The plain member of p384_scalarmul_adx. */
inline void p384_scalarmul_plain(uint64_t out[18], const uint64_t k[6], const uint64_t point[18]) {
    qel_lc_p384_scalarmul_plain(out, k, point);
}

}  // namespace qel::lc

// P-521 (crypto/asm/p521). Field elements are nine 64-bit limbs, least significant first, the
// ninth holding the top bits, modulo p = 2^521 - 1, as plain residues; Jacobian points are 27
// limbs, X then Y then Z, standing for (X/Z^2, Y/Z^3), with Z = 0 the point at infinity. In range
// means below 2^521 (p stands for 0); canonical, below p. A field element read from bytes may be
// p or more: whoever hands it to a kernel that assumes it in range checks it first.
#define QEL_LC_ASM_DECL extern "C" __attribute__((visibility("hidden")))
#define QEL_LC_ASM_PAIR(ret, name, ...)                   \
    QEL_LC_ASM_DECL ret qel_lc_##name##_adx(__VA_ARGS__); \
    QEL_LC_ASM_DECL ret qel_lc_##name##_plain(__VA_ARGS__);
QEL_LC_ASM_DECL void qel_lc_p521_add(uint64_t out[9], const uint64_t a[9], const uint64_t b[9]);
QEL_LC_ASM_DECL void qel_lc_p521_sub(uint64_t out[9], const uint64_t a[9], const uint64_t b[9]);
QEL_LC_ASM_DECL void qel_lc_p521_neg(uint64_t out[9], const uint64_t a[9]);
QEL_LC_ASM_DECL void qel_lc_p521_felem_from_le_bytes(uint64_t out[9], const uint8_t in[66]);
QEL_LC_ASM_DECL void qel_lc_p521_felem_to_le_bytes(uint8_t out[66], const uint64_t in[9]);
QEL_LC_ASM_DECL void qel_lc_p521_inv(uint64_t out[9], const uint64_t a[9]);
QEL_LC_ASM_PAIR(void, p521_mul, uint64_t out[9], const uint64_t a[9], const uint64_t b[9])
QEL_LC_ASM_PAIR(void, p521_sqr, uint64_t out[9], const uint64_t a[9])
QEL_LC_ASM_PAIR(void, p521_point_double, uint64_t out[27], const uint64_t in[27])
QEL_LC_ASM_PAIR(void, p521_point_double_n, uint64_t out[27], const uint64_t in[27], size_t n)
QEL_LC_ASM_PAIR(void, p521_point_add, uint64_t out[27], const uint64_t a[27], const uint64_t b[27])
QEL_LC_ASM_PAIR(void, p521_point_add_affine, uint64_t out[27], const uint64_t a[27], const uint64_t b[18])
// The three point routines below (repeated doubling, addition, affine addition) for public
// points (a signature check's): the same results, with the routine's frame left uncleared.
QEL_LC_ASM_PAIR(void, p521_point_double_n_public, uint64_t out[27], const uint64_t in[27], size_t n)
QEL_LC_ASM_PAIR(void, p521_point_add_public, uint64_t out[27], const uint64_t a[27], const uint64_t b[27])
QEL_LC_ASM_PAIR(void, p521_point_add_affine_public, uint64_t out[27], const uint64_t a[27], const uint64_t b[18])
QEL_LC_ASM_PAIR(void, p521_scalarmul, uint64_t out[27], const uint64_t k[9], const uint64_t point[27])
QEL_LC_ASM_DECL void qel_lc_p521_scalarmul_ifma(uint64_t out[27], const uint64_t k[9], const uint64_t point[27]);
#undef QEL_LC_ASM_PAIR
#undef QEL_LC_ASM_DECL

namespace qel::lc {

/** out = (a + b) mod p for in-range a and b; canonical, except that p + p gives p. */
inline void p521_add(uint64_t out[9], const uint64_t a[9], const uint64_t b[9]) { qel_lc_p521_add(out, a, b); }
/** out = (a - b) mod p for in-range a and b; canonical, except that p - 0 gives p. */
inline void p521_sub(uint64_t out[9], const uint64_t a[9], const uint64_t b[9]) { qel_lc_p521_sub(out, a, b); }
/** out = (-a) mod p for in-range a; canonical (0 and p give 0). */
inline void p521_neg(uint64_t out[9], const uint64_t a[9]) { qel_lc_p521_neg(out, a); }
/** The element whose 66-byte little-endian form is in (bytes 64-65 to limb 8); not reduced. */
inline void p521_felem_from_le_bytes(uint64_t out[9], const uint8_t in[66]) {
    qel_lc_p521_felem_from_le_bytes(out, in);
}
/** The 66-byte little-endian form of in (limb 8 below 2^16); nothing past byte 65 is written. */
inline void p521_felem_to_le_bytes(uint8_t out[66], const uint64_t in[9]) { qel_lc_p521_felem_to_le_bytes(out, in); }
/** out = a^-1 mod p for any nine-limb a, canonical; 0 when a = 0 (mod p). */
inline void p521_inv(uint64_t out[9], const uint64_t a[9]) { qel_lc_p521_inv(out, a); }

/** out = a * b mod p for in-range a and b, canonical. Needs BMI2 and ADX. */
inline void p521_mul_adx(uint64_t out[9], const uint64_t a[9], const uint64_t b[9]) { qel_lc_p521_mul_adx(out, a, b); }
/** The plain member of p521_mul_adx. */
inline void p521_mul_plain(uint64_t out[9], const uint64_t a[9], const uint64_t b[9]) {
    qel_lc_p521_mul_plain(out, a, b);
}
/** out = a^2 mod p for in-range a, canonical. Needs BMI2 and ADX. */
inline void p521_sqr_adx(uint64_t out[9], const uint64_t a[9]) { qel_lc_p521_sqr_adx(out, a); }
/** The plain member of p521_sqr_adx. */
inline void p521_sqr_plain(uint64_t out[9], const uint64_t a[9]) { qel_lc_p521_sqr_plain(out, a); }

/**
 * out = 2P for a Jacobian point with in-range coordinates (a = -3); canonical coordinates. Z = 0
 * gives Z = 0; the all-zero triple stays all zero.
 */
inline void p521_point_double_adx(uint64_t out[27], const uint64_t in[27]) { qel_lc_p521_point_double_adx(out, in); }
/** The plain member of p521_point_double_adx. */
inline void p521_point_double_plain(uint64_t out[27], const uint64_t in[27]) {
    qel_lc_p521_point_double_plain(out, in);
}

/** out = 2^n P: p521_point_double_adx n times over in one call (n public); n = 0 leaves out as it is. */
inline void p521_point_double_n_adx(uint64_t out[27], const uint64_t in[27], size_t n) {
    qel_lc_p521_point_double_n_adx(out, in, n);
}
/** The plain member of p521_point_double_n_adx. */
inline void p521_point_double_n_plain(uint64_t out[27], const uint64_t in[27], size_t n) {
    qel_lc_p521_point_double_n_plain(out, in, n);
}

/**
 * out = a + b for Jacobian points with canonical coordinates, without a doubling case: equal finite
 * points give the all-zero triple, opposite ones Z = 0 with X nonzero. A point whose Z limbs are
 * all zero is at infinity and gives the other point limb for limb. Canonical coordinates; out may
 * be either input.
 */
inline void p521_point_add_adx(uint64_t out[27], const uint64_t a[27], const uint64_t b[27]) {
    qel_lc_p521_point_add_adx(out, a, b);
}
/** The plain member of p521_point_add_adx. */
inline void p521_point_add_plain(uint64_t out[27], const uint64_t a[27], const uint64_t b[27]) {
    qel_lc_p521_point_add_plain(out, a, b);
}

/**
 * out = a + b for a Jacobian point a and an affine point b (X then Y, Z taken as 1), canonical
 * coordinates, as p521_point_add_adx gives it: equal finite points give the all-zero
 * triple, and a at infinity gives b with Z = 1. Out may be a.
 */
inline void p521_point_add_affine_adx(uint64_t out[27], const uint64_t a[27], const uint64_t b[18]) {
    qel_lc_p521_point_add_affine_adx(out, a, b);
}
/** The plain member of p521_point_add_affine_adx. */
inline void p521_point_add_affine_plain(uint64_t out[27], const uint64_t a[27], const uint64_t b[18]) {
    qel_lc_p521_point_add_affine_plain(out, a, b);
}

/**
 * out = [k mod n]P on P-521 for any 576-bit k and a point P on the curve or at infinity whose
 * coordinates are any nine-limb values (reduced first); a Jacobian point with canonical
 * coordinates, all 27 limbs zero when k = 0 (mod n) or P is at infinity. Constant time in k and P.
 */
inline void p521_scalarmul_adx(uint64_t out[27], const uint64_t k[9], const uint64_t point[27]) {
    qel_lc_p521_scalarmul_adx(out, k, point);
}
/** The plain member of p521_scalarmul_adx. */
inline void p521_scalarmul_plain(uint64_t out[27], const uint64_t k[9], const uint64_t point[27]) {
    qel_lc_p521_scalarmul_plain(out, k, point);
}
/**
 * The AVX-512 IFMA member of p521_scalarmul_adx (crypto/asm/p521/p521_scalarmul_ifma.cpp), giving
 * the same limbs: only for a processor with AVX-512F, AVX-512VL, AVX-512 IFMA and AVX2.
 */
inline void p521_scalarmul_ifma(uint64_t out[27], const uint64_t k[9], const uint64_t point[27]) {
    qel_lc_p521_scalarmul_ifma(out, k, point);
}

}  // namespace qel::lc
