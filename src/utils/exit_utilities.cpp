#include "utils/exit_utilities.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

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

// The open ExitDeferral sections of the process, and of this thread.
std::atomic<int> g_open_sections{0};
thread_local int t_open_sections = 0;
// The terminating signal held until the sections close (0: none); whether an exit is under way, and
// whether this thread runs it.
std::atomic<int> g_held_signal{0};
std::atomic<bool> g_exiting{false};
thread_local bool t_exiting = false;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler may touch only lock-free atomics");

// Async-signal-safe: ends the process by the signal's default action.
void end_by_signal(int signal) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

extern "C" void hold_or_end_on_signal(int signal) {
    // Stored before the sections are counted: a section that opens meanwhile sees the signal and
    // does not begin (see ExitDeferral).
    g_held_signal.store(signal);
    if (g_open_sections.load() == 0) end_by_signal(signal);
}

void close_section() {
    --t_open_sections;
    const int left = g_open_sections.fetch_sub(1) - 1;
    g_open_sections.notify_all();
    if (left == 0)
        if (const int signal = g_held_signal.load(); signal != 0) end_by_signal(signal);
}

// Every exit waits for the sections of the other threads; from here on none begins.
void wait_for_open_sections() {
    t_exiting = true;
    g_exiting.store(true);
    for (int open = g_open_sections.load(); open > t_open_sections; open = g_open_sections.load())
        g_open_sections.wait(open);
}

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

ExitDeferral::ExitDeferral() {
    g_open_sections.fetch_add(1);
    ++t_open_sections;
    // Only an outermost section waits: an inner one is inside a section that the end waits for.
    const bool ending = g_held_signal.load() != 0 || (g_exiting.load() && !t_exiting);
    if (ending && t_open_sections == 1) {
        close_section();
        for (;;) ::pause();
    }
}

ExitDeferral::~ExitDeferral() { close_section(); }

void end_on_termination_signals() {
    struct sigaction action {};
    action.sa_handler = hold_or_end_on_signal;
    sigemptyset(&action.sa_mask);
    // A held signal must not break the section's system calls.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void on_exit_app(std::function<void()> hook) {
    std::lock_guard lock(g_hooks_mutex);
    hooks().push_back(std::move(hook));
}

void exit_app(int code) {
    wait_for_open_sections();
    run_exit_hooks();
    std::fflush(nullptr);
    // Other threads may still run; skip static destructors they could be using.
    std::_Exit(code);
}

void exit_app_with_handle(int code) {
    wait_for_open_sections();
    run_exit_hooks();
    kill_tracked_children();
    std::fflush(nullptr);
    std::_Exit(code);
}

void restart_app(const std::vector<std::string>& args) {
    wait_for_open_sections();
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
