#include "p384_oracle.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace qel::lc::testing::p384 {
namespace {

struct deleter {
    void operator()(BIGNUM* v) const { BN_free(v); }
    void operator()(BN_CTX* v) const { BN_CTX_free(v); }
    void operator()(EC_GROUP* v) const { EC_GROUP_free(v); }
    void operator()(EC_POINT* v) const { EC_POINT_free(v); }
};
using bn = std::unique_ptr<BIGNUM, deleter>;
using ec_point = std::unique_ptr<EC_POINT, deleter>;

// A refused oracle call is a broken test set-up, never a value to compare against.
template <typename T>
T* must(T* p) {
    if (p == nullptr) std::abort();
    return p;
}
void must(int ok) {
    if (ok != 1) std::abort();
}

BN_CTX* ctx() {
    thread_local std::unique_ptr<BN_CTX, deleter> c(must(BN_CTX_new()));
    return c.get();
}

const EC_GROUP* group() {
    static const std::unique_ptr<EC_GROUP, deleter> g(must(EC_GROUP_new_by_curve_name(NID_secp384r1)));
    return g.get();
}

bn fresh() { return bn(must(BN_new())); }

bn to_bn(std::span<const uint64_t> v) {
    std::vector<unsigned char> bytes(v.size() * 8);
    std::memcpy(bytes.data(), v.data(), bytes.size());  // limbs are little-endian bytes here
    return bn(must(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
}

fe to_fe(const BIGNUM* v) {
    fe out{};
    must(BN_bn2lebinpad(v, reinterpret_cast<unsigned char*>(out.data()), 48) == 48 ? 1 : 0);
    return out;
}

const BIGNUM* prime() {
    static const bn p = [] {
        bn v = fresh();
        must(EC_GROUP_get_curve(group(), v.get(), nullptr, nullptr, ctx()));
        return v;
    }();
    return p.get();
}

bn mod_p(const BIGNUM* a) {
    bn r = fresh();
    must(BN_nnmod(r.get(), a, prime(), ctx()));
    return r;
}

bn mul_p(const BIGNUM* a, const BIGNUM* b) {
    bn r = fresh();
    must(BN_mod_mul(r.get(), a, b, prime(), ctx()));
    return r;
}

// 2^(384 e) mod p for e = 1, -1.
const BIGNUM* r_power(int e) {
    static const bn r = [] {
        bn v = fresh();
        must(BN_set_bit(v.get(), 384));
        return mod_p(v.get());
    }();
    static const bn r_inv = [] {
        bn v = fresh();
        must(BN_mod_inverse(v.get(), r.get(), prime(), ctx()) != nullptr ? 1 : 0);
        return v;
    }();
    return e > 0 ? r.get() : r_inv.get();
}

ec_point to_ec(const affine& a) {
    ec_point pt(must(EC_POINT_new(group())));
    if (a.infinity) {
        must(EC_POINT_set_to_infinity(group(), pt.get()));
    } else {
        must(EC_POINT_set_affine_coordinates(group(), pt.get(), to_bn(a.x).get(), to_bn(a.y).get(),
                                             ctx()));
    }
    return pt;
}

affine from_ec(const EC_POINT* pt) {
    affine out;
    if (EC_POINT_is_at_infinity(group(), pt) == 1) {
        out.infinity = true;
        return out;
    }
    bn x = fresh(), y = fresh();
    must(EC_POINT_get_affine_coordinates(group(), pt, x.get(), y.get(), ctx()));
    out.x = to_fe(x.get());
    out.y = to_fe(y.get());
    return out;
}

}  // namespace

fe oracle_lincomb(int64_t c1, std::span<const uint64_t> a, int64_t c2, std::span<const uint64_t> b) {
    bn sum = fresh();
    for (const auto& [c, v] : {std::pair{c1, a}, std::pair{c2, b}}) {
        bn k = fresh(), term = fresh();
        must(BN_set_word(k.get(), static_cast<BN_ULONG>(c < 0 ? -c : c)));
        BN_set_negative(k.get(), c < 0 ? 1 : 0);
        must(BN_mul(term.get(), to_bn(v).get(), k.get(), ctx()));
        must(BN_add(sum.get(), sum.get(), term.get()));
    }
    return to_fe(mod_p(sum.get()).get());
}

fe oracle_montmul(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    bn ab = mul_p(to_bn(a).get(), to_bn(b).get());
    return to_fe(mul_p(ab.get(), r_power(-1)).get());
}

fe oracle_to_mont(std::span<const uint64_t> a) { return to_fe(mul_p(to_bn(a).get(), r_power(1)).get()); }

fe oracle_from_mont(std::span<const uint64_t> a) {
    return to_fe(mul_p(to_bn(a).get(), r_power(-1)).get());
}

fe oracle_montinv(std::span<const uint64_t> a) {
    bn x = mod_p(to_bn(a).get());
    if (BN_is_zero(x.get())) return fe{};
    bn inv = fresh();
    must(BN_mod_inverse(inv.get(), x.get(), prime(), ctx()) != nullptr ? 1 : 0);
    bn r2 = mul_p(r_power(1), r_power(1));
    return to_fe(mul_p(inv.get(), r2.get()).get());
}

fe oracle_order() { return to_fe(EC_GROUP_get0_order(group())); }

affine oracle_base_mul(const fe& k) {
    ec_point r(must(EC_POINT_new(group())));
    must(EC_POINT_mul(group(), r.get(), to_bn(k).get(), nullptr, nullptr, ctx()));
    return from_ec(r.get());
}

affine oracle_mul(const fe& k, const affine& point) {
    ec_point r(must(EC_POINT_new(group())));
    must(EC_POINT_mul(group(), r.get(), nullptr, to_ec(point).get(), to_bn(k).get(), ctx()));
    return from_ec(r.get());
}

affine oracle_add(const affine& a, const affine& b) {
    ec_point r(must(EC_POINT_new(group())));
    must(EC_POINT_add(group(), r.get(), to_ec(a).get(), to_ec(b).get(), ctx()));
    return from_ec(r.get());
}

affine oracle_double(const affine& a) {
    ec_point r(must(EC_POINT_new(group())));
    must(EC_POINT_dbl(group(), r.get(), to_ec(a).get(), ctx()));
    return from_ec(r.get());
}

affine oracle_negate(const affine& point) {
    ec_point pt = to_ec(point);
    must(EC_POINT_invert(group(), pt.get(), ctx()));
    return from_ec(pt.get());
}

point oracle_to_jacobian(const affine& a, const fe& z) {
    point out{};
    if (a.infinity) return out;
    bn zz = mod_p(to_bn(z).get());
    bn z2 = mul_p(zz.get(), zz.get());
    bn z3 = mul_p(z2.get(), zz.get());
    const bn coordinates[3] = {mul_p(to_bn(a.x).get(), z2.get()), mul_p(to_bn(a.y).get(), z3.get()),
                               std::move(zz)};
    for (size_t i = 0; i < 3; ++i) {
        const fe mont = to_fe(mul_p(coordinates[i].get(), r_power(1)).get());
        std::copy(mont.begin(), mont.end(), out.begin() + 6 * i);
    }
    return out;
}

affine oracle_from_jacobian(const point& pt) {
    affine out;
    bn plain[3];
    for (size_t i = 0; i < 3; ++i) {
        plain[i] = mul_p(to_bn(std::span<const uint64_t>(pt).subspan(6 * i, 6)).get(), r_power(-1));
    }
    if (BN_is_zero(plain[2].get())) {
        out.infinity = true;
        return out;
    }
    bn z_inv = fresh();
    must(BN_mod_inverse(z_inv.get(), plain[2].get(), prime(), ctx()) != nullptr ? 1 : 0);
    bn z_inv2 = mul_p(z_inv.get(), z_inv.get());
    bn z_inv3 = mul_p(z_inv2.get(), z_inv.get());
    out.x = to_fe(mul_p(plain[0].get(), z_inv2.get()).get());
    out.y = to_fe(mul_p(plain[1].get(), z_inv3.get()).get());
    return out;
}

}  // namespace qel::lc::testing::p384
