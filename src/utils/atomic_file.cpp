/*
 * Writes whole files by way of a temporary file that is flushed and renamed into place, and reads
 * whole files back, looping over short or interrupted system calls. Both report failures as
 * os_error_text strings rather than throwing. random_suffix supplies the temporary name, and
 * write_file_atomically draws a new one when a name is taken.
 */
#include "utils/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "utils/process.h"

namespace varnhold::utils {

namespace {

// Gives twelve hex characters from six random bytes. If getrandom fails other than by
// interruption, the bytes not yet filled stay zero, and the exclusive create in
// write_file_atomically deals with any name clash that results.
std::string random_suffix() {
    unsigned char bytes[6] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(k_hex[b >> 4]);
        out.push_back(k_hex[b & 15]);
    }
    return out;
}

}  // namespace

tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // The temporary file sits beside the target so that the rename stays within one directory. For
    // example, "x.json" with no parent uses ".", and "conf/x.json" gives "conf/.x.json.tmp-"
    // followed by the suffix.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::path temp;
    int fd = -1;
    // O_EXCL makes an existing name fail with EEXIST, which just draws a new suffix, up to 16
    // tries in all. Any other open error is returned at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return tl::unexpected(os_error_text(errno));
    }
    if (fd < 0) return tl::unexpected(os_error_text(EEXIST));

    auto fail = [&](int error_number) -> tl::expected<void, std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return tl::unexpected(os_error_text(error_number));
    };
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    // After a failed close the descriptor is not closed again, so only the temporary file is
    // removed.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return tl::unexpected(os_error_text(e));
    }
    // rename replaces the target in one step, so until it succeeds readers still see the old
    // content.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return tl::unexpected(os_error_text(e));
    }
    return {};
}

tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(os_error_text(errno));
    std::string out;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return tl::unexpected(os_error_text(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace varnhold::utils
