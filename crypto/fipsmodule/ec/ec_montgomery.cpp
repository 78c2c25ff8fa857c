// The generic Montgomery method: field elements held as x*R mod p (R = 2^(64w)) for any prime of
// at most nine words, Jacobian addition and doubling, affine conversion, and the constant-time
// multiplications (fixed window, signed-window batch, comb). The point code multiplies through
// the field's Montgomery context directly, so it serves every Montgomery-form method.

#include <cstring>

#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

std::size_t field_width(const EC_GROUP* group) { return static_cast<std::size_t>(group->field.N.width); }
std::size_t order_width(const EC_GROUP* group) { return static_cast<std::size_t>(group->order.N.width); }

void mul(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b) {
    bn_mont_mul_words(r->words, a->words, b->words, field_width(group), &group->field);
}

void sqr(const EC_GROUP* group, ec_felem* r, const ec_felem* a) {
    bn_mont_mul_words(r->words, a->words, a->words, field_width(group), &group->field);
}

void add(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b) { ec_felem_add(group, r, a, b); }
void sub(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b) { ec_felem_sub(group, r, a, b); }

int scalar_bit(const EC_GROUP* group, const ec_scalar* scalar, std::size_t i) {
    return bn_words_is_bit_set(scalar->words, order_width(group), i);
}

// The inverse of a non-zero field element by Fermat's little theorem: a fixed exponent, so no
// step depends on the element.
void felem_inverse(const EC_GROUP* group, ec_felem* r, const ec_felem* a) {
    bn_words_mod_inverse_prime(r->words, a->words, field_width(group), &group->field);
}

void add_or_copy(const EC_GROUP* group, ec_jacobian_point* r, int* r_is_at_infinity, const ec_jacobian_point* p) {
    if (*r_is_at_infinity) {
        ec_jacobian_copy(r, p);
        *r_is_at_infinity = 0;
    } else {
        ec_mont_add(group, r, r, p);
    }
}

// Table of multiples 0 ... count - 1 of p: odd multiples by adding p, even ones by doubling, so
// no entry is formed by adding a point to itself.
void multiples_table(const EC_GROUP* group, ec_jacobian_point* table, std::size_t count, const ec_jacobian_point* p) {
    ec_point_set_to_infinity(group, &table[0]);
    ec_jacobian_copy(&table[1], p);
    for (std::size_t j = 2; j < count; j++) {
        if (j & 1) {
            ec_mont_add(group, &table[j], &table[1], &table[j - 1]);
        } else {
            ec_mont_dbl(group, &table[j], &table[j / 2]);
        }
    }
}

// table[index] read by scanning every entry, so the address pattern is the same for every index.
void select_entry(const EC_GROUP* group, ec_jacobian_point* out, const ec_jacobian_point* table, std::size_t count,
                  bn_word index) {
    std::memset(out, 0, sizeof(*out));
    for (std::size_t j = 0; j < count; j++) {
        ec_jacobian_select(group, out, ct_eq_w(j, index), &table[j], out);
    }
}

void signed_window_entry(const EC_GROUP* group, ec_jacobian_point* out, const ec_jacobian_point* table,
                         const ec_scalar* scalar, std::size_t i) {
    bn_word sign = 0;
    bn_word digit = 0;
    ec_recode_signed_window(&sign, &digit, ec_mont_batch_window(scalar, order_width(group), i));
    select_entry(group, out, table, 17, digit);
    ec_felem neg_y;
    ec_felem_neg(group, &neg_y, &out->Y);
    ec_felem_select(group, &out->Y, 0 - sign, &neg_y, &out->Y);
}

std::size_t comb_stride(const EC_GROUP* group) { return (static_cast<std::size_t>(ec_group_degree(group)) + 4) / 5; }

void comb_window(const EC_GROUP* group, ec_jacobian_point* out, const ec_comb_table* table, const ec_scalar* scalar,
                 std::size_t i) {
    const std::size_t stride = comb_stride(group);
    bn_word window = 0;
    for (std::size_t k = 0; k < 5; k++) {
        window |= static_cast<bn_word>(scalar_bit(group, scalar, i + k * stride)) << k;
    }
    std::memset(&out->X, 0, sizeof(out->X));
    std::memset(&out->Y, 0, sizeof(out->Y));
    for (std::size_t e = 1; e <= 31; e++) {
        const bn_word mask = ct_eq_w(e, window);
        ec_felem_select(group, &out->X, mask, &table->points[e - 1].X, &out->X);
        ec_felem_select(group, &out->Y, mask, &table->points[e - 1].Y, &out->Y);
    }
    ec_felem zero{};
    ec_felem_select(group, &out->Z, ct_is_zero_w(window), &zero, ec_felem_one(group));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field slots

void ec_mont_felem_mul(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b) {
    mul(group, r, a, b);
}

void ec_mont_felem_sqr(const EC_GROUP* group, ec_felem* r, const ec_felem* a) { sqr(group, r, a); }

void ec_mont_felem_to_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len, const ec_felem* a) {
    ec_felem plain;
    bn_mont_decode_small(plain.words, field_width(group), a->words, field_width(group), &group->field);
    ec_felem_to_bytes_plain(group, out, out_len, &plain);
    mem_cleanse(&plain, sizeof(plain));
}

int ec_mont_felem_from_bytes(const EC_GROUP* group, ec_felem* r, const std::uint8_t* in, std::size_t len) {
    if (!ec_felem_from_bytes_plain(group, r, in, len)) return 0;
    bn_mont_encode_words(r->words, r->words, field_width(group), &group->field);
    return 1;
}

void ec_mont_felem_reduce(const EC_GROUP* group, ec_felem* r, const bn_word* words, std::size_t num) {
    // The reduction leaves words * R^-1; two multiplications by R^2 bring it to (words mod p) * R.
    bn_mont_decode_small(r->words, field_width(group), words, num, &group->field);
    bn_mont_encode_words(r->words, r->words, field_width(group), &group->field);
    bn_mont_encode_words(r->words, r->words, field_width(group), &group->field);
}

void ec_mont_felem_exp(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const bn_word* exponent,
                       std::size_t num_exponent) {
    bn_mod_exp_mont_small(r->words, a->words, field_width(group), exponent, num_exponent, &group->field);
}

int ec_mont_scalar_to_montgomery_inv_vartime(const EC_GROUP* group, ec_scalar* r, const ec_scalar* a) {
    if (ec_scalar_is_zero(group, a)) return 0;
    // A plain a read as a Montgomery value: its Montgomery-form inverse is a^-1 * R^2, one reduction
    // gives a^-1 * R.
    ec_scalar_inv0_montgomery(group, r, a);
    ec_scalar_from_montgomery(group, r, r);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Affine conversion

int ec_mont_point_get_affine(const EC_GROUP* group, const ec_jacobian_point* point, ec_felem* x, ec_felem* y) {
    // Whether a point is at infinity is public; where it sits is not.
    if (constant_time_declassify_w(ec_felem_non_zero_mask(group, &point->Z)) == 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_AT_INFINITY);
        return 0;
    }
    ec_felem z_inv;
    ec_felem t;
    felem_inverse(group, &z_inv, &point->Z);
    sqr(group, &t, &z_inv);
    if (x != nullptr) mul(group, x, &point->X, &t);
    if (y != nullptr) {
        mul(group, &t, &t, &z_inv);
        mul(group, y, &point->Y, &t);
    }
    mem_cleanse(&z_inv, sizeof(z_inv));
    mem_cleanse(&t, sizeof(t));
    return 1;
}

int ec_mont_jacobian_to_affine_batch(const EC_GROUP* group, ec_affine_point* out, const ec_jacobian_point* in,
                                     std::size_t num) {
    if (num == 0) return 1;
    // Montgomery's simultaneous inversion: prefix products of the Z coordinates, kept in out[i].X,
    // one inversion of the last, then the walk back peels off one Z at a time.
    out[0].X = in[0].Z;
    for (std::size_t i = 1; i < num; i++) mul(group, &out[i].X, &out[i - 1].X, &in[i].Z);
    if (constant_time_declassify_w(ec_felem_non_zero_mask(group, &out[num - 1].X)) == 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_AT_INFINITY);
        return 0;
    }
    ec_felem inv;
    felem_inverse(group, &inv, &out[num - 1].X);
    for (std::size_t i = num; i-- > 0;) {
        ec_felem z_inv;
        if (i > 0) {
            mul(group, &z_inv, &inv, &out[i - 1].X);
            mul(group, &inv, &inv, &in[i].Z);
        } else {
            z_inv = inv;
        }
        ec_felem t;
        sqr(group, &t, &z_inv);
        mul(group, &out[i].X, &in[i].X, &t);
        mul(group, &t, &t, &z_inv);
        mul(group, &out[i].Y, &in[i].Y, &t);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Point arithmetic

namespace {

// The common end of both doubling formulas, with m the slope numerator, s = 4*X*Y^2, yy = Y^2,
// zz = Z^2 and yyyy = Y^4: X3 = m^2 - 2s, Y3 = m(s - X3) - 8 yyyy, Z3 = (Y + Z)^2 - yy - zz.
void dbl_finish(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a, const ec_felem* m,
                const ec_felem* s, const ec_felem* yy, const ec_felem* zz, const ec_felem* yyyy) {
    ec_felem x3, y3, z3, t;
    sqr(group, &x3, m);
    sub(group, &x3, &x3, s);
    sub(group, &x3, &x3, s);
    add(group, &t, &a->Y, &a->Z);
    sqr(group, &z3, &t);
    sub(group, &z3, &z3, yy);
    sub(group, &z3, &z3, zz);
    sub(group, &t, s, &x3);
    mul(group, &y3, m, &t);
    add(group, &t, yyyy, yyyy);
    add(group, &t, &t, &t);
    add(group, &t, &t, &t);
    sub(group, &y3, &y3, &t);
    r->X = x3;
    r->Y = y3;
    r->Z = z3;
}

}  // namespace

void ec_mont_dbl(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a) {
    ec_felem yy, zz, yyyy, s, m, t;
    sqr(group, &yy, &a->Y);
    sqr(group, &zz, &a->Z);
    sqr(group, &yyyy, &yy);
    if (group->curve_a_is_minus_3) {
        // dbl-2001-b: with a = -3 the slope numerator is 3(X - Z^2)(X + Z^2); s = 4 X Y^2.
        ec_felem u;
        add(group, &t, &a->X, &zz);
        add(group, &u, &t, &t);
        add(group, &t, &t, &u);
        sub(group, &u, &a->X, &zz);
        mul(group, &m, &u, &t);
        mul(group, &s, &a->X, &yy);
        add(group, &s, &s, &s);
        add(group, &s, &s, &s);
    } else {
        // dbl-2007-bl for any a: m = 3 X^2 + a Z^4, s = 2((X + Y^2)^2 - X^2 - Y^4).
        ec_felem xx;
        sqr(group, &xx, &a->X);
        add(group, &t, &a->X, &yy);
        sqr(group, &s, &t);
        sub(group, &s, &s, &xx);
        sub(group, &s, &s, &yyyy);
        add(group, &s, &s, &s);
        sqr(group, &t, &zz);
        mul(group, &m, &group->a, &t);
        add(group, &m, &m, &xx);
        add(group, &m, &m, &xx);
        add(group, &m, &m, &xx);
    }
    dbl_finish(group, r, a, &m, &s, &yy, &zz, &yyyy);
}

void ec_mont_add(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a, const ec_jacobian_point* b) {
    if (a == b) {
        ec_mont_dbl(group, r, a);
        return;
    }
    // add-2007-bl.
    const bn_word z1nz = ec_felem_non_zero_mask(group, &a->Z);
    const bn_word z2nz = ec_felem_non_zero_mask(group, &b->Z);
    ec_felem z1z1, z2z2, u1, u2, s1, s2, h, rr, two_z1z2, t;
    sqr(group, &z1z1, &a->Z);
    sqr(group, &z2z2, &b->Z);
    mul(group, &u1, &a->X, &z2z2);
    add(group, &t, &a->Z, &b->Z);
    sqr(group, &two_z1z2, &t);
    sub(group, &two_z1z2, &two_z1z2, &z1z1);
    sub(group, &two_z1z2, &two_z1z2, &z2z2);
    mul(group, &s1, &b->Z, &z2z2);
    mul(group, &s1, &s1, &a->Y);
    mul(group, &u2, &b->X, &z1z1);
    sub(group, &h, &u2, &u1);
    const bn_word xneq = ec_felem_non_zero_mask(group, &h);
    ec_felem z3;
    mul(group, &z3, &h, &two_z1z2);
    mul(group, &s2, &a->Z, &z1z1);
    mul(group, &s2, &s2, &b->Y);
    sub(group, &rr, &s2, &s1);
    add(group, &rr, &rr, &rr);
    const bn_word yneq = ec_felem_non_zero_mask(group, &rr);
    // Two equal finite points would make every term below zero; they need the doubling formula.
    // For secret scalars this happens with negligible probability, so the branch is declassified.
    if (constant_time_declassify_w(~xneq & ~yneq & z1nz & z2nz) != 0) {
        ec_mont_dbl(group, r, a);
        return;
    }
    ec_felem i, j, v, x3, y3;
    add(group, &t, &h, &h);
    sqr(group, &i, &t);
    mul(group, &j, &h, &i);
    mul(group, &v, &u1, &i);
    sqr(group, &x3, &rr);
    sub(group, &x3, &x3, &j);
    sub(group, &x3, &x3, &v);
    sub(group, &x3, &x3, &v);
    sub(group, &t, &v, &x3);
    mul(group, &y3, &rr, &t);
    mul(group, &t, &s1, &j);
    add(group, &t, &t, &t);
    sub(group, &y3, &y3, &t);
    // Where a is infinity the sum is b, where b is, a.
    ec_felem_select(group, &x3, z1nz, &x3, &b->X);
    ec_felem_select(group, &r->X, z2nz, &x3, &a->X);
    ec_felem_select(group, &y3, z1nz, &y3, &b->Y);
    ec_felem_select(group, &r->Y, z2nz, &y3, &a->Y);
    ec_felem_select(group, &z3, z1nz, &z3, &b->Z);
    ec_felem_select(group, &r->Z, z2nz, &z3, &a->Z);
}

// ---------------------------------------------------------------------------------------------
// Constant-time multiplications

void ec_mont_scalar_mul(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p,
                        const ec_scalar* scalar) {
    ec_jacobian_point table[32];
    multiples_table(group, table, 32, p);
    const auto bits = static_cast<std::size_t>(ec_group_order_bits(group));
    int r_is_at_infinity = 1;
    for (std::size_t i = bits; i-- > 0;) {
        if (!r_is_at_infinity) ec_mont_dbl(group, r, r);
        if (i % 5 == 0) {
            bn_word window = 0;
            for (std::size_t k = 5; k-- > 0;) {
                window = (window << 1) | static_cast<bn_word>(scalar_bit(group, scalar, i + k));
            }
            ec_jacobian_point entry;
            select_entry(group, &entry, table, 32, window);
            add_or_copy(group, r, &r_is_at_infinity, &entry);
        }
    }
    if (r_is_at_infinity) ec_point_set_to_infinity(group, r);
    mem_cleanse(table, sizeof(table));
}

void ec_mont_scalar_mul_base(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* scalar) {
    ec_mont_scalar_mul(group, r, &group->generator.raw, scalar);
}

unsigned ec_mont_batch_window(const ec_scalar* scalar, std::size_t num_words, std::size_t i) {
    unsigned window = 0;
    for (std::size_t k = 5; k-- > 0;) {
        window = (window << 1) | static_cast<unsigned>(bn_words_is_bit_set(scalar->words, num_words, i + k));
    }
    window <<= 1;
    if (i > 0) window |= static_cast<unsigned>(bn_words_is_bit_set(scalar->words, num_words, i - 1));
    return window;
}

void ec_recode_signed_window(bn_word* out_sign, bn_word* out_digit, bn_word v) {
    // A six-bit window with the borrow bit below: values 32 ... 63 stand for negative digits.
    const bn_word sign = v >> 5;
    const bn_word d = ct_select_w(0 - sign, 63 - v, v);
    *out_sign = sign;
    *out_digit = (d >> 1) + (d & 1);
}

void ec_mont_scalar_mul_batch(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p0,
                              const ec_scalar* s0, const ec_jacobian_point* p1, const ec_scalar* s1,
                              const ec_jacobian_point* p2, const ec_scalar* s2) {
    ec_jacobian_point tables[3][17];
    multiples_table(group, tables[0], 17, p0);
    multiples_table(group, tables[1], 17, p1);
    if (p2 != nullptr) multiples_table(group, tables[2], 17, p2);
    const auto bits = static_cast<std::size_t>(ec_group_order_bits(group));
    int r_is_at_infinity = 1;
    // From bit `bits` down: the top window takes the borrow of the one below.
    for (std::size_t i = bits + 1; i-- > 0;) {
        if (!r_is_at_infinity) ec_mont_dbl(group, r, r);
        if (i % 5 == 0) {
            ec_jacobian_point entry;
            signed_window_entry(group, &entry, tables[0], s0, i);
            add_or_copy(group, r, &r_is_at_infinity, &entry);
            signed_window_entry(group, &entry, tables[1], s1, i);
            ec_mont_add(group, r, r, &entry);
            if (p2 != nullptr) {
                signed_window_entry(group, &entry, tables[2], s2, i);
                ec_mont_add(group, r, r, &entry);
            }
        }
    }
    if (r_is_at_infinity) ec_point_set_to_infinity(group, r);
    mem_cleanse(tables, sizeof(tables));
}

int ec_mont_comb_table_init(const EC_GROUP* group, ec_comb_table* out, const ec_jacobian_point* p) {
    const std::size_t stride = comb_stride(group);
    ec_jacobian_point entries[32];
    ec_jacobian_copy(&entries[1], p);
    for (std::size_t i = 1; i < 5; i++) {
        const std::size_t bit = std::size_t{1} << i;
        ec_mont_dbl(group, &entries[bit], &entries[bit / 2]);
        for (std::size_t k = 1; k < stride; k++) ec_mont_dbl(group, &entries[bit], &entries[bit]);
        for (std::size_t j = 1; j < bit; j++) ec_mont_add(group, &entries[bit + j], &entries[bit], &entries[j]);
    }
    const int ok = ec_jacobian_to_affine_batch(group, out->points, &entries[1], 31);
    mem_cleanse(entries, sizeof(entries));
    return ok;
}

void ec_mont_comb_mul(const EC_GROUP* group, ec_jacobian_point* r, const ec_comb_table* t0, const ec_scalar* s0,
                      const ec_comb_table* t1, const ec_scalar* s1, const ec_comb_table* t2, const ec_scalar* s2) {
    const std::size_t stride = comb_stride(group);
    int r_is_at_infinity = 1;
    for (std::size_t i = stride; i-- > 0;) {
        if (!r_is_at_infinity) ec_mont_dbl(group, r, r);
        ec_jacobian_point entry;
        comb_window(group, &entry, t0, s0, i);
        add_or_copy(group, r, &r_is_at_infinity, &entry);
        if (t1 != nullptr) {
            comb_window(group, &entry, t1, s1, i);
            ec_mont_add(group, r, r, &entry);
        }
        if (t2 != nullptr) {
            comb_window(group, &entry, t2, s2, i);
            ec_mont_add(group, r, r, &entry);
        }
    }
    if (r_is_at_infinity) ec_point_set_to_infinity(group, r);
}

// ---------------------------------------------------------------------------------------------
// x-coordinate comparison without an inversion

int ec_mont_cmp_x_coordinate(const EC_GROUP* group, const ec_jacobian_point* p, const ec_scalar* r) {
    if (!group->field_exceeds_order || group->field.N.width != group->order.N.width) {
        return ec_simple_cmp_x_coordinate(group, p, r);
    }
    if (ec_jacobian_is_infinity(group, p)) return 0;
    // x = X / Z^2, so x = r exactly when X = r * Z^2; the Montgomery product of plain r and the
    // Montgomery form of Z^2 is the plain value r * Z^2 mod p.
    const std::size_t width = field_width(group);
    ec_felem z2, r_z2, x, candidate{};
    sqr(group, &z2, &p->Z);
    std::memcpy(candidate.words, r->words, width * sizeof(bn_word));
    mul(group, &r_z2, &candidate, &z2);
    bn_mont_decode_small(x.words, width, p->X.words, width, &group->field);
    if (ec_felem_equal(group, &x, &r_z2)) return 1;
    // The only other x < p with x mod n = r is r + n, as p < 2n.
    if (bn_words_add(candidate.words, r->words, group->order.N.d, width) != 0 ||
        !bn_words_less_than(candidate.words, group->field.N.d, width)) {
        return 0;
    }
    mul(group, &r_z2, &candidate, &z2);
    return ec_felem_equal(group, &x, &r_z2);
}

// ---------------------------------------------------------------------------------------------
// The table

namespace {

ec_method g_mont_method;
once_guard g_mont_method_once = QEL_LC_ONCE_INIT;

void mont_method_init() {
    ec_method& m = g_mont_method;
    m.point_get_affine = ec_mont_point_get_affine;
    m.jacobian_to_affine_batch = ec_mont_jacobian_to_affine_batch;
    m.point_add = ec_mont_add;
    m.point_double = ec_mont_dbl;
    m.scalar_mul = ec_mont_scalar_mul;
    m.scalar_mul_base = ec_mont_scalar_mul_base;
    m.scalar_mul_batch = ec_mont_scalar_mul_batch;
    m.mul_public = nullptr;  // ec_point_mul_scalar_public takes the batch of one instead
    m.mul_public_batch = ec_GFp_mont_mul_public_batch;
    m.comb_table_init = ec_mont_comb_table_init;
    m.comb_mul = ec_mont_comb_mul;
    m.felem_mul = ec_mont_felem_mul;
    m.felem_sqr = ec_mont_felem_sqr;
    m.felem_to_bytes = ec_mont_felem_to_bytes;
    m.felem_from_bytes = ec_mont_felem_from_bytes;
    m.felem_reduce = ec_mont_felem_reduce;
    m.felem_exp = ec_mont_felem_exp;
    m.scalar_inverse_montgomery = ec_simple_scalar_inv0_montgomery;
    m.scalar_to_montgomery_inv_vartime = ec_mont_scalar_to_montgomery_inv_vartime;
    m.cmp_x_coordinate = ec_mont_cmp_x_coordinate;
}

}  // namespace

const ec_method* ec_mont_method() {
    crypto_run_once(&g_mont_method_once, mont_method_init);
    return &g_mont_method;
}

}  // namespace qel::lc
