/*
 * Puts OpenSSL's BIGNUM and EC_POINT arithmetic on a named curve behind curve_oracle, so that
 * tests can get reference values as plain limb vectors. A hidden state holds the group, the limb
 * count, the prime p, R = 2^montgomery_bits mod p and R^-1, all set once by the constructor. Each
 * field method turns its spans into BIGNUMs through little-endian bytes, works mod p, and pads the
 * result back to limb_count limbs. Each point method turns affine_point into EC_POINT and back.
 * Any refused OpenSSL call ends the process through must, so a result is never a half-computed
 * value.
 */
#include "ec_oracle.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <cstdlib>
#include <cstring>

namespace qel::lc::testing::ec {
namespace {

// One functor overloaded per OpenSSL type, so that every unique_ptr alias below frees its object
// with the matching *_free call.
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
    // Aborts instead of returning null, so callers can hand the pointer straight to the next
    // OpenSSL call.
    if (p == nullptr) std::abort();
    return p;
}
// Covers calls that report status as an int, where 1 means success; the boolean checks below are
// turned into 1 or 0 to reuse it.
void must(int ok) {
    if (ok != 1) std::abort();
}

// Each thread creates its own scratch context on first use and keeps it until the thread exits, so
// concurrent callers never share one.
BN_CTX* ctx() {
    thread_local std::unique_ptr<BN_CTX, deleter> c(must(BN_CTX_new()));
    return c.get();
}

bn fresh() { return bn(must(BN_new())); }

// Copies the limbs' bytes as they lie in memory. For example, {1, 0} becomes sixteen bytes that
// start with 01 and read as the number 1; limbs of any count are accepted.
bn to_bn(std::span<const uint64_t> v) {
    std::vector<unsigned char> bytes(v.size() * 8);
    std::memcpy(bytes.data(), v.data(), bytes.size());  // limbs are little-endian bytes here
    return bn(must(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
}

}  // namespace

struct curve_oracle::state {
    std::unique_ptr<EC_GROUP, deleter> group;
    size_t limb_count;
    // Allocated empty here; the constructor then fills p, r and r_inv in place.
    bn p = fresh(), r = fresh(), r_inv = fresh();

    // BN_bn2lebinpad returns -1 when the value needs more than limb_count * 8 bytes, so an
    // oversized value aborts instead of being cut short.
    limbs to_limbs(const BIGNUM* v) const {
        limbs out(limb_count);
        const int size = static_cast<int>(limb_count * 8);
        must(BN_bn2lebinpad(v, reinterpret_cast<unsigned char*>(out.data()), size) == size ? 1 : 0);
        return out;
    }
    // BN_nnmod yields a remainder in [0, p) even for negative input, so -1 becomes p - 1 and every
    // result is canonical.
    bn mod_p(const BIGNUM* a) const {
        bn out = fresh();
        must(BN_nnmod(out.get(), a, p.get(), ctx()));
        return out;
    }
    bn mul_p(const BIGNUM* a, const BIGNUM* b) const {
        bn out = fresh();
        must(BN_mod_mul(out.get(), a, b, p.get(), ctx()));
        return out;
    }
    // Coordinates go in as plain values, not in Montgomery form; an infinity flag ignores x and y.
    ec_point to_ec(const affine_point& a) const {
        ec_point pt(must(EC_POINT_new(group.get())));
        if (a.infinity) {
            must(EC_POINT_set_to_infinity(group.get(), pt.get()));
        } else {
            must(EC_POINT_set_affine_coordinates(group.get(), pt.get(), to_bn(a.x).get(), to_bn(a.y).get(), ctx()));
        }
        return pt;
    }
    // Infinity comes back with x and y empty, so it equals any affine_point built with only
    // infinity set.
    affine_point from_ec(const EC_POINT* pt) const {
        affine_point out;
        if (EC_POINT_is_at_infinity(group.get(), pt) == 1) {
            out.infinity = true;
            return out;
        }
        bn x = fresh(), y = fresh();
        must(EC_POINT_get_affine_coordinates(group.get(), pt, x.get(), y.get(), ctx()));
        out.x = to_limbs(x.get());
        out.y = to_limbs(y.get());
        return out;
    }
};

// An unknown curve name gives no group and aborts. R = 2^montgomery_bits mod p; with 0 bits, R and
// R^-1 are both 1, so every method works on plain values.
curve_oracle::curve_oracle(const char* curve_name, size_t limb_count, unsigned montgomery_bits)
    : s_(std::make_unique<state>()) {
    s_->group.reset(must(EC_GROUP_new_by_curve_name(OBJ_sn2nid(curve_name))));
    s_->limb_count = limb_count;
    must(EC_GROUP_get_curve(s_->group.get(), s_->p.get(), nullptr, nullptr, ctx()));
    bn r = fresh();
    must(BN_set_bit(r.get(), static_cast<int>(montgomery_bits)));
    s_->r = s_->mod_p(r.get());
    must(BN_mod_inverse(s_->r_inv.get(), s_->r.get(), s_->p.get(), ctx()) != nullptr ? 1 : 0);
}

curve_oracle::~curve_oracle() = default;

// Coefficients become signed BIGNUMs and the sum is built without reduction. Only the final mod_p
// makes it canonical, so c1 = -1, a = 1, c2 = 0 gives p - 1.
limbs curve_oracle::lincomb(int64_t c1, std::span<const uint64_t> a, int64_t c2, std::span<const uint64_t> b) const {
    bn sum = fresh();
    for (const auto& [c, v] : {std::pair{c1, a}, std::pair{c2, b}}) {
        bn k = fresh(), term = fresh();
        must(BN_set_word(k.get(), static_cast<BN_ULONG>(c < 0 ? -c : c)));
        BN_set_negative(k.get(), c < 0 ? 1 : 0);
        must(BN_mul(term.get(), to_bn(v).get(), k.get(), ctx()));
        must(BN_add(sum.get(), sum.get(), term.get()));
    }
    return s_->to_limbs(s_->mod_p(sum.get()).get());
}

// The product mod p is multiplied by R^-1, which is the Montgomery product (aR)(bR)R^-1 = abR.
limbs curve_oracle::mul(std::span<const uint64_t> a, std::span<const uint64_t> b) const {
    bn ab = s_->mul_p(to_bn(a).get(), to_bn(b).get());
    return s_->to_limbs(s_->mul_p(ab.get(), s_->r_inv.get()).get());
}

limbs curve_oracle::to_mont(std::span<const uint64_t> a) const {
    return s_->to_limbs(s_->mul_p(to_bn(a).get(), s_->r.get()).get());
}

limbs curve_oracle::from_mont(std::span<const uint64_t> a) const {
    return s_->to_limbs(s_->mul_p(to_bn(a).get(), s_->r_inv.get()).get());
}

// For an input aR, the inverse is a^-1 R^-1, and multiplying by R^2 gives a^-1 R. Zero returns
// before BN_mod_inverse, which has no inverse to give.
limbs curve_oracle::inv(std::span<const uint64_t> a) const {
    bn x = s_->mod_p(to_bn(a).get());
    if (BN_is_zero(x.get())) return limbs(s_->limb_count);
    bn out = fresh();
    must(BN_mod_inverse(out.get(), x.get(), s_->p.get(), ctx()) != nullptr ? 1 : 0);
    bn r2 = s_->mul_p(s_->r.get(), s_->r.get());
    return s_->to_limbs(s_->mul_p(out.get(), r2.get()).get());
}

// The order is padded to limb_count limbs, so it must fit in them or the call aborts.
limbs curve_oracle::order() const { return s_->to_limbs(EC_GROUP_get0_order(s_->group.get())); }

limbs curve_oracle::prime() const { return s_->to_limbs(s_->p.get()); }

affine_point curve_oracle::base_mul(std::span<const uint64_t> k) const {
    ec_point out(must(EC_POINT_new(s_->group.get())));
    must(EC_POINT_mul(s_->group.get(), out.get(), to_bn(k).get(), nullptr, nullptr, ctx()));
    return s_->from_ec(out.get());
}

affine_point curve_oracle::mul(std::span<const uint64_t> k, const affine_point& point) const {
    ec_point out(must(EC_POINT_new(s_->group.get())));
    must(EC_POINT_mul(s_->group.get(), out.get(), nullptr, s_->to_ec(point).get(), to_bn(k).get(), ctx()));
    return s_->from_ec(out.get());
}

affine_point curve_oracle::add(const affine_point& a, const affine_point& b) const {
    ec_point out(must(EC_POINT_new(s_->group.get())));
    must(EC_POINT_add(s_->group.get(), out.get(), s_->to_ec(a).get(), s_->to_ec(b).get(), ctx()));
    return s_->from_ec(out.get());
}

affine_point curve_oracle::dbl(const affine_point& a) const {
    ec_point out(must(EC_POINT_new(s_->group.get())));
    must(EC_POINT_dbl(s_->group.get(), out.get(), s_->to_ec(a).get(), ctx()));
    return s_->from_ec(out.get());
}

// Works on a copy of the point and inverts it in place.
affine_point curve_oracle::negate(const affine_point& point) const {
    ec_point pt = s_->to_ec(point);
    must(EC_POINT_invert(s_->group.get(), pt.get(), ctx()));
    return s_->from_ec(pt.get());
}

// X = x z^2, Y = y z^3 and Z = z, each then multiplied by R. They are laid out in blocks of n
// limbs, so with n = 4, Y fills limbs 4 to 7. Infinity never reads z.
limbs curve_oracle::to_jacobian(const affine_point& a, std::span<const uint64_t> z) const {
    const size_t n = s_->limb_count;
    limbs out(3 * n);
    if (a.infinity) return out;
    bn zz = s_->mod_p(to_bn(z).get());
    bn z2 = s_->mul_p(zz.get(), zz.get());
    bn z3 = s_->mul_p(z2.get(), zz.get());
    const bn coordinates[3] = {s_->mul_p(to_bn(a.x).get(), z2.get()), s_->mul_p(to_bn(a.y).get(), z3.get()),
                               std::move(zz)};
    for (size_t i = 0; i < 3; ++i) {
        const limbs v = s_->to_limbs(s_->mul_p(coordinates[i].get(), s_->r.get()).get());
        std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(n * i));
    }
    return out;
}

// Every coordinate is reduced mod p before R^-1 is applied, so limbs at or above p are accepted.
// pt must hold 3n limbs for the subspans.
affine_point curve_oracle::from_jacobian(std::span<const uint64_t> pt) const {
    const size_t n = s_->limb_count;
    affine_point out;
    bn plain[3];
    for (size_t i = 0; i < 3; ++i) {
        plain[i] = s_->mul_p(s_->mod_p(to_bn(pt.subspan(n * i, n)).get()).get(), s_->r_inv.get());
    }
    // A zero Z means infinity, and it is tested before the inversion, which would fail on zero.
    if (BN_is_zero(plain[2].get())) {
        out.infinity = true;
        return out;
    }
    bn z_inv = fresh();
    must(BN_mod_inverse(z_inv.get(), plain[2].get(), s_->p.get(), ctx()) != nullptr ? 1 : 0);
    bn z_inv2 = s_->mul_p(z_inv.get(), z_inv.get());
    bn z_inv3 = s_->mul_p(z_inv2.get(), z_inv.get());
    out.x = s_->to_limbs(s_->mul_p(plain[0].get(), z_inv2.get()).get());
    out.y = s_->to_limbs(s_->mul_p(plain[1].get(), z_inv3.get()).get());
    return out;
}

}  // namespace qel::lc::testing::ec
