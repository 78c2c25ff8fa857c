/*
 * Answers questions about how the program is installed, all keyed on the `APPIMAGE` environment
 * variable. The Snap check runs helper programs through `run_program` and turns every failure to
 * start them into a plain false.
 */
#include "utils/platform.h"

#include "utils/dirs.h"
#include "utils/process.h"
#include "utils/text.h"

namespace varnhold::utils {

// Only whether `APPIMAGE` is set decides the answer; its value is not looked at.
std::string portal_type() { return env_utf8("APPIMAGE") ? "APPIMAGE" : "Application"; }

std::string executable_path() {
    if (auto image = env_utf8("APPIMAGE")) return *image;
    auto exe = current_executable();
    return exe ? exe->string() : std::string();
}

bool is_snap_default_browser() {
    if (!env_utf8("APPIMAGE")) return false;
    // Starting `snap` with no arguments only checks that the command can be run at all; its exit
    // status is not looked at.
    if (!run_program("snap", {})) return false;

    std::string browser;
    if (auto out = run_program("xdg-settings", {"get", "default-web-browser"}); out && out->success())
        browser = out->stdout_text;
    const auto dotted = split_any(browser, ".");
    // Only the part before the first dot is used, and only when the answer has at least one dot;
    // otherwise the name stays empty and the candidate check below fails.
    const std::string desktop_name = dotted.size() >= 2 ? dotted.front() : std::string();
    const auto candidates = split_any(desktop_name, "_-");
    // The name must split at '_' or '-' into at least two pieces. Any piece found as a substring
    // of any line of `snap list` counts as a match.
    if (candidates.size() < 2) return false;

    for (const auto& candidate : candidates) {
        auto listing = run_program("snap", {"list"});
        if (!listing) continue;
        for (const auto& line : split_any(listing->stdout_text, "\n")) {
            if (line.find(candidate) != std::string::npos) return true;
        }
    }
    return false;
}

}  // namespace varnhold::utils
