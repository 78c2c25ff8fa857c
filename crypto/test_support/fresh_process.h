#pragma once

// Runs a scenario in a fresh copy of the test program, for state that is set up once per process
// (detection, entropy methods, the random generator) and hooks that act only before that set-up.
// The death-test machinery re-executes the program up to the call; REQUIRE ends a failed scenario.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#define REQUIRE(condition)                                                               \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            std::exit(1);                                                                \
        }                                                                                \
    } while (0)

namespace qel::lc::test_support {

/** Expects `scenario` to end with exit status 0 when run in a fresh process. */
template <typename F>
void expect_in_fresh_process(F scenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            scenario();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace qel::lc::test_support
