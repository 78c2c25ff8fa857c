// Point algorithms shared by the P-384 and P-521 methods, written against their limb-level
// records: Jacobian addition (add-2007-bl, with a mixed form for an affine second point) and its
// doubling fallback (dbl-2001-b, a = -3), the constant-time multiplication of the generator over
// its table of odd multiples, and the variable-time double multiplication. Everything lives on
// the caller's stack.

#include "crypto/fipsmodule/ec/ec_nistp.h"

#include <cstring>

#include "crypto/cpu/cpu.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

using limb = std::uint64_t;

void fe_copy(const ec_nistp_method* m, limb* r, const limb* a) { std::memcpy(r, a, m->limb_count * sizeof(limb)); }

// r = mask ? a : r, mask all ones or zero.
void fe_cmov(const ec_nistp_method* m, limb* r, const limb* a, limb mask) {
    mask = value_barrier_w(mask);
    for (std::size_t i = 0; i < m->limb_count; i++) r[i] = (a[i] & mask) | (r[i] & ~mask);
}

limb nonzero_mask(const ec_nistp_method* m, const limb* a) { return 0 - m->fe_nonzero(a); }

// Bit i of the scalar's low limb_count words; bits past them read as 0.
limb scalar_bit(const ec_scalar* scalar, std::size_t limb_count, std::size_t i) {
    if (i >= 64 * limb_count) return 0;
    return (scalar->words[i / 64] >> (i % 64)) & 1;
}

std::size_t window_count(const ec_nistp_method* m) { return (m->bit_count + EC_NISTP_WINDOW - 1) / EC_NISTP_WINDOW; }

const limb* sub_table(const ec_nistp_method* m, std::size_t q) {
    return m->base_table + q * EC_NISTP_TABLE_ENTRIES * 2 * m->limb_count;
}

// Coordinates into and out of one contiguous array of 3 * limbs limbs, as the kernels take points.
void pack(const ec_nistp_method* m, limb* out, const limb* x, const limb* y, const limb* z) {
    fe_copy(m, out, x);
    fe_copy(m, out + m->limb_count, y);
    fe_copy(m, out + 2 * m->limb_count, z);
}

void unpack(const ec_nistp_method* m, limb* x, limb* y, limb* z, const limb* in) {
    fe_copy(m, x, in);
    fe_copy(m, y, in + m->limb_count);
    fe_copy(m, z, in + 2 * m->limb_count);
}

}  // namespace

void ec_nistp_point_double(const ec_nistp_method* m, limb* x3, limb* y3, limb* z3, const limb* x1, const limb* y1,
                           const limb* z1) {
    ec_nistp_felem delta, gamma, beta, t, t2, alpha, beta8;
    m->fe_sqr(delta, z1);
    m->fe_sqr(gamma, y1);
    m->fe_mul(beta, x1, gamma);
    // alpha = 3 (x1 - delta)(x1 + delta)
    m->fe_sub(t, x1, delta);
    m->fe_add(t2, x1, delta);
    m->fe_add(alpha, t2, t2);
    m->fe_add(t2, t2, alpha);
    m->fe_mul(alpha, t, t2);
    // z3 = (y1 + z1)^2 - gamma - delta, before x3 and y3 may overwrite the inputs
    m->fe_add(t, y1, z1);
    m->fe_sqr(t, t);
    m->fe_sub(t, t, gamma);
    m->fe_sub(z3, t, delta);
    // x3 = alpha^2 - 8 beta
    m->fe_add(beta8, beta, beta);
    m->fe_add(beta8, beta8, beta8);  // 4 beta
    m->fe_add(t, beta8, beta8);      // 8 beta
    m->fe_sqr(x3, alpha);
    m->fe_sub(x3, x3, t);
    // y3 = alpha (4 beta - x3) - 8 gamma^2
    m->fe_sub(t, beta8, x3);
    m->fe_mul(t, alpha, t);
    m->fe_add(gamma, gamma, gamma);
    m->fe_sqr(gamma, gamma);
    m->fe_add(gamma, gamma, gamma);
    m->fe_sub(y3, t, gamma);
}

void ec_nistp_point_add(const ec_nistp_method* m, limb* x3, limb* y3, limb* z3, const limb* x1, const limb* y1,
                        const limb* z1, int mixed, const limb* x2, const limb* y2, const limb* z2) {
    ec_nistp_felem x_out, y_out, z_out;
    const limb z1nz = nonzero_mask(m, z1);
    const limb z2nz = nonzero_mask(m, z2);
    ec_nistp_felem z1z1, u1, two_z1z2, s1;
    m->fe_sqr(z1z1, z1);
    if (!mixed) {
        ec_nistp_felem z2z2;
        m->fe_sqr(z2z2, z2);
        m->fe_mul(u1, x1, z2z2);
        m->fe_add(two_z1z2, z1, z2);
        m->fe_sqr(two_z1z2, two_z1z2);
        m->fe_sub(two_z1z2, two_z1z2, z1z1);
        m->fe_sub(two_z1z2, two_z1z2, z2z2);
        m->fe_mul(s1, z2, z2z2);
        m->fe_mul(s1, s1, y1);
    } else {
        fe_copy(m, u1, x1);
        m->fe_add(two_z1z2, z1, z1);
        fe_copy(m, s1, y1);
    }

    ec_nistp_felem u2, h, s2, r;
    m->fe_mul(u2, x2, z1z1);
    m->fe_sub(h, u2, u1);
    const limb xneq = nonzero_mask(m, h);
    m->fe_mul(z_out, h, two_z1z2);

    m->fe_mul(s2, z1, z1z1);
    m->fe_mul(s2, y2, s2);
    m->fe_sub(r, s2, s1);
    m->fe_add(r, r, r);
    const limb yneq = nonzero_mask(m, r);

    // Two equal finite points make every term below zero and need the doubling formula. For
    // secret scalars this happens with negligible probability, so the branch is declassified.
    if (constant_time_declassify_w(~xneq & ~yneq & z1nz & z2nz) != 0) {
        ec_nistp_point_double(m, x3, y3, z3, x1, y1, z1);
        return;
    }

    ec_nistp_felem i, j, v;
    m->fe_add(i, h, h);
    m->fe_sqr(i, i);
    m->fe_mul(j, h, i);
    m->fe_mul(v, u1, i);
    m->fe_sqr(x_out, r);
    m->fe_sub(x_out, x_out, j);
    m->fe_sub(x_out, x_out, v);
    m->fe_sub(x_out, x_out, v);
    m->fe_sub(y_out, v, x_out);
    m->fe_mul(y_out, y_out, r);
    ec_nistp_felem s1j;
    m->fe_mul(s1j, s1, j);
    m->fe_sub(y_out, y_out, s1j);
    m->fe_sub(y_out, y_out, s1j);

    // Where the first point is at infinity the sum is the second, and the other way round.
    fe_cmov(m, x_out, x2, ~z1nz);
    fe_cmov(m, y_out, y2, ~z1nz);
    fe_cmov(m, z_out, z2, ~z1nz);
    fe_cmov(m, x_out, x1, ~z2nz);
    fe_cmov(m, y_out, y1, ~z2nz);
    fe_cmov(m, z_out, z1, ~z2nz);
    fe_copy(m, x3, x_out);
    fe_copy(m, y3, y_out);
    fe_copy(m, z3, z_out);
}

void ec_nistp_scalar_rwnaf(std::int16_t* out, const ec_scalar* scalar, std::size_t limb_count, std::size_t bit_count) {
    const std::size_t digits = (bit_count + EC_NISTP_WINDOW - 1) / EC_NISTP_WINDOW;
    constexpr limb kMask = (limb{1} << (EC_NISTP_WINDOW + 1)) - 1;
    constexpr limb kHalf = limb{1} << EC_NISTP_WINDOW;
    // The running window stays odd and below 64: each digit takes it to 32 exactly, so after the
    // shift it is 1 plus the next five scalar bits moved up by one.
    limb window = (scalar->words[0] & kMask) | 1;
    for (std::size_t i = 0; i + 1 < digits; i++) {
        const limb d = window - kHalf;  // odd, in [-31, 31] as a two's-complement word
        out[i] = static_cast<std::int16_t>(d);
        window = (window - d) >> EC_NISTP_WINDOW;
        for (std::size_t b = 0; b < EC_NISTP_WINDOW; b++) {
            window += scalar_bit(scalar, limb_count, (i + 1) * EC_NISTP_WINDOW + 1 + b) << (b + 1);
        }
    }
    out[digits - 1] = static_cast<std::int16_t>(window);
}

void ec_nistp_scalar_mul_base(const ec_nistp_method* m, limb* x, limb* y, limb* z, const ec_scalar* scalar) {
    const std::size_t limbs = m->limb_count;
    const std::size_t windows = window_count(m);
    std::int16_t digits[(521 + EC_NISTP_WINDOW - 1) / EC_NISTP_WINDOW];
    QEL_LC_ASSERT(windows <= sizeof(digits) / sizeof(digits[0]) && limbs <= EC_NISTP_MAX_LIMBS);
    ec_nistp_scalar_rwnaf(digits, scalar, limbs, m->bit_count);

    ec_nistp_felem rx = {}, ry = {}, rz = {}, tx, ty, neg_y;
    // Window j carries weight 2^(5j): its sub-table supplies 2^(20 floor(j/4)) and the 5g
    // doublings still to come after group g = j mod 4 supply the rest.
    for (std::size_t g = 4; g-- > 0;) {
        for (std::size_t j = g + (windows - 1 - g) / 4 * 4 + 4; j >= g + 4;) {
            j -= 4;
            const limb d = static_cast<limb>(static_cast<std::int64_t>(digits[j]));
            const limb is_neg = d >> 63;
            const limb idx = (((d ^ (0 - is_neg)) + is_neg) >> 1) & (EC_NISTP_TABLE_ENTRIES - 1);
            std::memset(tx, 0, sizeof(tx));
            std::memset(ty, 0, sizeof(ty));
            const limb* entry = sub_table(m, j / 4);
            for (limb k = 0; k < EC_NISTP_TABLE_ENTRIES; k++, entry += 2 * limbs) {
                const limb hit = ct_eq_w(k, idx);
                fe_cmov(m, tx, entry, hit);
                fe_cmov(m, ty, entry + limbs, hit);
            }
            m->fe_neg(neg_y, ty);
            fe_cmov(m, ty, neg_y, 0 - is_neg);
            m->pt_add(rx, ry, rz, rx, ry, rz, 1, tx, ty, m->fe_one);
        }
        if (g != 0) {
            m->pt_dbl_n(rx, ry, rz, rx, ry, rz, EC_NISTP_WINDOW);
        }
    }

    // The recoding multiplied scalar | 1: an even scalar takes the sum with -G.
    fe_copy(m, tx, m->base_table);
    m->fe_neg(ty, m->base_table + limbs);
    ec_nistp_felem cx, cy, cz;
    m->pt_add(cx, cy, cz, rx, ry, rz, 1, tx, ty, m->fe_one);
    const limb even = (scalar->words[0] & 1) - 1;
    fe_cmov(m, rx, cx, even);
    fe_cmov(m, ry, cy, even);
    fe_cmov(m, rz, cz, even);
    fe_copy(m, x, rx);
    fe_copy(m, y, ry);
    fe_copy(m, z, rz);
    mem_cleanse(digits, sizeof(digits));
    for (limb* secret : {&rx[0], &ry[0], &rz[0], &tx[0], &ty[0], &neg_y[0], &cx[0], &cy[0], &cz[0]}) {
        mem_cleanse(secret, sizeof(ec_nistp_felem));
    }
}

std::size_t ec_nistp_public_entry_limbs(const ec_nistp_method* m) { return (m->cached_form ? 5 : 3) * m->limb_count; }

namespace {

// Z^2 and Z^3 after the X, Y and Z of a packed point, for the cached form.
void cache_z_powers(const ec_nistp_method* m, limb* point) {
    const std::size_t limbs = m->limb_count;
    m->fe_sqr(point + 3 * limbs, point + 2 * limbs);
    m->fe_mul(point + 4 * limbs, point + 3 * limbs, point + 2 * limbs);
}

}  // namespace

void ec_nistp_public_table(const ec_nistp_method* m, limb* table, const limb* x, const limb* y, const limb* z) {
    const std::size_t stride = ec_nistp_public_entry_limbs(m);
    const int form = m->cached_form ? EC_NISTP_CACHED : EC_NISTP_JACOBIAN;
    limb twice[5 * EC_NISTP_MAX_LIMBS];
    pack(m, table, x, y, z);
    m->pt_dbl_n_packed(twice, table, 1);
    if (m->cached_form) {
        cache_z_powers(m, table);
        cache_z_powers(m, twice);
    }
    for (std::size_t i = 1; i < EC_NISTP_TABLE_ENTRIES; i++) {
        m->pt_add_packed(table + i * stride, table + (i - 1) * stride, twice, form);
        if (m->cached_form) cache_z_powers(m, table + i * stride);
    }
}

void ec_nistp_scalar_mul_public(const ec_nistp_method* m, limb* x, limb* y, limb* z, const ec_scalar* g_scalar,
                                const limb* px, const limb* py, const limb* pz, const ec_scalar* p_scalar) {
    const std::size_t limbs = m->limb_count;
    const std::size_t bits = m->bit_count;
    QEL_LC_ASSERT(limbs <= EC_NISTP_MAX_LIMBS && bits <= 521);
    limb table[EC_NISTP_TABLE_ENTRIES * 5 * EC_NISTP_MAX_LIMBS];
    ec_nistp_public_table(m, table, px, py, pz);
    const std::size_t stride = ec_nistp_public_entry_limbs(m);
    const int p_form = m->cached_form ? EC_NISTP_CACHED : EC_NISTP_JACOBIAN;

    std::int8_t p_wnaf[522], g_wnaf[522];
    ec_compute_wNAF(p_wnaf, p_scalar, bits, static_cast<int>(EC_NISTP_WINDOW));
    ec_compute_wNAF(g_wnaf, g_scalar, bits, EC_NISTP_PUBLIC_WINDOW);

    // The sum and the entries are packed as the kernels take them, so that they run on them in place.
    bool at_infinity = true;
    limb sum[3 * EC_NISTP_MAX_LIMBS], negated[5 * EC_NISTP_MAX_LIMBS];
    auto take = [&](int digit, const limb* entry, int form, std::size_t entry_limbs) {
        if (digit == 0) return;
        if (digit < 0) {
            std::memcpy(negated, entry, entry_limbs * sizeof(limb));
            m->fe_neg(negated + limbs, entry + limbs);
            entry = negated;
        }
        if (at_infinity) {
            pack(m, sum, entry, entry + limbs, form == EC_NISTP_AFFINE ? m->fe_one : entry + 2 * limbs);
            at_infinity = false;
            return;
        }
        m->pt_add_packed(sum, sum, entry, form);
    };
    // The doublings owed since the last addition run together before the next one.
    std::size_t owed = 0;
    for (std::size_t i = bits + 1; i-- > 0;) {
        if (!at_infinity) owed++;
        const int pd = p_wnaf[i];
        const int gd = g_wnaf[i];
        if (owed != 0 && (pd != 0 || gd != 0)) {
            m->pt_dbl_n_packed(sum, sum, owed);
            owed = 0;
        }
        if (pd != 0) take(pd, table + static_cast<std::size_t>((pd < 0 ? -pd : pd) - 1) / 2 * stride, p_form, stride);
        if (gd != 0) {
            take(gd, m->public_table + static_cast<std::size_t>((gd < 0 ? -gd : gd) - 1) / 2 * 2 * limbs,
                 EC_NISTP_AFFINE, 2 * limbs);
        }
    }
    if (at_infinity) return;
    if (owed != 0) m->pt_dbl_n_packed(sum, sum, owed);
    unpack(m, x, y, z, sum);
}

bool ec_nistp_use_adx() { return cpu::has(cpu::feature::bmi2, cpu::feature::adx); }

void ec_nistp_assert_widths(const ec_nistp_method* m, const EC_GROUP* group) {
    QEL_LC_ASSERT(static_cast<std::size_t>(group->field.N.width) == m->limb_count);
    QEL_LC_ASSERT(static_cast<std::size_t>(group->order.N.width) == m->limb_count);
}

void ec_nistp_packed_dbl(const ec_nistp_method* m, ec_nistp_double_kernel adx, ec_nistp_double_kernel plain, limb* x3,
                         limb* y3, limb* z3, const limb* x1, const limb* y1, const limb* z1, std::size_t n) {
    limb point[3 * EC_NISTP_MAX_LIMBS];
    pack(m, point, x1, y1, z1);
    (ec_nistp_use_adx() ? adx : plain)(point, point, n);
    unpack(m, x3, y3, z3, point);
}

void ec_nistp_add_packed(const ec_nistp_method* m, const ec_nistp_point_kernels& kernels, limb* out, const limb* a,
                         const limb* b, int form) {
    const std::size_t limbs = m->limb_count;
    const bool affine = form == EC_NISTP_AFFINE;
    // Read before out, which may be a, is written; an affine b is finite.
    const limb both_finite = nonzero_mask(m, a + 2 * limbs) & (affine ? ~limb{0} : nonzero_mask(m, b + 2 * limbs));
    const ec_nistp_add_kernels& add = affine                    ? kernels.affine
                                      : form == EC_NISTP_CACHED ? kernels.cached
                                                                : kernels.jacobian;
    (ec_nistp_use_adx() ? add.adx : add.plain)(out, a, b);
    // Only two equal finite points leave X = Z = 0 (opposite ones leave X = R^2 nonzero), and they
    // need the doubling formula, here of b, the same point as a. For secret scalars this happens
    // with negligible probability, so the branch is declassified.
    const limb equal = both_finite & ~nonzero_mask(m, out) & ~nonzero_mask(m, out + 2 * limbs);
    if (constant_time_declassify_w(equal) != 0) {
        limb twin[3 * EC_NISTP_MAX_LIMBS];
        pack(m, twin, b, b + limbs, affine ? m->fe_one : b + 2 * limbs);
        (ec_nistp_use_adx() ? kernels.double_adx : kernels.double_plain)(out, twin, 1);
        mem_cleanse(twin, sizeof(twin));
    }
}

void ec_nistp_packed_add(const ec_nistp_method* m, const ec_nistp_point_kernels& kernels, limb* x3, limb* y3, limb* z3,
                         const limb* x1, const limb* y1, const limb* z1, int mixed, const limb* x2, const limb* y2,
                         const limb* z2) {
    limb a[3 * EC_NISTP_MAX_LIMBS], b[3 * EC_NISTP_MAX_LIMBS];
    pack(m, a, x1, y1, z1);
    pack(m, b, x2, y2, z2);  // an affine point's kernel reads X and Y only
    ec_nistp_add_packed(m, kernels, a, a, b, mixed ? EC_NISTP_AFFINE : EC_NISTP_JACOBIAN);
    unpack(m, x3, y3, z3, a);
    mem_cleanse(a, sizeof(a));
    mem_cleanse(b, sizeof(b));
}

void ec_nistp_jacobian_add(const ec_nistp_method* m, ec_jacobian_point* r, const ec_jacobian_point* a,
                           const ec_jacobian_point* b) {
    m->pt_add(r->X.words, r->Y.words, r->Z.words, a->X.words, a->Y.words, a->Z.words, 0, b->X.words, b->Y.words,
              b->Z.words);
}

void ec_nistp_jacobian_dbl(const ec_nistp_method* m, ec_jacobian_point* r, const ec_jacobian_point* a) {
    m->pt_dbl(r->X.words, r->Y.words, r->Z.words, a->X.words, a->Y.words, a->Z.words);
}

void ec_nistp_jacobian_mul_base(const ec_nistp_method* m, ec_jacobian_point* r, const ec_scalar* scalar) {
    ec_jacobian_point out{};
    ec_nistp_scalar_mul_base(m, out.X.words, out.Y.words, out.Z.words, scalar);
    *r = out;
    mem_cleanse(&out, sizeof(out));
}

void ec_nistp_jacobian_mul_public(const ec_nistp_method* m, ec_jacobian_point* r, const ec_scalar* g_scalar,
                                  const ec_jacobian_point* p, const ec_scalar* p_scalar) {
    // Built apart from r, which may be p, and zeroed so that infinity is the all-zero point.
    ec_jacobian_point out{};
    ec_nistp_scalar_mul_public(m, out.X.words, out.Y.words, out.Z.words, g_scalar, p->X.words, p->Y.words, p->Z.words,
                               p_scalar);
    *r = out;
}

void ec_nistp_jacobian_mul_kernel(const ec_nistp_method* m, ec_jacobian_point* r, const ec_jacobian_point* p,
                                  const ec_scalar* scalar, ec_nistp_scalar_kernel adx, ec_nistp_scalar_kernel plain) {
    limb in[3 * EC_NISTP_MAX_LIMBS], out[3 * EC_NISTP_MAX_LIMBS];
    pack(m, in, p->X.words, p->Y.words, p->Z.words);
    (ec_nistp_use_adx() ? adx : plain)(out, scalar->words, in);
    ec_jacobian_point result{};
    unpack(m, result.X.words, result.Y.words, result.Z.words, out);
    *r = result;
    mem_cleanse(out, sizeof(out));
    mem_cleanse(&result, sizeof(result));
}

}  // namespace qel::lc
