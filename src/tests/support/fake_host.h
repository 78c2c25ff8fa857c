/*
 * Stands in for the desktop host and tray in tests. Window operations change plain `Window`
 * records keyed by label, and requests, events, scripts, dialogs and listeners pile up in public
 * members for assertions. Posted work and script callbacks run at once on the caller's thread.
 * Only `calls` (through `record`), `emitted`, `scripts`, `urls` and `posted` are touched under
 * `m_mutex`; `windows`, `questions`, `messages` and `listeners` are not. Queries the real host
 * answers on its main loop first run `on_main_loop_query`, so a test can hook in there.
 * `connection_translate` supplies English texts keyed like the translation table.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/host.h"
#include "shell/tray.h"

namespace varnhold::test {

// Records what the application asks of the desktop, with windows as plain state. Commands call it
// from worker threads: every recorded list is guarded, and `urls` stands for the shell's cache of
// the addresses the windows show.
class FakeHost final : public shell::Host {
public:
    // One per label, made by `create_window`. `enabled` starts true for each non-separator menu
    // item id.
    struct Window {
        shell::WindowOptions options;
        std::string title;
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        // Empty until `set_min_size` is called.
        std::optional<std::pair<int, int>> min_size;
        std::map<std::string, bool> enabled;
    };
    struct Question {
        std::string title, message;
        // Kept so a test can give the answer later by calling it.
        std::function<void(bool)> answered;
    };
    struct Message {
        std::string title, message;
        std::optional<std::string> parent;
    };

    std::map<std::string, Window> windows;
    std::vector<std::string> calls;
    std::vector<std::string> emitted;
    std::vector<Question> questions;
    std::vector<Message> messages;
    std::vector<std::pair<std::string, shell::EventHandler>> listeners;
    std::vector<std::string> scripts;
    /** What the application asked to run when the process is asked to end. */
    shell::TerminationHandler termination;
    /** What `current_url` answers per window label. */
    std::map<std::string, std::string> urls;
    // Counts calls to `post`.
    int posted = 0;
    std::string version = "2.40.1";
    // When set, `create_window` returns "no display" without adding a window.
    bool fail_create = false;
    /** Called by every query that the real host answers through the main loop (the calling thread waits). */
    std::function<void()> on_main_loop_query;

    /** A copy of `emitted`, safe while other threads emit. */
    std::vector<std::string> emitted_now() const {
        std::lock_guard lock(m_mutex);
        return emitted;
    }
    void set_url(const std::string& label, std::string url) {
        std::lock_guard lock(m_mutex);
        urls[label] = std::move(url);
    }

    tl::expected<void, std::string> create_window(const shell::WindowOptions& options) override {
        if (fail_create) return tl::unexpected(std::string("no display"));
        Window w;
        w.options = options;
        w.title = options.title;
        w.visible = options.visible;
        for (const auto& menu : options.menu_bar)
            for (const auto& item : menu.items)
                if (!item.separator) w.enabled[item.id] = true;
        // A repeated label replaces the earlier window's state.
        windows[options.label] = std::move(w);
        return {};
    }
    bool has_window(const std::string& label) const override {
        waits_for_main_loop();
        return windows.count(label) != 0;
    }
    void show(const std::string& l) override {
        // `record` appends the call before applying the change. An unknown label makes
        // `windows.at` throw std::out_of_range, with the call already logged.
        record("show " + l, [&] { windows.at(l).visible = true; });
    }
    void hide(const std::string& l) override {
        record("hide " + l, [&] { windows.at(l).visible = false; });
    }
    void minimize(const std::string& l) override {
        record("minimize " + l, [&] { windows.at(l).minimized = true; });
    }
    void unminimize(const std::string& l) override {
        record("unminimize " + l, [&] { windows.at(l).minimized = false; });
    }
    void focus(const std::string& l) override {
        record("focus " + l, [&] { windows.at(l).focused = true; });
    }
    // Unlike `show`, this neither logs a call nor takes the lock.
    void set_title(const std::string& l, const std::string& t) override { windows.at(l).title = t; }
    std::string title(const std::string& l) const override {
        waits_for_main_loop();
        return windows.at(l).title;
    }
    bool is_minimized(const std::string& l) const override {
        waits_for_main_loop();
        return windows.at(l).minimized;
    }
    bool is_visible(const std::string& l) const override {
        waits_for_main_loop();
        return windows.at(l).visible;
    }
    tl::expected<void, std::string> set_min_size(const std::string& l, int w, int h) override {
        windows.at(l).min_size = std::pair(w, h);
        return {};
    }
    void navigate(const std::string& l, const std::string& url) override {
        // Only logged; `urls` stays unchanged, so `current_url` keeps its old answer until
        // `set_url`.
        record("navigate " + l + " " + url, [] {});
    }
    std::optional<std::string> current_url(const std::string& l) const override {
        std::lock_guard lock(m_mutex);
        const auto it = urls.find(l);
        // A label never given a URL answers nullopt.
        if (it == urls.end()) return std::nullopt;
        return it->second;
    }
    void evaluate_script(const std::string& l, const std::string& script, shell::ScriptCallback done) override {
        {
            std::lock_guard lock(m_mutex);
            scripts.push_back(l + " " + script);
        }
        // Runs after the lock is released, synchronously, with the JSON text "null".
        if (done) done(std::string("null"));
    }
    // The callback is dropped and never invoked.
    void call_async_function(const std::string&, const std::string&, shell::ScriptCallback) override {}
    void install_bridge(shell::BridgeHooks) override {}
    std::vector<std::string> window_labels() const override {
        waits_for_main_loop();
        std::vector<std::string> labels;
        // Labels come out in the map's sorted order.
        for (const auto& [label, w] : windows) labels.push_back(label);
        return labels;
    }
    void emit_to_all(const std::string& event, const std::optional<std::string>& payload) override {
        std::lock_guard lock(m_mutex);
        // emit_to_all("x", "1") records "x 1"; with no payload just "x".
        emitted.push_back(event + (payload ? " " + *payload : ""));
    }
    tl::expected<void, std::string> set_menu_item_enabled(const std::string& l, const std::string& id,
                                                          bool on) override {
        auto& items = windows.at(l).enabled;
        // Only ids that came from a menu bar passed to `create_window` exist here.
        if (items.count(id) == 0) return tl::unexpected("no menu item " + id);
        items[id] = on;
        return {};
    }
    void show_message(const std::string& title, const std::string& message, const std::optional<std::string>& parent,
                      std::function<void()>) override {
        // The completion callback is never called.
        messages.push_back({title, message, parent});
    }
    void ask_yes_no(const std::string& title, const std::string& message, std::function<void(bool)> answered) override {
        questions.push_back({title, message, std::move(answered)});
    }
    void set_menu_handler(shell::MenuHandler) override {}
    void set_close_handler(shell::CloseHandler) override {}
    void set_termination_handler(shell::TerminationHandler handler) override { termination = std::move(handler); }
    void listen(const std::string& event, shell::EventHandler handler) override {
        listeners.emplace_back(event, std::move(handler));
    }
    void emit(const std::string& event, const std::optional<std::string>& payload) override {
        // Handlers run synchronously in registration order. Unlike `emit_to_all`, nothing is
        // recorded.
        for (const auto& [name, handler] : listeners)
            if (name == event) handler(payload);
    }
    /** Posted work runs at once, as if the main loop were idle. */
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(m_mutex);
            ++posted;
        }
        // Runs outside the lock, since std::mutex is not recursive and the work may call methods
        // that lock.
        work();
    }
    std::string webview_version() const override { return version; }
    int run() override { return 0; }
    void quit(int) override {}

private:
    void waits_for_main_loop() const {
        if (on_main_loop_query) on_main_loop_query();
    }
    template <class Change>
    void record(std::string call, Change change) {
        std::lock_guard lock(m_mutex);
        calls.push_back(std::move(call));
        // The change runs while the lock is held, so it must not call a locking method.
        change();
    }
    mutable std::mutex m_mutex;
};

/** A tray that records what it was told. */
class FakeTray final : public shell::Tray {
public:
    std::string text;
    int icons = 0;
    void set_tooltip(const std::string& t) override { text = t; }
    std::string tooltip() const override { return text; }
    // Adds 1 per PNG and 100 per other image, so a total of 102 means two PNGs and one non-PNG.
    void set_icon(std::string_view png) override { icons += png.starts_with("\x89PNG") ? 1 : 100; }
};

// The English texts of the connection states, as the translation table has them.
inline std::string connection_translate(std::string_view key) {
    static const std::map<std::string, std::string, std::less<>> texts = {
        {"disconnected.win-title", "%{long_name}"},
        {"connected.win-title", "%{long_name} - %{studio_name}"},
        {"offline.win-title", "%{long_name} - Offline"},
        {"disconnected.value", "Disconnected"},
        {"connected.connected-to", "Connected to %{studio_name}"},
        {"offline.value", "Offline"},
    };
    const auto it = texts.find(key);
    // An unknown key comes back as "en." plus the key, e.g. "foo" gives "en.foo".
    return it != texts.end() ? it->second : "en." + std::string(key);
}

}  // namespace varnhold::test
