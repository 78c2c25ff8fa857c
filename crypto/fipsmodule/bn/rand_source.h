#pragma once

// The one place where the big-number code takes random bytes.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

/**
 * Fills `out` with `len` random bytes from the calling thread's generator, mixing in the 32 bytes
 * of `additional_input` when it is not NULL. Never fails: a generator failure ends the process.
 */
void bn_rand_source_fill(std::uint8_t* out, std::size_t len, const std::uint8_t* additional_input);

}  // namespace qel::lc
