/*
 * Finds the window layer's shared object, loads it once per process and forwards the executable's
 * host, tray and notification functions to the table it exports. load_once tries the candidate
 * paths in order, binds every symbol at load time and looks up the entry point. It then hands the
 * entry point the executable's version, and a null table means the module was built for another
 * version. load_gui_module keeps that outcome, table or error, for the rest of the process, so
 * each forwarding function sees the same result and a failed load is not tried again.
 */
#include "shell/gui_module.h"

#include <dlfcn.h>

#include <filesystem>

#include "app_config.h"
#include "logging.h"
#include "shell/notify.h"
#include "utils/process.h"

namespace varnhold::shell {

namespace {

// The log target of the warning written when no tray can be made.
constexpr std::string_view MODULE_LOG_TARGET = "varnhold::shell";

// Returns at the first candidate that exists, whether loading it works or not: a later candidate
// is tried only when every earlier one is absent.
tl::expected<const GuiModule*, std::string> load_once() {
    const auto executable = utils::current_executable();
    if (!executable)
        return tl::unexpected(std::string("the program's own path is unknown, so the window layer cannot be found"));
    const std::filesystem::path dir = executable->parent_path();
    // Beside the executable in the build tree; in the library directory of an installation.
    const std::filesystem::path candidates[] = {
        dir / GUI_MODULE_FILE, (dir / VARNHOLD_GUI_MODULE_RELATIVE_DIR / GUI_MODULE_FILE).lexically_normal()};
    // The absent paths, joined by ", ", for the final error; with both candidates missing it reads
    // "a, b".
    std::string tried;
    for (const std::filesystem::path& path : candidates) {
        // The error_code overload does not throw; when the check itself fails, exists answers
        // false and the path counts as absent.
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            tried += (tried.empty() ? "" : ", ") + path.string();
            continue;
        }
        // Every symbol is bound now: a module that does not fit this executable fails here, not later.
        // Global, as the toolkit's libraries were when the executable linked them: plug-ins the toolkit
        // loads itself (input methods, image loaders, the tray indicator) may rely on finding them.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        // dlerror is read at once, before any other dl call can replace the reason.
        if (handle == nullptr) {
            const char* reason = ::dlerror();
            return tl::unexpected("the window layer " + path.string() +
                                  " cannot be loaded: " + (reason ? reason : "unknown"));
        }
        // The entry point is looked up by its C name, which gui_entry.cpp exports with default
        // visibility and extern "C".
        auto entry = reinterpret_cast<varnhold_gui_module_fn>(::dlsym(handle, GUI_MODULE_ENTRY));
        if (entry == nullptr) return tl::unexpected("the window layer " + path.string() + " has no entry point");
        // A NUL-terminated copy of the version, for the C entry point, which compares it with its
        // own build's version.
        const std::string version(app_config::VERSION);
        const GuiModule* module = entry(version.c_str());
        // The module answers null when the two versions differ, and that is reported here as a
        // build mismatch.
        if (module == nullptr)
            return tl::unexpected("the window layer " + path.string() + " was built for another version than " +
                                  version);
        return module;
    }
    // Reached only when no candidate exists.
    return tl::unexpected("the window layer " + std::string(GUI_MODULE_FILE) + " is not installed (looked for " +
                          tried + ")");
}

}  // namespace

tl::expected<const GuiModule*, std::string> load_gui_module() {
    // A function-local static is initialised once, even under concurrent first calls, so load_once
    // runs a single time; the loaded handle stays open for the process.
    static const tl::expected<const GuiModule*, std::string> loaded = load_once();
    return loaded;
}

// A load failure is passed on as this function's error, in the same words.
tl::expected<std::unique_ptr<Host>, std::string> make_gtk_host(const GtkHostOptions& options) {
    auto module = load_gui_module();
    if (!module) return tl::unexpected(module.error());
    return (*module)->make_host(options);
}

// Unlike the other forwarders, a load failure here does not fail the caller: it is logged as a
// warning and answered with a null tray.
std::unique_ptr<Tray> make_indicator_tray(Host& host, const std::vector<TrayItem>& items, const std::string& tooltip,
                                          std::string_view icon_png, TrayHandler handler) {
    auto module = load_gui_module();
    if (!module) {
        logging::warn(MODULE_LOG_TARGET, "No tray: " + module.error());
        return nullptr;
    }
    return (*module)->make_tray(host, items, tooltip, icon_png, std::move(handler));
}

// The notification's error, or the load error, is handed back unchanged.
tl::expected<void, std::string> send_desktop_notification(std::string_view app_name, std::string_view title,
                                                          std::string_view body) {
    auto module = load_gui_module();
    if (!module) return tl::unexpected(module.error());
    return (*module)->send_notification(app_name, title, body);
}

// Tries the names of INDICATOR_LIBRARIES in their order through the injected opener and answers
// the first handle that is not null, with the name that gave it; nullopt when none opens.
std::optional<std::pair<void*, std::string>> open_indicator_library(const LibraryOpener& open) {
    for (std::string_view name : INDICATOR_LIBRARIES) {
        const std::string n(name);
        if (void* handle = open(n.c_str())) return std::make_pair(handle, n);
    }
    return std::nullopt;
}

}  // namespace varnhold::shell
