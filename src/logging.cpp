/*
 * Holds the process's single installed logger behind a mutex and routes every record to it; while
 * none is installed, records are dropped. setup_logger runs at start-up. It creates the log
 * directory, makes a queued file logger named from the current UTC time, and installs it only when
 * no logger exists yet. detail::report joins the message and the error text, logs the result and
 * also records it as a telemetry error event.
 */
#include "logging.h"

#include <mutex>

#include "app_config.h"
#include "telemetry.h"
#include "utils/date_time.h"
#include "utils/dirs.h"
#include "utils/exit_utilities.h"
#include "utils/queue_logger.h"

namespace varnhold::logging {

namespace {

// The mutex guards only the pointer itself. current() hands out a shared_ptr copy, so a logger
// stays alive while in use even if another is installed meanwhile.
std::mutex g_mutex;
std::shared_ptr<Logger> g_logger;

std::shared_ptr<Logger> current() {
    std::lock_guard lock(g_mutex);
    return g_logger;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    // This is the answer for a value outside the enumerators, which the switch does not cover.
    return "TRACE";
}

void install(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(g_mutex);
    g_logger = std::move(logger);
}

bool install_first(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(g_mutex);
    // An existing logger is never replaced here; setup_logger treats a false result as fatal.
    if (g_logger) return false;
    g_logger = std::move(logger);
    return true;
}

bool enabled(Level level) {
    auto logger = current();
    // The answer is false when no logger is installed.
    return logger && logger->enabled(level);
}

void log(Level level, std::string_view target, std::string_view message) {
    // Log outside the lock so a logger may itself log or install.
    if (auto logger = current()) logger->log(level, target, message);
}

std::optional<std::filesystem::path> log_dir() {
    auto base = utils::xdg_config_home();
    if (!base) return std::nullopt;
    // A base of "~/.config" gives "~/.config/<APP_IDENTIFIER>/logs".
    return *base / std::string(app_config::APP_IDENTIFIER) / "logs";
}

LoggerSetup setup_logger() {
    auto dir = log_dir();
    if (!dir) utils::fatal_error("no configuration directory for the log files could be determined");
    std::error_code ec;
    // Creating a directory that already exists is not an error; only a real failure sets ec.
    std::filesystem::create_directories(*dir, ec);
    if (ec) utils::fatal_error("could not create the log directory " + dir->string() + ": " + ec.message());

    const std::string name = utils::log_file_name(utils::UtcDateTime::now());
    auto logger = std::make_shared<utils::QueueLogger>(*dir / name);
    if (!install_first(logger)) utils::fatal_error("a logger was installed already");
    info("varnhold::logging", "Logging Initialized - " + name);
    // The caller gets the same file path and the logger, so it can flush the queue when the
    // process commits to running.
    return {*dir / name, std::move(logger)};
}

namespace detail {

void report(Level level, std::string_view message, std::string_view error_text,
            std::optional<std::string_view> telemetry_type) {
    std::string text(message);
    text += " - ";
    text += error_text;
    // The logger's lock and the telemetry lock are never held together.
    if (enabled(level)) log(level, "varnhold::logging", text);
    auto state = telemetry::telemetry_handle();
    // The telemetry record is made even when the logger's level filter drops the log line.
    telemetry::record_error_event(*state, text, telemetry_type);
}

}  // namespace detail

}  // namespace varnhold::logging
