/*
 * Tests the file writers: write_file_atomic keeps an existing file's mode unless a mode is given
 * and writes through a symbolic link. write_secret_file_atomic forces owner-only mode and replaces
 * a link at the path with a regular file, leaving the link's target untouched. Failures carry a
 * not-found test and the system's text.
 */
#include "utils/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "utils/tests/test_env.h"

namespace varnhold::utils {
namespace {

// Returns the permission bits together with the set-id and sticky bits; a failed stat leaves the
// zeroed buffer, so the result is 0.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesContentAndKeepsPermissions) {
    test::TempDir dir;
    const auto file = dir.path() / "config";
    ASSERT_TRUE(write_file_atomic(file, "first"));
    EXPECT_EQ(read_file(file).value(), "first");

    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(write_file_atomic(file, "second"));
    EXPECT_EQ(read_file(file).value(), "second");
    EXPECT_EQ(mode_of(file), 0640u);

    ASSERT_TRUE(write_file_atomic(file, "secret", 0600));
    EXPECT_EQ(mode_of(file), 0600u);

    // No temporary file is left behind.
    int entries = 0;
    // Only the target should remain, so a count of one shows no temporary file was left.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, FollowsASymbolicLinkAndKeepsIt) {
    test::TempDir dir;
    const auto real = dir.path() / "real";
    const auto link = dir.path() / "link";
    std::ofstream(real) << "old";
    std::filesystem::create_symlink(real, link);
    ASSERT_TRUE(write_file_atomic(link, "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(real).value(), "new");
}

TEST(WriteFileAtomic, FailsCleanlyInAMissingDirectory) {
    test::TempDir dir;
    auto r = write_file_atomic(dir.path() / "no" / "file", "x");
    ASSERT_FALSE(r);
    // The error offers both a not-found test and the system's text with its number.
    EXPECT_TRUE(r.error().not_found());
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST(WriteSecretFileAtomic, IsOwnerOnlyWhateverTheOldFileAndReplacesALinkInsteadOfFollowingIt) {
    test::TempDir dir;
    const auto file = dir.path() / "credentials_dev.json";
    std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(write_secret_file_atomic(file, "{\"k\":1}"));
    EXPECT_EQ(read_file(file).value(), "{\"k\":1}");
    EXPECT_EQ(mode_of(file), 0600u);

    // A link planted at the path is replaced; the file it points at is left alone.
    const auto elsewhere = dir.path() / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    std::filesystem::remove(file);
    std::filesystem::create_symlink(elsewhere, file);
    ASSERT_TRUE(write_secret_file_atomic(file, "new"));
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(read_file(file).value(), "new");
    EXPECT_EQ(read_file(elsewhere).value(), "untouched");
    EXPECT_EQ(mode_of(file), 0600u);

    auto missing = write_secret_file_atomic(dir.path() / "no" / "file", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace varnhold::utils
