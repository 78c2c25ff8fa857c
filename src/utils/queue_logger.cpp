/*
 * Turns log records into timestamped lines and holds them in `QueueLogger` until `flush` opens the
 * file, either when start-up calls it or on the first error record. After that, `log` writes each
 * line directly. One mutex guards the queue, the descriptor and the open-failure flag, and
 * `write_line` always runs with it held. The file name and timestamp share the `civil` conversion.
 */
#include "utils/queue_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "utils/exit_utilities.h"
#include "utils/process.h"

namespace varnhold::utils {

namespace {

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

// C++ division truncates toward zero, so negative times are moved down one day. For example,
// seconds = -1 gives days -1 and rem 86399, which is 23:59:59.
Civil civil(UtcDateTime t) {
    std::int64_t days = t.seconds / 86400;
    std::int64_t rem = t.seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    Civil c{};
    civil_from_days(days, c.year, c.month, c.day);
    // For example, rem 37230 gives 10:20:30.
    c.hour = static_cast<unsigned>(rem / 3600);
    c.minute = static_cast<unsigned>(rem / 60 % 60);
    c.second = static_cast<unsigned>(rem % 60);
    return c;
}

}  // namespace

std::string format_log_timestamp(UtcDateTime t) {
    const Civil c = civil(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    std::string out(buf);
    const std::uint32_t ns = t.nanos % 1'000'000'000u;
    if (ns != 0) {
        // Uses the shortest width that loses nothing: 123000000 ns gives ".123", 123456000 gives
        // ".123456", and 123456789 gives ".123456789".
        if (ns % 1'000'000 == 0)
            std::snprintf(buf, sizeof buf, ".%03u", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            std::snprintf(buf, sizeof buf, ".%06u", ns / 1'000);
        else
            std::snprintf(buf, sizeof buf, ".%09u", ns);
        out += buf;
    }
    out += " UTC";
    return out;
}

std::string format_log_line(UtcDateTime t, logging::Level level, std::string_view target, std::string_view message) {
    std::string line = format_log_timestamp(t);
    line += " -> ";
    line += logging::level_name(level);
    line += ':';
    line += target;
    line += " -- ";
    line += message;
    return line;
}

// Two runs started in the same second get the same name, which is why `flush` opens the file for
// appending.
std::string log_file_name(UtcDateTime t) {
    const Civil c = civil(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u-%02u-%02u.log", static_cast<long long>(c.year), c.month,
                  c.day, c.hour, c.minute, c.second);
    return buf;
}

QueueLogger::QueueLogger(std::filesystem::path path) : m_path(std::move(path)) {}

QueueLogger::~QueueLogger() {
    if (m_fd >= 0) ::close(m_fd);
}

bool QueueLogger::enabled(logging::Level level) const {
    return level == logging::Level::Error || level == logging::Level::Warn || level == logging::Level::Info;
}

bool QueueLogger::is_open() const {
    std::lock_guard lock(m_mutex);
    return m_fd >= 0;
}

// Requires `m_mutex` held and `m_fd` open. The loop finishes partial writes.
void QueueLogger::write_line(const std::string& line) {
    // One write per line keeps lines whole; a failed write loses the line and is not reported.
    std::string out = line;
    out.push_back('\n');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(m_fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // An error or a zero-byte write drops the rest of the line.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void QueueLogger::log(logging::Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    // The time is taken and the line formatted before locking, so a queued line keeps the time it
    // was logged, not the flush time.
    std::string line = format_log_line(UtcDateTime::now(), level, target, message);
    bool open_now = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_fd >= 0) {
            write_line(line);
            return;
        }
        m_queue.push_back(std::move(line));
        open_now = level == logging::Level::Error;
    }
    // `flush` takes the non-recursive mutex itself, so it must be called after the lock above is
    // released.
    if (open_now) flush();
}

void QueueLogger::flush() {
    std::string failure;
    {
        std::lock_guard lock(m_mutex);
        if (m_fd < 0) {
            // After a failed open the fatal path's own record must not try again (and fail again).
            if (m_open_failed) return;
            // Appending keeps the lines of an earlier run that started within the same second.
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0) {
                // Set before `fatal_error` runs, so the fatal path's own error record returns
                // early from `flush`.
                m_open_failed = true;
                failure = "could not open the log file " + m_path.string() + ": " + os_error_text(errno);
            } else {
                m_fd = fd;
            }
        }
        if (m_fd >= 0) {
            // Lines are written oldest first. If the open failed, they stay queued.
            while (!m_queue.empty()) {
                write_line(m_queue.front());
                m_queue.pop_front();
            }
        }
    }
    // Reported after the lock is released: the fatal path logs through this logger.
    if (!failure.empty()) fatal_error(failure);
}

}  // namespace varnhold::utils
