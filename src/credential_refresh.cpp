/*
 * Keeps one background thread per profile that wakes every REFRESH_CHECK_PERIOD, reads that
 * profile's credentials file and emits CREDENTIAL_REFRESH_EVENT to all pages when the credentials
 * are near expiry, or missing for the active profile. A process-wide Registry maps profile names
 * to Watch records and holds the active profile name under one mutex, and the shared RefreshClock
 * under another. Starting a watch for a profile first stops and joins the old one. Stopping sets
 * the watch's flag, wakes its clock and joins its thread outside the registry lock.
 */
#include "credential_refresh.h"

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "credentials.h"
#include "logging.h"

namespace varnhold::commands {

namespace {

constexpr std::string_view REFRESH_LOG_TARGET = "varnhold::commands";

// One running watch: its thread and the flag that stops it.
struct Watch {
    // Set only by cancel; the sleeping thread's predicate reads it.
    std::atomic<bool> cancelled{false};
    // The clock in force when the watch started; a later set_refresh_clock does not affect a
    // running watch.
    std::shared_ptr<RefreshClock> clock;
    std::thread thread;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Watch>> watches;
    // Guarded by `mutex`, like `watches`; an empty value means no profile is active.
    std::string active_profile;
    std::mutex clock_mutex;
    // Guarded by its own mutex, so swapping clocks never waits on watch registration.
    std::shared_ptr<RefreshClock> clock = std::make_shared<SystemRefreshClock>();
};

// Lives until the process ends: watch threads may still be running when static destructors would run.
Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

void run_refresh_watch(std::shared_ptr<Watch> watch, std::string profile_name, std::filesystem::path cache_dir,
                       shell::Host* host) {
    // `host` is a raw pointer, so the Host must outlive every watch until it is stopped.
    while (watch->clock->sleep_for(REFRESH_CHECK_PERIOD, watch->cancelled)) {
        // A cancellation that lands after the sleep answered still stops the watch before it reads
        // the file.
        if (watch->cancelled) return;
        // The active flag is asked fresh on each check, so a sign-in to another profile takes
        // effect at that profile's next wake.
        check_credentials_refresh(profile_name, cache_dir, *host, watch->clock->now(),
                                  is_active_refresh_profile(profile_name));
    }
}

void cancel(const std::shared_ptr<Watch>& watch) {
    // The flag is set before the wake, so a woken sleeper's predicate already sees it.
    watch->cancelled = true;
    watch->clock->wake();
}

}  // namespace

bool SystemRefreshClock::sleep_for(std::chrono::seconds period, const std::atomic<bool>& cancelled) {
    std::unique_lock lock(m_mutex);
    // All watches share one clock, and notify_all wakes every sleeper. Those whose own flag is
    // clear go back to sleep, because the predicate form of wait_for keeps waiting until the
    // deadline. Timeout with the flag clear answers true (check again); a set flag answers false.
    return !m_cv.wait_for(lock, period, [&] { return cancelled.load(); });
}

void SystemRefreshClock::wake() {
    // Taking the mutex orders the wake after a sleeper's check of the flag.
    std::lock_guard lock(m_mutex);
    m_cv.notify_all();
}

std::shared_ptr<RefreshClock> refresh_clock() {
    auto& r = registry();
    std::lock_guard lock(r.clock_mutex);
    return r.clock;
}

void set_refresh_clock(std::shared_ptr<RefreshClock> clock) {
    auto& r = registry();
    std::lock_guard lock(r.clock_mutex);
    // Passing null restores a SystemRefreshClock.
    r.clock = clock ? std::move(clock) : std::make_shared<SystemRefreshClock>();
}

void set_active_refresh_profile(const std::string& profile_name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.active_profile = profile_name;
}

bool is_active_refresh_profile(const std::string& profile_name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The empty check means an empty profile name is never active, even before any profile is set.
    return !r.active_profile.empty() && r.active_profile == profile_name;
}

void check_credentials_refresh(const std::string& profile_name, const std::filesystem::path& cache_dir,
                               shell::Host& host, utils::UtcDateTime now, bool active_profile) {
    // The lines name the profile only: neither the error nor any part of the credentials.
    logging::info(REFRESH_LOG_TARGET, "Checking for credential refresh for profile " + profile_name);
    auto emit_refresh = [&] {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["profile"] = profile_name;
        host.emit_to_all(std::string(CREDENTIAL_REFRESH_EVENT),
                         payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    };
    const auto stored = credentials::read_credentials_file(cache_dir, profile_name);
    // Only an unreadable file can trigger a refresh, and only for the active profile. For any
    // other profile a missing file just means no sign-in, so nothing is emitted.
    if (!stored && stored.error() == credentials::ReadFailure::Unreadable) {
        logging::error(REFRESH_LOG_TARGET, "Failed to read credentials file for profile " + profile_name);
        if (active_profile) {
            logging::info(REFRESH_LOG_TARGET,
                          "Credentials for profile " + profile_name + " are gone, triggering refresh");
            emit_refresh();
        }
        return;
    }
    // A malformed file is logged but never triggers a refresh.
    if (!stored) {
        logging::error(REFRESH_LOG_TARGET, "Failed to parse credentials for profile " + profile_name);
        return;
    }
    // Strictly greater: with expiry at 12:10:00, a check at 12:00:01 emits, while one at exactly
    // 12:00:00 does not and the next check at 12:05:00 does.
    if (now.plus_seconds(REFRESH_THRESHOLD_SECONDS) > stored->expiration) {
        logging::info(REFRESH_LOG_TARGET,
                      "Credentials for profile " + profile_name + " expire soon, triggering refresh");
        emit_refresh();
    }
}

void start_refresh_watch(const std::string& profile_name, const std::filesystem::path& cache_dir, shell::Host& host) {
    // Joins any earlier watch of this profile before the new thread is made.
    stop_refresh_watch(profile_name);
    auto watch = std::make_shared<Watch>();
    watch->clock = refresh_clock();
    // The thread starts before it is registered; it first sleeps a full period, so it cannot check
    // before its registration.
    watch->thread = std::thread(run_refresh_watch, watch, profile_name, cache_dir, &host);
    auto& r = registry();
    std::shared_ptr<Watch> replaced;
    {
        std::lock_guard lock(r.mutex);
        auto& slot = r.watches[profile_name];
        // The slot is taken under the lock, but the old occupant is cancelled and joined only
        // after the lock is released.
        replaced = std::exchange(slot, watch);
    }
    // Two starts racing for one profile: the one that lost its place stops too.
    if (replaced) {
        cancel(replaced);
        replaced->thread.join();
    }
}

void stop_refresh_watch(const std::string& profile_name) {
    auto& r = registry();
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(r.mutex);
        const auto it = r.watches.find(profile_name);
        if (it == r.watches.end()) return;
        watch = std::move(it->second);
        r.watches.erase(it);
        // Cancelled while still under the lock, so no other caller can reach this watch after it
        // leaves the map.
        cancel(watch);
    }
    // Joined outside the registry's lock; the thread takes no lock of its callers, so this ends
    // within one check.
    watch->thread.join();
}

std::size_t refresh_watch_count() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.watches.size();
}

}  // namespace varnhold::commands
