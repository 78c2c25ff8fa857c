#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// The desktop host: windows with a web view, menus, dialogs and the main loop. The application
// talks only to this interface, so its window logic runs against a fake host in tests; the real
// one (gtk_host.h) is GTK 3 with WebKitGTK.
//
// Threads: the host's main loop owns the main thread. Window operations requested from another
// thread are forwarded to the main loop and run there in the order requested; queries block the
// calling thread until the main loop answers, except `current_url`, which reads a cache.
namespace varnhold::shell {

/** One entry of a menu: an item with an id, or a separator. */
struct MenuItem {
    std::string id;
    std::string title;
    /** "CmdOrCtrl+Q" style; empty for none. */
    std::string accelerator;
    bool separator = false;
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

struct WindowOptions {
    std::string label;
    /** A path within the local-page origin ("/about") or a full address. */
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    bool resizable = true;
    bool always_on_top = false;
    bool visible = true;
    bool fullscreen = false;
    /** The menu bar, left to right; empty for none. */
    std::vector<Menu> menu_bar;
    /** Asked before every navigation of the window's top frame; null allows all. */
    std::function<bool(const std::string& url)> navigation_guard;
};

/** Called on the main thread for a chosen menu item: the window's label and the item id. */
using MenuHandler = std::function<void(const std::string& label, const std::string& item_id)>;
/** Called on the main thread when a window is asked to close; returns true to prevent the close. */
using CloseHandler = std::function<bool(const std::string& label)>;
/** The outcome of a script: its result as JSON text ("null" for undefined), or the error message. */
using ScriptCallback = std::function<void(tl::expected<std::string, std::string>)>;
/** Called on the main thread when the process is asked to end, with the signal's name ("SIGTERM"). */
using TerminationHandler = std::function<void(const std::string& signal_name)>;
/** A listener of an in-process event; it gets the event's JSON payload, if any. */
using EventHandler = std::function<void(const std::optional<std::string>& payload_json)>;

/** What the page bridge gives the host (shell/bridge.h builds it). */
struct BridgeHooks {
    /** Injected at document start into the top frame of every page. */
    std::string page_script;
    /** The name under which pages post messages (`window.webkit.messageHandlers.<name>`). */
    std::string message_handler;
    /** A message a page posted, on the main thread: the window, the text, the address the window shows. */
    std::function<void(const std::string& window, const std::string& message,
                       const std::optional<std::string>& view_url)>
        on_message;
    /** Whether the page at `url` in `window` may receive events. */
    std::function<bool(const std::string& window, const std::string& url)> may_receive_events;
    /** The script that delivers an event with its JSON payload (or none). */
    std::function<std::string(const std::string& event, const std::optional<std::string>& payload_json)> event_script;
};

class Host {
public:
    virtual ~Host() = default;

    /** Creates a window with its web view. Fails when the label is taken or the window cannot be built. */
    virtual tl::expected<void, std::string> create_window(const WindowOptions& options) = 0;
    virtual bool has_window(const std::string& label) const = 0;

    virtual void show(const std::string& label) = 0;
    virtual void hide(const std::string& label) = 0;
    virtual void minimize(const std::string& label) = 0;
    virtual void unminimize(const std::string& label) = 0;
    /** Raises the window and gives it the keyboard focus. */
    virtual void focus(const std::string& label) = 0;
    virtual void set_title(const std::string& label, const std::string& title) = 0;
    virtual std::string title(const std::string& label) const = 0;
    virtual bool is_minimized(const std::string& label) const = 0;
    virtual bool is_visible(const std::string& label) const = 0;
    virtual tl::expected<void, std::string> set_min_size(const std::string& label, int width, int height) = 0;
    virtual void navigate(const std::string& label, const std::string& url) = 0;

    /** The address the window's web view shows; readable from any thread without the main loop. */
    virtual std::optional<std::string> current_url(const std::string& label) const = 0;

    /** Runs a script in the window's page; `done` runs on the main thread. */
    virtual void evaluate_script(const std::string& label, const std::string& script, ScriptCallback done) = 0;
    /** Runs a function body in the page and waits for the promise it may return. */
    virtual void call_async_function(const std::string& label, const std::string& body, ScriptCallback done) = 0;

    /** Installs the page bridge; windows created afterwards get its script and message handler. */
    virtual void install_bridge(BridgeHooks hooks) = 0;

    /** The labels of the windows, in no particular order. */
    virtual std::vector<std::string> window_labels() const = 0;

    /** Delivers an event with a JSON payload (or none) to the pages of every window that may use
     *  the bridge; without a bridge nothing is delivered. */
    virtual void emit_to_all(const std::string& event, const std::optional<std::string>& payload_json) = 0;

    /** Enables or disables one item of the window's menu bar; fails when there is no such item. */
    virtual tl::expected<void, std::string> set_menu_item_enabled(const std::string& label, const std::string& item_id,
                                                                  bool enabled) = 0;

    /** Shows a message with an OK button, attached to a window when `parent` is given; non-blocking. */
    virtual void show_message(const std::string& title, const std::string& message,
                              const std::optional<std::string>& parent, std::function<void()> dismissed) = 0;
    /** Asks a Yes/No question in an information dialog of its own; `answered(true)` only for Yes. */
    virtual void ask_yes_no(const std::string& title, const std::string& message,
                            std::function<void(bool yes)> answered) = 0;

    virtual void set_menu_handler(MenuHandler handler) = 0;
    virtual void set_close_handler(CloseHandler handler) = 0;
    /** From the call on, SIGTERM, SIGINT and SIGHUP no longer end the process by themselves: each
     *  runs `handler` on the main loop. */
    virtual void set_termination_handler(TerminationHandler handler) = 0;

    /** Registers a listener of an in-process event of the application (never seen by pages). */
    virtual void listen(const std::string& event, EventHandler handler) = 0;
    /** Calls the listeners of an in-process event on the calling thread, in registration order. */
    virtual void emit(const std::string& event, const std::optional<std::string>& payload_json) = 0;

    /** Runs `work` on the main thread; callable from any thread. */
    virtual void post(std::function<void()> work) = 0;

    /** The web view's version, "major.minor.micro". */
    virtual std::string webview_version() const = 0;

    /** Runs the main loop until `quit`; returns the code given to it. */
    virtual int run() = 0;
    virtual void quit(int code) = 0;
};

}  // namespace varnhold::shell
