#pragma once

// The limb-level record of a NIST curve whose field arithmetic and heavy point operations are
// fixed-size kernels (P-384, P-521), and the point algorithms written once against it: Jacobian
// addition with its doubling fallback, the constant-time multiplication of the generator over a
// table of its multiples, and the variable-time g*G + p*P of signature verification.
//
// Field elements at this level are `limb_count` 64-bit limbs, least significant first, in the
// curve's own representation (Montgomery form for P-384, the plain value for P-521). Points are
// passed coordinate by coordinate; Z = 0 is the point at infinity.

#include <cstddef>
#include <cstdint>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/ec/ec.h"

namespace qel::lc {

/** The widest field at limb level: P-521's nine limbs. */
inline constexpr std::size_t EC_NISTP_MAX_LIMBS = 9;
/** Entries of each sub-table of the generator table: (2k + 1) * 2^(20q) * G for k = 0 ... 15. */
inline constexpr std::size_t EC_NISTP_TABLE_ENTRIES = 16;
/** Window width of the signed recodings. */
inline constexpr std::size_t EC_NISTP_WINDOW = 5;
/** Window width of the generator's recoding in verification, over 64 odd multiples of G. */
inline constexpr int EC_NISTP_PUBLIC_WINDOW = 7;
inline constexpr std::size_t EC_NISTP_PUBLIC_ENTRIES = 64;

using ec_nistp_felem = std::uint64_t[EC_NISTP_MAX_LIMBS];

struct ec_nistp_method {
    std::size_t limb_count;
    std::size_t bit_count;
    void (*fe_add)(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b);
    void (*fe_sub)(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b);
    void (*fe_mul)(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b);
    void (*fe_sqr)(std::uint64_t* r, const std::uint64_t* a);
    void (*fe_neg)(std::uint64_t* r, const std::uint64_t* a);
    /** 1 when any limb is non-zero, else 0. */
    std::uint64_t (*fe_nonzero)(const std::uint64_t* a);
    /** The field's one in the curve's representation. */
    const std::uint64_t* fe_one;
    void (*pt_dbl)(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                   const std::uint64_t* y1, const std::uint64_t* z1);
    void (*pt_add)(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                   const std::uint64_t* y1, const std::uint64_t* z1, int mixed, const std::uint64_t* x2,
                   const std::uint64_t* y2, const std::uint64_t* z2);
    /** (x3, y3, z3) = 2^n (x1, y1, z1) for a public n of at least 1; the outputs may be the inputs. */
    void (*pt_dbl_n)(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                     const std::uint64_t* y1, const std::uint64_t* z1, std::size_t n);
    /** Sub-tables of 16 affine points (X then Y, limb_count limbs each), one per 20 scalar bits. */
    const std::uint64_t* base_table;
    /** (2k + 1) G for k = 0 ... 63, affine as above: verification's generator table. */
    const std::uint64_t* public_table;
    /**
     * out = 2^n in for a public n of at least 1, on public points (their kernels leave their frames
     * uncleared) packed as X, Y and Z of limb_count limbs each, as the kernels take them; out may
     * be in.
     */
    void (*pt_dbl_n_packed)(std::uint64_t* out, const std::uint64_t* in, std::size_t n);
    /**
     * out = a + b on packed public points, b in the given form (EC_NISTP_JACOBIAN, EC_NISTP_AFFINE
     * or, where `cached_form` says so, EC_NISTP_CACHED); two equal finite points give the doubling.
     * out may be a.
     */
    void (*pt_add_packed)(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b, int form);
    /** Whether pt_add_packed takes second terms of the form EC_NISTP_CACHED. */
    bool cached_form;
};

/**
 * The forms of an addition's second term: Jacobian (X, Y, Z), affine (X and Y, Z taken as 1), and
 * Jacobian followed by Z^2 and Z^3, which spares the addition two products.
 */
inline constexpr int EC_NISTP_JACOBIAN = 0, EC_NISTP_AFFINE = 1, EC_NISTP_CACHED = 2;

/** The P-384 and P-521 method tables (the curves' rows name them), filled once. */
const ec_method* ec_p384_method();
const ec_method* ec_p521_method();

/** The P-384 and P-521 records, filled once. */
const ec_nistp_method* ec_nistp_p384_method();
const ec_nistp_method* ec_nistp_p521_method();

/**
 * (x3, y3, z3) = (x1, y1, z1) + (x2, y2, z2). With mixed = 1 the second point is affine and z2
 * must be the field's one (it still tells whether that point is at infinity). The outputs may be
 * the first input.
 */
void ec_nistp_point_add(const ec_nistp_method* m, std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3,
                        const std::uint64_t* x1, const std::uint64_t* y1, const std::uint64_t* z1, int mixed,
                        const std::uint64_t* x2, const std::uint64_t* y2, const std::uint64_t* z2);

/** The doubling the addition falls back on for two equal finite inputs (a = -3). */
void ec_nistp_point_double(const ec_nistp_method* m, std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3,
                           const std::uint64_t* x1, const std::uint64_t* y1, const std::uint64_t* z1);

/**
 * The regular signed recoding of scalar | 1 in windows of 5 bits: ceil(bit_count / 5) odd digits
 * in [-31, 31], least significant first, with sum d_i * 2^(5i) = scalar | 1. The scalar must be
 * below 2^bit_count. No branch depends on the scalar.
 */
void ec_nistp_scalar_rwnaf(std::int16_t* out, const ec_scalar* scalar, std::size_t limb_count, std::size_t bit_count);

/** (x, y, z) = scalar * G in constant time, for a scalar below 2^bit_count. */
void ec_nistp_scalar_mul_base(const ec_nistp_method* m, std::uint64_t* x, std::uint64_t* y, std::uint64_t* z,
                              const ec_scalar* scalar);

/** The limbs of an entry of ec_nistp_public_table: 3 or, with the cached form, 5 times limb_count. */
std::size_t ec_nistp_public_entry_limbs(const ec_nistp_method* m);

/**
 * table[i] = (2i + 1) * P for i = 0 ... 15 (public points), each X, Y, Z of limb_count limbs,
 * followed by Z^2 and Z^3 where the record takes the cached form.
 */
void ec_nistp_public_table(const ec_nistp_method* m, std::uint64_t* table, const std::uint64_t* x,
                           const std::uint64_t* y, const std::uint64_t* z);

/**
 * (x, y, z) = g_scalar * G + p_scalar * P in variable time (public inputs only). A result at
 * infinity leaves the outputs as they were: the caller passes them zeroed.
 */
void ec_nistp_scalar_mul_public(const ec_nistp_method* m, std::uint64_t* x, std::uint64_t* y, std::uint64_t* z,
                                const ec_scalar* g_scalar, const std::uint64_t* px, const std::uint64_t* py,
                                const std::uint64_t* pz, const ec_scalar* p_scalar);

// Slot bodies shared by the two methods: each works on the group's Jacobian points with the
// given record. The outputs may be the inputs.

void ec_nistp_jacobian_add(const ec_nistp_method* m, ec_jacobian_point* r, const ec_jacobian_point* a,
                           const ec_jacobian_point* b);
void ec_nistp_jacobian_dbl(const ec_nistp_method* m, ec_jacobian_point* r, const ec_jacobian_point* a);
void ec_nistp_jacobian_mul_base(const ec_nistp_method* m, ec_jacobian_point* r, const ec_scalar* scalar);
void ec_nistp_jacobian_mul_public(const ec_nistp_method* m, ec_jacobian_point* r, const ec_scalar* g_scalar,
                                  const ec_jacobian_point* p, const ec_scalar* p_scalar);

/** A whole-point kernel: out = k * point, both 3 * limbs limbs. */
using ec_nistp_scalar_kernel = void (*)(std::uint64_t* out, const std::uint64_t* k, const std::uint64_t* point);
/**
 * The P-521 variable-point multiplication kernel for this processor, fastest first: the AVX-512
 * IFMA member, the MULX/ADX one, the plain one (asked on every call).
 */
cpu::choice<ec_nistp_scalar_kernel> ec_nistp_p521_scalarmul_choose();

/** A whole-point kernel: out = 2^n * in for a public n, both 3 * limbs limbs. */
using ec_nistp_double_kernel = void (*)(std::uint64_t* out, const std::uint64_t* in, std::size_t n);
/** A whole-point kernel: out = a + b with no doubling case (equal finite points give all zeros). */
using ec_nistp_add_kernel = void (*)(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b);

/** The group's field and order are as wide as the record's limbs (fatal otherwise). */
void ec_nistp_assert_widths(const ec_nistp_method* m, const EC_GROUP* group);

/** r = scalar * p through the MULX/ADX kernel when the processor has BMI2 and ADX, else the plain one. */
void ec_nistp_jacobian_mul_kernel(const ec_nistp_method* m, ec_jacobian_point* r, const ec_jacobian_point* p,
                                  const ec_scalar* scalar, ec_nistp_scalar_kernel adx, ec_nistp_scalar_kernel plain);
/** (x3, y3, z3) = 2^n (x1, y1, z1) through a doubling kernel chosen as above. */
void ec_nistp_packed_dbl(const ec_nistp_method* m, ec_nistp_double_kernel adx, ec_nistp_double_kernel plain,
                         std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                         const std::uint64_t* y1, const std::uint64_t* z1, std::size_t n);

/** An addition kernel pair of one kind (Jacobian or affine second point): MULX/ADX and plain. */
struct ec_nistp_add_kernels {
    ec_nistp_add_kernel adx, plain;
};

/**
 * The point kernels of one use, each a MULX/ADX and plain pair: repeated doubling and the two
 * additions. A curve has one set that clears its frames (for secrets) and one that does not (for
 * the public points of a signature check).
 */
struct ec_nistp_point_kernels {
    ec_nistp_double_kernel double_adx, double_plain;
    ec_nistp_add_kernels jacobian, affine;
    /** For a second term of the form EC_NISTP_CACHED, where the curve has such kernels. */
    ec_nistp_add_kernels cached{};
};

/** The point kernels of curve c (p384 or p521), those that clear their frames (suffix empty) or the
 * public ones (suffix _public). */
#define QEL_LC_NISTP_POINT_KERNELS(c, suffix)                                                          \
    ec_nistp_point_kernels {                                                                           \
        qel_lc_##c##_point_double_n##suffix##_adx, qel_lc_##c##_point_double_n##suffix##_plain,        \
            {qel_lc_##c##_point_add##suffix##_adx, qel_lc_##c##_point_add##suffix##_plain}, {          \
            qel_lc_##c##_point_add_affine##suffix##_adx, qel_lc_##c##_point_add_affine##suffix##_plain \
        }                                                                                              \
    }

/**
 * (x3, y3, z3) = (x1, y1, z1) + (x2, y2, z2) as ec_nistp_point_add gives it, through the kernels
 * for a Jacobian second point or, with mixed = 1, an affine one (X and Y only), chosen as above;
 * two equal finite points take the doubling instead.
 */
void ec_nistp_packed_add(const ec_nistp_method* m, const ec_nistp_point_kernels& kernels, std::uint64_t* x3,
                         std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1, const std::uint64_t* y1,
                         const std::uint64_t* z1, int mixed, const std::uint64_t* x2, const std::uint64_t* y2,
                         const std::uint64_t* z2);

/** out = a + b on packed points as the slot pt_add_packed gives it, through the given kernels. */
void ec_nistp_add_packed(const ec_nistp_method* m, const ec_nistp_point_kernels& kernels, std::uint64_t* out,
                         const std::uint64_t* a, const std::uint64_t* b, int form);

/** Whether the MULX/ADX kernels may run: BMI2 and ADX both present (asked on every call). */
bool ec_nistp_use_adx();

using ec_nistp_fe_binary = void (*)(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b);
using ec_nistp_fe_unary = void (*)(std::uint64_t* r, const std::uint64_t* a);

/** A field kernel pair as one operation: the MULX/ADX member when it may run, else the plain one. */
template <ec_nistp_fe_binary Adx, ec_nistp_fe_binary Plain>
void ec_nistp_pick(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) {
    (ec_nistp_use_adx() ? Adx : Plain)(r, a, b);
}
template <ec_nistp_fe_unary Adx, ec_nistp_fe_unary Plain>
void ec_nistp_pick(std::uint64_t* r, const std::uint64_t* a) {
    (ec_nistp_use_adx() ? Adx : Plain)(r, a);
}

/**
 * The record-level point operations of one curve and the slots that are the same for both
 * methods: addition, doubling and the three multiplications. `Record` is the curve's record
 * getter, the kernels its whole-point multiplication pair and its point kernels, those that clear
 * their frames and those for public points (the packed slots, which only signature checks take).
 */
template <const ec_nistp_method* (*Record)(), ec_nistp_scalar_kernel MulAdx, ec_nistp_scalar_kernel MulPlain,
          const ec_nistp_point_kernels& Kernels, const ec_nistp_point_kernels& Public>
struct ec_nistp_curve {
    static void pt_dbl(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                       const std::uint64_t* y1, const std::uint64_t* z1) {
        ec_nistp_packed_dbl(Record(), Kernels.double_adx, Kernels.double_plain, x3, y3, z3, x1, y1, z1, 1);
    }
    static void pt_dbl_n(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                         const std::uint64_t* y1, const std::uint64_t* z1, std::size_t n) {
        ec_nistp_packed_dbl(Record(), Kernels.double_adx, Kernels.double_plain, x3, y3, z3, x1, y1, z1, n);
    }
    static void pt_add(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
                       const std::uint64_t* y1, const std::uint64_t* z1, int mixed, const std::uint64_t* x2,
                       const std::uint64_t* y2, const std::uint64_t* z2) {
        ec_nistp_packed_add(Record(), Kernels, x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
    }
    static void pt_dbl_n_packed(std::uint64_t* out, const std::uint64_t* in, std::size_t n) {
        (ec_nistp_use_adx() ? Public.double_adx : Public.double_plain)(out, in, n);
    }
    static void pt_add_packed(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b, int form) {
        ec_nistp_add_packed(Record(), Public, out, a, b, form);
    }
    static void point_add(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* a,
                          const ec_jacobian_point* b) {
        ec_nistp_jacobian_add(Record(), r, a, b);
    }
    static void point_double(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* a) {
        ec_nistp_jacobian_dbl(Record(), r, a);
    }
    static void scalar_mul(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p,
                           const ec_scalar* scalar) {
        ec_nistp_assert_widths(Record(), group);
        ec_nistp_jacobian_mul_kernel(Record(), r, p, scalar, MulAdx, MulPlain);
    }
    static void scalar_mul_base(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* scalar) {
        ec_nistp_assert_widths(Record(), group);
        ec_nistp_jacobian_mul_base(Record(), r, scalar);
    }
    static void mul_public(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* g_scalar,
                           const ec_jacobian_point* p, const ec_scalar* p_scalar) {
        ec_nistp_assert_widths(Record(), group);
        ec_nistp_jacobian_mul_public(Record(), r, g_scalar, p, p_scalar);
    }
    /** Fills the slots above into `m`. */
    static void fill(ec_method* m) {
        m->point_add = point_add;
        m->point_double = point_double;
        m->scalar_mul = scalar_mul;
        m->scalar_mul_base = scalar_mul_base;
        m->mul_public = mul_public;
    }
};

}  // namespace qel::lc
