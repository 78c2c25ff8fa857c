// The uniqueness generation: one counter over the fork generation and the virtual-machine
// generation, counted up once per observed change of either.

#include <atomic>

#include "crypto/internal.h"
#include "crypto/ube/ube.h"

namespace qel::lc {

namespace {

once_guard g_ube_once = QEL_LC_ONCE_INIT;
once_guard g_ube_unavailable_once = QEL_LC_ONCE_INIT;
static_rwlock g_ube_lock = QEL_LC_STATIC_RWLOCK_INIT;
std::uint64_t g_ube_counter = 0;
std::uint64_t g_ube_cached_fork = 0;
std::uint32_t g_ube_cached_vm = 0;
std::atomic<bool> g_ube_unavailable{false};

void ube_set_unavailable() { g_ube_unavailable.store(true); }

void ube_mark_unavailable() { crypto_run_once(&g_ube_unavailable_once, ube_set_unavailable); }

// Both generations now; false (and the generation unavailable from now on) when either is missing.
bool read_both(std::uint64_t* fork_generation, std::uint32_t* vm_generation) {
    *fork_generation = fork_detect_generation();
    if (*fork_generation == 0 || vm_generation_read(vm_generation) != 1) {
        ube_mark_unavailable();
        return false;
    }
    return true;
}

void ube_setup() {
    g_ube_counter = 0;
    g_ube_cached_fork = fork_detect_generation();
    const int vm_ok = vm_generation_read(&g_ube_cached_vm);
    if (g_ube_cached_fork == 0 || vm_ok != 1) ube_mark_unavailable();
}

}  // namespace

int ube_generation_read(std::uint64_t* out) {
    if (out == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        return 0;
    }
    crypto_run_once(&g_ube_once, ube_setup);
    if (g_ube_unavailable.load()) return 0;

    std::uint64_t fork_generation = 0;
    std::uint32_t vm_generation = 0;
    if (!read_both(&fork_generation, &vm_generation)) return 0;

    static_rwlock_read_lock(&g_ube_lock);
    if (fork_generation == g_ube_cached_fork && vm_generation == g_ube_cached_vm) {
        *out = g_ube_counter;
        static_rwlock_read_unlock(&g_ube_lock);
        return 1;
    }
    static_rwlock_read_unlock(&g_ube_lock);

    static_rwlock_write_lock(&g_ube_lock);
    // Read again under the write lock: another thread may have counted this change already.
    if (!read_both(&fork_generation, &vm_generation)) {
        static_rwlock_write_unlock(&g_ube_lock);
        return 0;
    }
    if (fork_generation != g_ube_cached_fork || vm_generation != g_ube_cached_vm) {
        g_ube_cached_fork = fork_generation;
        g_ube_cached_vm = vm_generation;
        g_ube_counter += 1;
    }
    *out = g_ube_counter;
    static_rwlock_write_unlock(&g_ube_lock);
    return 1;
}

void ube_at_fork(fork_phase phase) { rwlock_at_fork(&g_ube_lock.lock, phase); }

}  // namespace qel::lc
