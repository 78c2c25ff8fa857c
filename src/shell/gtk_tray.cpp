#include <dlfcn.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <utility>

#include "logging.h"
#include "shell/host.h"
#include "shell/toolkit.h"
#include "shell/tray.h"
#include "utils/exit_utilities.h"
#include "utils/fs.h"

namespace varnhold::shell {

namespace {

constexpr std::string_view k_target = "varnhold::ui";

// The few indicator functions used, looked up in whichever library was found.
struct IndicatorApi {
    void* (*indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
    void (*set_status)(void* indicator, int status) = nullptr;
    void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
    void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
};
constexpr int k_category_application_status = 0;
constexpr int k_status_active = 1;

// The icon goes to a file the indicator can name: under the user's runtime directory.
std::filesystem::path icon_directory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        return std::filesystem::path(runtime) / "varnhold-desktop";
    return std::filesystem::temp_directory_path() / ("varnhold-desktop-" + std::to_string(::getuid()));
}

constexpr std::string_view k_icon_prefix = "tray-icon-";
constexpr std::string_view k_icon_suffix = ".png";

// Each run writes its icon to a file named by its process id.
std::filesystem::path icon_path(pid_t pid) {
    return icon_directory() / (std::string(k_icon_prefix) + std::to_string(pid) + std::string(k_icon_suffix));
}

// Icon files outlive a run that ended without its exit hooks (a crash, SIGKILL): those of processes
// that no longer exist are removed. A process id in use, even by another program now, keeps its file.
void remove_icons_of_ended_runs() {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(icon_directory(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string file_name = it->path().filename().string();
        std::string_view name = file_name;
        if (!name.starts_with(k_icon_prefix) || !name.ends_with(k_icon_suffix)) continue;
        name.remove_prefix(k_icon_prefix.size());
        name.remove_suffix(k_icon_suffix.size());
        pid_t pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

class IndicatorTray final : public Tray {
    // What a menu item's activation carries: the tray and the item's id, freed with the item.
    struct Choice {
        IndicatorTray* tray;
        std::string id;
    };

public:
    IndicatorTray(Host& host, IndicatorApi api, TrayHandler handler)
        : m_host(host), m_api(api), m_handler(std::move(handler)) {}

    void build(const std::vector<TrayItem>& items, std::string_view icon_png) {
        const std::string icon = write_icon(icon_png);
        m_indicator = m_api.indicator_new("varnhold-desktop", icon.c_str(), k_category_application_status);
        GtkWidget* menu = gtk_menu_new();
        for (const TrayItem& item : items) {
            GtkWidget* entry =
                item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
            if (!item.separator) {
                // The id lives as long as the menu item; the handler outlives the process's menu.
                void (*activated)(GtkMenuItem*, gpointer) = +[](GtkMenuItem*, gpointer data) {
                    auto* choice = static_cast<Choice*>(data);
                    choice->tray->m_handler(TrayEvent{choice->id, std::nullopt});
                };
                g_signal_connect_data(
                    entry, "activate", G_CALLBACK(activated), new Choice{this, item.id},
                    +[](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags{});
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        m_api.set_menu(m_indicator, GTK_MENU(menu));
        m_api.set_status(m_indicator, k_status_active);
    }

    void set_tooltip(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_tooltip = text;
    }
    std::string tooltip() const override {
        std::lock_guard lock(m_mutex);
        return m_tooltip;
    }
    void set_icon(std::string_view png) override {
        // The image is the same in every state: the one file of this run is rewritten.
        const std::string path = write_icon(png);
        m_host.post([this, path] { m_api.set_icon_full(m_indicator, path.c_str(), "Varnhold"); });
    }

private:
    std::string write_icon(std::string_view png) {
        const auto dir = icon_directory();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        const auto path = icon_path(::getpid());
        // Owner-only, and a link of that name is replaced rather than followed: without a runtime
        // directory the file lives in the shared temporary directory.
        if (auto written = utils::write_secret_file_atomic(path, png); !written)
            logging::error(k_target, "Failed to write the tray icon " + path.string() + ": " + written.error().message);
        if (!std::exchange(m_icon_removed_at_exit, true))
            utils::on_exit_app([path] {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            });
        return path.string();
    }

    Host& m_host;
    IndicatorApi m_api;
    TrayHandler m_handler;
    void* m_indicator = nullptr;
    mutable std::mutex m_mutex;
    std::string m_tooltip;
    bool m_icon_removed_at_exit = false;
};

}  // namespace

std::unique_ptr<Tray> toolkit::make_tray(Host& host, const std::vector<TrayItem>& items, const std::string& tooltip,
                                         std::string_view icon_png, TrayHandler handler) {
    remove_icons_of_ended_runs();
    auto library = open_indicator_library([](const char* name) { return ::dlopen(name, RTLD_LAZY | RTLD_LOCAL); });
    if (!library) {
        logging::warn(
            k_target,
            "No tray indicator library (libayatana-appindicator3 or libappindicator3) found: running without a tray");
        return nullptr;
    }
    IndicatorApi api;
    api.indicator_new = reinterpret_cast<decltype(api.indicator_new)>(::dlsym(library->first, "app_indicator_new"));
    api.set_status = reinterpret_cast<decltype(api.set_status)>(::dlsym(library->first, "app_indicator_set_status"));
    api.set_menu = reinterpret_cast<decltype(api.set_menu)>(::dlsym(library->first, "app_indicator_set_menu"));
    api.set_icon_full =
        reinterpret_cast<decltype(api.set_icon_full)>(::dlsym(library->first, "app_indicator_set_icon_full"));
    if (!api.indicator_new || !api.set_status || !api.set_menu || !api.set_icon_full) {
        logging::warn(k_target,
                      "The tray library " + library->second + " lacks the indicator functions: running without a tray");
        return nullptr;
    }
    auto tray = std::make_unique<IndicatorTray>(host, api, std::move(handler));
    tray->set_tooltip(tooltip);
    tray->build(items, icon_png);
    return tray;
}

}  // namespace varnhold::shell
