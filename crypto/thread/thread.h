#pragma once

// Once-guards, reader-writer locks, saturating reference counts and per-thread slots: the few
// concurrency primitives of the library. Lock and once failures mean a broken system, never bad
// input, so they end the process instead of reporting.

#include <pthread.h>

#include <cstdint>

namespace qel::lc {

/** A run-once guard; initialise statically with QEL_LC_ONCE_INIT. */
using once_guard = pthread_once_t;
#define QEL_LC_ONCE_INIT PTHREAD_ONCE_INIT

/** Runs `init` exactly once per guard; when this returns, `init` has completed. */
void crypto_run_once(once_guard* guard, void (*init)());

/**
 * A reader-writer lock embedded in an object, set up when the object is created. A lock that the
 * library's fork handlers held across a fork is replaced in the child (see rwlock_at_fork).
 */
struct rwlock {
    pthread_rwlock_t own;
    pthread_rwlock_t* replacement;  // the lock in use since a fork, or NULL while `own` is
};

void rwlock_init(rwlock* lock);
void rwlock_read_lock(rwlock* lock);
void rwlock_write_lock(rwlock* lock);
void rwlock_read_unlock(rwlock* lock);
void rwlock_write_unlock(rwlock* lock);
/** Destroys an object's lock; the system's answer is ignored. */
void rwlock_destroy(rwlock* lock);

/** A process-global reader-writer lock; initialise statically with QEL_LC_STATIC_RWLOCK_INIT. */
struct static_rwlock {
    rwlock lock;
};
#define QEL_LC_STATIC_RWLOCK_INIT               \
    {                                           \
        { PTHREAD_RWLOCK_INITIALIZER, nullptr } \
    }

void static_rwlock_read_lock(static_rwlock* lock);
void static_rwlock_write_lock(static_rwlock* lock);
void static_rwlock_read_unlock(static_rwlock* lock);
void static_rwlock_write_unlock(static_rwlock* lock);

/** The moments of a fork at which the library makes its locks safe for both processes. */
enum class fork_phase : int {
    prepare,  // before the fork: take the lock, so that no other thread holds it across the fork
    parent,   // after the fork, in the parent: release it
    child,    // after the fork, in the child: leave the held lock and carry on with a new one
};

/**
 * Takes `lock` for writing before a fork; after it, releases it in the parent and replaces it in
 * the child. The child's only thread is the one that took the lock, but the system's lock knows
 * its writer by thread id, which the child's thread does not share: an unlock there counts as a
 * reader's and leaves the lock held, and setting up a held lock anew is undefined. So the child
 * leaves the held lock untouched and uses a new one from then on.
 */
void rwlock_at_fork(rwlock* lock, fork_phase phase);

/** A reference count; changed only by atomic compare-and-exchange. */
using refcount_t = std::uint32_t;

/** A count at this value is saturated: it never changes again and its object is never freed. */
inline constexpr refcount_t REFCOUNT_SATURATED = 0xffffffffU;

/** Adds one reference unless the count is saturated. */
void refcount_increment(refcount_t* count);

/**
 * Drops one reference. Returns 1 when the count reached 0 (the caller frees the object), else 0.
 * Releasing a count that is already 0 ends the process.
 */
int refcount_decrement_is_zero(refcount_t* count);

/** The per-thread slots and what each one holds. */
enum thread_slot : int {
    THREAD_SLOT_ERR = 0,
    THREAD_SLOT_RAND = 5,
    THREAD_SLOT_COUNT = 8,
};

using thread_slot_destructor = void (*)(void*);

/** The calling thread's value in `slot` (0-7), or NULL. */
void* thread_slot_get(int slot);

/**
 * Stores `value` in the calling thread's `slot`, with `destructor` run on it when the thread ends.
 * Returns 1 when stored; on 0 the destructor has already disposed of `value`, so the caller never
 * owns the value after this call.
 */
int thread_slot_set(int slot, void* value, thread_slot_destructor destructor);

}  // namespace qel::lc
