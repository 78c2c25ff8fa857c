// The window layer's entry point and its routing of the toolkit's log records.
#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>

#include "app_config.h"
#include "logging.h"
#include "shell/gui_module.h"
#include "shell/toolkit.h"

namespace varnhold::shell {

namespace {

logging::Level level_of(GLogLevelFlags flags) {
    if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return logging::Level::Error;
    if ((flags & G_LOG_LEVEL_WARNING) != 0) return logging::Level::Warn;
    if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return logging::Level::Info;
    return logging::Level::Debug;
}

// A C callback of GLib: nothing may leave it, so a failure to log drops the record.
GLogWriterOutput write_toolkit_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) noexcept {
    try {
        std::string_view domain;
        std::string_view message;
        for (gsize i = 0; i < count; ++i) {
            const std::string_view key = fields[i].key;
            // A length of -1 marks a NUL-terminated text; other lengths are those of the value.
            const auto* text = static_cast<const char*>(fields[i].value);
            if (text == nullptr) continue;
            const std::string_view value = fields[i].length < 0
                                               ? std::string_view(text)
                                               : std::string_view(text, static_cast<std::size_t>(fields[i].length));
            if (key == "GLIB_DOMAIN")
                domain = value;
            else if (key == "MESSAGE")
                message = value;
        }
        // Debug records stay as quiet as GLib keeps them by default (G_MESSAGES_DEBUG opts in).
        const std::string domain_text(domain);
        if (level_of(flags) == logging::Level::Debug &&
            g_log_writer_default_would_drop(flags, domain.empty() ? nullptr : domain_text.c_str()))
            return G_LOG_WRITER_HANDLED;
        logging::log(level_of(flags), domain.empty() ? std::string_view("glib") : domain, message);
    } catch (...) {
    }
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void toolkit::route_toolkit_logs() {
    static std::once_flag routed;
    std::call_once(routed, [] { g_log_set_writer_func(&write_toolkit_record, nullptr, nullptr); });
}

}  // namespace varnhold::shell

extern "C" __attribute__((visibility("default"))) const varnhold::shell::GuiModule* varnhold_gui_module(
    const char* version) noexcept {
    using namespace varnhold;
    if (version == nullptr || std::string_view(version) != app_config::VERSION) return nullptr;
    static const shell::GuiModule module{&shell::toolkit::make_host, &shell::toolkit::make_tray,
                                         &shell::toolkit::send_notification};
    return &module;
}
