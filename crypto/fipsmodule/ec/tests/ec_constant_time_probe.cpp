// Runs the secret-scalar paths of each curve's own method and of the generic method on scalars
// marked undefined for valgrind: under valgrind every branch or memory address that depends on
// them is reported, and the test fails on any report. It also fails when the mark did not reach
// the products, since then nothing would have been checked. Built against the library compiled
// with QEL_LC_CT_VALGRIND; without valgrind it only computes.

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "crypto/fipsmodule/ec/ec.h"
#include "crypto/fipsmodule/ec/tests/ec_generic_view.h"

using namespace qel::lc;

namespace {

std::mt19937_64 g_rng(11);

ec_scalar secret_scalar(const EC_GROUP* group) {
    ec_scalar s{};
    const auto w = static_cast<std::size_t>(group->order.N.width);
    do {
        for (std::size_t i = 0; i < w; i++) s.words[i] = g_rng();
        const int top_bits = ec_group_order_bits(group) % 64;
        if (top_bits != 0) s.words[w - 1] &= (bn_word{1} << top_bits) - 1;
    } while (!bn_words_less_than(s.words, group->order.N.d, w));
    QEL_LC_CT_POISON(&s, sizeof(s));
    return s;
}

// True when the first word of the value carries the secret's mark (always true off valgrind).
bool tainted(const void* value) {
    if (!RUNNING_ON_VALGRIND) return true;
    std::uint8_t vbits[8];
    return VALGRIND_GET_VBITS(value, vbits, sizeof(vbits)) == 1 && vbits[0] != 0;
}

bool expect_secret(const char* curve, const char* name, void* value, std::size_t len) {
    const bool ok = tainted(value);
    QEL_LC_CT_UNPOISON(value, len);
    if (!ok) std::printf("%s %s: the product does not depend on the secret\n", curve, name);
    return ok;
}

bool check_group(const EC_GROUP* group_in) {
    const EC_GROUP* group = group_in;
    const ec_method* m = group->method;
    const char* curve = group->description;
    const ec_jacobian_point* g = &group->generator.raw;
    bool ok = true;

    // Fixed-window multiplication of a public point and of the generator.
    ec_scalar k = secret_scalar(group);
    ec_jacobian_point r;
    m->scalar_mul(group, &r, g, &k);
    // The shared secret of a key agreement: the product's affine x, as bytes.
    std::uint8_t x[EC_MAX_BYTES];
    std::size_t x_len = 0;
    const int x_ok = ec_get_x_coordinate_as_bytes(group, x, &x_len, sizeof(x), &r);
    // Addition and doubling of a secret point. The P-256 addition kernel branches, in assembly,
    // on equal or opposite inputs and is documented so; its method never adds secret points.
    const bool add_is_checked = group->curve_id != ec_curve::P256;
    ec_jacobian_point sum{};
    if (add_is_checked) {
        m->point_add(group, &sum, &r, g);
        m->point_double(group, &sum, &sum);
    }
    ok &= expect_secret(curve, "scalar_mul", &r, sizeof(r));
    ok &= x_ok == 1 && expect_secret(curve, "x coordinate", x, sizeof(x));
    if (add_is_checked) ok &= expect_secret(curve, "point_add and point_double", &sum, sizeof(sum));
    m->scalar_mul_base(group, &r, &k);
    // The method's own field operations on the secret coordinates of k*G.
    ec_felem f;
    m->felem_mul(group, &f, &r.X, &r.Y);
    m->felem_sqr(group, &f, &f);
    ok &= expect_secret(curve, "felem_mul and felem_sqr", &f, sizeof(f));
    ok &= expect_secret(curve, "scalar_mul_base", &r, sizeof(r));

    // Secret coordinates in and out of bytes.
    std::uint8_t bytes[EC_MAX_BYTES] = {};
    const std::size_t len = BN_num_bytes(&group->field.N);
    for (std::size_t i = 1; i < len; i++) bytes[i] = static_cast<std::uint8_t>(g_rng());
    QEL_LC_CT_POISON(bytes, len);
    ok &= ec_felem_from_bytes(group, &f, bytes, len) == 1;
    ec_felem_to_bytes(group, bytes, &x_len, &f);
    ok &= expect_secret(curve, "field element bytes", bytes, len);

    // The batch and comb multiplications are the generic method's: a curve with its own method
    // runs them through a copy of its group on the generic table.
    EC_GROUP generic;
    ec_test::make_generic_copy(&generic, group);
    group = &generic;
    m = generic.method;
    g = &generic.generator.raw;

    // Signed-window batch of two and three secret scalars.
    ec_scalar k1 = secret_scalar(group), k2 = secret_scalar(group);
    ec_jacobian_point two_g;
    ec_mont_dbl(group, &two_g, g);
    m->scalar_mul_batch(group, &r, g, &k, &two_g, &k1, nullptr, nullptr);
    ok &= expect_secret(curve, "scalar_mul_batch", &r, sizeof(r));
    m->scalar_mul_batch(group, &r, g, &k, &two_g, &k1, g, &k2);
    ok &= expect_secret(curve, "scalar_mul_batch of three", &r, sizeof(r));

    // Comb multiplication over a public table.
    ec_comb_table table;
    ok &= m->comb_table_init(group, &table, g) == 1;
    m->comb_mul(group, &r, &table, &k, nullptr, nullptr, nullptr, nullptr);
    ok &= expect_secret(curve, "comb_mul", &r, sizeof(r));

    // The scalar arithmetic of signing: sums, Montgomery products and the Fermat inverse.
    ec_scalar s;
    ec_scalar_add(group, &s, &k, &k1);
    ec_scalar_to_montgomery(group, &s, &s);
    ec_scalar_mul_montgomery(group, &s, &s, &k2);
    ec_scalar_inv0_montgomery(group, &s, &s);
    ec_scalar_from_montgomery(group, &s, &s);
    ok &= expect_secret(curve, "scalar arithmetic", &s, sizeof(s));
    const int equal = ec_scalar_equal(group, &k, &k1);
    QEL_LC_CT_UNPOISON(&equal, sizeof(equal));

    for (ec_scalar* scalar : {&k, &k1, &k2}) QEL_LC_CT_UNPOISON(scalar, sizeof(*scalar));
    return ok;
}

}  // namespace

int main() {
    bool ok = true;
    // Each doubling formula (a = -3, a = 0, stored a), the narrowest and widest fields, and each
    // curve's own method.
    for (const EC_GROUP* group : {ec_group_p256(), ec_group_secp256k1(), ec_group_brainpool_p320r1(), ec_group_p224(),
                                  ec_group_p384(), ec_group_p521()}) {
        ok &= check_group(group);
    }
    std::printf("%s\n", ok ? "constant-time probe done" : "constant-time probe FAILED");
    return ok ? 0 : 1;
}
