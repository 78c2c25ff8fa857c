#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::utils {

/** The exit code of a fatal internal error: never 0, so a failure is never taken for success. */
inline constexpr int FATAL_EXIT_CODE = 101;

/**
 * Holds off the end of the process while it lives, so that what the section leaves half done (a
 * temporary file beside the file being replaced) never outlasts the process. A terminating signal
 * caught by `end_on_termination_signals` ends the process when the last open section closes; an exit
 * of this file (`exit_app` and the others) begun on another thread waits for the open sections. A
 * section that would begin once the end is under way never begins: its thread waits for the end.
 * Sections nest. Keep them to work that finishes by itself (file system calls), since the end waits.
 */
class ExitDeferral final {
public:
    ExitDeferral();
    ~ExitDeferral();
    ExitDeferral(const ExitDeferral&) = delete;
    ExitDeferral& operator=(const ExitDeferral&) = delete;
};

/**
 * Makes SIGTERM, SIGINT and SIGHUP end the process as they do by default, but never inside an
 * ExitDeferral. For the paths without a main loop (the command line, start-up); the desktop
 * application replaces it with an orderly exit run on its main loop.
 */
void end_on_termination_signals();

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
