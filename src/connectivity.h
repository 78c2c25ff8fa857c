#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "shell/host.h"
#include "ui.h"
#include "utils/rw_lock.h"

// The connectivity watch: every ten seconds, on the wall clock's seconds 0, 10, ..., 50, it tries
// a TCP connection to a public host. When the network goes away the main window's page is kept in
// `startUrl` and the offline page is shown; when it comes back the kept page is shown again and the
// title returns to the connection the instance had.
namespace varnhold::connectivity {

/** One host that the connectivity check connects to. */
struct ProbeHost {
    std::string host;
    std::uint16_t port = 80;
};

/** The public hosts of the check, in the order tried; `VARNHOLD_CONNECTIVITY_HOSTS` ("host:port,...")
 *  replaces them (the tests use loopback). */
std::vector<ProbeHost> default_probe_hosts();

/** Time allowed for one connection attempt of the watch (name resolution included). */
inline constexpr std::chrono::milliseconds WATCH_PROBE_LIMIT{5000};

/** Online when a connection to one of `hosts`, tried in order, opens within `limit_per_attempt`. */
bool is_online(const std::vector<ProbeHost>& hosts, std::chrono::milliseconds limit_per_attempt);

/** The connectivity check with its time limit per attempt; replaced in tests. */
using Probe = std::function<bool(std::chrono::milliseconds limit_per_attempt)>;

/** The check over the given hosts. */
Probe probe_of(std::vector<ProbeHost> hosts);

/** The wait from `now` until the next wall-clock second that is a multiple of ten (never zero). */
std::chrono::system_clock::duration time_to_next_tick(std::chrono::system_clock::time_point now);

/** The page shown while offline: the local pages' base address followed by "offline". */
std::string offline_page(const config::RuntimeConfig& runtime);

/** The script that makes the main window show `url` (passed as a JSON string literal). */
std::string navigation_script(const std::string& url);

/**
 * The state an offline instance returns to when the network comes back: connected to its profile
 * when that profile's credentials were delivered since start-up or the page's reset, else
 * disconnected. Never Online, which would leave the offline title in place.
 */
config::ConnectionState state_back_online(const config::RuntimeConfig& runtime);

enum class Change { None, WentOffline, CameOnline };

/** One tick of the watch: probe without a lock, then move the state and the page under the write
 *  lock, then show the new state. */
Change run_tick(shell::Host& host, utils::RwLock<config::AggregateConfig>& lock, const Probe& probe,
                const ui::Translate& translate);

/** What the watch runs on: the check, the texts, and the clock and sleep (virtual in tests). */
struct WatchOptions {
    /** Null: the public hosts. */
    Probe probe;
    ui::Translate translate;
    /** Null: the system clock. */
    std::function<std::chrono::system_clock::time_point()> now;
    /** Null: the calling thread sleeps. */
    std::function<void(std::chrono::system_clock::duration)> sleep;
    /** Asked before each wait; null runs for as long as the process lives. */
    std::function<bool()> keep_running;
};

/** The watch's loop on the calling thread; returns only when `keep_running` says so. */
void connectivity_watch(shell::Host& host, utils::RwLock<config::AggregateConfig>& lock, const WatchOptions& options);

/** Starts the watch on a thread of its own, which runs until the process ends. */
void start_connectivity_watch(shell::Host& host, std::shared_ptr<utils::RwLock<config::AggregateConfig>> lock,
                              WatchOptions options);

}  // namespace varnhold::connectivity
