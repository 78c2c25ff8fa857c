#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "tessary/cli.h"
#include "utils/json_reader.h"

// The application's configuration: the settings persisted in settings.json, the state of the
// running instance, and the aggregate of both that start-up shares with the commands.
namespace varnhold::config {

/** One profile's portal entry. */
struct PortalConfig {
    std::string url;
    std::string name;  // the address without a leading "https://" and trailing "/"

    friend bool operator==(const PortalConfig&, const PortalConfig&) = default;
};

/** The persisted settings, settings.json in the configuration directory. */
struct PortalDesktopConfig {
    // Profiles have no defined order; an ordered map keeps the written file stable.
    std::map<std::string, PortalConfig> profiles;
    std::optional<std::string> most_recent_profile;
    bool auto_login_to_recent_profile = false;
    std::string app_instance_id;
    bool enable_telemetry = true;
    bool enable_updates = true;
    bool enable_jobdownload_overwrite_files = true;
    std::optional<std::vector<std::string>> valid_domains;

    friend bool operator==(const PortalDesktopConfig&, const PortalDesktopConfig&) = default;

    /** The default record: no profiles, automatic sign-in off, a new instance id, settings on. */
    static PortalDesktopConfig defaults();

    /** Reads the record from JSON text; the error is the reader's reason with its place. */
    static tl::expected<PortalDesktopConfig, utils::json::ReadError> from_json(std::string_view text);
    /** Reads settings.json; the error is the I/O error's or the reader's text. */
    static tl::expected<PortalDesktopConfig, std::string> read(const std::filesystem::path& path);
    /**
     * Reads settings.json, or, when it is missing or cannot be read or parsed, reports the warning
     * "Error reading settings.json" and answers the default record. Never writes.
     */
    static PortalDesktopConfig load(const std::filesystem::path& path);

    /**
     * Writes the record to `path` (parent directories created), replacing the file whole through a
     * temporary file. An existing file that cannot be read as settings is first moved aside to
     * "<path>.invalid" so that its content is not lost. The error is the I/O error's text.
     */
    tl::expected<void, std::string> save(const std::filesystem::path& path) const;

    /**
     * Applies `change` to the settings as they are on disk now and writes them, so that no writer
     * drops what another (another process, too) wrote meanwhile. Under an exclusive lock on the
     * settings' directory, the file is read again when it changed since this process last read or
     * wrote it; `change` is applied to that record (to `current` when the file is missing or cannot
     * be read as settings) and the result is saved. `current` ends as the record written, also
     * when writing fails.
     */
    static tl::expected<void, std::string> update(const std::filesystem::path& path, PortalDesktopConfig& current,
                                                  const std::function<void(PortalDesktopConfig&)>& change);

    /** The file's form: pretty-printed with two-space indentation, keys in member order, no final newline. */
    std::string to_file_text() const;
};

/** A portal's display name: the address without every leading "https://" and every trailing "/". */
std::string portal_display_name(std::string_view url);

/** A new installation id: a random version-4 UUID in lower-case hyphenated form. */
std::string new_app_instance_id();

namespace connection {
struct Disconnected {
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct Connected {
    std::string profile;
    friend bool operator==(const Connected&, const Connected&) = default;
};
struct Offline {
    friend bool operator==(const Offline&, const Offline&) = default;
};
struct Online {
    friend bool operator==(const Online&, const Online&) = default;
};
}  // namespace connection

using ConnectionState =
    std::variant<connection::Disconnected, connection::Connected, connection::Offline, connection::Online>;

/** The state of the running instance; never persisted. */
struct RuntimeConfig {
    bool has_written_profile_to_qel_config = false;
    std::filesystem::path config_file_path;
    ConnectionState connection_state = connection::Disconnected{};
    std::string profile_name;
    std::optional<bool> use_as_default_tessary_profile;
    std::optional<std::string> default_tessary_profile;
    std::filesystem::path log_file_path;
    std::optional<std::string> autologin_profile_name;
    bool should_minimize_after_login = false;
    bool is_dev = false;
    std::optional<std::string> start_url;
    std::vector<std::string> features;
    bool use_system_browser_for_login = true;
    std::optional<std::string> desktop_base_url;
    std::optional<std::string> pkce_code_verifier;
    std::string telemetry_user_type;
    bool ca_certs_exist = false;
    tessary::TessaryCliConfig tessary_config;
    bool is_snap_default_browser = false;
    bool profile_is_local = false;
};

/** The single configuration object of the process: {runtime, disk}. */
struct AggregateConfig {
    RuntimeConfig runtime;
    PortalDesktopConfig disk;
};

/** The feature list that start-up gives the pages, in order. */
std::vector<std::string> default_features();

// JSON values for the pages (compact when dumped), keys in member order, null for absent members.
nlohmann::ordered_json to_json(const PortalConfig& value);
nlohmann::ordered_json to_json(const PortalDesktopConfig& value);
nlohmann::ordered_json to_json(const ConnectionState& value);
nlohmann::ordered_json to_json(const tessary::TessaryCliConfig& value);
/** Fails with "path contains invalid UTF-8 characters" for a path that is not valid UTF-8. */
tl::expected<nlohmann::ordered_json, std::string> to_json(const RuntimeConfig& value);
tl::expected<nlohmann::ordered_json, std::string> to_json(const AggregateConfig& value);

}  // namespace varnhold::config
