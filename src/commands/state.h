#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config.h"
#include "portal_rules.h"
#include "shell/bridge.h"
#include "tessary/cli.h"
#include "utils/rw_lock.h"

namespace varnhold::protocol {
class IPCProtocolHandler;
class CommandTarget;
}  // namespace varnhold::protocol

// What every command may reach besides its arguments: the shared state objects that start-up
// registers, the services the bodies call (replaced in tests), and the texts several bodies share.
namespace varnhold::commands {

/** The reader-writer lock over the process's one `AggregateConfig`. */
using ConfigLock = utils::RwLock<config::AggregateConfig>;

class LocalProfileChain;

/** The credentials provider chain of the last local profile launched; none until a local launch fills it,
 *  none again after the page's reset. */
struct PortalDesktopCredentials {
    std::shared_ptr<const LocalProfileChain> chain;
};

/** `IPCProtocolHandler` behind its mutex (taken inside the configuration lock, never around it). */
struct IpcHandlerLock {
    std::mutex mutex;
    std::shared_ptr<protocol::IPCProtocolHandler> handler;
};

/** `PortalDesktopCredentials` behind its mutex (taken before the configuration lock, never inside it). */
struct LocalCredentialsLock {
    std::mutex mutex;
    PortalDesktopCredentials credentials;
};

/** The shared state objects that start-up registers; commands receive them, never from the page. */
struct SharedState {
    std::shared_ptr<ConfigLock> config;                       // aggConfigLock, configLock
    std::shared_ptr<IpcHandlerLock> ipc;                      // handlerLock
    std::shared_ptr<LocalCredentialsLock> local_credentials;  // localCredentialsLock
};

/** What the command bodies reach besides their arguments; tests replace the pieces. */
struct Environment {
    shell::Host* host = nullptr;
    /** The page bridge, for granting a portal's domain access. */
    shell::Bridge* bridge = nullptr;
    /** Runs an asynchronous command's task on the worker pool. */
    std::function<void(std::function<void()>)> run_async;
    /** The portal's reachability test of the address rules. */
    ReachabilityCheck check_reachable;
    /** The portal check of `validate_portal`. */
    std::function<tl::expected<bool, std::string>(std::string_view url)> check_portal;
    /** The sidecar probe of `get_tessary_cli_version`. */
    std::function<tessary::TessaryCliConfig()> probe_tessary_cli;
    /** Starts a program without waiting for it. */
    std::function<tl::expected<void, std::string>(const std::string& program, const std::vector<std::string>& args)>
        start_program;
    /** The connectivity check with its time limit per attempt; none counts as offline. */
    std::function<bool(std::chrono::milliseconds limit_per_attempt)> probe_connectivity;
    /** The texts of the window title and tray. */
    std::function<std::string(std::string_view key)> translate;
    /** Stops a profile's credential refresh watch; none when there are no watches. */
    std::function<void(const std::string& profile_name)> stop_refresh_watch;
    /** Ends the child processes and the process with the code (tests record the code instead). */
    std::function<void(int code)> exit_app_with_handle;
    /** What this instance's single-instance listener does with the commands it receives. */
    std::shared_ptr<protocol::CommandTarget> instance_target;

    /** The real services: worker pool supplied by the caller, everything else the program's own. */
    static Environment standard(std::function<void(std::function<void()>)> run_async);
};

// Texts of the handler and the bodies.
inline constexpr std::string_view INVALID_COMMAND = "Invalid Command";
inline constexpr std::string_view CONFIG_UNAVAILABLE = "Configuration temporarily unavailable, please try again";
inline constexpr std::string_view LOCAL_CREDENTIALS_FEATURE = "local-credentials";
/** The answer of `get_local_credentials` when no local profile's provider chain is held. */
inline constexpr std::string_view NO_LOCAL_CREDENTIALS = "Programming error: No local credentials selected";
/** Time allowed for one connection attempt of `check_network_status`. */
inline constexpr std::chrono::milliseconds NETWORK_STATUS_PROBE_LIMIT{2000};

}  // namespace varnhold::commands
