// Runs the desktop application's windows without the rest of start-up, for the GUI tests and for
// trying the shell by hand.
//
//   varnhold-shell-demo [--probe [--foreign-port PORT]]
//   varnhold-shell-demo --watch-probe-port PORT
//
// With --probe it checks the main window's page from inside once it has loaded and prints one
// "PROBE <name> <json>" line per check on standard output, then "PROBE ready"; the windows stay
// up for the test to drive. With --foreign-port it also loads "/page.html" of a loopback HTTP
// server on that port, first as 127.0.0.1 (an origin without a grant), then as "localhost"
// after granting that domain, and calls the bridge from both.
//
// With --watch-probe-port it runs the connectivity watch, with the English texts, against
// 127.0.0.1:PORT in place of the public hosts, once the first page has loaded, and prints
// "URL <address>" whenever the main window's address changes.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "commands.h"
#include "connectivity.h"
#include "localization.h"
#include "logging.h"
#include "ui.h"
#include "utils/dirs.h"
#include "utils/thread_pool.h"

namespace {

using namespace varnhold;

class StderrLogger final : public logging::Logger {
public:
    void log(logging::Level level, std::string_view target, std::string_view message) override {
        std::fprintf(stderr, "%s %.*s -- %.*s\n", std::string(logging::level_name(level)).c_str(),
                     static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()), message.data());
    }
};

void report(const std::string& name, const std::string& json) {
    std::printf("PROBE %s %s\n", name.c_str(), json.c_str());
    std::fflush(stdout);
}

std::string or_error(const tl::expected<std::string, std::string>& result) {
    return result ? *result : "{\"error\": \"" + result.error() + "\"}";
}

// Asks `condition` (a page script) every 100 ms until it is true, then runs `next`; reports a time-out
// once the deadline, a minute after the first ask, has passed.
void wait_for(shell::Host& host, std::string condition, std::function<void()> next,
              std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                               std::chrono::minutes(1)) {
    host.evaluate_script("main", condition,
                         [&host, condition, next, deadline](tl::expected<std::string, std::string> r) {
                             if (r && *r == "true") return next();
                             if (std::chrono::steady_clock::now() >= deadline) {
                                 report("timeout", "\"" + condition + "\"");
                                 return;
                             }
                             g_timeout_add_full(
                                 G_PRIORITY_DEFAULT, 100,
                                 +[](gpointer data) -> gboolean {
                                     (*static_cast<std::function<void()>*>(data))();
                                     return G_SOURCE_REMOVE;
                                 },
                                 new std::function<void()>(
                                     [&host, condition, next, deadline] { wait_for(host, condition, next, deadline); }),
                                 +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
                         });
}

// The page has rendered into its root element.
constexpr const char* k_loaded =
    "document.readyState === 'complete' && document.querySelector('#root') !== null && "
    "document.querySelector('#root').childElementCount > 0";

// The page's own view of the local origin: fetch of the texts, storage, the route fallback, a
// missing file, the policy header and whether an injected inline script is refused.
constexpr const char* k_fetch_checks = R"JS(
// Marks this document, so that the wait after the navigation below tells the new one from it.
window.__probeMark = true;
const texts = await fetch('/en.json');
const appName = (await texts.json())['app-name'];
localStorage.setItem('probe', 'kept');
const route = await (await fetch('/create-profile')).text();
const missing = await fetch('/assets/missing.js');
const script = document.createElement('script');
script.textContent = 'window.inlineRan = true;';
document.head.appendChild(script);
await new Promise(resolve => setTimeout(resolve, 50));
return {
  appName,
  type: texts.headers.get('content-type'),
  csp: texts.headers.get('content-security-policy'),
  storage: localStorage.getItem('probe'),
  secure: window.isSecureContext,
  fallback: route.includes('id="root"') && route.includes('/assets/index-CtEKDrxJ.js'),
  missing: missing.status,
  inlineBlocked: window.inlineRan !== true,
};
)JS";

// The real command handler, counting the calls that reach it.
class CountingHandler final : public shell::CommandHandler {
public:
    explicit CountingHandler(std::shared_ptr<shell::CommandHandler> inner) : m_inner(std::move(inner)) {}
    void handle(shell::Invocation call, shell::Responder respond) override {
        ++calls;
        m_inner->handle(std::move(call), std::move(respond));
    }
    std::atomic<int> calls{0};

private:
    std::shared_ptr<shell::CommandHandler> m_inner;
};

std::shared_ptr<CountingHandler> g_handler;
shell::Bridge* g_bridge = nullptr;
int g_foreign_port = 0;

// Calls from the application's own page through the real bridge, and one event.
constexpr const char* k_local_bridge_calls = R"JS(
const v = window.__VARNHOLD__;
const out = {};
out.version = await v.invoke('get_tessary_cli_version', {});
out.sidecar = await v.invoke('is_sidecar_available');
try { await v.invoke('no_such_command', {}); } catch (e) { out.missing = e; }
try { await v.invoke('delete_profile', {}); } catch (e) { out.badArgs = e; }
out.appVersion = await v.appVersion();
const config = await v.invoke('get_app_config', {input: {}});
out.configKeys = Object.keys(config);
out.replaceable = (() => { try { window.__VARNHOLD__ = null; } catch (e) {} return window.__VARNHOLD__ !== v; })();
window.__events = [];
window.__dropped = [];
await v.listen('portal-desktop-settings-page', e => window.__events.push(e));
const unlisten = await v.listen('portal-desktop-settings-page', e => window.__dropped.push(e));
unlisten();
return out;
)JS";

// Calls from a remote page: every command, and one message that did not come through the script.
constexpr const char* k_remote_bridge_calls = R"JS(
const v = window.__VARNHOLD__;
const out = {bridge: typeof v};
for (const c of ['get_app_config', 'is_sidecar_available', 'set_credentials', 'delete_profile', 'no_such_command']) {
  try { out[c] = {ok: await v.invoke(c, {input: {}, profileName: 'x'})}; } catch (e) { out[c] = {error: e}; }
}
window.webkit.messageHandlers.varnhold.postMessage(JSON.stringify({key: 'guess', id: 'x', kind: 'invoke',
  href: location.href, command: 'get_app_config', args: {input: {}}}));
window.__events = [];
await v.listen('portal-desktop-settings-page', e => window.__events.push(e));
return out;
)JS";

void report_result(const std::string& name, const tl::expected<std::string, std::string>& r) {
    report(name, or_error(r));
}

// Loads `url` in the main window, runs `calls` there and reports them with the handler's count.
void remote_probe(shell::Host& host, const std::string& name, const std::string& url, std::function<void()> next) {
    host.navigate("main", url);
    wait_for(host, "document.readyState === 'complete' && location.href === " + nlohmann::json(url).dump(),
             [&host, name, next] {
                 const int before = g_handler->calls;
                 host.call_async_function("main", k_remote_bridge_calls, [&host, name, next, before](auto r) {
                     report_result(name, r);
                     host.emit_to_all("portal-desktop-settings-page", std::nullopt);
                     // Give a message without the key and the event time to arrive (they must not).
                     g_timeout_add_full(
                         G_PRIORITY_DEFAULT, 500,
                         +[](gpointer data) -> gboolean {
                             (*static_cast<std::function<void()>*>(data))();
                             return G_SOURCE_REMOVE;
                         },
                         new std::function<void()>([&host, name, next, before] {
                             host.evaluate_script("main", "window.__events.length", [name, next, before](auto events) {
                                 report(name + "_after", nlohmann::json{{"handled", g_handler->calls - before},
                                                                        {"events", events ? *events : "error"}}
                                                             .dump());
                                 next();
                             });
                         }),
                         +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
                 });
             });
}

void probe_bridge(shell::Host& host) {
    host.call_async_function("main", k_local_bridge_calls, [&host](auto r) {
        report_result("bridge_local", r);
        host.emit_to_all("portal-desktop-settings-page", std::nullopt);
        wait_for(host, "window.__events.length === 1", [&host] {
            host.evaluate_script(
                "main", "JSON.stringify([window.__events[0], window.__dropped.length])", [&host](auto event) {
                    report("bridge_event", or_error(event));
                    if (g_foreign_port == 0) return report("ready", "true");
                    const std::string port = std::to_string(g_foreign_port);
                    remote_probe(host, "bridge_foreign", "http://127.0.0.1:" + port + "/page.html", [&host, port] {
                        g_bridge->grant_remote_access("main", "localhost");
                        remote_probe(host, "bridge_granted", "http://localhost:" + port + "/page.html", [&host] {
                            host.navigate("main", "/?lng=en");
                            wait_for(host, k_loaded, [] { report("ready", "true"); });
                        });
                    });
                });
        });
    });
}

// Window operations from another thread: the address comes from the cache, the title query waits
// for the main loop, and a forwarded change is seen by the next query.
void probe_from_thread(shell::Host& host) {
    std::thread([&host] {
        const std::string url = host.current_url("main").value_or("");
        const std::string title = host.title("main");
        host.set_title("main", title + " (thread)");
        const std::string changed = host.title("main");
        host.set_title("main", title);
        report("thread", nlohmann::json{{"url", url}, {"title", title}, {"changed", changed}}.dump());
        host.post([&host] { probe_bridge(host); });
    }).detach();
}

void probe(shell::Host& host) {
    // A record of the toolkit's own libraries: GLib refuses a null table with a critical record, which
    // must reach the process's logger rather than standard error in GLib's own format.
    (void)g_hash_table_size(nullptr);
    report("toolkit_record", "true");
    wait_for(host, k_loaded, [&host] {
        report("url", "\"" + host.current_url("main").value_or("") + "\"");
        host.evaluate_script(
            "main",
            "document.title + '|' + document.body.className + '|' + "
            "getComputedStyle(document.body).backgroundColor",
            [&host](tl::expected<std::string, std::string> r) {
                report("eval", or_error(r));
                host.call_async_function("main", k_fetch_checks, [&host](auto r2) {
                    report("fetch", or_error(r2));
                    // A client-side route loaded as a page gets the skeleton too.
                    host.navigate("main", "/create-profile?lng=en");
                    wait_for(host,
                             std::string(k_loaded) +
                                 " && location.pathname === '/create-profile' && window.__probeMark === undefined",
                             [&host] {
                                 host.evaluate_script("main", "location.href + '|' + localStorage.getItem('probe')",
                                                      [&host](auto r3) {
                                                          report("route", or_error(r3));
                                                          probe_from_thread(host);
                                                      });
                             });
                });
            });
    });
}

// Starts the connectivity watch against a loopback port once the page has loaded, and reports
// the main window's address as it changes.
void watch_connectivity(shell::Host& host, std::shared_ptr<commands::ConfigLock> config, std::uint16_t port,
                        ui::Translate translate) {
    wait_for(host, k_loaded, [&host, config, port, translate] {
        connectivity::WatchOptions watch;
        watch.translate = translate;
        watch.probe = connectivity::probe_of({{"127.0.0.1", port}});
        connectivity::start_connectivity_watch(host, config, std::move(watch));
        std::thread([&host] {
            std::string last;
            while (true) {
                const std::string url = host.current_url("main").value_or("");
                if (url != last) {
                    last = url;
                    std::printf("URL %s\n", url.c_str());
                    std::fflush(stdout);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }).detach();
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Start-up sets this before the web view starts; the demo stands in for start-up.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    logging::install(std::make_shared<StderrLogger>());
    const bool with_probe = argc > 1 && std::string_view(argv[1]) == "--probe";
    if (argc > 3 && std::string_view(argv[2]) == "--foreign-port") g_foreign_port = std::atoi(argv[3]);
    const int watch_port = argc > 2 && std::string_view(argv[1]) == "--watch-probe-port" ? std::atoi(argv[2]) : 0;

    // The real command table over a configuration of the demo's own.
    config::AggregateConfig aggregate;
    aggregate.disk = config::PortalDesktopConfig::defaults();
    aggregate.runtime.config_file_path = utils::config_dir().value_or(".") / "settings.json";
    aggregate.runtime.features = config::default_features();
    aggregate.runtime.desktop_base_url = std::string(app_config::DESKTOP_BASE_URL);
    commands::SharedState shared;
    shared.config = std::make_shared<commands::ConfigLock>(std::move(aggregate));
    shared.ipc = std::make_shared<commands::IpcHandlerLock>();
    shared.local_credentials = std::make_shared<commands::LocalCredentialsLock>();
    static utils::ThreadPool workers(2);
    auto run_async = [](std::function<void()> job) { workers.submit(std::move(job)); };

    ui::DesktopStartup startup;
    startup.locale = "en";
    startup.remote_commands = commands::remote_page_commands();
    startup.run_in_background = run_async;
    startup.command_handler = [shared, run_async](shell::Host& host, shell::Bridge& bridge) {
        auto env = commands::Environment::standard(run_async);
        env.host = &host;
        env.bridge = &bridge;
        g_bridge = &bridge;
        g_handler = std::make_shared<CountingHandler>(std::make_shared<commands::Handler>(shared, std::move(env)));
        return std::shared_ptr<shell::CommandHandler>(g_handler);
    };
    if (with_probe) startup.start_background_work = probe;
    if (watch_port > 0) {
        startup.translate = [](std::string_view key) { return localization::translate("en", key); };
        startup.start_background_work = [config = shared.config, watch_port,
                                         translate = startup.translate](shell::Host& host) {
            watch_connectivity(host, config, static_cast<std::uint16_t>(watch_port), translate);
        };
    }
    auto result = ui::run_desktop_app(startup);
    if (!result) {
        std::fprintf(stderr, "varnhold-shell-demo: %s\n", result.error().c_str());
        return 1;
    }
    return *result;
}
