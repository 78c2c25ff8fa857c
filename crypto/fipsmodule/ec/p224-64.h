#pragma once

// The P-224 curve method: portable arithmetic modulo p = 2^224 - 2^96 + 1 in four unsaturated
// 56-bit limbs with 128-bit products, Jacobian point arithmetic for a = -3, comb multiplication of
// the generator over two build-time tables, signed-window multiplication of an arbitrary point and
// the variable-time double multiplication of signature verification. Field elements in `ec_felem`
// are plain residues below p in words 0-3.

#include <cstdint>

#include "crypto/fipsmodule/ec/ec.h"

namespace qel::lc {

/**
 * l0 + l1*2^56 + l2*2^112 + l3*2^168, congruent to the residue. Tight: every limb below 2^56.
 * Reduced: l0-l2 below 2^56 and l3 at most 2^56 + 2^16 (what every product, negation and inverse
 * returns). Sums, differences and small multiples stay below 2^60 per limb.
 */
struct p224_fe {
    std::uint64_t v[4];
};

/** A product before reduction: seven 128-bit limbs at 56-bit steps. */
struct p224_fe_wide {
    unsigned __int128 v[7];
};

/** The method's table: the P-224 curve row names it. */
const ec_method* ec_p224_method();

// The field operations (constant time). Outputs may be the same objects as inputs.
p224_fe p224_fe_from_words(const ec_felem& a);           // words 0-3; bits 224 and up are dropped
void p224_fe_to_words(ec_felem* out, const p224_fe& a);  // the residue below p, words 0-3
p224_fe p224_fe_canonical(const p224_fe& a);             // the tight representative below p
void p224_fe_mul_wide(p224_fe_wide* out, const p224_fe& a, const p224_fe& b);
void p224_fe_sqr_wide(p224_fe_wide* out, const p224_fe& a);
p224_fe p224_fe_reduce(const p224_fe_wide& w);  // wide limbs below 2^126
p224_fe p224_fe_neg(const p224_fe& a);
int p224_fe_is_zero(const p224_fe& a);
p224_fe p224_fe_invert(const p224_fe& a);  // a^(p - 2); 0 gives 0

// The method's slots.
int p224_point_get_affine(const EC_GROUP* group, const ec_jacobian_point* point, ec_felem* x, ec_felem* y);
void p224_point_add(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a,
                    const ec_jacobian_point* b);
void p224_point_double(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a);
void p224_scalar_mul(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p, const ec_scalar* scalar);
void p224_scalar_mul_base(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* scalar);
void ec_GFp_nistp224_point_mul_public(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* g_scalar,
                                      const ec_jacobian_point* p, const ec_scalar* p_scalar);
void p224_felem_mul(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b);
void p224_felem_sqr(const EC_GROUP* group, ec_felem* r, const ec_felem* a);

/** Entry `index` (0-15) of comb table `table` (0-1): X, Y, Z limbs, tight, Z = 1 or all zero. */
const std::uint64_t* p224_base_table_entry(int table, int index);

}  // namespace qel::lc
