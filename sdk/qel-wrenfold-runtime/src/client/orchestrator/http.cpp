/*
 * Caps and buffers HTTP response bodies, wraps a connector call in an upload throughput watch, and
 * decides how much of a request or response body goes into traces. load_response_body takes the
 * body out of the response and refuses it early when its size hint already passes the limit.
 * Otherwise it wraps the body in CappedBody, which counts data bytes as frames arrive, and
 * collects it. The collected bytes then go back into the response. The tracing helpers redact
 * bodies whenever SecretBodies is in the config; with only SensitiveOutput, they redact unless the
 * LOG_SENSITIVE_BODIES variable is set to "true".
 */
#include "qel_wrenfold_runtime/client/orchestrator/http.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "qel_wrenfold_runtime_api/client/stalled_stream_protection.h"
#include "qel_wrenfold_runtime_api/http/collect.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::orchestrator {
namespace {

// Target for the response body trace events written by trace_response_body.
constexpr std::string_view HTTP_TARGET = "qel_wrenfold_runtime::client::orchestrator";
// Target for the debug event logged when no stalled stream protection is configured.
constexpr std::string_view THROUGHPUT_TARGET = "qel_wrenfold_runtime::client::http::body::minimum_throughput";

namespace body = qel_wrenfold_types::body;
namespace tracing = qel_wrenfold_types::tracing;

// Passes the inner body's frames on until more than `limit` bytes went through, then fails.
class CappedBody final : public body::FrameBody {
public:
    // The limit is compared with the running total of data bytes, so a frame that ends exactly at
    // the limit still passes.
    CappedBody(body::SdkBody inner, std::uint64_t limit) : m_inner(std::move(inner)), m_limit(limit) {}

    // After the cap fails once, every later poll reports End, so the error surfaces a single time.
    // Trailer frames, pending polls and errors from the inner body pass through uncounted.
    body::Poll<body::Frame> poll_frame(body::Context& cx) override {
        if (m_exceeded) return body::End{};
        body::Poll<body::Frame> polled = m_inner.poll_frame(cx);
        if (auto* frame = std::get_if<body::Frame>(&polled); frame != nullptr && frame->is_data()) {
            // With a limit of 10, frames of 6 and 4 bytes both pass (total 10); one more byte
            // makes 11 and fails.
            m_seen += frame->data_ref().size();
            if (m_seen > m_limit) {
                m_exceeded = true;
                return BoxError(ResponseBodyTooLarge(m_limit));
            }
        }
        return polled;
    }
    // Once the cap has failed, the body reports its end so that readers stop polling it.
    bool is_end_stream() const override { return m_exceeded || m_inner.is_end_stream(); }
    // The inner hint is forwarded unchanged; the cap does not narrow it.
    body::SizeHint size_hint() const override { return m_inner.size_hint(); }

private:
    body::SdkBody m_inner;
    std::uint64_t m_limit;
    std::uint64_t m_seen = 0;
    bool m_exceeded = false;
};

}  // namespace

// Uses DEFAULT_MAX_BYTES when no limit is stored in the config.
std::uint64_t ResponseBodyLimit::of(const api::ConfigBag& cfg) noexcept {
    const auto* limit = cfg.load<ResponseBodyLimit>();
    return limit ? limit->max_bytes : DEFAULT_MAX_BYTES;
}

// Renders as "response body exceeds the limit of N bytes", with N in decimal.
fmt::FmtResult ResponseBodyTooLarge::display(fmt::Formatter& f) const {
    QEL_FMT_TRY(f.write_str("response body exceeds the limit of "));
    QEL_FMT_TRY(f.write_str(std::to_string(m_limit)));
    return f.write_str(" bytes");
}

// On success the response holds the whole body as bytes. On any failure the function returns
// before set_body, so the response keeps whatever take_body left behind.
qel_wrenfold_async::Task<tl::expected<void, BoxError>> load_response_body(api::HttpResponse& response,
                                                                          std::uint64_t limit) {
    body::SdkBody taken = response.take_body();
    // A body that announces more than the limit is refused before a byte is read.
    if (taken.size_hint().lower > limit) co_return tl::unexpected(BoxError(ResponseBodyTooLarge(limit)));
    // The cap still matters when the hint is low or unknown, as with a streamed body, because only
    // the bytes actually read count.
    body::SdkBody capped = body::SdkBody::from_frame_body(std::make_unique<CappedBody>(std::move(taken), limit));
    auto collecting = qel_wrenfold_runtime_api::http::collect_body(capped);
    auto collected = co_await std::move(collecting);
    if (!collected) {
        // Hand the reader's own error on, not the collection's wrapper around it.
        if (const auto* cause = collected.error().source();
            cause != nullptr && dynamic_cast<const ResponseBodyTooLarge*>(cause)) {
            // The cap's error is rebuilt with the same limit, so callers see a
            // ResponseBodyTooLarge at the top level.
            co_return tl::unexpected(BoxError(ResponseBodyTooLarge(limit)));
        }
        // Errors not caused by the cap, such as read failures, are passed on in the form the
        // collection returned them.
        co_return tl::unexpected(BoxError(std::move(collected.error())));
    }
    // The stream is replaced by its buffered bytes, so later steps read from memory.
    response.set_body(body::SdkBody::from_bytes(std::move(*collected).into_bytes()));
    co_return tl::expected<void, BoxError>();
}

// The watch gets the runtime's time source and sleep implementation. Options are set only when
// upload or download protection is enabled, and they carry the configured grace period. Any
// throughput record already in the config is copied into the watch.
http::body::minimum_throughput::UploadThroughputWatch guard_call_with_upload_check(
    const api::ConfigBag& cfg, const api::RuntimeComponents& rc,
    qel_wrenfold_async::Task<tl::expected<api::HttpResponse, api::ConnectorError>> call) {
    namespace mt = http::body::minimum_throughput;
    // Empty options mean the watch runs without minimum throughput checks.
    std::optional<mt::MinimumThroughputBodyOptions> options;
    if (const auto* stalled = cfg.load<api::StalledStreamProtectionConfig>();
        stalled != nullptr && (stalled->upload_enabled || stalled->download_enabled)) {
        options = mt::MinimumThroughputBodyOptions::with_grace_period(stalled->grace_period);
    } else {
        QEL_DEBUG(THROUGHPUT_TARGET, "no minimum upload throughput checks");
    }
    std::optional<mt::UploadThroughput> throughput;
    if (const auto* logs = cfg.load<mt::UploadThroughput>()) throughput = *logs;
    return mt::UploadThroughputWatch(std::move(call), rc.time_source(), rc.sleep_impl(), std::move(throughput),
                                     std::move(options));
}

// The variable is read on every call, so a change takes effect without rebuilding any client. Only
// four characters matching "true" in ASCII, case-insensitively, count: "TRUE" and "True" pass;
// "1", "yes" and " true" do not.
bool sensitive_body_logging_enabled_now() {
    const char* value = std::getenv("LOG_SENSITIVE_BODIES");
    if (value == nullptr) return false;
    const std::string_view text(value);
    if (text.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = text[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != "true"[i]) return false;
    }
    return true;
}

// Without SecretBodies the whole request is debug-printed. With it, only the method, URI and
// headers are shown, and the body is replaced by a marker.
tracing::Field traced_request(const api::HttpRequest& request, const api::ConfigBag& cfg) {
    if (cfg.load<SecretBodies>() == nullptr) return tracing::debug("request", request);
    return tracing::Field{"request", fmt::debug_string(request.method()) + " " +
                                         fmt::debug_string(request.uri().as_string()) + " " +
                                         fmt::debug_string(request.headers()) + " body: ** REDACTED **"};
}

// SecretBodies is checked after the environment variable, so it redacts the body even when
// LOG_SENSITIVE_BODIES is "true". With neither type in the config, the body is printed in full.
void trace_response_body(const api::HttpResponse& response, const api::ConfigBag& cfg) {
    bool full = true;
    if (cfg.load<SensitiveOutput>() != nullptr) full = sensitive_body_logging_enabled_now();
    if (cfg.load<SecretBodies>() != nullptr) full = false;
    if (full) {
        QEL_TRACE(HTTP_TARGET, "read HTTP response body", tracing::debug("response", response));
    } else {
        QEL_TRACE(HTTP_TARGET, "read HTTP response body",
                  tracing::text("response", "** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true"));
    }
}

}  // namespace qel_wrenfold_runtime::client::orchestrator
