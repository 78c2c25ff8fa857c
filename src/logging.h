#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

// The logging facade: records with a level, a target (the module path of the code that logs) and a
// message. One logger is installed per process; until then records go nowhere.
namespace varnhold::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

/** "ERROR", "WARN", "INFO", "DEBUG", "TRACE". */
std::string_view level_name(Level level);

class Logger {
public:
    virtual ~Logger() = default;
    /** Whether records of this level are kept at all. */
    virtual bool enabled(Level) const { return true; }
    virtual void log(Level level, std::string_view target, std::string_view message) = 0;
};

/** Installs the process's logger (replacing any earlier one); null removes it. */
void install(std::shared_ptr<Logger> logger);
/** Installs the logger only when none is installed yet; answers whether it was installed. */
bool install_first(std::shared_ptr<Logger> logger);

/** Whether a record of this level would reach a logger. */
bool enabled(Level level);

void log(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view message) { log(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { log(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { log(Level::Info, target, message); }

}  // namespace varnhold::logging

namespace varnhold::utils {
class QueueLogger;
}

namespace varnhold::logging {

/** What `setup_logger` hands back: this run's log file path and the logger. */
struct LoggerSetup {
    std::filesystem::path path;
    std::shared_ptr<utils::QueueLogger> logger;
};

/**
 * Installs the queued logger for this run: its file is "<UTC time>.log" in `logs` under the
 * application's directory in the XDG configuration directory (not moved by CONFIG_DIR_OVERRIDE).
 * Records are kept in memory until `QueueLogger::flush` or the first error record. No
 * configuration directory, a log directory that cannot be created or a logger installed already
 * is fatal.
 */
LoggerSetup setup_logger();

/** The log directory: `logs` in the application's directory under the XDG configuration directory. */
std::optional<std::filesystem::path> log_dir();

namespace detail {

void report(Level level, std::string_view message, std::string_view error_text,
            std::optional<std::string_view> telemetry_type);

template <class E>
std::string error_display(const E& e) {
    if constexpr (std::is_convertible_v<const E&, std::string_view>)
        return std::string(std::string_view(e));
    else
        return std::string(e.text());  // error types carry their fixed display text
}

}  // namespace detail

/** Reports a failure that has no result value: "<message> - <error text>" at error or warning
 *  level, with its telemetry record, as the two helpers below do. */
inline void report_error(std::string_view message, std::string_view error_text) {
    detail::report(Level::Error, message, error_text, std::nullopt);
}
inline void report_warning(std::string_view message, std::string_view error_text) {
    detail::report(Level::Warn, message, error_text, "warn");
}

/**
 * Reports a failed step at error level: logs "<message> - <error text>" (target
 * `varnhold::logging`) and records a telemetry error record with that text. Answers the value
 * unchanged, or the error's own text without the message.
 */
template <class T, class E>
tl::expected<T, std::string> log_and_report_error(tl::expected<T, E> result, std::string_view message) {
    if (result) {
        if constexpr (std::is_void_v<T>)
            return {};
        else
            return std::move(*result);
    }
    std::string text = detail::error_display(result.error());
    detail::report(Level::Error, message, text, std::nullopt);
    return tl::unexpected(std::move(text));
}

/**
 * Reports a failed step at warning level as `log_and_report_error` does (telemetry type "warn")
 * and answers the value, or the call site's default made by `make_default`.
 */
template <class T, class E, class MakeDefault>
T log_and_report_warning(tl::expected<T, E> result, std::string_view message, MakeDefault&& make_default) {
    if (result) return std::move(*result);
    detail::report(Level::Warn, message, detail::error_display(result.error()), "warn");
    return std::forward<MakeDefault>(make_default)();
}

}  // namespace varnhold::logging
