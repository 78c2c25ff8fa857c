#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "logging.h"
#include "utils/date_time.h"

namespace varnhold::utils {

/**
 * The process's logger. Lines are kept in memory until `flush` opens this run's log file (start-up
 * calls it once it knows the process goes on running) or until the first error record; from then
 * on every line is written straight to the file. Debug and trace records are dropped.
 */
class QueueLogger final : public logging::Logger {
public:
    explicit QueueLogger(std::filesystem::path path);
    ~QueueLogger() override;
    QueueLogger(const QueueLogger&) = delete;
    QueueLogger& operator=(const QueueLogger&) = delete;

    bool enabled(logging::Level level) const override;
    void log(logging::Level level, std::string_view target, std::string_view message) override;

    /**
     * Opens the log file (created with mode 0600, appended to when a file of the same name exists)
     * and writes out the queued lines in order. A file that cannot be opened is fatal.
     */
    void flush();

    const std::filesystem::path& path() const { return m_path; }
    bool is_open() const;

private:
    void write_line(const std::string& line);

    mutable std::mutex m_mutex;
    std::deque<std::string> m_queue;
    std::filesystem::path m_path;
    int m_fd = -1;
    bool m_open_failed = false;
};

/** "2024-05-01 10:20:30.123 UTC": the fraction only when not zero, in 3, 6 or 9 digits. */
std::string format_log_timestamp(UtcDateTime t);
/** "<timestamp> -> LEVEL:target -- message". */
std::string format_log_line(UtcDateTime t, logging::Level level, std::string_view target, std::string_view message);
/** "%Y-%m-%dT%H-%M-%S.log" of the UTC time. */
std::string log_file_name(UtcDateTime t);

}  // namespace varnhold::utils
