#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/fipsmodule/rand/entropy.h"
#include "crypto/test_support/fresh_process.h"
#include "crypto/ube/ube.h"
#include "qel_lc/rand.h"
#include "varnhold_test/eventually.h"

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
        // Only the child writes: a child that ends without its bytes ends the read.
        close(pipe_fds[1]);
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

// What one fork of a busy process gave: the child's first bytes (when it drew) and the forking
// thread's next bytes in the parent.
struct fork_outcome {
    bool finished = false;
    bool drew = false;
    block child{};
    block parent_next{};
};

// Forks while other threads may be anywhere in the library. The child draws (or, with `draws`
// false, leaves the library alone) and ends with exit(), which runs the library's exit wipe. The
// parent waits for it with a deadline and kills it past that: a child that hangs is a failure,
// never a hung test.
fork_outcome fork_and_wait(bool draws) {
    fork_outcome outcome;
    int fds[2];
    // The read end never blocks: the pipe's write end may live on in siblings forked meanwhile.
    REQUIRE(pipe2(fds, O_NONBLOCK) == 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        // Only the forking thread lives on here: the other threads' generators are gone.
        if (rand_listed_states_for_testing() != 1) _exit(4);
        if (draws) {
            const block bytes = draw();
            if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(3);
        }
        std::exit(0);
    }
    close(fds[1]);
    outcome.parent_next = draw();
    int status = 0;
    const bool ended = varnhold_test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    outcome.finished = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ended) std::fprintf(stderr, "a child did not finish in time and was killed\n");
    if (ended && !outcome.finished) std::fprintf(stderr, "a child ended with status %d\n", status);
    outcome.drew =
        draws && read(fds[0], outcome.child.data(), outcome.child.size()) == static_cast<ssize_t>(outcome.child.size());
    if (draws && !outcome.drew) outcome.finished = false;
    close(fds[0]);
    return outcome;
}

TEST(RandFork, ChildrenOfABusyProcessFinishWithFreshBytes) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime can leave a child of a threaded process waiting on its own locks; "
                    "the plain build runs this test";
#endif
    expect_in_fresh_process([] {
        without_the_device();
        // Bounds the whole scenario even if the parent itself were to hang at a fork.
        std::atomic<bool> scenario_done{false};
        std::thread watchdog([&] {
            if (!varnhold_test::eventually([&] { return scenario_done.load(); }, std::chrono::minutes(3))) {
                std::fprintf(stderr, "the scenario did not finish\n");
                _exit(2);
            }
        });

        draw();
        std::atomic<bool> stop{false};
        std::vector<std::thread> busy;
        // Threads drawing all the time, each with its own generator.
        for (int t = 0; t < 4; ++t) {
            busy.emplace_back([&] {
                std::array<std::uint8_t, 64> buffer{};
                while (!stop) rand_bytes(buffer.data(), buffer.size());
            });
        }
        // Threads starting, drawing once and ending all the time.
        busy.emplace_back([&] {
            while (!stop) std::thread([] { draw(); }).join();
        });

        std::mutex outcomes_lock;
        std::vector<fork_outcome> outcomes;
        std::atomic<bool> child_failed{false};
        auto forks = [&](int count) {
            for (int i = 0; i < count && !child_failed; ++i) {
                const fork_outcome outcome = fork_and_wait(i % 2 == 0);
                if (!outcome.finished) child_failed = true;
                const std::lock_guard lock(outcomes_lock);
                outcomes.push_back(outcome);
            }
        };
        // A worker forks too, interleaved with the main thread's forks.
        std::thread worker([&] {
            draw();
            forks(10);
        });
        forks(20);
        worker.join();
        stop = true;
        for (auto& t : busy) t.join();
        scenario_done = true;
        watchdog.join();

        REQUIRE(!child_failed);
        std::vector<block> seen;
        for (const fork_outcome& o : outcomes) {
            REQUIRE(o.finished);
            seen.push_back(o.parent_next);
        }
        for (const fork_outcome& o : outcomes) {
            if (!o.drew) continue;
            // Neither the parent's next bytes nor any sibling's: every child reseeded on its own.
            for (const block& other : seen) REQUIRE(o.child != other);
            seen.push_back(o.child);
        }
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
        REQUIRE(varnhold_test::eventually([&] { return drawing.load() == 4; }));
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
