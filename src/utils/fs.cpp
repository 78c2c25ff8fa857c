/*
 * Provides POSIX file helpers that report failures as an `IoError` built from errno. `read_file`
 * reads in 16 KiB chunks and retries on EINTR. Both atomic writers go through `replace_file`,
 * which writes a temporary sibling, fsyncs it and renames it over the target, all inside an
 * `ExitDeferral`, so a termination signal never leaves the temporary behind. `DirectoryLock` keeps
 * a flock on an open directory descriptor, and only the object that still owns the descriptor
 * closes it.
 */
#include "utils/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "utils/exit_utilities.h"
#include "utils/process.h"

namespace varnhold::utils {

namespace {

IoError io_error(int code) { return IoError{code, os_error_text(code)}; }

// The current file-creation mask, read without changing it for other threads for longer than needed.
mode_t current_umask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

}  // namespace

bool IoError::not_found() const { return code == ENOENT; }

tl::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(io_error(errno));
    std::string data;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // errno is saved before close, which may overwrite it.
            const int e = errno;
            ::close(fd);
            return tl::unexpected(io_error(e));
        }
    }
    ::close(fd);
    return data;
}

namespace {

tl::expected<void, IoError> replace_file(const std::filesystem::path& path, std::string_view data,
                                         std::optional<mode_t> mode, bool follow_link) {
    std::filesystem::path target = path;
    struct stat st {};
    // Only the following writer resolves links: realpath resolves the whole chain, so for a link
    // "a" pointing at "b" the rename replaces "b" and "a" stays a link.
    if (follow_link && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr) return tl::unexpected(io_error(errno));
        target = resolved;
    }
    mode_t new_mode;
    if (mode) {
        new_mode = *mode;
    } else if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits of st_mode.
        new_mode = st.st_mode & 07777;
    } else {
        // For example, with a mask of 022 a new file gets 0644.
        new_mode = 0666 & ~current_umask();
    }

    // The temporary file sits in the target's directory so that the rename stays on one file
    // system; rename fails across file systems.
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // From the temporary file's creation to its rename or removal the process does not end.
    const ExitDeferral section;
    std::string temp_name = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp opens with O_CREAT|O_EXCL and mode 0600: the name cannot be taken over by another
    // file or a link between choosing it and opening it.
    const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return tl::unexpected(io_error(errno));
    auto fail = [&](int e) -> tl::expected<void, IoError> {
        ::close(fd);
        ::unlink(temp_name.c_str());
        return tl::unexpected(io_error(e));
    };
    // mkostemp creates the file with 0600, and fchmod is not reduced by the umask, so the chosen
    // mode is applied exactly.
    if (::fchmod(fd, new_mode) != 0) return fail(errno);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from `done`; empty data writes
    // nothing and yields an empty file.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename makes the name point at it.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(temp_name.c_str());
        return tl::unexpected(io_error(e));
    }
    if (::rename(temp_name.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp_name.c_str());
        return tl::unexpected(io_error(e));
    }
    return {};
}

}  // namespace

tl::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                              std::optional<mode_t> mode) {
    return replace_file(path, data, mode, true);
}

tl::expected<void, IoError> write_secret_file_atomic(const std::filesystem::path& path, std::string_view data) {
    return replace_file(path, data, 0600, false);
}

tl::expected<DirectoryLock, IoError> DirectoryLock::acquire(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(io_error(errno));
    // flock blocks until the lock is free; an interrupting signal retries it, and any other
    // failure closes the descriptor first.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        return tl::unexpected(io_error(e));
    }
    return DirectoryLock(fd);
}

// The moved-from object keeps -1, so its destructor closes nothing and only one object releases
// the lock.
DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

DirectoryLock::~DirectoryLock() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace varnhold::utils
