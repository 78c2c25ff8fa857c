// A specialised method plugs into a curve without any change to the generic code: this test
// installs, for secp256k1, a method shaped like the NIST methods that keep field elements as plain
// values (own field multiplication, point arithmetic, multiplications and public multiplication;
// the batch, comb, reduce and exponentiation slots empty; the generic scalar inverses), then checks
// that the group is built in that representation and that every path runs through the new row.

#include <gtest/gtest.h>

#include <random>

#include "crypto/fipsmodule/ec/tests/ec_oracle.h"
#include "crypto/fipsmodule/ec/tests/ec_test_util.h"
#include "crypto/test_support/fresh_process.h"

namespace qel::lc {
namespace {

using namespace ec_test;

int g_mul_public_calls = 0;

std::size_t width(const EC_GROUP* group) { return static_cast<std::size_t>(group->field.N.width); }

// The plain method does its arithmetic by visiting the Montgomery form: a*R^-1*b, times R^2, times R^-1.
void plain_mul(const EC_GROUP* group, ec_felem* r, const ec_felem* a, const ec_felem* b) {
    ec_felem t;
    bn_mont_mul_words(t.words, a->words, b->words, width(group), &group->field);
    bn_mont_encode_words(r->words, t.words, width(group), &group->field);
}

void plain_sqr(const EC_GROUP* group, ec_felem* r, const ec_felem* a) { plain_mul(group, r, a, a); }

ec_jacobian_point to_mont(const EC_GROUP* group, const ec_jacobian_point* p) {
    ec_jacobian_point r;
    bn_mont_encode_words(r.X.words, p->X.words, width(group), &group->field);
    bn_mont_encode_words(r.Y.words, p->Y.words, width(group), &group->field);
    bn_mont_encode_words(r.Z.words, p->Z.words, width(group), &group->field);
    return r;
}

void from_mont(const EC_GROUP* group, ec_felem* r, const ec_felem* a) {
    bn_mont_decode_small(r->words, width(group), a->words, width(group), &group->field);
}

void from_mont_point(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p) {
    from_mont(group, &r->X, &p->X);
    from_mont(group, &r->Y, &p->Y);
    from_mont(group, &r->Z, &p->Z);
}

int plain_get_affine(const EC_GROUP* group, const ec_jacobian_point* p, ec_felem* x, ec_felem* y) {
    const ec_jacobian_point m = to_mont(group, p);
    ec_felem mx, my;
    if (!ec_mont_point_get_affine(group, &m, &mx, &my)) return 0;
    if (x != nullptr) from_mont(group, x, &mx);
    if (y != nullptr) from_mont(group, y, &my);
    return 1;
}

void plain_add(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a, const ec_jacobian_point* b) {
    const ec_jacobian_point ma = to_mont(group, a), mb = to_mont(group, b);
    ec_jacobian_point sum;
    ec_mont_add(group, &sum, &ma, &mb);
    from_mont_point(group, r, &sum);
}

void plain_dbl(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* a) {
    const ec_jacobian_point ma = to_mont(group, a);
    ec_jacobian_point twice;
    ec_mont_dbl(group, &twice, &ma);
    from_mont_point(group, r, &twice);
}

void plain_scalar_mul(const EC_GROUP* group, ec_jacobian_point* r, const ec_jacobian_point* p, const ec_scalar* k) {
    const ec_jacobian_point m = to_mont(group, p);
    ec_jacobian_point product;
    ec_mont_scalar_mul(group, &product, &m, k);
    from_mont_point(group, r, &product);
}

void plain_scalar_mul_base(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* k) {
    plain_scalar_mul(group, r, &group->generator.raw, k);
}

// Public inputs only: plain double-and-add over both scalars at once.
void plain_mul_public(const EC_GROUP* group, ec_jacobian_point* r, const ec_scalar* g_scalar,
                      const ec_jacobian_point* p, const ec_scalar* p_scalar) {
    g_mul_public_calls++;
    ec_point_set_to_infinity(group, r);
    const auto w = static_cast<std::size_t>(group->order.N.width);
    for (int i = ec_group_order_bits(group); i-- > 0;) {
        plain_dbl(group, r, r);
        if (bn_words_is_bit_set(g_scalar->words, w, static_cast<std::size_t>(i))) {
            plain_add(group, r, r, &group->generator.raw);
        }
        if (bn_words_is_bit_set(p_scalar->words, w, static_cast<std::size_t>(i))) plain_add(group, r, r, p);
    }
}

ec_method plain_method() {
    ec_method m{};
    m.point_get_affine = plain_get_affine;
    m.point_add = plain_add;
    m.point_double = plain_dbl;
    m.scalar_mul = plain_scalar_mul;
    m.scalar_mul_base = plain_scalar_mul_base;
    m.mul_public = plain_mul_public;
    m.felem_mul = plain_mul;
    m.felem_sqr = plain_sqr;
    m.felem_to_bytes = ec_felem_to_bytes_plain;
    m.felem_from_bytes = ec_felem_from_bytes_plain;
    m.scalar_inverse_montgomery = ec_simple_scalar_inv0_montgomery;
    m.scalar_to_montgomery_inv_vartime = ec_mont_scalar_to_montgomery_inv_vartime;
    m.cmp_x_coordinate = ec_simple_cmp_x_coordinate;
    return m;
}

bytes reference_mul(int id, const bytes& g, const std::optional<bytes>& point, const bytes& k) {
    const auto r = ec_oracle::mul(id, g, point, k);
    REQUIRE(r);
    return *r;
}

TEST(EcMethodSeamTest, ASpecialisedMethodTakesOverItsCurve) {
    test_support::expect_in_fresh_process([] {
        static const ec_method method = plain_method();
        REQUIRE(ec_install_curve_method(ec_curve::SECP256K1, &method) == 1);
        const EC_GROUP* group = ec_group_secp256k1();
        REQUIRE(group->method == &method);
        // Once the group is built its method is fixed; other curves keep theirs.
        REQUIRE(ec_install_curve_method(ec_curve::SECP256K1, ec_mont_method()) == 0);
        REQUIRE(ec_install_curve_method(12345, &method) == 0);
        REQUIRE(ec_group_brainpool_p256r1()->method == ec_mont_method());

        // The constants entered through the method's own conversion: plain one and plain b = 7.
        REQUIRE(ec_felem_one(group)->words[0] == 1 && group->b.words[0] == 7);
        for (int i = 1; i < 4; i++) REQUIRE(ec_felem_one(group)->words[i] == 0 && group->b.words[i] == 0);
        REQUIRE(ec_jacobian_is_on_curve(group, &group->generator.raw));

        std::mt19937_64 rng(0x5ea);
        const int id = ec_curve::SECP256K1;
        ctx_ptr ctx(bn_ctx_new());
        for (int round = 0; round < 4; round++) {
            const ec_scalar g = random_scalar(group, rng), k = random_scalar(group, rng);
            const bytes g_bytes = scalar_to_bytes(group, g), k_bytes = scalar_to_bytes(group, k);
            // k*G, encoded and decoded through the plain conversions.
            point_ptr p(ec_point_new(group));
            group->method->scalar_mul_base(group, &p->raw, &k);
            bytes encoded(65);
            REQUIRE(ec_point_to_oct(group, p.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), 65) == 65);
            REQUIRE(encoded == reference_mul(id, k_bytes, std::nullopt, {}));
            bytes compressed(33);
            REQUIRE(ec_point_to_oct(group, p.get(), POINT_CONVERSION_COMPRESSED, compressed.data(), 33) == 33);
            point_ptr back(ec_point_new(group));
            REQUIRE(ec_point_from_bytes(group, back.get(), compressed.data(), 33, ctx.get()));
            REQUIRE(ec_point_cmp(group, back.get(), p.get()) == 0);

            // g*G + k*P goes to the method's own public multiplication.
            const int calls = g_mul_public_calls;
            point_ptr r(ec_point_new(group));
            REQUIRE(ec_point_mul_scalar_public(group, r.get(), &g, p.get(), &k));
            REQUIRE(g_mul_public_calls == calls + 1);
            REQUIRE(encode(group, r->raw) == reference_mul(id, g_bytes, encoded, k_bytes));

            // The plain x-coordinate comparison.
            ec_scalar x;
            REQUIRE(ec_get_x_coordinate_as_scalar(group, &x, &r->raw));
            REQUIRE(ec_cmp_x_coordinate(group, &r->raw, &x) == 1);
        }
        // An empty slot behind a dispatcher is reported, not called.
        err_clear_queue();
        ec_affine_point out;
        REQUIRE(ec_jacobian_to_affine_batch(group, &out, &group->generator.raw, 1) == 0);
        REQUIRE(newest_error_is(ec_reason::SHOULD_NOT_HAVE_BEEN_CALLED));
    });
}

TEST(EcMethodSeamTest, NoMethodCanBeInstalledOnceTheGroupIsBuilt) {
    const EC_GROUP* group = ec_group_brainpool_p384r1();
    const ec_method method = plain_method();
    EXPECT_EQ(ec_install_curve_method(ec_curve::BRAINPOOL_P384R1, &method), 0);
    EXPECT_EQ(group->method, ec_mont_method());
}

}  // namespace
}  // namespace qel::lc
