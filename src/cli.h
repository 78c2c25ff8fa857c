#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "config.h"
#include "protocol/mod.h"
#include "utils/date_time.h"

namespace varnhold::cli {

/** A command line as the parser read it. */
struct ParsedCommandLine {
    /** Set when help was asked for (`-h`, `--help`, `help [COMMAND]`): the generated text. */
    std::optional<std::string> help;
    /** The top-level flag `version` (`-v`, `--version`). */
    bool version = false;
    /** The chosen subcommand, if any, with its options' values and the flags that were given. */
    std::optional<std::string> subcommand;
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> flags;

    bool flag(std::string_view name) const { return flags.contains(name); }
    std::optional<std::string> value(std::string_view name) const;
};

/**
 * Parses the arguments (without the program name). The error is the parser's message: it names
 * the problem and shows the usage.
 */
tl::expected<ParsedCommandLine, std::string> parse_command_line(std::span<const std::string> args);

/** The generated help of the whole program (no subcommand) or of one subcommand. */
std::string help_text(std::optional<std::string_view> subcommand, bool long_form);

namespace action {
struct Login {
    std::string profile;
};
struct Logout {
    std::string profile;
};
struct HandleUrl {
    std::string url;
};
struct CreateProfile {
    std::string profile;
    std::string monitor_url;
    bool enable_auto_login = false;
    bool set_as_default = false;
};
/** Print the text on standard output and end with exit code 0. */
struct Print {
    std::string text;
};
/** Print the text on standard error and end with exit code 1. */
struct Error {
    std::string text;
};
struct None {};
}  // namespace action

using CliAction = std::variant<action::Login, action::Logout, action::HandleUrl, action::CreateProfile, action::Print,
                               action::Error, action::None>;

/** Parses the command line again and turns it into the one action it asks for. */
CliAction evaluate_cli(std::span<const std::string> args);

/**
 * The output of `get-credentials`: the profile's stored record as compact JSON, or the message
 * that it is unknown or expired. `now` is the current time in UTC.
 */
CliAction print_credentials(const std::filesystem::path& cache_dir, std::string_view profile_name,
                            utils::UtcDateTime now = utils::UtcDateTime::now());

/**
 * `create-profile`: checks the portal address with the address rules and records the profile
 * without signing in. Answers the success text (`Print`) or the error to show (`Error`).
 */
CliAction create_profile(const action::CreateProfile& request, config::PortalDesktopConfig& settings,
                         const std::filesystem::path& settings_path, const std::filesystem::path& cache_dir);

/** `logout` once its line is printed: tells the instance serving the profile, or, when none does,
 *  deletes the profile's credentials file itself. */
void logout(const protocol::IPCProtocolHandler& handler, const std::string& profile);

/** `handle-url`: the launch request of a link, or the error text "Unknown URL command: <link>". */
tl::expected<protocol::LaunchRequest, std::string> handle_url(const protocol::IPCProtocolHandler& handler,
                                                              std::string_view link);

/** The profile name of `get-credentials`: the value as a JSON string with its double quotes removed. */
std::string get_credentials_profile_name(std::string_view value);

}  // namespace varnhold::cli
