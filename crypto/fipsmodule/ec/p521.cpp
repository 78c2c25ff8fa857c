// The P-521 method: field elements as nine limbs holding the plain value modulo 2^521 - 1, worked
// on by the P-521 kernels. Its own slots are the affine conversion, addition, doubling, the three
// multiplications and the field products; the byte conversions and the x-coordinate check are the
// plain ones, the order inversions the generic ones.

#include <cstring>

#include "crypto/fipsmodule/ec/ec_nistp.h"
#include "crypto/internal.h"
#include "qel_lc/asm.h"

namespace qel::lc {

namespace {

constexpr std::size_t P521_LIMBS = 9;

constexpr std::uint64_t kOne[P521_LIMBS] = {1, 0, 0, 0, 0, 0, 0, 0, 0};

// 27 sub-tables of 16 affine entries: entry k of sub-table q is (2k + 1) * 2^(20q) * G.
alignas(64) constexpr std::uint64_t kBaseTable[27 * EC_NISTP_TABLE_ENTRIES * 2 * P521_LIMBS] = {
#include "p521_base_table.inc"
};

void fe_mul(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) {
    if (ec_nistp_use_adx()) {
        p521_mul_adx(r, a, b);
    } else {
        p521_mul_plain(r, a, b);
    }
}

void fe_sqr(std::uint64_t* r, const std::uint64_t* a) {
    if (ec_nistp_use_adx()) {
        p521_sqr_adx(r, a);
    } else {
        p521_sqr_plain(r, a);
    }
}

std::uint64_t fe_nonzero(const std::uint64_t* a) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < P521_LIMBS; i++) bits |= a[i];
    return (bits | (0 - bits)) >> 63;
}

void pt_dbl(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
            const std::uint64_t* y1, const std::uint64_t* z1) {
    ec_nistp_packed_dbl(ec_nistp_p521_method(), p521_point_double_adx, p521_point_double_plain, x3, y3, z3, x1, y1,
                        z1);
}

void pt_add(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
            const std::uint64_t* y1, const std::uint64_t* z1, int mixed, const std::uint64_t* x2,
            const std::uint64_t* y2, const std::uint64_t* z2) {
    ec_nistp_point_add(ec_nistp_p521_method(), x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

ec_nistp_method g_record;
once_guard g_record_once = QEL_LC_ONCE_INIT;

void record_init() {
    g_record = ec_nistp_method{P521_LIMBS, 521, p521_add, p521_sub, fe_mul, fe_sqr, p521_neg, fe_nonzero,
                               kOne,       pt_dbl, pt_add, kBaseTable};
}

void assert_widths(const EC_GROUP* group) {
    QEL_LC_ASSERT(group->field.N.width == P521_LIMBS);
    QEL_LC_ASSERT(group->order.N.width == P521_LIMBS);
}

int point_get_affine(const EC_GROUP* group, const ec_jacobian_point* point, ec_felem* x, ec_felem* y) {
    // Whether a point is at infinity is public; where it sits is not.
    if (constant_time_declassify_w(fe_nonzero(point->Z.words)) == 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_AT_INFINITY);
        return 0;
    }
    assert_widths(group);
    std::uint64_t w[P521_LIMBS];
    p521_inv(w, point->Z.words);
    fe_sqr(w, w);  // Z^-2
    if (x != nullptr) fe_mul(x->words, point->X.words, w);
    if (y != nullptr) {
        std::uint64_t yz[P521_LIMBS];
        fe_sqr(w, w);  // Z^-4
        fe_mul(yz, point->Y.words, point->Z.words);
        fe_mul(y->words, yz, w);
        mem_cleanse(yz, sizeof(yz));
    }
    mem_cleanse(w, sizeof(w));
    return 1;
}

void point_add(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* a, const ec_jacobian_point* b) {
    ec_nistp_jacobian_add(ec_nistp_p521_method(), r, a, b);
}

void point_double(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* a) {
    ec_nistp_jacobian_dbl(ec_nistp_p521_method(), r, a);
}

void scalar_mul(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p, const ec_scalar* scalar) {
    assert_widths(group);
    ec_nistp_jacobian_mul_kernel(ec_nistp_p521_method(), r, p, scalar, p521_scalarmul_adx, p521_scalarmul_plain);
}

void scalar_mul_base(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* scalar) {
    assert_widths(group);
    ec_nistp_jacobian_mul_base(ec_nistp_p521_method(), r, scalar);
}

void mul_public(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* g_scalar, const ec_jacobian_point* p,
                const ec_scalar* p_scalar) {
    assert_widths(group);
    ec_nistp_jacobian_mul_public(ec_nistp_p521_method(), r, g_scalar, p, p_scalar);
}

void felem_mul(const EC_GROUP*, ec_felem* r, const ec_felem* a, const ec_felem* b) {
    fe_mul(r->words, a->words, b->words);
}

void felem_sqr(const EC_GROUP*, ec_felem* r, const ec_felem* a) { fe_sqr(r->words, a->words); }

ec_method g_method;
once_guard g_method_once = QEL_LC_ONCE_INIT;

void method_init() {
    ec_method& m = g_method;
    m = ec_method{};
    m.point_get_affine = point_get_affine;
    m.point_add = point_add;
    m.point_double = point_double;
    m.scalar_mul = scalar_mul;
    m.scalar_mul_base = scalar_mul_base;
    m.mul_public = mul_public;
    m.felem_mul = felem_mul;
    m.felem_sqr = felem_sqr;
    // The plain conversion from bytes refuses a value of p or more (reason 128): this is where
    // bytes become a field element, so every element the kernels see from outside is below p.
    m.felem_to_bytes = ec_felem_to_bytes_plain;
    m.felem_from_bytes = ec_felem_from_bytes_plain;
    m.scalar_inverse_montgomery = ec_simple_scalar_inv0_montgomery;
    m.scalar_to_montgomery_inv_vartime = ec_mont_scalar_to_montgomery_inv_vartime;
    m.cmp_x_coordinate = ec_simple_cmp_x_coordinate;
}

}  // namespace

const ec_nistp_method* ec_nistp_p521_method() {
    crypto_run_once(&g_record_once, record_init);
    return &g_record;
}

const ec_method* ec_p521_method() {
    crypto_run_once(&g_method_once, method_init);
    return &g_method;
}

}  // namespace qel::lc
