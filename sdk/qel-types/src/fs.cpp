/*
 * Provides a file handle whose backend is the real disk, an in-memory map of path to contents, or
 * a path prefix mapped onto a test directory. Each Fs holds a shared State whose variant picks the
 * backend. Copies share that State, so a write to the map through one copy is visible through
 * every other. read_to_end and write dispatch on the variant. Real reads loop over read(), and
 * real writes go through a temporary file renamed over the target. Failures come back as IoError
 * built from errno, where only ENOENT becomes NotFound.
 */
#include "qel_types/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "qel_wrenfold_types/secret.h"

namespace qel_types::fs {

namespace fmt = qel_wrenfold_types::fmt;

// ---- IoError --------------------------------------------------------------------------------

IoError IoError::from_errno(int error_number) {
    char buffer[256] = {};
    // The GNU form returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    // Every errno other than ENOENT is Other. For example, reading a directory fails at read()
    // with an error that is not ENOENT, so it is reported as Other.
    return IoError(error_number == ENOENT ? Kind::NotFound : Kind::Other, error_number, text);
}

fmt::FmtResult IoError::display(fmt::Formatter& f) const {
    // The message is followed by the raw errno, as in "<message> (os error N)".
    return f.write_str(m_message + " (os error " + std::to_string(m_errno) + ")");
}

fmt::FmtResult IoError::render(fmt::Formatter& f) const {
    return f.debug_struct("Os")
        .field("code", m_errno)
        .field_with("kind",
                    [&](fmt::Formatter& g) { return g.write_str(m_kind == Kind::NotFound ? "NotFound" : "Other"); })
        .field("message", m_message)
        .finish();
}

// ---- the file systems -----------------------------------------------------------------------

namespace {

struct RealFs {};

// The mutex is mutable so that the const methods read_to_end, write and render can lock it while
// using the shared file map.
struct MapFs {
    mutable std::mutex mutex;
    Fs::Files files;
};

struct TestDirFs {
    std::string test_dir;
    std::string namespaced_to;
};

tl::expected<std::string, IoError> read_real(const std::string& path) {
    // c_str() would cut a path with an embedded NUL short and open a different file, so such a
    // path is refused with EINVAL before open.
    if (path.find('\0') != std::string::npos) return tl::unexpected(IoError::from_errno(EINVAL));
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
    std::string content;
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            // A read interrupted by a signal is retried rather than reported as a failure.
            if (errno == EINTR) continue;
            // errno is saved before close(), which may overwrite it.
            const int error_number = errno;
            ::close(fd);
            return tl::unexpected(IoError::from_errno(error_number));
        }
        if (got == 0) break;
        // Only the bytes actually read are appended. A read of zero bytes means end of file and
        // ends the loop, so an empty file yields an empty string.
        content.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

tl::expected<void, IoError> write_real(const std::string& path, const std::string& bytes) {
    if (path.find('\0') != std::string::npos) return tl::unexpected(IoError::from_errno(EINVAL));
    // The temporary file lives beside the target so that the rename stays on one file system.
    std::string temp = path + ".tmp-XXXXXX";
    // A new file (O_CREAT|O_EXCL), never one a planted link points to.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
    // Closes and removes the temporary, so any failure after mkostemp leaves the target as it was
    // and no temporary behind.
    auto fail = [&](int error_number) {
        ::close(fd);
        ::unlink(temp.c_str());
        return tl::unexpected(IoError::from_errno(error_number));
    };
    // Owner read and write whatever the process's file-creation mask took away.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    std::size_t written = 0;
    // write() may accept fewer bytes than asked, so the offset advances until every byte is out.
    // Empty content skips the loop and produces an empty file.
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(put);
    }
    // Forces the content to disk before the rename makes the new file visible under the target's
    // name.
    if (::fsync(fd) != 0) return fail(errno);
    // close() can report a deferred write error, which must not be passed over before the rename.
    if (::close(fd) != 0) {
        const int error_number = errno;
        ::unlink(temp.c_str());
        return tl::unexpected(IoError::from_errno(error_number));
    }
    // rename() replaces the target in one step, so readers see either the old file or the new one
    // whole. The target takes the temporary's 0600 mode and not the old file's.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error_number = errno;
        ::unlink(temp.c_str());
        return tl::unexpected(IoError::from_errno(error_number));
    }
    return {};
}

// The real path a test directory gives for `path`, or none when the path lies outside its prefix.
std::optional<std::string> in_test_dir(const TestDirFs& dir, std::string_view path) {
    const std::string_view prefix = dir.namespaced_to;
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = path.substr(prefix.size());
    // "/home/u" must not stand for "/home/user": the prefix ends at a separator or the path's end.
    if (!rest.empty() && rest.front() != '/' && !prefix.ends_with('/')) return std::nullopt;
    // With prefix "/home/u" and test_dir "/tmp/t", "/home/u/config" leaves "/config" and maps to
    // "/tmp/t/config". "/home/user/config" leaves "ser/config" and is refused above.
    return dir.test_dir + std::string(rest);
}

}  // namespace

struct Fs::State {
    // A default-constructed variant holds its first alternative, RealFs, which is why real() needs
    // nothing beyond a new State.
    std::variant<RealFs, MapFs, TestDirFs> kind;
};

Fs Fs::real() { return Fs(std::make_shared<State>()); }

Fs Fs::from_map(Files files) {
    auto state = std::make_shared<State>();
    state->kind.emplace<MapFs>().files = std::move(files);
    return Fs(std::move(state));
}

Fs Fs::from_test_dir(std::string test_dir, std::string namespaced_to) {
    auto state = std::make_shared<State>();
    state->kind.emplace<TestDirFs>(TestDirFs{std::move(test_dir), std::move(namespaced_to)});
    return Fs(std::move(state));
}

qel_wrenfold_async::Task<tl::expected<std::string, IoError>> Fs::read_to_end(std::string path) const {
    // A local shared_ptr gives the coroutine body its own reference to the State for as long as
    // the body runs.
    const std::shared_ptr<State> state = m_state;
    if (std::holds_alternative<RealFs>(state->kind)) co_return read_real(path);
    if (const auto* dir = std::get_if<TestDirFs>(&state->kind)) {
        const auto real_path = in_test_dir(*dir, path);
        // A path outside the prefix is reported as NotFound, the same as a missing file.
        if (!real_path) co_return tl::unexpected(IoError::not_found());
        co_return read_real(*real_path);
    }
    const auto& map = std::get<MapFs>(state->kind);
    // The lock covers both the lookup and the copy of the contents returned below.
    const std::lock_guard lock(map.mutex);
    const auto it = map.files.find(path);
    if (it == map.files.end()) co_return tl::unexpected(IoError::not_found());
    co_return it->second;
}

qel_wrenfold_async::Task<tl::expected<void, IoError>> Fs::write(std::string path, std::string bytes) const {
    const std::shared_ptr<State> state = m_state;
    // What is written may be a token: this copy of it is wiped once it is in the file.
    auto wiped = [&bytes](tl::expected<void, IoError> result) {
        qel_wrenfold_types::secret::wipe_string(bytes);
        return result;
    };
    // Each disk outcome, success or failure, passes through wiped, so the local copy of the bytes
    // is wiped on every return.
    if (std::holds_alternative<RealFs>(state->kind)) co_return wiped(write_real(path, bytes));
    if (const auto* dir = std::get_if<TestDirFs>(&state->kind)) {
        const auto real_path = in_test_dir(*dir, path);
        if (!real_path) co_return wiped(tl::unexpected(IoError::not_found()));
        co_return wiped(write_real(*real_path, bytes));
    }
    auto& map = std::get<MapFs>(state->kind);
    const std::lock_guard lock(map.mutex);
    // An existing entry is replaced whole, and path and bytes are moved into the map.
    map.files.insert_or_assign(std::move(path), std::move(bytes));
    co_return tl::expected<void, IoError>{};
}

fmt::FmtResult Fs::render(fmt::Formatter& f) const {
    return f.debug_tuple("Fs")
        .field_with([&](fmt::Formatter& g) -> fmt::FmtResult {
            if (std::holds_alternative<RealFs>(m_state->kind)) return g.write_str("Real");
            if (const auto* dir = std::get_if<TestDirFs>(&m_state->kind)) {
                return g.debug_struct("TestDir")
                    .field("test_dir", dir->test_dir)
                    .field("namespaced_to", dir->namespaced_to)
                    .finish();
            }
            const auto& map = std::get<MapFs>(m_state->kind);
            // Copied out first, so no write to the sink happens under the map's lock.
            std::vector<std::string> paths;
            {
                const std::lock_guard lock(map.mutex);
                for (const auto& [path, bytes] : map.files) paths.push_back(path);
            }
            // The paths with their contents redacted: a fake may hold a credentials file.
            return g.debug_tuple("Fake")
                .field_with([&](fmt::Formatter& h) {
                    auto contents = h.debug_map();
                    // Each path is listed with REDACTED in place of its contents.
                    for (const auto& path : paths) contents.entry(path, qel_wrenfold_types::secret::REDACTED);
                    return contents.finish();
                })
                .finish();
        })
        .finish();
}

}  // namespace qel_types::fs
