#pragma once

// A table row of the rendering tests: a record held for rendering, and the exact text expected.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_wrenfold_types/fmt.h"

namespace qel_config::testing {

struct RenderCase {
    std::string name;
    std::function<std::string()> render;
    std::string expected;
};

/** Keeps `value` and renders it when the row is checked. */
template <class T>
std::function<std::string()> of(T value) {
    auto held = std::make_shared<T>(std::move(value));
    return [held] { return qel_wrenfold_types::fmt::debug_string(*held); };
}

inline void check_renderings(const std::vector<RenderCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.render(), c.expected);
    }
}

}  // namespace qel_config::testing
