/*
 * Death tests for fatal: it must exit with FATAL_EXIT_CODE after writing "fatal: <text> at <source
 * file>" to stderr. When a tracing subscriber and a fatal hook are installed, it first emits an
 * ERROR event starting "panicked:" and then calls the hook with the same text.
 */
#include "qel_wrenfold_types/fatal.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_types::fatal {
namespace {

TEST(FatalDeathTest, ExitsNonZeroWithTheText) {
    EXPECT_EXIT(fatal("URL was unset"), testing::ExitedWithCode(FATAL_EXIT_CODE),
                "fatal: URL was unset at .*fatal_test.cpp");
}

// Writes a marker line so the regex can confirm the hook ran after the event line.
void loud_hook(std::string_view text, const std::source_location&) {
    std::fprintf(stderr, "hooked <%.*s>\n", static_cast<int>(text.size()), text.data());
}

class StderrSubscriber final : public tracing::Subscriber {
public:
    bool enabled(const tracing::Metadata&) override { return true; }
    void event(const tracing::Event& e) override {
        std::fprintf(stderr, "event %s %.*s\n", std::string(tracing::level_name(e.level())).c_str(),
                     static_cast<int>(e.message.size()), e.message.data());
    }
};

TEST(FatalDeathTest, LogsThenRunsTheHook) {
    // The subscriber and hook are set inside the child process, so neither leaks into other tests.
    EXPECT_EXIT(
        {
            tracing::set_global_subscriber(std::make_shared<StderrSubscriber>());
            set_fatal_hook(&loud_hook);
            fatal("cannot be called twice");
        },
        testing::ExitedWithCode(FATAL_EXIT_CODE),
        "event ERROR panicked: cannot be called twice\nhooked <cannot be called twice>");
}

}  // namespace
}  // namespace qel_wrenfold_types::fatal
