#pragma once

#include <string>

#include <tl/expected.hpp>

#include "commands/records.h"
#include "commands/state.h"

// The profile commands: delete a profile, list the QEL CLI config file's profiles, open that
// file, ask for the sidecar, and check a portal address against the address rules.
namespace varnhold::commands {

tl::expected<void, std::string> delete_profile(const std::string& profile_name, ConfigLock& lock);
tl::expected<GetQELProfilesOutput, QelConfigErrorOutput> get_qel_profiles();
tl::expected<void, std::string> open_qel_config(const Environment& env);
bool is_sidecar_available();
/** Nothing when the address is acceptable, else "Invalid Varnhold URL" or CONFIG_UNAVAILABLE. */
tl::expected<void, std::string> is_url_trusted_command(const IsURLTrusted& input, ConfigLock& lock,
                                                       const ReachabilityCheck& check_reachable);

}  // namespace varnhold::commands
