#include "utils/exit_utilities.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "logging.h"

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
        testing::ExitedWithCode(FATAL_EXIT_CODE), "ERROR:varnhold -- Panic: invariant broken at .*exit_utilities_test.cpp:[0-9]+, stack backtrace:");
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

}  // namespace
}  // namespace varnhold::utils
