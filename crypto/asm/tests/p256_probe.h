// The test-only entry points of p256_probe.S: each inline P-256 field operation and the two
// internal point routines, on their own, in both members.
#pragma once

#include <cstdint>

// Declares, for one operation, two C-linkage entries with the same (out, a, b) signature, one
// suffixed _adx and one _plain; hidden visibility keeps both symbols out of the exported symbol
// set while the test binary still links them.
#define QEL_LC_PROBE(op)                                                                  \
    extern "C" __attribute__((visibility("hidden"))) void qel_lc_p256_probe_##op##_adx(   \
        uint64_t* out, const uint64_t* a, const uint64_t* b);                             \
    extern "C" __attribute__((visibility("hidden"))) void qel_lc_p256_probe_##op##_plain( \
        uint64_t* out, const uint64_t* a, const uint64_t* b);

// Each operation declared here also needs a slot in p256_probes and in the QEL_LC_PROBES
// initializer below, in the same position, because that initializer is positional.
QEL_LC_PROBE(montmul)
QEL_LC_PROBE(montsqr)
QEL_LC_PROBE(montsqr_weak)
QEL_LC_PROBE(add)
QEL_LC_PROBE(add_weak)
QEL_LC_PROBE(sub)
QEL_LC_PROBE(cmsub_12_9)
QEL_LC_PROBE(cmsub_4_1)
QEL_LC_PROBE(cmsub_3_8)
QEL_LC_PROBE(point_double)
QEL_LC_PROBE(point_add)

#undef QEL_LC_PROBE

namespace qel::lc::testing {

using p256_probe_fn = void (*)(uint64_t* out, const uint64_t* a, const uint64_t* b);

/** The operations of one member, as probes. Unary operations ignore b. */
struct p256_probes {
    // The member's name, which the parameterized suites use as the test-name suffix.
    const char* name;
    // When true, the tests skip this member on processors without BMI2/ADX.
    bool needs_adx;
    p256_probe_fn montmul, montsqr, montsqr_weak, add, add_weak, sub, cmsub_12_9, cmsub_4_1, cmsub_3_8, point_double,
        point_add;
};

// Aggregate-initializes a p256_probes: #member turns the token into the name string, and token
// pasting picks that member's probes in the field order of the struct.
#define QEL_LC_PROBES(member, adx)                                                            \
    p256_probes {                                                                             \
#member, adx, qel_lc_p256_probe_montmul_##member, qel_lc_p256_probe_montsqr_##member, \
            qel_lc_p256_probe_montsqr_weak_##member, qel_lc_p256_probe_add_##member,          \
            qel_lc_p256_probe_add_weak_##member, qel_lc_p256_probe_sub_##member,              \
            qel_lc_p256_probe_cmsub_12_9_##member, qel_lc_p256_probe_cmsub_4_1_##member,      \
            qel_lc_p256_probe_cmsub_3_8_##member, qel_lc_p256_probe_point_double_##member,    \
            qel_lc_p256_probe_point_add_##member                                              \
    }

// Inline variables give one definition shared by every translation unit that includes this header.
inline const p256_probes p256_adx = QEL_LC_PROBES(adx, true);
inline const p256_probes p256_plain = QEL_LC_PROBES(plain, false);

#undef QEL_LC_PROBES

}  // namespace qel::lc::testing
