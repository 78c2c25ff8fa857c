#pragma once

// Our own CPU-jitter entropy collector: timing noise of a memory walk, health-tested and conditioned.
//
// Each sample is the time a short, data-dependent walk over a private buffer takes; the variation
// of those times (cache, pipeline and interrupt effects) is the noise. Every sample passes the
// repetition count and adaptive proportion tests of NIST SP 800-90B 4.4, also as a start-up test
// of 1,024 samples before the first use, and outputs are SHA-384 over enough samples for their
// full length at an assumed min-entropy of half a bit per sample, plus 64 bits to spare.

#include <cstddef>
#include <cstdint>

namespace qel::lc {

/** Flag of `jitter_collector_alloc`: health-test failures make reads fail (always done here). */
inline constexpr unsigned JITTER_FLAG_FIPS = 32;

struct jitter_collector;

/**
 * A collector that passed its start-up health test; NULL when the timer is unusable (too coarse,
 * or stuck as on some virtual machines) or the test failed. `oversampling` 0 takes the default 1.
 */
jitter_collector* jitter_collector_alloc(unsigned oversampling, unsigned flags);

/** Fills `out`; returns `length`, or a negative value after a health-test failure (then for good). */
long jitter_collector_read(jitter_collector* collector, std::uint8_t* out, std::size_t length);

/** Wipes and releases a collector; NULL does nothing. */
void jitter_collector_free(jitter_collector* collector);

/** The continuous health tests over a stream of samples (SP 800-90B 4.4.1 and 4.4.2). */
struct jitter_health {
    static constexpr unsigned RCT_CUTOFF = 61;  // 1 + 30 / H with H = 0.5 bit, alpha = 2^-30
    static constexpr unsigned APT_WINDOW = 512;
    static constexpr unsigned APT_CUTOFF = 422;  // P[count >= 422] <= 2^-30 for p = 2^-0.5

    std::uint64_t rct_last = 0;
    unsigned rct_count = 0;
    std::uint64_t apt_first = 0;
    unsigned apt_seen = 0;
    unsigned apt_count = 0;
    bool failed = false;

    /** Feeds one sample; false once either test has failed. */
    bool feed(std::uint64_t sample);
};

/** As `jitter_collector_alloc`, timed by `timer` (nanoseconds) instead of the monotonic clock. */
jitter_collector* jitter_collector_alloc_with_timer(unsigned oversampling, unsigned flags, std::uint64_t (*timer)());

}  // namespace qel::lc
