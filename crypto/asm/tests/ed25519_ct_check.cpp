// Constant-time check of the edwards25519 kernels, run under valgrind memcheck: the secret inputs
// are marked undefined, so memcheck reports any branch or memory address that depends on them.
// The scalar multiplications, the multiply-add and the reduction take secret scalars; decoding
// and the double-scalar multiplication are constant time in all of their inputs too. Exits
// non-zero when memcheck counted an error, or when the taint did not reach an output (then nothing
// would have been checked).
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "crypto/asm/tests/ct_check_support.h"
#include "qel_lc/asm.h"

namespace {

using qel::lc::testing::all_undefined;

template <typename T>
void secret(T& buffer) {
    VALGRIND_MAKE_MEM_UNDEFINED(buffer.data(), sizeof buffer);
}

template <typename T>
bool tainted(const char* name, T& out) {
    const bool ok = all_undefined(out.data(), sizeof out);
    VALGRIND_MAKE_MEM_DEFINED(out.data(), sizeof out);
    std::printf("%s: output %s\n", name, ok ? "derived from the secret inputs" : "NOT tainted");
    return ok;
}

// A valid encoded point: the base point, y = 4/5.
std::array<uint8_t, 32> base_encoding() {
    std::array<uint8_t, 32> e{};
    e.fill(0x66);
    e[0] = 0x58;
    return e;
}

struct members {
    const char* suffix;
    void (*x25519_base)(uint8_t*, const uint8_t*);
    void (*ed25519_base)(uint64_t*, const uint64_t*);
    void (*ed25519_double)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*);
    uint64_t (*decode)(uint64_t*, const uint8_t*);
    void (*madd)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*);
};

bool check(const members& m) {
    bool ok = true;
    {
        std::array<uint8_t, 32> scalar{}, out{};
        for (size_t i = 0; i < 32; ++i) scalar[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
        secret(scalar);
        m.x25519_base(out.data(), scalar.data());
        ok = tainted((std::string("x25519_scalarmul_base_") + m.suffix).c_str(), out) && ok;
    }
    {
        std::array<uint64_t, 4> scalar{0x0123456789abcdef, 0xfedcba9876543210, 0x0f1e2d3c4b5a6978, 0x8877665544332211};
        std::array<uint64_t, 8> out{};
        secret(scalar);
        m.ed25519_base(out.data(), scalar.data());
        ok = tainted((std::string("ed25519_scalarmul_base_") + m.suffix).c_str(), out) && ok;
    }
    {
        // P = B, from a defined decoding; then every input secret
        std::array<uint64_t, 8> p{}, out{};
        const auto encoded = base_encoding();
        m.decode(p.data(), encoded.data());
        std::array<uint64_t, 4> s{0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x0444444444444444};
        std::array<uint64_t, 4> t{0x5555555555555555, 0x6666666666666666, 0x7777777777777777, 0x9888888888888888};
        secret(s);
        secret(t);
        secret(p);
        m.ed25519_double(out.data(), s.data(), p.data(), t.data());
        ok = tainted((std::string("ed25519_scalarmul_double_") + m.suffix).c_str(), out) && ok;
    }
    {
        auto encoded = base_encoding();
        std::array<uint64_t, 8> out{};
        secret(encoded);
        const uint64_t result = m.decode(out.data(), encoded.data());
        ok = tainted((std::string("ed25519_decode_point_") + m.suffix).c_str(), out) && ok;
        // 0 or 1: only the low bit can carry the taint
        std::array<uint8_t, 1> low_byte{static_cast<uint8_t>(result)};
        ok = tainted("  its return value", low_byte) && ok;
    }
    {
        std::array<uint64_t, 4> x{1, 2, 3, 4}, y{5, 6, 7, 8}, c{9, 10, 11, 12}, out{};
        secret(x);
        secret(y);
        secret(c);
        m.madd(out.data(), x.data(), y.data(), c.data());
        ok = tainted((std::string("n25519_madd_") + m.suffix).c_str(), out) && ok;
    }
    return ok;
}

}  // namespace

int main() {
    if (RUNNING_ON_VALGRIND == 0) {
        std::puts("not running under valgrind: nothing was checked");
        return 0;
    }
    bool ok = check({"plain", qel::lc::x25519_scalarmul_base_plain, qel::lc::ed25519_scalarmul_base_plain,
                     qel::lc::ed25519_scalarmul_double_plain, qel::lc::ed25519_decode_point_plain,
                     qel::lc::n25519_madd_plain});
    // Valgrind's CPU emulates MULX, ADCX and ADOX itself, whatever CPUID says under it.
    ok = check({"adx", qel::lc::x25519_scalarmul_base_adx, qel::lc::ed25519_scalarmul_base_adx,
                qel::lc::ed25519_scalarmul_double_adx, qel::lc::ed25519_decode_point_adx, qel::lc::n25519_madd_adx}) &&
         ok;

    std::array<uint64_t, 8> digest{1, 2, 3, 4, 5, 6, 7, 8};
    VALGRIND_MAKE_MEM_UNDEFINED(digest.data(), sizeof digest);
    qel::lc::n25519_reduce_512(digest.data(), 8, digest.data());
    std::array<uint64_t, 4> reduced{digest[0], digest[1], digest[2], digest[3]};
    ok = tainted("n25519_reduce_512", reduced) && ok;

    const unsigned errors = VALGRIND_COUNT_ERRORS;
    std::printf("memcheck errors: %u\n", errors);
    return ok && errors == 0 ? 0 : 1;
}
