#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "shell/host.h"
#include "utils/date_time.h"

// The credential refresh watch: while the program runs, one background thread per signed-in
// profile looks at the profile's stored credentials every five minutes and asks the pages for new
// ones ("credential-refresh-needed") while fewer than ten minutes of validity remain.
namespace varnhold::commands {

inline constexpr std::chrono::seconds REFRESH_CHECK_PERIOD{300};
inline constexpr std::int64_t REFRESH_THRESHOLD_SECONDS = 600;
inline constexpr std::string_view CREDENTIAL_REFRESH_EVENT = "credential-refresh-needed";

/** The time source and the sleep of the watches; tests drive a manual one. */
class RefreshClock {
public:
    virtual ~RefreshClock() = default;
    virtual utils::UtcDateTime now() = 0;
    /** Waits `period`; answers false, early, once `cancelled` is set and `wake` has been called. */
    virtual bool sleep_for(std::chrono::seconds period, const std::atomic<bool>& cancelled) = 0;
    /** Wakes every sleeper so that it sees a cancellation. */
    virtual void wake() = 0;
};

/** The system clock with a condition-variable sleep. */
class SystemRefreshClock final : public RefreshClock {
public:
    utils::UtcDateTime now() override { return utils::UtcDateTime::now(); }
    bool sleep_for(std::chrono::seconds period, const std::atomic<bool>& cancelled) override;
    void wake() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

/** The process's clock for watches (a SystemRefreshClock until replaced). */
std::shared_ptr<RefreshClock> refresh_clock();
/** Replaces the clock for watches started afterwards (tests). */
void set_refresh_clock(std::shared_ptr<RefreshClock> clock);

/** Replaces the profile's watch by a new one that reads its file in `cache_dir` and emits through `host`. */
void start_refresh_watch(const std::string& profile_name, const std::filesystem::path& cache_dir, shell::Host& host);
/** Stops and forgets the profile's watch; nothing happens when it has none. */
void stop_refresh_watch(const std::string& profile_name);
/** How many watches are registered (tests). */
std::size_t refresh_watch_count();

/**
 * Names the profile whose credentials this instance holds now (the one signed in last). A missing
 * or unreadable credentials file of that profile asks for new credentials, as expiring ones do:
 * the CLI tools would fail while the window looked signed in.
 */
void set_active_refresh_profile(const std::string& profile_name);
/** Whether `profile_name` is the one named last by `set_active_refresh_profile`. */
bool is_active_refresh_profile(const std::string& profile_name);

/**
 * One check of a watch: reads the file and emits the event when the credentials expire soon, or,
 * for the active profile, when the file is missing or unreadable.
 */
void check_credentials_refresh(const std::string& profile_name, const std::filesystem::path& cache_dir,
                               shell::Host& host, utils::UtcDateTime now, bool active_profile = false);

}  // namespace varnhold::commands
