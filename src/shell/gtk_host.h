#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "shell/assets.h"
#include "shell/host.h"

// The GTK 3 + WebKitGTK host. This header is free of toolkit headers; only gtk_host.cpp sees them.
namespace varnhold::shell {

struct GtkHostOptions {
    /** The scheme of the local pages; their origin is scheme "://localhost". */
    std::string local_scheme;
    /** The assets served under the local scheme. */
    const AssetTable* assets = nullptr;
    /** Where the web view keeps local storage and cookies, and its cache; empty for memory only. */
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    /** Let windows prefer the toolkit's dark theme. */
    bool prefer_dark_theme = true;
    /** A PNG image every window shows as its icon; empty for the toolkit's default. */
    std::string_view window_icon_png;
};

/** Starts the toolkit and builds the host; fails when there is no display. Call once, on the main thread. */
tl::expected<std::unique_ptr<Host>, std::string> make_gtk_host(const GtkHostOptions& options);

}  // namespace varnhold::shell
