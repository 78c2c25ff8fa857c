#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The process-wide telemetry state. Nothing leaves the process: there is no transport and no
// worker, so every entry point returns at once. Callers take the lock with `telemetry_handle` and
// hold it for one entry point only.
namespace varnhold::telemetry {

struct TelemetryState {
    std::string user_type = "customers";
    std::string installation_id = "00000000-0000-0000-0000-000000000000";
    std::string app_version = "0.0.0";
    bool enabled = true;
};

/** One error record; built and dropped. */
struct ErrorEventInternal {
    std::string type;  // "error" when the caller gives none
    std::string message;
    std::string version = "1.0.0";
};

/**
 * The state's lock, which the exit paths may give up on after a while. A flag under a mutex and a
 * condition variable rather than std::timed_mutex: ThreadSanitizer as g++ 12 ships it does not see
 * a timed mutex being taken, and would report each release as that of a free lock.
 */
class TelemetryLock final {
public:
    void lock();
    void unlock();
    /** Takes the lock, waiting at most `wait` for another holder to release it; false if not taken. */
    bool try_lock_for(std::chrono::milliseconds wait);

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
};

/** The locked state; the lock is released when the handle goes. */
class TelemetryHandle final {
public:
    TelemetryHandle(std::unique_lock<TelemetryLock> lock, TelemetryState& state)
        : m_lock(std::move(lock)), m_state(&state) {}
    TelemetryState& operator*() const { return *m_state; }
    TelemetryState* operator->() const { return m_state; }

private:
    std::unique_lock<TelemetryLock> m_lock;
    TelemetryState* m_state;
};

/** Creates the state with its defaults on first use and takes its lock. */
TelemetryHandle telemetry_handle();
/** As `telemetry_handle`, giving up after `wait`: for the exit and fatal paths, which must not hang. */
std::optional<TelemetryHandle> try_telemetry_handle(std::chrono::milliseconds wait);

std::string telemetry_user_type(const TelemetryState& state);
/** Stores the application version and the installation id; the setting has no effect here. */
void configure_telemetry(TelemetryState& state, std::string_view app_version, std::string_view installation_id,
                         bool enable_telemetry);
/** Builds an error record (type "error" when none is given); it is neither kept nor sent. */
ErrorEventInternal record_error_event(TelemetryState& state, std::string_view message,
                                      std::optional<std::string_view> type);
/** Prepares the (empty) start-up attributes; no effect. */
void serialize_startup_attributes(TelemetryState& state);
/** The `enableTelemetry` setting changed. */
void set_telemetry_enabled(TelemetryState& state, bool enabled);
/** Called on every exit path; no worker runs, so it returns at once. */
void shutdown_telemetry(TelemetryState& state);

}  // namespace varnhold::telemetry
