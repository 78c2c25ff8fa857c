/*
 * Keeps a process-wide count of inhibit requests and turns only the 0→1 and 1→0 transitions into
 * gdbus calls to the session's screen saver service. inhibit and uninhibit each hold the count's
 * mutex for their whole run, bus call included, so concurrent callers are serialized. The cookie
 * from the Inhibit reply is kept under its own mutex until the last uninhibit sends it back.
 */
#include "sleep_inhibitor.h"

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/process.h"
#include "utils/text.h"

namespace varnhold::sleep_inhibitor {

namespace {

// The count's lock is always taken before the cookie's.
std::mutex g_count_mutex;
std::uint32_t g_count = 0;
std::mutex g_cookie_mutex;
std::optional<std::uint32_t> g_cookie;

// The fixed head of every gdbus invocation; each call copies it and appends the method name and
// that method's arguments.
const std::vector<std::string> k_bus_target = {
    "call",    "--session", "--dest", "org.freedesktop.ScreenSaver", "--object-path", "/org/freedesktop/ScreenSaver",
    "--method"};

// Runs gdbus; a failure to start it or a failed call is the error text.
tl::expected<std::string, std::string> call_gdbus(std::vector<std::string> args) {
    auto run = utils::run_program("gdbus", args);
    if (!run) return tl::unexpected("gdbus call failed: " + run.error());
    if (!run->success()) return tl::unexpected(utils::lossy_utf8(run->stderr_text));
    return utils::lossy_utf8(run->stdout_text);
}

// "(uint32 42,)": the first word that reads as a decimal number once its trailing ")" and ","
// are gone.
std::optional<std::uint32_t> find_cookie(std::string_view reply) {
    for (const std::string& word : utils::split_whitespace(reply)) {
        std::string_view w = word;
        while (!w.empty() && (w.back() == ')' || w.back() == ',')) w.remove_suffix(1);
        // A single leading plus is dropped and a word with a further sign or a minus is skipped,
        // so "-5" never matches; "uint32" fails the parse below because it does not start with a
        // digit.
        if (w.starts_with('+')) w.remove_prefix(1);
        if (w.empty() || w.front() == '+' || w.front() == '-') continue;
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
        // The whole word must be consumed, so "42abc" is rejected; a value above the uint32 range
        // fails with an error code.
        if (ec == std::errc() && end == w.data() + w.size()) return value;
    }
    return std::nullopt;
}

}  // namespace

tl::expected<void, std::string> inhibit() {
    std::lock_guard count_lock(g_count_mutex);
    if (g_count > 0) {
        ++g_count;
        return {};
    }
    std::vector<std::string> args = k_bus_target;
    args.insert(args.end(), {"org.freedesktop.ScreenSaver.Inhibit", "Varnhold", "Transfer in progress"});
    auto reply = call_gdbus(std::move(args));
    // On a failed call the count stays zero, so the next inhibit tries the bus again.
    if (!reply) return tl::unexpected(reply.error());
    // A reply without a readable cookie still counts as inhibited; the matching last uninhibit
    // then finds no cookie and makes no bus call.
    if (auto cookie = find_cookie(*reply)) {
        std::lock_guard cookie_lock(g_cookie_mutex);
        g_cookie = cookie;
    }
    g_count = 1;
    return {};
}

tl::expected<void, std::string> uninhibit() {
    std::lock_guard count_lock(g_count_mutex);
    if (g_count == 0) return {};
    if (--g_count > 0) return {};
    std::lock_guard cookie_lock(g_cookie_mutex);
    const auto cookie = g_cookie;
    // The count and cookie are cleared before the UnInhibit call, so a failed call is reported but
    // not retried by later calls.
    g_cookie.reset();
    if (!cookie) return {};
    std::vector<std::string> args = k_bus_target;
    args.insert(args.end(), {"org.freedesktop.ScreenSaver.UnInhibit", std::to_string(*cookie)});
    auto reply = call_gdbus(std::move(args));
    if (!reply) return tl::unexpected(reply.error());
    return {};
}

void reset_for_testing() {
    std::lock_guard count_lock(g_count_mutex);
    std::lock_guard cookie_lock(g_cookie_mutex);
    g_count = 0;
    g_cookie.reset();
}

}  // namespace varnhold::sleep_inhibitor
