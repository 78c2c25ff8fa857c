#pragma once

#include <source_location>
#include <string_view>

namespace qel_wrenfold_types::fatal {

/** The exit status after a broken invariant: never 0, so a failure is never taken for success. */
inline constexpr int FATAL_EXIT_CODE = 101;

/** Called with the invariant's text and place; it must not return (the process ends regardless). */
using FatalHook = void (*)(std::string_view text, const std::source_location& where);

/**
 * Installs the process's fatal hook (the application routes SDK invariants into its own exit path);
 * null restores the default, which writes the text to standard error.
 */
void set_fatal_hook(FatalHook hook) noexcept;

/**
 * Ends the program after a broken internal invariant: emits an error event (target
 * `qel_wrenfold_types::fatal`, message "panicked: " + text, fields `file` and `line`), runs the hook
 * and exits with FATAL_EXIT_CODE.
 */
[[noreturn]] void fatal(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace qel_wrenfold_types::fatal
