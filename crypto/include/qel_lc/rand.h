#pragma once

// The library's only source of random bytes: a per-thread AES-256 CTR_DRBG, seeded from the
// thread's entropy source, reseeded every 4,096 generate calls and whenever the uniqueness
// generation shows a fork or a virtual-machine clone. It never reports failure: anything that
// would make its output doubtful ends the process.

#include <cstddef>
#include <cstdint>

#include "crypto/fipsmodule/rand/ctrdrbg.h"
#include "crypto/fipsmodule/rand/entropy_source.h"
#include "crypto/thread/thread.h"

namespace qel::lc {

/** Generate calls a thread's generator serves before it reseeds. */
inline constexpr std::uint64_t RAND_RESEED_INTERVAL = 4096;

/** One thread's generator, listed process-wide so that the exit wipe can reach it. */
struct thread_rng_state {
    aes_drbg_state drbg;
    std::uint64_t generate_calls;
    std::uint64_t reseed_count;
    std::uint64_t generation;
    entropy_source* source;
    thread_rng_state* next;
    thread_rng_state* prev;
    // Held for reading by the owner while it generates; for writing by the exit wipe, and by a
    // thread that forks, so that no request is half done in the child's copy.
    rwlock wipe_lock;
    // Set by the exit wipe under `wipe_lock`: the generator must not be used again.
    bool wiped;
    // In the process-wide list; a state created after the exit wipe never is.
    bool listed;
};

/** Fills `out` with `len` random bytes; always 1. Length 0 does nothing. */
int rand_bytes(std::uint8_t* out, std::size_t len);

/**
 * Fills `out` from the generator in thread slot `slot`, creating it on first use. With
 * `use_user_input` 1 the caller's 32 bytes are mixed into the prediction-resistance input.
 */
void rand_bytes_core(int slot, std::uint8_t* out, std::size_t len, const std::uint8_t user_input[32],
                     int use_user_input);

/** Destructor of thread slot 5: unlists and frees a thread's state (NULL does nothing). */
void thread_rng_state_free(void* state);

/** The process finalizer that wipes every thread's generator; later requests use the operating system. */
void rng_wipe_all_at_exit();

// Observations and hooks for tests.

/** The calling thread's state, or NULL before its first request. */
const thread_rng_state* rand_thread_state_for_testing();
/** Pretends the calling thread's generator has made `calls` generate calls since its last seeding. */
void rand_set_generate_calls_for_testing(std::uint64_t calls);
/** Number of states in the process-wide list. */
std::size_t rand_listed_states_for_testing();

}  // namespace qel::lc
