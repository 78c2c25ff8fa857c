/*
 * Copies PATH from the user's interactive login shell into this process. The shell prints a marker
 * followed by its NUL-separated environment, `path_from_shell_output` picks PATH out of that
 * output, and setenv installs it for later children.
 */
#include "utils/shell_env.h"

#include <cstdlib>

#include "utils/process.h"

namespace varnhold::utils {

namespace {

// Printed before the environment so that whatever the shell's start-up files print is skipped.
constexpr std::string_view k_marker = "__VARNHOLD_LOGIN_SHELL_ENV__";

}  // namespace

// Scans the NUL-separated entries after the first marker and returns the first value starting with
// "PATH=". For example, "…MARK" + "HOME=/h\0PATH=/usr/bin\0" gives "/usr/bin".
std::optional<std::string> path_from_shell_output(std::string_view output, std::string_view marker) {
    const auto at = output.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(at + marker.size());
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        if (entry.starts_with("PATH=")) return std::string(entry.substr(5));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

bool import_login_shell_path(std::chrono::milliseconds time_limit) {
    const char* shell_env = std::getenv("SHELL");
    // Falls back to /bin/sh when SHELL is unset or empty.
    const std::string shell = shell_env != nullptr && shell_env[0] != '\0' ? shell_env : "/bin/sh";
    const std::string command = "printf '%s' '" + std::string(k_marker) + "'; env -0";
    // The -i -l flags make the shell read its start-up files, where PATH is often set. The time
    // limit ends a shell that never returns.
    auto out = run_program(shell, {"-i", "-l", "-c", command}, time_limit);
    if (!out || !out->success()) return false;
    auto path = path_from_shell_output(out->stdout_text, k_marker);
    // An empty PATH is not installed.
    if (!path || path->empty()) return false;
    // The 1 overwrites the current PATH.
    return ::setenv("PATH", path->c_str(), 1) == 0;
}

}  // namespace varnhold::utils
