#pragma once

#include <memory>
#include <string_view>

// The logging facade: records with a level, a target (the module path of the code that logs) and a
// message. One logger is installed per process; until then records go nowhere.
namespace varnhold::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

/** "ERROR", "WARN", "INFO", "DEBUG", "TRACE". */
std::string_view level_name(Level level);

class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(Level level, std::string_view target, std::string_view message) = 0;
};

/** Installs the process's logger (replacing any earlier one); null removes it. */
void install(std::shared_ptr<Logger> logger);

void log(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view message) { log(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { log(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { log(Level::Info, target, message); }

}  // namespace varnhold::logging
