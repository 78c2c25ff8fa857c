// Which member of a kernel pair the tests and benchmarks may run on this processor.
#pragma once

#include <cpuid.h>

namespace qel::lc::testing {

/**
 * True when the processor has BMI2 (MULX) and ADX (ADCX, ADOX), that is when the `_adx` members
 * may run. Asks CPUID directly; the one place to switch to the library's capability vector.
 */
inline bool cpu_has_bmi2_adx() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    constexpr unsigned bmi2 = 1u << 8;
    constexpr unsigned adx = 1u << 19;
    return (ebx & (bmi2 | adx)) == (bmi2 | adx);
}

}  // namespace qel::lc::testing
