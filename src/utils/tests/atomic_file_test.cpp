/*
 * Checks write_file_atomically and read_file: a rewrite replaces the whole content and leaves only
 * the target in the directory, a new file's mode is the requested one less the umask, and a
 * failure reports the system's text followed by its error number.
 */
#include "utils/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "utils/tests/temp_dir.h"

namespace {

using varnhold::testing::read_text;
using varnhold::testing::TempDir;
using varnhold::utils::write_file_atomically;

TEST(AtomicFile, ReplacesTheContentWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    ASSERT_TRUE(write_file_atomically(path, "a much longer first content"));
    ASSERT_TRUE(write_file_atomically(path, "short"));
    EXPECT_EQ(read_text(path), "short");
    std::size_t entries = 0;
    // Counting the entries catches a leftover temporary file; after the shorter second write, the
    // content check above shows no tail of the longer first write survived.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(AtomicFile, NewFileTakesTheRequestedModeLessTheMask) {
    TempDir dir;
    // The mask is fixed at 022 so the expected modes are known: the default request ends as 0644,
    // and an explicit 0600 stays 0600.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(write_file_atomically(dir.path() / "open", "x"));
    ASSERT_TRUE(write_file_atomically(dir.path() / "secret", "x", 0600));
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((dir.path() / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailureIsTheSystemsDescription) {
    TempDir dir;
    auto r = write_file_atomically(dir.path() / "missing" / "file", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    auto read = varnhold::utils::read_file(dir.path() / "missing");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "No such file or directory (os error 2)");
}

}  // namespace
