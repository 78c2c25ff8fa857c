// The test-only entry points of p521_probe.S: the inline P-521 operations without an entry point
// of their own, in both members.
#pragma once

#include <cstdint>

#define QEL_LC_PROBE(op)                                                                  \
    extern "C" __attribute__((visibility("hidden"))) void qel_lc_p521_probe_##op##_adx(   \
        uint64_t* out, const uint64_t* a, const uint64_t* b);                             \
    extern "C" __attribute__((visibility("hidden"))) void qel_lc_p521_probe_##op##_plain( \
        uint64_t* out, const uint64_t* a, const uint64_t* b);

QEL_LC_PROBE(reduce)
QEL_LC_PROBE(scaled_diff_12_9)
QEL_LC_PROBE(scaled_diff_4_1)
QEL_LC_PROBE(scaled_diff_3_8)

#undef QEL_LC_PROBE
