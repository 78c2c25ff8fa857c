/*
 * Tests process and platform probes: run_program starts a program directly and collects its output
 * and exit code. The probes built on it are steered by fake scripts placed alone on PATH, with
 * environment changes undone by ScopedEnv. URL host labels and the localhost check are covered by
 * fixed cases.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "logging.h"
#include "utils/cert_utilities.h"
#include "utils/platform.h"
#include "utils/process.h"
#include "utils/tests/capture_logger.h"
#include "utils/tests/test_env.h"
#include "utils/url_utilities.h"

namespace varnhold::utils {
namespace {

// Writes an executable shell script `name` into `dir`.
void write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Replacing the permissions leaves the owner with read, write and execute and clears every
    // other bit.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(RunProgram, CollectsOutputAndExitCode) {
    auto out = run_program("sh", {"-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_text, "out");
    EXPECT_EQ(out->stderr_text, "err");
    EXPECT_EQ(out->exit_code, 3);

    // A program that cannot be started is an error carrying the system's text, not an exit code.
    auto missing = run_program("varnhold-no-such-program", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(RunProgram, ArgumentsAreNotInterpretedByAShell) {
    // Each argument reaches the program as one word: the dollar sign, semicolon and space stay
    // literal.
    auto out = run_program("printf", {"%s|", "$HOME; echo hi", "a b"});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_text, "$HOME; echo hi|a b|");
}

TEST(Probes, PortalType) {
    test::ScopedEnv env;
    env.unset("APPIMAGE");
    EXPECT_EQ(portal_type(), "Application");
    // Being set at all, even to empty, counts as running from an AppImage.
    env.set("APPIMAGE", "");
    EXPECT_EQ(portal_type(), "APPIMAGE");
}

TEST(Probes, CaCertsExistLogsWhenTheBundleIsMissing) {
    test::TempDir bin;
    test::ScopedEnv env;
    auto logger = std::make_shared<test::CaptureLogger>();
    logging::install(logger);

    // ca_certs_exist answers by the exit status of the ls found on PATH; a failure logs exactly
    // one error naming the bundle.
    write_script(bin.path(), "ls", "exit 0");
    env.set("PATH", bin.path().string());
    EXPECT_TRUE(ca_certs_exist());
    EXPECT_TRUE(logger->lines().empty());

    write_script(bin.path(), "ls", "exit 2");
    EXPECT_FALSE(ca_certs_exist());
    ASSERT_EQ(logger->lines().size(), 1u);
    EXPECT_EQ(logger->lines()[0],
              "ERROR:varnhold::utils::cert_utilities -- /etc/ssl/certs/ca-certificates.crt does not exist");
    logging::install(nullptr);
}

TEST(Probes, SnapDefaultBrowser) {
    test::TempDir bin;
    test::ScopedEnv env;
    env.set("PATH", bin.path().string());
    const auto calls = bin.path() / "calls";
    // The fake snap logs each call to a file and prints a listing only for the list command.
    write_script(bin.path(), "snap",
                 "echo \"snap $*\" >> " + calls.string() +
                     "\n[ \"$1\" = list ] && printf 'Name Version\\nfirefox 120.0\\n'; exit 0");

    env.unset("APPIMAGE");
    write_script(bin.path(), "xdg-settings", "echo firefox_firefox.desktop");
    EXPECT_FALSE(is_snap_default_browser());
    // Outside an AppImage the answer is false before any program runs, which the absent call log
    // shows.
    EXPECT_FALSE(std::filesystem::exists(calls)) << "no program runs outside an AppImage";

    env.set("APPIMAGE", "/opt/varnhold.AppImage");
    EXPECT_TRUE(is_snap_default_browser());

    // The desktop name is split into candidates at '_' or '-'; a name with neither, or whose
    // candidates are not listed, is not a snap.
    write_script(bin.path(), "xdg-settings", "echo chromium.desktop");  // no "_" or "-": no candidates
    EXPECT_FALSE(is_snap_default_browser());

    write_script(bin.path(), "xdg-settings", "echo brave-browser.desktop");  // candidates not listed
    EXPECT_FALSE(is_snap_default_browser());

    // A failing xdg-settings counts as an empty answer even though it printed a name.
    write_script(bin.path(), "xdg-settings", "echo firefox_firefox.desktop; exit 1");  // failed: empty answer
    EXPECT_FALSE(is_snap_default_browser());

    std::filesystem::remove(bin.path() / "snap");  // no snap at all
    write_script(bin.path(), "xdg-settings", "echo firefox_firefox.desktop");
    EXPECT_FALSE(is_snap_default_browser());
}

TEST(UrlHelpers, HostLabelsAndLocalhost) {
    // The first and second labels come back, with a stage of prod for portal and beta for beta; a
    // host with too few labels gives nothing.
    auto prod = host_labels("acme.us-west-2.portal.example.com");
    ASSERT_TRUE(prod);
    EXPECT_EQ(prod->first, "acme");
    EXPECT_EQ(prod->second, "us-west-2");
    EXPECT_EQ(prod->stage, "prod");

    auto beta = host_labels("acme.eu-central-1.beta.example.com");
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->second, "eu-central-1");
    EXPECT_EQ(beta->stage, "beta");

    EXPECT_FALSE(host_labels("example.com"));
    EXPECT_FALSE(host_labels("localhost"));

    // Only the exact name localhost matches; loopback addresses and longer names do not.
    EXPECT_TRUE(is_localhost("localhost"));
    EXPECT_FALSE(is_localhost("127.0.0.1"));
    EXPECT_FALSE(is_localhost("localhost.example.com"));
    EXPECT_FALSE(is_localhost("localhostx"));
}

}  // namespace
}  // namespace varnhold::utils
