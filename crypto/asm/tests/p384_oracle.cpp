/*
 * Wraps one shared ec::curve_oracle for secp384r1, built with 6 limbs and 384 bits, and converts
 * between its variable-length limbs and this header's fixed types: six-limb fe, 18-limb point and
 * affine. Each oracle_* function forwards to the matching curve method and copies six limbs back
 * per coordinate. Affine conversion carries the infinity flag both ways.
 */
#include "p384_oracle.h"

#include "ec_oracle.h"

#include <algorithm>

namespace qel::lc::testing::p384 {
namespace {

// OpenSSL's secp384r1 with elements in Montgomery form for R = 2^384.
const ec::curve_oracle& curve() {
    // A function-local static, so the oracle is built once on first use and shared by every call.
    static const ec::curve_oracle o("secp384r1", 6, 384);
    return o;
}

fe to_fe(const ec::limbs& v) {
    fe out{};
    // Copies exactly six limbs, so v must hold at least six entries.
    std::copy_n(v.begin(), out.size(), out.begin());
    return out;
}

ec::affine_point to_ec(const affine& a) {
    return {ec::limbs(a.x.begin(), a.x.end()), ec::limbs(a.y.begin(), a.y.end()), a.infinity};
}

affine from_ec(const ec::affine_point& a) {
    affine out;
    out.infinity = a.infinity;
    // At infinity x and y stay zero. Two infinities then compare equal under the defaulted
    // operator==, whatever limbs the oracle returned.
    if (!a.infinity) {
        out.x = to_fe(a.x);
        out.y = to_fe(a.y);
    }
    return out;
}

}  // namespace

fe oracle_lincomb(int64_t c1, std::span<const uint64_t> a, int64_t c2, std::span<const uint64_t> b) {
    return to_fe(curve().lincomb(c1, a, c2, b));
}
fe oracle_montmul(std::span<const uint64_t> a, std::span<const uint64_t> b) { return to_fe(curve().mul(a, b)); }
fe oracle_to_mont(std::span<const uint64_t> a) { return to_fe(curve().to_mont(a)); }
fe oracle_from_mont(std::span<const uint64_t> a) { return to_fe(curve().from_mont(a)); }
fe oracle_montinv(std::span<const uint64_t> a) { return to_fe(curve().inv(a)); }
fe oracle_order() { return to_fe(curve().order()); }

affine oracle_base_mul(const fe& k) { return from_ec(curve().base_mul(k)); }
affine oracle_mul(const fe& k, const affine& point) { return from_ec(curve().mul(k, to_ec(point))); }
affine oracle_add(const affine& a, const affine& b) { return from_ec(curve().add(to_ec(a), to_ec(b))); }
affine oracle_double(const affine& a) { return from_ec(curve().dbl(to_ec(a))); }
affine oracle_negate(const affine& point) { return from_ec(curve().negate(to_ec(point))); }

point oracle_to_jacobian(const affine& a, const fe& z) {
    const ec::limbs v = curve().to_jacobian(to_ec(a), z);
    point out{};
    // The 18 limbs are X, Y and Z, six limbs each.
    std::copy_n(v.begin(), out.size(), out.begin());
    return out;
}
affine oracle_from_jacobian(const point& pt) { return from_ec(curve().from_jacobian(pt)); }

}  // namespace qel::lc::testing::p384
