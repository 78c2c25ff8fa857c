#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "commands/state.h"

// Helpers that several command files share; not for callers outside the commands.
namespace varnhold::commands::internal {

inline constexpr std::string_view LOG_TARGET = "varnhold::commands";

/** Whether the runtime feature list holds "local-credentials" (an exact element). Start-up never puts it
 *  there, so local profiles resolve no credentials in a running instance. */
inline bool local_credentials_enabled(const config::RuntimeConfig& runtime) {
    const auto& features = runtime.features;
    return std::find(features.begin(), features.end(), LOCAL_CREDENTIALS_FEATURE) != features.end();
}

/** The Tessary tool's directory in the application's home directory; none without a home. */
std::optional<std::filesystem::path> tessary_dir();

/** Updates the Tessary tool's config file with `profile` as its default profile or not. */
tl::expected<void, std::string> update_tessary_profile(std::optional<std::string_view> default_profile,
                                                       bool make_default);

}  // namespace varnhold::commands::internal
