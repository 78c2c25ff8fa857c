#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "utils/json_reader.h"
#include "utils/url.h"

// One instance serves a profile at a time: the instance with the profile active listens on a Unix
// socket named after the profile, and other processes of the program hand it one command per
// connection ("Logout" or "BringToForeground"), with no reply.
namespace varnhold::protocol {

/** A single-instance message; on the wire one compact JSON value followed by a line feed. */
struct IPCCommand {
    struct Logout {
        friend bool operator==(const Logout&, const Logout&) = default;
    };
    struct BringToForeground {
        std::optional<utils::Url> url;
        bool minimize_after_login = false;
        friend bool operator==(const BringToForeground&, const BringToForeground&) = default;
    };
    std::variant<Logout, BringToForeground> value;

    /** "Logout" or {"BringToForeground":{"url":...,"minimize_after_login":...}}. */
    std::string to_json() const;
    /** Reads the JSON text of one command (leading and trailing white space allowed). */
    static tl::expected<IPCCommand, utils::json::ReadError> from_json(std::string_view text);
    /** `Logout` or `BringToForeground { url: Some("..."), minimize_after_login: false }`, with the
     *  URL's query values replaced by "xxxx" so no token reaches a log. */
    std::string debug() const;

    friend bool operator==(const IPCCommand&, const IPCCommand&) = default;
};

/** A parsed link of the application's scheme: the profile to sign in to and the start address. */
struct LaunchRequest {
    std::string profile;
    utils::Url url;
};
/** A link that is not a launch link of the registered scheme, kept as received. */
struct Unrecognized {
    std::string text;
};
using ParsedUri = std::variant<LaunchRequest, Unrecognized>;

/** The URL as logs may show it: scheme, host, path and every query key with its value as "xxxx";
 *  no port, user information or fragment. */
std::string redacted_for_log(const utils::Url& url);

/** What the listener does with the commands it receives. Runs on the listener thread. */
class CommandTarget {
public:
    virtual ~CommandTarget() = default;
    virtual void logout(const std::string& profile) = 0;
    virtual void bring_to_foreground(const std::string& profile, const IPCCommand::BringToForeground& command) = 0;
};

/** The process's single-instance state: socket directory, registered scheme, running listener. */
class IPCProtocolHandler final {
public:
    explicit IPCProtocolHandler(std::filesystem::path socket_dir);
    IPCProtocolHandler(const IPCProtocolHandler&) = delete;
    IPCProtocolHandler& operator=(const IPCProtocolHandler&) = delete;
    /** Removes the socket file of the profile that listens (`cleanup_socket`). */
    ~IPCProtocolHandler();

    /** The socket directory joined with the 40 lower-case hex digits of SHA-1(profile). */
    std::string socket_path(std::string_view profile) const;

    /** Delivers one command to the instance serving `profile`; the error is the I/O failure. */
    tl::expected<void, std::string> send_command(std::string_view profile, const IPCCommand& command) const;
    /** True when the line was delivered. */
    bool send_logout(std::string_view profile) const;
    /** True when the line was delivered: another instance serves this profile and has been told. */
    bool send_bring_to_foreground(std::string_view profile, std::optional<utils::Url> url,
                                  bool minimize_after_login) const;

    /** Starts the listener thread for `profile`; refused while one runs. */
    tl::expected<void, std::string> start_listener(const std::string& profile, std::shared_ptr<CommandTarget> target);
    /** Stops the running listener; `profile` only names it in the log. */
    void stop_listener(std::string_view profile);

    const std::optional<std::string>& listening_profile() const { return m_listening_profile; }
    const std::optional<std::string>& scheme() const { return m_scheme; }
    void set_scheme(std::string scheme) { m_scheme = std::move(scheme); }
    const std::filesystem::path& socket_dir() const { return m_socket_dir; }
    /** How long the listener waits for a connected client's line (5 seconds). */
    void set_read_timeout(std::chrono::milliseconds timeout) { m_read_timeout = timeout; }

    /** Turns "varnhold-desktop://launch?profile=...&url=..." into a launch request; `register_scheme`
     *  must have stored the scheme first. */
    ParsedUri parse_uri_string(std::string_view text) const;

    struct Shutdown;

private:
    void cleanup_socket();

    std::optional<std::string> m_listening_profile;
    std::filesystem::path m_socket_dir;
    std::optional<std::string> m_scheme;
    std::shared_ptr<Shutdown> m_shutdown_sender;
    std::chrono::milliseconds m_read_timeout{5000};
};

}  // namespace varnhold::protocol
