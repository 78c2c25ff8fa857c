/*
 * Holds one process-wide TelemetryState behind a hand-made lock and hands it out through
 * TelemetryHandle, which keeps the lock for its lifetime; the entry points only store settings or
 * build values.
 */
#include "telemetry.h"

namespace varnhold::telemetry {

namespace {

struct Global {
    TelemetryLock lock;
    TelemetryState state;
};

Global& global() {
    // Created on first use, race-free, and never destroyed: exit paths may still need it.
    static Global* g = new Global();
    return *g;
}

}  // namespace

void TelemetryLock::lock() {
    std::unique_lock guard(m_mutex);
    // Waits until no holder remains; the predicate guards against spurious wakeups.
    m_released.wait(guard, [this] { return !m_held; });
    m_held = true;
}

void TelemetryLock::unlock() {
    {
        const std::lock_guard guard(m_mutex);
        m_held = false;
    }
    // Notified after the mutex is released; one waiter is enough, since only one can take the
    // flag.
    m_released.notify_one();
}

bool TelemetryLock::try_lock_for(std::chrono::milliseconds wait) {
    std::unique_lock guard(m_mutex);
    // wait_for with a predicate returns the predicate's final value, so false here means the lock
    // was still held when `wait` ran out.
    if (!m_released.wait_for(guard, wait, [this] { return !m_held; })) return false;
    m_held = true;
    return true;
}

TelemetryHandle telemetry_handle() {
    Global& g = global();
    return TelemetryHandle(std::unique_lock(g.lock), g.state);
}

std::optional<TelemetryHandle> try_telemetry_handle(std::chrono::milliseconds wait) {
    Global& g = global();
    // Deferred so that unique_lock's try_lock_for calls TelemetryLock::try_lock_for, and the
    // handle owns the lock only when it was taken.
    std::unique_lock lock(g.lock, std::defer_lock);
    if (!lock.try_lock_for(wait)) return std::nullopt;
    return TelemetryHandle(std::move(lock), g.state);
}

std::string telemetry_user_type(const TelemetryState& state) { return state.user_type; }

void configure_telemetry(TelemetryState& state, std::string_view app_version, std::string_view installation_id, bool) {
    state.app_version = std::string(app_version);
    state.installation_id = std::string(installation_id);
}

ErrorEventInternal record_error_event(TelemetryState&, std::string_view message, std::optional<std::string_view> type) {
    return ErrorEventInternal{std::string(type.value_or("error")), std::string(message)};
}

void serialize_startup_attributes(TelemetryState&) {}

void set_telemetry_enabled(TelemetryState& state, bool enabled) { state.enabled = enabled; }

void shutdown_telemetry(TelemetryState&) {}

}  // namespace varnhold::telemetry
