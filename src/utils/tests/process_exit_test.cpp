#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "utils/process.h"
#include "varnhold_test/eventually.h"

namespace varnhold::utils {
namespace {

// The write end of the pipe the started program waits on; -1 outside the exiting child.
int g_release_fd = -1;
std::ptrdiff_t g_threads_before = 0;

std::ptrdiff_t thread_count() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
}

// Whether one of this process's threads is blocked waiting for a child (in wait4), as a reaper
// does once it has registered its child.
bool a_thread_waits_for_a_child() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream syscall(task.path() / "syscall");
        long number = -1;
        if (syscall >> number && number == SYS_wait4) return true;
    }
    return false;
}

// Runs after every static destructor of the program (the runtime calls destructor functions last):
// only now does the started program end, and the exit waits until its reaper thread is gone.
__attribute__((destructor)) void release_started_program_late_in_exit() {
    if (g_release_fd < 0) return;
    ::close(g_release_fd);
    if (!varnhold_test::eventually([] { return thread_count() <= g_threads_before; })) ::_exit(3);
}

// A started program is reaped by a detached thread, which may still be running when the process
// exits and tears down its static objects. Here the program ends only after that teardown; under
// the sanitizers a touch of freed memory by the reaper ends the process with a non-zero status.
TEST(StartProgram, ExitingWhileAStartedProgramEndsIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start_and_exit = [] {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);  // only the reading end reaches the program
        g_threads_before = thread_count();
        if (!start_program("sh", {"-c", "read line <&" + std::to_string(fds[0])})) ::_exit(2);
        ::close(fds[0]);
        if (!varnhold_test::eventually(a_thread_waits_for_a_child)) ::_exit(4);
        g_release_fd = fds[1];
        std::exit(0);
    };
    EXPECT_EXIT(start_and_exit(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnhold::utils
