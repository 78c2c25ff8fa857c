#include "utils/shell_env.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "utils/tests/test_env.h"

namespace {

using namespace std::chrono_literals;
using varnhold::test::ScopedEnv;
using varnhold::test::TempDir;
using varnhold::test::write_text;

TEST(ShellEnv, PathIsTakenFromAfterTheMarkerOnly) {
    using std::string_literals::operator""s;
    struct Case {
        std::string output;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"PATH=/noise\nMARKHOME=/h\0PATH=/a:/b\0X=1\0"s, "/a:/b"},
        {"MARKPATH=/first\0"s, "/first"},
        {"MARKMYPATH=/no\0"s, std::nullopt},
        {"PATH=/a\0"s, std::nullopt},
        {"MARK"s, std::nullopt},
        {"MARKPATH=\0"s, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(varnhold::utils::path_from_shell_output(c.output, "MARK"), c.path);
}

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir.path() / name;
    write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
}

TEST(ShellEnv, OnlyPathIsImportedFromTheLoginShell) {
    TempDir dir;
    // Start-up files that print and read: the command is the fourth argument ("-i -l -c CMD").
    const auto shell = script(dir, "shell",
                              "echo welcome\nread line\nPATH=/from/login:$PATH; export PATH\n"
                              "OTHER=changed; export OTHER\neval \"$4\"\n");
    ScopedEnv shell_var("SHELL", shell.c_str());
    ScopedEnv path("PATH", "/usr/bin:/bin");
    ScopedEnv other("OTHER", "kept");
    EXPECT_TRUE(varnhold::utils::import_login_shell_path());
    EXPECT_STREQ(std::getenv("PATH"), "/from/login:/usr/bin:/bin");
    EXPECT_STREQ(std::getenv("OTHER"), "kept");
}

TEST(ShellEnv, FailingOrHangingShellLeavesPathUnchanged) {
    TempDir dir;
    const std::string shells[] = {
        script(dir, "fails", "eval \"$4\"\nexit 3\n"),
        script(dir, "hangs", "eval \"$4\"\nexec sleep 30\n"),
        script(dir, "hangs-in-background", "(sleep 30) &\neval \"$4\"\nwait\n"),
        (dir.path() / "does-not-exist").string(),
    };
    for (const auto& shell : shells) {
        ScopedEnv shell_var("SHELL", shell.c_str());
        ScopedEnv path("PATH", "/usr/bin:/bin");
        EXPECT_FALSE(varnhold::utils::import_login_shell_path(300ms)) << shell;
        EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin") << shell;
    }
}

}  // namespace
