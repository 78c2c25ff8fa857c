/*
 * Turns the program's argument list into a single action. One table of subcommands and their
 * options drives both a small hand-written parser and the generated usage, options and help texts,
 * so a new entry changes parsing and help together. parse_command_line walks the arguments once:
 * it matches options against the top-level table until a word names a subcommand, then against
 * that subcommand's table, and checks required options at the end. evaluate_cli maps the parse to
 * a CliAction, with help winning over version and version over any subcommand. The remaining
 * functions carry out single subcommands: printing a stored credential record, recording a
 * profile, handing a logout to a running instance, and turning a link into a launch request.
 */
#include "cli.h"

#include <sstream>
#include <vector>

#include "app_config.h"
#include "credentials.h"
#include "portal_rules.h"
#include "qel_config.h"
#include "utils/url.h"
#include "utils/url_utilities.h"
#include "logging.h"
#include "utils/dirs.h"
#include "utils/exit_utilities.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace varnhold::cli {

namespace {

// The command line's grammar is fixed (a `help` subcommand, one-letter forms, required options per
// subcommand), so the parser is a small one of our own rather than a library that would reshape it.

constexpr std::string_view k_bin_name = "varnhold-desktop";

// One command-line option. The same entry drives matching, the usage line, the options list and
// the duplicate and required checks.
struct ArgSpec {
    std::string_view name;
    char short_name;  // 0: none
    // Options that take a value get it from text after `=`, from the rest of a short-option
    // cluster, or from the next argument.
    bool takes_value;
    // Checked only after every argument has been read, and only against `values`. Every missing
    // option is then listed in one error.
    bool required;
};

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
};

// Options accepted before any subcommand. The function-local static is built once, so
// `find_command` and the parser's `specs` pointer can keep pointers into it.
const std::vector<ArgSpec>& top_level_args() {
    static const std::vector<ArgSpec> args{{"version", 'v', false, false}};
    return args;
}

// The subcommands in the order the help lists them. Only logout, login and get-credentials have
// the short form `-p`. The "help" word is not in this table; the parser handles it separately.
const std::vector<CommandSpec>& subcommands() {
    static const std::vector<CommandSpec> commands{
        {"create-profile",
         {{"profile", 0, true, true},
          {"monitor-id", 0, true, true},
          {"monitor-url", 0, true, true},
          {"enable-auto-login", 0, false, false},
          {"set-as-tessary-default", 0, false, false}}},
        {"handle-url", {{"url", 0, true, true}}},
        {"logout", {{"profile", 'p', true, true}}},
        {"login", {{"profile", 'p', true, true}}},
        {"get-credentials", {{"profile", 'p', true, true}}},
    };
    return commands;
}

// An exact name match returns a pointer into the static table. Any unknown name, "help" included,
// gives nullptr.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : subcommands())
        if (c.name == name) return &c;
    return nullptr;
}

// For example, profile gives "--profile <profile>" and version gives "--version".
std::string arg_display(const ArgSpec& a) {
    std::string s = "--" + std::string(a.name);
    if (a.takes_value) s += " <" + std::string(a.name) + ">";
    return s;
}

// nullptr gives the top-level form. "[OPTIONS]" appears only when the command has an optional
// argument, followed by every required one. For example, logout gives "Usage: varnhold-desktop
// logout --profile <profile>", and create-profile adds " [OPTIONS]" before its three required
// options.
std::string usage(const CommandSpec* command) {
    std::string u = "Usage: " + std::string(k_bin_name);
    if (command == nullptr) return u + " [OPTIONS] [COMMAND]";
    u += " " + std::string(command->name);
    bool has_optional = false;
    for (const auto& a : command->args) has_optional |= !a.required;
    if (has_optional) u += " [OPTIONS]";
    for (const auto& a : command->args)
        if (a.required) u += " " + arg_display(a);
    return u;
}

// Right-pads with spaces. A string already at least `width` long is returned unchanged.
std::string pad(std::string s, std::size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// Long forms line up because options without a short form get four spaces in place of "-x, ". Only
// the help row has a description, so only that row is padded: to the widest left column of all
// rows plus two spaces. For logout, "-h, --help" is padded to the 23 characters of "-p, --profile
// <profile>".
std::string option_rows(const std::vector<ArgSpec>& args, bool long_form) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& a : args) {
        std::string left = a.short_name != 0 ? std::string("-") + a.short_name + ", " : "    ";
        rows.emplace_back(left + arg_display(a), "");
    }
    rows.emplace_back("-h, --help",
                      long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')");
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    std::string out;
    for (const auto& [left, right] : rows) {
        out += "  " + (right.empty() ? left : pad(left, width) + "  " + right) + "\n";
    }
    return out;
}

// Every parse error has this shape. The usage shown is for the subcommand seen so far, or the
// top-level one if none has been seen yet.
std::string error_text(std::string_view problem, const CommandSpec* command) {
    return "error: " + std::string(problem) + "\n\n" + usage(command) + "\n\nFor more information, try '--help'.";
}

}  // namespace

// The map's transparent comparator lets a string_view be looked up without building a key. The
// answer is a copy of the stored value.
std::optional<std::string> ParsedCommandLine::value(std::string_view name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// The header comes from app_config, then the usage line. An unknown subcommand name finds no
// command and so produces the whole program's help.
std::string help_text(std::optional<std::string_view> subcommand, bool long_form) {
    std::string out;
    out += std::string(app_config::PRODUCT_NAME) + " " + std::string(app_config::VERSION) + "\n";
    out += std::string(app_config::AUTHOR) + "\n";
    out += std::string(long_form ? app_config::CLI_LONG_ABOUT : app_config::CLI_ABOUT) + "\n\n";
    const CommandSpec* command = subcommand ? find_command(*subcommand) : nullptr;
    out += usage(command) + "\n\n";
    if (command == nullptr) {
        out += "Commands:\n";
        // The width starts at 4, the length of "help", so the help row's description lines up past
        // the longest subcommand name. The subcommand rows carry no description and are not
        // padded.
        std::size_t width = 4;
        for (const auto& c : subcommands()) width = std::max(width, c.name.size());
        for (const auto& c : subcommands()) out += "  " + std::string(c.name) + "\n";
        out += "  " + pad("help", width) + "  Print this message or the help of the given subcommand(s)\n\n";
        out += "Options:\n" + option_rows(top_level_args(), long_form);
    } else {
        out += "Options:\n" + option_rows(command->args, long_form);
    }
    // Printing adds the final line feed.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The first problem returns an error at once. A help request also returns at once, with `help` set
// and any values recorded so far left in place. `command` and `specs` change together when a
// positional word names a subcommand.
tl::expected<ParsedCommandLine, std::string> parse_command_line(std::span<const std::string> args) {
    ParsedCommandLine parsed;
    const CommandSpec* command = nullptr;
    const std::vector<ArgSpec>* specs = &top_level_args();

    // Captures `command` by reference, so an error shows the usage of the subcommand reached at
    // the time it fails.
    auto fail = [&](std::string_view problem) { return tl::unexpected(error_text(problem, command)); };
    // `--help` passes true for the long form and `-h` passes false. Either one describes the
    // current subcommand if one has been seen.
    auto help_for_current = [&](bool long_form) {
        parsed.help = help_text(command ? std::optional<std::string_view>(command->name) : std::nullopt, long_form);
        return parsed;
    };
    // Records one argument; answers a problem text, or nothing.
    auto record = [&](const ArgSpec& spec, std::optional<std::string> value) -> std::optional<std::string> {
        const std::string name(spec.name);
        // Any repeat of an option is refused, whichever form it came in. For example, `-p a
        // --profile b` fails, and so does `-v --version`, because version lives in its own field
        // rather than in `flags`.
        if (parsed.values.contains(name) || parsed.flags.contains(name) || (name == "version" && parsed.version))
            return "the argument '" + arg_display(spec) + "' cannot be used multiple times";
        if (spec.takes_value) {
            // Both callers fill `value` for a value-taking option or fail before calling, so the
            // optional is engaged here.
            parsed.values.emplace(name, std::move(*value));
        } else if (command == nullptr && name == "version") {
            parsed.version = true;
        } else {
            parsed.flags.insert(name);
        }
        return std::nullopt;
    };
    // The next argument counts as a value if it exists and is empty, is exactly "-", or does not
    // start with '-'. So `--profile -x` reports a missing value, while `--profile -` takes "-".
    auto takes_next_as_value = [&](std::size_t i) {
        return i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-' || args[i + 1] == "-");
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& tok = args[i];
        // "--" is accepted only as the last argument. Anything after it is refused, not treated as
        // positional.
        if (tok == "--") {
            if (i + 1 < args.size()) return fail("unexpected argument '" + args[i + 1] + "' found");
            continue;
        }
        if (tok.starts_with("--")) {
            const auto eq = tok.find('=');
            // The name runs from after "--" to the first '='. For example, "--profile=a=b" gives
            // the name "profile" and the inline value "a=b".
            const std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            std::optional<std::string> inline_value;
            if (eq != std::string::npos) inline_value = tok.substr(eq + 1);
            // "--help=x" is not treated as help. It goes on to the lookup, finds no "help" option
            // and fails as an unexpected argument.
            if (name == "help" && !inline_value) return help_for_current(true);
            const ArgSpec* spec = nullptr;
            for (const auto& s : *specs)
                if (s.name == name) spec = &s;
            if (spec == nullptr) return fail("unexpected argument '--" + name + "' found");
            std::optional<std::string> value;
            if (spec->takes_value) {
                if (inline_value) {
                    value = std::move(inline_value);
                } else if (takes_next_as_value(i)) {
                    value = args[++i];
                } else {
                    return fail("a value is required for '" + arg_display(*spec) + "' but none was supplied");
                }
            } else if (inline_value) {
                return fail("unexpected value '" + *inline_value + "' for '--" + name +
                            "' found; no more were expected");
            }
            if (auto problem = record(*spec, std::move(value))) return fail(*problem);
            continue;
        }
        // A lone "-" is not an option and falls through to the positional handling. Longer tokens
        // are read as a cluster of one-letter options.
        if (tok.size() > 1 && tok[0] == '-') {
            for (std::size_t k = 1; k < tok.size(); ++k) {
                const char c = tok[k];
                // An 'h' anywhere in a cluster returns help at once, even after earlier letters
                // were recorded.
                if (c == 'h') return help_for_current(false);
                const ArgSpec* spec = nullptr;
                for (const auto& s : *specs)
                    if (s.short_name == c) spec = &s;
                if (spec == nullptr) return fail(std::string("unexpected argument '-") + c + "' found");
                std::optional<std::string> value;
                if (spec->takes_value) {
                    std::string rest = tok.substr(k + 1);
                    // A value-taking letter consumes the rest of the token, with one leading '='
                    // dropped. "-pwork" and "-p=work" both give "work". "-p=" gives an empty value
                    // rather than the next argument, because something followed the letter. Only a
                    // bare "-p" takes the next argument.
                    if (rest.starts_with('=')) rest.erase(0, 1);
                    if (!rest.empty() || k + 1 < tok.size()) {
                        value = rest;
                    } else if (takes_next_as_value(i)) {
                        value = args[++i];
                    } else {
                        return fail("a value is required for '" + arg_display(*spec) + "' but none was supplied");
                    }
                    // Ends the cluster, since its remaining characters were the value.
                    k = tok.size();
                }
                if (auto problem = record(*spec, std::move(value))) return fail(*problem);
            }
            continue;
        }
        // Once a subcommand is chosen, any further positional word is refused. That includes
        // "help" and a second subcommand.
        if (command != nullptr) return fail("unexpected argument '" + tok + "' found");
        // "help" alone gives the long program help. "help X" gives the long help of X, and any
        // third word is refused. The word is checked here because it is not in the subcommand
        // table.
        if (tok == "help") {
            if (i + 1 >= args.size()) return help_for_current(true);
            const CommandSpec* target = find_command(args[i + 1]);
            if (target == nullptr) return fail("unrecognized subcommand '" + args[i + 1] + "'");
            if (i + 2 < args.size()) return fail("unexpected argument '" + args[i + 2] + "' found");
            parsed.help = help_text(target->name, true);
            return parsed;
        }
        command = find_command(tok);
        if (command == nullptr) return fail("unrecognized subcommand '" + tok + "'");
        parsed.subcommand = std::string(command->name);
        specs = &command->args;
    }

    // Only value-taking options are required in the table, so checking `values` alone covers them
    // all.
    if (command != nullptr) {
        std::string missing;
        for (const auto& a : command->args)
            if (a.required && !parsed.values.contains(a.name)) missing += "\n  " + arg_display(a);
        if (!missing.empty()) return fail("the following required arguments were not provided:" + missing);
    }
    return parsed;
}

// Quotes the value as a JSON string, then drops every double-quote character, the surrounding pair
// and any escaped ones alike. A plain name such as work passes through unchanged.
std::string get_credentials_profile_name(std::string_view value) {
    std::string quoted;
    utils::json::append_quoted(quoted, value);
    std::string name;
    for (char c : quoted)
        if (c != '"') name.push_back(c);
    return name;
}

CliAction print_credentials(const std::filesystem::path& cache_dir, std::string_view profile_name,
                            utils::UtcDateTime now) {
    const std::string product(app_config::PRODUCT_NAME);
    const std::string name(profile_name);
    // Every way the file cannot be read (missing, a directory, unreadable, not the record) is the
    // same answer: this profile is not signed in here.
    const auto record = credentials::read_credentials_file(cache_dir, profile_name);
    // Every reason the record is missing gets the same "unknown" message.
    if (!record)
        return action::Error{"Profile " + name + " is unknown to " + product +
                             ". Please log in to this Profile using " + product};
    // Expired means now is strictly past the expiration.
    if (now > record->expiration)
        return action::Error{"Profile " + name + " credentials are expired. Please log in to this QEL Profile using " +
                             product + " to refresh them and try again."};
    // Inside the last 600 seconds the record is still printed, with a warning logged. For example,
    // with expiration 12:00, a call at 11:55 warns and prints, and one at 12:00:01 is refused.
    if (now.plus_seconds(600) > record->expiration)
        logging::warn("varnhold::cli", "Warning: Credentials for profile " + name +
                                           " expire in less than 10 minutes. Consider refreshing them soon.");
    // The record goes to standard output as it stands: that is what a credential_process expects.
    return action::Print{std::string(record->to_json().expose())};
}

CliAction create_profile(const action::CreateProfile& request, config::PortalDesktopConfig& settings,
                         const std::filesystem::path& settings_path, const std::filesystem::path& cache_dir) {
    if (!credentials::is_valid_profile_name(request.profile))
        return action::Error{"Could not create profile: " + std::string(credentials::INVALID_PROFILE_NAME_TEXT)};
    // Three checks run in order: a valid profile name, a URL that parses, and a portal address the
    // allowed domains accept. Each failure gives its own Error text.
    auto url = utils::Url::parse(request.monitor_url);
    if (!url) return action::Error{"Portal URL is not valid'"};
    if (!commands::validate_portal_url(*url, settings.valid_domains)) return action::Error{"Portal URL is not valid"};

    const std::string url_text = url->href();
    std::optional<std::string> region;
    // The region is the second part of the host's labels when host_labels recognizes the host.
    // Otherwise the profile is written without a region.
    if (auto labels = utils::host_labels(url->host().value_or(""))) region = labels->second;
    const std::string credentials_path = credentials::credentials_file_path(cache_dir, request.profile).string();
    // No user id is known without a sign-in, so that part of the profile entry is empty. The
    // stored credentials path is where a later sign-in writes its file.
    auto written = qel_config::write_profile(
        {request.profile, region, std::nullopt}, {url_text, config::portal_display_name(url_text)}, settings,
        request.enable_auto_login, request.set_as_default, settings_path, credentials_path);
    if (!written) return action::Error{"Could not create profile: " + written.error()};
    return action::Print{"Created profile " + request.profile + " for portal URL: " + url_text};
}

// If a running instance accepts the logout, it does the work and nothing is deleted here. Without
// a cache directory the fallback quietly does nothing.
void logout(const protocol::IPCProtocolHandler& handler, const std::string& profile) {
    if (handler.send_logout(profile)) {
        logging::info("varnhold::cli",
                      "Another Varnhold instance is running for this profile and logout has been communicated");
        return;
    }
    logging::info("varnhold::cli", "Logging out of profile " + profile);
    if (const auto cache_dir = utils::cache_dir()) credentials::delete_credentials_file(*cache_dir, profile);
}

tl::expected<protocol::LaunchRequest, std::string> handle_url(const protocol::IPCProtocolHandler& handler,
                                                              std::string_view link) {
    // Only a launch request is accepted. Any other kind of parsed link is logged and refused with
    // the same message.
    auto parsed = handler.parse_uri_string(link);
    if (auto* launch = std::get_if<protocol::LaunchRequest>(&parsed)) return std::move(*launch);
    const std::string message = "Unknown URL command: " + std::string(link);
    logging::error("varnhold::cli", message);
    return tl::unexpected(message);
}

// The command line is parsed again here. Help wins over version, version over a subcommand, and a
// command line with none of these yields None.
CliAction evaluate_cli(std::span<const std::string> args) {
    auto parsed = parse_command_line(args);
    if (!parsed) return action::Error{"failed to parse CLI arguments: " + parsed.error()};
    if (parsed->help) return action::Print{*parsed->help};
    if (parsed->version)
        return action::Print{std::string(app_config::PRODUCT_NAME) + " version " + std::string(app_config::VERSION)};
    if (!parsed->subcommand) return action::None{};

    const std::string& sub = *parsed->subcommand;
    // The parser has already enforced the required options, so a missing one here is treated as a
    // fatal inconsistency, not a user error.
    auto required = [&](std::string_view name) {
        auto v = parsed->value(name);
        if (!v) utils::fatal_error("required argument missing after parsing: " + std::string(name));
        return *v;
    };
    if (sub == "login") return action::Login{required("profile")};
    if (sub == "logout") return action::Logout{required("profile")};
    if (sub == "handle-url") return action::HandleUrl{required("url")};
    if (sub == "create-profile")
        return action::CreateProfile{required("profile"), required("monitor-url"), parsed->flag("enable-auto-login"),
                                     parsed->flag("set-as-tessary-default")};
    if (sub == "get-credentials") {
        auto dir = utils::cache_dir();
        if (!dir) utils::fatal_error("no cache directory could be determined");
        // Unlike the other subcommands, get-credentials is carried out right here. The answer is
        // already a Print or an Error.
        return print_credentials(*dir, get_credentials_profile_name(required("profile")));
    }
    // Each of the five subcommands in the table is handled above.
    utils::fatal_error("unknown subcommand after parsing: " + sub);
}

}  // namespace varnhold::cli
