// The P-384 method: field elements as six Montgomery-form limbs (R = 2^384, the generic method's
// representation for a six-word field) worked on by the P-384 kernels. Its own slots are the
// affine conversion, addition, doubling, the three multiplications, the byte conversions, the
// x-coordinate check and the order inversion (by divsteps); the rest are the generic Montgomery ones.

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

// Signature verification's generator table: entry k is (2k + 1) * G.
alignas(64) constexpr std::uint64_t kPublicTable[EC_NISTP_PUBLIC_ENTRIES * 2 * P384_LIMBS] = {
#include "p384_public_table.inc"
};

constexpr auto fe_mul = ec_nistp_pick<p384_montmul_adx, p384_montmul_plain>;
constexpr auto fe_sqr = ec_nistp_pick<p384_montsqr_adx, p384_montsqr_plain>;
constexpr auto from_montgomery = ec_nistp_pick<p384_from_montgomery_adx, p384_from_montgomery_plain>;
constexpr auto to_montgomery = ec_nistp_pick<p384_to_montgomery_adx, p384_to_montgomery_plain>;

std::uint64_t fe_nonzero(const std::uint64_t* a) { return qel_lc_p384_is_nonzero(a); }

constexpr ec_nistp_point_kernels kernels = QEL_LC_NISTP_POINT_KERNELS(p384, );
constexpr ec_nistp_point_kernels public_kernels = [] {
    ec_nistp_point_kernels k = QEL_LC_NISTP_POINT_KERNELS(p384, _public);
    k.cached = {qel_lc_p384_point_add_cached_public_adx, qel_lc_p384_point_add_cached_public_plain};
    return k;
}();

using curve = ec_nistp_curve<ec_nistp_p384_method, p384_scalarmul_adx, p384_scalarmul_plain, kernels, public_kernels>;

ec_nistp_method g_record;
once_guard g_record_once = QEL_LC_ONCE_INIT;

void record_init() {
    g_record =
        ec_nistp_method{P384_LIMBS, 384,      p384_add,      p384_sub,      fe_mul,          fe_sqr,     p384_neg,
                        fe_nonzero, kOneMont, curve::pt_dbl, curve::pt_add, curve::pt_dbl_n, kBaseTable, kPublicTable};
    g_record.pt_dbl_n_packed = curve::pt_dbl_n_packed;
    g_record.pt_add_packed = curve::pt_add_packed;
    g_record.cached_form = true;
}

int point_get_affine(const EC_GROUP* group, const ec_jacobian_point* point, ec_felem* x, ec_felem* y) {
    // Whether a point is at infinity is public; where it sits is not.
    if (constant_time_declassify_w(fe_nonzero(point->Z.words)) == 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_AT_INFINITY);
        return 0;
    }
    ec_nistp_assert_widths(ec_nistp_p384_method(), group);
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
    to_montgomery(r->words, r->words);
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
    curve::fill(&m);
    m.felem_to_bytes = felem_to_bytes;
    m.felem_from_bytes = felem_from_bytes;
    m.cmp_x_coordinate = cmp_x_coordinate;
    m.scalar_inverse_montgomery = ec_fixed_scalar_inv0_montgomery;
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
