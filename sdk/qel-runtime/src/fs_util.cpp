/*
 * Finds the user's home directory from environment variables. `HOME` is tried first on every OS;
 * Windows then falls back to `USERPROFILE` and then to `HOMEDRIVE` joined with `HOMEPATH`. The
 * recursion-detection interceptor uses the same environment access: before signing, it adds a
 * trace-id header built from two environment variables.
 */
#include "qel_runtime/fs_util.h"

#include "qel_wrenfold_types/tracing.h"

namespace qel_runtime::fs_util {
namespace {

constexpr std::string_view TARGET = "qel_runtime::fs_util";

std::optional<std::string> loaded(std::string value, std::string_view source) {
    QEL_DEBUG(TARGET, "loaded home directory", qel_wrenfold_types::tracing::text("src", source));
    return value;
}

}  // namespace

std::optional<std::string> home_dir(const env::Env& env, Os os) {
    // `HOME` wins even on Windows.
    if (auto home = env.get("HOME")) return loaded(std::move(*home), "HOME");
    if (os != Os::Windows) return std::nullopt;
    if (auto profile = env.get("USERPROFILE")) return loaded(std::move(*profile), "USERPROFILE");
    auto drive = env.get("HOMEDRIVE");
    auto path = env.get("HOMEPATH");
    // Both parts are required and are joined with no separator, e.g. "C:" and "\Users\me" give
    // "C:\Users\me".
    if (drive && path) return loaded(*drive + *path, "HOMEDRIVE/HOMEPATH");
    return std::nullopt;
}

}  // namespace qel_runtime::fs_util

namespace qel_runtime::recursion_detection {

// Bytes below 0x20 and from 0x7F up are percent-encoded with uppercase hex. For example, 0x0A
// becomes "%0A" and 0xC3 becomes "%C3". Printable ASCII, including '%', passes through unchanged.
std::string encode_trace_id(std::string_view trace_id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(trace_id.size());
    for (const char c : trace_id) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F) {
            out.push_back('%');
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void RecursionDetectionInterceptor::modify_before_signing(qel_wrenfold_runtime_api::http::Request& request) const {
    // A trace-id header already on the request is kept and never overwritten.
    if (request.headers().contains("x-zorvn-trace-id")) return;
    const auto function_name = m_env.get("QEL_FLICKLET_FUNCTION_NAME");
    const auto trace_id = m_env.get("_X_ZORVN_TRACE_ID");
    // Both variables must be readable. Without the function name, the trace id alone is ignored.
    if (!function_name || !trace_id) return;
    request.headers_mut().insert("x-zorvn-trace-id", encode_trace_id(*trace_id));
}

// The context must already hold a request, since `expect_request_mut` is used to reach it.
qel_wrenfold_runtime_api::client::Outcome RecursionDetectionInterceptor::modify_before_signing(
    Ctx& context, const Rc&, qel_wrenfold_types::config_bag::ConfigBag&) {
    modify_before_signing(context.expect_request_mut());
    return {};
}

// The environment renders only its kind of source, never its values.
qel_wrenfold_types::fmt::FmtResult RecursionDetectionInterceptor::render(qel_wrenfold_types::fmt::Formatter& f) const {
    return f.debug_struct("RecursionDetectionInterceptor").field("env", m_env).finish();
}

}  // namespace qel_runtime::recursion_detection
