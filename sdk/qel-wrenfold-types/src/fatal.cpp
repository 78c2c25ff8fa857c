/*
 * fatal logs an error trace with file and line, hands the text and location to the installed hook
 * or the default stderr writer, flushes, and exits with FATAL_EXIT_CODE. The hook sits in an
 * atomic, so set_fatal_hook can run alongside a fatal call on another thread.
 */
#include "qel_wrenfold_types/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_types::fatal {
namespace {

std::atomic<FatalHook> g_hook{nullptr};

void default_hook(std::string_view text, const std::source_location& where) {
    std::fprintf(stderr, "fatal: %.*s at %s:%u\n", static_cast<int>(text.size()), text.data(), where.file_name(),
                 static_cast<unsigned>(where.line()));
}

}  // namespace

void set_fatal_hook(FatalHook hook) noexcept { g_hook.store(hook); }

void fatal(std::string_view text, std::source_location where) {
    const std::string message = "panicked: " + std::string(text);
    QEL_ERROR("qel_wrenfold_types::fatal", message, tracing::text("file", where.file_name()),
              tracing::value("line", static_cast<std::uint32_t>(where.line())));
    const FatalHook hook = g_hook.load();
    (hook ? hook : default_hook)(text, where);
    // _Exit does not flush stdio buffers, so any buffered output, including the hook's, is pushed
    // out first.
    std::fflush(nullptr);
    // _Exit: a broken invariant means the process state cannot be trusted to run destructors.
    std::_Exit(FATAL_EXIT_CODE);
}

}  // namespace qel_wrenfold_types::fatal
