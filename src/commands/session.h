#pragma once

#include <string>

#include <tl/expected.hpp>

#include "commands/records.h"
#include "commands/state.h"

// The commands around a sign-in session: the network status the offline page asks for, the reset
// to the signed-out state, and clearing the stored data before the program ends.
namespace varnhold::commands {

/**
 * Body of `check_network_status`: probes first, with no lock held, and only then takes the write
 * lock. Offline answers {"offline", "/offline"} and changes nothing. Online marks the state Online,
 * except that an instance shown as offline returns to the state the network took away (see
 * `connectivity::state_back_online`) and shows it.
 */
NetworkStatus check_network_status(ConfigLock& lock, const Environment& env);

/**
 * Body of `get_local_credentials`: "Invalid Command" unless the runtime features hold
 * "local-credentials"; otherwise the current credentials of the chain that the last local launch
 * kept, after which the instance counts as connected to the active profile with the main window's
 * page as its start address. No lock is held while the chain is asked: when a reset or another
 * local launch replaced the chain meanwhile, the answer is the one the chain held now gives.
 */
tl::expected<GetLocalCredentialsOutput, std::string> get_local_credentials(const SharedState& state,
                                                                           const Environment& env);

/**
 * Body of `reset_ui`: forgets the local profile's credentials provider and returns the instance to
 * its signed-out state; with `creds_expired` the main window comes to the front.
 */
void reset_ui(const ResetUI& input, const SharedState& state, const Environment& env);

/**
 * Body of `clear_data_and_exit`: deletes settings.json, the credentials file of every profile
 * (listed in the settings or not), the stale temporary files of interrupted writes, and the listed
 * profiles' sections of the QEL CLI config file, stops their refresh watches and ends the process
 * with code 0 through `env.exit_app_with_handle`. The configuration lock stays taken until the
 * process ends.
 */
void clear_data_and_exit(ConfigLock& lock, const Environment& env);

}  // namespace varnhold::commands
