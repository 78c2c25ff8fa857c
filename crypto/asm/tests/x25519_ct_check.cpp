// Constant-time check, run under valgrind memcheck: the scalar (and the point, and the input of
// the negation) are marked undefined, so memcheck reports any branch or memory address that
// depends on them. The kernels may compute with secret data, but never decide or index with it.
// Exits non-zero when memcheck counted an error.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "crypto/asm/asm.h"
#include "crypto/asm/tests/cpu_support.h"

namespace {

using qel::lc::testing::cpu_has_bmi2_adx;

void check_x25519(const char* name, void (*fn)(uint8_t*, const uint8_t*, const uint8_t*)) {
    std::array<uint8_t, 32> scalar{}, u{}, out{};
    for (size_t i = 0; i < 32; ++i) {
        scalar[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
        u[i] = static_cast<uint8_t>(0x09 + i * 11);
    }
    VALGRIND_MAKE_MEM_UNDEFINED(scalar.data(), scalar.size());
    VALGRIND_MAKE_MEM_UNDEFINED(u.data(), u.size());
    fn(out.data(), scalar.data(), u.data());
    // The result is derived from the secret, so it is undefined too; declare it before use.
    VALGRIND_MAKE_MEM_DEFINED(out.data(), out.size());
    std::printf("%s: %02x%02x...\n", name, out[0], out[1]);
}

}  // namespace

int main() {
    check_x25519("x25519_scalarmul_plain", qel::lc::x25519_scalarmul_plain);
    if (cpu_has_bmi2_adx()) {
        check_x25519("x25519_scalarmul_adx", qel::lc::x25519_scalarmul_adx);
    }
    std::array<uint64_t, 4> x{1, 2, 3, 4}, negated{};
    VALGRIND_MAKE_MEM_UNDEFINED(x.data(), sizeof x);
    qel::lc::fe25519_neg(negated.data(), x.data());
    VALGRIND_MAKE_MEM_DEFINED(negated.data(), sizeof negated);

    const unsigned errors = VALGRIND_COUNT_ERRORS;
    if (RUNNING_ON_VALGRIND == 0) {
        std::puts("not running under valgrind: nothing was checked");
        return 0;
    }
    std::printf("memcheck errors: %u\n", errors);
    return errors == 0 ? 0 : 1;
}
