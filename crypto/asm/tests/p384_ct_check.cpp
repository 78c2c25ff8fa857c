// Constant-time check of the P-384 kernels, run under valgrind memcheck: the scalar, the point and
// every field input are marked undefined, so memcheck reports any branch or memory address that
// depends on them. Exits non-zero when memcheck counted an error, or when the taint did not reach
// every output limb (then nothing would have been checked).
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "qel_lc/asm.h"
#include "crypto/asm/tests/ct_check_support.h"

namespace {

using qel::lc::testing::all_undefined;

// The base point G of P-384 in Jacobian Montgomery form with Z = Montgomery 1; a real point keeps
// every routine on its usual path.
constexpr std::array<uint64_t, 18> base_point{0x3dd0756649c0b528,
                                              0x20e378e2a0d6ce38,
                                              0x879c3afc541b4d6e,
                                              0x6454868459a30eff,
                                              0x812ff723614ede2b,
                                              0x4d3aadc2299e1513,
                                              0x23043dad4b03a4fe,
                                              0xa1bfa8bf7bb4a9ac,
                                              0x8bade7562e83b050,
                                              0xc6c3521968f4ffd9,
                                              0xdd8002263969a840,
                                              0x2b78abc25a15c5e9,
                                              0xffffffff00000001,
                                              0x00000000ffffffff,
                                              1,
                                              0,
                                              0,
                                              0};

// Marks the taint of out (any size, checked in 48-byte pieces) and reports it.
bool tainted(const char* name, void* out, size_t size) {
    // The call comes before "&& all", so each 48-byte piece is still checked after an earlier
    // piece has failed.
    bool all = true;
    // The callers here pass 144 bytes (18 limbs, three 48-byte pieces, one per coordinate) or 48
    // bytes (six limbs, one piece).
    for (size_t at = 0; at < size; at += 48) {
        all = all_undefined(static_cast<uint8_t*>(out) + at, 48) && all;
    }
    // Clears the taint once it has been checked. A later routine that reads this buffer then shows
    // taint only from its own secret inputs.
    VALGRIND_MAKE_MEM_DEFINED(out, size);
    std::printf("%s: output %s\n", name, all ? "derived from the secret inputs" : "NOT tainted");
    return all;
}

using fn2 = void (*)(uint64_t*, const uint64_t*, const uint64_t*);
using fn1 = void (*)(uint64_t*, const uint64_t*);

// main fills these fields by position in brace initialization, so the order of the fields must
// match the order of the entry points there.
struct member {
    const char* suffix;
    fn2 scalarmul, montmul;
    fn1 montsqr, to_montgomery, from_montgomery, point_double;
    fn2 point_add, point_add_affine;
    void (*point_double_n)(uint64_t*, const uint64_t*, size_t);
};

// Each output is checked right after its call, before a later call overwrites it. The
// "tainted(...) && ok" form runs every check even after one has failed.
bool check_member(const member& m) {
    std::array<uint64_t, 6> k{0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0,
                              0x082efa98ec4e6c89, 0x452821e638d01377, 0xbe5466cf34e90c6c};
    // pt is a copy, so marking it undefined leaves the constexpr base point defined.
    std::array<uint64_t, 18> pt = base_point, out{};
    std::array<uint64_t, 6> a{}, b{}, r{};
    // a and b take the X and Y limbs of the base point, giving the field routines in-range
    // Montgomery values.
    std::copy(base_point.begin(), base_point.begin() + 6, a.begin());
    std::copy(base_point.begin() + 6, base_point.begin() + 12, b.begin());
    VALGRIND_MAKE_MEM_UNDEFINED(k.data(), sizeof k);
    VALGRIND_MAKE_MEM_UNDEFINED(pt.data(), sizeof pt);
    VALGRIND_MAKE_MEM_UNDEFINED(a.data(), sizeof a);
    VALGRIND_MAKE_MEM_UNDEFINED(b.data(), sizeof b);
    char name[64];
    // Every label writes into the same name buffer, so the pointer it returns only holds until the
    // next label call. tainted prints it before that happens.
    const auto label = [&](const char* op) {
        std::snprintf(name, sizeof name, "p384_%s_%s", op, m.suffix);
        return name;
    };
    bool ok = true;
    m.scalarmul(out.data(), k.data(), pt.data());
    ok = tainted(label("scalarmul"), out.data(), sizeof out) && ok;
    m.point_double(out.data(), pt.data());
    ok = tainted(label("point_double"), out.data(), sizeof out) && ok;
    std::array<uint64_t, 18> sum{};
    // tainted has already marked out defined, so the taint that sum must show can only come from
    // pt.
    m.point_add(sum.data(), pt.data(), out.data());
    ok = tainted(label("point_add"), sum.data(), sizeof sum) && ok;
    m.point_add_affine(sum.data(), out.data(), pt.data());
    ok = tainted(label("point_add_affine"), sum.data(), sizeof sum) && ok;
    // The count 3 is public. Only the point is secret.
    m.point_double_n(sum.data(), pt.data(), 3);
    ok = tainted(label("point_double_n"), sum.data(), sizeof sum) && ok;
    m.montmul(r.data(), a.data(), b.data());
    ok = tainted(label("montmul"), r.data(), sizeof r) && ok;
    m.montsqr(r.data(), a.data());
    ok = tainted(label("montsqr"), r.data(), sizeof r) && ok;
    m.to_montgomery(r.data(), a.data());
    ok = tainted(label("to_montgomery"), r.data(), sizeof r) && ok;
    // Reads a again, not the previous r, because tainted has already marked r defined.
    m.from_montgomery(r.data(), a.data());
    ok = tainted(label("from_montgomery"), r.data(), sizeof r) && ok;
    return ok;
}

}  // namespace

int main() {
    // Without valgrind the client requests have no effect and nothing is measured. The run passes
    // with a message instead of failing.
    if (RUNNING_ON_VALGRIND == 0) {
        std::puts("not running under valgrind: nothing was checked");
        return 0;
    }
    // Valgrind's CPU emulates MULX, ADCX and ADOX itself, whatever CPUID says under it.
    bool ok =
        check_member({"adx", qel_lc_p384_scalarmul_adx, qel_lc_p384_montmul_adx, qel_lc_p384_montsqr_adx,
                      qel_lc_p384_to_montgomery_adx, qel_lc_p384_from_montgomery_adx, qel_lc_p384_point_double_adx,
                      qel_lc_p384_point_add_adx, qel_lc_p384_point_add_affine_adx, qel_lc_p384_point_double_n_adx});
    // The call sits to the left of "&& ok", so the plain member is checked even when the adx
    // member failed.
    ok = check_member({"plain", qel_lc_p384_scalarmul_plain, qel_lc_p384_montmul_plain, qel_lc_p384_montsqr_plain,
                       qel_lc_p384_to_montgomery_plain, qel_lc_p384_from_montgomery_plain,
                       qel_lc_p384_point_double_plain, qel_lc_p384_point_add_plain, qel_lc_p384_point_add_affine_plain,
                       qel_lc_p384_point_double_n_plain}) &&
         ok;

    // The single forms, all inputs secret.
    std::array<uint64_t, 6> a{base_point[0], base_point[1], base_point[2], base_point[3], base_point[4], base_point[5]};
    std::array<uint64_t, 6> b{base_point[6], base_point[7],  base_point[8],
                              base_point[9], base_point[10], base_point[11]};
    std::array<uint64_t, 6> r{};
    VALGRIND_MAKE_MEM_UNDEFINED(a.data(), sizeof a);
    VALGRIND_MAKE_MEM_UNDEFINED(b.data(), sizeof b);
    // The single-form routines have one entry point each, with no member suffix. They get the same
    // secret a and b.
    qel_lc_p384_montinv(r.data(), a.data());
    ok = tainted("p384_montinv", r.data(), sizeof r) && ok;
    qel_lc_p384_add(r.data(), a.data(), b.data());
    ok = tainted("p384_add", r.data(), sizeof r) && ok;
    qel_lc_p384_sub(r.data(), a.data(), b.data());
    ok = tainted("p384_sub", r.data(), sizeof r) && ok;
    qel_lc_p384_neg(r.data(), a.data());
    ok = tainted("p384_neg", r.data(), sizeof r) && ok;
    // The result is a plain value, not a 48-byte buffer. Its taint is read with
    // VALGRIND_GET_VBITS, which returns 1 when the bits were fetched. A set low bit in vbits[0]
    // means the lowest bit of the result is undefined.
    uint64_t nonzero = qel_lc_p384_is_nonzero(a.data());
    std::array<uint8_t, sizeof nonzero> vbits{};
    const bool nonzero_tainted = VALGRIND_GET_VBITS(&nonzero, vbits.data(), sizeof nonzero) == 1 && (vbits[0] & 1) != 0;
    // Marks the result defined so that no later use of it is counted as an error.
    VALGRIND_MAKE_MEM_DEFINED(&nonzero, sizeof nonzero);
    std::printf("p384_is_nonzero: result %s\n", nonzero_tainted ? "derived from the secret input" : "NOT tainted");
    ok = nonzero_tainted && ok;

    // Counts the memcheck errors of the whole run, including any raised inside the routines above.
    const unsigned errors = VALGRIND_COUNT_ERRORS;
    std::printf("memcheck errors: %u\n", errors);
    // Exit 0 needs both conditions: every output was tainted and memcheck reported no error.
    return ok && errors == 0 ? 0 : 1;
}
