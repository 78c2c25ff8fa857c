#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <tl/expected.hpp>

namespace varnhold::utils {

/** An I/O failure: the system's error number and its text ("<description> (os error N)"). */
struct IoError {
    int code = 0;
    std::string message;
    bool not_found() const;
};

/** Reads a whole file. */
tl::expected<std::string, IoError> read_file(const std::filesystem::path& path);

/**
 * Replaces the file's content so that a reader sees the old or the new content, never a part:
 * the bytes go to a new temporary file in the same directory (created exclusively, never through a
 * symbolic link), are flushed to disk, and the temporary file is renamed over the target. A target
 * that is a symbolic link is followed, so the link stays and its target is replaced.
 *
 * The new file gets `mode` when given; otherwise it keeps the old file's permissions, or 0666 less
 * the process's file-creation mask for a new file.
 */
tl::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                              std::optional<mode_t> mode = std::nullopt);

/**
 * Replaces a file that holds secrets: as `write_file_atomic` with mode 0600, except that a symbolic
 * link at `path` is replaced by the new file rather than followed, so the secret never lands
 * wherever a link points.
 */
tl::expected<void, IoError> write_secret_file_atomic(const std::filesystem::path& path, std::string_view data);

/**
 * An exclusive advisory lock (flock) on a directory, held until the object goes. The writers of a
 * file that is replaced by renaming hold it on the file's directory from their read to the
 * replacement, so that no two read-change-write cycles interleave, in this process or another: a
 * lock on the file itself would stay with the copy that the rename replaces.
 */
class DirectoryLock final {
public:
    /** Waits until the lock is held; fails when the directory cannot be opened or locked. An empty
     *  path names the current directory. */
    static tl::expected<DirectoryLock, IoError> acquire(const std::filesystem::path& dir);

    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&&) = delete;
    ~DirectoryLock();

private:
    explicit DirectoryLock(int fd) : m_fd(fd) {}
    int m_fd;
};

}  // namespace varnhold::utils
