/*
 * Captures log records in memory for tests: ScopedCapture makes a CaptureLogger, installs it as
 * the global logger for its own lifetime and removes it on destruction, while lines() hands back a
 * copy taken under the logger's mutex.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging.h"

namespace varnhold::test {

/** A logger that keeps every record as "LEVEL:target -- message", installed for one test's scope. */
class CaptureLogger final : public logging::Logger {
public:
    void log(logging::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(m_mutex);
        // The lock serialises records arriving from several threads.
        m_lines.push_back(std::string(logging::level_name(level)) + ":" + std::string(target) + " -- " +
                          std::string(message));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class ScopedCapture final {
public:
    ScopedCapture() : m_logger(std::make_shared<CaptureLogger>()) { logging::install(m_logger); }
    // Installs null rather than putting back any logger that was there before.
    ~ScopedCapture() { logging::install(nullptr); }
    std::vector<std::string> lines() const { return m_logger->lines(); }

private:
    std::shared_ptr<CaptureLogger> m_logger;
};

}  // namespace varnhold::test
