#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "shell/gtk_host.h"
#include "shell/host.h"
#include "shell/tray.h"

// The window layer (GTK, WebKitGTK, the tray indicator, notifications over GIO) is a shared object of
// its own, "libvarnhold-gui.so", that the executable loads only when a window is about to be shown:
// the commands that print and exit map none of the toolkit's libraries. The module resolves the
// logging facade and the other utilities it uses against the executable, so both sides share one
// logger and one set of exit hooks.
//
// gtk_host.h, tray.h and notify.h keep their functions; on the executable's side they load the
// module and forward to this table.
namespace varnhold::shell {

/** What the window layer offers. Its functions report failures as values and throw nothing. */
struct GuiModule {
    tl::expected<std::unique_ptr<Host>, std::string> (*make_host)(const GtkHostOptions& options);
    std::unique_ptr<Tray> (*make_tray)(Host& host, const std::vector<TrayItem>& items, const std::string& tooltip,
                                       std::string_view icon_png, TrayHandler handler);
    tl::expected<void, std::string> (*send_notification)(std::string_view app_name, std::string_view title,
                                                         std::string_view body);
};

/** The module's file name. */
inline constexpr std::string_view GUI_MODULE_FILE = "libvarnhold-gui.so";
/** The module's one exported symbol, `varnhold_gui_module`. */
inline constexpr const char* GUI_MODULE_ENTRY = "varnhold_gui_module";

/**
 * Loads the window layer on the first call and answers its table; later calls answer the same
 * table, or the same error. The module is looked for beside the executable (the build tree) and
 * in the installed library directory relative to it.
 */
tl::expected<const GuiModule*, std::string> load_gui_module();

}  // namespace varnhold::shell

extern "C" {
/** The entry point's type: given the executable's version text, the module's table, or null when the
 *  module was built for another version. */
using varnhold_gui_module_fn = const varnhold::shell::GuiModule* (*)(const char* version) noexcept;
}
