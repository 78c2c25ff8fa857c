#pragma once

// Elliptic curves over prime fields: the curve groups, fixed-size field elements and scalars,
// Jacobian and affine points, the point object, the curve method table with its generic
// Montgomery method, variable-time multiplication and the SEC 1 point encodings.
//
// Every group reaches its curve-specific arithmetic only through its method table. The generic
// Montgomery method runs any curve whose field elements are held as x*R mod p; a specialised
// method fills the slots it does faster and leaves the others empty or reuses the generic ones.

#include <cstddef>
#include <cstdint>

#include "qel_lc/bn.h"

namespace qel::lc {

/** Largest field element or scalar: 9 words, 66 bytes (P-521). */
inline constexpr std::size_t EC_MAX_WORDS = 9;
inline constexpr std::size_t EC_MAX_BYTES = 66;

/** Reasons of library 15 (curves). */
namespace ec_reason {
inline constexpr int BIGNUM_FAILED = 3;  // a big-number step failed
inline constexpr int SHOULD_NOT_HAVE_BEEN_CALLED = 66;
inline constexpr int PASSED_NULL_PARAMETER = 67;
inline constexpr int INTERNAL_ERROR = 68;
inline constexpr int BUFFER_TOO_SMALL = 100;
inline constexpr int COORDINATES_OUT_OF_RANGE = 101;
inline constexpr int INCOMPATIBLE_OBJECTS = 106;
inline constexpr int INVALID_COMPRESSED_POINT = 107;
inline constexpr int INVALID_COMPRESSION_BIT = 108;
inline constexpr int INVALID_ENCODING = 109;
inline constexpr int INVALID_FORM = 111;
inline constexpr int POINT_AT_INFINITY = 119;
inline constexpr int POINT_IS_NOT_ON_CURVE = 120;
inline constexpr int UNKNOWN_GROUP = 123;
inline constexpr int FIELD_ELEMENT_OUT_OF_RANGE = 128;
inline constexpr int INVALID_SCALAR = 133;
}  // namespace ec_reason

/** Curve identifiers of the built-in groups. */
namespace ec_curve {
inline constexpr int P224 = 713;
inline constexpr int P256 = 415;
inline constexpr int P384 = 715;
inline constexpr int P521 = 716;
inline constexpr int SECP256K1 = 714;
inline constexpr int BRAINPOOL_P224R1 = 925;
inline constexpr int BRAINPOOL_P256R1 = 927;
inline constexpr int BRAINPOOL_P320R1 = 929;
inline constexpr int BRAINPOOL_P384R1 = 931;
inline constexpr int BRAINPOOL_P512R1 = 933;
}  // namespace ec_curve

/** Point encoding forms (the first byte of an encoding, before the y bit). */
inline constexpr int POINT_CONVERSION_COMPRESSED = 2;
inline constexpr int POINT_CONVERSION_UNCOMPRESSED = 4;
inline constexpr int POINT_CONVERSION_HYBRID = 6;

/** A field element, fully reduced, in the representation of the group's method; low w words used. */
struct ec_felem {
    bn_word words[EC_MAX_WORDS];
};

/** A scalar below the order n, plain or in Montgomery form modulo n; low w_n words used. */
struct ec_scalar {
    bn_word words[EC_MAX_WORDS];
};

/** (X/Z^2, Y/Z^3); Z = 0 is the point at infinity. */
struct ec_jacobian_point {
    ec_felem X, Y, Z;
};

/** A finite point in affine coordinates. */
struct ec_affine_point {
    ec_felem X, Y;
};

struct EC_GROUP;

/** A point object on the heap; it owns its group reference. */
struct ec_point {
    EC_GROUP* group;
    ec_jacobian_point raw;
};

/** Entry e - 1 holds (sum of bit k of e times 2^(k*stride)) * P for e = 1 ... 31. */
struct ec_comb_table {
    ec_affine_point points[31];
};

/** The twenty curve operations. An empty slot is NULL; see the dispatchers for the fallbacks. */
struct ec_method {
    int (*point_get_affine)(const EC_GROUP* group, const ec_jacobian_point* point, ec_felem* x, ec_felem* y);
    int (*jacobian_to_affine_batch)(const EC_GROUP* group, ec_affine_point* out, const ec_jacobian_point* in,
                                    std::size_t num);
    void (*point_add)(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a,
                      const ec_jacobian_point* b);
    void (*point_double)(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a);
    void (*scalar_mul)(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p,
                       const ec_scalar* scalar);
    void (*scalar_mul_base)(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* scalar);
    void (*scalar_mul_batch)(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p0,
                             const ec_scalar* s0, const ec_jacobian_point* p1, const ec_scalar* s1,
                             const ec_jacobian_point* p2, const ec_scalar* s2);
    void (*mul_public)(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* g_scalar,
                       const ec_jacobian_point* p, const ec_scalar* p_scalar);
    int (*mul_public_batch)(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* g_scalar,
                            const ec_jacobian_point* points, const ec_scalar* scalars, std::size_t num);
    int (*comb_table_init)(const EC_GROUP* group, ec_comb_table* out, const ec_jacobian_point* p);
    void (*comb_mul)(const EC_GROUP* group, ec_jacobian_point* r, const ec_comb_table* t0, const ec_scalar* s0,
                     const ec_comb_table* t1, const ec_scalar* s1, const ec_comb_table* t2, const ec_scalar* s2);
    void (*felem_mul)(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b);
    void (*felem_sqr)(const EC_GROUP* group, ec_felem* r, const ec_felem* a);
    void (*felem_to_bytes)(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len, const ec_felem* a);
    int (*felem_from_bytes)(const EC_GROUP* group, ec_felem* r, const std::uint8_t* in, std::size_t len);
    void (*felem_reduce)(const EC_GROUP* group, ec_felem* r, const bn_word* words, std::size_t num);
    void (*felem_exp)(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const bn_word* exponent,
                      std::size_t num_exponent);
    void (*scalar_inverse_montgomery)(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a);
    int (*scalar_to_montgomery_inv_vartime)(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a);
    int (*cmp_x_coordinate)(const EC_GROUP* group, const ec_jacobian_point* p, const ec_scalar* r);
};

/** A short-Weierstrass curve y^2 = x^3 + a*x + b over GF(p) with a generator of prime order n. */
struct EC_GROUP {
    const ec_method* method;
    ec_point generator;  // its group reference is this group and is not owned; Z is the field's one
    bn_mont_ctx order;
    bn_mont_ctx field;
    ec_felem a;
    ec_felem b;
    const char* description;
    int curve_id;  // 0: a custom curve
    std::uint8_t oid[9];
    std::uint8_t oid_len;
    int curve_a_is_minus_3;
    int has_order;
    int field_exceeds_order;
    int default_form;
    int heap_copy;  // a heap copy of a named group, copied and freed like a custom group
};

// ---------------------------------------------------------------------------------------------
// Groups

const EC_GROUP* ec_group_p224();
const EC_GROUP* ec_group_p256();
const EC_GROUP* ec_group_p384();
const EC_GROUP* ec_group_p521();
const EC_GROUP* ec_group_secp256k1();
const EC_GROUP* ec_group_brainpool_p224r1();
const EC_GROUP* ec_group_brainpool_p256r1();
const EC_GROUP* ec_group_brainpool_p320r1();
const EC_GROUP* ec_group_brainpool_p384r1();
const EC_GROUP* ec_group_brainpool_p512r1();

/** The getters of the ten built-in groups, in the order the key formats search them. */
inline constexpr std::size_t EC_NUM_BUILTIN_GROUPS = 10;
extern const EC_GROUP* (*const ec_builtin_groups[EC_NUM_BUILTIN_GROUPS])();

/** The built-in group of a curve id, or NULL (reason 123). */
const EC_GROUP* ec_group_by_curve_id(int curve_id);
/** The brainpool group of a curve id, or NULL (reason 123). */
const EC_GROUP* ec_group_brainpool_by_curve_id(int curve_id);
/** 713, 415, 715, 716 for "P-224", "P-256", "P-384", "P-521" exactly; 0 for anything else. */
int ec_curve_id_from_nist_name(const char* name);

/** A static group itself; a heap copy of any other group. NULL for NULL or on failure. */
EC_GROUP* ec_group_dup(const EC_GROUP* group);
/** Releases a heap group; NULL and static groups are left alone. */
void ec_group_free(EC_GROUP* group);
/** 0 when both describe the same curve, else 1. */
int ec_group_cmp(const EC_GROUP* a, const EC_GROUP* b);

/** The order n; the group must have one. */
const bignum* EC_GROUP_get0_order(const EC_GROUP* group);
/** The generator, or NULL for a group without order. */
const ec_point* ec_group_get0_generator(const EC_GROUP* group);
int ec_group_order_bits(const EC_GROUP* group);
int ec_group_degree(const EC_GROUP* group);
int ec_group_get_curve_name(const EC_GROUP* group);
/** p, a and b as big numbers; each output may be NULL. */
int ec_group_get_curve(const EC_GROUP* group, bignum* p, bignum* a, bignum* b);
int ec_group_get_curve_ctx(const EC_GROUP* group, bignum* p, bignum* a, bignum* b, BN_CTX* ctx);

// The seam the specialised methods plug into: each built-in curve has one row naming the getter of
// the method its group is built with. A curve without a specialised method runs on the generic
// Montgomery method.

using ec_method_getter = const ec_method* (*)();

/**
 * Puts `method` in place of the curve's own method for the life of the process. It takes effect
 * only before the curve's group is first set up: 1 when installed, 0 when the group is already
 * set up or `curve_id` names no built-in curve.
 */
int ec_install_curve_method(int curve_id, const ec_method* method);

/** The generic Montgomery-form method (secp256k1, the brainpool curves, any Montgomery-form curve). */
const ec_method* ec_mont_method();
/** The P-256 method over the P-256 assembly kernels; same field representation as the generic one. */
const ec_method* ec_p256_method();

// ---------------------------------------------------------------------------------------------
// Field elements (constant time)

void ec_felem_add(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b);
void ec_felem_sub(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b);
void ec_felem_neg(const EC_GROUP* group, ec_felem* r, const ec_felem* a);
/** r = mask ? a : b, mask all ones or zero. */
void ec_felem_select(const EC_GROUP* group, ec_felem* r, bn_word mask, const ec_felem* a, const ec_felem* b);
bn_word ec_felem_non_zero_mask(const EC_GROUP* group, const ec_felem* a);
int ec_felem_equal(const EC_GROUP* group, const ec_felem* a, const ec_felem* b);
const ec_felem* ec_felem_one(const EC_GROUP* group);
void ec_felem_to_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len, const ec_felem* a);
int ec_felem_from_bytes(const EC_GROUP* group, ec_felem* r, const std::uint8_t* in, std::size_t len);
int ec_bignum_to_felem(const EC_GROUP* group, ec_felem* r, const bignum* in);
int ec_felem_to_bignum(const EC_GROUP* group, bignum* out, const ec_felem* a);

/** Plain-form conversions: big-endian bytes of exactly BN_num_bytes(p), values below p. */
void ec_felem_to_bytes_plain(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len, const ec_felem* a);
int ec_felem_from_bytes_plain(const EC_GROUP* group, ec_felem* r, const std::uint8_t* in, std::size_t len);

// ---------------------------------------------------------------------------------------------
// Scalars (constant time unless named otherwise)

int ec_bignum_to_scalar(const EC_GROUP* group, ec_scalar* r, const bignum* in);
int ec_scalar_equal(const EC_GROUP* group, const ec_scalar* a, const ec_scalar* b);
int ec_scalar_is_zero(const EC_GROUP* group, const ec_scalar* a);
void ec_scalar_add(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a, const ec_scalar* b);
void ec_scalar_to_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a);
void ec_scalar_from_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a);
void ec_scalar_mul_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a, const ec_scalar* b);
void ec_scalar_inv0_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a);
int ec_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a);

/** a^(n - 2) modulo n in Montgomery form: the Montgomery form of a^-1; 0 gives 0. */
void ec_simple_scalar_inv0_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a);
/**
 * The same inverse by constant-time divsteps for a 384-bit order of six words or a 521-bit order
 * of nine (other widths take the one above).
 */
void ec_fixed_scalar_inv0_montgomery(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a);

// ---------------------------------------------------------------------------------------------
// Jacobian and affine points (no error reports: callers have checked the group)

void ec_jacobian_copy(ec_jacobian_point* r, const ec_jacobian_point* a);
void ec_point_set_to_infinity(const EC_GROUP* group, ec_jacobian_point* r);
void ec_jacobian_select(const EC_GROUP* group, ec_jacobian_point* r, bn_word mask, const ec_jacobian_point* a,
                        const ec_jacobian_point* b);
int ec_jacobian_is_infinity(const EC_GROUP* group, const ec_jacobian_point* p);
void ec_affine_to_jacobian(const EC_GROUP* group, ec_jacobian_point* r, const ec_affine_point* a);
int ec_jacobian_to_affine(const EC_GROUP* group, ec_affine_point* out, const ec_jacobian_point* p);
/** 1 and out = (x, y) when the pair is on the curve; else 0 (reason 120) and out = the generator. */
int ec_affine_from_felems(const EC_GROUP* group, ec_affine_point* out, const ec_felem* x, const ec_felem* y);
/** 1 when Y^2 = X^3 + a*X*Z^4 + b*Z^6 or the point is at infinity; constant time. */
int ec_jacobian_is_on_curve(const EC_GROUP* group, const ec_jacobian_point* p);
/** 1 when both stand for the same point (two infinities are equal); constant time. */
int ec_jacobian_equal(const EC_GROUP* group, const ec_jacobian_point* a, const ec_jacobian_point* b);
void ec_point_set_to_safe_point(const EC_GROUP* group, ec_jacobian_point* p);
int ec_get_x_coordinate_as_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len, std::size_t capacity,
                                 const ec_jacobian_point* p);
int ec_get_x_coordinate_as_scalar(const EC_GROUP* group, ec_scalar* r, const ec_jacobian_point* p);

// Dispatchers over the method's slots.
int ec_jacobian_to_affine_batch(const EC_GROUP* group, ec_affine_point* out, const ec_jacobian_point* in,
                                std::size_t num);
/** r = g*G + p*P in variable time; public inputs only. */
int ec_point_mul_scalar_public(const EC_GROUP* group, ec_point* r, const ec_scalar* g_scalar, const ec_point* p,
                               const ec_scalar* p_scalar);
int ec_cmp_x_coordinate(const EC_GROUP* group, const ec_jacobian_point* p, const ec_scalar* r);

// ---------------------------------------------------------------------------------------------
// Point objects (each checks that its points belong to the group: reason 106)

ec_point* ec_point_new(const EC_GROUP* group);
void ec_point_free(ec_point* point);
int ec_point_copy(ec_point* dest, const ec_point* src);
ec_point* ec_point_dup(const ec_point* src, const EC_GROUP* group);
int ec_point_is_at_infinity(const EC_GROUP* group, const ec_point* point);
int ec_point_is_on_curve(const EC_GROUP* group, const ec_point* point);
/** 0 equal, 1 different, -1 when a point is not of the group. */
int ec_point_cmp(const EC_GROUP* group, const ec_point* a, const ec_point* b);
int ec_point_get_affine_coordinates(const EC_GROUP* group, const ec_point* point, bignum* x, bignum* y);
/** On a failure after the argument checks the point holds the safe point. */
int ec_point_set_affine_coordinates(const EC_GROUP* group, ec_point* point, const bignum* x, const bignum* y);

// ---------------------------------------------------------------------------------------------
// The generic Montgomery method's slots, for the specialised tables that reuse them

int ec_mont_point_get_affine(const EC_GROUP* group, const ec_jacobian_point* point, ec_felem* x, ec_felem* y);
int ec_mont_jacobian_to_affine_batch(const EC_GROUP* group, ec_affine_point* out, const ec_jacobian_point* in,
                                     std::size_t num);
void ec_mont_add(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a, const ec_jacobian_point* b);
void ec_mont_dbl(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a);
void ec_mont_scalar_mul(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p,
                        const ec_scalar* scalar);
void ec_mont_scalar_mul_base(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* scalar);
void ec_mont_scalar_mul_batch(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p0,
                              const ec_scalar* s0, const ec_jacobian_point* p1, const ec_scalar* s1,
                              const ec_jacobian_point* p2, const ec_scalar* s2);
int ec_mont_comb_table_init(const EC_GROUP* group, ec_comb_table* out, const ec_jacobian_point* p);
void ec_mont_comb_mul(const EC_GROUP* group, ec_jacobian_point* r, const ec_comb_table* t0, const ec_scalar* s0,
                      const ec_comb_table* t1, const ec_scalar* s1, const ec_comb_table* t2, const ec_scalar* s2);
void ec_mont_felem_mul(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b);
void ec_mont_felem_sqr(const EC_GROUP* group, ec_felem* r, const ec_felem* a);
void ec_mont_felem_to_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len, const ec_felem* a);
int ec_mont_felem_from_bytes(const EC_GROUP* group, ec_felem* r, const std::uint8_t* in, std::size_t len);
void ec_mont_felem_reduce(const EC_GROUP* group, ec_felem* r, const bn_word* words, std::size_t num);
void ec_mont_felem_exp(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const bn_word* exponent,
                       std::size_t num_exponent);
int ec_mont_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a);
int ec_mont_cmp_x_coordinate(const EC_GROUP* group, const ec_jacobian_point* p, const ec_scalar* r);
/** The x-coordinate comparison through the affine x; for methods with plain field elements. */
int ec_simple_cmp_x_coordinate(const EC_GROUP* group, const ec_jacobian_point* p, const ec_scalar* r);

// The P-256 method's slots and the signed-digit recoding of its windows (width 5 or 7).
int ecp_nistz256_get_affine(const EC_GROUP* group, const ec_jacobian_point* point, ec_felem* x, ec_felem* y);
void p256_method_add(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a,
                     const ec_jacobian_point* b);
void p256_method_dbl(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a);
void p256_method_scalar_mul(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p,
                            const ec_scalar* scalar);
void ecp_nistz256_point_mul_base(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* scalar);
void ecp_nistz256_points_mul_public(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* g_scalar,
                                    const ec_jacobian_point* p, const ec_scalar* p_scalar);
void p256_scalar_inverse_montgomery(const EC_GROUP* group, ec_scalar* out, const ec_scalar* in);
int ecp_nistz256_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, ec_scalar* out, const ec_scalar* in);
int ecp_nistz256_cmp_x_coordinate(const EC_GROUP* group, const ec_jacobian_point* p, const ec_scalar* r);
/** (magnitude << 1) | sign of a (width + 1)-bit window. */
std::uint64_t p256_booth_recode(std::uint64_t w, int width);

/** The window value at bit i of the signed-window batch and its recoding to (sign, digit 0 ... 16). */
unsigned ec_mont_batch_window(const ec_scalar* scalar, std::size_t num_words, std::size_t i);
void ec_recode_signed_window(bn_word* out_sign, bn_word* out_digit, bn_word v);

// ---------------------------------------------------------------------------------------------
// Variable-time multiplication

/** The modified width-w NAF of `scalar`: bits + 1 signed digits, 0 < w <= 7, bits != 0. */
void ec_compute_wNAF(std::int8_t* out, const ec_scalar* scalar, std::size_t bits, int w);
/** r = g*G + sum of scalars[i] * points[i] in variable time; 0 only when allocation fails. */
int ec_GFp_mont_mul_public_batch(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* g_scalar,
                                 const ec_jacobian_point* points, const ec_scalar* scalars, std::size_t num);

// ---------------------------------------------------------------------------------------------
// Point encodings (SEC 1 and the hybrid form)

/** 1 + L for the compressed form, 1 + 2L for the uncompressed and hybrid forms; else 0 (reason 111). */
std::size_t ec_point_byte_len(const EC_GROUP* group, int form);
std::size_t ec_point_to_bytes(const EC_GROUP* group, const ec_affine_point* point, int form, std::uint8_t* out,
                              std::size_t capacity);
/** The encoding of a point object; with `out` NULL, its length. Infinity is the single byte 0. */
std::size_t ec_point_to_oct(const EC_GROUP* group, const ec_point* point, int form, std::uint8_t* out,
                            std::size_t capacity);
int ec_point_from_bytes(const EC_GROUP* group, ec_point* point, const std::uint8_t* in, std::size_t len, BN_CTX* ctx);
int ec_affine_from_uncompressed(const EC_GROUP* group, ec_affine_point* out, const std::uint8_t* in, std::size_t len);
int ec_point_set_compressed_coordinates(const EC_GROUP* group, ec_point* point, const bignum* x, int y_bit,
                                        BN_CTX* ctx);

}  // namespace qel::lc
