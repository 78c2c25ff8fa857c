#include "logging.h"

#include <mutex>

namespace varnhold::logging {

namespace {

std::mutex g_mutex;
std::shared_ptr<Logger> g_logger;

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

void install(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(g_mutex);
    g_logger = std::move(logger);
}

void log(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<Logger> logger;
    {
        std::lock_guard lock(g_mutex);
        logger = g_logger;
    }
    // Log outside the lock so a logger may itself log or install.
    if (logger) logger->log(level, target, message);
}

}  // namespace varnhold::logging
