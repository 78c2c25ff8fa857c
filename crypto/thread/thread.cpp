#include "crypto/thread/thread.h"

#include <atomic>
#include <cstdlib>

namespace qel::lc {

namespace {

void check(int system_result) {
    if (system_result != 0) std::abort();
}

}  // namespace

void crypto_run_once(once_guard* guard, void (*init)()) { check(pthread_once(guard, init)); }

namespace {

pthread_rwlock_t* in_use(rwlock* lock) { return lock->replacement != nullptr ? lock->replacement : &lock->own; }

}  // namespace

void rwlock_init(rwlock* lock) {
    lock->replacement = nullptr;
    check(pthread_rwlock_init(&lock->own, nullptr));
}
void rwlock_read_lock(rwlock* lock) { check(pthread_rwlock_rdlock(in_use(lock))); }
void rwlock_write_lock(rwlock* lock) { check(pthread_rwlock_wrlock(in_use(lock))); }
void rwlock_read_unlock(rwlock* lock) { check(pthread_rwlock_unlock(in_use(lock))); }
void rwlock_write_unlock(rwlock* lock) { check(pthread_rwlock_unlock(in_use(lock))); }
void rwlock_destroy(rwlock* lock) {
    pthread_rwlock_destroy(in_use(lock));
    std::free(lock->replacement);
    lock->replacement = nullptr;
}

void rwlock_at_fork(rwlock* lock, fork_phase phase) {
    switch (phase) {
    case fork_phase::prepare: rwlock_write_lock(lock); break;
    case fork_phase::parent: rwlock_write_unlock(lock); break;
    case fork_phase::child: {
        // The system allocator is usable here: it makes itself safe across a fork before the
        // handlers run. A replacement held in this fork is not destroyed, only let go.
        auto* fresh = static_cast<pthread_rwlock_t*>(std::malloc(sizeof(pthread_rwlock_t)));
        if (fresh == nullptr) std::abort();
        check(pthread_rwlock_init(fresh, nullptr));
        std::free(lock->replacement);
        lock->replacement = fresh;
        break;
    }
    }
}

void static_rwlock_read_lock(static_rwlock* lock) { rwlock_read_lock(&lock->lock); }
void static_rwlock_write_lock(static_rwlock* lock) { rwlock_write_lock(&lock->lock); }
void static_rwlock_read_unlock(static_rwlock* lock) { rwlock_read_unlock(&lock->lock); }
void static_rwlock_write_unlock(static_rwlock* lock) { rwlock_write_unlock(&lock->lock); }

void refcount_increment(refcount_t* count) {
    std::atomic_ref<refcount_t> ref(*count);
    refcount_t expected = ref.load();
    while (expected != REFCOUNT_SATURATED) {
        if (ref.compare_exchange_weak(expected, expected + 1)) return;
    }
}

int refcount_decrement_is_zero(refcount_t* count) {
    std::atomic_ref<refcount_t> ref(*count);
    refcount_t expected = ref.load();
    for (;;) {
        // An object released more often than it was referenced: its memory may already be reused.
        if (expected == 0) std::abort();
        if (expected == REFCOUNT_SATURATED) return 0;
        if (ref.compare_exchange_weak(expected, expected - 1)) return expected - 1 == 0 ? 1 : 0;
    }
}

namespace {

pthread_key_t g_slot_key;
bool g_slot_key_ok = false;
once_guard g_slot_key_once = QEL_LC_ONCE_INIT;

// Destructors per slot, shared by all threads; a later registration replaces an earlier one.
// Atomic rather than locked: a lock taken as threads start and end could be held by a parent's
// thread at a fork, and a child would then wait for it forever.
std::atomic<thread_slot_destructor> g_destructors[THREAD_SLOT_COUNT];

void thread_slots_destroy(void* array) {
    if (array == nullptr) return;
    auto* slots = static_cast<void**>(array);
    // A slot this thread never filled gets its destructor with NULL once any thread registered it.
    for (int i = 0; i < THREAD_SLOT_COUNT; ++i) {
        const thread_slot_destructor destructor = g_destructors[i].load();
        if (destructor != nullptr) destructor(slots[i]);
    }
    std::free(slots);
}

void create_slot_key() { g_slot_key_ok = pthread_key_create(&g_slot_key, thread_slots_destroy) == 0; }

bool valid_slot(int slot) { return slot >= 0 && slot < THREAD_SLOT_COUNT; }

}  // namespace

void* thread_slot_get(int slot) {
    crypto_run_once(&g_slot_key_once, create_slot_key);
    if (!g_slot_key_ok || !valid_slot(slot)) return nullptr;
    auto* slots = static_cast<void**>(pthread_getspecific(g_slot_key));
    return slots == nullptr ? nullptr : slots[slot];
}

int thread_slot_set(int slot, void* value, thread_slot_destructor destructor) {
    crypto_run_once(&g_slot_key_once, create_slot_key);
    if (!g_slot_key_ok || !valid_slot(slot)) {
        destructor(value);
        return 0;
    }
    auto* slots = static_cast<void**>(pthread_getspecific(g_slot_key));
    if (slots == nullptr) {
        // The system allocator, not the library's: slots outlive every library object of the thread.
        slots = static_cast<void**>(std::calloc(THREAD_SLOT_COUNT, sizeof(void*)));
        if (slots == nullptr || pthread_setspecific(g_slot_key, slots) != 0) {
            std::free(slots);
            destructor(value);
            return 0;
        }
    }
    g_destructors[slot].store(destructor);
    slots[slot] = value;
    return 1;
}

}  // namespace qel::lc
