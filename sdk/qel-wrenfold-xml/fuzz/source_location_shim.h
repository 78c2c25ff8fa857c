#pragma once

// Fuzz build only: clang 14 lacks the builtin that libstdc++ 12's <source_location> needs, which
// leaves std::source_location undefined; this stand-in records the file and line alone.

#include <cstdint>
#include <source_location>

#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             std::uint_least32_t line = __builtin_LINE()) noexcept {
        source_location here;
        here.m_file = file;
        here.m_line = line;
        return here;
    }
    constexpr const char* file_name() const noexcept { return m_file; }
    constexpr const char* function_name() const noexcept { return ""; }
    constexpr std::uint_least32_t line() const noexcept { return m_line; }
    constexpr std::uint_least32_t column() const noexcept { return 0; }

    const char* m_file = "";
    std::uint_least32_t m_line = 0;
};
}  // namespace std
#endif
