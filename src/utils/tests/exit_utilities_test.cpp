#include "utils/exit_utilities.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <chrono>
#include <filesystem>
#include <thread>

#include "logging.h"
#include "utils/process.h"
#include "utils/tests/test_env.h"
#include "utils/tests/threads.h"
#include "varnhold_test/eventually.h"

namespace varnhold::utils {
namespace {

// Writes records to standard error so the death test can read them.
struct StderrLogger final : logging::Logger {
    void log(logging::Level level, std::string_view target, std::string_view message) override {
        std::fprintf(stderr, "%s:%.*s -- %.*s\n", logging::level_name(level).data(), static_cast<int>(target.size()),
                     target.data(), static_cast<int>(message.size()), message.data());
    }
};

TEST(FatalError, LogsPanicWithStackAndNeverExitsZero) {
    EXPECT_EXIT(
        {
            install_fatal_error_hook();
            logging::install(std::make_shared<StderrLogger>());
            fatal_error("invariant broken");
        },
        testing::ExitedWithCode(FATAL_EXIT_CODE),
        "ERROR:varnhold -- Panic: invariant broken at .*exit_utilities_test.cpp:[0-9]+, stack backtrace:");
}

TEST(FatalError, UncaughtExceptionsTakeTheSamePath) {
    EXPECT_EXIT(
        {
            install_fatal_error_hook();
            logging::install(std::make_shared<StderrLogger>());
            // An exception escaping a thread ends in std::terminate.
            std::thread([] { throw std::runtime_error("lost"); }).join();
        },
        testing::ExitedWithCode(FATAL_EXIT_CODE), "Panic: uncaught exception: lost");
}

TEST(FatalError, BeforeTheHookTheMessageGoesToStandardError) {
    EXPECT_EXIT(fatal_error("too early"), testing::ExitedWithCode(FATAL_EXIT_CODE), "^Panic: too early");
}

TEST(ExitApp, RunsTheExitHooksFirst) {
    EXPECT_EXIT(
        {
            on_exit_app([] { std::fputs("hook ran\n", stderr); });
            exit_app(7);
        },
        testing::ExitedWithCode(7), "hook ran");
}

TEST(ExitApp, WithHandleEndsTheChildrenStillRunning) {
    test::TempDir dir;
    const auto started = dir.path() / "started";
    EXPECT_EXIT(
        {
            // A child that would outlive us: its run is in flight on another thread when we exit.
            std::thread([&] {
                (void)run_program("sh", {"-c", "touch " + started.string() + "; exec sleep 29.137"});
            }).detach();
            // A child that never starts ends this one with another code, which fails the test.
            if (!varnhold_test::eventually([&] { return std::filesystem::exists(started); })) std::_Exit(99);
            on_exit_app([] { std::fputs("hook ran\n", stderr); });
            exit_app_with_handle(3);
        },
        testing::ExitedWithCode(3), "hook ran");
    // The child was killed: nothing of that command line is left (the kill is asynchronous).
    std::string left;
    (void)varnhold_test::eventually(
        [&] {
            left = run_program("sh", {"-c", "pgrep -f '^sleep 29.137$' | wc -l"}).value().stdout_text;
            return left == "0\n";
        },
        std::chrono::seconds(20), std::chrono::milliseconds(10));
    EXPECT_EQ(left, "0\n");
}

TEST(ExitApp, RestartStartsTheProgramAgainWithItsArguments) {
    test::TempDir dir;
    const auto marker = dir.path() / "restarted";
    // APPIMAGE names what is started again; a script stands in for the program.
    test::write_text(dir.path() / "app", "#!/bin/sh\necho \"$@\" > " + marker.string() + "\n");
    std::filesystem::permissions(dir.path() / "app", std::filesystem::perms::owner_all);
    test::ScopedEnv env("APPIMAGE", (dir.path() / "app").c_str());
    EXPECT_EXIT(restart_app({"login", "-p", "dev"}), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(varnhold_test::eventually([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(test::read_text(marker), "login -p dev\n");
}

// A request to end that arrives inside a section (a file being replaced) ends the process as the
// signal does by default, once the section closes and not before.
TEST(TerminationSignals, EndTheProcessOnlyOnceTheOpenSectionCloses) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                end_on_termination_signals();
                {
                    const ExitDeferral outer;
                    const ExitDeferral inner;
                    ::raise(signal);
                    std::fputs("inside\n", stderr);
                }
                std::fputs("after\n", stderr);
                std::_Exit(0);
            },
            testing::KilledBySignal(signal), "^inside\n$");
    }
    // Outside a section the signal ends the process at once.
    EXPECT_EXIT(
        {
            end_on_termination_signals();
            ::raise(SIGTERM);
            std::fputs("after\n", stderr);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "^$");
}

// An exit waits until another thread's open section closes: what that section writes is complete.
TEST(ExitApp, WaitsForTheSectionsOfOtherThreads) {
    EXPECT_EXIT(
        {
            const pid_t exiting = ::gettid();
            std::atomic<bool> opened{false};
            std::thread([&] {
                const ExitDeferral section;
                opened = true;
                // Closes only once the exit waits for it; an exit that does not wait ends the process first.
                // A thread blocked on an atomic waits in a futex.
                if (varnhold_test::eventually([&] { return test::blocked_in(exiting, SYS_futex); }))
                    std::fputs("section closed\n", stderr);
            }).detach();
            if (!varnhold_test::eventually([&] { return opened.load(); })) std::_Exit(99);
            on_exit_app([] { std::fputs("hook ran\n", stderr); });
            exit_app(3);
        },
        testing::ExitedWithCode(3), "section closed\nhook ran");
}

}  // namespace
}  // namespace varnhold::utils
