/*
 * Persists the settings record as settings.json and encodes configuration values as JSON for the
 * pages. `from_json` decodes through a field table of reader callbacks. `read` adds the UTF-8
 * check and records the file's identity when it held still during the read. `save` writes
 * atomically, moving an unreadable file aside first, and records the identity of what it wrote.
 * `update` uses that process-wide map of identities, guarded by a mutex, to notice another writer
 * and re-read the file before applying a change. The instance id is a random UUID made from
 * `getrandom` bytes.
 */
#include "config.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "logging.h"
#include "utils/fs.h"
#include "utils/process.h"
#include "utils/text.h"

namespace varnhold::config {

namespace json = utils::json;
using nlohmann::ordered_json;

namespace {

// Log target for this file's warnings.
constexpr std::string_view k_target = "varnhold::config";

json::Read<std::string> read_text(json::Reader& r) { return r.read_string(); }

// JSON null becomes an empty optional; any other value must be a string, or the string reader's
// error is returned.
json::Read<std::optional<std::string>> read_optional_text(json::Reader& r) {
    auto null = r.take_null();
    if (!null) return tl::unexpected(null.error());
    if (*null) return std::optional<std::string>();
    auto s = r.read_string();
    if (!s) return tl::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

json::Read<PortalConfig> read_portal_config(json::Reader& r) {
    PortalConfig out;
    // Each callback writes its member straight into `out` through the reference capture, so `out`
    // holds the record only once `read_struct` succeeds.
    const std::array<json::Reader::Field, 2> fields{{
        {"url", false, false,
         [&](json::Reader& rr) -> json::Read<void> {
             auto v = read_text(rr);
             if (!v) return tl::unexpected(v.error());
             out.url = std::move(*v);
             return {};
         }},
        {"name", false, false,
         [&](json::Reader& rr) -> json::Read<void> {
             auto v = read_text(rr);
             if (!v) return tl::unexpected(v.error());
             out.name = std::move(*v);
             return {};
         }},
    }};
    if (auto res = r.read_struct("PortalConfig", fields); !res) return tl::unexpected(res.error());
    return out;
}

// `path_text` is used by the runtime encoder, which fails as a whole on such a path.
tl::expected<std::string, std::string> path_text(const std::filesystem::path& p) {
    std::string s = p.string();
    if (!utils::is_valid_utf8(s)) return tl::unexpected(std::string("path contains invalid UTF-8 characters"));
    return s;
}

// An absent value is encoded as JSON null, not as an empty string.
ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// What identifies one version of the settings file. Every write renames a new file over the old
// one, so the inode alone tells a replaced file; size and time catch an editor writing in place.
struct FileStamp {
    // Together these values identify one version of a file on one filesystem.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    // Whole nanoseconds since the epoch: 2 s and 5 ns give 2000000005.
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A failed `stat`, for example on a missing file, gives no stamp, and no stamp never counts as a
// known version.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The version of each settings file that this process last read or wrote.
struct KnownVersions {
    std::mutex mutex;
    std::map<std::string, FileStamp> stamps;
};

KnownVersions& known_versions() {
    // Allocated and never freed, so the map stays usable even while other static objects are being
    // destroyed.
    static auto* known = new KnownVersions();
    return *known;
}

// An absent stamp erases the entry, so the next check treats whatever is on disk as unknown.
void remember_version(const std::filesystem::path& path, const std::optional<FileStamp>& stamp) {
    auto& known = known_versions();
    std::lock_guard lock(known.mutex);
    if (stamp)
        known.stamps[path.string()] = *stamp;
    else
        known.stamps.erase(path.string());
}

bool is_known_version(const std::filesystem::path& path, const std::optional<FileStamp>& stamp) {
    auto& known = known_versions();
    std::lock_guard lock(known.mutex);
    const auto it = known.stamps.find(path.string());
    // Known only when a stamp exists, an entry exists and all four fields match.
    return stamp && it != known.stamps.end() && it->second == *stamp;
}

}  // namespace

// `getrandom` may return fewer bytes than asked, or be interrupted, so it is called again until
// all 16 bytes are filled.
std::string new_app_instance_id() {
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        // High nibble first: byte 0x4a becomes "4a".
        out.push_back(k_hex[b[i] >> 4]);
        out.push_back(k_hex[b[i] & 15]);
    }
    return out;
}

PortalDesktopConfig PortalDesktopConfig::defaults() {
    PortalDesktopConfig c;
    c.app_instance_id = new_app_instance_id();
    return c;
}

tl::expected<PortalDesktopConfig, json::ReadError> PortalDesktopConfig::from_json(std::string_view text) {
    PortalDesktopConfig out;
    bool have_instance_id = false;
    // Builds a reader callback bound to one boolean member, so the three flag fields share one
    // definition.
    auto set_bool = [](bool& target) {
        return [&target](json::Reader& r) -> json::Read<void> {
            auto v = r.read_bool();
            if (!v) return tl::unexpected(v.error());
            target = *v;
            return {};
        };
    };
    const std::array<json::Reader::Field, 8> fields{{
        {"profiles", false, false,
         [&](json::Reader& r) -> json::Read<void> {
             out.profiles.clear();
             return r.read_map([&](std::string key, json::Reader& rr) -> json::Read<void> {
                 auto entry = read_portal_config(rr);
                 if (!entry) return tl::unexpected(entry.error());
                 // A name given twice keeps the later entry.
                 out.profiles.insert_or_assign(std::move(key), std::move(*entry));
                 return {};
             });
         }},
        {"mostRecentProfile", true, false,
         [&](json::Reader& r) -> json::Read<void> {
             auto v = read_optional_text(r);
             if (!v) return tl::unexpected(v.error());
             out.most_recent_profile = std::move(*v);
             return {};
         }},
        {"autoLoginToRecentProfile", false, false, set_bool(out.auto_login_to_recent_profile)},
        {"appInstanceId", true, true,
         [&](json::Reader& r) -> json::Read<void> {
             auto v = read_text(r);
             if (!v) return tl::unexpected(v.error());
             out.app_instance_id = std::move(*v);
             have_instance_id = true;
             return {};
         }},
        {"enableTelemetry", true, true, set_bool(out.enable_telemetry)},
        {"enableUpdates", true, true, set_bool(out.enable_updates)},
        {"enableJobdownloadOverwriteFiles", true, true, set_bool(out.enable_jobdownload_overwrite_files)},
        {"validDomains", true, true,
         [&](json::Reader& r) -> json::Read<void> {
             auto null = r.take_null();
             if (!null) return tl::unexpected(null.error());
             if (*null) {
                 out.valid_domains.reset();
                 return {};
             }
             std::vector<std::string> domains;
             auto res = r.read_seq([&](json::Reader& rr) -> json::Read<void> {
                 auto v = read_text(rr);
                 if (!v) return tl::unexpected(v.error());
                 domains.push_back(std::move(*v));
                 return {};
             });
             if (!res) return res;
             out.valid_domains = std::move(domains);
             return {};
         }},
    }};
    json::Reader reader(text);
    if (auto r = reader.read_struct("PortalDesktopConfig", fields); !r) return tl::unexpected(r.error());
    if (auto r = reader.finish(); !r) return tl::unexpected(r.error());
    // A file without an id gets a new one in memory. The file on disk keeps lacking it until the
    // next save.
    if (!have_instance_id) out.app_instance_id = new_app_instance_id();
    return out;
}

// Taking the stamp before the read and again after it tells whether another writer changed the
// file mid-read.
tl::expected<PortalDesktopConfig, std::string> PortalDesktopConfig::read(const std::filesystem::path& path) {
    const auto before = stamp_of(path);
    auto text = utils::read_file(path);
    // The error keeps only the message, which is enough for the string errors that callers log.
    if (!text) return tl::unexpected(text.error().message);
    if (!utils::is_valid_utf8(*text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    auto config = from_json(*text);
    if (!config) return tl::unexpected(config.error().message);
    // Remembered only when the file stayed the same while it was read.
    if (const auto after = stamp_of(path); before && before == after) remember_version(path, after);
    return std::move(*config);
}

PortalDesktopConfig PortalDesktopConfig::load(const std::filesystem::path& path) {
    return logging::log_and_report_warning(read(path), "Error reading settings.json", [] { return defaults(); });
}

std::string PortalDesktopConfig::to_file_text() const {
    // A text that is not UTF-8 (a profile name from the command line) is written with replacement
    // characters rather than failing the whole write.
    return to_json(*this).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

tl::expected<void, std::string> PortalDesktopConfig::save(const std::filesystem::path& path) const {
    // A bare file name has no parent, so no directories are created for it.
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return tl::unexpected(utils::os_error_text(ec.value()));
    }
    const std::string text = to_file_text();

    // Replacing a file that cannot be read as settings would lose the user's profiles for good:
    // keep it beside the new one.
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling link still counts as existing. A
    // missing file skips the check. A successful `read` here also refreshes the known version.
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec &&
        !read(path)) {
        std::filesystem::path aside = path;
        // For example, settings.json is moved to settings.json.invalid.
        aside += ".invalid";
        std::filesystem::rename(path, aside, ec);
        if (ec) return tl::unexpected(utils::os_error_text(ec.value()));
        logging::warn(k_target, "Moved the unreadable settings file aside to " + aside.string());
    }
    if (auto written = utils::write_file_atomic(path, text); !written) return tl::unexpected(written.error().message);
    // The new file's stamp is recorded, so this process's own write is not later mistaken for
    // another writer's. A failed `stat` erases the entry instead.
    remember_version(path, stamp_of(path));
    return {};
}

tl::expected<void, std::string> PortalDesktopConfig::update(const std::filesystem::path& path,
                                                            PortalDesktopConfig& current,
                                                            const std::function<void(PortalDesktopConfig&)>& change) {
    // `lock` lives until the function returns, so it spans the re-read, the change and the save.
    const auto lock = utils::DirectoryLock::acquire(path.parent_path());
    // Without the lock the write still happens, only unguarded against other processes.
    if (!lock) logging::warn(k_target, "Could not lock the settings directory: " + lock.error().message);
    // The file counts as unknown when this process never read it, when it is missing, and when its
    // stamp changed. A missing file fails to read, so `current` is kept.
    if (!is_known_version(path, stamp_of(path))) {
        // Another writer replaced the file: its record is the one to change. A file that cannot be
        // read as settings is left to `save`, which keeps it aside.
        if (auto on_disk = read(path)) current = std::move(*on_disk);
    }
    // `current` is changed in place before saving, so the caller holds the new record even when
    // the save fails.
    change(current);
    return current.save(path);
}

std::string portal_display_name(std::string_view url) {
    while (url.starts_with("https://")) url.remove_prefix(8);
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

std::vector<std::string> default_features() {
    return {"jobdownload", "jobdownload-overwrite", "settingsv1", "download"};
}

ordered_json to_json(const PortalConfig& value) {
    ordered_json j = ordered_json::object();
    j["url"] = value.url;
    j["name"] = value.name;
    return j;
}

ordered_json to_json(const PortalDesktopConfig& value) {
    ordered_json profiles = ordered_json::object();
    // `std::map` iterates in key order, so profiles are written sorted by name.
    for (const auto& [name, portal] : value.profiles) profiles[name] = to_json(portal);
    ordered_json j = ordered_json::object();
    j["profiles"] = std::move(profiles);
    j["mostRecentProfile"] = optional_text(value.most_recent_profile);
    j["autoLoginToRecentProfile"] = value.auto_login_to_recent_profile;
    j["appInstanceId"] = value.app_instance_id;
    j["enableTelemetry"] = value.enable_telemetry;
    j["enableUpdates"] = value.enable_updates;
    j["enableJobdownloadOverwriteFiles"] = value.enable_jobdownload_overwrite_files;
    // No list is written as null, not as an empty array.
    j["validDomains"] = value.valid_domains ? ordered_json(*value.valid_domains) : ordered_json(nullptr);
    return j;
}

ordered_json to_json(const ConnectionState& value) {
    // Unit states become plain strings, while Connected{"p"} becomes {"Connected":"p"}. `Online`
    // is the only alternative left, so it is the fall-through.
    if (std::holds_alternative<connection::Disconnected>(value)) return "Disconnected";
    if (auto* c = std::get_if<connection::Connected>(&value)) return ordered_json{{"Connected", c->profile}};
    if (std::holds_alternative<connection::Offline>(value)) return "Offline";
    return "Online";
}

ordered_json to_json(const tessary::TessaryCliConfig& value) {
    ordered_json j = ordered_json::object();
    j["exist"] = value.exist;
    j["version"] = optional_text(value.version);
    return j;
}

// The configuration path is checked before the log path, so when both are invalid the error comes
// from the first.
tl::expected<ordered_json, std::string> to_json(const RuntimeConfig& value) {
    auto config_path = path_text(value.config_file_path);
    if (!config_path) return tl::unexpected(config_path.error());
    auto log_path = path_text(value.log_file_path);
    if (!log_path) return tl::unexpected(log_path.error());
    ordered_json j = ordered_json::object();
    j["hasWrittenProfileToQelConfig"] = value.has_written_profile_to_qel_config;
    j["configFilePath"] = *config_path;
    j["connectionState"] = to_json(value.connection_state);
    j["profileName"] = value.profile_name;
    // An unset choice is written as null, not false.
    j["useAsDefaultTessaryProfile"] = value.use_as_default_tessary_profile
                                          ? ordered_json(*value.use_as_default_tessary_profile)
                                          : ordered_json(nullptr);
    j["defaultTessaryProfile"] = optional_text(value.default_tessary_profile);
    j["logFilePath"] = *log_path;
    j["autologinProfileName"] = optional_text(value.autologin_profile_name);
    j["shouldMinimizeAfterLogin"] = value.should_minimize_after_login;
    j["isDev"] = value.is_dev;
    j["startUrl"] = optional_text(value.start_url);
    j["features"] = value.features;
    j["useSystemBrowserForLogin"] = value.use_system_browser_for_login;
    j["desktopBaseUrl"] = optional_text(value.desktop_base_url);
    j["pkceCodeVerifier"] = optional_text(value.pkce_code_verifier);
    j["telemetryUserType"] = value.telemetry_user_type;
    j["caCertsExist"] = value.ca_certs_exist;
    j["tessaryConfig"] = to_json(value.tessary_config);
    j["isSnapDefaultBrowser"] = value.is_snap_default_browser;
    j["profileIsLocal"] = value.profile_is_local;
    return j;
}

// A runtime encoding error fails the whole aggregate, and no partial object is returned.
tl::expected<ordered_json, std::string> to_json(const AggregateConfig& value) {
    auto runtime = to_json(value.runtime);
    if (!runtime) return tl::unexpected(runtime.error());
    ordered_json j = ordered_json::object();
    j["runtime"] = std::move(*runtime);
    j["disk"] = to_json(value.disk);
    return j;
}

}  // namespace varnhold::config
