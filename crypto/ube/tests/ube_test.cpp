/*
 * Tests the uniqueness generation together with its two inputs. The first input is the fork
 * generation from the wipe-on-fork page. The second is the virtual-machine generation from a
 * counter device whose path the tests redirect, either to a nonexistent path, to a directory, or
 * to a temporary file written by fake_counter. Both inputs are set up through once guards, and
 * unavailability is recorded for good, so most tests run their body in a fresh process after
 * choosing the path. Forked children, created with in_child, check how the generations count on.
 * Threads racing on the first read check that each change counts once.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crypto/err/err.h"
#include "crypto/test_support/fresh_process.h"
#include "crypto/ube/ube.h"

namespace qel::lc {
namespace {

// Runs `child` in a forked child and gives its exit status (0 when every REQUIRE held).
template <typename F>
int in_child(F child) {
    const pid_t pid = fork();
    if (pid == 0) {
        child();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that did not exit normally, for example one killed by a signal, gives 128. The
    // caller treats this like any other nonzero status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::uint64_t ube_now() {
    std::uint64_t value = 0;
    REQUIRE(ube_generation_read(&value) == 1);
    return value;
}

// A file that stands in for the generation counter device.
struct fake_counter {
    std::string path;
    // mkstemp fills in the XXXXXX part and opens the file. The counter is four bytes in native
    // byte order at offset 0.
    explicit fake_counter(std::uint32_t value) {
        char name[] = "/tmp/qel_lc_sysgenid_XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        set(value, fd);
        close(fd);
    }
    ~fake_counter() { unlink(path.c_str()); }
    // Without an fd, it opens the path for each write. pwrite at offset 0 overwrites the counter
    // in place without truncating the file.
    void set(std::uint32_t value, int fd = -1) const {
        const int out = fd >= 0 ? fd : open(path.c_str(), O_WRONLY);
        REQUIRE(pwrite(out, &value, sizeof value, 0) == sizeof value);
        if (fd < 0) close(out);
    }
};

class UbeDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The device path does not exist, so the machine generation is constant and only forks change the
// uniqueness generation. The parent's first look gives 1. The child finds the page wiped and
// counts on to 2, and its uniqueness generation rises by one. The grandchild counts on from the
// child's 2 to 3. The parent's own page keeps 1 throughout.
TEST_F(UbeDeathTest, EachForkCountsOnceInTheChildAndNeverInTheParent) {
    test_support::expect_in_fresh_process([] {
        vm_generation_set_device_path_for_testing("/nonexistent/sysgenid");
        // The first call sets up the page before any fork, so the children inherit it already
        // advised to be wiped.
        REQUIRE(fork_detect_generation() == 1);
        const std::uint64_t parent_ube = ube_now();
        const int status = in_child([&] {
            REQUIRE(fork_detect_generation() == 2);
            REQUIRE(fork_detect_generation() == 2);
            REQUIRE(ube_now() == parent_ube + 1);
            // A grandchild created after the child looked sees one more.
            const int inner = in_child([&] {
                REQUIRE(fork_detect_generation() == 3);
                REQUIRE(ube_now() == parent_ube + 2);
            });
            REQUIRE(inner == 0);
            REQUIRE(fork_detect_generation() == 2);
        });
        REQUIRE(status == 0);
        REQUIRE(fork_detect_generation() == 1);
        REQUIRE(ube_now() == parent_ube);
    });
}

// Eight threads in the child race on the wiped page. Only one compare-and-exchange wins, so all of
// them see 2. ube_generation_read rereads the generations under its write lock, so the change is
// counted once: before + 1.
TEST_F(UbeDeathTest, ThreadsOfAChildCountItsForkOnce) {
    test_support::expect_in_fresh_process([] {
        vm_generation_set_device_path_for_testing("/nonexistent/sysgenid");
        REQUIRE(fork_detect_generation() == 1);
        const std::uint64_t before = ube_now();
        const int status = in_child([&] {
            constexpr int THREADS = 8;
            std::barrier start(THREADS);
            std::vector<std::uint64_t> forks(THREADS), ubes(THREADS);
            std::vector<std::thread> threads;
            for (int t = 0; t < THREADS; ++t) {
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    forks[t] = fork_detect_generation();
                    ubes[t] = ube_now();
                });
            }
            for (auto& t : threads) t.join();
            for (int t = 0; t < THREADS; ++t) {
                REQUIRE(forks[t] == 2);
                REQUIRE(ubes[t] == before + 1);
            }
        });
        REQUIRE(status == 0);
    });
}

// Fork detection is disabled before its first use, so the page is never mapped and the generation
// is 0. That makes the uniqueness generation unavailable, and a second read still fails because
// unavailability is permanent.
TEST_F(UbeDeathTest, WithoutWipeOnForkNothingIsAvailable) {
    test_support::expect_in_fresh_process([] {
        fork_detect_disable_for_testing();
        vm_generation_set_device_path_for_testing("/nonexistent/sysgenid");
        REQUIRE(fork_detect_generation() == 0);
        std::uint64_t value = 77;
        REQUIRE(ube_generation_read(&value) == 0);
        REQUIRE(ube_generation_read(&value) == 0);
    });
}

// Without the device, the machine generation reads as 0 with success. With nothing changing, the
// counter stays at its starting 0.
TEST_F(UbeDeathTest, WithoutTheDeviceTheMachineGenerationIsConstant) {
    test_support::expect_in_fresh_process([] {
        vm_generation_set_device_path_for_testing("/nonexistent/sysgenid");
        REQUIRE(vm_generation_available() == 0);
        std::uint32_t vm = 99;
        REQUIRE(vm_generation_read(&vm) == 1);
        REQUIRE(vm == 0);
        REQUIRE(ube_now() == 0);
        REQUIRE(ube_now() == 0);
    });
}

// The failed machine read at setup marks the uniqueness generation unavailable for good. Fork
// detection is separate and still answers 1, but the uniqueness read keeps failing.
TEST_F(UbeDeathTest, ADeviceThatCannotBeMappedMakesTheGenerationUnavailableForGood) {
    test_support::expect_in_fresh_process([] {
        // A directory exists and opens, but cannot be mapped.
        vm_generation_set_device_path_for_testing("/tmp");
        REQUIRE(vm_generation_available() == 1);
        std::uint32_t vm = 99;
        REQUIRE(vm_generation_read(&vm) == 0);
        REQUIRE(vm == 0);
        std::uint64_t value = 0;
        REQUIRE(ube_generation_read(&value) == 0);
        REQUIRE(fork_detect_generation() == 1);
        REQUIRE(ube_generation_read(&value) == 0);
    });
}

// Setup caches counter 5 with a uniqueness generation of 0. After the change to 6, all eight
// threads may see it on the fast path, but the reread under the write lock lets only one of them
// count it, so every thread gets 1. Going back to 5 differs from the cached 6 and gives 2.
TEST_F(UbeDeathTest, ACounterChangeRaisesTheGenerationByExactlyOneAcrossThreads) {
    test_support::expect_in_fresh_process([] {
        const fake_counter counter(5);
        vm_generation_set_device_path_for_testing(counter.path.c_str());
        REQUIRE(vm_generation_available() == 1);
        std::uint32_t vm = 0;
        REQUIRE(vm_generation_read(&vm) == 1);
        REQUIRE(vm == 5);
        REQUIRE(ube_now() == 0);

        counter.set(6);  // the machine was cloned
        REQUIRE(vm_generation_read(&vm) == 1);
        REQUIRE(vm == 6);
        constexpr int THREADS = 8;
        std::barrier start(THREADS);
        std::vector<std::uint64_t> seen(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                seen[t] = ube_now();
            });
        }
        for (auto& t : threads) t.join();
        for (const std::uint64_t value : seen) REQUIRE(value == 1);
        REQUIRE(ube_now() == 1);

        // A restore to an earlier snapshot is a change too.
        counter.set(5);
        REQUIRE(ube_now() == 2);
    });
}

// The queue is cleared on both sides, so the newest code comes from this call alone and nothing is
// left behind for later tests.
TEST(Ube, ANullOutputIsRefusedWithARecord) {
    err_clear_queue();
    EXPECT_EQ(ube_generation_read(nullptr), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::COMMON, 67));
    err_clear_queue();
}

// Checked in this process, where the device path has not been overridden.
TEST(Ube, TheDevicePath) { EXPECT_STREQ(vm_generation_device_path(), "/dev/sysgenid"); }

}  // namespace
}  // namespace qel::lc
