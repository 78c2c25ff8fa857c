// The test-only entry points of fe25519_probe.S: each inline field operation of the Curve25519
// kernels, on its own, in both members.
#pragma once

#include <cstdint>

// Declares, by token pasting, the pair qel_lc_fe25519_probe_<op>_adx and
// qel_lc_fe25519_probe_<op>_plain with one signature: out first, then a and b. extern "C" keeps
// the pasted names unmangled, so they are the link names, and hidden visibility keeps them inside
// the linked binary.
#define QEL_LC_PROBE(op)                                                                     \
    extern "C" __attribute__((visibility("hidden"))) void qel_lc_fe25519_probe_##op##_adx(   \
        uint64_t* out, const uint64_t* a, const uint64_t* b);                                \
    extern "C" __attribute__((visibility("hidden"))) void qel_lc_fe25519_probe_##op##_plain( \
        uint64_t* out, const uint64_t* a, const uint64_t* b);

// Each line declares one operation's two members, and QEL_LC_PROBES below references every one of
// them, so a name listed here without a matching symbol fails at link time.
QEL_LC_PROBE(add)
QEL_LC_PROBE(sub)
QEL_LC_PROBE(mul)
QEL_LC_PROBE(sqr)
QEL_LC_PROBE(mul5)
QEL_LC_PROBE(add5)
QEL_LC_PROBE(sub5)
QEL_LC_PROBE(cmadd)
QEL_LC_PROBE(reduce)
QEL_LC_PROBE(mul_canonical)
QEL_LC_PROBE(inv)

#undef QEL_LC_PROBE

namespace qel::lc::testing {

using probe_fn = void (*)(uint64_t* out, const uint64_t* a, const uint64_t* b);

/** The operations of one member, as probes. Unary operations ignore b. */
struct fe25519_probes {
    const char* name;
    bool needs_adx;
    // QEL_LC_PROBES fills these fields by position, so moving a field without moving its
    // initializer silently binds the wrong probe.
    probe_fn add, sub, mul, sqr, mul5, add5, sub5, cmadd, reduce, mul_canonical, inv;
};

// #member stringizes the member token, so name becomes "adx" or "plain", which the parameterized
// tests use as the case name.
#define QEL_LC_PROBES(member, adx)                                                                                    \
    fe25519_probes {                                                                                                  \
#member, adx, qel_lc_fe25519_probe_add_##member, qel_lc_fe25519_probe_sub_##member,                           \
            qel_lc_fe25519_probe_mul_##member, qel_lc_fe25519_probe_sqr_##member, qel_lc_fe25519_probe_mul5_##member, \
            qel_lc_fe25519_probe_add5_##member, qel_lc_fe25519_probe_sub5_##member,                                   \
            qel_lc_fe25519_probe_cmadd_##member, qel_lc_fe25519_probe_reduce_##member,                                \
            qel_lc_fe25519_probe_mul_canonical_##member, qel_lc_fe25519_probe_inv_##member                            \
    }

// An inline const variable is one object in every translation unit, so &fe25519_adx is the same
// pointer in each test file.
inline const fe25519_probes fe25519_adx = QEL_LC_PROBES(adx, true);
inline const fe25519_probes fe25519_plain = QEL_LC_PROBES(plain, false);

#undef QEL_LC_PROBES

}  // namespace qel::lc::testing
