// Fork detection through one page that the kernel zero-fills in every child (MADV_WIPEONFORK).
//
// The page's first word holds this process's fork generation; a child finds it zeroed and counts
// on from the last generation handed out, kept outside the page. Both are read and changed with
// atomic operations only: a lock here could be held by a thread of the parent at the moment of the
// fork, and the child would then wait for it forever.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "crypto/internal.h"
#include "crypto/ube/ube.h"

namespace qel::lc {

namespace {

once_guard g_fork_detect_once = QEL_LC_ONCE_INIT;
std::uint64_t* g_fork_detect_page = nullptr;
// The generation last handed out; a child inherits it and counts on from it.
std::atomic<std::uint64_t> g_last_fork_generation{0};
bool g_fork_detect_disabled = false;

void fork_detect_setup() {
    if (g_fork_detect_disabled) return;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return;
    void* page =
        mmap(nullptr, static_cast<std::size_t>(page_size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
    auto* word = static_cast<std::uint64_t*>(page);
    std::atomic_ref<std::uint64_t>(*word).store(1);
    g_last_fork_generation.store(1);
    g_fork_detect_page = word;
}

}  // namespace

std::uint64_t fork_detect_generation() {
    crypto_run_once(&g_fork_detect_once, fork_detect_setup);
    std::uint64_t* const page = g_fork_detect_page;
    if (page == nullptr) return 0;

    std::atomic_ref<std::uint64_t> current(*page);
    std::uint64_t generation = current.load();
    if (generation == 0) {
        // The kernel zeroed the page: this process is a child created since the last look. Each
        // thread that sees this proposes one more than the last generation (skipping 0 on
        // wrapping); the first proposal stored wins and the others take it, so one fork counts once.
        std::uint64_t next = g_last_fork_generation.load() + 1;
        if (next == 0) next = 1;
        if (current.compare_exchange_strong(generation, next)) generation = next;
    }
    // Recorded before anyone is handed the generation, so that a child forked after a caller saw it
    // counts on past it and never arrives at it again.
    if (g_last_fork_generation.load() != generation) g_last_fork_generation.store(generation);
    return generation;
}

void fork_detect_disable_for_testing() { g_fork_detect_disabled = true; }

}  // namespace qel::lc
