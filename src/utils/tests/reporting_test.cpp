#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "logging.h"
#include "telemetry.h"
#include "utils/tests/capture_logger.h"
#include "utils/tests/threads.h"
#include "varnhold_test/eventually.h"

namespace {

using varnhold::test::ScopedCapture;

struct IoError {
    std::string text() const { return "Permission denied (os error 13)"; }
};

TEST(Reporting, ErrorHelperLogsMessageAndTextButReturnsOnlyTheText) {
    ScopedCapture capture;
    tl::expected<int, IoError> failed = tl::unexpected(IoError{});
    auto r = varnhold::logging::log_and_report_error(failed, "Error registering scheme handler: ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{
                  "ERROR:varnhold::logging -- Error registering scheme handler:  - Permission denied (os error 13)"});
}

TEST(Reporting, WarningHelperLogsAndGivesTheDefault) {
    ScopedCapture capture;
    tl::expected<std::string, std::string> failed =
        tl::unexpected(std::string("missing field `profiles` at line 1 column 2"));
    const std::string value = varnhold::logging::log_and_report_warning(failed, "Error reading settings.json",
                                                                        [] { return std::string("default"); });
    EXPECT_EQ(value, "default");
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"WARN:varnhold::logging -- Error reading settings.json - missing field "
                                       "`profiles` at line 1 column 2"});
}

TEST(Reporting, SuccessIsPassedThroughSilently) {
    ScopedCapture capture;
    EXPECT_EQ(varnhold::logging::log_and_report_error(tl::expected<int, std::string>(7), "m").value(), 7);
    EXPECT_TRUE(varnhold::logging::log_and_report_error(tl::expected<void, std::string>(), "m"));
    EXPECT_EQ(varnhold::logging::log_and_report_warning(tl::expected<int, std::string>(7), "m", [] { return 0; }), 7);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Reporting, BeforeALoggerIsInstalledNothingIsLoggedButTheResultIsTheSame) {
    varnhold::logging::install(nullptr);
    EXPECT_FALSE(varnhold::logging::enabled(varnhold::logging::Level::Error));
    auto r =
        varnhold::logging::log_and_report_error(tl::expected<int, std::string>(tl::unexpected(std::string("e"))), "m");
    EXPECT_EQ(r.error(), "e");
}

TEST(Telemetry, StateStartsWithDefaultsAndRecordsAreBuiltWithTheirType) {
    auto state = varnhold::telemetry::telemetry_handle();
    EXPECT_EQ(varnhold::telemetry::telemetry_user_type(*state), "customers");
    const auto plain = varnhold::telemetry::record_error_event(*state, "m - e", std::nullopt);
    EXPECT_EQ(plain.type, "error");
    EXPECT_EQ(plain.version, "1.0.0");
    EXPECT_EQ(varnhold::telemetry::record_error_event(*state, "m", "panic").type, "panic");
    varnhold::telemetry::configure_telemetry(*state, "0.2.4", "id", false);
    EXPECT_EQ(state->app_version, "0.2.4");
    EXPECT_EQ(state->installation_id, "id");
}

TEST(Telemetry, ExitPathGivesUpOnALockHeldElsewhere) {
    auto held = varnhold::telemetry::telemetry_handle();
    std::optional<varnhold::telemetry::TelemetryHandle> other;
    std::thread t([&] { other = varnhold::telemetry::try_telemetry_handle(std::chrono::milliseconds(20)); });
    t.join();
    EXPECT_FALSE(other.has_value());
}

// The exit path's wait ends when the holder lets go, not when its time is up.
TEST(Telemetry, ExitPathTakesALockReleasedWhileItWaits) {
    std::optional<varnhold::telemetry::TelemetryHandle> held = varnhold::telemetry::telemetry_handle();
    std::atomic<pid_t> waiting{0};
    std::atomic<bool> taken{false};
    std::thread t([&] {
        waiting = ::gettid();
        auto other = varnhold::telemetry::try_telemetry_handle(std::chrono::minutes(1));
        taken = other.has_value();
    });
    ASSERT_TRUE(
        varnhold_test::eventually([&] { return waiting != 0 && varnhold::test::blocked_in(waiting, SYS_futex); }));
    held.reset();
    EXPECT_TRUE(varnhold_test::eventually([&] { return taken.load(); }));
    t.join();
}

}  // namespace
