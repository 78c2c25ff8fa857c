#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "utils/process.h"
#include "utils/tests/threads.h"
#include "varnhold_test/eventually.h"

namespace varnhold::utils {
namespace {

// The write end of the pipe the started program waits on; -1 outside the exiting child.
int g_release_fd = -1;
// The thread that waits for the started program.
pid_t g_reaper = 0;

// Runs after every static destructor of the program (the runtime calls destructor functions last):
// only now does the started program end, and the exit waits until its reaper thread is gone.
__attribute__((destructor)) void release_started_program_late_in_exit() {
    if (g_release_fd < 0) return;
    ::close(g_release_fd);
    if (!varnhold_test::eventually([] { return !test::thread_exists(g_reaper); })) ::_exit(3);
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
        if (!start_program("sh", {"-c", "read line <&" + std::to_string(fds[0])})) ::_exit(2);
        ::close(fds[0]);
        // The reaper has registered its child once it waits for it (in wait4).
        std::optional<pid_t> reaper;
        if (!varnhold_test::eventually([&] { return (reaper = test::thread_blocked_in(SYS_wait4)).has_value(); }))
            ::_exit(4);
        g_reaper = *reaper;
        g_release_fd = fds[1];
        std::exit(0);
    };
    EXPECT_EXIT(start_and_exit(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnhold::utils
