#pragma once

// One value with an expiry behind an asynchronous reader-writer lock. The value counts as expired a
// buffer time before its real expiry; a reader that finds it expired clears it, and concurrent
// callers that find the cache empty share one load (the once-cell lets one loader run at a time, and
// a failed load leaves the cell empty for the next caller). Copies of a cache share the value.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/sync/once_cell.h"
#include "qel_wrenfold_async/sync/rwlock.h"
#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::expiring_cache {

using qel_wrenfold_async::Duration;
using qel_wrenfold_async::SystemTime;
using qel_wrenfold_async::Task;

inline constexpr std::string_view TARGET = "qel_wrenfold_runtime::expiring_cache";

/** Whether a value expiring at `expiry` counts as expired at `now`: at or after expiry minus the buffer. */
inline bool is_expired(SystemTime expiry, Duration buffer_time, SystemTime now) noexcept {
    return now >= expiry - buffer_time;
}

template <class T, class E>
class ExpiringCache final {
public:
    using Entry = std::pair<T, SystemTime>;

    explicit ExpiringCache(Duration buffer_time)
        : m_value(std::make_shared<qel_wrenfold_async::sync::RwLock<Cell>>(std::make_unique<OnceCell>())),
          m_buffer_time(buffer_time) {}

    Duration buffer_time() const noexcept { return m_buffer_time; }

    /** A copy of the held value while it is fresh at `now`; an expired value is removed. */
    Task<std::optional<T>> cached_or_clear(SystemTime now) const {
        std::shared_ptr<qel_wrenfold_async::sync::RwLock<Cell>> value = m_value;
        const Duration buffer = m_buffer_time;
        {
            auto guard = co_await value->read();
            if (const Entry* entry = (*guard)->get()) {
                if (!is_expired(entry->second, buffer, now)) co_return entry->first;
                log_expired(entry->second, now);
            }
        }
        auto guard = co_await value->write();
        // A value stored by another caller in between passes the test and stays.
        if (const Entry* entry = (*guard)->get(); entry != nullptr && is_expired(entry->second, buffer, now)) {
            *guard = std::make_unique<OnceCell>();
        }
        co_return std::nullopt;
    }

    /**
     * A copy of the held value, or the result of `loader` (a callable returning
     * Task<tl::expected<Entry, E>>), run by one caller at a time. The expiry is not tested here.
     */
    template <class Loader>
    Task<tl::expected<T, E>> get_or_load(Loader loader) const {
        std::shared_ptr<qel_wrenfold_async::sync::RwLock<Cell>> value = m_value;
        auto guard = co_await value->read();
        OnceCell& cell = **guard;
        auto loaded = cell.get_or_try_init(std::move(loader));
        tl::expected<const Entry*, E> entry = co_await std::move(loaded);
        if (!entry) co_return tl::unexpected(std::move(entry.error()));
        co_return (*entry)->first;
    }

    /**
     * "ExpiringCache { buffer_time: .., value: RwLock { data: .., poisoned: false }, _phantom: .. }":
     * the held entry (value and expiry) or None; "<locked>" while a writer holds the lock, for a
     * rendering never waits.
     */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const {
        namespace fmt = qel_wrenfold_types::fmt;
        return f.debug_struct("ExpiringCache")
            .field("buffer_time", m_buffer_time)
            .field_with("value",
                        [&](fmt::Formatter& g) {
                            auto guard = m_value->try_read();
                            return fmt::write_lock(g, "RwLock", !guard, false, [&](fmt::Formatter& h) {
                                const Entry* entry = (**guard)->get();
                                if (entry == nullptr) return h.write_str("None");
                                return h.debug_tuple("Some").field(*entry).finish();
                            });
                        })
            .field("_phantom", fmt::PhantomData{})
            .finish();
    }

private:
    using OnceCell = qel_wrenfold_async::sync::OnceCell<Entry>;
    // The once-cell itself cannot move, so clearing swaps in a fresh one.
    using Cell = std::unique_ptr<OnceCell>;

    static void log_expired(SystemTime expiry, SystemTime now) {
        namespace tracing = qel_wrenfold_types::tracing;
        tracing::Field delta =
            now >= expiry ? tracing::debug("delta", std::chrono::duration_cast<Duration>(now - expiry))
                          : tracing::text("delta", "Err(SystemTimeError(" +
                                                       qel_wrenfold_types::fmt::debug_string(
                                                           std::chrono::duration_cast<Duration>(expiry - now)) +
                                                       "))");
        QEL_DEBUG(TARGET, "An item existed but it expired.", tracing::debug("expiry", expiry), std::move(delta));
    }

    std::shared_ptr<qel_wrenfold_async::sync::RwLock<Cell>> m_value;
    Duration m_buffer_time;
};

}  // namespace qel_wrenfold_runtime::expiring_cache
