#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace varnhold::utils {

/** What a finished program left behind. */
struct ProcessOutput {
    std::optional<int> exit_code;  // none when it ended by a signal
    std::string stdout_text;
    std::string stderr_text;
    bool success() const { return exit_code == 0; }
};

/**
 * Runs `program` (looked up in PATH when it has no "/") directly, without a shell, with the given
 * arguments and the process's environment; standard input is /dev/null, standard output and
 * standard error are collected, and the call waits for the program to exit. The error is the
 * system's description of why it could not be started, as "<text> (os error N)".
 */
tl::expected<ProcessOutput, std::string> run_program(const std::string& program, const std::vector<std::string>& args);

/** Runs `program` like `run_program`, but with the process's own standard streams; answers once the
 *  program has ended (its exit status is not looked at). */
tl::expected<void, std::string> run_program_inheriting(const std::string& program,
                                                       const std::vector<std::string>& args);

/**
 * As `run_program`, for a program that might not end by itself: it runs in a session of its own
 * (no controlling terminal) and when it has not ended within `time_limit` its whole process group
 * is killed and the error says it timed out.
 */
tl::expected<ProcessOutput, std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                                     std::chrono::milliseconds time_limit);

/**
 * Starts `program` (looked up in PATH when it has no "/") without a shell and without waiting for
 * it: its standard streams are /dev/null and it is reaped in the background when it ends. The
 * error is the system's description of why it could not be started.
 */
tl::expected<void, std::string> start_program(const std::string& program, const std::vector<std::string>& args);

/** The path of the running executable. */
std::optional<std::filesystem::path> current_executable();

/** Kills every child that `run_program` or `run_program_inheriting` started and still waits for. */
void kill_tracked_children();

/** Starts `program` (a path) with `args` in a session of its own and does not wait for it. */
tl::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

/** "<strerror text> (os error N)". */
std::string os_error_text(int error_number);

}  // namespace varnhold::utils
