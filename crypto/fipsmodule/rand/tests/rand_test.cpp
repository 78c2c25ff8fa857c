#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/fipsmodule/rand/entropy.h"
#include "crypto/test_support/fresh_process.h"
#include "crypto/ube/ube.h"
#include "qel_lc/rand.h"

namespace qel::lc {
namespace {

using test_support::expect_in_fresh_process;
using block = std::array<std::uint8_t, 32>;

block draw() {
    block out{};
    REQUIRE(rand_bytes(out.data(), out.size()) == 1);
    return out;
}

const thread_rng_state& my_state() {
    const thread_rng_state* state = rand_thread_state_for_testing();
    REQUIRE(state != nullptr);
    return *state;
}

// Jitter collectors that count what the seed tree does with them.
std::atomic<int> g_allocs{0}, g_reads{0}, g_frees{0};
int g_dummy_collector = 0;
void* counting_alloc(unsigned, unsigned flags) {
    REQUIRE(flags == 32);
    ++g_allocs;
    return &g_dummy_collector;
}
long good_read(void*, std::uint8_t* out, std::size_t length) {
    ++g_reads;
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + g_reads);
    return static_cast<long>(length);
}
long short_read(void*, std::uint8_t*, std::size_t length) {
    ++g_reads;
    return static_cast<long>(length) - 1;
}
void counting_free(void*) { ++g_frees; }
void* failing_alloc(unsigned, unsigned) {
    ++g_allocs;
    return nullptr;
}
const jitter_ops COUNTING_JITTER = {counting_alloc, good_read, counting_free};
const jitter_ops SHORT_READ_JITTER = {counting_alloc, short_read, counting_free};
const jitter_ops UNUSABLE_JITTER = {failing_alloc, good_read, counting_free};

void without_the_device() { vm_generation_set_device_path_for_testing("/nonexistent/sysgenid"); }

TEST(Rand, ALengthOfZeroCreatesNoState) {
    std::thread([] {
        EXPECT_EQ(rand_bytes(nullptr, 0), 1);
        EXPECT_EQ(rand_thread_state_for_testing(), nullptr);
        block a{};
        EXPECT_EQ(rand_bytes(a.data(), a.size()), 1);
        EXPECT_NE(rand_thread_state_for_testing(), nullptr);
    }).join();
}

TEST(Rand, RequestsAreCountedAndReseedAfter4096Calls) {
    expect_in_fresh_process([] {
        without_the_device();
        seed_tree_set_jitter_for_testing(&COUNTING_JITTER);
        const block a = draw(), b = draw();
        REQUIRE(a != b);
        REQUIRE(entropy_source_is_tree(my_state().source) == 1);
        REQUIRE(my_state().reseed_count == 0);
        REQUIRE(my_state().generate_calls == 2);

        // 65,537 bytes are two generate calls.
        std::vector<std::uint8_t> big(65537);
        rand_bytes(big.data(), big.size());
        REQUIRE(my_state().generate_calls == 4);

        rand_set_generate_calls_for_testing(4095);
        draw();  // the 4,096th call still uses the current seed
        REQUIRE(my_state().reseed_count == 0);
        REQUIRE(my_state().generate_calls == 4096);
        draw();  // the 4,097th reseeds first
        REQUIRE(my_state().reseed_count == 1);
        REQUIRE(my_state().generate_calls == 1);
        // The jitter collector was read once, for the root's first seed.
        REQUIRE(g_allocs == 1 && g_reads == 1);
    });
}

TEST(Rand, WithoutAUniquenessGenerationEveryRequestReseeds) {
    expect_in_fresh_process([] {
        without_the_device();
        fork_detect_disable_for_testing();
        draw();
        REQUIRE(my_state().reseed_count == 0);  // a new state does not reseed before its first request
        draw();
        draw();
        REQUIRE(my_state().reseed_count == 2);
        REQUIRE(my_state().generation == 0);
    });
}

TEST(Rand, AForkedChildReseedsAndGetsOtherBytesThanItsParent) {
    expect_in_fresh_process([] {
        without_the_device();
        draw();
        const std::uint64_t parent_reseeds = my_state().reseed_count;
        int pipe_fds[2];
        REQUIRE(pipe(pipe_fds) == 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const block child = draw();
            const bool reseeded = my_state().reseed_count == parent_reseeds + 1;
            const ssize_t written = write(pipe_fds[1], child.data(), child.size());
            _exit(reseeded && written == static_cast<ssize_t>(child.size()) ? 0 : 1);
        }
        const block parent = draw();
        block child{};
        REQUIRE(read(pipe_fds[0], child.data(), child.size()) == static_cast<ssize_t>(child.size()));
        int status = 0;
        waitpid(pid, &status, 0);
        REQUIRE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        REQUIRE(child != parent);
        REQUIRE(my_state().reseed_count == parent_reseeds);
    });
}

TEST(Rand, ThreadsHaveTheirOwnStatesWhichLeaveTheListWhenTheyEnd) {
    expect_in_fresh_process([] {
        without_the_device();
        draw();
        REQUIRE(rand_listed_states_for_testing() == 1);
        constexpr int THREADS = 8;
        std::barrier start(THREADS), listed(THREADS + 1), done(THREADS + 1);
        std::vector<block> first(THREADS);
        std::vector<const thread_rng_state*> states(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                first[t] = draw();
                for (int i = 0; i < 200; ++i) draw();
                states[t] = rand_thread_state_for_testing();
                listed.arrive_and_wait();
                done.arrive_and_wait();
            });
        }
        listed.arrive_and_wait();
        REQUIRE(rand_listed_states_for_testing() == THREADS + 1);
        for (int t = 0; t < THREADS; ++t) {
            REQUIRE(states[t] != nullptr && states[t] != &my_state());
            REQUIRE(entropy_source_is_tree(states[t]->source) == 1);
            for (int u = 0; u < t; ++u) REQUIRE(first[t] != first[u] && states[t] != states[u]);
        }
        done.arrive_and_wait();
        for (auto& t : threads) t.join();
        REQUIRE(rand_listed_states_for_testing() == 1);
    });
}

TEST(Rand, WithTheDeviceSeedsComeFromTheOperatingSystemAndNoJitterCollectorIsMade) {
    expect_in_fresh_process([] {
        char name[] = "/tmp/qel_lc_sysgenid_XXXXXX";
        const int fd = mkstemp(name);
        const std::uint32_t counter = 1;
        REQUIRE(write(fd, &counter, sizeof counter) == sizeof counter);
        close(fd);
        vm_generation_set_device_path_for_testing(name);
        seed_tree_set_jitter_for_testing(&COUNTING_JITTER);
        const block a = draw(), b = draw();
        unlink(name);
        REQUIRE(a != b);
        REQUIRE(entropy_source_is_tree(my_state().source) == 0);
        REQUIRE(seed_tree_node_reseed_count(my_state().source) == 0);
        REQUIRE(g_allocs == 0);
        REQUIRE(seed_tree_root_reseed_count() == 0);
    });
}

int rdrand_zero(std::uint64_t* out) {
    *out = 0;
    return 1;
}

TEST(RandDeathTest, ARequestWhosePredictionInputFailsEndsTheProcess) {
    if (rdrand_available() == 0) GTEST_SKIP() << "no RDRAND";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            without_the_device();
            rdrand_set_step_for_testing(rdrand_zero);
            draw();
        },
        "");
}

TEST(SeedTree, AThreadNodeReseedsFromTheRootAfter2To20Draws) {
    expect_in_fresh_process([] {
        without_the_device();
        seed_tree_set_jitter_for_testing(&COUNTING_JITTER);
        draw();
        entropy_source* source = my_state().source;
        REQUIRE(seed_tree_node_reseed_count(source) == 1);
        REQUIRE(seed_tree_root_reseed_count() == 1);

        seed_tree_node_set_draws_for_testing(source, (1u << 20) - 1);
        rand_set_generate_calls_for_testing(RAND_RESEED_INTERVAL);
        draw();  // the node's 2^20th draw: still the current seed
        REQUIRE(seed_tree_node_reseed_count(source) == 1);
        rand_set_generate_calls_for_testing(RAND_RESEED_INTERVAL);
        draw();  // the next draw reseeds the node from the root first
        REQUIRE(seed_tree_node_reseed_count(source) == 2);
        REQUIRE(seed_tree_root_reseed_count() == 1);
        REQUIRE(g_reads == 1);
    });
}

TEST(SeedTree, AnUnusableJitterSourceFallsBackToTheOperatingSystemWithOneLogLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const line =
        "^QEL-LC: the CPU-jitter entropy source is unusable on this machine; seeding from the operating "
        "system's entropy instead.\n$";
    EXPECT_EXIT(
        {
            without_the_device();
            seed_tree_set_jitter_for_testing(&UNUSABLE_JITTER);
            const block a = draw();
            std::thread([] { draw(); }).join();
            REQUIRE(seed_tree_root_uses_os_entropy() == 1);
            REQUIRE(g_allocs == 1 && g_reads == 0);
            REQUIRE(a != draw());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), line);
    // Short reads: the collector is replaced after each, and after the third the root falls back.
    EXPECT_EXIT(
        {
            without_the_device();
            seed_tree_set_jitter_for_testing(&SHORT_READ_JITTER);
            draw();
            std::thread([] { draw(); }).join();
            REQUIRE(seed_tree_root_uses_os_entropy() == 1);
            REQUIRE(g_reads == 3 && g_allocs == 4 && g_frees == 4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), line);
}

TEST(RandExit, AfterTheWipeRequestsNeitherHangNorUseTheWipedGenerators) {
    expect_in_fresh_process([] {
        without_the_device();
        draw();
        const thread_rng_state* main_state = &my_state();
        std::atomic<bool> stop{false};
        std::atomic<int> drawing{0};
        std::vector<std::thread> busy;
        for (int t = 0; t < 4; ++t) {
            busy.emplace_back([&] {
                std::vector<std::uint8_t> buffer(4096);
                rand_bytes(buffer.data(), buffer.size());
                ++drawing;  // this thread's state exists and is listed
                while (!stop) rand_bytes(buffer.data(), buffer.size());
            });
        }
        // The wipe must meet every busy thread's state: wait until each has drawn once.
        while (drawing < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seed_tree_release_root();
        rng_wipe_all_at_exit();
        REQUIRE(main_state->wiped);
        const block a = draw(), b = draw();
        REQUIRE(a != b && a != block{});
        // A thread that starts now, and one whose node must reseed without the root, still get bytes.
        std::thread([] {
            const block c = draw();
            REQUIRE(c != block{});
        }).join();
        stop = true;
        for (auto& t : busy) t.join();
        // Threads that end after the wipe leave their states listed.
        REQUIRE(rand_listed_states_for_testing() == 5);
        rng_wipe_all_at_exit();  // a second run does nothing
    });
}

TEST(RandExit, ANodeNeedingTheReleasedRootReseedsFromTheOperatingSystem) {
    expect_in_fresh_process([] {
        without_the_device();
        draw();
        entropy_source* source = my_state().source;
        seed_tree_release_root();
        REQUIRE(seed_tree_root_reseed_count() == 0);
        seed_tree_node_set_draws_for_testing(source, 1u << 20);
        rand_set_generate_calls_for_testing(RAND_RESEED_INTERVAL);
        draw();
        REQUIRE(seed_tree_node_reseed_count(source) == 2);
    });
}

}  // namespace
}  // namespace qel::lc
