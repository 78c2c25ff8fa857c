/*
 * Adds stall detection to transfers through two interceptor hooks, driven by a
 * `StalledStreamProtectionConfig` loaded from the config bag. Before transmit, if uploads are
 * enabled, the request body is replaced by an upload-recording wrapper, and the matching
 * `UploadThroughput` is stored in the bag. Before deserialization, if downloads are enabled, the
 * response body is wrapped in a download-throughput body that also needs a sleep, the configured
 * grace period and the run loop's executor. Both hooks fetch the sleep and time source through
 * `resolve_stalled_stream_components` and fail the operation if either is missing.
 */
#include "qel_wrenfold_runtime/client/stalled_stream_protection.h"

#include <string>
#include <utility>

#include "qel_wrenfold_runtime/client/http/body/minimum_throughput.h"
#include "qel_wrenfold_runtime/client/run_loop.h"
#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::stalled_stream_protection {
namespace {

namespace mt = http::body::minimum_throughput;
using qel_wrenfold_types::error::BoxError;

constexpr std::string_view TARGET = "qel_wrenfold_runtime::client::stalled_stream_protection";

const api::StalledStreamProtectionConfig* settings(const api::ConfigBag& cfg) {
    return cfg.load<api::StalledStreamProtectionConfig>();
}

}  // namespace

// Checks sleep first, so when both are missing the error names the sleep implementation.
tl::expected<std::pair<api::SharedAsyncSleep, api::SharedTimeSource>, BoxError> resolve_stalled_stream_components(
    const api::RuntimeComponents& rc) {
    std::optional<api::SharedAsyncSleep> sleep = rc.sleep_impl();
    if (!sleep) {
        return tl::unexpected(BoxError::from_message(
            "An async sleep implementation is required when stalled stream protection is enabled"));
    }
    std::optional<api::SharedTimeSource> time_source = rc.time_source();
    if (!time_source) {
        return tl::unexpected(
            BoxError::from_message("A time source is required when stalled stream protection is enabled"));
    }
    return std::make_pair(std::move(*sleep), std::move(*time_source));
}

api::Outcome StalledStreamProtectionInterceptor::modify_before_transmit(Ctx& context, const Rc& rc,
                                                                        api::ConfigBag& cfg) {
    const api::StalledStreamProtectionConfig* config = settings(cfg);
    // No config in the bag, or uploads disabled, leaves the request untouched.
    if (config == nullptr || !config->upload_enabled) return {};
    // Only a body known to be empty is skipped. A body of unknown length (`nullopt`) still gets
    // wrapped.
    if (context.expect_request().body().content_length() == std::optional<std::uint64_t>(0)) {
        QEL_TRACE(TARGET, "skipping stalled stream protection for zero length request body");
        return {};
    }
    auto components = resolve_stalled_stream_components(rc);
    // Fails before anything is stored or wrapped.
    if (!components) return tl::unexpected(std::move(components.error()));
    auto& [sleep, time_source] = *components;
    const mt::UploadThroughput throughput(std::chrono::seconds(1), time_source.now());
    // The same throughput value is put in the bag and handed to the upload wrapper below.
    cfg.store_put(throughput);
    QEL_TRACE(TARGET, "adding stalled stream protection to request body");
    api::HttpRequest& request = context.expect_request_mut();
    // The original body is moved out and then returned wrapped, so the request keeps exactly one
    // body.
    request.set_body(mt::UploadRecordingBody::wrap(request.take_body(), time_source, throughput));
    return {};
}

api::Outcome StalledStreamProtectionInterceptor::modify_before_deserialization(Ctx& context, const Rc& rc,
                                                                               api::ConfigBag& cfg) {
    const api::StalledStreamProtectionConfig* config = settings(cfg);
    // No config, or downloads disabled, leaves the response untouched.
    if (config == nullptr || !config->download_enabled) return {};
    auto components = resolve_stalled_stream_components(rc);
    if (!components) return tl::unexpected(std::move(components.error()));
    auto& [sleep, time_source] = *components;
    // The body's timers need a run loop; the orchestrator records the operation's before any hook.
    const OperationRunLoop* run_loop = cfg.load<OperationRunLoop>();
    if (run_loop == nullptr) {
        return tl::unexpected(BoxError::from_message(
            "stalled stream protection needs the operation's run loop, which the orchestrator records"));
    }
    QEL_TRACE(TARGET, "adding stalled stream protection to response body");
    api::HttpResponse& response = context.expect_response_mut();
    // Wraps the moved-out response body with the grace period taken from the config.
    response.set_body(mt::DownloadThroughputBody::wrap(response.take_body(), time_source, sleep, config->grace_period,
                                                       run_loop->executor));
    return {};
}

}  // namespace qel_wrenfold_runtime::client::stalled_stream_protection
