// The edwards25519 point formulas on their own (through the test-only probes): the group law for
// random points and points of small order, the identity and P + (-P), the bounds of the outputs,
// inputs at the edges of the allowed range, in place, and the two members against each other.
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/asm/tests/ed25519_test_support.h"
#include "crypto/asm/tests/openssl_oracle.h"

// Declares, for one operation, the hidden test-only probes of both the adx and the plain members,
// each with the same (out, a, b) signature.
#define QEL_LC_POINT_PROBE(op)                                                               \
    extern "C" __attribute__((visibility("hidden"))) void qel_lc_ed25519_probe_##op##_adx(   \
        uint64_t* out, const uint64_t* a, const uint64_t* b);                                \
    extern "C" __attribute__((visibility("hidden"))) void qel_lc_ed25519_probe_##op##_plain( \
        uint64_t* out, const uint64_t* a, const uint64_t* b);
// Seven probes per member: the two doublings, the two additions, and an in-place form of three of
// them.
QEL_LC_POINT_PROBE(double_ext)
QEL_LC_POINT_PROBE(double_proj)
QEL_LC_POINT_PROBE(add_ext)
QEL_LC_POINT_PROBE(add_precomp)
QEL_LC_POINT_PROBE(add_ext_inplace)
QEL_LC_POINT_PROBE(add_precomp_inplace)
QEL_LC_POINT_PROBE(double_ext_inplace)
#undef QEL_LC_POINT_PROBE

namespace qel::lc::testing {
namespace {

using point16 = std::array<uint64_t, 16>;
using probe = void (*)(uint64_t*, const uint64_t*, const uint64_t*);

// One member's set of probes. needs_adx says whether member_runs must find ADX support before the
// probes are called.
struct point_probes {
    const char* name;
    bool needs_adx;
    probe double_ext, double_proj, add_ext, add_precomp, add_ext_inplace, add_precomp_inplace, double_ext_inplace;
};
// Builds a point_probes for one member: the name is the stringized member, and the seven pointers
// are pasted from the probe names declared above.
#define QEL_LC_POINT_PROBES(member, adx)                                                                      \
    point_probes {                                                                                            \
#member, adx, qel_lc_ed25519_probe_double_ext_##member, qel_lc_ed25519_probe_double_proj_##member,    \
            qel_lc_ed25519_probe_add_ext_##member, qel_lc_ed25519_probe_add_precomp_##member,                 \
            qel_lc_ed25519_probe_add_ext_inplace_##member, qel_lc_ed25519_probe_add_precomp_inplace_##member, \
            qel_lc_ed25519_probe_double_ext_inplace_##member                                                  \
    }
// The adx member comes first, so when both run it sets the reference that the plain member must
// match limb for limb.
const point_probes members[] = {QEL_LC_POINT_PROBES(adx, true), QEL_LC_POINT_PROBES(plain, false)};
#undef QEL_LC_POINT_PROBES

// A 16-limb point is four field elements in a row: coordinate i occupies limbs 4i to 4i+3, in the
// order X, Y, Z, T.
limbs4 coord(const point16& v, size_t i) { return {v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]}; }
void set_coord(point16& v, size_t i, const limbs4& c) {
    for (size_t j = 0; j < 4; ++j) v[4 * i + j] = c[j];
}

// Extended coordinates with Z = 1 and T = x·y mod p, which satisfy the invariant X·Y = Z·T that
// the additions rely on.
point16 extended(const ed_point& p) {
    point16 v{};
    set_coord(v, 0, p.x);
    set_coord(v, 1, p.y);
    set_coord(v, 2, {1, 0, 0, 0});
    set_coord(v, 3, oracle_mul_mod_p(p.x, p.y));
    return v;
}

// Fills only the first three coordinates from the reference's precomputed form; the fourth stays
// zero.
point16 precomputed(const ed_point& p) {
    point16 v{};
    const auto pre = reference::ed25519_precomp(p);
    for (size_t i = 0; i < 3; ++i) set_coord(v, i, pre[i]);
    return v;
}

// Projects back to affine as x = X/Z and y = Y/Z through the oracle's modular inverse, so outputs
// are compared as points whatever their Z.
ed_point affine(const point16& v) {
    const limbs4 zi = oracle_inv_mod_p(coord(v, 2));
    return ed_point{oracle_mul_mod_p(coord(v, 0), zi), oracle_mul_mod_p(coord(v, 1), zi)};
}

limbs4 residue(const limbs4& v) { return oracle_mod_p(v); }
// Compares values by their residues mod p, so representations such as 0 and p count as equal.
bool congruent(const limbs4& a, const limbs4& b) { return residue(a) == residue(b); }
// One p plus the all-ones limbs wraps modulo 2^256 to p − 1, which is −1 in the field.
const limbs4 minus_one = small_multiple(field_prime, 1, {~0ull, ~0ull, ~0ull, ~0ull});

// Every output coordinate is an fe_mul result: at most 2^255 + 1462.
void expect_bounded(const point16& v, size_t coordinates, const std::string& what) {
    for (size_t i = 0; i < coordinates; ++i) {
        const limbs4 c = coord(v, i);
        // Accepts a top limb below 2^63, or exactly 2^63 with the middle limbs zero and the low
        // limb at most 1462. For example, 2^255 + 1462 passes and 2^255 + 1463 fails.
        const bool below =
            c[3] < 0x8000000000000000 || (c[3] == 0x8000000000000000 && c[2] == 0 && c[1] == 0 && c[0] <= 1462);
        EXPECT_TRUE(below) << what << " coordinate " << i;
    }
}

std::vector<std::pair<std::string, ed_point>> sample_points() {
    const limbs4 sqrt_minus_one = hex_limbs("2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0");
    const ed_point b = reference::ed25519_base();
    std::vector<std::pair<std::string, ed_point>> points = {
        {"identity", reference::ed25519_identity()},
        {"order 2", ed_point{{}, minus_one}},
        {"order 4", ed_point{sqrt_minus_one, {}}},
        {"-order 4", reference::ed25519_neg(ed_point{sqrt_minus_one, {}})},
        {"B", b},
        {"[12345]B", reference::ed25519_scalarmul(b, limbs4{12345, 0, 0, 0})},
    };
    // a point of order 8: [n]Q for a point Q whose [4 n]Q is not the identity
    for (uint64_t k = 2;; ++k) {
        std::array<uint8_t, 32> enc{};
        enc[0] = static_cast<uint8_t>(k);
        const auto q = reference::ed25519_decode(enc);
        if (!q) continue;
        const ed_point small = reference::ed25519_scalarmul(*q, group_order);
        if (reference::ed25519_scalarmul(small, limbs4{4, 0, 0, 0}) != reference::ed25519_identity()) {
            points.emplace_back("order 8", small);
            // B plus an order-8 point, so one sample has components in both subgroups.
            points.emplace_back("order 8 + B", reference::ed25519_add(small, b));
            break;
        }
    }
    return points;
}

// Every ordered pair of sample points is tried, including the identity, the small-order points and
// P + P, with both addition formulas.
TEST(Ed25519Point, GroupLawOnSamplePoints) {
    const auto points = sample_points();
    for (const auto& [pn, p] : points) {
        for (const auto& [qn, q] : points) {
            const std::string what = pn + " + " + qn;
            const ed_point expected = reference::ed25519_add(p, q);
            // The precomputed form is built for the second operand only; the first is always
            // extended.
            const point16 pe = extended(p), qe = extended(q), qp = precomputed(q);
            point16 first_ext{}, first_pre{};
            bool first = true;
            for (const point_probes& m : members) {
                if (!member_runs(m.needs_adx)) continue;
                point16 sum_ext{}, sum_pre{}, in_place{};
                m.add_ext(sum_ext.data(), pe.data(), qe.data());
                m.add_precomp(sum_pre.data(), pe.data(), qp.data());
                EXPECT_EQ(affine(sum_ext), expected) << m.name << " ext " << what;
                EXPECT_EQ(affine(sum_pre), expected) << m.name << " precomp " << what;
                // X Y = Z T
                EXPECT_EQ(oracle_mul_mod_p(coord(sum_ext, 0), coord(sum_ext, 1)),
                          oracle_mul_mod_p(coord(sum_ext, 2), coord(sum_ext, 3)))
                    << m.name << " " << what;
                expect_bounded(sum_ext, 4, what);
                expect_bounded(sum_pre, 4, what);
                // The in-place probes write into in_place, which is reused for both formulas. Each
                // result must equal the out-of-place one limb for limb.
                m.add_ext_inplace(in_place.data(), pe.data(), qe.data());
                EXPECT_EQ(in_place, sum_ext) << m.name << " in place " << what;
                m.add_precomp_inplace(in_place.data(), pe.data(), qp.data());
                EXPECT_EQ(in_place, sum_pre) << m.name << " in place " << what;
                // The first member that runs sets the reference; each later member must match it
                // exactly, not just up to congruence.
                if (first) {
                    first_ext = sum_ext;
                    first_pre = sum_pre;
                    first = false;
                } else {
                    EXPECT_EQ(sum_ext, first_ext) << what;
                    EXPECT_EQ(sum_pre, first_pre) << what;
                }
            }
        }
    }
}

TEST(Ed25519Point, DoublingMatchesAdditionToItself) {
    for (const auto& [name, p] : sample_points()) {
        const ed_point expected = reference::ed25519_add(p, p);
        point16 pe = extended(p);
        // Corrupts the lowest limb of T. The extended doubling must still produce the right point,
        // so neither doubling may read T, and the projective one must carry T through unchanged.
        pe[12] = 0x1234;  // T of the input: the projective doubling must leave it in place
        for (const point_probes& m : members) {
            if (!member_runs(m.needs_adx)) continue;
            point16 ext{}, proj{}, in_place{}, sum{};
            m.double_ext(ext.data(), pe.data(), pe.data());
            m.double_proj(proj.data(), pe.data(), pe.data());
            m.double_ext_inplace(in_place.data(), pe.data(), pe.data());
            EXPECT_EQ(affine(ext), expected) << m.name << " " << name;
            EXPECT_EQ(oracle_mul_mod_p(coord(ext, 0), coord(ext, 1)), oracle_mul_mod_p(coord(ext, 2), coord(ext, 3)))
                << m.name << " " << name;
            // X, Y and Z (limbs 0 to 11) of the projective doubling must equal those of the
            // extended one.
            for (size_t i = 0; i < 12; ++i) EXPECT_EQ(proj[i], ext[i]) << m.name << " " << name;
            EXPECT_EQ(coord(proj, 3), coord(pe, 3)) << m.name << " T untouched";
            EXPECT_EQ(in_place, ext) << m.name << " in place";
            expect_bounded(ext, 4, name);
            // Addition does read T, so P + P uses a fresh point with a correct T.
            const point16 pfresh = extended(p);
            m.add_ext(sum.data(), pfresh.data(), pfresh.data());
            EXPECT_EQ(affine(sum), expected) << m.name << " P + P " << name;
        }
    }
}

TEST(Ed25519Point, IdentityAndInverse) {
    const ed_point b = reference::ed25519_base();
    const point16 identity = extended(reference::ed25519_identity());
    const ed_point p = reference::ed25519_scalarmul(b, limbs4{777, 0, 0, 0});
    const point16 pe = extended(p), ne = extended(reference::ed25519_neg(p));
    const point16 np = precomputed(reference::ed25519_neg(p));
    for (const point_probes& m : members) {
        if (!member_runs(m.needs_adx)) continue;
        point16 d{};
        // Doubling the identity (0, 1, 1, 0) must give X = T = 0 and Y = Z = −1 mod p, a
        // representation of the identity with Z = −1.
        m.double_ext(d.data(), identity.data(), identity.data());
        EXPECT_TRUE(congruent(coord(d, 0), {})) << m.name;
        EXPECT_TRUE(congruent(coord(d, 3), {})) << m.name;
        EXPECT_TRUE(congruent(coord(d, 1), minus_one)) << m.name;
        EXPECT_TRUE(congruent(coord(d, 2), minus_one)) << m.name;
        // P + (−P) is tried through both addition formulas, with −P as the second operand.
        for (const bool precomp : {false, true}) {
            point16 s{};
            if (precomp) {
                m.add_precomp(s.data(), pe.data(), np.data());
            } else {
                m.add_ext(s.data(), pe.data(), ne.data());
            }
            EXPECT_TRUE(congruent(coord(s, 0), {})) << m.name << precomp;
            EXPECT_TRUE(congruent(coord(s, 3), {})) << m.name << precomp;
            // The sum must be the identity: X = T = 0 and Y ≡ Z, with Z nonzero so that the point
            // is still projectively valid.
            EXPECT_TRUE(congruent(coord(s, 1), coord(s, 2))) << m.name << precomp;
            EXPECT_FALSE(congruent(coord(s, 2), {})) << m.name << precomp;
        }
    }
}

// Coordinates 2p, 2p - 1, p and 0 (the edges of what the formulas accept) give results congruent
// to those of the reduced coordinates; the values need not lie on the curve for that.
TEST(Ed25519Point, EdgeCoordinatesAreCongruent) {
    // The edge values are 2p, 2p − 1 (2p plus all ones, wrapped), p and 0. Each coordinate of both
    // inputs is drawn independently from them.
    const limbs4 edges[] = {small_multiple(field_prime, 2), small_multiple(field_prime, 2, minus_one), field_prime, {}};
    std::mt19937_64 rng(0x2e);
    for (int i = 0; i < 40; ++i) {
        point16 a{}, b{}, a_reduced{}, b_reduced{};
        for (size_t c = 0; c < 4; ++c) {
            const limbs4 x = edges[rng() % 4], y = edges[rng() % 4];
            set_coord(a, c, x);
            set_coord(b, c, y);
            set_coord(a_reduced, c, residue(x));
            set_coord(b_reduced, c, residue(y));
        }
        for (const point_probes& m : members) {
            if (!member_runs(m.needs_adx)) continue;
            // Each of these three probes is run on the raw edge inputs and on their reduced
            // copies; every output coordinate must be congruent between the two runs.
            for (const probe op : {m.double_ext, m.add_ext, m.add_precomp}) {
                point16 raw{}, reduced{};
                op(raw.data(), a.data(), b.data());
                op(reduced.data(), a_reduced.data(), b_reduced.data());
                for (size_t c = 0; c < 4; ++c) {
                    EXPECT_TRUE(congruent(coord(raw, c), coord(reduced, c))) << m.name << " #" << i;
                }
                // Even from edge inputs, every output coordinate must stay within the fe_mul
                // bound.
                expect_bounded(raw, 4, "edge");
            }
        }
    }
}

}  // namespace
}  // namespace qel::lc::testing
