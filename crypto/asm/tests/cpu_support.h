// Which member of a kernel pair the tests and benchmarks may run on this processor.
#pragma once

#include "crypto/cpu/cpu.h"

namespace qel::lc::testing {

/**
 * True when the capability vector has BMI2 (MULX) and ADX (ADCX, ADOX), that is when the `_adx`
 * members may run: the callers' own test, so an OPENSSL_ia32cap mask narrows it as it narrows them.
 */
inline bool cpu_has_bmi2_adx() { return cpu::has(cpu::feature::bmi2, cpu::feature::adx); }

/** True when the AVX-512 IFMA members (on 256-bit vectors) may run, narrowed by a mask alike. */
inline bool cpu_has_avx512ifma() {
    using cpu::feature;
    return cpu::has(feature::avx512f, feature::avx512vl, feature::avx512ifma, feature::avx2);
}

}  // namespace qel::lc::testing
