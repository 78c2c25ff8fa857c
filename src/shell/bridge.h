#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/host.h"

// The command bridge between the pages and the application.
//
// Page side: a script injected at document start into the top frame of every page defines
// `window.__VARNHOLD__` with `invoke(command, args)`, `listen(event, callback)`, `appVersion()`,
// `openUrl(url)` and `notify(title, body)`. Each call posts one JSON message
// {key, id, kind, href, command, args} to the host's script-message handler; `key` is this run's
// random bridge key, known only to the injected script, so a message that did not come through it
// is dropped. Answers and events go back as one JSON text handed to a function of the injected
// script, evaluated in the calling window on the main thread; nothing the page or a command
// supplies is ever spliced into script source other than as a JSON string literal.
//
// Access: the application's own pages (`is_app_page`) may call every command;
// a page of a domain granted to a window (see `grant_remote_access`) may call only the commands in
// `BridgeOptions::remote_commands`; any other page is refused by the bridge, and the handler never
// sees the call. An answer reaches the window only while it still shows the origin that called.
namespace varnhold::shell {

/** One command call as the command handler receives it. */
struct Invocation {
    std::string command;
    /** The argument value as compact JSON text; "{}" when the page gave none. */
    std::string args_json;
    /** The label of the calling window. */
    std::string window;
    /** The calling page's address. */
    std::string page_url;
    /** True for a granted remote page, false for the application's own pages. */
    bool remote = false;
};

/** The outcome of a call: a success or an error, each a JSON value as text. */
struct Answer {
    bool ok = false;
    std::string json;

    static Answer success(std::string json_value) { return {true, std::move(json_value)}; }
    /** An error carrying `text` as a JSON string. */
    static Answer error_text(std::string_view text);
    /** An error carrying a JSON value (an object, for instance). */
    static Answer error_json(std::string json_value) { return {false, std::move(json_value)}; }
};

/** Delivers the one answer of a call; may be called from any thread. A second call is ignored and logged. */
class Responder final {
public:
    using Deliver = std::function<void(Answer)>;
    explicit Responder(Deliver deliver);
    void operator()(Answer answer) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

/** Runs the application's commands. */
class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    /** Called on the main thread for every call the bridge lets through; answers through `respond`. */
    virtual void handle(Invocation call, Responder respond) = 0;
};

/** A domain whose pages may use the bridge in the listed windows. */
struct RemoteAccess {
    std::string domain;
    std::vector<std::string> windows;
};

/** Services the pages reach besides commands; each may block and runs on a worker thread. */
struct FrameworkServices {
    std::string app_version;
    /** Opens an address with the desktop's default handler; the error is shown to the page. */
    std::function<tl::expected<void, std::string>(const std::string& url)> open_url;
    /** Shows a desktop notification. */
    std::function<tl::expected<void, std::string>(const std::string& title, const std::string& body)> notify;
    /** Runs blocking work off the main thread. */
    std::function<void(std::function<void()>)> run_in_background;
};

struct BridgeOptions {
    /** The commands a granted remote page may call. */
    std::vector<std::string> remote_commands;
    FrameworkServices services;
    /** The bridge key; a fresh random one when empty (tests fix it). */
    std::string key;
};

/** The name of the script-message handler the injected script posts to. */
inline constexpr std::string_view BRIDGE_MESSAGE_HANDLER = "varnhold";

/**
 * Whether `url` is one of the application's own pages: the local-page scheme on the host
 * "localhost", with no port, user name or password. The bridge, the commands and the page loader
 * all ask this one question.
 */
bool is_app_page(std::string_view url);

/** Addresses the page may open with the desktop's default handler: mail, telephone, http and https. */
bool is_openable_url(std::string_view url);

class Bridge final {
public:
    Bridge(Host& host, BridgeOptions options, std::shared_ptr<CommandHandler> handler);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    /** Sets the handler of the command calls (before the main loop runs). */
    void set_handler(std::shared_ptr<CommandHandler> handler);

    /** The script to inject into every page at document start. */
    std::string page_script() const;

    /** What the host calls for every message a page posts (main thread). `view_url` is what the window shows. */
    void on_message(const std::string& window, const std::string& message, const std::optional<std::string>& view_url);

    /** Lets pages of `domain` in `window` call the remote-page commands. Entries are only ever added. */
    void grant_remote_access(const std::string& window, const std::string& domain);
    std::vector<RemoteAccess> remote_access() const;

    /** The script that hands `event` to the page's listeners (Host::emit_to_all delivers it). */
    static std::string event_script(const std::string& event, const std::optional<std::string>& payload_json);

    /** Whether a page at `url` in `window` may use the bridge at all. */
    bool may_use_bridge(const std::string& window, const std::string& url) const;

    /** Hooks for Host::install_bridge. */
    BridgeHooks hooks();

private:
    struct Core;
    static void handle_message(const std::shared_ptr<Core>& core, const std::string& window, const std::string& message,
                               const std::optional<std::string>& view_url);
    std::shared_ptr<Core> m_core;
};

}  // namespace varnhold::shell
