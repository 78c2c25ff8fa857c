#pragma once

// The library's shared internal header: live assertions, the error-reporting macro and the
// frame every component builds on (errors, memory, threads).

#include <cstdio>
#include <cstdlib>

#include "crypto/err/err.h"
#include "crypto/mem/mem.h"
#include "crypto/thread/thread.h"

namespace qel::lc {

/** Ends the process after a broken internal invariant; no ordinary input reaches one. */
[[noreturn]] inline void assertion_failed(const char* expression, const char* file, int line,
                                          const char* function) noexcept {
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expression);
    std::fflush(stderr);
    std::abort();
}

}  // namespace qel::lc

// Live in every build type: these guard invariants, so they must not vanish with NDEBUG.
#define QEL_LC_ASSERT(expression) \
    ((expression) ? static_cast<void>(0) : ::qel::lc::assertion_failed(#expression, QEL_LC_FILE, __LINE__, __func__))

// Compile the functions between QEL_LC_TARGET_AVX2_BEGIN and QEL_LC_TARGET_END for AVX2, with g++ or
// clang alike; they are reached only after the processor was found to have it.
// QEL_LC_TARGET_AVX512IFMA_BEGIN does the same for AVX-512 IFMA on 256-bit vectors (with the
// AVX-512 foundation, the vector-length extension and AVX2 it builds on); those functions are
// reached only after the processor was found to have all four.
#if defined(__clang__)
#define QEL_LC_TARGET_AVX2_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
// A _Pragma takes one string literal, which the formatter must not split.
// clang-format off
#define QEL_LC_TARGET_AVX512IFMA_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,avx512f,avx512vl,avx512ifma\"))), apply_to = function)")
// clang-format on
#define QEL_LC_TARGET_END _Pragma("clang attribute pop")
#else
#define QEL_LC_TARGET_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define QEL_LC_TARGET_AVX512IFMA_BEGIN \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,avx512f,avx512vl,avx512ifma\")")
#define QEL_LC_TARGET_END _Pragma("GCC pop_options")
#endif
