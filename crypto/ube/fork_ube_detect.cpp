// Fork detection through one page that the kernel zero-fills in every child (MADV_WIPEONFORK).

#include <sys/mman.h>
#include <unistd.h>

#include "crypto/internal.h"
#include "crypto/ube/ube.h"

namespace qel::lc {

namespace {

once_guard g_fork_detect_once = QEL_LC_ONCE_INIT;
static_rwlock g_fork_detect_lock = QEL_LC_STATIC_RWLOCK_INIT;
volatile char* g_fork_detect_page = nullptr;
std::uint64_t g_fork_generation = 0;
bool g_fork_detect_disabled = false;

void fork_detect_setup() {
    if (g_fork_detect_disabled) return;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return;
    void* page = mmap(nullptr, static_cast<std::size_t>(page_size), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    if (page == nullptr) {
        QEL_LC_PUT_ERROR(lib::COMMON, reason::NULL_ARGUMENT);
        munmap(page, static_cast<std::size_t>(page_size));
        return;
    }
    // A kernel that accepts advice it cannot know ignores advice it does not know as well, so it
    // may accept MADV_WIPEONFORK without honouring it.
    if (madvise(page, static_cast<std::size_t>(page_size), -1) == 0 ||
        madvise(page, static_cast<std::size_t>(page_size), MADV_WIPEONFORK) != 0) {
        munmap(page, static_cast<std::size_t>(page_size));
        return;
    }
    static_cast<volatile char*>(page)[0] = 1;
    g_fork_generation = 1;
    g_fork_detect_page = static_cast<volatile char*>(page);
}

}  // namespace

std::uint64_t fork_detect_generation() {
    crypto_run_once(&g_fork_detect_once, fork_detect_setup);
    volatile char* const page = g_fork_detect_page;
    if (page == nullptr) return 0;

    static_rwlock_read_lock(&g_fork_detect_lock);
    if (page[0] != 0) {
        const std::uint64_t generation = g_fork_generation;
        static_rwlock_read_unlock(&g_fork_detect_lock);
        return generation;
    }
    static_rwlock_read_unlock(&g_fork_detect_lock);

    // The kernel zeroed the page: this process is a child created since the last look. Look
    // again under the write lock so that one fork is counted once by all threads.
    static_rwlock_write_lock(&g_fork_detect_lock);
    if (page[0] == 0) {
        page[0] = 1;
        g_fork_generation += 1;
        if (g_fork_generation == 0) g_fork_generation = 1;
    }
    const std::uint64_t generation = g_fork_generation;
    static_rwlock_write_unlock(&g_fork_detect_lock);
    return generation;
}

void fork_detect_disable_for_testing() { g_fork_detect_disabled = true; }

}  // namespace qel::lc
