#include "crypto/fipsmodule/rand/jitter.h"

#include <time.h>

#include <cstring>

#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/internal.h"

namespace qel::lc {

namespace {

constexpr std::size_t WALK_BYTES = 16384;
constexpr unsigned STARTUP_SAMPLES = 1024;
// 384 output bits plus 64 to spare, at half a bit per sample.
constexpr unsigned SAMPLES_PER_BLOCK = (384 + 64) * 2;
constexpr std::size_t BLOCK_BYTES = 48;

std::uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

struct jitter_collector {
    std::uint64_t (*timer)();
    unsigned oversampling;
    unsigned flags;
    std::uint64_t previous_delta;
    std::uint64_t walk_position;
    jitter_health health;
    std::uint64_t blocks;
    volatile std::uint8_t walk[WALK_BYTES];
};

bool jitter_health::feed(std::uint64_t sample) {
    if (failed) return false;
    // Repetition count: a long run of one value means the source is stuck.
    if (rct_count != 0 && sample == rct_last) {
        if (++rct_count >= RCT_CUTOFF) failed = true;
    } else {
        rct_last = sample;
        rct_count = 1;
    }
    // Adaptive proportion: the first value of each window must not dominate it.
    if (apt_seen == 0) {
        apt_first = sample;
        apt_count = 1;
    } else if (sample == apt_first) {
        if (++apt_count >= APT_CUTOFF) failed = true;
    }
    if (++apt_seen == APT_WINDOW) apt_seen = 0;
    return !failed;
}

namespace {

// One noise sample: the time a walk takes whose length and stride depend on earlier timings.
std::uint64_t jitter_sample(jitter_collector* c) {
    const unsigned steps = 64 + static_cast<unsigned>(c->previous_delta & 63);
    const std::uint64_t start = c->timer();
    std::uint64_t position = c->walk_position;
    for (unsigned i = 0; i < steps; ++i) {
        position = (position + 4099 + (c->previous_delta & 0x7f)) % WALK_BYTES;
        c->walk[position] = static_cast<std::uint8_t>(c->walk[position] + 1);
    }
    const std::uint64_t end = c->timer();
    c->walk_position = position;
    const std::uint64_t delta = end - start;
    c->previous_delta = delta;
    return delta;
}

// A collector whose timer never moves, or moves in steps coarser than the walk, shows mostly zero
// or identical deltas; health tests alone may not notice a few distinct coarse values.
bool timer_is_fine_enough(const std::uint64_t* deltas, unsigned count) {
    unsigned zero = 0, distinct = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (deltas[i] == 0) ++zero;
        bool seen = false;
        for (unsigned j = 0; j < i && !seen && distinct < 16; ++j) seen = deltas[j] == deltas[i];
        if (!seen && distinct < 16) ++distinct;
    }
    return zero * 10 < count && distinct >= 8;
}

}  // namespace

jitter_collector* jitter_collector_alloc_with_timer(unsigned oversampling, unsigned flags, std::uint64_t (*timer)()) {
    auto* c = static_cast<jitter_collector*>(mem_zalloc(sizeof(jitter_collector)));
    if (c == nullptr) return nullptr;
    c->timer = timer;
    c->oversampling = oversampling == 0 ? 1 : oversampling;
    c->flags = flags;

    // Start-up test before the first use: every sample through both health tests.
    std::uint64_t deltas[STARTUP_SAMPLES];
    bool ok = true;
    for (unsigned i = 0; i < STARTUP_SAMPLES && ok; ++i) {
        deltas[i] = jitter_sample(c);
        ok = c->health.feed(deltas[i]);
    }
    if (!ok || !timer_is_fine_enough(deltas, STARTUP_SAMPLES)) {
        jitter_collector_free(c);
        return nullptr;
    }
    return c;
}

jitter_collector* jitter_collector_alloc(unsigned oversampling, unsigned flags) {
    return jitter_collector_alloc_with_timer(oversampling, flags, monotonic_ns);
}

long jitter_collector_read(jitter_collector* c, std::uint8_t* out, std::size_t length) {
    if (c == nullptr || out == nullptr || c->health.failed) return -1;
    const std::size_t requested = length;
    while (length > 0) {
        sha512_state sha;
        sha384_init(&sha);
        sha512_update(&sha, &c->blocks, sizeof c->blocks);
        c->blocks += 1;
        const unsigned samples = SAMPLES_PER_BLOCK * c->oversampling;
        for (unsigned i = 0; i < samples; ++i) {
            const std::uint64_t delta = jitter_sample(c);
            if (!c->health.feed(delta)) {
                mem_cleanse(&sha, sizeof sha);
                return -2;
            }
            sha512_update(&sha, &delta, sizeof delta);
        }
        std::uint8_t block[BLOCK_BYTES];
        SHA384_Final(block, &sha);
        const std::size_t take = length < BLOCK_BYTES ? length : BLOCK_BYTES;
        std::memcpy(out, block, take);
        mem_cleanse(block, sizeof block);
        mem_cleanse(&sha, sizeof sha);
        out += take;
        length -= take;
    }
    return static_cast<long>(requested);
}

void jitter_collector_free(jitter_collector* collector) { OPENSSL_free(collector); }

}  // namespace qel::lc
