/*
 * Maps locale-prefixed keys to the texts shown outside the pages, fills in %{name} placeholders,
 * and picks the process-wide locale. system_locale reads the environment in priority order and
 * passes its value to select_locale. select_locale reduces that value to a short form and checks
 * it against both a fixed list of known forms and the available locales. It then stores the result
 * under a mutex, and current_locale reads it back for later translate calls.
 */
#include "localization.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "logging.h"

namespace varnhold::localization {

namespace {

// Keys take the form "<locale>.<key>". The string_view entries refer to string literals, so they
// stay valid for the whole run.
const std::map<std::string_view, std::string_view>& table() {
    // Built once, on first use; function-local statics are initialised race-free.
    static const std::map<std::string_view, std::string_view> entries{
        {"en.about", "About Varnhold"},
        {"en.change-log", "Change Log"},
        {"en.connected.connected-to", "Connected to %{studio_name}"},
        {"en.connected.win-title", "%{long_name} - %{studio_name}"},
        {"en.copy-link-to-page", "Copy Link to Page"},
        {"en.disconnected.value", "Disconnected"},
        {"en.disconnected.win-title", "%{long_name}"},
        {"en.file", "File"},
        {"en.goto-page", "Go to Page"},
        {"en.help", "Help"},
        {"en.legal-notice", "Legal Notices"},
        {"en.offline.value", "Offline. Check internet connection."},
        {"en.offline.win-title", "%{long_name} - Offline"},
        {"en.quit.button", "Quit"},
        {"en.quit.menu", "Quit Varnhold"},
        {"en.quit.message",
         "%{short_name} must be running for any others to tools to access your Tessary projects and assets. Are you "
         "sure you "
         "want to quit?"},
        {"en.quit.title", "Are you sure you want to quit?"},
        {"en.settings", "Settings"},
        {"en.show-hide", "Show/Hide"},
        {"en.switch-profile", "Switch Profile"},
        {"en.updater.installation-successful",
         "The installation was successful. Do you want to restart the application now?"},
        {"en.updater.remind-me-later", "Remind me later"},
        {"en.updater.restart", "Ready to restart"},
        {"en.updater.update-available-title", "A new version of %{app_name} is available!"},
        {"en.updater.update-error", "An error occurred while downloading or installing the update"},
        {"en.updater.update-yes", "Yes"},
        {"en.updater.update_available-message",
         "%{app_name} %{latest_version} is now available. You have %{app_name} %{current_version} installed.\n\nWould "
         "you "
         "like to install the latest version now?"},
        {"en.version", "Varnhold Version : %{version}"},
        {"en.webview-unsupported",
         "Your current webview version %{current_version} is not supported. Please upgrade to the minimum supported "
         "version "
         "%{minimum_version} by upgrading your operating system to a newer version."},
    };
    return entries;
}

// This guards g_locale, which stays "en" until select_locale stores a choice.
std::mutex g_locale_mutex;
std::string g_locale = "en";

void set_current(std::string locale) {
    std::lock_guard lock(g_locale_mutex);
    g_locale = std::move(locale);
}

}  // namespace

// The full key is built first: locale "en" and key "quit.button" give "en.quit.button", which maps
// to "Quit". On a miss the built key itself is returned, never an empty string.
std::string translate(std::string_view locale, std::string_view key) {
    std::string full(locale);
    full += '.';
    full += key;
    const auto& t = table();
    if (auto it = t.find(full); it != t.end()) return std::string(it->second);
    return full;
}

std::string replace_placeholder(std::string text, std::string_view name, std::string_view value) {
    const std::string needle = "%{" + std::string(name) + "}";
    std::size_t at = 0;
    while ((at = text.find(needle, at)) != std::string::npos) {
        text.replace(at, needle.size(), value);
        // Searching resumes after the inserted value, so a value that contains the placeholder is
        // not replaced again. For example, name "x" and value "%{x}" turn "a%{x}" into "a%{x}" and
        // the loop ends.
        at += value.size();
    }
    return text;
}

std::string select_locale(std::span<const std::string_view> available, std::string_view system) {
    std::string region = "US";
    std::string candidate;
    // A value that is empty, shorter than five characters, or starts with "C" or "POSIX" counts as
    // English with region US.
    if (system.empty() || system.starts_with("C") || system.size() < 5 || system.starts_with("POSIX")) {
        candidate = "en";
    } else {
        // The region is the text after the last underscore and before any dot: "zh_TW.UTF-8" gives
        // "zh_TW" and then "TW". With no underscore, as in main's default "en-US", the whole part
        // before the dot becomes the region.
        const std::string_view before_dot = system.substr(0, system.find('.'));
        const auto underscore = before_dot.rfind('_');
        region = std::string(underscore == std::string_view::npos ? before_dot : before_dot.substr(underscore + 1));
        candidate = std::string(system);
    }

    // Only the first two characters decide the form, so "de_DE.UTF-8" gives "de". Portuguese
    // always becomes pt-BR, and Chinese becomes zh-TW for region TW and zh-CN otherwise.
    const std::string first_two = candidate.substr(0, 2);
    std::string form;
    if (first_two == "pt")
        form = "pt-BR";
    else if (first_two == "zh")
        form = region == "TW" ? "zh-TW" : "zh-CN";
    else
        form = first_two;

    static constexpr std::string_view k_known[] = {"pt-BR", "zh-TW", "zh-CN", "en", "de", "es",
                                                   "fr",    "id",    "it",    "ja", "ko"};
    const bool known = std::find(std::begin(k_known), std::end(k_known), form) != std::end(k_known);
    const bool has_texts = std::find(available.begin(), available.end(), form) != available.end();
    // The form must appear in both lists. With main's AVAILABLE_LOCALES, which holds only "en", a
    // form such as "de" is known but has no texts, so it falls back.
    if (known && has_texts) {
        set_current(form);
        return form;
    }
    logging::warn("varnhold::localization", "Locale " + form + " not supported. Falling back to en");
    // The fallback is stored too, so later translate calls use "en".
    set_current("en");
    return "en";
}

std::string current_locale() {
    std::lock_guard lock(g_locale_mutex);
    return g_locale;
}

std::optional<std::string> system_locale() {
    // The first set, non-empty value wins. LANGUAGE=":de" gives an empty first entry, so the
    // search moves on to LC_ALL.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        std::string_view v(value);
        // LANGUAGE is a list of locales separated by ":"; the first one counts.
        if (std::string_view(name) == "LANGUAGE") v = v.substr(0, v.find(':'));
        if (!v.empty()) return std::string(v);
    }
    return std::nullopt;
}

}  // namespace varnhold::localization
