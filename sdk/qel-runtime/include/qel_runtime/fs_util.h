#pragma once

// The user's home directory and the recursion-detection header.

#include <optional>
#include <string>

#include "qel_runtime/env.h"
#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_runtime_api/http/request.h"

namespace qel_runtime::fs_util {

enum class Os : std::uint8_t { Windows, NotWindows };

/** HOME; on Windows then USERPROFILE, then HOMEDRIVE + HOMEPATH. Nothing when none is set. */
std::optional<std::string> home_dir(const env::Env& env, Os os);

}  // namespace qel_runtime::fs_util

namespace qel_runtime::recursion_detection {

/**
 * Inside a Flicklet function (QEL_FLICKLET_FUNCTION_NAME and _X_ZORVN_TRACE_ID set) copies the
 * invocation's trace id into `x-zorvn-trace-id` before the request is signed. The service clients
 * register it among their interceptors; the orchestrator calls it before each attempt is signed.
 */
class RecursionDetectionInterceptor final : public qel_wrenfold_runtime_api::client::Interceptor {
public:
    /** The clients pass the process environment. */
    explicit RecursionDetectionInterceptor(env::Env env) : m_env(std::move(env)) {}

    std::string_view name() const override { return "RecursionDetectionInterceptor"; }
    /** Only modify_before_signing (hook 6) is implemented. */
    static constexpr std::uint32_t HOOK_MASK = 1U << 6;
    std::uint32_t hook_mask() const override { return HOOK_MASK; }

    /** Sets the header on the attempt's request; never fails. */
    qel_wrenfold_runtime_api::client::Outcome modify_before_signing(
        Ctx& context, const Rc& rc, qel_wrenfold_types::config_bag::ConfigBag& cfg) override;
    /** The same on a request: a header already there is left as it is. */
    void modify_before_signing(qel_wrenfold_runtime_api::http::Request& request) const;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    env::Env m_env;
};

/** Control bytes, DEL and every byte from 0x80 as "%XX"; everything else (space and "%" too) unchanged. */
std::string encode_trace_id(std::string_view trace_id);

}  // namespace qel_runtime::recursion_detection
