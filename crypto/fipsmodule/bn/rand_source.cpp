// Stand-in for the per-thread random generator until the big-number code is wired to it: the
// generator replaces this file's body with its own entry (taking the additional input). Until
// then the bytes come straight from the kernel, which ignores the additional input.

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "crypto/fipsmodule/bn/rand_source.h"

namespace qel::lc {

void bn_rand_source_fill(std::uint8_t* out, std::size_t len, const std::uint8_t* additional_input) {
    static_cast<void>(additional_input);
    while (len > 0) {
        const ssize_t got = getrandom(out, len, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::perror("getrandom");
            std::abort();
        }
        out += got;
        len -= static_cast<std::size_t>(got);
    }
}

}  // namespace qel::lc
