// The P-521 method: field elements as nine limbs holding the plain value modulo 2^521 - 1, worked
// on by the P-521 kernels. Its own slots are the affine conversion, addition, doubling, the three
// multiplications and the field products; the byte conversions and the x-coordinate check are the
// plain ones; the order inversions are by divsteps.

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

// Signature verification's generator table: entry k is (2k + 1) * G.
alignas(64) constexpr std::uint64_t kPublicTable[EC_NISTP_PUBLIC_ENTRIES * 2 * P521_LIMBS] = {
#include "p521_public_table.inc"
};

constexpr auto fe_mul = ec_nistp_pick<p521_mul_adx, p521_mul_plain>;
constexpr auto fe_sqr = ec_nistp_pick<p521_sqr_adx, p521_sqr_plain>;

std::uint64_t fe_nonzero(const std::uint64_t* a) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < P521_LIMBS; i++) bits |= a[i];
    return (bits | (0 - bits)) >> 63;
}

void scalarmul_chosen(std::uint64_t* out, const std::uint64_t* k, const std::uint64_t* point) {
    ec_nistp_p521_scalarmul_choose().impl(out, k, point);
}

// The multiplication goes through its own choice (it has a third member), whichever pair member the
// shared template would take.
constexpr ec_nistp_point_kernels kernels = QEL_LC_NISTP_POINT_KERNELS(p521, );
constexpr ec_nistp_point_kernels public_kernels = QEL_LC_NISTP_POINT_KERNELS(p521, _public);

using curve = ec_nistp_curve<ec_nistp_p521_method, scalarmul_chosen, scalarmul_chosen, kernels, public_kernels>;

ec_nistp_method g_record;
once_guard g_record_once = QEL_LC_ONCE_INIT;

void record_init() {
    g_record =
        ec_nistp_method{P521_LIMBS, 521,  p521_add,      p521_sub,      fe_mul,          fe_sqr,     p521_neg,
                        fe_nonzero, kOne, curve::pt_dbl, curve::pt_add, curve::pt_dbl_n, kBaseTable, kPublicTable};
    g_record.pt_dbl_n_packed = curve::pt_dbl_n_packed;
    g_record.pt_add_packed = curve::pt_add_packed;
}

int point_get_affine(const EC_GROUP* group, const ec_jacobian_point* point, ec_felem* x, ec_felem* y) {
    // Whether a point is at infinity is public; where it sits is not.
    if (constant_time_declassify_w(fe_nonzero(point->Z.words)) == 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_AT_INFINITY);
        return 0;
    }
    ec_nistp_assert_widths(ec_nistp_p521_method(), group);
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
    curve::fill(&m);
    m.felem_mul = felem_mul;
    m.felem_sqr = felem_sqr;
    // The plain conversion from bytes refuses a value of p or more (reason 128): this is where
    // bytes become a field element, so every element the kernels see from outside is below p.
    m.felem_to_bytes = ec_felem_to_bytes_plain;
    m.felem_from_bytes = ec_felem_from_bytes_plain;
    m.scalar_inverse_montgomery = ec_fixed_scalar_inv0_montgomery;
    m.scalar_to_montgomery_inv_vartime = ec_mont_scalar_to_montgomery_inv_vartime;
    m.cmp_x_coordinate = ec_simple_cmp_x_coordinate;
}

}  // namespace

cpu::choice<ec_nistp_scalar_kernel> ec_nistp_p521_scalarmul_choose() {
    using cpu::feature;
    if (cpu::has(feature::avx512f, feature::avx512vl, feature::avx512ifma, feature::avx2)) {
        return {p521_scalarmul_ifma, "ifma"};
    }
    if (ec_nistp_use_adx()) return {p521_scalarmul_adx, "adx"};
    return {p521_scalarmul_plain, "plain"};
}

const ec_nistp_method* ec_nistp_p521_method() {
    crypto_run_once(&g_record_once, record_init);
    return &g_record;
}

const ec_method* ec_p521_method() {
    crypto_run_once(&g_method_once, method_init);
    return &g_method;
}

}  // namespace qel::lc
