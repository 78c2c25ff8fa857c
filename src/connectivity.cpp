/*
 * Runs a background watch that probes the network every ten wall-clock seconds and switches the
 * main window between its page and the offline page. Each tick in run_tick probes and reads the
 * window's address without the config lock, then moves `connection_state` and `start_url` under
 * the write lock and asks the host to navigate. After a change it posts the connection UI under a
 * read lock. Tests can replace the probe, clock, sleep and loop condition through WatchOptions, or
 * point the default probe at other hosts through an environment variable.
 */
#include "connectivity.h"
#include "utils/text.h"
#include "utils/dirs.h"

#include <charconv>

#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "logging.h"
#include "utils/dirs.h"
#include "utils/net.h"
#include "utils/text.h"

namespace varnhold::connectivity {

namespace {

constexpr std::string_view LOG_TARGET = "varnhold::connectivity";

// Falls back to "/" when no desktop base address is configured, so the offline page becomes
// "/offline".
std::string base_url(const config::RuntimeConfig& runtime) { return runtime.desktop_base_url.value_or("/"); }

// Navigation runs as a script in the main window; the callback only logs a failure, and the tick's
// state change stands either way.
void show_page(shell::Host& host, const std::string& url) {
    // Handing the script over is all: the watch does not wait for the page to load.
    host.evaluate_script(std::string(ui::MAIN_WINDOW), navigation_script(url),
                         [url](const tl::expected<std::string, std::string>& done) {
                             if (!done) logging::error(LOG_TARGET, "Could not show " + url + " - " + done.error());
                         });
}

}  // namespace

std::vector<ProbeHost> default_probe_hosts() {
    // VARNHOLD_CONNECTIVITY_HOSTS ("host:port,host:port") replaces the public hosts: the tests point
    // the check at loopback so that no run of them ever reaches out of the machine.
    if (auto configured = utils::env_utf8("VARNHOLD_CONNECTIVITY_HOSTS")) {
        std::vector<ProbeHost> hosts;
        for (const std::string& entry : utils::split_any(*configured, ",")) {
            // The last colon splits host from port, so any earlier colons stay in the host part.
            const auto colon = entry.rfind(':');
            if (colon == std::string::npos) continue;
            unsigned port = 0;
            const auto [end, ec] = std::from_chars(entry.data() + colon + 1, entry.data() + entry.size(), port);
            // The port must be the whole rest of the entry and within 1..65535. "localhost:8080"
            // is kept; "localhost:0", "localhost:80x" and "localhost" are skipped.
            if (ec != std::errc() || end != entry.data() + entry.size() || port == 0 || port > 65535) continue;
            hosts.push_back({entry.substr(0, colon), static_cast<std::uint16_t>(port)});
        }
        // If every entry is skipped, the list is empty and is_online always answers false, so the
        // watch reports offline.
        return hosts;
    }
    return {{"example.com", 80}, {"example.net", 80}};
}

bool is_online(const std::vector<ProbeHost>& hosts, std::chrono::milliseconds limit_per_attempt) {
    // Hosts are tried one after another and the first success ends the check. With the two default
    // hosts and WATCH_PROBE_LIMIT, a failing check can take about ten seconds.
    for (const ProbeHost& target : hosts)
        if (utils::tcp_connects(target.host, target.port, limit_per_attempt)) return true;
    return false;
}

Probe probe_of(std::vector<ProbeHost> hosts) {
    // The hosts are moved into the lambda, so the Probe owns its list.
    return [hosts = std::move(hosts)](std::chrono::milliseconds limit) { return is_online(hosts, limit); };
}

std::chrono::system_clock::duration time_to_next_tick(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Minutes are whole multiples of ten seconds, so the boundaries of the minute are those of the epoch.
    const auto since_epoch = now.time_since_epoch();
    const auto period = duration_cast<system_clock::duration>(seconds(10));
    // Example: 123.4 s since the epoch gives 12 whole periods, so next is 130 s and the wait is
    // 6.6 s. Exactly 120 s gives 130 s, a full 10 s wait, which is why the result is never zero.
    const auto next = (since_epoch / period + 1) * period;
    return next - since_epoch;
}

std::string offline_page(const config::RuntimeConfig& runtime) { return base_url(runtime) + "offline"; }

std::string navigation_script(const std::string& url) {
    // A JSON string is a valid JavaScript string literal: the address cannot end the literal early.
    const std::string literal = nlohmann::json(url).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // `replace` stores the address in the page's history slot instead of adding an entry.
    return "window.location.replace(" + literal + ")";
}

config::ConnectionState state_back_online(const config::RuntimeConfig& runtime) {
    // Both conditions are needed: a profile name without delivered credentials still returns to
    // Disconnected.
    if (runtime.has_written_profile_to_qel_config && !runtime.profile_name.empty())
        return config::connection::Connected{runtime.profile_name};
    return config::connection::Disconnected{};
}

Change run_tick(shell::Host& host, utils::RwLock<config::AggregateConfig>& lock, const Probe& probe,
                const ui::Translate& translate) {
    const std::string main(ui::MAIN_WINDOW);
    // The probe and the address read run without any lock: both may take a while.
    const bool online = probe(WATCH_PROBE_LIMIT);
    std::optional<std::string> shown;
    // The address is read only when the probe failed, since only the going-offline branch keeps
    // it.
    if (!online) shown = host.current_url(main);

    Change change = Change::None;
    {
        auto config = lock.write();
        auto& runtime = config->runtime;
        // Only two transitions act: Offline with a working probe, and any other state with a
        // failing one. Staying offline or staying online leaves the config and the page untouched.
        const bool offline = std::holds_alternative<config::connection::Offline>(runtime.connection_state);
        if (offline && online) {
            // If no page was kept, for example because its address could not be read, the window
            // returns to the base address.
            const std::string target = runtime.start_url.value_or(base_url(runtime));
            runtime.connection_state = state_back_online(runtime);
            // Cleared so that a later offline spell keeps a fresh address instead of this one.
            runtime.start_url.reset();
            show_page(host, target);
            change = Change::CameOnline;
        } else if (!offline && !online) {
            if (!shown) logging::warn(LOG_TARGET, "The main window's address could not be read; it is not kept");
            // An empty `shown` is stored as well, so coming back uses the base address.
            runtime.start_url = shown;
            runtime.connection_state = config::connection::Offline{};
            show_page(host, offline_page(runtime));
            change = Change::WentOffline;
        }
    }
    // The UI is posted after the write lock is released, under a read lock, so it sees the state
    // just written.
    if (change != Change::None) {
        auto config = lock.read();
        ui::post_connection_ui(host, config->runtime, translate);
    }
    return change;
}

void connectivity_watch(shell::Host& host, utils::RwLock<config::AggregateConfig>& lock, const WatchOptions& options) {
    // A null probe in the options means the public or environment-configured hosts, resolved once
    // when the watch starts.
    const Probe probe = options.probe ? options.probe : probe_of(default_probe_hosts());
    auto now = [&] { return options.now ? options.now() : std::chrono::system_clock::now(); };
    // keep_running is asked before each wait, so a false answer ends the loop without another
    // tick.
    while (!options.keep_running || options.keep_running()) {
        // Counted from after the last tick's work: a boundary that passed meanwhile is not made up.
        const auto wait = time_to_next_tick(now());
        if (options.sleep)
            options.sleep(wait);
        else
            std::this_thread::sleep_for(wait);
        run_tick(host, lock, probe, options.translate);
    }
}

void start_connectivity_watch(shell::Host& host, std::shared_ptr<utils::RwLock<config::AggregateConfig>> lock,
                              WatchOptions options) {
    try {
        // `host` is captured by reference and must outlive the process. The shared_ptr copy keeps
        // the lock alive for the detached thread.
        std::thread([&host, lock = std::move(lock), options = std::move(options)] {
            connectivity_watch(host, *lock, options);
        }).detach();
    } catch (const std::system_error& e) {
        // A failure to create the thread is only logged; the program goes on without a watch.
        logging::error(LOG_TARGET, std::string("The connectivity watch could not start - ") + e.what());
    }
}

}  // namespace varnhold::connectivity
