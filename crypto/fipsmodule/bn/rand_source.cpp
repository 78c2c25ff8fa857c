// The big-number code's random bytes come from the calling thread's generator.

#include "crypto/fipsmodule/bn/rand_source.h"

#include "qel_lc/rand.h"

namespace qel::lc {

void bn_rand_source_fill(std::uint8_t* out, std::size_t len, const std::uint8_t* additional_input) {
    if (len == 0) return;
    if (additional_input == nullptr) {
        rand_bytes(out, len);
        return;
    }
    rand_bytes_core(THREAD_SLOT_RAND, out, len, additional_input, 1);
}

}  // namespace qel::lc
