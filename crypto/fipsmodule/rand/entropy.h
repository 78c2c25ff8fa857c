#pragma once

// The raw entropy the random generator is seeded from: the operating system (getrandom, or
// /dev/urandom on kernels without it) and the processor's RDRAND instruction. Every failure that
// would weaken a seed ends the process; nothing is pushed on the error queue.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

/** Which operating-system interface serves entropy; fixed at the first fill. */
enum os_entropy_method_value : int {
    OS_ENTROPY_UNSET = 0,
    OS_ENTROPY_GETRANDOM = 1,
    OS_ENTROPY_URANDOM = 2,
};

/**
 * Fills the whole buffer from the operating system: 1 when filled, else 0 with errno from the last
 * system call. With `block` 1 it first waits (once per process) until the kernel's pool is ready.
 */
int os_entropy_fill(std::uint8_t* buffer, std::size_t length, int block);

/** A blocking fill; failure prints "entropy fill failed" with perror and aborts. */
void os_entropy_fill_blocking(std::uint8_t* buffer, std::size_t length);

/**
 * A fill that never waits: 1 when filled; 0 with the buffer zeroed when the kernel's pool is not
 * ready yet; any other failure aborts.
 */
int os_entropy_fill_opportunistic(std::uint8_t* buffer, std::size_t length);

/** The method chosen (after the first fill), for tests. */
int os_entropy_method();

/** 1 when the processor offers RDRAND (capability word 1 bit 30). */
int rdrand_available();

/** Up to ten attempts to fill a buffer whose length is a non-zero multiple of 8; 1 or 0. */
int rdrand_fill(std::uint8_t* buffer, std::size_t length);

/** One pass of RDRAND over a buffer (length a multiple of 8): 1, or 0 at the first bad value. */
int rdrand_fill_words(std::uint8_t* buffer, std::size_t length);

// Test hooks.

/** Behaves as on a kernel without getrandom; must run before the first fill. */
void os_entropy_force_urandom_for_testing();
/** Replaces the 64-bit RDRAND step (1 with a value, or 0 when none is available); NULL restores it. */
void rdrand_set_step_for_testing(int (*step)(std::uint64_t* out));

}  // namespace qel::lc
