// Constant-time check of the P-521 kernels, run under valgrind memcheck: the scalar, the point and
// every field input are marked undefined, so memcheck reports any branch or memory address that
// depends on them. Exits non-zero when memcheck counted an error, or when the taint did not reach
// every output limb (then nothing would have been checked).
#include <valgrind/memcheck.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "qel_lc/asm.h"
#include "crypto/asm/tests/ct_check_support.h"
#include "crypto/asm/tests/kernel_points.h"

namespace {

using qel::lc::testing::p521_base_point;

using qel::lc::testing::all_undefined;

// Marks the taint of out, checked limb by limb (the top limb of an element has defined zero
// bits above bit 8, so it is checked through its low byte), and reports it.
bool tainted(const char* name, const uint64_t* out, size_t limbs) {
    bool all = true;
    for (size_t i = 0; i < limbs; ++i) {
        all = all_undefined(&out[i], i % 9 == 8 ? 1 : 8) && all;
    }
    VALGRIND_MAKE_MEM_DEFINED(out, limbs * 8);
    std::printf("%s: output %s\n", name, all ? "derived from the secret inputs" : "NOT tainted");
    return all;
}

using fn2 = void (*)(uint64_t*, const uint64_t*, const uint64_t*);
using fn1 = void (*)(uint64_t*, const uint64_t*);

struct member {
    const char* suffix;
    fn2 scalarmul, mul;
    fn1 sqr, point_double;
    fn2 point_add, point_add_affine;
    void (*point_double_n)(uint64_t*, const uint64_t*, size_t);
};

bool check_member(const member& m) {
    std::array<uint64_t, 9> k{0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0,
                              0x082efa98ec4e6c89, 0x452821e638d01377, 0xbe5466cf34e90c6c,
                              0xc0ac29b7c97c50dd, 0x3f84d5b5b5470917, 0x0000000000000123};
    std::array<uint64_t, 27> pt = p521_base_point, out{};
    std::array<uint64_t, 9> a{}, b{}, r{};
    std::copy_n(p521_base_point.begin(), 9, a.begin());
    std::copy_n(p521_base_point.begin() + 9, 9, b.begin());
    VALGRIND_MAKE_MEM_UNDEFINED(k.data(), sizeof k);
    VALGRIND_MAKE_MEM_UNDEFINED(pt.data(), sizeof pt);
    VALGRIND_MAKE_MEM_UNDEFINED(a.data(), sizeof a);
    VALGRIND_MAKE_MEM_UNDEFINED(b.data(), sizeof b);
    char name[64];
    const auto label = [&](const char* op) {
        std::snprintf(name, sizeof name, "p521_%s_%s", op, m.suffix);
        return name;
    };
    bool ok = true;
    m.scalarmul(out.data(), k.data(), pt.data());
    ok = tainted(label("scalarmul"), out.data(), out.size()) && ok;
    m.point_double(out.data(), pt.data());
    ok = tainted(label("point_double"), out.data(), out.size()) && ok;
    std::array<uint64_t, 27> sum{};
    m.point_add(sum.data(), pt.data(), out.data());
    ok = tainted(label("point_add"), sum.data(), sum.size()) && ok;
    m.point_add_affine(sum.data(), out.data(), pt.data());
    ok = tainted(label("point_add_affine"), sum.data(), sum.size()) && ok;
    m.point_double_n(sum.data(), pt.data(), 3);
    ok = tainted(label("point_double_n"), sum.data(), sum.size()) && ok;
    m.mul(r.data(), a.data(), b.data());
    ok = tainted(label("mul"), r.data(), r.size()) && ok;
    m.sqr(r.data(), a.data());
    ok = tainted(label("sqr"), r.data(), r.size()) && ok;
    return ok;
}

}  // namespace

int main() {
    if (RUNNING_ON_VALGRIND == 0) {
        std::puts("not running under valgrind: nothing was checked");
        return 0;
    }
    // Valgrind's CPU emulates MULX, ADCX and ADOX itself, whatever CPUID says under it.
    bool ok = check_member({"adx", qel_lc_p521_scalarmul_adx, qel_lc_p521_mul_adx, qel_lc_p521_sqr_adx,
                            qel_lc_p521_point_double_adx, qel_lc_p521_point_add_adx, qel_lc_p521_point_add_affine_adx,
                            qel_lc_p521_point_double_n_adx});
    ok = check_member({"plain", qel_lc_p521_scalarmul_plain, qel_lc_p521_mul_plain, qel_lc_p521_sqr_plain,
                       qel_lc_p521_point_double_plain, qel_lc_p521_point_add_plain, qel_lc_p521_point_add_affine_plain,
                       qel_lc_p521_point_double_n_plain}) &&
         ok;

    // The single forms, all inputs secret.
    std::array<uint64_t, 9> a{}, b{}, r{};
    std::copy_n(p521_base_point.begin(), 9, a.begin());
    std::copy_n(p521_base_point.begin() + 9, 9, b.begin());
    VALGRIND_MAKE_MEM_UNDEFINED(a.data(), sizeof a);
    VALGRIND_MAKE_MEM_UNDEFINED(b.data(), sizeof b);
    qel_lc_p521_inv(r.data(), a.data());
    ok = tainted("p521_inv", r.data(), r.size()) && ok;
    qel_lc_p521_add(r.data(), a.data(), b.data());
    ok = tainted("p521_add", r.data(), r.size()) && ok;
    qel_lc_p521_sub(r.data(), a.data(), b.data());
    ok = tainted("p521_sub", r.data(), r.size()) && ok;
    qel_lc_p521_neg(r.data(), a.data());
    ok = tainted("p521_neg", r.data(), r.size()) && ok;

    const unsigned errors = VALGRIND_COUNT_ERRORS;
    std::printf("memcheck errors: %u\n", errors);
    return ok && errors == 0 ? 0 : 1;
}
