/*
 * Implements the Host interface on GTK and WebKitGTK: one toplevel window per label, each with an
 * optional menu bar and a web view, all sharing one web context whose local scheme is served from
 * the asset table. Toolkit objects are used on the main thread only; calls from other threads are
 * posted to the main loop, and queries block on a promise until the loop answers. Toolkit
 * callbacks reach the host through the per-window entry given as signal data. The page bridge
 * arrives through install_bridge and is attached to existing windows and to each one created
 * later; make_host checks the options, opens the display and builds the host.
 */
#include "shell/gtk_host.h"
#include "shell/toolkit.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>

#include "app_config.h"
#include "logging.h"
#include "shell/bridge.h"
#include "utils/exit_utilities.h"

namespace varnhold::shell {

namespace {

constexpr std::string_view LOG_TARGET = "varnhold::shell";

// Toolkit callbacks are C: no exception may leave them. One that escapes is a broken invariant.
template <class F>
void guarded(const char* where, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        // Both branches report the callback's name first, as in "menu item: <what>".
        utils::fatal_error(std::string(where) + ": " + e.what());
    } catch (...) {
        utils::fatal_error(std::string(where) + ": unknown exception");
    }
}

// "CmdOrCtrl+Shift+Q" -> "<Primary><Shift>q", the toolkit's accelerator syntax.
std::string toolkit_accelerator(std::string_view text) {
    // Each '+'-separated part is either a modifier, turned into its toolkit tag, or the final key;
    // a modifier name not listed below is dropped, so "Hyper+K" gives just "k".
    std::string out;
    std::size_t start = 0;
    // Uses <= so that the part after a trailing '+' is still read: for "Ctrl+" the last pass reads
    // an empty key and the result is "<Primary>"; an empty text gives "".
    while (start <= text.size()) {
        std::size_t plus = text.find('+', start);
        // A '+' that begins the last part is the key itself: in "Ctrl++", the pass at index 5
        // finds '+' at 5, the part becomes "+", and the result is "<Primary>+".
        if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;  // "Ctrl++"
        const std::string_view part = text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
        if (plus == std::string_view::npos) {
            std::string key(part);
            // A one-letter key is lowercased; longer key names such as "F5" are passed on
            // unchanged.
            if (key.size() == 1) key[0] = static_cast<char>(g_ascii_tolower(key[0]));
            out += key;
            break;
        }
        if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" || part == "Cmd")
            out += "<Primary>";
        else if (part == "Shift")
            out += "<Shift>";
        else if (part == "Alt" || part == "Option")
            out += "<Alt>";
        else if (part == "Super" || part == "Meta")
            out += "<Super>";
        start = plus + 1;
    }
    return out;
}

// Declared ahead because TerminationSignal points to the host before the class is defined.
class GtkHost;

// The requests to end that the termination handler answers, with the names it is given.
constexpr std::pair<int, const char*> k_termination_signals[] = {
    {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// What a termination signal's main-loop source carries; freed with the source.
struct TerminationSignal {
    // The host whose termination handler the signal source calls; the host removes every source in
    // its destructor, and each source's destroy notify frees this struct.
    GtkHost* host;
    std::string name;
};

// State of one window, allocated on the heap and held by unique_ptr in m_windows so its address
// stays fixed: the window, view and content-manager signals all receive it as their data pointer.
struct WindowEntry {
    GtkHost* host = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // owned by the view
    // Set once attach_bridge has added the script and the message handler, so the same window
    // never gets them twice.
    bool bridge_attached = false;
    // Null when the window has no menu bar; the window holds the only reference.
    GtkAccelGroup* accel_group = nullptr;
    // Keyed by item id; when two items share an id, only the last widget is kept here, though both
    // still report activation.
    std::map<std::string, GtkWidget*> menu_items;
    // From the window options; when empty, every navigation proceeds, otherwise a false result
    // cancels it.
    std::function<bool(const std::string&)> guard;
    // Updated from window-state events, so it reflects the last state the toolkit reported.
    bool minimized = false;
};

// What each menu item's activate handler receives; the signal connection owns it and deletes it
// when the handler is disconnected or the widget is destroyed.
struct MenuItemData {
    GtkHost* host;
    std::string label;
    std::string id;
};

// The window map, the bridge hooks and the handlers are touched only in work run on the main
// thread or in toolkit callbacks; the page addresses and the listeners have their own mutexes, so
// current_url, listen and emit may run on any thread.
class GtkHost final : public Host {
public:
    // The constructing thread is recorded as the main thread, so the host must be built on the
    // thread that later calls run, or on_main would run toolkit calls from the wrong thread.
    explicit GtkHost(const GtkHostOptions& options) : m_options(options), m_main_thread(std::this_thread::get_id()) {
        if (m_options.prefer_dark_theme)
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

        WebKitWebsiteDataManager* manager = nullptr;
        // Without a data directory the manager is ephemeral: cookies, storage and cache do not
        // outlive the process.
        if (m_options.data_dir.empty()) {
            manager = webkit_website_data_manager_new_ephemeral();
        } else {
            const std::string data = m_options.data_dir.string();
            // The cache goes into the data directory when no separate cache directory is given.
            const std::string cache = (m_options.cache_dir.empty() ? m_options.data_dir : m_options.cache_dir).string();
            manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                      cache.c_str(), nullptr);
        }
        m_context = webkit_web_context_new_with_website_data_manager(manager);
        // The context keeps its own reference to the manager, so this one can be dropped.
        g_object_unref(manager);
        if (!m_options.data_dir.empty()) {
            // Cookies persist in an SQLite file inside the data directory, only when a data
            // directory is set.
            const std::string cookies = (m_options.data_dir / "cookies.sqlite").string();
            webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(m_context),
                                                         cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        }
        // Every request of the local scheme reaches on_scheme_request with this host as data and
        // no destroy notify, which is why the destructor tears the windows down before it drops
        // the context.
        webkit_web_context_register_uri_scheme(m_context, m_options.local_scheme.c_str(), &GtkHost::on_scheme_request,
                                               this, nullptr);
        // Secure: the pages get a secure context (module scripts, storage). CORS-enabled: fetch and
        // module loads of the scheme's own resources are allowed.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, m_options.local_scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, m_options.local_scheme.c_str());
    }

    ~GtkHost() override {
        // Removing a source calls its destroy notify, which frees its TerminationSignal.
        for (const guint source : m_signal_sources) g_source_remove(source);
        // Disconnect first so no callback reaches this host while the windows go away; the web
        // views hold the context, whose scheme handler points here, until they are destroyed.
        for (auto& [label, entry] : m_windows) {
            g_signal_handlers_disconnect_by_data(entry->window, entry.get());
            g_signal_handlers_disconnect_by_data(entry->view, entry.get());
            g_signal_handlers_disconnect_by_data(entry->content, entry.get());
            // Menu items carry MenuItemData rather than the entry, so their handlers are matched
            // by function; disconnecting also frees each MenuItemData.
            for (auto& [id, item] : entry->menu_items)
                g_signal_handlers_disconnect_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                     reinterpret_cast<gpointer>(&GtkHost::on_menu_activate), nullptr);
            gtk_widget_destroy(entry->window);
        }
        // Released last, after every view that held it has been destroyed.
        g_object_unref(m_context);
    }

    tl::expected<void, std::string> create_window(const WindowOptions& options) override {
        // From another thread this waits until the main loop has built the window and returns its
        // result.
        return on_main_sync([&]() -> tl::expected<void, std::string> { return create_window_now(options); });
    }

    bool has_window(const std::string& label) const override {
        return on_main_sync([&] { return m_windows.count(label) != 0; });
    }

    // These window actions do not wait and report nothing back; an unknown label is only logged.
    void show(const std::string& label) override {
        with_window(label, [](WindowEntry& e) { gtk_widget_show(e.window); });
    }
    void hide(const std::string& label) override {
        with_window(label, [](WindowEntry& e) { gtk_widget_hide(e.window); });
    }
    void minimize(const std::string& label) override {
        with_window(label, [](WindowEntry& e) { gtk_window_iconify(GTK_WINDOW(e.window)); });
    }
    void unminimize(const std::string& label) override {
        with_window(label, [](WindowEntry& e) { gtk_window_deiconify(GTK_WINDOW(e.window)); });
    }
    void focus(const std::string& label) override {
        with_window(label, [](WindowEntry& e) { gtk_window_present(GTK_WINDOW(e.window)); });
    }
    void set_title(const std::string& label, const std::string& title) override {
        with_window(label, [title](WindowEntry& e) { gtk_window_set_title(GTK_WINDOW(e.window), title.c_str()); });
    }
    // Gives "" both for an unknown label and for a window without a title.
    std::string title(const std::string& label) const override {
        return on_main_sync([&]() -> std::string {
            const WindowEntry* e = find(label);
            const char* t = e != nullptr ? gtk_window_get_title(GTK_WINDOW(e->window)) : nullptr;
            return t != nullptr ? t : "";
        });
    }
    // Reflects the last window-state event, and false for an unknown label.
    bool is_minimized(const std::string& label) const override {
        return on_main_sync([&] {
            const WindowEntry* e = find(label);
            return e != nullptr && e->minimized;
        });
    }
    bool is_visible(const std::string& label) const override {
        return on_main_sync([&] {
            const WindowEntry* e = find(label);
            return e != nullptr && gtk_widget_get_visible(e->window);
        });
    }
    tl::expected<void, std::string> set_min_size(const std::string& label, int width, int height) override {
        return on_main_sync([&]() -> tl::expected<void, std::string> {
            WindowEntry* e = find(label);
            if (e == nullptr) return tl::unexpected("no window labelled " + label);
            GdkGeometry geometry{};
            geometry.min_width = width;
            geometry.min_height = height;
            gtk_window_set_geometry_hints(GTK_WINDOW(e->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
            return {};
        });
    }
    void navigate(const std::string& label, const std::string& url) override {
        with_window(label,
                    [this, url](WindowEntry& e) { webkit_web_view_load_uri(e.view, absolute_url(url).c_str()); });
    }

    // Reads the address on_uri_changed stored, under its mutex, so any thread gets an answer
    // without waiting for the main loop; nullopt until the view has reported an address.
    std::optional<std::string> current_url(const std::string& label) const override {
        std::lock_guard lock(m_url_mutex);
        const auto it = m_urls.find(label);
        if (it == m_urls.end()) return std::nullopt;
        return it->second;
    }

    // The callback is moved to the heap and passed to the toolkit as user data; finish_script
    // takes it back, and an unknown label calls it at once with an error.
    void evaluate_script(const std::string& label, const std::string& script, ScriptCallback done) override {
        on_main([this, label, script, done = std::move(done)]() mutable {
            WindowEntry* e = find(label);
            if (e == nullptr) return done(tl::unexpected("no window labelled " + label));
            webkit_web_view_evaluate_javascript(e->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, &GtkHost::on_script_evaluated,
                                                new ScriptCallback(std::move(done)));
        });
    }

    // Same path as evaluate_script, but `body` runs as the body of an async function and its
    // promise is awaited before the result arrives.
    void call_async_function(const std::string& label, const std::string& body, ScriptCallback done) override {
        on_main([this, label, body, done = std::move(done)]() mutable {
            WindowEntry* e = find(label);
            if (e == nullptr) return done(tl::unexpected("no window labelled " + label));
            webkit_web_view_call_async_javascript_function(
                e->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
                &GtkHost::on_async_function_done, new ScriptCallback(std::move(done)));
        });
    }

    // Stores the hooks, then attaches them to every existing window; windows created later attach
    // themselves in create_window_now, and a window already attached keeps what it was given
    // first.
    void install_bridge(BridgeHooks hooks) override {
        on_main([this, hooks = std::move(hooks)]() mutable {
            m_bridge = std::move(hooks);
            for (auto& [label, entry] : m_windows) attach_bridge(*entry);
        });
    }

    std::vector<std::string> window_labels() const override {
        // The labels come out in sorted order, as the map keeps them.
        return on_main_sync([&] {
            std::vector<std::string> labels;
            for (const auto& [label, entry] : m_windows) labels.push_back(label);
            return labels;
        });
    }

    // The script is built once; each window whose current address the bridge accepts for events
    // gets it, windows with no address are skipped, and the evaluation results are discarded.
    void emit_to_all(const std::string& event, const std::optional<std::string>& payload_json) override {
        on_main([this, event, payload_json] {
            if (!m_bridge) {
                logging::warn(LOG_TARGET, "No page bridge: the event " + event + " was not delivered");
                return;
            }
            // The bridge builds the script from JSON texts only and decides which pages may hear it.
            const std::string script = m_bridge->event_script(event, payload_json);
            for (auto& [label, entry] : m_windows) {
                const char* uri = webkit_web_view_get_uri(entry->view);
                if (uri == nullptr || !m_bridge->may_receive_events(label, uri)) continue;
                webkit_web_view_evaluate_javascript(entry->view, script.c_str(), static_cast<gssize>(script.size()),
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
            }
        });
    }

    // The two errors tell an unknown window apart from an unknown item id.
    tl::expected<void, std::string> set_menu_item_enabled(const std::string& label, const std::string& item_id,
                                                          bool enabled) override {
        return on_main_sync([&]() -> tl::expected<void, std::string> {
            WindowEntry* e = find(label);
            if (e == nullptr) return tl::unexpected("no window labelled " + label);
            const auto it = e->menu_items.find(item_id);
            if (it == e->menu_items.end()) return tl::unexpected("no menu item " + item_id);
            gtk_widget_set_sensitive(it->second, enabled);
            return {};
        });
    }

    // A parent label that names no window yields a dialog without a parent rather than an error;
    // `dismissed` may be empty.
    void show_message(const std::string& title, const std::string& message, const std::optional<std::string>& parent,
                      std::function<void()> dismissed) override {
        on_main([this, title, message, parent, dismissed = std::move(dismissed)]() mutable {
            GtkWindow* parent_window = nullptr;
            if (parent)
                if (WindowEntry* e = find(*parent)) parent_window = GTK_WINDOW(e->window);
            open_dialog(parent_window, GTK_BUTTONS_OK, title, message, [dismissed = std::move(dismissed)](int) {
                if (dismissed) dismissed();
            });
        });
    }

    // Any response other than Yes, including closing the dialog, answers false.
    void ask_yes_no(const std::string& title, const std::string& message, std::function<void(bool)> answered) override {
        on_main([this, title, message, answered = std::move(answered)]() mutable {
            open_dialog(nullptr, GTK_BUTTONS_YES_NO, title, message,
                        [answered = std::move(answered)](int response) { answered(response == GTK_RESPONSE_YES); });
        });
    }

    // Handlers are replaced on the main thread, where the toolkit callbacks read them.
    void set_menu_handler(MenuHandler handler) override {
        on_main([this, handler = std::move(handler)]() mutable { m_menu_handler = std::move(handler); });
    }
    void set_close_handler(CloseHandler handler) override {
        on_main([this, handler = std::move(handler)]() mutable { m_close_handler = std::move(handler); });
    }
    // The signal sources are installed on the first call only; later calls just replace the
    // handler.
    void set_termination_handler(TerminationHandler handler) override {
        on_main([this, handler = std::move(handler)]() mutable {
            m_termination_handler = std::move(handler);
            if (!m_signal_sources.empty()) return;
            // GLib's own signal handler only wakes the main loop, which then runs the callback.
            for (const auto& [number, name] : k_termination_signals) {
                // One TerminationSignal per signal, freed by its source's destroy notify.
                auto* caught = new TerminationSignal{this, name};
                m_signal_sources.push_back(g_unix_signal_add_full(
                    G_PRIORITY_DEFAULT, number,
                    +[](gpointer data) -> gboolean {
                        auto* signal = static_cast<TerminationSignal*>(data);
                        guarded("termination signal", [&] {
                            if (signal->host->m_termination_handler) signal->host->m_termination_handler(signal->name);
                        });
                        // The source stays installed, so every later delivery of the same signal
                        // calls the handler again.
                        return G_SOURCE_CONTINUE;
                    },
                    caught, +[](gpointer data) { delete static_cast<TerminationSignal*>(data); }));
            }
        });
    }

    // Listeners are only ever added; duplicates are kept and each is called, in the order they
    // were added.
    void listen(const std::string& event, EventHandler handler) override {
        std::lock_guard lock(m_listeners_mutex);
        m_listeners.emplace_back(event, std::move(handler));
    }

    // Matching handlers run synchronously on the calling thread, not on the main loop.
    void emit(const std::string& event, const std::optional<std::string>& payload_json) override {
        std::vector<EventHandler> handlers;
        {
            std::lock_guard lock(m_listeners_mutex);
            for (const auto& [name, handler] : m_listeners)
                if (name == event) handlers.push_back(handler);
        }
        // Called outside the lock: a listener may block or register others.
        for (const EventHandler& handler : handlers) handler(payload_json);
    }

    // The work is copied to the heap and runs once from an idle source at default priority; the
    // destroy notify frees it after it has run.
    void post(std::function<void()> work) override {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                guarded("posted work", [&] { (*static_cast<std::function<void()>*>(data))(); });
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // Formats the runtime WebKit version as major.minor.micro.
    std::string webview_version() const override {
        return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
               std::to_string(webkit_get_micro_version());
    }

    // Blocks in the main loop until quit ends it, then returns the code quit recorded, or 0 if
    // none was set.
    int run() override {
        gtk_main();
        return m_exit_code;
    }

    void quit(int code) override {
        on_main([this, code] {
            m_exit_code = code;
            gtk_main_quit();
        });
    }

private:
    bool is_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

    template <class F>
    void on_main(F&& work) {
        // On the main thread the work runs at once, before on_main returns; elsewhere it is queued
        // and runs later.
        if (is_main_thread())
            work();
        else
            post(std::forward<F>(work));
    }

    // A query from another thread waits for the main loop's answer.
    template <class F>
    auto on_main_sync(F&& work) const -> decltype(work()) {
        // On the main thread the work runs directly, since posting and then waiting on itself
        // would never finish.
        if (is_main_thread()) return work();
        std::promise<decltype(work())> promise;
        auto answer = promise.get_future();
        // The posted work captures locals by reference, which holds because answer.get() blocks
        // until it has run; the caller therefore needs a running main loop to get any answer.
        const_cast<GtkHost*>(this)->post([&] { promise.set_value(work()); });
        return answer.get();
    }

    template <class F>
    void with_window(const std::string& label, F work) {
        // The label is copied so the lookup happens when the work runs, not when it is queued.
        on_main([this, label, work = std::move(work)]() mutable {
            if (WindowEntry* e = find(label))
                work(*e);
            else
                logging::error(LOG_TARGET, "No window labelled " + label);
        });
    }

    WindowEntry* find(const std::string& label) const {
        const auto it = m_windows.find(label);
        return it == m_windows.end() ? nullptr : it->second.get();
    }

    std::string absolute_url(const std::string& url) const {
        if (!url.empty() && url.front() == '/') return m_options.local_scheme + "://localhost" + url;
        return url;
    }

    // The bridge script runs at document start in the top frame only: frames of other sites inside
    // a page never get the bridge key.
    void attach_bridge(WindowEntry& e) {
        // Does nothing before install_bridge or for a window that already has the bridge.
        if (!m_bridge || e.bridge_attached) return;
        WebKitUserScript* script =
            webkit_user_script_new(m_bridge->page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        // The content manager keeps its own reference to the script.
        webkit_user_content_manager_add_script(e.content, script);
        webkit_user_script_unref(script);
        // The detailed signal name delivers only the messages posted to this handler name, with
        // the window entry as data.
        const std::string signal = "script-message-received::" + m_bridge->message_handler;
        g_signal_connect(e.content, signal.c_str(), G_CALLBACK(&GtkHost::on_script_message), &e);
        webkit_user_content_manager_register_script_message_handler(e.content, m_bridge->message_handler.c_str());
        e.bridge_attached = true;
    }

    tl::expected<void, std::string> create_window_now(const WindowOptions& options) {
        // Labels are unique: a second window with a taken label is refused and nothing is built.
        if (m_windows.count(options.label) != 0)
            return tl::unexpected("a window labelled " + options.label + " exists");
        auto entry = std::make_unique<WindowEntry>();
        WindowEntry* e = entry.get();
        e->host = this;
        e->label = options.label;
        e->guard = options.navigation_guard;

        e->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (e->window == nullptr) return tl::unexpected(std::string("the toolkit could not create a window"));
        gtk_window_set_title(GTK_WINDOW(e->window), options.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(e->window), options.width, options.height);
        gtk_window_set_resizable(GTK_WINDOW(e->window), options.resizable);
        gtk_window_set_keep_above(GTK_WINDOW(e->window), options.always_on_top);
        if (options.fullscreen) gtk_window_fullscreen(GTK_WINDOW(e->window));

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(e->window), box);
        // The accelerator group exists only with a menu bar, so build_menu_bar always has one to
        // use.
        if (!options.menu_bar.empty()) {
            e->accel_group = gtk_accel_group_new();
            gtk_window_add_accel_group(GTK_WINDOW(e->window), e->accel_group);
            g_object_unref(e->accel_group);  // the window holds it
            gtk_box_pack_start(GTK_BOX(box), build_menu_bar(*e, options.menu_bar), FALSE, FALSE, 0);
        }

        e->content = webkit_user_content_manager_new();
        e->view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager", e->content, nullptr));
        g_object_unref(e->content);  // the view holds it
        // Attached before the first load, so the bridge script is present at document start of the
        // first page.
        attach_bridge(*e);
        WebKitSettings* settings = webkit_web_view_get_settings(e->view);
        // Turns off developer extras, which keeps the web inspector unavailable.
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(e->view), TRUE, TRUE, 0);
        // A window that cannot be resized takes its size from its content, not from the default size.
        if (!options.resizable) gtk_widget_set_size_request(GTK_WIDGET(e->view), options.width, options.height);

        g_signal_connect(e->window, "delete-event", G_CALLBACK(&GtkHost::on_delete_event), e);
        g_signal_connect(e->window, "window-state-event", G_CALLBACK(&GtkHost::on_window_state), e);
        g_signal_connect(e->view, "notify::uri", G_CALLBACK(&GtkHost::on_uri_changed), e);
        g_signal_connect(e->view, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), e);

        // Shows the box with its menu and view; the window itself appears only when the options
        // ask for it.
        gtk_widget_show_all(box);
        if (options.visible) gtk_widget_show(e->window);
        if (options.min_size) {
            GdkGeometry geometry{};
            geometry.min_width = options.min_size->first;
            geometry.min_height = options.min_size->second;
            gtk_window_set_geometry_hints(GTK_WINDOW(e->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        // The entry moves into the map as the same heap object, so `e` and every signal's data
        // stay valid.
        m_windows.emplace(options.label, std::move(entry));
        // The first page load starts only after the entry is registered, so has_window already
        // reports the window.
        webkit_web_view_load_uri(e->view, absolute_url(options.url).c_str());
        return {};
    }

    // Each menu becomes a top item with a submenu; every item is wired to on_menu_activate and
    // recorded by id so set_menu_item_enabled can find it.
    GtkWidget* build_menu_bar(WindowEntry& e, const std::vector<Menu>& menus) {
        GtkWidget* bar = gtk_menu_bar_new();
        for (const Menu& menu : menus) {
            GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
            GtkWidget* submenu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(submenu), e.accel_group);
            for (const MenuItem& item : menu.items) {
                if (item.separator) {
                    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
                    continue;
                }
                GtkWidget* widget = gtk_menu_item_new_with_label(item.title.c_str());
                if (!item.accelerator.empty()) {
                    guint key = 0;
                    GdkModifierType mods{};
                    gtk_accelerator_parse(toolkit_accelerator(item.accelerator).c_str(), &key, &mods);
                    // gtk_accelerator_parse leaves the key 0 when it cannot read the text; the
                    // item is still added, only without a shortcut.
                    if (key != 0)
                        gtk_widget_add_accelerator(widget, "activate", e.accel_group, key, mods, GTK_ACCEL_VISIBLE);
                    else
                        logging::warn(LOG_TARGET, "Unknown accelerator " + item.accelerator);
                }
                // The MenuItemData is owned by the connection and freed by this destroy notify.
                g_signal_connect_data(
                    widget, "activate", G_CALLBACK(&GtkHost::on_menu_activate),
                    new MenuItemData{this, e.label, item.id},
                    +[](gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }, GConnectFlags{});
                gtk_menu_shell_append(GTK_MENU_SHELL(submenu), widget);
                e.menu_items[item.id] = widget;
            }
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
            gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        }
        return bar;
    }

    void open_dialog(GtkWindow* parent, GtkButtonsType buttons, const std::string& title, const std::string& message,
                     std::function<void(int)> on_response) {
        // The message is passed through "%s", so any '%' in its text is shown literally instead of
        // being read as a format.
        GtkWidget* dialog =
            gtk_message_dialog_new(parent, parent != nullptr ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{},
                                   GTK_MESSAGE_INFO, buttons, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        // The dialog is not modal and does not block; the response handler is owned by the
        // connection and freed when the dialog is destroyed.
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(&GtkHost::on_dialog_response),
            new std::function<void(int)>(std::move(on_response)),
            +[](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); }, GConnectFlags{});
        gtk_widget_show(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    }

    // --- toolkit callbacks (main thread) ---

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        // Drops messages that are not strings; passes the view's current address so the bridge can
        // check the calling origin.
        guarded("bridge message", [&] {
            auto* e = static_cast<WindowEntry*>(data);
            if (!e->host->m_bridge) return;
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            if (value == nullptr || !jsc_value_is_string(value)) {
                logging::warn(LOG_TARGET, "Dropped a bridge message of the window " + e->label + " that is not text");
                return;
            }
            char* text = jsc_value_to_string(value);
            // A failed conversion becomes an empty message, which the bridge then has to reject.
            const std::string message = text != nullptr ? text : "";
            g_free(text);
            const char* uri = webkit_web_view_get_uri(e->view);
            e->host->m_bridge->on_message(e->label, message,
                                          uri != nullptr ? std::optional<std::string>(uri) : std::nullopt);
        });
    }

    static void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
        guarded("dialog response", [&] {
            // Destroying the dialog frees `data`: take the handler out first. The handler may end the process.
            auto handler = std::move(*static_cast<std::function<void(int)>*>(data));
            gtk_widget_destroy(GTK_WIDGET(dialog));
            handler(response);
        });
    }

    static void on_menu_activate(GtkMenuItem*, gpointer data) {
        guarded("menu item", [&] {
            const auto* item = static_cast<MenuItemData*>(data);
            if (item->host->m_menu_handler) item->host->m_menu_handler(item->label, item->id);
        });
    }

    // Returning TRUE keeps the window open; with no close handler, or one that answers false, the
    // toolkit goes on to close it.
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        gboolean prevent = FALSE;
        guarded("close request", [&] {
            auto* e = static_cast<WindowEntry*>(data);
            if (e->host->m_close_handler) prevent = e->host->m_close_handler(e->label) ? TRUE : FALSE;
        });
        return prevent;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        // Only the iconified bit is kept; FALSE lets other handlers see the event.
        static_cast<WindowEntry*>(data)->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
        guarded("uri change", [&] {
            auto* e = static_cast<WindowEntry*>(data);
            const char* uri = webkit_web_view_get_uri(view);
            std::lock_guard lock(e->host->m_url_mutex);
            // A view that reports no address is stored as "", which current_url returns as an
            // empty string rather than nullopt.
            e->host->m_urls[e->label] = uri != nullptr ? uri : "";
        });
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        gboolean handled = FALSE;
        guarded("navigation policy", [&] {
            auto* e = static_cast<WindowEntry*>(data);
            // Only navigation actions are checked; other decision types, and every navigation of a
            // window without a guard, fall through to the default handling.
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !e->guard) return;
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A request without an address is checked as "", so the guard decides that case too.
            if (!e->guard(uri != nullptr ? uri : "")) {
                webkit_policy_decision_ignore(decision);
                handled = TRUE;
            }
        });
        return handled;
    }

    static void finish_script(GObject* source, GAsyncResult* result, gpointer data, bool async_function) {
        // Taking the callback into unique_ptr frees it on every path, including an exception
        // caught by guarded.
        std::unique_ptr<ScriptCallback> done(static_cast<ScriptCallback*>(data));
        guarded("script result", [&] {
            GError* error = nullptr;
            JSCValue* value =
                async_function
                    ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)
                    : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                std::string message = error != nullptr ? error->message : "script failed";
                if (error != nullptr) g_error_free(error);
                if (*done) (*done)(tl::unexpected(std::move(message)));
                return;
            }
            // An undefined result becomes the text "null"; otherwise the value is written as
            // compact JSON with indent 0.
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            std::string text = json != nullptr ? json : "null";
            g_free(json);
            g_object_unref(value);
            if (*done) (*done)(std::move(text));
        });
    }
    static void on_script_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
        finish_script(source, result, data, false);
    }
    static void on_async_function_done(GObject* source, GAsyncResult* result, gpointer data) {
        finish_script(source, result, data, true);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        guarded("local page request", [&] {
            auto* host = static_cast<GtkHost*>(data);
            AssetResponse response;
            // G_URI_FLAGS_ENCODED keeps percent escapes in the path, so the asset table receives
            // the path as encoded.
            GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
            // Only the application's own origin serves assets.
            if (uri == nullptr || !is_app_page(webkit_uri_scheme_request_get_uri(request))) {
                response.status = 404;
                response.reason = response.body = "Not Found";
                response.content_type = "text/plain";
            } else {
                response = host->m_options.assets->respond(g_uri_get_path(uri));
            }
            if (uri != nullptr) g_uri_unref(uri);

            // g_bytes_new copies the body, and the stream keeps its own reference to the bytes.
            GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
            WebKitURISchemeResponse* reply =
                webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
            g_object_unref(stream);
            webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), response.reason.c_str());
            webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
            // Every response, the 404 included, carries the asset table's Content-Security-Policy.
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        host->m_options.assets->content_security_policy().c_str());
            webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes ownership
            webkit_uri_scheme_request_finish_with_response(request, reply);
            g_object_unref(reply);
        });
    }

    GtkHostOptions m_options;
    std::thread::id m_main_thread;
    WebKitWebContext* m_context = nullptr;
    // Keyed by label; each entry's address is the data pointer given to its window's toolkit
    // signals.
    std::map<std::string, std::unique_ptr<WindowEntry>> m_windows;
    mutable std::mutex m_url_mutex;
    // The last address each view reported, by label.
    std::map<std::string, std::string> m_urls;
    std::mutex m_listeners_mutex;
    std::vector<std::pair<std::string, EventHandler>> m_listeners;
    // Empty until install_bridge; no window gets the bridge before then.
    std::optional<BridgeHooks> m_bridge;
    MenuHandler m_menu_handler;
    CloseHandler m_close_handler;
    TerminationHandler m_termination_handler;
    // Non-empty once the termination signals are installed, which also stops
    // set_termination_handler from installing them twice.
    std::vector<guint> m_signal_sources;
    int m_exit_code = 0;
};

}  // namespace

tl::expected<std::unique_ptr<Host>, std::string> toolkit::make_host(const GtkHostOptions& options) {
    // Both are needed: the constructor registers the local scheme, and on_scheme_request
    // dereferences the asset table.
    if (options.assets == nullptr || options.local_scheme.empty())
        return tl::unexpected(std::string("the host needs an asset table and a local scheme"));
    // Called before the toolkit starts, so the toolkit's messages from initialisation onward take
    // that route.
    route_toolkit_logs();
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        const char* wayland = g_getenv("WAYLAND_DISPLAY");
        // The error names the missing settings when neither variable is set; otherwise it names
        // the display tried, DISPLAY before WAYLAND_DISPLAY, so with only WAYLAND_DISPLAY set it
        // names that one.
        if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'))
            return tl::unexpected(std::string("cannot open the display: neither DISPLAY nor WAYLAND_DISPLAY is set"));
        return tl::unexpected("cannot open the display " +
                              std::string(display != nullptr && *display != '\0' ? display : wayland));
    }
    // The windows' class names the program to the desktop: the launcher entry's StartupWMClass.
    gdk_set_program_class(std::string(app_config::PRODUCT_NAME).c_str());
    // A PNG that fails to decode is skipped without an error and the windows keep the toolkit's
    // default icon.
    if (!options.window_icon_png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader != nullptr &&
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options.window_icon_png.data()),
                                    options.window_icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
        }
        // Dropping the loader is safe after the default icon is set, since the toolkit holds its
        // own reference to the pixbuf.
        if (loader != nullptr) g_object_unref(loader);
    }
    return std::unique_ptr<Host>(std::make_unique<GtkHost>(options));
}

}  // namespace varnhold::shell
