#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "commands/records.h"
#include "commands/state.h"
#include "utils/url.h"

// Sign-in: launching a portal for a profile and taking the credentials that the portal page delivers.
namespace varnhold::commands {

/** The credentials error's text for a local profile while local profiles are not enabled. */
inline constexpr std::string_view CREDENTIALS_NOT_LOADED = "the credential provider was not enabled";

/** Body of `launch_portal`: nothing on success, else the text the page receives. May end the process
 *  (through `env.exit_app`) when another instance already serves the profile. */
tl::expected<void, std::string> launch_portal(const LaunchPortalInput& input, const SharedState& state,
                                              const Environment& env);

/**
 * Moves the single-instance socket to `profile`: stops this instance's listener, offers the profile
 * to an instance that may already serve it (answering true when one took it), else starts listening.
 * The caller holds the configuration's write lock (`config`) and the handler's mutex.
 */
bool switch_instance_listener(protocol::IPCProtocolHandler& handler, const config::AggregateConfig& config,
                              const std::string& profile, std::shared_ptr<protocol::CommandTarget> target);

/** 64 characters drawn uniformly from ASCII letters and digits with the system's secure random source. */
std::string new_login_verifier();

/** The script that replaces the page with `url`; the address is a JSON string literal, never spliced source. */
std::string navigation_script(const utils::Url& url);

/** Replaces the main window's page with `url` without waiting for the main loop. */
void navigate_main_window(shell::Host& host, const utils::Url& url);

/** Body of `set_credentials`: the settings after the delivery, else the text the page receives. */
tl::expected<config::PortalDesktopConfig, std::string> set_credentials(const SetCredentialsInput& input,
                                                                       ConfigLock& lock, const Environment& env);

/** `portalUrl` without its leading "https://" prefixes and trailing slashes. */
std::string portal_display_name(std::string_view portal_url);

}  // namespace varnhold::commands
