// Entropy from the operating system: getrandom, or /dev/urandom on kernels that lack it. The
// first blocking fill waits until the kernel's pool has been initialised.

#include <errno.h>
#include <fcntl.h>
#include <linux/random.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/fipsmodule/rand/entropy.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

// The first guard runs os_entropy_init on any fill; the second runs the pool wait only on the
// first blocking fill. g_method and g_urandom_fd are written only inside those two routines and
// are read without a lock afterwards.
once_guard g_init_once = QEL_LC_ONCE_INIT;
once_guard g_wait_once = QEL_LC_ONCE_INIT;
int g_method = OS_ENTROPY_UNSET;
int g_urandom_fd = -1;
bool g_ready = false;
// sys_getrandom reads this on every call, but os_entropy_init runs once, so the hook changes the
// method only if it is set before the first fill.
bool g_force_urandom = false;

// getrandom, or ENOSYS as on an old kernel when the test hook asks for it.
ssize_t sys_getrandom(void* buffer, std::size_t length, unsigned flags) {
    if (g_force_urandom) {
        errno = ENOSYS;
        return -1;
    }
    return getrandom(buffer, length, flags);
}

[[noreturn]] void fail_with_perror(const char* text) {
    std::perror(text);
    std::abort();
}

void sleep_ns(long nanoseconds) {
    const timespec delay{0, nanoseconds};
    nanosleep(&delay, nullptr);
}

// Backoff in nanoseconds runs 10, 100 and so on up to 100,000,000, then stays at 999,999,999, the
// largest tv_nsec that nanosleep accepts.
long next_backoff(long nanoseconds) { return nanoseconds >= 99'999'999 ? 999'999'999 : nanoseconds * 10; }

// One byte from getrandom without waiting (retried on EINTR): 1, or -1 with errno set.
ssize_t probe_getrandom() {
    std::uint8_t probe = 0;
    ssize_t result = 0;
    do {
        result = sys_getrandom(&probe, 1, GRND_NONBLOCK);
    } while (result == -1 && errno == EINTR);
    mem_cleanse(&probe, 1);
    return result;
}

void os_entropy_init() {
    // One non-blocking byte classifies the system. 1 means getrandom works and the pool is ready.
    // EAGAIN means it works but the pool is not yet initialised. ENOSYS means the kernel lacks it,
    // so /dev/urandom is opened. Any other outcome aborts, including a result other than 1 or -1.
    const ssize_t result = probe_getrandom();

    if (result == 1) {
        g_method = OS_ENTROPY_GETRANDOM;
        g_ready = true;
    } else if (result != -1) {
        fail_with_perror("getrandom");
    } else if (errno == EAGAIN) {
        g_method = OS_ENTROPY_GETRANDOM;
    } else if (errno == ENOSYS) {
        int fd = -1;
        do {
            fd = open("/dev/urandom", O_RDONLY);
        } while (fd == -1 && errno == EINTR);
        if (fd < 0) fail_with_perror("failed to open /dev/urandom");
        // FD_CLOEXEC keeps the descriptor out of programs started by exec. If F_GETFD fails with
        // ENOSYS, the flag is left unset and the descriptor is still used.
        const int flags = fcntl(fd, F_GETFD);
        if (flags == -1) {
            if (errno != ENOSYS) fail_with_perror("failed to get flags from urandom fd");
        } else if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) {
            fail_with_perror("failed to set FD_CLOEXEC on urandom fd");
        }
        g_urandom_fd = fd;
        g_method = OS_ENTROPY_URANDOM;
    } else {
        fail_with_perror("getrandom");
    }
}

void os_entropy_wait_ready() {
    if (g_method == OS_ENTROPY_GETRANDOM) {
        if (g_ready) return;
        const ssize_t result = probe_getrandom();
        if (result == 1) {
            g_ready = true;
            return;
        }
        if (result != -1 || errno != EAGAIN) fail_with_perror("getrandom");

        const char* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
        std::fprintf(stderr,
                     "%s: getrandom indicates that the entropy pool has not been initialized. Rather than continue "
                     "with poor entropy, this process will block until entropy is available.\n",
                     name != nullptr ? name : "<unknown>");
        long backoff = 10;
        std::uint8_t probe = 0;
        // Up to ten blocking getrandom calls are made, and EINTR does not count as an attempt. A
        // failed attempt sleeps 10 ns, 100 ns and so on before the next, with no sleep after the
        // tenth.
        for (int attempt = 0; attempt < 10;) {
            const ssize_t got = sys_getrandom(&probe, 1, 0);
            if (got == 1) {
                mem_cleanse(&probe, 1);
                g_ready = true;
                return;
            }
            if (got == -1 && errno == EINTR) continue;
            ++attempt;
            if (attempt < 10) {
                sleep_ns(backoff);
                backoff = next_backoff(backoff);
            }
        }
        fail_with_perror("getrandom");
    }

    // Reads of /dev/urandom do not wait for the pool, so this loop does the waiting. It polls the
    // kernel's entropy count every 250 ms until it reports at least 256 bits, printing the warning
    // on each short poll.
    for (;;) {
        int count = 0;
        if (ioctl(g_urandom_fd, RNDGETENTCNT, &count) == -1) {
            std::fprintf(stderr,
                         "RNDGETENTCNT on /dev/urandom failed. We cannot determine if the kernel has enough entropy "
                         "and must abort.\n");
            std::abort();
        }
        if (count >= 256) break;
        std::fprintf(stderr,
                     "RNDGETENTCNT on /dev/urandom indicates that the entropy pool does not have enough entropy. "
                     "Rather than continue with poor entropy, this process will block until entropy is "
                     "available.\n");
        sleep_ns(250'000'000);
    }
    g_ready = true;
}

}  // namespace

// Returns 1 once all of length is written and 0 otherwise; short reads advance the buffer and loop
// again. A non-blocking fill gives up at the first error other than EINTR and leaves errno for the
// caller. A blocking fill retries with backoff and gives up after ten failures in a row.
int os_entropy_fill(std::uint8_t* buffer, std::size_t length, int block) {
    crypto_run_once(&g_init_once, os_entropy_init);
    if (block == 1) {
        crypto_run_once(&g_wait_once, os_entropy_wait_ready);
        if (!g_ready) std::abort();
    }

    // Cleared so that errno after a failed fill comes from this fill and not from an earlier call.
    errno = 0;
    long backoff = 10;
    int failures = 0;
    while (length > 0) {
        ssize_t result = 0;
        if (g_method == OS_ENTROPY_GETRANDOM) {
            result = sys_getrandom(buffer, length, block == 1 ? 0 : GRND_NONBLOCK);
        } else {
            result = read(g_urandom_fd, buffer, length);
        }
        if (result == -1) {
            if (errno == EINTR) continue;
            if (block != 1) return 0;
            if (++failures == 10) return 0;
            sleep_ns(backoff);
            backoff = next_backoff(backoff);
            continue;
        }
        // A zero-byte result ends the fill as a failure instead of looping forever.
        if (result <= 0) return 0;
        buffer += result;
        length -= static_cast<std::size_t>(result);
        failures = 0;
        backoff = 10;
    }
    return 1;
}

// Any failure aborts, so callers never see a partly filled buffer. A zero length returns before
// the fill, so it never triggers setup.
void os_entropy_fill_blocking(std::uint8_t* buffer, std::size_t length) {
    if (length == 0) return;
    if (os_entropy_fill(buffer, length, 1) != 1) fail_with_perror("entropy fill failed");
}

int os_entropy_fill_opportunistic(std::uint8_t* buffer, std::size_t length) {
    if (length == 0) return 1;
    if (os_entropy_fill(buffer, length, 0) == 1) return 1;
    // EAGAIN means the pool is not ready yet. The partial output is wiped, and 0 tells the caller
    // to do without; every other failure aborts.
    if (errno == EAGAIN) {
        mem_cleanse(buffer, length);
        return 0;
    }
    fail_with_perror("opportunistic entropy fill failed");
}

int os_entropy_method() { return g_method; }

void os_entropy_force_urandom_for_testing() { g_force_urandom = true; }

}  // namespace qel::lc
