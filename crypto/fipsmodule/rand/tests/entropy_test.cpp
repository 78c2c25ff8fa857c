#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "crypto/fipsmodule/rand/entropy.h"
#include "crypto/fipsmodule/rand/jitter.h"
#include "crypto/test_support/fresh_process.h"

namespace qel::lc {
namespace {

bool all_zero(const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (data[i] != 0) return false;
    }
    return true;
}

// The first fill in this process picks the method, so getrandom is expected here. The zero-length
// calls with null buffers must return at once.
TEST(OsEntropy, FillsWithFreshBytesThroughGetrandom) {
    std::array<std::uint8_t, 64> a{}, b{};
    os_entropy_fill_blocking(a.data(), a.size());
    ASSERT_EQ(os_entropy_fill_opportunistic(b.data(), b.size()), 1);
    EXPECT_EQ(os_entropy_method(), OS_ENTROPY_GETRANDOM);
    EXPECT_FALSE(all_zero(a.data(), a.size()));
    EXPECT_NE(a, b);
    os_entropy_fill_blocking(nullptr, 0);
    EXPECT_EQ(os_entropy_fill_opportunistic(nullptr, 0), 1);
}

TEST(OsEntropyDeathTest, WithoutGetrandomDevUrandomServesAndIsClosedOnExec) {
    // A fresh process is needed because the method is chosen once per process, and the hook only
    // works before that choice.
    test_support::expect_in_fresh_process([] {
        os_entropy_force_urandom_for_testing();
        std::array<std::uint8_t, 48> a{}, b{};
        os_entropy_fill_blocking(a.data(), a.size());
        REQUIRE(os_entropy_fill_opportunistic(b.data(), b.size()) == 1);
        REQUIRE(os_entropy_method() == OS_ENTROPY_URANDOM);
        REQUIRE(!all_zero(a.data(), a.size()) && a != b);
        // After two fills exactly one /dev/urandom descriptor must exist, and it must carry
        // FD_CLOEXEC. Links that cannot be read come back empty and are skipped.
        int urandom_fds = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(entry.path(), ignored) != "/dev/urandom") continue;
            ++urandom_fds;
            const int fd = std::atoi(entry.path().filename().c_str());
            REQUIRE((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
        }
        REQUIRE(urandom_fds == 1);
    });
}

// RDRAND stand-ins: how many steps ran, and which answers they give.
std::atomic<int> g_steps{0};
// step_no_value reports failure, while step_zero and step_all_ones report success with values that
// rdrand_fill_words rejects.
int step_no_value(std::uint64_t* out) {
    ++g_steps;
    *out = 12345;
    return 0;
}
int step_zero(std::uint64_t* out) {
    ++g_steps;
    *out = 0;
    return 1;
}
int step_all_ones(std::uint64_t* out) {
    ++g_steps;
    *out = ~std::uint64_t{0};
    return 1;
}
// Fails the whole first nine attempts over a one-word buffer, then succeeds.
int step_late(std::uint64_t* out) {
    *out = ++g_steps < 10 ? 0 : 0x0123456789abcdefu;
    return 1;
}

TEST(Rdrand, LengthsAndBadValues) {
    std::array<std::uint8_t, 48> buffer{};
    EXPECT_EQ(rdrand_fill(buffer.data(), 0), 0);
    EXPECT_EQ(rdrand_fill(buffer.data(), 7), 0);
    EXPECT_EQ(rdrand_fill_words(buffer.data(), 0), 1);

    struct Case {
        int (*step)(std::uint64_t*);
        int result;
        int steps;
    };
    const Case cases[] = {{step_no_value, 0, 10}, {step_zero, 0, 10}, {step_all_ones, 0, 10}, {step_late, 1, 10}};
    for (const Case& c : cases) {
        g_steps = 0;
        rdrand_set_step_for_testing(c.step);
        EXPECT_EQ(rdrand_fill(buffer.data(), 8), c.result);
        EXPECT_EQ(g_steps.load(), c.steps);
    }
    rdrand_set_step_for_testing(nullptr);
}

TEST(Rdrand, TheProcessorFillsWhenItHasTheInstruction) {
    if (rdrand_available() == 0) GTEST_SKIP() << "no RDRAND";
    std::array<std::uint8_t, 48> a{}, b{};
    ASSERT_EQ(rdrand_fill(a.data(), a.size()), 1);
    ASSERT_EQ(rdrand_fill(b.data(), b.size()), 1);
    EXPECT_NE(a, b);
}

// Sixty samples of one value pass; the sixty-first, reaching RCT_CUTOFF, fails.
TEST(JitterHealth, RepetitionCountCutsOffAtTheSixtyFirstRepeat) {
    jitter_health health;
    for (unsigned i = 1; i < jitter_health::RCT_CUTOFF; ++i) ASSERT_TRUE(health.feed(7)) << i;
    EXPECT_FALSE(health.feed(7));
    EXPECT_FALSE(health.feed(8)) << "a failure is permanent";
}

// A window of 512 samples in which the first value appears `count` times, never more than five
// in a row, the other samples all distinct.
std::vector<std::uint64_t> apt_window(unsigned count) {
    // The value 5 goes in runs of at most five, each followed by a new distinct value, far below
    // the repetition cutoff. For 421: 84 runs of five plus a run of one, with 84 separators, make
    // 505 samples, and 7 more distinct values fill the 512.
    std::vector<std::uint64_t> window;
    std::uint64_t unique = 1000;
    unsigned placed = 0, run = 0;
    while (window.size() < jitter_health::APT_WINDOW) {
        if (placed < count && run < 5) {
            window.push_back(5);
            ++placed;
            ++run;
        } else {
            window.push_back(unique++);
            run = 0;
        }
    }
    return window;
}

TEST(JitterHealth, AdaptiveProportionCutsOffAt422OfAWindow) {
    for (const auto& [count, passes] : {std::pair{421u, true}, std::pair{422u, false}}) {
        jitter_health health;
        bool ok = true;
        // feed comes before && so that every sample is still fed after a failure.
        for (const std::uint64_t sample : apt_window(count)) ok = health.feed(sample) && ok;
        EXPECT_EQ(ok, passes) << count;
    }
    // The count starts afresh with every window.
    jitter_health health;
    // Four windows of 421 back to back put 1,684 copies of 5 into 2,048 samples, and all of them
    // must pass.
    for (int w = 0; w < 4; ++w) {
        for (const std::uint64_t sample : apt_window(421)) ASSERT_TRUE(health.feed(sample));
    }
}

TEST(Jitter, TheMonotonicClockCollectsFreshBytes) {
    jitter_collector* collector = jitter_collector_alloc(0, JITTER_FLAG_FIPS);
    if (collector == nullptr) GTEST_SKIP() << "this machine's timer is unusable for jitter collection";
    std::array<std::uint8_t, 48> a{}, b{};
    EXPECT_EQ(jitter_collector_read(collector, a.data(), a.size()), 48);
    EXPECT_EQ(jitter_collector_read(collector, b.data(), b.size()), 48);
    EXPECT_NE(a, b);
    EXPECT_FALSE(all_zero(a.data(), a.size()));
    std::array<std::uint8_t, 100> longer{};
    EXPECT_EQ(jitter_collector_read(collector, longer.data(), longer.size()), 100);
    jitter_collector_free(collector);
    jitter_collector_free(nullptr);
}

std::uint64_t real_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}
// Rounds down to whole milliseconds, so 1,234,567,890 ns reads as 1,234,000,000 and most short
// walks time as 0.
std::uint64_t coarse_timer() { return real_ns() / 1'000'000 * 1'000'000; }
std::uint64_t stuck_timer() { return 42; }
std::atomic<bool> g_stick{false};
std::uint64_t sticking_timer() { return g_stick ? 42 : real_ns(); }

TEST(Jitter, AnUnusableTimerFailsTheStartUpTest) {
    // A stuck timer times every walk as 0, and the coarse one times nearly every walk as 0, so
    // both fail the start-up health test.
    EXPECT_EQ(jitter_collector_alloc_with_timer(0, JITTER_FLAG_FIPS, coarse_timer), nullptr);
    EXPECT_EQ(jitter_collector_alloc_with_timer(0, JITTER_FLAG_FIPS, stuck_timer), nullptr);
}

TEST(Jitter, ATimerThatSticksLaterFailsTheReadForGood) {
    g_stick = false;
    jitter_collector* collector = jitter_collector_alloc_with_timer(0, JITTER_FLAG_FIPS, sticking_timer);
    if (collector == nullptr) GTEST_SKIP() << "this machine's timer is unusable for jitter collection";
    std::array<std::uint8_t, 48> out{};
    EXPECT_EQ(jitter_collector_read(collector, out.data(), out.size()), 48);
    g_stick = true;
    EXPECT_LT(jitter_collector_read(collector, out.data(), out.size()), 0);
    g_stick = false;
    EXPECT_LT(jitter_collector_read(collector, out.data(), out.size()), 0);
    jitter_collector_free(collector);
}

}  // namespace
}  // namespace qel::lc
