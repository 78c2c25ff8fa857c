// Runs the desktop application's windows without the rest of start-up, for the GUI tests and for
// trying the shell by hand.
//
//   varnhold-shell-demo [--probe]
//
// With --probe it checks the main window's page from inside once it has loaded and prints one
// "PROBE <name> <json>" line per check on standard output, then "PROBE ready"; the windows stay
// up for the test to drive.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging.h"
#include "ui.h"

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

// Asks `condition` (a page script) every 100 ms until it is true, then runs `next`; gives up after 30 s.
void wait_for(shell::Host& host, std::string condition, std::function<void()> next, int tries = 300) {
    host.evaluate_script("main", condition, [&host, condition, next, tries](tl::expected<std::string, std::string> r) {
        if (r && *r == "true") return next();
        if (tries == 0) {
            report("timeout", "\"" + condition + "\"");
            return;
        }
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 100,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>([&host, condition, next, tries] { wait_for(host, condition, next, tries - 1); }),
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
        host.post([] { report("ready", "true"); });
    }).detach();
}

void probe(shell::Host& host) {
    wait_for(host, k_loaded, [&host] {
        report("url", "\"" + host.current_url("main").value_or("") + "\"");
        host.evaluate_script("main",
                             "document.title + '|' + document.body.className + '|' + "
                             "getComputedStyle(document.body).backgroundColor",
                             [&host](tl::expected<std::string, std::string> r) {
                                 report("eval", or_error(r));
                                 host.call_async_function("main", k_fetch_checks, [&host](auto r2) {
                                     report("fetch", or_error(r2));
                                     // A client-side route loaded as a page gets the skeleton too.
                                     host.navigate("main", "/create-profile?lng=en");
                                     wait_for(host,
                                              std::string(k_loaded) + " && location.pathname === '/create-profile'",
                                              [&host] {
                                                  host.evaluate_script(
                                                      "main", "location.href + '|' + localStorage.getItem('probe')",
                                                      [&host](auto r3) {
                                                          report("route", or_error(r3));
                                                          probe_from_thread(host);
                                                      });
                                              });
                                 });
                             });
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Start-up sets this before the web view starts; the demo stands in for start-up.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    logging::install(std::make_shared<StderrLogger>());
    const bool with_probe = argc > 1 && std::string_view(argv[1]) == "--probe";

    ui::DesktopStartup startup;
    startup.locale = "en";
    if (with_probe) startup.start_background_work = probe;
    auto result = ui::run_desktop_app(startup);
    if (!result) {
        std::fprintf(stderr, "varnhold-shell-demo: %s\n", result.error().c_str());
        return 1;
    }
    return *result;
}
