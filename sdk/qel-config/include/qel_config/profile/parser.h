#pragma once

// Loading the shared config and credentials files: one source at a time (the standard file of a
// kind, an explicit path, or text given directly), then the whole profile set with its selected
// profile.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "qel_runtime/env.h"
#include "qel_runtime/profile/section.h"
#include "qel_types/fs.h"
#include "qel_wrenfold_async/task.h"

namespace qel_config::profile::parser {

using qel_runtime::profile::EnvConfigFile;
using qel_runtime::profile::EnvConfigFileKind;
using qel_runtime::profile::EnvConfigFileLoadError;
using qel_runtime::profile::EnvConfigFiles;
using qel_runtime::profile::EnvConfigSections;
/** One loaded source: its kind, the path read (none for given text) and its text. */
using LoadedProfileFile = qel_runtime::profile::SourceFile;

/** The loaded and merged profile set, or why it could not be loaded. */
using ProfileSet = tl::expected<EnvConfigSections, EnvConfigFileLoadError>;

/** "QEL_CONFIG_FILE" or "QEL_SHARED_CREDENTIALS_FILE". */
std::string_view env_var_of(EnvConfigFileKind kind) noexcept;
/** "~/.qel/config" or "~/.qel/credentials". */
std::string_view default_location_of(EnvConfigFileKind kind) noexcept;

/**
 * Loads one source. A standard file that is missing, unreadable or not UTF-8 is logged and loads
 * as empty text; only an explicit path that cannot be read fails.
 */
qel_wrenfold_async::Task<tl::expected<LoadedProfileFile, EnvConfigFileLoadError>> load_config_file(
    EnvConfigFile source, qel_types::fs::Fs fs, qel_runtime::env::Env env, std::optional<std::string> home);

/**
 * Loads every source in order, selects the profile (the override, else QEL_PROFILE, else
 * "default") and parses the files into one profile set. A failure is logged once and returned.
 */
qel_wrenfold_async::Task<ProfileSet> load_profile_set(qel_runtime::env::Env env, qel_types::fs::Fs fs,
                                                      EnvConfigFiles files,
                                                      std::optional<std::string> profile_name_override);

}  // namespace qel_config::profile::parser
