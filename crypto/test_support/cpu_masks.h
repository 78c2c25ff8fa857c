#pragma once

// The OPENSSL_ia32cap masks of the test runs, named by feature as cpu_masks.cmake names them:
// the same names give the same text, so a test can tell which run it is in and what the run
// must choose.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/cpu/cpu.h"

namespace qel::lc::testing {

namespace mask_detail {

// "~0x" and the pair as one hexadecimal number, or "" for a pair without bits.
inline std::string pair_text(std::uint64_t pair) {
    if (pair == 0) return "";
    char text[24];
    std::snprintf(text, sizeof(text), "~0x%" PRIx64, pair);
    return text;
}

inline std::string mask_text(const std::uint64_t (&pairs)[2]) {
    const std::string second = pair_text(pairs[1]);
    return second.empty() ? pair_text(pairs[0]) : pair_text(pairs[0]) + ":" + second;
}

}  // namespace mask_detail

/** The OPENSSL_ia32cap text that clears `features`, as the mask runner sets it. */
inline std::string clearing_mask(const std::vector<cpu::feature>& features) {
    std::uint64_t pairs[2] = {};
    for (const cpu::feature f : features) {
        const cpu::feature_position at = cpu::position_of(f);
        pairs[at.word / 2] |= std::uint64_t{1} << (32 * (at.word % 2) + at.bit);
    }
    return mask_detail::mask_text(pairs);
}

/** The text that clears every bit, named or not: the runs labelled "portable". */
inline std::string clearing_mask_every() {
    const std::uint64_t pairs[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
    return mask_detail::mask_text(pairs);
}

/** This run's OPENSSL_ia32cap, "" when it is unset. */
inline std::string this_run_mask() {
    const char* text = std::getenv("OPENSSL_ia32cap");
    return text == nullptr ? "" : text;
}

/** Whether the processor itself, before any mask, has every feature named. */
template <class... More>
bool processor_has(cpu::feature first, More... more) {
    return cpu::has_in(cpu_capabilities_from_cpuid(cpuid_read()), first, more...);
}

/** A mask run and the name of what it must choose. */
struct mask_row {
    std::string mask;
    const char* name;
};

/**
 * The row of `rows` whose `mask` member is this run's mask, or nullptr: each test keeps a table
 * of what each mask run must choose.
 */
template <class Rows>
auto row_for_this_run(const Rows& rows) -> decltype(&*std::begin(rows)) {
    const std::string mask = this_run_mask();
    for (const auto& row : rows) {
        if (row.mask == mask) return &row;
    }
    return nullptr;
}

}  // namespace qel::lc::testing
