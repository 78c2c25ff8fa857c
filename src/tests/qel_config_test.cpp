/*
 * Exercises the QEL config helpers against a temporary home directory; the fixture points
 * HOME_DIR_OVERRIDE at it, so write_profile_section and read_qel_config see only the .qel/config
 * these tests create. Writes are checked by reading the file back verbatim. That pins down the
 * exact section layout and shows that lines outside the program's own keys survive untouched.
 * Listing and removal run on in-memory text. Failure cases check both the error kind or message
 * and that the file on disk is unchanged afterwards.
 */
#include "qel_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "credentials.h"
#include "utils/fs.h"
#include "utils/tests/test_env.h"

namespace varnhold::qel_config {
namespace {

// Each test gets its own temporary home and environment, so files written by one test never reach
// another.
class QelConfig : public testing::Test {
protected:
    // The override is set in the constructor, so it is in place before any test body calls the
    // code under test; m_qel_dir is where that code is expected to put its files.
    QelConfig() {
        m_env.set("HOME_DIR_OVERRIDE", m_home.path().string());
        m_qel_dir = m_home.path() / ".qel";
    }
    // The "<missing>" sentinel tells an absent file apart from an empty one, so a test can prove
    // that a refused write created nothing.
    std::string config_text() { return utils::read_file(m_qel_dir / "config").value_or("<missing>"); }
    // The directory is created first because an ofstream does not create parent directories; the
    // temporary stream is closed at the end of the statement, so the text is on disk before
    // anything reads it.
    void put_config(std::string_view text) {
        std::filesystem::create_directories(m_qel_dir);
        std::ofstream(m_qel_dir / "config") << text;
    }

    // Declared before m_env, so the directory is constructed first and destroyed last, after the
    // environment object has gone.
    test::TempDir m_home;
    test::ScopedEnv m_env;
    std::filesystem::path m_qel_dir;
};

TEST_F(QelConfig, WritesANewSectionIntoAMissingFile) {
    // With no file present, the write creates the directory and file and emits region,
    // credential_process and user_id in that order, with the path double-quoted after cat.
    ASSERT_TRUE(
        write_profile_section(m_qel_dir, "dev", "eu-west-1", "user-1", "/home/u/.cache/app/credentials_dev.json"));
    EXPECT_EQ(config_text(),
              "[profile dev]\n"
              "region=eu-west-1\n"
              "credential_process=cat \"/home/u/.cache/app/credentials_dev.json\"\n"
              "user_id=user-1\n");
}

TEST_F(QelConfig, KeepsTheUsersLinesAndUpdatesItsOwn) {
    const std::string before =
        "# managed by hand\n"
        "cli_pager=\n"
        "[default]\n"
        "region = us-east-2\n"
        "s3 =\n"
        "  max_concurrent_requests = 4\n"
        "\n"
        "[profile dev]\n"
        "output = json\n"
        "region=old\n";
    // Comments, top-level keys, a nested s3 block and a foreign key in the dev section must all
    // come through byte for byte.
    put_config(before);
    // Updating an existing section keeps its other lines and rewrites region in place. The value's
    // leading space is stored as given. An empty user id still writes "user_id=", and a path
    // containing a space is protected by the quotes.
    ASSERT_TRUE(write_profile_section(m_qel_dir, "dev", " ap-east-1", "", "/c/credentials dev.json"));
    // A section that does not exist is appended after a blank line, and the newline inside the
    // user id is stored escaped as a backslash followed by n.
    ASSERT_TRUE(write_profile_section(m_qel_dir, "other", "us-west-2", "u\n2", "/c/credentials_other.json"));
    EXPECT_EQ(config_text(),
              "# managed by hand\n"
              "cli_pager=\n"
              "[default]\n"
              "region = us-east-2\n"
              "s3 =\n"
              "  max_concurrent_requests = 4\n"
              "\n"
              "[profile dev]\n"
              "output = json\n"
              "region= ap-east-1\n"
              "credential_process=cat \"/c/credentials dev.json\"\n"
              "user_id=\n"
              "\n"
              "[profile other]\n"
              "region=us-west-2\n"
              "credential_process=cat \"/c/credentials_other.json\"\n"
              "user_id=u\\n2\n");

    // Listing reads the written file back: the stored " ap-east-1" comes back trimmed, and the
    // escaped newline comes back as a real one.
    auto listed = list_qel_profiles(config_text());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "dev");
    EXPECT_EQ((*listed)[0].region, "ap-east-1");
    EXPECT_EQ((*listed)[0].user_id, "");
    EXPECT_EQ((*listed)[1].user_id, "u\n2");
}

TEST_F(QelConfig, RefusesAFileThatIsNotIniAndLeavesIt) {
    // The header is missing its closing bracket, so the text is not valid INI.
    put_config("[default\nregion=x\n");
    auto r = write_profile_section(m_qel_dir, "dev", "r", "", "/c/x.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Error parsing QEL config file " + (m_qel_dir / "config").string() + ": 1:9 expected ']'");
    EXPECT_EQ(config_text(), "[default\nregion=x\n");
}

TEST_F(QelConfig, RefusesShellCharactersInTheCredentialsPath) {
    // Each path contains a character that stays special inside a double-quoted shell word ($,
    // backquote, backslash) or ends the word ("), and the path lands in credential_process's
    // command line.
    for (const char* path : {"/c/$(rm -rf ~).json", "/c/a\"b.json", "/c/`id`.json", "/c/a\\b.json"}) {
        auto r = write_profile_section(m_qel_dir, "dev", "r", "", path);
        ASSERT_FALSE(r) << path;
        EXPECT_NE(r.error().reason.find("refusing to write a credential_process"), std::string::npos);
    }
    // None of the four attempts wrote anything, not even an empty file.
    EXPECT_EQ(config_text(), "<missing>");
}

TEST_F(QelConfig, ListsOnlyTheProgramsProfileSections) {
    // Header matching is case-sensitive and needs a single space after "profile", so "[Profile c]"
    // and "[profilex]" are skipped. Keys absent from a section list as nullopt rather than as
    // empty strings.
    auto listed = list_qel_profiles(
        "[default]\nregion=x\n[profile a]\nregion=r1\nuser_id=u1\n[profile b]\n[Profile "
        "c]\nregion=r3\n[profilex]\n[profile ]\n");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);  // "[profile ]" reads as "profile": not one of ours
    EXPECT_EQ((*listed)[0].name, "a");
    EXPECT_EQ((*listed)[0].region, "r1");
    EXPECT_EQ((*listed)[1].name, "b");
    EXPECT_EQ((*listed)[1].region, std::nullopt);
    EXPECT_EQ((*listed)[1].user_id, std::nullopt);
    EXPECT_FALSE(list_qel_profiles("[broken\n"));
}

TEST_F(QelConfig, RemovesNamedSections) {
    // An unknown name ("zzz") is ignored, and a removed section takes its trailing blank line with
    // it, so the neighbouring sections keep their single separating blank line.
    auto text = remove_profile_sections("[default]\nregion=x\n\n[profile a]\nregion=r\n\n[profile b]\nregion=s\n",
                                        {"a", "zzz"});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "[default]\nregion=x\n\n[profile b]\nregion=s\n");
    auto bad = remove_profile_sections("[x\n", {"a"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, QelConfigError::Kind::Parse);
}

TEST_F(QelConfig, ReadMissingIsEmptyAndUnreadableIsAnError) {
    // An absent file reads as an empty config rather than as an error, so a first run starts from
    // nothing.
    auto missing = read_qel_config();
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "");
    std::filesystem::create_directories(m_qel_dir / "config");  // a directory cannot be read as a file
    auto unreadable = read_qel_config();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, QelConfigError::Kind::Read);
    EXPECT_TRUE(unreadable.error().text().starts_with("Error accessing QEL config file "));
}

TEST(QelConfigHelpers, RegionDefaultsAndProfileNames) {
    // Nullopt and whitespace-only regions fall back to the default, while any other value is
    // returned unchanged, leading space included.
    EXPECT_EQ(effective_region(std::nullopt), "us-west-2");
    EXPECT_EQ(effective_region("   "), "us-west-2");
    EXPECT_EQ(effective_region(" eu-west-1"), " eu-west-1");
    // The cases accept letters, digits, '_' and '-' and reject empty names, spaces, path
    // separators, quotes, non-ASCII bytes and ';'.
    for (const char* ok : {"a", "dev_01-X", "A123456789"}) EXPECT_TRUE(credentials::is_valid_profile_name(ok)) << ok;
    for (const char* bad : {"", "a b", "../x", "a/b", "a\"b", "caf\xC3\xA9", "x;y"})
        EXPECT_FALSE(credentials::is_valid_profile_name(bad)) << bad;
    // 100 characters is the longest accepted name; 101 is refused.
    EXPECT_TRUE(credentials::is_valid_profile_name(std::string(100, 'a')));
    EXPECT_FALSE(credentials::is_valid_profile_name(std::string(101, 'a')));
}

}  // namespace
}  // namespace varnhold::qel_config
