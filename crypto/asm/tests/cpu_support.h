// Which member of a kernel pair the tests and benchmarks may run on this processor.
#pragma once

#include "crypto/cpu/cpu.h"

namespace qel::lc::testing {

/**
 * True when the capability vector has BMI2 (MULX) and ADX (ADCX, ADOX), that is when the `_adx`
 * members may run: the callers' own test, so an OPENSSL_ia32cap mask narrows it as it narrows them.
 */
inline bool cpu_has_bmi2_adx() {
    constexpr std::uint32_t bmi2_adx = (1u << 8) | (1u << 19);
    return (cpu_capability_vector[2] & bmi2_adx) == bmi2_adx;
}

}  // namespace qel::lc::testing
