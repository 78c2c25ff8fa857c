// The repeated-doubling entry points of the NIST-curve kernels against their single doubling:
// n rounds in one call give the limbs of n single doublings, in place or not, n = 0 writes nothing
// and the all-zero triple stays all zero.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace qel::lc::testing {

template <typename Point>
void expect_repeated_doubling(void (*dbl)(uint64_t*, const uint64_t*),
                              void (*dbl_n)(uint64_t*, const uint64_t*, size_t), const Point& pt, const Point& marker) {
    Point expected = pt;
    for (size_t n = 1; n <= 7; ++n) {
        dbl(expected.data(), expected.data());
        Point out{};
        dbl_n(out.data(), pt.data(), n);
        EXPECT_EQ(out, expected) << n;
        Point in_place = pt;
        dbl_n(in_place.data(), in_place.data(), n);
        EXPECT_EQ(in_place, expected) << n;
    }
    Point untouched = marker;
    dbl_n(untouched.data(), pt.data(), 0);
    EXPECT_EQ(untouched, marker);
    Point infinity{};
    dbl_n(infinity.data(), infinity.data(), 3);
    EXPECT_EQ(infinity, Point{});
}

}  // namespace qel::lc::testing
