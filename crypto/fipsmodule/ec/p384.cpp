// The P-384 method: field elements as six Montgomery-form limbs (R = 2^384, the generic method's
// representation for a six-word field) worked on by the P-384 kernels. Its own slots are the
// affine conversion, addition, doubling, the three multiplications, the byte conversions and the
// x-coordinate check; the rest are the generic Montgomery ones.

#include <cstring>

#include "crypto/fipsmodule/ec/ec_nistp.h"
#include "crypto/internal.h"
#include "qel_lc/asm.h"

namespace qel::lc {

namespace {

constexpr std::size_t P384_LIMBS = 6;

constexpr std::uint64_t kOneMont[P384_LIMBS] = {0xffffffff00000001, 0x00000000ffffffff, 1, 0, 0, 0};

// 20 sub-tables of 16 affine entries: entry k of sub-table q is (2k + 1) * 2^(20q) * G.
alignas(64) constexpr std::uint64_t kBaseTable[20 * EC_NISTP_TABLE_ENTRIES * 2 * P384_LIMBS] = {
#include "p384_base_table.inc"
};

void fe_mul(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) {
    if (ec_nistp_use_adx()) {
        p384_montmul_adx(r, a, b);
    } else {
        p384_montmul_plain(r, a, b);
    }
}

void fe_sqr(std::uint64_t* r, const std::uint64_t* a) {
    if (ec_nistp_use_adx()) {
        p384_montsqr_adx(r, a);
    } else {
        p384_montsqr_plain(r, a);
    }
}

void from_montgomery(std::uint64_t* r, const std::uint64_t* a) {
    if (ec_nistp_use_adx()) {
        p384_from_montgomery_adx(r, a);
    } else {
        p384_from_montgomery_plain(r, a);
    }
}

std::uint64_t fe_nonzero(const std::uint64_t* a) { return qel_lc_p384_is_nonzero(a); }

void pt_dbl(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
            const std::uint64_t* y1, const std::uint64_t* z1) {
    ec_nistp_packed_dbl(ec_nistp_p384_method(), p384_point_double_adx, p384_point_double_plain, x3, y3, z3, x1, y1,
                        z1);
}

void pt_add(std::uint64_t* x3, std::uint64_t* y3, std::uint64_t* z3, const std::uint64_t* x1,
            const std::uint64_t* y1, const std::uint64_t* z1, int mixed, const std::uint64_t* x2,
            const std::uint64_t* y2, const std::uint64_t* z2) {
    ec_nistp_point_add(ec_nistp_p384_method(), x3, y3, z3, x1, y1, z1, mixed, x2, y2, z2);
}

ec_nistp_method g_record;
once_guard g_record_once = QEL_LC_ONCE_INIT;

void record_init() {
    g_record = ec_nistp_method{P384_LIMBS, 384, p384_add, p384_sub, fe_mul, fe_sqr, p384_neg, fe_nonzero,
                               kOneMont,   pt_dbl, pt_add, kBaseTable};
}

void assert_widths(const EC_GROUP* group) {
    QEL_LC_ASSERT(group->field.N.width == P384_LIMBS);
    QEL_LC_ASSERT(group->order.N.width == P384_LIMBS);
}

int point_get_affine(const EC_GROUP* group, const ec_jacobian_point* point, ec_felem* x, ec_felem* y) {
    // Whether a point is at infinity is public; where it sits is not.
    if (constant_time_declassify_w(fe_nonzero(point->Z.words)) == 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_AT_INFINITY);
        return 0;
    }
    assert_widths(group);
    std::uint64_t z2[P384_LIMBS], w[P384_LIMBS];
    fe_sqr(z2, point->Z.words);
    p384_montinv(w, z2);  // Z^-2
    if (x != nullptr) {
        *x = ec_felem{};
        fe_mul(x->words, point->X.words, w);
    }
    if (y != nullptr) {
        std::uint64_t yz[P384_LIMBS];
        fe_sqr(w, w);  // Z^-4
        fe_mul(yz, point->Y.words, point->Z.words);
        *y = ec_felem{};
        fe_mul(y->words, yz, w);
        mem_cleanse(yz, sizeof(yz));
    }
    mem_cleanse(z2, sizeof(z2));
    mem_cleanse(w, sizeof(w));
    return 1;
}

void point_add(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* a, const ec_jacobian_point* b) {
    ec_nistp_jacobian_add(ec_nistp_p384_method(), r, a, b);
}

void point_double(const EC_GROUP*, ec_jacobian_point* r, const ec_jacobian_point* a) {
    ec_nistp_jacobian_dbl(ec_nistp_p384_method(), r, a);
}

void scalar_mul(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p, const ec_scalar* scalar) {
    assert_widths(group);
    ec_nistp_jacobian_mul_kernel(ec_nistp_p384_method(), r, p, scalar, p384_scalarmul_adx, p384_scalarmul_plain);
}

void scalar_mul_base(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* scalar) {
    assert_widths(group);
    ec_nistp_jacobian_mul_base(ec_nistp_p384_method(), r, scalar);
}

void mul_public(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* g_scalar, const ec_jacobian_point* p,
                const ec_scalar* p_scalar) {
    assert_widths(group);
    ec_nistp_jacobian_mul_public(ec_nistp_p384_method(), r, g_scalar, p, p_scalar);
}

void felem_to_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len, const ec_felem* a) {
    ec_felem plain{};
    from_montgomery(plain.words, a->words);
    ec_felem_to_bytes_plain(group, out, out_len, &plain);
    mem_cleanse(&plain, sizeof(plain));
}

// The plain conversion refuses a value of p or more (reason 128): this is where bytes become a
// field element, so every element the kernels see from outside has passed this check.
int felem_from_bytes(const EC_GROUP* group, ec_felem* r, const std::uint8_t* in, std::size_t len) {
    if (!ec_felem_from_bytes_plain(group, r, in, len)) return 0;
    if (ec_nistp_use_adx()) {
        p384_to_montgomery_adx(r->words, r->words);
    } else {
        p384_to_montgomery_plain(r->words, r->words);
    }
    return 1;
}

bool same_limbs(const std::uint64_t* a, const std::uint64_t* b) {
    // Visits every byte whatever the data: the x coordinate of a signature check is public, but
    // nothing gains from an early exit.
    std::uint8_t diff = 0;
    const auto* pa = reinterpret_cast<const std::uint8_t*>(a);
    const auto* pb = reinterpret_cast<const std::uint8_t*>(b);
    for (std::size_t i = 0; i < P384_LIMBS * 8; i++) diff |= pa[i] ^ pb[i];
    return diff == 0;
}

int cmp_x_coordinate(const EC_GROUP* group, const ec_jacobian_point* p, const ec_scalar* r) {
    if (fe_nonzero(p->Z.words) == 0) return 0;
    // x = X / Z^2 equals r exactly when X = r Z^2: r times Z^2 in Montgomery form is plain r Z^2,
    // compared with X taken out of Montgomery form.
    std::uint64_t z2[P384_LIMBS], t[P384_LIMBS], x[P384_LIMBS];
    fe_sqr(z2, p->Z.words);
    fe_mul(t, r->words, z2);
    from_montgomery(x, p->X.words);
    if (same_limbs(t, x)) return 1;
    // x mod n = r also when x = r + n, which is below p only for small r.
    if (group->field.N.width != group->order.N.width) {
        assertion_failed("group->field.N.width == group->order.N.width", QEL_LC_FILE, __LINE__, __func__);
    }
    if (bn_words_add(t, r->words, group->order.N.d, P384_LIMBS) != 0) return 0;
    if (!bn_words_less_than(t, group->field.N.d, P384_LIMBS)) return 0;
    fe_mul(t, t, z2);
    return same_limbs(t, x) ? 1 : 0;
}

ec_method g_method;
once_guard g_method_once = QEL_LC_ONCE_INIT;

void method_init() {
    const ec_method* generic = ec_mont_method();
    g_method = *generic;
    ec_method& m = g_method;
    m.point_get_affine = point_get_affine;
    m.point_add = point_add;
    m.point_double = point_double;
    m.scalar_mul = scalar_mul;
    m.scalar_mul_base = scalar_mul_base;
    m.mul_public = mul_public;
    m.felem_to_bytes = felem_to_bytes;
    m.felem_from_bytes = felem_from_bytes;
    m.cmp_x_coordinate = cmp_x_coordinate;
}

}  // namespace

const ec_nistp_method* ec_nistp_p384_method() {
    crypto_run_once(&g_record_once, record_init);
    return &g_record;
}

const ec_method* ec_p384_method() {
    crypto_run_once(&g_method_once, method_init);
    return &g_method;
}

}  // namespace qel::lc
