// Arithmetic modulo the group order: the edges where the quotient digit turns, against the
// reference, in place, and the two members of the multiply-add against each other.
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "crypto/asm/tests/ed25519_test_support.h"
#include "qel_lc/asm.h"

namespace qel::lc::testing {
namespace {

using madd_fn = void (*)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*);
// One member of the multiply-add. The test checks fn(out, x, y, c) against
// reference::mul_add_mod_order(x, y, c), including calls where out aliases any input.
struct madd_member {
    const char* name;
    madd_fn fn;
    bool needs_adx;
};
const madd_member madd_members[] = {
    {"adx", n25519_madd_adx, true},
    {"plain", n25519_madd_plain, false},
};

constexpr uint64_t ones = ~0ull;

// Passes the vector's limb count, so the empty vector exercises a length of 0; the result is read
// back as four limbs.
limbs4 reduce(const std::vector<uint64_t>& x) {
    limbs4 out{};
    n25519_reduce_512(out.data(), x.size(), x.data());
    return out;
}

TEST(N25519Reduce, Edges) {
    const limbs4 n = group_order;
    // Lengths run from 0 to 11 limbs, with values just below, at and above n, so short inputs are
    // compared as well as full 512-bit ones.
    const std::vector<std::vector<uint64_t>> values = {
        {},
        {ones},
        {ones, ones, ones},            // 2^192 - 1, unchanged
        {n[0], n[1], n[2], n[3]},      // 0
        {n[0] - 1, n[1], n[2], n[3]},  // n - 1
        {ones, ones, ones, ones},
        {ones, ones, ones, ones, ones, ones, ones, ones},
        {0, 0, 0, 0, 0, 0, 0, uint64_t{1} << 63},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},  // more than eight limbs
    };
    for (const auto& v : values) {
        EXPECT_EQ(reduce(v), reference::mod_order(v)) << v.size() << " limbs";
    }
    // (n - 1) 2^64 + w: the quotient digit has 65 bits
    std::mt19937_64 rng(5);
    // w takes 0, 1, the largest limb and two draws from the fixed seed.
    for (uint64_t w : {uint64_t{0}, uint64_t{1}, ones, rng(), rng()}) {
        const std::vector<uint64_t> v = {w, n[0] - 1, n[1], n[2], n[3]};
        EXPECT_EQ(reduce(v), reference::mod_order(v)) << w;
    }
}

TEST(N25519Reduce, RandomDigestsInPlace) {
    std::mt19937_64 rng(0x512);
    for (int i = 0; i < 200; ++i) {
        std::array<uint64_t, 8> x{};
        for (auto& l : x) l = rng();
        // Every fourth digest has a zero top limb, which makes it a 448-bit value. Output and
        // input share one buffer, so the kernel has to finish reading before it overwrites the low
        // limbs.
        if (i % 4 == 1) x[7] = 0;
        const limbs4 expected = reference::mod_order(x);
        n25519_reduce_512(x.data(), 8, x.data());
        EXPECT_EQ((limbs4{x[0], x[1], x[2], x[3]}), expected);
    }
}

TEST(N25519Madd, EdgesAndRandom) {
    const limbs4 n = group_order;
    const limbs4 all{ones, ones, ones, ones};
    struct row {
        limbs4 x, y, c;
    };
    std::vector<row> rows = {
        {all, all, all},
        {{}, all, n},
        {{}, {}, {}},
    };
    std::mt19937_64 rng(0xadd);
    // x = r, y = 2^256 - 1, c = r for r in [2^252, n)
    rows.push_back({{0, 0, 0, uint64_t{1} << 60}, all, {0, 0, 0, uint64_t{1} << 60}});
    // r = n - 1 is the top of the range named above.
    rows.push_back({{n[0] - 1, n[1], n[2], n[3]}, all, {n[0] - 1, n[1], n[2], n[3]}});
    for (int i = 0; i < 100; ++i) rows.push_back({random_limbs(rng), random_limbs(rng), random_limbs(rng)});
    for (const madd_member& m : madd_members) {
        // The adx member is skipped, not failed, on processors without BMI2/ADX.
        if (!member_runs(m.needs_adx)) continue;
        for (const row& r : rows) {
            const limbs4 expected = reference::mul_add_mod_order(r.x, r.y, r.c);
            limbs4 out{};
            m.fn(out.data(), r.x.data(), r.y.data(), r.c.data());
            EXPECT_EQ(out, expected) << m.name;
            // Each call aliases out with one operand, and every other operand comes from the
            // untouched row or from a copy that no earlier call wrote, so each result starts from
            // the same inputs.
            limbs4 x = r.x, y = r.y, c = r.c;
            m.fn(x.data(), x.data(), y.data(), c.data());
            m.fn(y.data(), r.x.data(), y.data(), c.data());
            m.fn(c.data(), r.x.data(), r.y.data(), c.data());
            EXPECT_EQ(x, expected) << m.name << " out = x";
            EXPECT_EQ(y, expected) << m.name << " out = y";
            EXPECT_EQ(c, expected) << m.name << " out = c";
        }
    }
}

}  // namespace
}  // namespace qel::lc::testing
