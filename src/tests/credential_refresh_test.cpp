/*
 * Tests the background credential-refresh watches. Each profile has one watch, which periodically
 * reads credentials_<profile>.json from a cache directory and emits credential-refresh-needed
 * through the host when expiry is near. Watches sleep through the RefreshClock installed by
 * set_refresh_clock. ManualClock replaces wall time, so a test advances time explicitly and waits
 * on the number of sleeps started to know a check has finished. check_credentials_refresh runs one
 * check at a given time, and the active-profile flag decides whether a missing or unreadable file
 * also asks for credentials.
 */
#include "credential_refresh.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "tests/support/fake_host.h"
#include "utils/tests/capture_logger.h"
#include "utils/tests/test_env.h"

namespace varnhold::commands {
namespace {

namespace fs = std::filesystem;

// Virtual time: a sleep ends when the test advances the clock past its end (or on cancellation).
class ManualClock final : public RefreshClock {
public:
    explicit ManualClock(utils::UtcDateTime start) : m_now(start) {}

    utils::UtcDateTime now() override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    // The sleep is counted and announced before waiting, so wait_for_sleeps learns that the
    // preceding check is done. The predicate is checked under the mutex, so an advance or wake in
    // between is not lost; the result is false when cancelled.
    bool sleep_for(std::chrono::seconds period, const std::atomic<bool>& cancelled) override {
        std::unique_lock lock(m_mutex);
        const auto end = m_now.plus_seconds(period.count());
        ++m_sleeps;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return cancelled.load() || m_now >= end; });
        return !cancelled;
    }
    // Only notifies; a sleeper re-checks its predicate and leaves if cancelled.
    void wake() override {
        std::lock_guard lock(m_mutex);
        m_cv.notify_all();
    }

    // Every sleeper wakes but compares against its own end time, so an advance shorter than its
    // period leaves it asleep.
    void advance(std::int64_t seconds) {
        std::lock_guard lock(m_mutex);
        m_now = m_now.plus_seconds(seconds);
        m_cv.notify_all();
    }
    /** Waits until the watches have started `count` sleeps in all, i.e. finished the checks before. */
    bool wait_for_sleeps(int count) {
        std::unique_lock lock(m_mutex);
        // Gives up after ten real seconds, so a stuck watch fails the test instead of hanging it.
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_sleeps >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    utils::UtcDateTime m_now;
    int m_sleeps = 0;
};

constexpr std::int64_t T0 = 1'900'000'000;

// Builds a record whose Expiration is the RFC 3339 form of the given epoch seconds; the other
// fields are fixed placeholders.
std::string record_expiring_at(std::int64_t seconds) {
    return R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","SessionToken":"T","Expiration":")" +
           utils::format_rfc3339({seconds, 0}) + R"(","AccessToken":"","IdToken":""})";
}

class RefreshWatch : public ::testing::Test {
protected:
    void SetUp() override { set_refresh_clock(m_clock); }
    // The active profile is cleared and both watches stopped before the clock is unset, so no
    // watch thread is left sleeping on this fixture's clock.
    void TearDown() override {
        set_active_refresh_profile("");
        stop_refresh_watch("dev");
        stop_refresh_watch("prod");
        set_refresh_clock(nullptr);
    }
    void store(const std::string& profile, const std::string& text) {
        test::write_text(m_cache.path() / ("credentials_" + profile + ".json"), text);
    }

    test::TempDir m_cache;
    test::FakeHost m_host;
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>(utils::UtcDateTime{T0, 0});
};

TEST_F(RefreshWatch, FirstCheckComesAfterAPeriodAndEmitsOnlyWithinTheThreshold) {
    // 601 seconds left at the first check: nothing; 301 left at the second: the event.
    store("dev", record_expiring_at(T0 + 300 + 601));
    start_refresh_watch("dev", m_cache.path(), m_host);
    // n sleeps started means n-1 checks have run; one sleep means none yet.
    ASSERT_TRUE(m_clock->wait_for_sleeps(1));
    EXPECT_TRUE(m_host.emitted_now().empty());

    // Each advance of 300 s ends one sleep and so triggers one check.
    m_clock->advance(300);
    ASSERT_TRUE(m_clock->wait_for_sleeps(2));
    EXPECT_TRUE(m_host.emitted_now().empty());

    m_clock->advance(300);
    ASSERT_TRUE(m_clock->wait_for_sleeps(3));
    EXPECT_EQ(m_host.emitted_now(), std::vector<std::string>{R"(credential-refresh-needed {"profile":"dev"})"});

    // Expired credentials ask again at every check, until a delivery moves the expiry.
    m_clock->advance(3000);
    ASSERT_TRUE(m_clock->wait_for_sleeps(4));
    EXPECT_EQ(m_host.emitted_now().size(), 2u);
    // The later expiry stops further events: the count stays at two.
    store("dev", record_expiring_at(T0 + 100000));
    m_clock->advance(300);
    ASSERT_TRUE(m_clock->wait_for_sleeps(5));
    EXPECT_EQ(m_host.emitted_now().size(), 2u);
}

// An event is emitted only when fewer than 600 seconds remain. 600 stays quiet while 599 emits,
// and records already expired emit too.
TEST_F(RefreshWatch, TheThresholdIsStrict) {
    const std::pair<std::int64_t, bool> cases[] = {{601, false}, {600, false}, {599, true}, {0, true}, {-5000, true}};
    for (const auto& [left, emits] : cases) {
        test::FakeHost host;
        store("dev", record_expiring_at(T0 + left));
        check_credentials_refresh("dev", m_cache.path(), host, {T0, 0});
        EXPECT_EQ(host.emitted.size(), emits ? 1u : 0u) << left;
    }
}

// A missing file, a record lacking fields, and bytes that are not UTF-8 are logged under the
// profile name only, never with file content. Bad UTF-8 counts as a read failure, not a parse
// failure, and with the default inactive flag nothing is emitted.
TEST_F(RefreshWatch, UnreadableFilesAreLoggedByProfileOnlyWithoutAnEvent) {
    test::ScopedCapture logs;
    check_credentials_refresh("dev", m_cache.path(), m_host, {T0, 0});
    store("dev", R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"hidden-secret"})");
    check_credentials_refresh("dev", m_cache.path(), m_host, {T0, 0});
    store("dev", "{\"Version\":1,\"AccessKeyId\":\"\xff\"}");  // not UTF-8: the text cannot be read
    check_credentials_refresh("dev", m_cache.path(), m_host, {T0, 0});
    EXPECT_TRUE(m_host.emitted.empty());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO:varnhold::commands -- Checking for credential refresh for profile dev",
                                "ERROR:varnhold::commands -- Failed to read credentials file for profile dev",
                                "INFO:varnhold::commands -- Checking for credential refresh for profile dev",
                                "ERROR:varnhold::commands -- Failed to parse credentials for profile dev",
                                "INFO:varnhold::commands -- Checking for credential refresh for profile dev",
                                "ERROR:varnhold::commands -- Failed to read credentials file for profile dev",
                            }));
}

// The fifth argument marks the profile active. Then a missing file, a directory or bad UTF-8 asks
// for credentials, while a malformed or far-off record does not.
TEST_F(RefreshWatch, TheActiveProfilesMissingOrUnreadableFileAsksForNewCredentials) {
    const std::string event = R"(credential-refresh-needed {"profile":"dev"})";
    const fs::path file = m_cache.path() / "credentials_dev.json";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool asks;
    };
    const Case cases[] = {
        {"missing", [] {}, true},
        {"a directory", [&] { fs::create_directories(file); }, true},
        {"not UTF-8", [&] { store("dev", "{\"Version\":1,\"AccessKeyId\":\"\xff\"}"); }, true},
        // A file that reads but is no credential record is a fault of its writer, not a sign-out.
        {"malformed", [&] { store("dev", "{}"); }, false},
        {"far from expiry", [&] { store("dev", record_expiring_at(T0 + 100000)); }, false},
    };
    for (const Case& c : cases) {
        test::FakeHost host;
        c.make();
        check_credentials_refresh("dev", m_cache.path(), host, {T0, 0}, true);
        EXPECT_EQ(host.emitted, c.asks ? std::vector<std::string>{event} : std::vector<std::string>{}) << c.what;
        // Another profile's watch keeps only logging.
        test::FakeHost other;
        check_credentials_refresh("dev", m_cache.path(), other, {T0, 0}, false);
        EXPECT_TRUE(other.emitted.empty()) << c.what;
        // remove_all clears either the file or the directory, so each case starts with no file.
        fs::remove_all(file);
    }
}

// Neither profile has a file, but only dev is active, so only dev's watch emits at the first
// check.
TEST_F(RefreshWatch, TheWatchOfTheActiveProfileAsksWhenItsFileIsGone) {
    set_active_refresh_profile("dev");
    start_refresh_watch("dev", m_cache.path(), m_host);
    start_refresh_watch("prod", m_cache.path(), m_host);
    ASSERT_TRUE(m_clock->wait_for_sleeps(2));
    m_clock->advance(300);
    ASSERT_TRUE(m_clock->wait_for_sleeps(4));
    EXPECT_EQ(m_host.emitted_now(), std::vector<std::string>{R"(credential-refresh-needed {"profile":"dev"})"});
}

// A second start for "dev" replaces the first, so the count stays at two, and stopping an unknown
// name does nothing. Both records expire at T0, so each watch emits at its first check.
TEST_F(RefreshWatch, OneWatchPerProfileAndStoppingForgetsIt) {
    stop_refresh_watch("nobody");  // nothing to stop
    store("dev", record_expiring_at(T0));
    store("prod", record_expiring_at(T0));
    start_refresh_watch("dev", m_cache.path(), m_host);
    start_refresh_watch("dev", m_cache.path(), m_host);
    start_refresh_watch("prod", m_cache.path(), m_host);
    EXPECT_EQ(refresh_watch_count(), 2u);
    // The replaced watch has ended: one check per profile, not two for "dev".
    ASSERT_TRUE(m_clock->wait_for_sleeps(3));
    m_clock->advance(300);
    ASSERT_TRUE(m_clock->wait_for_sleeps(5));
    auto emitted = m_host.emitted_now();
    std::sort(emitted.begin(), emitted.end());
    EXPECT_EQ(emitted, (std::vector<std::string>{R"(credential-refresh-needed {"profile":"dev"})",
                                                 R"(credential-refresh-needed {"profile":"prod"})"}));

    stop_refresh_watch("dev");
    EXPECT_EQ(refresh_watch_count(), 1u);
    m_clock->advance(300);
    ASSERT_TRUE(m_clock->wait_for_sleeps(6));
    // After "dev" stops, only prod's watch checks, adding exactly one event.
    EXPECT_EQ(m_host.emitted_now().size(), 3u);
    EXPECT_EQ(m_host.emitted_now().back(), R"(credential-refresh-needed {"profile":"prod"})");
}

// A cancelled sleep on the real clock must return false, and wake must end the wait promptly.
TEST(SystemRefreshClock, ACancelledSleepEndsAtOnce) {
    SystemRefreshClock clock;
    std::atomic<bool> cancelled{false};
    std::thread sleeper([&] { EXPECT_FALSE(clock.sleep_for(std::chrono::seconds(300), cancelled)); });
    cancelled = true;
    clock.wake();
    sleeper.join();  // would hang for five minutes if the wake were lost
}

}  // namespace
}  // namespace varnhold::commands
