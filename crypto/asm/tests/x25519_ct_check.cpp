// Constant-time check, run under valgrind memcheck: the secret inputs are marked undefined, so
// memcheck reports any branch or memory address that depends on them. The kernels may compute
// with secret data, but never decide or index with it. Exits non-zero when memcheck counted an
// error, or when the taint did not reach the output (then nothing would have been checked).
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "crypto/asm/tests/ct_check_support.h"
#include "qel_lc/asm.h"

namespace {

using qel::lc::testing::all_undefined;

bool check_x25519(const char* name, void (*fn)(uint8_t*, const uint8_t*, const uint8_t*)) {
    std::array<uint8_t, 32> scalar{}, u{}, out{};
    for (size_t i = 0; i < 32; ++i) {
        scalar[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
        u[i] = static_cast<uint8_t>(0x09 + i * 11);
    }
    VALGRIND_MAKE_MEM_UNDEFINED(scalar.data(), scalar.size());
    VALGRIND_MAKE_MEM_UNDEFINED(u.data(), u.size());
    fn(out.data(), scalar.data(), u.data());
    const bool tainted = all_undefined(out.data(), out.size());
    VALGRIND_MAKE_MEM_DEFINED(out.data(), out.size());
    std::printf("%s: output %s\n", name, tainted ? "derived from the secret inputs" : "NOT tainted");
    return tainted;
}

}  // namespace

int main() {
    if (RUNNING_ON_VALGRIND == 0) {
        std::puts("not running under valgrind: nothing was checked");
        return 0;
    }
    bool ok = check_x25519("x25519_scalarmul_plain", qel::lc::x25519_scalarmul_plain);
    // Valgrind's CPU emulates MULX, ADCX and ADOX itself, whatever CPUID says under it.
    ok = check_x25519("x25519_scalarmul_adx", qel::lc::x25519_scalarmul_adx) && ok;

    std::array<uint64_t, 4> x{1, 2, 3, 4}, negated{};
    VALGRIND_MAKE_MEM_UNDEFINED(x.data(), sizeof x);
    qel::lc::fe25519_neg(negated.data(), x.data());
    ok = all_undefined(negated.data(), sizeof negated) && ok;
    VALGRIND_MAKE_MEM_DEFINED(negated.data(), sizeof negated);

    const unsigned errors = VALGRIND_COUNT_ERRORS;
    std::printf("memcheck errors: %u\n", errors);
    return ok && errors == 0 ? 0 : 1;
}
