/*
 * Runs each interceptor hook over a list of interceptors and folds their outcomes into one
 * HookResult. run_each tests every entry against the hook's implementation mask and then against
 * its enabled check on the config bag. It calls the matching method through a caller-supplied
 * lambda and keeps only the last failure, logging each failure it replaces. read_before_execution
 * has its own runner over a bare interceptor list. Every later hook gets a generated runner that
 * reads the list from the runtime components and also passes the components to the interceptor.
 */
#include "qel_wrenfold_runtime/client/interceptors.h"

#include <optional>
#include <string>
#include <string_view>

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::interceptors {
namespace {

// Log target for the trace and debug lines written here.
constexpr std::string_view TARGET = "qel_wrenfold_runtime::client::interceptors";

using api::Hook;
using api::Interceptor;
using api::Outcome;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::error::ErrorChainDisplay;

std::string_view hook_name(Hook hook) noexcept {
    // Indexed by the numeric value of Hook, so the order of these names must follow the enum
    // exactly; a reordered entry would mislabel hook errors and log lines.
    static constexpr std::string_view NAMES[] = {
        "read_before_execution",
        "modify_before_serialization",
        "read_before_serialization",
        "read_after_serialization",
        "modify_before_retry_loop",
        "read_before_attempt",
        "modify_before_signing",
        "read_before_signing",
        "read_after_signing",
        "modify_before_transmit",
        "read_before_transmit",
        "read_after_transmit",
        "modify_before_deserialization",
        "read_before_deserialization",
        "read_after_deserialization",
        "modify_before_attempt_completion",
        "read_after_attempt",
        "modify_before_completion",
        "read_after_execution",
    };
    return NAMES[static_cast<std::size_t>(hook)];
}

// Calls `call` on every enabled interceptor implementing `hook`; the last failure is returned.
template <class Call>
HookResult run_each(Hook hook, const InterceptorList& interceptors, ConfigBag& cfg, Call&& call) {
    // A failure does not stop the loop: every later matching interceptor still runs, and kept ends
    // up holding the last error seen.
    std::optional<BoxError> kept;
    std::string_view kept_name;
    for (const auto& entry : interceptors) {
        const api::SharedInterceptor& shared = entry.value;
        // The mask is tested before anything else, so an interceptor that does not implement the
        // hook costs one bit test.
        if (!shared.implements(hook)) continue;
        if (!shared.enabled(cfg)) continue;
        Outcome outcome = call(*shared.interceptor());
        if (outcome) continue;
        // An earlier failure is about to be overwritten, so it is only reported at debug level,
        // with its interceptor name and full error chain.
        if (kept) {
            QEL_DEBUG(TARGET, std::string(kept_name) + "::" + std::string(hook_name(hook)) + ": " +
                                  ErrorChainDisplay(*kept).to_string());
        }
        kept.emplace(std::move(outcome.error()));
        kept_name = shared.interceptor()->name();
    }
    // No matching interceptor or no failure, including an empty list, gives success.
    if (!kept) return {};
    // The error carries the hook and the name of the interceptor that failed last.
    return tl::unexpected(InterceptorError::hook(hook, std::string(kept_name), std::move(*kept)));
}

}  // namespace

// Takes the interceptor list directly instead of runtime components, and the interceptor gets no
// components; operation only picks which trace line is written.
HookResult run_read_before_execution(const InterceptorList& interceptors, bool operation,
                                     const InterceptorContext& context, ConfigBag& cfg) {
    QEL_TRACE(TARGET, operation ? "running operation `read_before_execution` interceptors"
                                : "running client `read_before_execution` interceptors");
    return run_each(Hook::ReadBeforeExecution, interceptors, cfg,
                    [&](Interceptor& i) { return i.read_before_execution(context, cfg); });
}

// One runner per hook over the components' interceptors; its trace line names the hook.
#define QEL_HOOK_RUNNER(fn, ContextRef, kind)                                                                        \
    HookResult run_##fn(ContextRef context, const RuntimeComponents& rc, ConfigBag& cfg) {                           \
        QEL_TRACE(TARGET, "running `" #fn "` interceptors");                                                         \
        return run_each(Hook::kind, rc.interceptors(), cfg, [&](Interceptor& i) { return i.fn(context, rc, cfg); }); \
    }

// Modify hooks get a mutable context and read hooks a const one; the last argument selects the
// Hook used for the mask test and the error name.
QEL_HOOK_RUNNER(modify_before_serialization, InterceptorContext&, ModifyBeforeSerialization)
QEL_HOOK_RUNNER(read_before_serialization, const InterceptorContext&, ReadBeforeSerialization)
QEL_HOOK_RUNNER(read_after_serialization, const InterceptorContext&, ReadAfterSerialization)
QEL_HOOK_RUNNER(modify_before_retry_loop, InterceptorContext&, ModifyBeforeRetryLoop)
QEL_HOOK_RUNNER(read_before_attempt, const InterceptorContext&, ReadBeforeAttempt)
QEL_HOOK_RUNNER(modify_before_signing, InterceptorContext&, ModifyBeforeSigning)
QEL_HOOK_RUNNER(read_before_signing, const InterceptorContext&, ReadBeforeSigning)
QEL_HOOK_RUNNER(read_after_signing, const InterceptorContext&, ReadAfterSigning)
QEL_HOOK_RUNNER(modify_before_transmit, InterceptorContext&, ModifyBeforeTransmit)
QEL_HOOK_RUNNER(read_before_transmit, const InterceptorContext&, ReadBeforeTransmit)
QEL_HOOK_RUNNER(read_after_transmit, const InterceptorContext&, ReadAfterTransmit)
QEL_HOOK_RUNNER(modify_before_deserialization, InterceptorContext&, ModifyBeforeDeserialization)
QEL_HOOK_RUNNER(read_before_deserialization, const InterceptorContext&, ReadBeforeDeserialization)
QEL_HOOK_RUNNER(read_after_deserialization, const InterceptorContext&, ReadAfterDeserialization)
QEL_HOOK_RUNNER(modify_before_attempt_completion, InterceptorContext&, ModifyBeforeAttemptCompletion)
QEL_HOOK_RUNNER(read_after_attempt, const InterceptorContext&, ReadAfterAttempt)
QEL_HOOK_RUNNER(modify_before_completion, InterceptorContext&, ModifyBeforeCompletion)
QEL_HOOK_RUNNER(read_after_execution, const InterceptorContext&, ReadAfterExecution)

#undef QEL_HOOK_RUNNER

}  // namespace qel_wrenfold_runtime::client::interceptors
