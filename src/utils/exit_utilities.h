#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::utils {

/** The exit code of a fatal internal error: never 0, so a failure is never taken for success. */
inline constexpr int FATAL_EXIT_CODE = 101;

/** Registers work that must run before the process ends (flushing the log, telemetry shutdown). */
void on_exit_app(std::function<void()> hook);

/** Runs the exit hooks, flushes the standard streams and ends the process with `code`. */
[[noreturn]] void exit_app(int code);

/** As `exit_app`, and first ends the child processes the program started that still run. */
[[noreturn]] void exit_app_with_handle(int code);

/**
 * Ends the process and starts the program again with `args` (the arguments of this run, without
 * the program name): the AppImage when the program runs from one, else the current executable.
 */
[[noreturn]] void restart_app(const std::vector<std::string>& args);

/**
 * Ends the process after an internal invariant failed: logs "Panic: <message> at <file>:<line>"
 * with the call stack at error level (target `varnhold`), records a telemetry error record of type
 * "panic" and exits with FATAL_EXIT_CODE.
 * Nothing is written to the console once the hook is installed; before that (the command line's
 * early answers, when no log exists yet) the text goes to standard error.
 */
[[noreturn]] void fatal_error(std::string_view message, std::source_location where = std::source_location::current());

/** Makes uncaught exceptions and std::terminate go through `fatal_error`. */
void install_fatal_error_hook();

}  // namespace varnhold::utils
