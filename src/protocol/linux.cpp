/*
 * Registers the program as the desktop handler of a URL scheme. register_scheme stores the scheme
 * in the IPC handler and then calls register_url_scheme_linux. That function writes a desktop
 * entry into the XDG data applications directory, then runs update-desktop-database and xdg-mime.
 * desktop_entry builds the entry text, and exec_argument encodes the executable path for its Exec
 * line. Each step returns a message at its first failure, so later steps never run on a missing or
 * partial setup.
 */
#include "protocol/linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "logging.h"
#include "protocol/mod.h"
#include "utils/dirs.h"
#include "utils/platform.h"
#include "utils/process.h"

namespace varnhold::protocol {

namespace {

constexpr std::string_view k_platform_target = "varnhold::protocol::platform_impl";

// By hand: GLib parses Exec lines but offers no writer for them.
//
// One Exec argument as the Desktop Entry rules read it: an argument holding a reserved character
// is quoted, with double quote, backquote, dollar and backslash escaped by a backslash inside the
// quotes; a percent sign is doubled so that it is no field code; last come the escapes of every
// string value (backslash, newline, tab, return), so each backslash of the quoting is written twice.
std::string exec_argument(std::string_view argument) {
    // Any of these characters, or an empty argument, forces quoting.
    constexpr std::string_view RESERVED = " \t\n\r\"'\\><~|&;$*?#()`";
    std::string quoted;
    // An empty argument becomes "" so that it still counts as one argument.
    const bool quote = argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
    if (quote) quoted.push_back('"');
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
        // Percent is doubled whether or not the argument is quoted: "50%" becomes "50%%".
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    if (quote) quoted.push_back('"');

    std::string value;
    // Second pass: the string-value escapes apply to the quoted text. A path a\b first becomes
    // "a\\b", then "a\\\\b", with four backslashes.
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value.push_back(c);
        }
    }
    return value;
}

}  // namespace

// Only the command is encoded. mime_type is inserted raw, and %u stays a live field code for the
// single URL passed in.
std::string desktop_entry(std::string_view command, std::string_view mime_type) {
    return "[Desktop Entry]\nType=Application\nName=Harrowgate Monitor\nExec=" + exec_argument(command) +
           " handle-url --url %u\nTerminal=false\nMimeType=" + std::string(mime_type) + "\nNoDisplay=true";
}

tl::expected<void, std::string> register_scheme(IPCProtocolHandler& handler, std::string_view scheme) {
    // Set before registration, so the handler holds the scheme even when registration fails;
    // parse_uri_string needs it.
    handler.set_scheme(std::string(scheme));
    logging::info("varnhold::protocol", "Registering URL scheme: " + std::string(scheme));
    return register_url_scheme_linux(scheme);
}

tl::expected<void, std::string> register_url_scheme_linux(std::string_view scheme) {
    auto data = utils::xdg_data_home();
    if (!data) return tl::unexpected(std::string("data directory not found."));
    const auto applications = *data / "applications";
    std::error_code ec;
    // An existing directory is not an error here.
    std::filesystem::create_directories(applications, ec);
    if (ec) return tl::unexpected(utils::os_error_text(ec.value()));

    auto current = utils::current_executable();
    if (!current) return tl::unexpected(std::string("No such file or directory (os error 2)"));
    const std::filesystem::path& self = *current;
    if (!self.has_filename()) return tl::unexpected(std::string("Couldn't get file name of current executable."));
    // Named after the executable's own file name, so copies under different names write separate
    // entries.
    const std::string file_name = self.filename().string() + "-handler.desktop";
    const auto entry_path = applications / file_name;
    // The trailing semicolon ends the MimeType list.
    const std::string mime_type = "x-scheme-handler/" + std::string(scheme) + ";";

    // O_TRUNC replaces any earlier entry completely; 0666 is reduced by the umask.
    const int fd = ::open(entry_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        const std::string error = utils::os_error_text(errno);
        logging::error(k_platform_target, "Error registering scheme handler: Failed to create file " +
                                              entry_path.string() + " Error: " + error);
        return tl::unexpected("Failed to create file " + file_name + " Error: " + error);
    }
    const std::string content = desktop_entry(utils::executable_path(), mime_type);
    std::size_t done = 0;
    // Resumes partial writes and retries EINTR. A zero-byte write counts as failure so the loop
    // cannot spin, and the descriptor is closed on every path.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string error = n < 0 ? utils::os_error_text(errno) : std::string("failed to write whole buffer");
            ::close(fd);
            return tl::unexpected(error);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);

    // Runs only after the file is complete and closed, so the cache reads the whole entry.
    if (auto r = utils::run_program_inheriting("update-desktop-database", {applications.string()}); !r) {
        logging::error(k_platform_target,
                       "Error registering scheme handler: Failed to build cache database of MIME types " +
                           applications.string() + " Error: " + r.error());
        return tl::unexpected("Failed to build cache database of MIME types. Error: " + r.error());
    }
    // xdg-mime takes the entry's file name, not its path.
    if (auto r = utils::run_program_inheriting("xdg-mime", {"default", file_name, std::string(scheme)}); !r) {
        logging::error(k_platform_target,
                       "Error registering scheme handler: Failed to make Varnhold the default for this MIME type " +
                           file_name + " Error: " + r.error());
        return tl::unexpected("Failed to make Varnhold the default for this MIME type " + file_name +
                              " Error: " + r.error());
    }
    return {};
}

}  // namespace varnhold::protocol
