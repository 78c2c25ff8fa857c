#include "tessary/config.h"
#include "utils/platform.h"

#include <gtest/gtest.h>

#include "utils/tests/capture_logger.h"
#include "utils/tests/test_env.h"

namespace {

namespace tessary = varnhold::tessary;
using varnhold::test::read_text;
using varnhold::test::ScopedCapture;
using varnhold::test::ScopedEnv;
using varnhold::test::TempDir;
using varnhold::test::write_text;

constexpr const char* k_exe = "/opt/varnhold/varnhold-desktop";

TEST(TessaryConfigUpdate, WithoutDirectoryCreatesItWithPathThenDefault) {
    TempDir home;
    const auto dir = home.path() / ".tessary";
    ScopedCapture capture;
    ASSERT_TRUE(tessary::update_tessary_cli_config(dir, k_exe, "studio", true));
    EXPECT_EQ(read_text(dir / "config"),
              "[varnhold-desktop]\npath=/opt/varnhold/varnhold-desktop\n\n[defaults]\nqel_profile_name=studio\n");
    const std::string file = (dir / "config").string();
    EXPECT_EQ(
        capture.lines(),
        (std::vector<std::string>{
            "WARN:varnhold::tessary::config -- IOError opening Tessary config, Creating a new one: No "
            "such file or directory (os error 2)",
            "INFO:varnhold::tessary::config -- Writing studio, default profile and portal desktop path to " + file}));
}

TEST(TessaryConfigUpdate, DefaultIsRemovedOnlyWhenItNamesTheWrittenProfile) {
    struct Case {
        const char* name;
        std::optional<std::string_view> profile;
        bool make_default;
        std::optional<std::string> default_after;
        const char* log;
    };
    const Case cases[] = {
        {"another profile, not default", "other", false, "keep", "Removing other' from default tessary profile"},
        {"the default profile, not default", "keep", false, std::nullopt,
         "Removing keep' from default tessary profile"},
        {"another profile, default", "other", true, "other",
         "Writing other, default profile and portal desktop path to "},
        {"no profile", std::nullopt, false, "keep", "Writing portal desktop path to "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const auto dir = home.path() / ".tessary";
        write_text(
            dir / "config",
            "# the tool's own comment\n[defaults]\nqel_profile_name = keep\noutput = json\n\n[aliases]\nls = list\n");
        ScopedCapture capture;
        ASSERT_TRUE(tessary::update_tessary_cli_config(dir, k_exe, c.profile, c.make_default));
        auto doc = tessary::load_tessary_cli_config_from(dir / "config");
        ASSERT_TRUE(doc);
        EXPECT_EQ(tessary::get_default_profile(*doc), c.default_after);
        EXPECT_EQ(doc->get("defaults", "output"), "json");
        EXPECT_EQ(doc->get("aliases", "ls"), "list");
        EXPECT_EQ(doc->get("varnhold-desktop", "path"), k_exe);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_TRUE(capture.lines()[0].starts_with(std::string("INFO:varnhold::tessary::config -- ") + c.log))
            << capture.lines()[0];
    }
}

TEST(TessaryConfigUpdate, FileThatDoesNotParseIsLeftUntouched) {
    TempDir home;
    const auto dir = home.path() / ".tessary";
    const std::string broken = "[defaults\nqel_profile_name=keep\n";
    write_text(dir / "config", broken);
    auto r = tessary::update_tessary_cli_config(dir, k_exe, "studio", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Error parsing Tessary CLI config file: 1:10 expected ']'");
    EXPECT_EQ(read_text(dir / "config"), broken);
}

TEST(TessaryConfigUpdate, UnreadableFileIsMovedAsideAndReplacedByAFreshDocument) {
    TempDir home;
    const auto dir = home.path() / ".tessary";
    const std::string not_utf8 = "[aliases]\nname=caf\xe9\n";
    write_text(dir / "config", not_utf8);
    ScopedCapture capture;
    ASSERT_TRUE(tessary::update_tessary_cli_config(dir, k_exe, std::nullopt, false));
    EXPECT_EQ(read_text(dir / "config"), "[varnhold-desktop]\npath=/opt/varnhold/varnhold-desktop\n");
    EXPECT_EQ(read_text(dir / "config.invalid"), not_utf8);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "WARN:varnhold::tessary::config -- IOError opening Tessary config, Creating a new one: stream did not "
              "contain valid UTF-8");
    EXPECT_EQ(lines[1], "WARN:varnhold::tessary::config -- Moved the unreadable Tessary config file aside to " +
                            (dir / "config.invalid").string());
}

TEST(TessaryConfigUpdate, DirectoryThatCannotBeCreatedIsAnAccessError) {
    TempDir home;
    write_text(home.path() / ".tessary", "a file, not a directory");
    auto r = tessary::update_tessary_cli_config(home.path() / ".tessary", k_exe, std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Error accessing Tessary CLI config file: ")) << r.error().text();
}

TEST(TessaryConfigLoad, FollowsHomeDirOverride) {
    TempDir real_home, override_home;
    write_text(real_home.path() / ".tessary" / "config", "[defaults]\nqel_profile_name=real\n");
    write_text(override_home.path() / ".tessary" / "config", "[defaults]\nqel_profile_name=overridden\n");
    ScopedEnv home("HOME", real_home.path().c_str());
    {
        ScopedEnv no_override("HOME_DIR_OVERRIDE", nullptr);
        EXPECT_EQ(tessary::get_default_profile(tessary::load_tessary_cli_config().value()), "real");
    }
    ScopedEnv with_override("HOME_DIR_OVERRIDE", override_home.path().c_str());
    EXPECT_EQ(tessary::get_default_profile(tessary::load_tessary_cli_config().value()), "overridden");
}

TEST(TessaryConfigLoad, MissingFileIsAnAccessError) {
    TempDir home;
    ScopedEnv with_override("HOME_DIR_OVERRIDE", home.path().c_str());
    auto r = tessary::load_tessary_cli_config();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Error accessing Tessary CLI config file: No such file or directory (os error 2)");
    EXPECT_FALSE(tessary::get_default_profile(tessary::new_tessary_cli_config()));
}

TEST(TessaryConfigDocument, DesktopPathReplacesInvalidUtf8) {
    auto doc = tessary::set_desktop_path(tessary::new_tessary_cli_config(), "/opt/v\xffx/app");
    EXPECT_EQ(doc.get("varnhold-desktop", "path"), "/opt/v\xEF\xBF\xBDx/app");
}

TEST(TessaryConfigDocument, ExecutablePathPrefersAppImage) {
    {
        ScopedEnv appimage("APPIMAGE", "/home/u/Varnhold.AppImage");
        EXPECT_EQ(varnhold::utils::executable_path(), "/home/u/Varnhold.AppImage");
    }
    ScopedEnv no_appimage("APPIMAGE", nullptr);
    EXPECT_TRUE(varnhold::utils::executable_path().ends_with("/varnhold_tessary_tests"));
}

}  // namespace
