/*
 * Connects pages shown in the program's web views to native commands. The injected page script
 * posts each call as JSON carrying the secret key, a call id, a kind, the page address, the
 * command and its arguments. handle_message checks size, shape, key and the page's access before
 * running a framework service or passing the call to the CommandHandler. Access is given to the
 * program's local pages, or to a remote domain granted for that window. Each call gets a Responder
 * that takes one answer and posts it to the host's thread, where Core::deliver hands it to
 * window.__VARNHOLD__.__deliver only while the window still shows the calling origin. Core is
 * shared by the bridge, its hooks and its responders; the destructor clears the host pointer, and
 * holders that then find it null do nothing.
 */
#include "shell/bridge.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "logging.h"
#include "utils/exit_utilities.h"
#include "utils/url.h"

namespace varnhold::shell {

namespace {

constexpr std::string_view BRIDGE_LOG_TARGET = "varnhold::shell::bridge";

using json = nlohmann::ordered_json;

// Never throws: text that is not valid UTF-8 is written with replacement characters.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Fills 32 bytes from getrandom, retrying on EINTR and continuing after short reads. Any other
// failure, or a zero-byte read, is fatal.
std::string random_key() {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) utils::fatal_error("no random bytes for the bridge key");
        got += static_cast<std::size_t>(n);
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        // The high nibble goes first, so byte 0xa5 gives "a5" and the key is 64 lowercase hex
        // characters.
        key.push_back(k_hex[b >> 4]);
        key.push_back(k_hex[b & 15]);
    }
    return key;
}

// "scheme://host[:port]"; none for an address without a host.
std::optional<std::string> origin_of(const utils::Url& url) {
    const auto host = url.host();
    if (!host || host->empty()) return std::nullopt;
    std::string origin = url.scheme() + "://" + std::string(*host);
    if (url.port()) origin += ":" + std::to_string(*url.port());
    return origin;
}

std::optional<std::string> origin_of(std::string_view address) {
    // An address that does not parse has no origin, so it never equals a real one.
    const auto url = utils::Url::parse(address);
    if (!url) return std::nullopt;
    return origin_of(*url);
}

/** Messages larger than this are no call of ours (credentials and settings are a few kilobytes). */
constexpr std::size_t MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
/** Deeper arguments are refused: writing them out again would recurse that deep. */
constexpr int MAX_ARGS_DEPTH = 64;

// The deepest nesting of arrays and objects in JSON text, strings skipped.
int nesting_depth(std::string_view text) {
    // For example, {"a":[1,{"b":"[["}]} gives 3. The brackets inside the string are skipped, and
    // escaped tracks \" so a quote inside a string does not end it.
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

bool is_word_char(char c) {
    // Only ASCII letters, digits and the underscore count.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The injected page script. __KEY__ is replaced by the key as a JSON string literal.
constexpr std::string_view k_page_script = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__VARNHOLD__ !== undefined) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.__HANDLER__;
  if (!channel) return;
  // Everything the bridge needs is taken now, before any page script runs, so that a page that
  // replaces globals later cannot see the key or redirect the messages.
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var create = Object.create;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var PromiseCtor = Promise;
  var location = window.location;
  var KEY = __KEY__;
  var prefix = (function () {
    var words = new Uint32Array(4);
    window.crypto.getRandomValues(words);
    var out = '';
    for (var i = 0; i < words.length; ++i) out += words[i].toString(36) + '-';
    return out;
  })();
  var counter = 0;
  var pending = create(null);
  var listeners = create(null);

  function send(kind, command, args) {
    return new PromiseCtor(function (resolve, reject) {
      if (typeof command !== 'string') {
        reject('the command name must be a string');
        return;
      }
      var argsText;
      try {
        argsText = args === undefined ? '{}' : stringify(args);
      } catch (e) {
        reject('the arguments cannot be sent: ' + e);
        return;
      }
      if (argsText === undefined) argsText = '{}';
      var id = prefix + (++counter);
      pending[id] = { resolve: resolve, reject: reject };
      // Built from JSON texts only: stringify cannot reach the key through the page's prototypes.
      post('{"key":' + stringify(KEY) + ',"id":' + stringify(id) + ',"kind":' + stringify(kind) +
           ',"href":' + stringify(location.href) + ',"command":' + stringify(command) + ',"args":' + argsText + '}');
    });
  }

  function deliver(text) {
    var answer = parse(text);
    var call = pending[answer.id];
    if (call === undefined) return;
    delete pending[answer.id];
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.value);
  }

  function dispatch(text) {
    var message = parse(text);
    var list = listeners[message.event];
    if (list === undefined) return;
    var copy = list.slice();
    for (var i = 0; i < copy.length; ++i) {
      try {
        copy[i].callback({ event: message.event, payload: message.payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    }
  }

  function listen(event, callback) {
    if (typeof event !== 'string' || typeof callback !== 'function')
      return PromiseCtor.reject('listen needs an event name and a function');
    var entry = { callback: callback };
    (listeners[event] = listeners[event] || []).push(entry);
    return PromiseCtor.resolve(function unlisten() {
      var list = listeners[event];
      if (list === undefined) return;
      var at = list.indexOf(entry);
      if (at >= 0) list.splice(at, 1);
    });
  }

  var api = freeze({
    invoke: function (command, args) { return send('invoke', command, args); },
    listen: listen,
    appVersion: function () { return send('framework', 'app_version', {}); },
    openUrl: function (url) { return send('framework', 'open_url', { url: url }); },
    notify: function (title, body) { return send('framework', 'notify', { title: title, body: body }); },
    __deliver: deliver,
    __event: dispatch
  });
  defineProperty(window, '__VARNHOLD__', { value: api, writable: false, enumerable: false, configurable: false });
})();
)JS";

// Only the first occurrence is replaced. Text without the placeholder comes back unchanged.
std::string replace_once(std::string text, std::string_view placeholder, std::string_view value) {
    const auto at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

}  // namespace

// The text is encoded as a JSON string, so Answer::error_text("x") carries the JSON text "\"x\""
// that deliver parses back.
Answer Answer::error_text(std::string_view text) { return {false, dump(nlohmann::json(std::string(text)))}; }

// The address must use the local-page scheme with host exactly "localhost", no port and no user
// name or password. The same scheme with ":8080" or "user@" is not an app page.
bool is_app_page(std::string_view url) {
    const auto parsed = utils::Url::parse(url);
    return parsed && parsed->scheme() == app_config::LOCAL_PAGE_SCHEME &&
           parsed->host() == std::string_view("localhost") && !parsed->port() && parsed->username().empty() &&
           parsed->password().empty();
}

bool is_openable_url(std::string_view url) {
    // By hand: the rule is three fixed prefixes, then a word character and at least one more
    // character on the same line; no regular-expression engine is needed for that.
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (!url.starts_with(prefix)) continue;
        const std::string_view rest = url.substr(prefix.size());
        return rest.size() >= 2 && is_word_char(rest[0]) && rest[1] != '\n';
    }
    return false;
}

// Copies of a Responder share this state, so however many copies exist, only the first answer is
// delivered.
struct Responder::State {
    std::mutex mutex;
    Deliver deliver;
    bool answered = false;
};

Responder::Responder(Deliver deliver) : m_state(std::make_shared<State>()) { m_state->deliver = std::move(deliver); }

// The callback is moved out under the lock and called after it is released, so deliver does not
// run while this mutex is held. Every later answer is logged and dropped.
void Responder::operator()(Answer answer) const {
    Deliver deliver;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->answered) {
            logging::error(BRIDGE_LOG_TARGET, "A call was answered twice; the second answer is dropped");
            return;
        }
        m_state->answered = true;
        deliver = std::move(m_state->deliver);
    }
    // A Responder built from an empty callback takes the answer and delivers nothing.
    if (deliver) deliver(std::move(answer));
}

struct Bridge::Core {
    std::mutex mutex;
    Host* host = nullptr;  // null once the bridge is gone
    BridgeOptions options;
    std::shared_ptr<CommandHandler> handler;
    std::vector<RemoteAccess> grants;

    enum class Access { None, Local, Remote };

    // Local pages need no grant. A remote page needs a grant whose domain equals the address's
    // domain and whose window list holds this window. The grants are read under the mutex.
    Access access(const std::string& window, const std::string& url) {
        if (is_app_page(url)) return Access::Local;
        const auto parsed = utils::Url::parse(url);
        if (!parsed) return Access::None;
        const auto domain = parsed->domain();
        if (!domain) return Access::None;
        std::lock_guard lock(mutex);
        for (const RemoteAccess& grant : grants)
            if (grant.domain == *domain &&
                std::find(grant.windows.begin(), grant.windows.end(), window) != grant.windows.end())
                return Access::Remote;
        return Access::None;
    }

    // Runs on the main thread: the answer goes to the window only while it still shows the
    // origin that made the call, so no answer ever reaches another site's page.
    static void deliver(const std::shared_ptr<Core>& core, const std::string& window, const std::string& origin,
                        const std::string& id, const Answer& answer) {
        // The host pointer is read under the lock and used after it, so the host calls below run
        // without the mutex held.
        Host* host = nullptr;
        {
            std::lock_guard lock(core->mutex);
            host = core->host;
        }
        if (host == nullptr) return;
        const auto shown = host->current_url(window);
        if (!shown || origin_of(*shown) != origin) {
            logging::info(BRIDGE_LOG_TARGET,
                          "Dropped the answer of a call: the window " + window + " no longer shows " + origin);
            return;
        }
        json envelope = json::object();
        envelope["id"] = id;
        envelope["ok"] = answer.ok;
        // The answer is parsed without exceptions. Text that is not JSON becomes an error answer
        // instead of being sent as it is.
        envelope["value"] = json::parse(answer.json, nullptr, false);
        if (envelope["value"].is_discarded()) {
            logging::error(BRIDGE_LOG_TARGET, "A command answered with text that is not JSON");
            envelope["ok"] = false;
            envelope["value"] = "the command's answer could not be encoded";
        }
        // The envelope is dumped and then dumped again as a JSON string literal, so the script
        // passes one string, which the page's deliver parses.
        const std::string script = "window.__VARNHOLD__.__deliver(" + dump(json(dump(envelope))) + ");";
        // A failed evaluation is only logged; the page's promise for that call stays pending.
        host->evaluate_script(window, script, [window](tl::expected<std::string, std::string> result) {
            if (!result)
                logging::warn(BRIDGE_LOG_TARGET, "Could not deliver an answer to " + window + ": " + result.error());
        });
    }

    static Responder responder(const std::shared_ptr<Core>& core, std::string window, std::string origin,
                               std::string id) {
        // The Responder holds Core weakly, so a pending call keeps neither the bridge state nor
        // the host alive. After the bridge is gone, an answer is dropped.
        std::weak_ptr<Core> weak = core;
        return Responder(
            [weak, window = std::move(window), origin = std::move(origin), id = std::move(id)](Answer answer) {
                auto core = weak.lock();
                if (!core) return;
                Host* host = nullptr;
                {
                    std::lock_guard lock(core->mutex);
                    host = core->host;
                }
                if (host == nullptr) return;
                // Answers may arrive on any thread. Each is posted to the host and delivered from
                // there, carrying its own copies of the window, origin and id.
                host->post([core, window, origin, id, answer = std::move(answer)] {
                    deliver(core, window, origin, id, answer);
                });
            });
    }
};

Bridge::Bridge(Host& host, BridgeOptions options, std::shared_ptr<CommandHandler> handler)
    : m_core(std::make_shared<Core>()) {
    // An empty key is replaced by a fresh random one, so every bridge checks messages against some
    // key.
    if (options.key.empty()) options.key = random_key();
    m_core->host = &host;
    m_core->options = std::move(options);
    m_core->handler = std::move(handler);
}

// Clearing the host under the lock tells hooks and responders that still hold Core that the bridge
// is gone, and they stop there.
Bridge::~Bridge() {
    std::lock_guard lock(m_core->mutex);
    m_core->host = nullptr;
}

// Calls already handed to a handler keep it. Later calls copy the new one under the lock.
void Bridge::set_handler(std::shared_ptr<CommandHandler> handler) {
    std::lock_guard lock(m_core->mutex);
    m_core->handler = std::move(handler);
}

std::string Bridge::page_script() const {
    std::string script(k_page_script);
    script = replace_once(std::move(script), "__HANDLER__", BRIDGE_MESSAGE_HANDLER);
    // The handler name is inserted as raw text, while the key goes in as a JSON string literal.
    // For example, the key abc becomes "abc" in the script.
    return replace_once(std::move(script), "__KEY__", dump(json(m_core->options.key)));
}

bool Bridge::may_use_bridge(const std::string& window, const std::string& url) const {
    return m_core->access(window, url) != Core::Access::None;
}

void Bridge::grant_remote_access(const std::string& window, const std::string& domain) {
    std::lock_guard lock(m_core->mutex);
    // Each call adds a new grant for one window. Grants for the same domain are not merged.
    m_core->grants.push_back({domain, {window}});
}

std::vector<RemoteAccess> Bridge::remote_access() const {
    std::lock_guard lock(m_core->mutex);
    // The caller gets a copy taken under the lock.
    return m_core->grants;
}

std::string Bridge::event_script(const std::string& event, const std::optional<std::string>& payload_json) {
    json message = json::object();
    message["event"] = event;
    // A missing payload, or one that is not JSON, is sent as null.
    message["payload"] = payload_json ? json::parse(*payload_json, nullptr, false) : json(nullptr);
    if (message["payload"].is_discarded()) message["payload"] = nullptr;
    // The script first checks for window.__VARNHOLD__, so a page without the injected script
    // ignores the event.
    return "window.__VARNHOLD__ && window.__VARNHOLD__.__event(" + dump(json(dump(message))) + ");";
}

BridgeHooks Bridge::hooks() {
    // The hooks hold the bridge's state weakly: a host that outlives the bridge calls into nothing.
    std::weak_ptr<Core> weak = m_core;
    BridgeHooks hooks;
    // The script text is built once, when the hooks are made.
    hooks.page_script = page_script();
    hooks.message_handler = std::string(BRIDGE_MESSAGE_HANDLER);
    hooks.on_message = [weak](const std::string& window, const std::string& message,
                              const std::optional<std::string>& url) {
        if (auto core = weak.lock()) handle_message(core, window, message, url);
    };
    // Events reach a window only under the same access rule as calls, and nowhere once the bridge
    // is gone.
    hooks.may_receive_events = [weak](const std::string& window, const std::string& url) {
        auto core = weak.lock();
        return core && core->access(window, url) != Core::Access::None;
    };
    hooks.event_script = &Bridge::event_script;
    return hooks;
}

void Bridge::on_message(const std::string& window, const std::string& message,
                        const std::optional<std::string>& view_url) {
    handle_message(m_core, window, message, view_url);
}

void Bridge::handle_message(const std::shared_ptr<Core>& core, const std::string& window, const std::string& message,
                            const std::optional<std::string>& view_url) {
    // The size is checked before parsing, so an oversized message is never parsed.
    if (message.size() > MAX_MESSAGE_BYTES) {
        logging::warn(BRIDGE_LOG_TARGET,
                      "Dropped a message of the window " + window + " of " + std::to_string(message.size()) + " bytes");
        return;
    }
    // The parse never throws. Text that is not JSON is discarded and fails the object check.
    const json parsed = json::parse(message, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("key") || !parsed["key"].is_string() || !parsed.contains("id") ||
        !parsed["id"].is_string()) {
        logging::warn(BRIDGE_LOG_TARGET, "Dropped a message of the window " + window + " that is not a bridge call");
        return;
    }
    if (parsed["key"].get<std::string>() != core->options.key) {
        // Not posted by the injected script (a frame or script that found the message handler):
        // there is no call of ours to answer.
        logging::warn(BRIDGE_LOG_TARGET, "Dropped a message of the window " + window + " without the bridge key");
        return;
    }
    const std::string id = parsed["id"].get<std::string>();
    // A missing href gives "", which has no origin, so the call is refused below.
    const std::string href =
        parsed.contains("href") && parsed["href"].is_string() ? parsed["href"].get<std::string>() : "";
    const auto call_origin = origin_of(href);
    // The Responder is made before the access check, so a refused call still gets an error answer.
    Responder respond = Core::responder(core, window, call_origin.value_or(""), id);

    // The page's own address must agree with what the window shows: a message that crossed a
    // navigation is judged by neither.
    const bool consistent = call_origin && view_url && origin_of(*view_url) == call_origin;
    const Core::Access access = consistent ? core->access(window, href) : Core::Access::None;
    if (access == Core::Access::None) {
        logging::warn(BRIDGE_LOG_TARGET,
                      "Refused a call from " + call_origin.value_or("an unknown page") + " in the window " + window);
        // respond returns void, so `return respond(...)` answers and leaves in one statement.
        return respond(Answer::error_text("Calls from " + call_origin.value_or("this page") +
                                          " are not allowed by the Varnhold bridge"));
    }

    // The envelope itself is one level deep.
    if (nesting_depth(message) > MAX_ARGS_DEPTH + 1)
        return respond(Answer::error_text("The arguments are nested too deeply"));

    const std::string kind =
        parsed.contains("kind") && parsed["kind"].is_string() ? parsed["kind"].get<std::string>() : "";
    const std::string command =
        parsed.contains("command") && parsed["command"].is_string() ? parsed["command"].get<std::string>() : "";
    // Missing args become {}. args may be any JSON value, which text_arg handles by requiring an
    // object.
    const json args = parsed.contains("args") ? parsed["args"] : json::object();

    // Framework services are handled before the remote command list is checked, so granted remote
    // pages reach them as well as local pages.
    if (kind == "framework") {
        const FrameworkServices& services = core->options.services;
        // A missing or non-string argument becomes "".
        auto text_arg = [&](const char* name) {
            return args.is_object() && args.contains(name) && args[name].is_string() ? args[name].get<std::string>()
                                                                                     : std::string();
        };
        // The version is answered at once and never goes to run_in_background.
        if (command == "app_version") return respond(Answer::success(dump(json(services.app_version))));
        std::function<tl::expected<void, std::string>()> work;
        if (command == "open_url") {
            const std::string url = text_arg("url");
            // The address is checked before the service's availability, so a refused address gets
            // the same error whether or not opening is available.
            if (!is_openable_url(url)) return respond(Answer::error_text("Not allowed to open the address " + url));
            if (!services.open_url) return respond(Answer::error_text("Opening addresses is not available"));
            work = [open = services.open_url, url] { return open(url); };
        } else if (command == "notify") {
            if (!services.notify) return respond(Answer::error_text("Notifications are not available"));
            // The title and body are read now and captured by value.
            work = [notify = services.notify, title = text_arg("title"), body = text_arg("body")] {
                return notify(title, body);
            };
        } else {
            return respond(Answer::error_text("Unknown bridge service " + command));
        }
        // A successful service answers the JSON value null; a failure answers its error text.
        auto run = [work = std::move(work), respond] {
            auto done = work();
            respond(done ? Answer::success("null") : Answer::error_text(done.error()));
        };
        // Without run_in_background the service runs on the calling thread, before handle_message
        // returns.
        if (services.run_in_background)
            services.run_in_background(std::move(run));
        else
            run();
        return;
    }
    // Any kind other than "framework" or "invoke", including a missing one, is answered with an
    // error.
    if (kind != "invoke") return respond(Answer::error_text("Unknown bridge message kind " + kind));

    if (access == Core::Access::Remote) {
        const auto& allowed = core->options.remote_commands;
        // The command must equal one of remote_commands exactly. Local pages skip this list.
        if (std::find(allowed.begin(), allowed.end(), command) == allowed.end()) {
            logging::warn(BRIDGE_LOG_TARGET,
                          "Refused the command " + command + " from the remote page " + *call_origin);
            return respond(Answer::error_text("command " + command + " is not allowed from " + *call_origin));
        }
    }
    // The handler is copied under the lock, so a set_handler during the call does not affect it.
    std::shared_ptr<CommandHandler> handler;
    {
        std::lock_guard lock(core->mutex);
        handler = core->handler;
    }
    // Without a handler, every invoke is answered as not found.
    if (!handler) return respond(Answer::error_text("command " + command + " not found"));
    Invocation call;
    call.command = command;
    // The arguments are serialised again through dump, which writes invalid UTF-8 with replacement
    // characters.
    call.args_json = dump(args);
    call.window = window;
    call.page_url = href;
    call.remote = access == Core::Access::Remote;
    // The handler takes ownership of respond. Only its first answer reaches the page; any later
    // answer is logged and dropped.
    handler->handle(std::move(call), std::move(respond));
}

}  // namespace varnhold::shell
