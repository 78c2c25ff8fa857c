/*
 * Loads the shared config and credentials files and parses them into a profile set. Each file
 * source is one of three things: the default location (which an environment variable can
 * override), an explicit path, or contents given inline. load_profile_set loads the files in
 * order, takes the profile name from the override, QEL_PROFILE or "default", and parses them
 * together. A missing or unreadable default-location file becomes empty contents plus a log
 * message, while an unreadable explicit path is an error.
 */
#include "qel_config/profile/parser.h"

#include <utility>

#include "qel_config/env_service_config.h"
#include "qel_runtime/fs_util.h"
#include "qel_wrenfold_async/instrument.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::profile::parser {

namespace tracing = qel_wrenfold_types::tracing;
using qel_wrenfold_async::Task;
using qel_wrenfold_types::error::ErrorChainDisplay;

namespace {
constexpr std::string_view TARGET = "qel_config::profile::parser";
}  // namespace

std::string_view env_var_of(EnvConfigFileKind kind) noexcept {
    return kind == EnvConfigFileKind::Config ? "QEL_CONFIG_FILE" : "QEL_SHARED_CREDENTIALS_FILE";
}

std::string_view default_location_of(EnvConfigFileKind kind) noexcept {
    return kind == EnvConfigFileKind::Config ? "~/.qel/config" : "~/.qel/credentials";
}

namespace {

// This step never fails: a missing or unreadable file gives empty contents, so an absent default
// file is not an error.
Task<LoadedProfileFile> load_default(EnvConfigFileKind kind, qel_types::fs::Fs fs, qel_runtime::env::Env env,
                                     std::optional<std::string> home) {
    const std::string_view variable = env_var_of(kind);
    auto from_env = env.get(variable);
    const bool is_default_location = !from_env.has_value();
    const std::string location = from_env ? std::move(*from_env) : std::string(default_location_of(kind));

    // The default-location flag is passed to expand_home, and the debug line below fires only when
    // expansion changed the path.
    std::string expanded = env_service_config::expand_home(location, is_default_location, home);
    if (expanded != location) {
        QEL_DEBUG(TARGET, "home directory expanded", tracing::text("before", location),
                  tracing::text("after", expanded));
    }

    auto bytes = co_await fs.read_to_end(expanded);
    std::string contents;
    if (bytes) {
        contents = qel_runtime::profile::warn_config_not_utf8(expanded, *bytes);
    } else if (bytes.error().kind() == qel_types::fs::IoError::Kind::NotFound) {
        // A missing file logs at debug only when the path text equals the default, even if it was
        // set through the variable; any other missing path warns.
        if (location == default_location_of(kind)) {
            QEL_DEBUG(TARGET, "config file not found", tracing::text("path", location));
        } else {
            QEL_WARN(TARGET, "config file overridden via environment variable not found",
                     tracing::text("path", location), tracing::text("env", variable));
        }
    } else {
        QEL_WARN(TARGET, "failed to read config file", tracing::text("path", location),
                 tracing::text("error", ErrorChainDisplay(bytes.error()).to_string()));
    }
    // When no file was read, the size logged here is 0.
    QEL_DEBUG(TARGET, "config file loaded", tracing::debug("path", std::optional<std::string>(expanded)),
              tracing::value("size", contents.size()));
    // The result keeps the expanded path, not the raw location.
    co_return LoadedProfileFile{kind, std::move(expanded), std::move(contents)};
}

}  // namespace

// Errors arise only for an explicit path that can't be read. Default locations never fail, and
// inline contents pass through without any reading.
Task<tl::expected<LoadedProfileFile, EnvConfigFileLoadError>> load_config_file(EnvConfigFile source,
                                                                               qel_types::fs::Fs fs,
                                                                               qel_runtime::env::Env env,
                                                                               std::optional<std::string> home) {
    switch (source.variant) {
    case EnvConfigFile::Variant::Default: {
        LoadedProfileFile loaded = co_await load_default(source.kind, fs, env, home);
        co_return loaded;
    }
    case EnvConfigFile::Variant::FilePath: {
        // An explicit path is read as written: no variable, no home expansion.
        auto bytes = co_await fs.read_to_end(source.data);
        if (!bytes) {
            co_return tl::unexpected(EnvConfigFileLoadError::could_not_read_file(
                source.data, qel_wrenfold_types::error::display_string(bytes.error())));
        }
        std::string contents = qel_runtime::profile::warn_config_not_utf8(source.data, *bytes);
        QEL_DEBUG(TARGET, "config file loaded", tracing::debug("path", std::optional<std::string>(source.data)),
                  tracing::value("size", contents.size()));
        co_return LoadedProfileFile{source.kind, std::move(source.data), std::move(contents)};
    }
    // With inline contents, data is the text itself, so the result carries no path.
    case EnvConfigFile::Variant::FileContents: break;
    }
    QEL_DEBUG(TARGET, "config file loaded", tracing::debug("path", std::optional<std::string>()),
              tracing::value("size", source.data.size()));
    co_return LoadedProfileFile{source.kind, std::nullopt, std::move(source.data)};
}

Task<ProfileSet> load_profile_set(qel_runtime::env::Env env, qel_types::fs::Fs fs, EnvConfigFiles files,
                                  std::optional<std::string> profile_name_override) {
    // The home directory is found once, with non-Windows rules, and shared by every file.
    const std::optional<std::string> home = qel_runtime::fs_util::home_dir(env, qel_runtime::fs_util::Os::NotWindows);

    // Loading and parsing run in one coroutine, so a load failure and a parse failure both reach
    // the single warning below.
    auto load = [&]() -> Task<ProfileSet> {
        qel_runtime::profile::Source source;
        for (const EnvConfigFile& file : files.files) {
            auto span = QEL_DEBUG_SPAN(TARGET, "load_config_file", tracing::debug("file", file));
            auto loading = load_config_file(file, fs, env, home);
            // Each file's load runs inside its own debug span that names the file.
            auto loaded = co_await qel_wrenfold_async::instrument(std::move(loading), std::move(span));
            // The first file that fails stops the load, and any later files are not read.
            if (!loaded) co_return tl::unexpected(std::move(loaded.error()));
            source.files.push_back(std::move(*loaded));
        }
        // The profile name comes from the override first, then QEL_PROFILE, then "default".
        if (profile_name_override) {
            source.profile = *profile_name_override;
        } else if (auto from_env = env.get("QEL_PROFILE")) {
            source.profile = std::move(*from_env);
        } else {
            source.profile = "default";
        }
        auto parsed = EnvConfigSections::parse(source);
        if (!parsed) co_return tl::unexpected(EnvConfigFileLoadError::parse_error(std::move(parsed.error())));
        co_return std::move(*parsed);
    };
    auto loading = load();
    ProfileSet result = co_await std::move(loading);
    // A failure is logged but still returned, because ProfileSet carries the error itself.
    if (!result) {
        QEL_WARN(TARGET, "failed to parse profile",
                 tracing::text("err", ErrorChainDisplay(result.error()).to_string()));
    }
    co_return result;
}

}  // namespace qel_config::profile::parser
