#pragma once

// The System V contract check of the assembly entry points: each is called through a probe that
// reports which callee-saved registers (or the stack pointer) did not survive the call.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <type_traits>
#include <vector>

#include "crypto/asm/tests/cpu_support.h"

extern "C" __attribute__((visibility("hidden"))) int qel_lc_asm_test_clobbered_registers(
    void (*fn)(void*, const void*, const void*), void* out, const void* a, const void* b);
extern "C" __attribute__((visibility("hidden"))) int qel_lc_asm_test_clobbered_registers6(void (*fn)(),
                                                                                          const std::uint64_t args[6]);
extern "C" __attribute__((visibility("hidden"))) void qel_lc_asm_test_stack_left(void (*fn)(),
                                                                                 const std::uint64_t args[6],
                                                                                 std::uint8_t* out, std::size_t len);

namespace qel::lc::testing {

using abi_entry = void (*)(void*, const void*, const void*);

template <typename F>
abi_entry as_abi_entry(F fn) {
    return reinterpret_cast<abi_entry>(reinterpret_cast<void (*)()>(fn));
}

struct abi_row {
    const char* name;
    abi_entry fn;
    bool needs_adx;
};

/** Calls every entry (those needing ADX only where the processor has it) and expects nothing clobbered. */
inline void expect_callee_saved_preserved(std::span<const abi_row> rows) {
    for (const abi_row& r : rows) {
        if (r.needs_adx && !cpu_has_bmi2_adx()) continue;
        alignas(8) std::array<std::uint8_t, 64> out{}, a{}, b{};
        a[0] = 9;
        b[0] = 5;
        // bit 0 rbx, 1 rbp, 2-5 r12-r15, 6 the stack pointer
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers(r.fn, out.data(), a.data(), b.data()), 0) << r.name;
    }
}

/**
 * Calls fn with the six arguments through qel_lc_asm_test_stack_left and gives those of words that
 * the len bytes below the stack pointer, where fn's frames were, still hold afterwards.
 */
inline std::vector<std::uint64_t> words_left_on_stack(void (*fn)(), const std::array<std::uint64_t, 6>& args,
                                                      std::span<const std::uint64_t> words,
                                                      std::size_t len = 48 * 1024) {
    std::vector<std::uint8_t> left(len);
    qel_lc_asm_test_stack_left(fn, args.data(), left.data(), left.size());
    std::vector<std::uint64_t> found;
    for (const std::uint64_t word : words) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&word);
        if (std::search(left.begin(), left.end(), bytes, bytes + sizeof(word)) != left.end()) found.push_back(word);
    }
    return found;
}

/** The six argument words of a call: pointers or counts. */
template <typename... T>
std::array<std::uint64_t, 6> call_arguments(T... values) {
    std::array<std::uint64_t, 6> args{};
    std::size_t i = 0;
    auto word = [](auto v) {
        if constexpr (std::is_pointer_v<decltype(v)>) {
            return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(v));
        } else {
            return static_cast<std::uint64_t>(v);
        }
    };
    ((args[i++] = word(values)), ...);
    return args;
}

/**
 * Calls every repeated doubling (out, in and a count of 3; those needing ADX only where the processor
 * has it) and expects nothing clobbered.
 */
inline void expect_repeated_doubling_preserves_callee_saved(std::span<const abi_row> rows, std::uint64_t* out,
                                                            const std::uint64_t* in) {
    for (const abi_row& r : rows) {
        if (r.needs_adx && !cpu_has_bmi2_adx()) continue;
        const auto args = call_arguments(out, in, 3);
        EXPECT_EQ(qel_lc_asm_test_clobbered_registers6(reinterpret_cast<void (*)()>(r.fn), args.data()), 0) << r.name;
    }
}

/** A clearing point entry and its public twin, which leaves its frame on the stack. */
struct clearing_entry_pair {
    const char* name;
    void (*clearing)();
    void (*left_as_is)();
    bool needs_adx, doubling;
};

/** The clearing point entries of curve c (p384, p521) beside their public twins. */
#define QEL_LC_CLEARING_POINT_ENTRIES(c)                                                                  \
    {                                                                                                     \
        {"point_add_adx", reinterpret_cast<void (*)()>(qel_lc_##c##_point_add_adx),                       \
         reinterpret_cast<void (*)()>(qel_lc_##c##_point_add_public_adx), true, false},                   \
            {"point_add_plain", reinterpret_cast<void (*)()>(qel_lc_##c##_point_add_plain),               \
             reinterpret_cast<void (*)()>(qel_lc_##c##_point_add_public_plain), false, false},            \
            {"point_add_affine_adx", reinterpret_cast<void (*)()>(qel_lc_##c##_point_add_affine_adx),     \
             reinterpret_cast<void (*)()>(qel_lc_##c##_point_add_affine_public_adx), true, false},        \
            {"point_add_affine_plain", reinterpret_cast<void (*)()>(qel_lc_##c##_point_add_affine_plain), \
             reinterpret_cast<void (*)()>(qel_lc_##c##_point_add_affine_public_plain), false, false},     \
            {"point_double_n_adx", reinterpret_cast<void (*)()>(qel_lc_##c##_point_double_n_adx),         \
             reinterpret_cast<void (*)()>(qel_lc_##c##_point_double_n_public_adx), true, true},           \
        {                                                                                                 \
            "point_double_n_plain", reinterpret_cast<void (*)()>(qel_lc_##c##_point_double_n_plain),      \
                reinterpret_cast<void (*)()>(qel_lc_##c##_point_double_n_public_plain), false, true       \
        }                                                                                                 \
    }

/**
 * Each clearing entry, called on points a and b (a doubling on a, three times), leaves no word of
 * a nor of its result below the stack pointer, where its frames were (a's copy, or for a doubling
 * the result over it, at their bottom); its public twin, which leaves them, shows that those words
 * would be there. The small top limbs, which other frames may hold by chance, are not looked for.
 */
template <std::size_t N>
void expect_point_entries_clear_their_frames(std::span<const clearing_entry_pair> pairs,
                                             const std::array<std::uint64_t, N>& a,
                                             const std::array<std::uint64_t, N>& b) {
    for (const clearing_entry_pair& pair : pairs) {
        if (pair.needs_adx && !cpu_has_bmi2_adx()) continue;
        std::array<std::uint64_t, N> out{};
        const auto args =
            pair.doubling ? call_arguments(out.data(), a.data(), 3) : call_arguments(out.data(), a.data(), b.data());
        words_left_on_stack(pair.left_as_is, args, {});  // the result, to look for its words too
        std::vector<std::uint64_t> words;
        for (const auto& point : {a, out}) {
            std::copy_if(point.begin(), point.end(), std::back_inserter(words),
                         [](std::uint64_t w) { return w >> 32 != 0; });
        }
        EXPECT_FALSE(words_left_on_stack(pair.left_as_is, args, words).empty()) << pair.name;
        EXPECT_TRUE(words_left_on_stack(pair.clearing, args, words).empty()) << pair.name;
    }
}

}  // namespace qel::lc::testing
