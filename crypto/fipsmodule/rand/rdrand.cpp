// RDRAND: the processor's own random numbers, used as extra input beside the seeds, never alone.

#include <cstring>

#include "crypto/cpu/cpu.h"
#include "crypto/fipsmodule/rand/entropy.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

int rdrand_step_hw(std::uint64_t* out) {
#if defined(__x86_64__)
    std::uint64_t value = 0;
    unsigned char ok = 0;
    __asm__ volatile("rdrand %0\n\tsetc %1" : "=r"(value), "=qm"(ok) : : "cc");
    *out = value;
    return ok;
#else
    *out = 0;
    return 0;
#endif
}

int (*g_rdrand_step)(std::uint64_t*) = rdrand_step_hw;

}  // namespace

int rdrand_available() { return cpu::has(cpu::feature::rdrand) ? 1 : 0; }

int rdrand_fill_words(std::uint8_t* buffer, std::size_t length) {
    for (std::size_t offset = 0; offset + 8 <= length; offset += 8) {
        std::uint64_t value = 0;
        // Some faulty processors answer 0 or all ones with the success flag set.
        if (g_rdrand_step(&value) != 1 || value == 0 || value == ~std::uint64_t{0}) return 0;
        std::memcpy(buffer + offset, &value, 8);
    }
    return 1;
}

int rdrand_fill(std::uint8_t* buffer, std::size_t length) {
    if (length == 0 || length % 8 != 0) return 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (rdrand_fill_words(buffer, length) == 1) return 1;
    }
    return 0;
}

void rdrand_set_step_for_testing(int (*step)(std::uint64_t*)) {
    g_rdrand_step = step != nullptr ? step : rdrand_step_hw;
}

}  // namespace qel::lc
