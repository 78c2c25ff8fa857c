#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/exit_utilities.h"

namespace varnhold::utils {

/**
 * A writer-preferring reader-writer lock over a value.
 *
 * Readers share the value, a writer has it alone. A writer that waits blocks every new reader, so
 * readers cannot starve it; `try_read` fails at once while a writer holds the lock or waits for it,
 * which lets a caller that must not wait answer "try again" instead. std::shared_mutex promises none
 * of this, hence the hand-made lock.
 *
 * A writer that leaves its guard while an exception unwinds marks the lock poisoned: the value may
 * be half changed. Later `try_read` calls fail; `read` and `write` end the program, since going on
 * would act on a broken value.
 */
template <class T>
class RwLock final {
public:
    template <class... Args>
    explicit RwLock(Args&&... args) : m_value(std::forward<Args>(args)...) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    class ReadGuard final {
    public:
        ReadGuard(ReadGuard&& other) noexcept : m_lock(std::exchange(other.m_lock, nullptr)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (m_lock != nullptr) m_lock->unlock_shared();
        }
        const T& operator*() const { return m_lock->m_value; }
        const T* operator->() const { return &m_lock->m_value; }

    private:
        friend class RwLock;
        explicit ReadGuard(RwLock* lock) : m_lock(lock) {}
        RwLock* m_lock;
    };

    class WriteGuard final {
    public:
        WriteGuard(WriteGuard&& other) noexcept
            : m_lock(std::exchange(other.m_lock, nullptr)), m_exceptions(other.m_exceptions) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (m_lock != nullptr) m_lock->unlock(std::uncaught_exceptions() > m_exceptions);
        }
        T& operator*() const { return m_lock->m_value; }
        T* operator->() const { return &m_lock->m_value; }

    private:
        friend class RwLock;
        explicit WriteGuard(RwLock* lock) : m_lock(lock), m_exceptions(std::uncaught_exceptions()) {}
        RwLock* m_lock;
        int m_exceptions;
    };

    /** Shared access; waits while a writer holds the lock or waits for it. */
    ReadGuard read() {
        std::unique_lock lock(m_mutex);
        m_readers_cv.wait(lock, [&] { return !m_writer && m_waiting_writers == 0; });
        check_not_poisoned();
        ++m_readers;
        return ReadGuard(this);
    }

    /** Shared access without waiting: none while a writer holds or awaits the lock, or it is poisoned. */
    std::optional<ReadGuard> try_read() {
        std::lock_guard lock(m_mutex);
        if (m_writer || m_waiting_writers != 0 || m_poisoned) return std::nullopt;
        ++m_readers;
        return ReadGuard(this);
    }

    /** Exclusive access; waits for the readers and the writer before it. */
    WriteGuard write() {
        std::unique_lock lock(m_mutex);
        ++m_waiting_writers;
        m_writers_cv.wait(lock, [&] { return !m_writer && m_readers == 0; });
        --m_waiting_writers;
        check_not_poisoned();
        m_writer = true;
        return WriteGuard(this);
    }

    /** For tests: how many writers wait. */
    std::size_t waiting_writers() const {
        std::lock_guard lock(m_mutex);
        return m_waiting_writers;
    }
    bool is_poisoned() const {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }

private:
    void check_not_poisoned() const {
        if (m_poisoned) fatal_error("a lock was left poisoned by a thread that failed while holding it");
    }

    void unlock_shared() {
        std::lock_guard lock(m_mutex);
        if (--m_readers == 0 && m_waiting_writers != 0) m_writers_cv.notify_one();
    }

    void unlock(bool poison) {
        {
            std::lock_guard lock(m_mutex);
            m_writer = false;
            m_poisoned = m_poisoned || poison;
        }
        // Writers first: a waiting writer keeps the readers out anyway.
        m_writers_cv.notify_one();
        m_readers_cv.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_readers_cv;
    std::condition_variable m_writers_cv;
    std::size_t m_readers = 0;
    std::size_t m_waiting_writers = 0;
    bool m_writer = false;
    bool m_poisoned = false;
    T m_value;
};

}  // namespace varnhold::utils
