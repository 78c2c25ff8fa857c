#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "shell/gtk_host.h"
#include "shell/tray.h"

// Inside the window layer's shared object: the implementations behind its table (gui_module.h).
namespace varnhold::shell::toolkit {

/** Routes the toolkit's own log records (GLib, GTK, GDK, WebKit) into the process's logger. */
void route_toolkit_logs();

tl::expected<std::unique_ptr<Host>, std::string> make_host(const GtkHostOptions& options);

std::unique_ptr<Tray> make_tray(Host& host, const std::vector<TrayItem>& items, const std::string& tooltip,
                                std::string_view icon_png, TrayHandler handler);

tl::expected<void, std::string> send_notification(std::string_view app_name, std::string_view title,
                                                  std::string_view body);

}  // namespace varnhold::shell::toolkit
