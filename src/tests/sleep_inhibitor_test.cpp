#include "sleep_inhibitor.h"

#include <gtest/gtest.h>

#include "utils/tests/test_env.h"

namespace varnhold::sleep_inhibitor {
namespace {

// A `gdbus` stand-in on PATH that logs its arguments (one call per line) and prints `reply`. Every
// test starts with no request outstanding, whatever the tests before it left.
class Gdbus : public testing::Test {
protected:
    void SetUp() override { reset_for_testing(); }

    void install(const std::string& reply, int status = 0, const std::string& stderr_text = "") {
        // The script appends "$*" to the log, one line per call. The reply and stderr text sit
        // inside single-quoted printf, so they must not contain a single quote. The "\\n" in the
        // tests reaches printf as an escape: install("(uint32 42,)\\n") prints "(uint32 42,)" and
        // a newline.
        test::write_text(m_dir.path() / "gdbus", "#!/bin/sh\necho \"$*\" >> " + m_log.string() + "\nprintf '" + reply +
                                                     "'\nprintf '" + stderr_text + "' >&2\nexit " +
                                                     std::to_string(status) + "\n");
        // Without the execute bit the PATH lookup could not run the script.
        std::filesystem::permissions(m_dir.path() / "gdbus", std::filesystem::perms::owner_all);
    }
    std::string calls() const { return test::read_text(m_log); }

    test::TempDir m_dir;
    std::filesystem::path m_log = m_dir.path() / "calls";
    // m_dir is declared first, so its path exists before m_log and m_env are initialised from it.
    test::ScopedEnv m_env{"PATH", m_dir.path().c_str()};
};

constexpr const char* k_inhibit =
    "call --session --dest org.freedesktop.ScreenSaver --object-path /org/freedesktop/ScreenSaver --method "
    "org.freedesktop.ScreenSaver.Inhibit Varnhold Transfer in progress\n";
constexpr const char* k_release =
    "call --session --dest org.freedesktop.ScreenSaver --object-path /org/freedesktop/ScreenSaver --method "
    "org.freedesktop.ScreenSaver.UnInhibit 42\n";

// Count goes 1, 2, then 1 (no call) and 0, which sends UnInhibit with the cookie 42 parsed from
// the reply.
TEST_F(Gdbus, NestedRequestsCallTheBusOnce) {
    install("(uint32 42,)\\n");
    ASSERT_TRUE(inhibit());
    ASSERT_TRUE(inhibit());
    ASSERT_TRUE(uninhibit());
    EXPECT_EQ(calls(), k_inhibit);
    ASSERT_TRUE(uninhibit());
    EXPECT_EQ(calls(), std::string(k_inhibit) + k_release);
    ASSERT_TRUE(uninhibit());  // nothing outstanding: nothing runs
    EXPECT_EQ(calls(), std::string(k_inhibit) + k_release);
}

TEST_F(Gdbus, UninhibitAloneRunsNothing) {
    install("(uint32 42,)\\n");
    ASSERT_TRUE(uninhibit());
    EXPECT_EQ(calls(), "");
}

TEST_F(Gdbus, MissingToolFailsAndTheNextRequestTriesAgain) {
    auto r = inhibit();  // no gdbus on PATH yet
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "gdbus call failed: No such file or directory (os error 2)");
    install("(uint32 42,)\\n");
    ASSERT_TRUE(inhibit());
    EXPECT_EQ(calls(), k_inhibit);
}

TEST_F(Gdbus, AFailedCallAnswersItsStandardError) {
    install("", 1, "Error: no screen saver");
    auto r = inhibit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Error: no screen saver");
}

// "()" carries no cookie, so the release succeeds with no second bus call.
TEST_F(Gdbus, AReplyWithoutACookieReleasesWithoutTheBus) {
    install("()\\n");
    ASSERT_TRUE(inhibit());
    ASSERT_TRUE(uninhibit());
    EXPECT_EQ(calls(), k_inhibit);
}

TEST_F(Gdbus, AFailedReleaseStillEndsTheInhibition) {
    install("(uint32 42,)\\n");
    ASSERT_TRUE(inhibit());
    // Reinstalling overwrites the script, so the release exits with status 1.
    install("", 1, "gone");
    auto r = uninhibit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "gone");
    install("(uint32 7,)\\n");  // the count is back at 0: the next request inhibits anew
    ASSERT_TRUE(inhibit());
}

}  // namespace
}  // namespace varnhold::sleep_inhibitor
