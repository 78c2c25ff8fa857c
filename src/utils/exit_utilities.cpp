#include "utils/exit_utilities.h"

#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "logging.h"
#include "utils/platform.h"
#include "utils/process.h"
#include "telemetry.h"

namespace varnhold::utils {

namespace {

std::mutex g_hooks_mutex;
// Before the hook is installed (the command line's early answers) a fatal error is reported on
// standard error, since no log exists yet.
std::atomic<bool> g_hook_installed{false};
std::vector<std::function<void()>>& hooks() {
    static std::vector<std::function<void()>> list;
    return list;
}

std::string capture_stack() {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    std::string out = "stack backtrace:";
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        out += "\n  ";
        out += std::to_string(i);
        out += ": ";
        out += symbols != nullptr ? symbols[i] : "?";
    }
    std::free(symbols);
    return out;
}

}  // namespace

namespace {

// The exit hooks, run once, before the process ends.
void run_exit_hooks() {
    std::vector<std::function<void()>> to_run;
    {
        std::lock_guard lock(g_hooks_mutex);
        to_run.swap(hooks());
    }
    for (auto& hook : to_run) hook();
}

}  // namespace

void on_exit_app(std::function<void()> hook) {
    std::lock_guard lock(g_hooks_mutex);
    hooks().push_back(std::move(hook));
}

void exit_app(int code) {
    run_exit_hooks();
    std::fflush(nullptr);
    // Other threads may still run; skip static destructors they could be using.
    std::_Exit(code);
}

void exit_app_with_handle(int code) {
    run_exit_hooks();
    kill_tracked_children();
    std::fflush(nullptr);
    std::_Exit(code);
}

void restart_app(const std::vector<std::string>& args) {
    run_exit_hooks();
    kill_tracked_children();
    const std::string program = executable_path();
    if (!program.empty()) {
        if (auto started = spawn_detached(program, args); !started)
            logging::error("varnhold", "failed to restart app: " + started.error());
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

void fatal_error(std::string_view message, std::source_location where) {
    std::string text = "Panic: ";
    text += message;
    text += " at ";
    text += where.file_name();
    text += ":";
    text += std::to_string(where.line());
    text += ", ";
    text += capture_stack();
    if (g_hook_installed.load()) {
        logging::error("varnhold", text);
        // A fatal error raised while this thread holds the telemetry lock must still end the
        // process, so the record is skipped rather than waited for.
        if (auto state = telemetry::try_telemetry_handle(std::chrono::seconds(1)))
            telemetry::record_error_event(**state, text, "panic");
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    exit_app(FATAL_EXIT_CODE);
}

void install_fatal_error_hook() {
    g_hook_installed.store(true);
    std::set_terminate([] {
        std::string what = "terminate called";
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                what = std::string("uncaught exception: ") + ex.what();
            } catch (...) {
                what = "uncaught exception of unknown type";
            }
        }
        fatal_error(what);
    });
}

}  // namespace varnhold::utils
