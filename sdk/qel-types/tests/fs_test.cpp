/*
 * Tests the three Fs backends, driving each coroutine with block_on. Real reads tell missing files
 * from other failures. Real writes replace the whole file with owner-only mode and leave no
 * temporary behind. Fakes serve what they hold, and test-directory prefixes stop at path
 * boundaries. TempDir gives a test a fresh directory and removes it on exit.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qel_types/fs.h"
#include "qel_wrenfold_async/rt/block_on.h"

namespace qel_types::fs {
namespace {

using qel_wrenfold_async::rt::block_on;

class TempDir final {
public:
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-fs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

TEST(Fs, RealReadTellsMissingFromOtherFailures) {
    TempDir dir;
    const Fs fs = Fs::real();
    const auto missing = block_on(fs.read_to_end(dir.path() + "/none"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
    // Opening a directory for reading works, but reading it fails with an error other than ENOENT,
    // so the kind is Other.
    const auto directory = block_on(fs.read_to_end(dir.path()));
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().kind(), IoError::Kind::Other);
}

TEST(Fs, RealWriteReplacesWholeFileOwnerOnlyAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.path() + "/token.json";
    {
        std::ofstream old(path);
        // The old content is longer than the new, so a leftover tail would show up in the read
        // below.
        old << "an older and much longer content than the new one";
    }
    ::chmod(path.c_str(), 0644);
    const Fs fs = Fs::real();
    ASSERT_TRUE(block_on(fs.write(path, "{\"a\":1}")).has_value());
    EXPECT_EQ(*block_on(fs.read_to_end(path)), "{\"a\":1}");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Only the target is left in the directory, so no temporary file remains.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename(), "token.json");
    }
    // No parent directories are made.
    const auto nested = block_on(fs.write(dir.path() + "/no/such/dir/file", "x"));
    ASSERT_FALSE(nested.has_value());
    // The temporary cannot be created in a missing directory, so the failure is ENOENT, reported
    // as NotFound.
    EXPECT_EQ(nested.error().kind(), IoError::Kind::NotFound);
}

TEST(Fs, FakesReadWhatTheyHold) {
    const Fs map = Fs::from_map({{"/home/u/.qel/config", "[default]"}});
    EXPECT_EQ(*block_on(map.read_to_end("/home/u/.qel/config")), "[default]");
    EXPECT_FALSE(block_on(map.read_to_end("/home/u/.qel/credentials")).has_value());
    const Fs copy = map;  // NOLINT: copies share the files
    ASSERT_TRUE(block_on(copy.write("/new", "n")).has_value());
    // The copy shares the map, so a write through it is read back through the original.
    EXPECT_EQ(*block_on(map.read_to_end("/new")), "n");
    // The debug form must not contain the file's contents.
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(map).find("[default]"), std::string::npos);

    TempDir dir;
    {
        std::ofstream file(dir.path() + "/config");
        file << "text";
    }
    const Fs test_dir = Fs::from_test_dir(dir.path(), "/home/u");
    EXPECT_EQ(*block_on(test_dir.read_to_end("/home/u/config")), "text");
    // A path that only begins with the same letters lies outside the prefix.
    EXPECT_EQ(block_on(test_dir.read_to_end("/home/user/config")).error().kind(), IoError::Kind::NotFound);
    EXPECT_EQ(block_on(test_dir.read_to_end("/etc/config")).error().kind(), IoError::Kind::NotFound);
}

}  // namespace
}  // namespace qel_types::fs
