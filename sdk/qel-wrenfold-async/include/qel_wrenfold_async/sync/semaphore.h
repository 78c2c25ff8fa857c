#pragma once

// A fair (first come, first served) counting semaphore whose waits are cancellation-safe: a
// cancelled waiter leaves the queue without taking anything, and whoever queued behind it is
// served at once if the permits it was waiting for are there. The mutex and the reader-writer lock
// are built on it.
//
// A coroutine waits on the executor it runs on and is resumed there; cancel it from that executor
// (its strand), as with any Asio operation. Destroy a primitive before the run loop of any coroutine
// still waiting on it (the waiter is resumed with operation_aborted through that loop).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "qel_wrenfold_async/task.h"

namespace qel_wrenfold_async::sync {

namespace detail {
class SemaphoreCore;
}

/** Permits taken from a semaphore; given back when the permit is released or destroyed. */
class SemaphorePermit final {
public:
    SemaphorePermit() noexcept = default;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core, std::uint64_t count) noexcept
        : m_core(std::move(core)), m_count(count) {}
    SemaphorePermit(SemaphorePermit&& other) noexcept
        : m_core(std::move(other.m_core)), m_count(std::exchange(other.m_count, 0)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    ~SemaphorePermit() { release(); }

    std::uint64_t count() const noexcept { return m_count; }
    bool holds() const noexcept { return m_core != nullptr && m_count > 0; }
    /** Gives the permits back now. */
    void release() noexcept;
    /** Keeps the permits taken for good (the semaphore shrinks). */
    void forget() noexcept;

private:
    std::shared_ptr<detail::SemaphoreCore> m_core;
    std::uint64_t m_count = 0;
};

class Semaphore final {
public:
    /** The largest number of permits a semaphore can hold. */
    static constexpr std::uint64_t MAX_PERMITS = std::uint64_t{1} << 61;

    explicit Semaphore(std::uint64_t permits);
    /** Waiters still queued are resumed with operation_aborted. */
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    /** Waits, in arrival order, until `count` permits can be taken. */
    Task<SemaphorePermit> acquire(std::uint64_t count = 1);
    /** Takes `count` permits only if they are free and nobody is queued. */
    std::optional<SemaphorePermit> try_acquire(std::uint64_t count = 1);
    /** Adds permits (beyond MAX_PERMITS is fatal). */
    void add_permits(std::uint64_t count);

    std::uint64_t available_permits() const;
    /** Coroutines queued right now. */
    std::size_t waiter_count() const;

private:
    std::shared_ptr<detail::SemaphoreCore> m_core;
};

}  // namespace qel_wrenfold_async::sync
