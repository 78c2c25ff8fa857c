#pragma once

// The processor capability vector: filled once while the program is loaded, from CPUID and
// XGETBV, then narrowed by the OPENSSL_ia32cap environment variable. Every processor-specific
// path asks for its features by name (`cpu::has`); nothing writes the vector after start-up.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::lc {

/**
 * Four words: CPUID leaf 1 EDX, leaf 1 ECX, leaf 7 EBX, leaf 7 ECX, as adjusted by detection.
 * Readers take the words directly, without a lock. Assembly reaches it as
 * `qel_lc_cpu_capability_vector`.
 */
extern std::uint32_t cpu_capability_vector[4] __asm__("qel_lc_cpu_capability_vector");

/** The raw answers of the processor that detection starts from. */
struct cpuid_snapshot {
    std::uint32_t max_leaf = 0;
    std::uint32_t vendor_ebx = 0, vendor_edx = 0, vendor_ecx = 0;
    std::uint32_t leaf1_eax = 0, leaf1_ecx = 0, leaf1_edx = 0;
    std::uint32_t leaf7_ebx = 0, leaf7_ecx = 0;  // ignored unless max_leaf >= 7
    std::uint64_t xcr0 = 0;                      // ignored unless OSXSAVE (leaf 1 ECX bit 27)
};

/** Reads the running processor (all zero off x86-64). */
cpuid_snapshot cpuid_read();

/** The four capability words for a processor, before any override. */
std::array<std::uint32_t, 4> cpu_capabilities_from_cpuid(const cpuid_snapshot& cpu);

/** Which pair of words an override part applies to. */
enum class cap_pair {
    WORDS_0_1,  // the first part of OPENSSL_ia32cap
    WORDS_2_3,  // the part after the first colon
};

/** The result of one override part. */
struct cap_override_outcome {
    bool refused = false;    // asked for a feature the pair lacks: the process must end
    std::uint64_t pair = 0;  // the pair afterwards (unchanged when refused or unreadable)
    std::uint64_t requested = 0;
};

/**
 * Applies one override part ("~N" clears, "|N" adds, "N" replaces; N is "0x" and hex digits, or
 * decimal) to a pair seen as one 64-bit value, the lower-numbered word in the low half. Only
 * features already in the pair may be added or kept, except the Intel flag (word 0 bit 30). A part
 * without a readable number leaves the pair unchanged.
 */
cap_override_outcome cpu_override_evaluate(std::uint64_t pair, std::string_view part, cap_pair which);

/** The text printed before the process ends on a refused override. */
std::string cpu_override_fatal_message(std::uint64_t found, std::uint64_t requested);

/** Applies one override part to two words of a vector; a refused request ends the process. */
void cpu_capabilities_override(std::uint32_t* pair, cap_pair which, const char* text);

/**
 * Fills `cpu_capability_vector` from the processor and OPENSSL_ia32cap. Run by the load-time
 * constructor; tests call it again after changing the environment.
 */
void cpu_capabilities_detect();

namespace cpu {

/** The features kernels are chosen by, one per line of crypto/cpu/features.def. */
enum class feature : std::uint8_t {
#define QEL_LC_CPU_FEATURE(name, word, bit) name,
#include "crypto/cpu/features.def"
#undef QEL_LC_CPU_FEATURE
};

/** Where a feature lives in the capability vector. */
struct feature_position {
    std::uint8_t word;
    std::uint8_t bit;
};

inline constexpr feature_position feature_positions[] = {
#define QEL_LC_CPU_FEATURE(name, word, bit) {word, bit},
#include "crypto/cpu/features.def"
#undef QEL_LC_CPU_FEATURE
};

constexpr feature_position position_of(feature f) { return feature_positions[static_cast<std::size_t>(f)]; }

constexpr bool bit_set(const std::uint32_t* words, feature f) {
    const feature_position at = position_of(f);
    return ((words[at.word] >> at.bit) & 1) != 0;
}

/** Whether every feature named is in the capability vector (read afresh on every call). */
template <class... More>
inline bool has(feature first, More... more) {
    return bit_set(cpu_capability_vector, first) && (bit_set(cpu_capability_vector, more) && ...);
}

/** Whether every feature named is in `words`, four words laid out as the capability vector. */
template <class... More>
constexpr bool has_in(const std::array<std::uint32_t, 4>& words, feature first, More... more) {
    return bit_set(words.data(), first) && (bit_set(words.data(), more) && ...);
}

/** A kernel chosen from the capability vector, with the name tests and benchmarks report. */
template <class Impl>
struct choice {
    Impl impl;
    const char* name;
};

}  // namespace cpu

}  // namespace qel::lc
