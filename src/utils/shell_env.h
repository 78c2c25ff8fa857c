#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold::utils {

/** How long the login shell may take to print its environment. */
inline constexpr std::chrono::milliseconds LOGIN_SHELL_TIME_LIMIT{5000};

/** The value of PATH in `env -0` output that follows `marker`; none when absent. */
std::optional<std::string> path_from_shell_output(std::string_view output, std::string_view marker);

/**
 * Takes PATH over from the user's login shell (`SHELL`, else "/bin/sh"), run as an interactive
 * login shell with standard input from /dev/null and a time limit. No other variable changes; a
 * shell that cannot run, fails, hangs or prints no PATH leaves PATH as it was. Answers whether PATH
 * was set.
 */
bool import_login_shell_path(std::chrono::milliseconds time_limit = LOGIN_SHELL_TIME_LIMIT);

}  // namespace varnhold::utils
