// Curve groups (the ten built-in curves, their run-once set-up, copy, comparison and getters),
// the Jacobian and affine helpers that work through the group's method, the dispatchers over the
// method's slots, and the heap point object.

#include <cstring>
#include <iterator>

#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/fipsmodule/ec/ec_nistp.h"
#include "crypto/fipsmodule/ec/p224-64.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

#include "crypto/fipsmodule/ec/builtin_curves.inc"

// Sets how a row gives coefficient a: derived as -3, left at the zero that group_init's memset
// leaves, or parsed from the row's bytes.
enum class coefficient_a { MINUS_3, ZERO, STORED };

// One row per built-in curve: its constants and the getter of the method its group is built
// with. A specialised method takes over a curve by naming its getter in the curve's row.
struct builtin_curve {
    const char* description;
    int curve_id;
    std::uint8_t oid[9];
    std::uint8_t oid_len;
    // The word counts of p and of n come from std::size of their tables and size the two
    // Montgomery contexts.
    std::size_t field_words;
    const bn_word* p;
    const bn_word* p_rr;
    // p_n0 and n_n0 are the single Montgomery n0 word stored with each modulus; set_static_mont
    // puts it in n0[0].
    bn_word p_n0;
    std::size_t order_words;
    const bn_word* n;
    const bn_word* n_rr;
    bn_word n_n0;
    const std::uint8_t* gx;
    const std::uint8_t* gy;
    const std::uint8_t* b;
    // With STORED, a points at the big-endian bytes of the coefficient; the other kinds leave a
    // null.
    coefficient_a a_kind;
    const std::uint8_t* a;
    // Called at most once, when the group is first set up, and only if no method was installed for
    // the curve before then.
    ec_method_getter method;
};

// Expands to eleven initialisers in field order, from field_words through b, so the order of the
// struct's fields and this macro must stay in step.
#define CURVE_WORDS(tag)                                                                                               \
    std::size(k##tag##_p), k##tag##_p, k##tag##_p_rr, k##tag##_p_n0, std::size(k##tag##_n), k##tag##_n, k##tag##_n_rr, \
        k##tag##_n_n0, k##tag##_gx, k##tag##_gy, k##tag##_b

// Row order matters: the getters below index the rows by position, and FIRST_BRAINPOOL_ROW takes
// the brainpool rows to start at index 5. oid_len gives how many of the nine oid bytes are used.
const builtin_curve kBuiltinCurves[EC_NUM_BUILTIN_GROUPS] = {
    {"NIST P-224",
     ec_curve::P224,
     {0x2b, 0x81, 0x04, 0x00, 0x21},
     5,
     CURVE_WORDS(P224),
     coefficient_a::MINUS_3,
     nullptr,
     ec_p224_method},
    {"NIST P-256",
     ec_curve::P256,
     {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07},
     8,
     CURVE_WORDS(P256),
     coefficient_a::MINUS_3,
     nullptr,
     ec_p256_method},
    {"NIST P-384",
     ec_curve::P384,
     {0x2b, 0x81, 0x04, 0x00, 0x22},
     5,
     CURVE_WORDS(P384),
     coefficient_a::MINUS_3,
     nullptr,
     ec_p384_method},
    {"NIST P-521",
     ec_curve::P521,
     {0x2b, 0x81, 0x04, 0x00, 0x23},
     5,
     CURVE_WORDS(P521),
     coefficient_a::MINUS_3,
     nullptr,
     ec_p521_method},
    {"secp256k1",
     ec_curve::SECP256K1,
     {0x2b, 0x81, 0x04, 0x00, 0x0a},
     5,
     CURVE_WORDS(SECP256K1),
     coefficient_a::ZERO,
     nullptr,
     ec_mont_method},
    {"brainpoolP224r1",
     ec_curve::BRAINPOOL_P224R1,
     {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x05},
     9,
     CURVE_WORDS(BP224),
     coefficient_a::STORED,
     kBP224_a,
     ec_mont_method},
    {"brainpoolP256r1",
     ec_curve::BRAINPOOL_P256R1,
     {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07},
     9,
     CURVE_WORDS(BP256),
     coefficient_a::STORED,
     kBP256_a,
     ec_mont_method},
    {"brainpoolP320r1",
     ec_curve::BRAINPOOL_P320R1,
     {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x09},
     9,
     CURVE_WORDS(BP320),
     coefficient_a::STORED,
     kBP320_a,
     ec_mont_method},
    {"brainpoolP384r1",
     ec_curve::BRAINPOOL_P384R1,
     {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0b},
     9,
     CURVE_WORDS(BP384),
     coefficient_a::STORED,
     kBP384_a,
     ec_mont_method},
    {"brainpoolP512r1",
     ec_curve::BRAINPOOL_P512R1,
     {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0d},
     9,
     CURVE_WORDS(BP512),
     coefficient_a::STORED,
     kBP512_a,
     ec_mont_method},
};

#undef CURVE_WORDS

// Storage for the built-in groups. Each is filled at most once, under its own once guard, and
// never freed.
EC_GROUP g_groups[EC_NUM_BUILTIN_GROUPS];
// Holds one guard per row, ten initialisers for the ten rows.
once_guard g_group_once[EC_NUM_BUILTIN_GROUPS] = {
    QEL_LC_ONCE_INIT, QEL_LC_ONCE_INIT, QEL_LC_ONCE_INIT, QEL_LC_ONCE_INIT, QEL_LC_ONCE_INIT,
    QEL_LC_ONCE_INIT, QEL_LC_ONCE_INIT, QEL_LC_ONCE_INIT, QEL_LC_ONCE_INIT, QEL_LC_ONCE_INIT};

// Methods put in place of a row's own, and whether each group has been set up (after which its
// method can no longer change).
static_rwlock g_rows_lock = QEL_LC_STATIC_RWLOCK_INIT;
// A null entry means the row's own getter supplies the method.
const ec_method* g_installed[EC_NUM_BUILTIN_GROUPS];
bool g_set_up[EC_NUM_BUILTIN_GROUPS];

// Marks the row as set up and reads any installed method under one write lock, so an install
// either lands before this point or is refused after it.
const ec_method* take_method(std::size_t index) {
    static_rwlock_write_lock(&g_rows_lock);
    g_set_up[index] = true;
    const ec_method* installed = g_installed[index];
    static_rwlock_write_unlock(&g_rows_lock);
    // For example, a method installed for P-256 before ec_group_p256 is first called is the one
    // returned here.
    return installed != nullptr ? installed : kBuiltinCurves[index].method();
}

// Sets the context's N and RR from the row's static word tables. n0[1] is zeroed because each row
// stores a single n0 word.
void set_static_mont(bn_mont_ctx* mont, const bn_word* modulus, const bn_word* rr, bn_word n0, std::size_t words) {
    bn_mont_ctx_reset(mont);
    bn_set_static_words(&mont->N, modulus, words);
    bn_set_static_words(&mont->RR, rr, words);
    mont->n0[0] = n0;
    mont->n0[1] = 0;
}

// Constants of the built-in tables are valid field elements; a refusal means a broken table.
void felem_from_constant(EC_GROUP* group, ec_felem* r, const std::uint8_t* bytes) {
    // The length is the byte length of p, e.g. 32 for P-256 and 66 for P-521.
    const std::size_t len = BN_num_bytes(&group->field.N);
    if (!ec_felem_from_bytes(group, r, bytes, len)) {
        assertion_failed("ec_felem_from_bytes(group, r, bytes, len)", QEL_LC_FILE, __LINE__, __func__);
    }
}

void group_init(std::size_t index) {
    const builtin_curve& curve = kBuiltinCurves[index];
    EC_GROUP* group = &g_groups[index];
    // Zeroing first leaves a zero for the ZERO coefficient and for every field not set below.
    std::memset(group, 0, sizeof(*group));
    group->description = curve.description;
    group->curve_id = curve.curve_id;
    std::memcpy(group->oid, curve.oid, curve.oid_len);
    group->oid_len = curve.oid_len;
    set_static_mont(&group->field, curve.p, curve.p_rr, curve.p_n0, curve.field_words);
    set_static_mont(&group->order, curve.n, curve.n_rr, curve.n_n0, curve.order_words);
    // The method must be set before any constant is converted, since each conversion goes through
    // it.
    group->method = take_method(index);

    // Every constant enters through the method's own conversion, so it lands in the method's
    // representation whatever that is.
    const std::size_t len = BN_num_bytes(&group->field.N);
    // Holds the value 1 as len big-endian bytes, e.g. 32 bytes ending in 0x01 for P-256. Used as
    // the generator's Z, it stores the affine generator in Jacobian form.
    std::uint8_t one[EC_MAX_BYTES] = {};
    one[len - 1] = 1;
    group->generator.group = group;
    felem_from_constant(group, &group->generator.raw.X, curve.gx);
    felem_from_constant(group, &group->generator.raw.Y, curve.gy);
    felem_from_constant(group, &group->generator.raw.Z, one);
    felem_from_constant(group, &group->b, curve.b);
    switch (curve.a_kind) {
    case coefficient_a::MINUS_3: {
        // Builds a as -1 - 1 - 1 = -3 from the method's own one, so it lands in the method's
        // representation.
        const ec_felem* f_one = ec_felem_one(group);
        ec_felem_neg(group, &group->a, f_one);
        ec_felem_sub(group, &group->a, &group->a, f_one);
        ec_felem_sub(group, &group->a, &group->a, f_one);
        // ec_jacobian_is_on_curve reads this flag to take its a = -3 path.
        group->curve_a_is_minus_3 = 1;
        break;
    }
    case coefficient_a::ZERO: break;
    case coefficient_a::STORED: felem_from_constant(group, &group->a, curve.a); break;
    }
    group->has_order = 1;
    group->field_exceeds_order = 1;
    group->default_form = POINT_CONVERSION_UNCOMPRESSED;
    // A zero heap_copy together with a nonzero curve_id makes is_static treat the group as shared,
    // so dup returns it as is and free leaves it alone.
    group->heap_copy = 0;
}

template <std::size_t I>
void init_builtin() {
    group_init(I);
}

template <std::size_t I>
const EC_GROUP* builtin_group() {
    // Every first caller waits until one group_init has finished; later calls just return the
    // ready group.
    crypto_run_once(&g_group_once[I], init_builtin<I>);
    return &g_groups[I];
}

// ec_group_dup and ec_group_free never allocate or free a group that counts as static.
bool is_static(const EC_GROUP* group) { return group->heap_copy == 0 && group->curve_id != 0; }

// Compares through ec_group_cmp, so a point whose group is a duplicate of the same curve still
// matches.
bool point_of_group(const EC_GROUP* group, const ec_point* point) {
    if (ec_group_cmp(group, point->group) != 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INCOMPATIBLE_OBJECTS);
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Groups

const EC_GROUP* ec_group_p224() { return builtin_group<0>(); }
const EC_GROUP* ec_group_p256() { return builtin_group<1>(); }
const EC_GROUP* ec_group_p384() { return builtin_group<2>(); }
const EC_GROUP* ec_group_p521() { return builtin_group<3>(); }
const EC_GROUP* ec_group_secp256k1() { return builtin_group<4>(); }
const EC_GROUP* ec_group_brainpool_p224r1() { return builtin_group<5>(); }
const EC_GROUP* ec_group_brainpool_p256r1() { return builtin_group<6>(); }
const EC_GROUP* ec_group_brainpool_p320r1() { return builtin_group<7>(); }
const EC_GROUP* ec_group_brainpool_p384r1() { return builtin_group<8>(); }
const EC_GROUP* ec_group_brainpool_p512r1() { return builtin_group<9>(); }

// Indexed like kBuiltinCurves, so group_in_rows can call the getter for row i.
const EC_GROUP* (*const ec_builtin_groups[EC_NUM_BUILTIN_GROUPS])() = {
    ec_group_p224,
    ec_group_p256,
    ec_group_p384,
    ec_group_p521,
    ec_group_secp256k1,
    ec_group_brainpool_p224r1,
    ec_group_brainpool_p256r1,
    ec_group_brainpool_p320r1,
    ec_group_brainpool_p384r1,
    ec_group_brainpool_p512r1,
};

// Succeeds only for a curve id with a row, and only before that group is first set up; otherwise
// it returns 0. Installing null restores the row's own getter.
int ec_install_curve_method(int curve_id, const ec_method* method) {
    for (std::size_t i = 0; i < EC_NUM_BUILTIN_GROUPS; i++) {
        if (kBuiltinCurves[i].curve_id != curve_id) continue;
        static_rwlock_write_lock(&g_rows_lock);
        const bool installed = !g_set_up[i];
        if (installed) g_installed[i] = method;
        static_rwlock_write_unlock(&g_rows_lock);
        return installed ? 1 : 0;
    }
    return 0;
}

namespace {

// The built-in group among rows [first, last) with this curve id, or NULL.
const EC_GROUP* group_in_rows(std::size_t first, std::size_t last, int curve_id) {
    for (std::size_t i = first; i < last; i++) {
        if (kBuiltinCurves[i].curve_id == curve_id) return ec_builtin_groups[i]();
    }
    return nullptr;
}

// Rows 0 to 4 hold the NIST curves and secp256k1; rows 5 onward hold the brainpool curves.
constexpr std::size_t FIRST_BRAINPOOL_ROW = 5;

}  // namespace

const EC_GROUP* ec_group_brainpool_by_curve_id(int curve_id) {
    // Pushes UNKNOWN_GROUP when no brainpool row matches.
    const EC_GROUP* group = group_in_rows(FIRST_BRAINPOOL_ROW, EC_NUM_BUILTIN_GROUPS, curve_id);
    if (group == nullptr) QEL_LC_PUT_ERROR(lib::EC, ec_reason::UNKNOWN_GROUP);
    return group;
}

const EC_GROUP* ec_group_by_curve_id(int curve_id) {
    // Searches the first five rows, then falls back to the brainpool lookup, which pushes
    // UNKNOWN_GROUP when neither matches.
    const EC_GROUP* group = group_in_rows(0, FIRST_BRAINPOOL_ROW, curve_id);
    return group != nullptr ? group : ec_group_brainpool_by_curve_id(curve_id);
}

int ec_curve_id_from_nist_name(const char* name) {
    static const struct {
        const char* name;
        int curve_id;
    } kNames[] = {
        {"P-224", ec_curve::P224}, {"P-256", ec_curve::P256}, {"P-384", ec_curve::P384}, {"P-521", ec_curve::P521}};
    for (const auto& entry : kNames) {
        // Matches case-sensitively against the four names only; any other name gives 0.
        if (std::strcmp(name, entry.name) == 0) return entry.curve_id;
    }
    return 0;
}

EC_GROUP* ec_group_dup(const EC_GROUP* group) {
    if (group == nullptr) return nullptr;
    // Built-in groups are shared, so the same pointer comes back.
    if (is_static(group)) return const_cast<EC_GROUP*>(group);
    auto* copy = static_cast<EC_GROUP*>(OPENSSL_malloc(sizeof(EC_GROUP)));
    if (copy == nullptr) return nullptr;
    // The byte copy carries the method and the field elements. generator.group must then point at
    // the copy, and the two Montgomery contexts are reset and copied again through
    // bn_mont_ctx_copy so the copy holds its own.
    std::memcpy(copy, group, sizeof(EC_GROUP));
    copy->generator.group = copy;
    bn_mont_ctx_reset(&copy->order);
    bn_mont_ctx_reset(&copy->field);
    // If either context copy fails, the partly built copy is freed through ec_group_free.
    if (bn_mont_ctx_copy(&copy->order, &group->order) == nullptr ||
        bn_mont_ctx_copy(&copy->field, &group->field) == nullptr) {
        ec_group_free(copy);
        return nullptr;
    }
    return copy;
}

void ec_group_free(EC_GROUP* group) {
    // Null and static groups are left untouched.
    if (group == nullptr || is_static(group)) return;
    bn_mont_ctx_clear(&group->order);
    bn_mont_ctx_clear(&group->field);
    OPENSSL_free(group);
}

// Returns 0 for equal groups and 1 for different ones, never a negative value.
int ec_group_cmp(const EC_GROUP* a, const EC_GROUP* b) {
    if (a == b) return 0;
    // A custom group has curve id 0, so it never equals a built-in group; two built-in groups are
    // equal exactly when their ids match.
    if (a->curve_id != b->curve_id) return 1;
    if (a->curve_id != 0) return 0;
    // Two custom curves: the same field, coefficients and method, then the same order and generator.
    if (a->method != b->method || a->has_order != b->has_order || BN_cmp(&a->field.N, &b->field.N) != 0 ||
        !ec_felem_equal(a, &a->a, &b->a) || !ec_felem_equal(a, &a->b, &b->b)) {
        return 1;
    }
    // has_order matched above, so this case is reached only when neither group has an order, and
    // the curves alone decide.
    if (!a->has_order || !b->has_order) return 0;
    if (BN_cmp(&a->order.N, &b->order.N) != 0) return 1;
    // The generators are compared as points, so different Z scalings of the same point count as
    // equal.
    return ec_jacobian_equal(a, &a->generator.raw, &b->generator.raw) ? 0 : 1;
}

const bignum* EC_GROUP_get0_order(const EC_GROUP* group) {
    // Callers must not ask for the order of a group that has none.
    QEL_LC_ASSERT(group->has_order);
    return &group->order.N;
}

const ec_point* ec_group_get0_generator(const EC_GROUP* group) {
    // Gives null for a group without an order.
    return group->has_order ? &group->generator : nullptr;
}

int ec_group_order_bits(const EC_GROUP* group) { return static_cast<int>(BN_num_bits(&group->order.N)); }
int ec_group_degree(const EC_GROUP* group) { return static_cast<int>(BN_num_bits(&group->field.N)); }
int ec_group_get_curve_name(const EC_GROUP* group) { return group->curve_id; }

int ec_group_get_curve(const EC_GROUP* group, bignum* p, bignum* a, bignum* b) {
    if (p != nullptr && bn_copy(p, &group->field.N) == nullptr) return 0;
    if (a != nullptr && !ec_felem_to_bignum(group, a, &group->a)) return 0;
    if (b != nullptr && !ec_felem_to_bignum(group, b, &group->b)) return 0;
    return 1;
}

// The context is ignored.
int ec_group_get_curve_ctx(const EC_GROUP* group, bignum* p, bignum* a, bignum* b, BN_CTX* /*ctx*/) {
    return ec_group_get_curve(group, p, a, b);
}

// ---------------------------------------------------------------------------------------------
// Jacobian and affine points

void ec_jacobian_copy(ec_jacobian_point* r, const ec_jacobian_point* a) {
    // Copying a point onto itself is allowed and does nothing.
    if (r != a) std::memcpy(r, a, sizeof(*r));
}

// Gives the all-zero point, whose zero Z is what ec_jacobian_is_infinity tests.
void ec_point_set_to_infinity(const EC_GROUP* /*group*/, ec_jacobian_point* r) { std::memset(r, 0, sizeof(*r)); }

// Selects all three coordinates with the same mask, so the result is a whole point of a or a whole
// point of b.
void ec_jacobian_select(const EC_GROUP* group, ec_jacobian_point* r, bn_word mask, const ec_jacobian_point* a,
                        const ec_jacobian_point* b) {
    ec_felem_select(group, &r->X, mask, &a->X, &b->X);
    ec_felem_select(group, &r->Y, mask, &a->Y, &b->Y);
    ec_felem_select(group, &r->Z, mask, &a->Z, &b->Z);
}

int ec_jacobian_is_infinity(const EC_GROUP* group, const ec_jacobian_point* p) {
    // A point is at infinity exactly when Z is zero. The mask is declassified because the answer
    // is returned as a plain int.
    return constant_time_declassify_w(ec_felem_non_zero_mask(group, &p->Z)) == 0;
}

void ec_affine_to_jacobian(const EC_GROUP* group, ec_jacobian_point* r, const ec_affine_point* a) {
    r->X = a->X;
    r->Y = a->Y;
    // Z becomes one in the method's representation, so X and Y carry over unchanged.
    r->Z = *ec_felem_one(group);
}

int ec_jacobian_to_affine(const EC_GROUP* group, ec_affine_point* out, const ec_jacobian_point* p) {
    return group->method->point_get_affine(group, p, &out->X, &out->Y);
}

int ec_affine_from_felems(const EC_GROUP* group, ec_affine_point* out, const ec_felem* x, const ec_felem* y) {
    const ec_method* method = group->method;
    ec_felem lhs, rhs;
    // Checks y^2 = (x^2 + a)x + b, i.e. x^3 + ax + b, before anything is written to out.
    method->felem_sqr(group, &lhs, y);
    method->felem_sqr(group, &rhs, x);
    ec_felem_add(group, &rhs, &rhs, &group->a);
    method->felem_mul(group, &rhs, &rhs, x);
    ec_felem_add(group, &rhs, &rhs, &group->b);
    if (!constant_time_declassify_int(ec_felem_equal(group, &lhs, &rhs))) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::POINT_IS_NOT_ON_CURVE);
        // A caller that ignores the result still holds a valid point.
        if (group->has_order) {
            out->X = group->generator.raw.X;
            out->Y = group->generator.raw.Y;
        }
        return 0;
    }
    out->X = *x;
    out->Y = *y;
    return 1;
}

int ec_jacobian_is_on_curve(const EC_GROUP* group, const ec_jacobian_point* p) {
    const ec_method* method = group->method;
    // Y^2 = X^3 + a*X*Z^4 + b*Z^6, the affine equation scaled by Z^6.
    ec_felem rh, t, z4, z6;
    method->felem_sqr(group, &rh, &p->X);
    method->felem_sqr(group, &t, &p->Z);
    method->felem_sqr(group, &z4, &t);
    method->felem_mul(group, &z6, &z4, &t);
    // For a = -3 the term a*X*Z^4 becomes -3*X*Z^4: t = 3*Z^4 is built with two additions and
    // subtracted from X^2 before the multiplication by X.
    if (group->curve_a_is_minus_3) {
        ec_felem_add(group, &t, &z4, &z4);
        ec_felem_add(group, &t, &t, &z4);
        ec_felem_sub(group, &rh, &rh, &t);
    } else {
        method->felem_mul(group, &t, &z4, &group->a);
        ec_felem_add(group, &rh, &rh, &t);
    }
    // Gives rh = (X^2 + a*Z^4)*X = X^3 + a*X*Z^4.
    method->felem_mul(group, &rh, &rh, &p->X);
    method->felem_mul(group, &t, &group->b, &z6);
    ec_felem_add(group, &rh, &rh, &t);
    method->felem_sqr(group, &t, &p->Y);
    ec_felem_sub(group, &t, &t, &rh);
    // The result is 1 when the equation holds or when Z is zero, so the point at infinity counts
    // as on the curve.
    const bn_word on_curve = ~ec_felem_non_zero_mask(group, &t) | ~ec_felem_non_zero_mask(group, &p->Z);
    return static_cast<int>(constant_time_declassify_w(on_curve) & 1);
}

int ec_jacobian_equal(const EC_GROUP* group, const ec_jacobian_point* a, const ec_jacobian_point* b) {
    const ec_method* method = group->method;
    // X_a / Z_a^2 = X_b / Z_b^2 and Y_a / Z_a^3 = Y_b / Z_b^3, cross-multiplied.
    ec_felem za2, zb2, tmp, u;
    method->felem_sqr(group, &za2, &a->Z);
    method->felem_sqr(group, &zb2, &b->Z);
    method->felem_mul(group, &u, &a->X, &zb2);
    method->felem_mul(group, &tmp, &b->X, &za2);
    ec_felem_sub(group, &u, &u, &tmp);
    const bn_word x_differ = ec_felem_non_zero_mask(group, &u);
    // From here on, za2 and zb2 hold Z^3, for the comparison of Y.
    method->felem_mul(group, &za2, &za2, &a->Z);
    method->felem_mul(group, &zb2, &zb2, &b->Z);
    method->felem_mul(group, &u, &a->Y, &zb2);
    method->felem_mul(group, &tmp, &b->Y, &za2);
    ec_felem_sub(group, &u, &u, &tmp);
    const bn_word y_differ = ec_felem_non_zero_mask(group, &u);
    const bn_word a_finite = ec_felem_non_zero_mask(group, &a->Z);
    const bn_word b_finite = ec_felem_non_zero_mask(group, &b->Z);
    // The points are equal when both are finite with matching coordinates, or when both are at
    // infinity. For example, (X, Y, Z) and (4X, 8Y, 2Z) match, because X*4Z^2 = 4X*Z^2.
    const bn_word equal = (a_finite & b_finite & ~x_differ & ~y_differ) | (~a_finite & ~b_finite);
    return static_cast<int>(constant_time_declassify_w(equal) & 1);
}

// Uses the generator when the group has an order and infinity otherwise, so a point always holds a
// defined value after a failure.
void ec_point_set_to_safe_point(const EC_GROUP* group, ec_jacobian_point* p) {
    if (group->has_order) {
        ec_jacobian_copy(p, &group->generator.raw);
    } else {
        ec_point_set_to_infinity(group, p);
    }
}

int ec_get_x_coordinate_as_bytes(const EC_GROUP* group, std::uint8_t* out, std::size_t* out_len, std::size_t capacity,
                                 const ec_jacobian_point* p) {
    // The length is the byte length of p, e.g. 66 for P-521.
    const std::size_t len = BN_num_bytes(&group->field.N);
    QEL_LC_ASSERT(len <= EC_MAX_BYTES);
    if (capacity < len) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::BUFFER_TOO_SMALL);
        return 0;
    }
    ec_felem x;
    // Passing null for y asks the method for x alone.
    if (!group->method->point_get_affine(group, p, &x, nullptr)) return 0;
    ec_felem_to_bytes(group, out, out_len, &x);
    *out_len = len;
    mem_cleanse(&x, sizeof(x));  // a key agreement's shared secret
    return 1;
}

int ec_get_x_coordinate_as_scalar(const EC_GROUP* group, ec_scalar* r, const ec_jacobian_point* p) {
    std::uint8_t bytes[EC_MAX_BYTES];
    std::size_t len = 0;
    if (!ec_get_x_coordinate_as_bytes(group, bytes, &len, sizeof(bytes), p)) return 0;
    // x < p < 2n for every supported curve, so one conditional subtraction of n reduces it.
    const auto width = static_cast<std::size_t>(group->order.N.width);
    bn_word words[EC_MAX_WORDS + 1];
    // Decodes into width + 1 words so the extra top word is available as the high word that
    // bn_reduce_once uses while subtracting n at most once.
    bn_words_from_big_endian(words, width + 1, bytes, len);
    bn_reduce_once(r->words, words, words[width], group->order.N.d, width);
    // Wipes both buffers, since x can be secret.
    mem_cleanse(bytes, sizeof(bytes));
    mem_cleanse(words, sizeof(words));
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Dispatchers

int ec_jacobian_to_affine_batch(const EC_GROUP* group, ec_affine_point* out, const ec_jacobian_point* in,
                                std::size_t num) {
    // A method without a batch conversion is reported as SHOULD_NOT_HAVE_BEEN_CALLED rather than
    // called through a null slot.
    if (group->method->jacobian_to_affine_batch == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return group->method->jacobian_to_affine_batch(group, out, in, num);
}

int ec_point_mul_scalar_public(const EC_GROUP* group, ec_point* r, const ec_scalar* g_scalar, const ec_point* p,
                               const ec_scalar* p_scalar) {
    if (g_scalar == nullptr || p_scalar == nullptr || p == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::PASSED_NULL_PARAMETER);
        return 0;
    }
    // Uses the method's single-point routine when there is one; otherwise it runs the batch
    // routine with a batch of one.
    if (group->method->mul_public != nullptr) {
        group->method->mul_public(group, &r->raw, g_scalar, &p->raw, p_scalar);
        // mul_public returns nothing, so this path always reports success.
        return 1;
    }
    return group->method->mul_public_batch(group, &r->raw, g_scalar, &p->raw, p_scalar, 1);
}

int ec_cmp_x_coordinate(const EC_GROUP* group, const ec_jacobian_point* p, const ec_scalar* r) {
    // Calls the slot directly, with no null check, unlike the dispatchers above.
    return group->method->cmp_x_coordinate(group, p, r);
}

// ---------------------------------------------------------------------------------------------
// Point objects

ec_point* ec_point_new(const EC_GROUP* group) {
    if (group == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::PASSED_NULL_PARAMETER);
        return nullptr;
    }
    auto* point = static_cast<ec_point*>(OPENSSL_malloc(sizeof(ec_point)));
    if (point == nullptr) return nullptr;
    // The point keeps its own group through ec_group_dup: the same pointer for a static group, or
    // a heap copy that is freed with the point.
    point->group = ec_group_dup(group);
    if (point->group == nullptr) {
        OPENSSL_free(point);
        return nullptr;
    }
    // A new point starts at infinity.
    ec_point_set_to_infinity(group, &point->raw);
    return point;
}

void ec_point_free(ec_point* point) {
    if (point == nullptr) return;
    ec_group_free(point->group);
    OPENSSL_free(point);
}

int ec_point_copy(ec_point* dest, const ec_point* src) {
    // The groups must compare equal. Only the coordinates are copied, and dest keeps its own
    // group.
    if (ec_group_cmp(dest->group, src->group) != 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INCOMPATIBLE_OBJECTS);
        return 0;
    }
    ec_jacobian_copy(&dest->raw, &src->raw);
    return 1;
}

ec_point* ec_point_dup(const ec_point* src, const EC_GROUP* group) {
    if (src == nullptr) return nullptr;
    // group need not be the same pointer as src's group, but the copy fails unless the two compare
    // equal.
    ec_point* point = ec_point_new(group);
    if (point == nullptr) return nullptr;
    if (!ec_point_copy(point, src)) {
        ec_point_free(point);
        return nullptr;
    }
    return point;
}

int ec_point_is_at_infinity(const EC_GROUP* group, const ec_point* point) {
    // Returns 0 both for a finite point and for a group mismatch; the error queue tells the two
    // apart.
    if (!point_of_group(group, point)) return 0;
    return ec_jacobian_is_infinity(group, &point->raw);
}

int ec_point_is_on_curve(const EC_GROUP* group, const ec_point* point) {
    if (!point_of_group(group, point)) return 0;
    return ec_jacobian_is_on_curve(group, &point->raw);
}

int ec_point_cmp(const EC_GROUP* group, const ec_point* a, const ec_point* b) {
    // Returns -1 for a group mismatch, distinct from 0 for equal points and 1 for different ones.
    if (ec_group_cmp(group, a->group) != 0 || ec_group_cmp(group, b->group) != 0) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::INCOMPATIBLE_OBJECTS);
        return -1;
    }
    return ec_jacobian_equal(group, &a->raw, &b->raw) ? 0 : 1;
}

int ec_point_get_affine_coordinates(const EC_GROUP* group, const ec_point* point, bignum* x, bignum* y) {
    if (group->method->point_get_affine == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (!point_of_group(group, point)) return 0;
    ec_felem x_felem, y_felem;
    // Passing null for an unwanted coordinate lets the method skip it.
    if (!group->method->point_get_affine(group, &point->raw, x == nullptr ? nullptr : &x_felem,
                                         y == nullptr ? nullptr : &y_felem)) {
        return 0;
    }
    if (x != nullptr && !ec_felem_to_bignum(group, x, &x_felem)) return 0;
    if (y != nullptr && !ec_felem_to_bignum(group, y, &y_felem)) return 0;
    return 1;
}

int ec_point_set_affine_coordinates(const EC_GROUP* group, ec_point* point, const bignum* x, const bignum* y) {
    if (!point_of_group(group, point)) return 0;
    if (x == nullptr || y == nullptr) {
        QEL_LC_PUT_ERROR(lib::EC, ec_reason::PASSED_NULL_PARAMETER);
        return 0;
    }
    ec_felem x_felem, y_felem;
    ec_affine_point affine;
    // Both values are converted and checked on the curve before anything is written; on any
    // failure the point is set to the safe point.
    if (!ec_bignum_to_felem(group, &x_felem, x) || !ec_bignum_to_felem(group, &y_felem, y) ||
        !ec_affine_from_felems(group, &affine, &x_felem, &y_felem)) {
        // Never leave a half-written point behind.
        ec_point_set_to_safe_point(group, &point->raw);
        return 0;
    }
    ec_affine_to_jacobian(group, &point->raw, &affine);
    return 1;
}

}  // namespace qel::lc
