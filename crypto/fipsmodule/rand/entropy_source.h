#pragma once

// The entropy source object each thread's generator draws from, in two kinds:
// - the seed tree, used when the virtual-machine generation device does not exist: a process-wide
//   root generator seeded from the CPU-jitter collector, a node generator per thread seeded from
//   the root, and the thread's generator seeded from its node; the operating system supplies
//   personalisation and reseed input, RDRAND (when present) prediction-resistance input;
// - the operating system, used when that device exists: every seed comes straight from the
//   kernel, RDRAND (or the kernel) supplies personalisation, with no prediction-resistance input.

#include <cstddef>
#include <cstdint>

#include "crypto/fipsmodule/rand/ctrdrbg.h"
#include "crypto/thread/thread.h"

namespace qel::lc {

struct entropy_source;

/** The methods of one kind of source; the last two are optional (NULL). */
struct entropy_source_ops {
    int (*setup)(entropy_source* source);
    void (*scrub)(entropy_source* source);
    void (*release)(entropy_source* source);
    int (*draw_seed)(const entropy_source* source, std::uint8_t out[CTR_DRBG_ENTROPY_LEN]);
    int (*draw_personalization)(const entropy_source* source, std::uint8_t out[CTR_DRBG_ENTROPY_LEN]);
    int (*draw_prediction_input)(const entropy_source* source, std::uint8_t out[32]);
};

struct seed_tree_node;

/** One thread's source: its seed-tree node (NULL for the operating-system kind) and its methods. */
struct entropy_source {
    seed_tree_node* state;
    const entropy_source_ops* methods;
};

/** A new, set-up source of the kind this machine calls for, or NULL. */
entropy_source* entropy_source_new();

/** Releases the root (and its jitter collector); the first of the library's process finalizers. */
void seed_tree_release_root();

/**
 * The seed tree's lock at `phase` of a fork: taken before it, released in the parent, set up afresh
 * in the child. Called by the random generator's fork handler, after every source's own lock.
 */
void seed_tree_at_fork(fork_phase phase);

/** The lock of a source's node (the operating-system kind has none) at `phase` of a fork. */
void entropy_source_at_fork(entropy_source* source, fork_phase phase);

// Test hooks and observations.

/** The jitter collector functions the root uses; NULLs restore the library's own collector. */
struct jitter_ops {
    void* (*alloc)(unsigned oversampling, unsigned flags);
    long (*read)(void* collector, std::uint8_t* out, std::size_t length);
    void (*free)(void* collector);
};
/** Must run before the root's set-up. */
void seed_tree_set_jitter_for_testing(const jitter_ops* ops);

/** 1 when `source` is a seed-tree source, 0 for the operating-system kind. */
int entropy_source_is_tree(const entropy_source* source);
/** Seedings of a source's node so far (0 for the operating-system kind). */
std::uint64_t seed_tree_node_reseed_count(const entropy_source* source);
/** Pretends a source's node has served `draws` draws since its last seeding. */
void seed_tree_node_set_draws_for_testing(entropy_source* source, std::uint64_t draws);
/** Seedings of the root so far; 0 when there is no root. */
std::uint64_t seed_tree_root_reseed_count();
/** 1 when the root has fallen back to the operating system's entropy. */
int seed_tree_root_uses_os_entropy();

}  // namespace qel::lc
