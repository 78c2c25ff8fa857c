// Constant-time check of the P-256 kernels, run under valgrind memcheck: the scalar, the point and
// the value to invert are marked undefined, so memcheck reports any branch or memory address that
// depends on them. Exits non-zero when memcheck counted an error, or when the taint did not reach
// every output limb (then nothing would have been checked).
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/asm/tests/ct_check_support.h"
#include "crypto/asm/tests/kernel_points.h"
#include "crypto/cpu/cpu.h"
#include "crypto/test_support/cpu_masks.h"
#include "qel_lc/asm.h"

namespace {

using qel::lc::testing::p256_base_point;

using qel::lc::testing::all_undefined;

bool check_scalarmul(const char* name, void (*fn)(uint64_t*, const uint64_t*, const uint64_t*)) {
    std::array<uint64_t, 4> k{0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98ec4e6c89};
    std::array<uint64_t, 12> pt = p256_base_point, out{};
    VALGRIND_MAKE_MEM_UNDEFINED(k.data(), sizeof k);
    VALGRIND_MAKE_MEM_UNDEFINED(pt.data(), sizeof pt);
    fn(out.data(), k.data(), pt.data());
    const bool tainted = all_undefined(out.data(), sizeof out);
    VALGRIND_MAKE_MEM_DEFINED(out.data(), sizeof out);
    std::printf("%s: output %s\n", name, tainted ? "derived from the secret inputs" : "NOT tainted");
    return tainted;
}

// The constant-time kernels of the method, on the body that the live capability vector selects.
// point_add is left out: it branches when its inputs are equal or opposite.
bool check_kernels(const char* path) {
    std::array<uint64_t, 4> a{p256_base_point[0], p256_base_point[1], p256_base_point[2], p256_base_point[3]};
    std::array<uint64_t, 4> b{p256_base_point[4], p256_base_point[5], p256_base_point[6], p256_base_point[7]};
    std::array<uint64_t, 12> pt = p256_base_point;
    std::array<uint64_t, 8> affine{};
    for (size_t i = 0; i < 8; ++i) affine[i] = p256_base_point[i] ^ 0x5555;
    alignas(32) std::array<uint64_t, 64 * 8> table{};
    for (size_t i = 0; i < table.size(); ++i) table[i] = i * 0x9e3779b97f4a7c15;
    uint32_t idx = 5;
    VALGRIND_MAKE_MEM_UNDEFINED(a.data(), sizeof a);
    VALGRIND_MAKE_MEM_UNDEFINED(b.data(), sizeof b);
    VALGRIND_MAKE_MEM_UNDEFINED(pt.data(), sizeof pt);
    VALGRIND_MAKE_MEM_UNDEFINED(affine.data(), sizeof affine);
    VALGRIND_MAKE_MEM_UNDEFINED(&idx, sizeof idx);

    bool ok = true;
    const auto expect_tainted = [&](const char* name, void* out, size_t size) {
        const bool tainted = all_undefined(out, size);
        VALGRIND_MAKE_MEM_DEFINED(out, size);
        std::printf("%s (%s): output %s\n", name, path, tainted ? "tainted" : "NOT tainted");
        ok = ok && tainted;
    };
    std::array<uint64_t, 4> r{};
    qel::lc::p256_montmul(r.data(), a.data(), b.data());
    expect_tainted("p256_montmul", r.data(), sizeof r);
    qel::lc::p256_montsqr(r.data(), a.data());
    expect_tainted("p256_montsqr", r.data(), sizeof r);
    qel::lc::p256_field_neg(r.data(), a.data());
    expect_tainted("p256_field_neg", r.data(), sizeof r);
    qel::lc::p256_order_montmul(r.data(), a.data(), b.data());
    expect_tainted("p256_order_montmul", r.data(), sizeof r);
    qel::lc::p256_order_montsqr_n(r.data(), a.data(), 3);
    expect_tainted("p256_order_montsqr_n", r.data(), sizeof r);
    std::array<uint64_t, 12> q{};
    qel::lc::p256_point_double(q.data(), pt.data());
    expect_tainted("p256_point_double", q.data(), sizeof q);
    qel::lc::p256_point_add_affine(q.data(), pt.data(), affine.data());
    expect_tainted("p256_point_add_affine", q.data(), sizeof q);
    qel::lc::p256_select_jacobian(q.data(), table.data(), idx);
    expect_tainted("p256_select_jacobian", q.data(), sizeof q);
    qel::lc::p256_select_affine(q.data(), table.data(), idx);
    expect_tainted("p256_select_affine", q.data(), 64);
    return ok;
}

}  // namespace

int main() {
    if (RUNNING_ON_VALGRIND == 0) {
        std::puts("not running under valgrind: nothing was checked");
        return 0;
    }
    bool ok = check_scalarmul("p256_scalarmul_plain", qel::lc::p256_scalarmul_plain);
    // Valgrind's CPU emulates MULX, ADCX and ADOX itself, whatever CPUID says under it.
    ok = check_scalarmul("p256_scalarmul_adx", qel::lc::p256_scalarmul_adx) && ok;

    std::array<uint64_t, 4> x{p256_base_point[0], p256_base_point[1], p256_base_point[2], p256_base_point[3]},
        inverse{};
    VALGRIND_MAKE_MEM_UNDEFINED(x.data(), sizeof x);
    qel::lc::p256_montinv(inverse.data(), x.data());
    const bool inverse_tainted = all_undefined(inverse.data(), sizeof inverse);
    VALGRIND_MAKE_MEM_DEFINED(inverse.data(), sizeof inverse);
    std::printf("p256_montinv: output %s\n", inverse_tainted ? "derived from the secret input" : "NOT tainted");
    ok = inverse_tainted && ok;

    ok = check_kernels("as detected") && ok;
    using qel::lc::cpu::feature;
    const std::string neither_mulx_adx_nor_avx2 =
        qel::lc::testing::clearing_mask({feature::bmi2, feature::adx, feature::avx2});
    setenv("OPENSSL_ia32cap", neither_mulx_adx_nor_avx2.c_str(), 1);
    qel::lc::cpu_capabilities_detect();
    ok = check_kernels("plain and SSE2 bodies") && ok;

    const unsigned errors = VALGRIND_COUNT_ERRORS;
    std::printf("memcheck errors: %u\n", errors);
    return ok && errors == 0 ? 0 : 1;
}
