/*
 * Records operation metrics through telemetry histograms: overall call duration, per-attempt
 * duration, and request and response body sizes. The plugin creates the four instruments from the
 * global telemetry provider's meter and puts them, with optional metadata, in a frozen config
 * layer; it also adds two permanent interceptors. MetricsInterceptor keeps a MeasurementsContainer
 * in the bag: it sets the call start before execution and bumps the attempt count and attempt
 * start before each attempt. It records durations after each attempt and after execution.
 * TelemetryBytesInterceptor wraps request and response bodies in SizeRecordingBody, which counts
 * data bytes as they are polled and records the total when destroyed.
 */
#include "qel_wrenfold_runtime/client/metrics.h"

#include <chrono>
#include <string>
#include <utility>

#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_wrenfold_runtime::client::metrics {
namespace {

namespace b = qel_wrenfold_types::body;
using OrchestratorErrorKind = api::OrchestratorError::Kind;

// Builds one histogram instrument on meter from its name, description and unit.
std::shared_ptr<telemetry::Histogram> histogram(const telemetry::Meter& meter, std::string name,
                                                std::string description, std::string unit) {
    return meter.create_histogram(
        telemetry::InstrumentBuilder<>{std::move(name), std::move(description), std::move(unit)});
}

// Seconds as a double; none when the clock went backwards, which loses this one measurement.
std::optional<double> seconds_since(SystemTime start, SystemTime now) {
    // Checked before subtracting, so a clock that stepped back yields no value instead of a
    // negative duration.
    if (now < start) return std::nullopt;
    return std::chrono::duration<double>(now - start).count();
}

// Maps an orchestrator error kind to the error.type attribute value; interceptor errors share the
// other label.
std::string_view error_type(OrchestratorErrorKind kind) {
    switch (kind) {
    case OrchestratorErrorKind::Operation: return "operation";
    case OrchestratorErrorKind::Timeout: return "timeout";
    case OrchestratorErrorKind::Connector: return "connector";
    case OrchestratorErrorKind::Response: return "response";
    case OrchestratorErrorKind::Interceptor:
    case OrchestratorErrorKind::Other: return "other";
    }
    // Reached only for a kind value outside the listed cases.
    return "other";
}

}  // namespace

// Units are seconds for the two durations and bytes for the two sizes.
OperationTelemetry OperationTelemetry::from_meter(const telemetry::Meter& meter) {
    return OperationTelemetry{
        histogram(meter, "wrenfold.client.call.duration",
                  "Overall call duration (including retries and time to send or receive request and response body)",
                  "s"),
        histogram(meter, "wrenfold.client.call.attempt.duration",
                  "The time it takes to connect to the service, send the request, and get back HTTP status code and "
                  "headers (including time queued waiting to be sent)",
                  "s"),
        histogram(meter, "wrenfold.client.call.request.size", "Size of the transferred request body, in bytes", "By"),
        histogram(meter, "wrenfold.client.call.response.size", "Size of the transferred response body, in bytes", "By"),
    };
}

// Every metric wants service and method attributes, so without orchestrator Metadata in the bag
// callers get none and the duration recorders skip recording.
std::optional<telemetry::Attributes> metric_attributes(const api::ConfigBag& cfg) {
    const auto* metadata = cfg.load<api::orchestrator::Metadata>();
    if (metadata == nullptr) return std::nullopt;
    telemetry::Attributes attributes;
    attributes.set("rpc.service", metadata->service);
    attributes.set("rpc.method", metadata->operation);
    // Captured input members would join here when settings allow them; nothing stores such settings.
    return attributes;
}

// ---- the size-recording body ------------------------------------------------------------------

SizeRecordingBody::~SizeRecordingBody() {
    if (!m_histogram) return;
    // The count is recorded once, when the body is destroyed, so it covers only the data frames
    // that were polled; without attributes the size is recorded with none.
    m_histogram->record(static_cast<double>(m_count), m_attributes ? &*m_attributes : nullptr, nullptr);
}

b::Poll<b::Frame> SizeRecordingBody::poll_frame(b::Context& cx) {
    // Frames pass through unchanged; only ready data frames add their length, while pending polls
    // and non-data frames add nothing.
    b::Poll<b::Frame> polled = m_inner.poll_frame(cx);
    if (const auto* frame = std::get_if<b::Frame>(&polled); frame != nullptr && frame->is_data()) {
        m_count += frame->data_ref().size();
    }
    return polled;
}

b::SdkBody SizeRecordingBody::wrap(b::SdkBody body, std::shared_ptr<telemetry::Histogram> histogram,
                                   std::optional<telemetry::Attributes> attributes) {
    // The histogram and attributes are copied, not moved, out of the lambda into each
    // SizeRecordingBody it builds.
    return std::move(body).map_preserve_contents(
        [histogram = std::move(histogram), attributes = std::move(attributes)](b::SdkBody inner) {
            return b::SdkBody::from_frame_body(
                std::make_unique<SizeRecordingBody>(std::move(inner), histogram, attributes));
        });
}

// ---- the bytes interceptor --------------------------------------------------------------------

namespace {

// Wraps the body of `message` (request or response) to count into the instrument `size`, when the
// bag holds the instruments.
template <class Message>
void count_body_bytes(Message& message, std::shared_ptr<telemetry::Histogram> OperationTelemetry::*size,
                      const api::ConfigBag& cfg) {
    // The member pointer chooses which instrument of OperationTelemetry to use; with no
    // instruments in the bag, or that one unset, the body is left as it is.
    const auto* instruments = cfg.load<OperationTelemetry>();
    if (instruments == nullptr || !(instruments->*size)) return;
    // The body is taken out and replaced by its counting wrapper, so later readers of the message
    // read through the counter.
    message.set_body(SizeRecordingBody::wrap(message.take_body(), instruments->*size, metric_attributes(cfg)));
}

}  // namespace

api::Outcome TelemetryBytesInterceptor::modify_before_transmit(Ctx& context, const Rc&, api::ConfigBag& cfg) {
    // Request bytes are counted as the body is read during transmit.
    count_body_bytes(context.expect_request_mut(), &OperationTelemetry::request_body_size, cfg);
    return {};
}

api::Outcome TelemetryBytesInterceptor::modify_before_deserialization(Ctx& context, const Rc&, api::ConfigBag& cfg) {
    // Response bytes are counted as deserialization reads the body; the hook never fails.
    count_body_bytes(context.expect_response_mut(), &OperationTelemetry::response_body_size, cfg);
    return {};
}

// ---- the durations ----------------------------------------------------------------------------

api::Outcome MetricsInterceptor::read_before_execution(const Ctx&, api::ConfigBag& cfg) {
    // Starts the call clock with zero attempts; the attempt start is filled in by
    // read_before_attempt.
    cfg.store_put(MeasurementsContainer{m_time_source.now(), 0, SystemTime{}});
    return {};
}

api::Outcome MetricsInterceptor::read_before_attempt(const Ctx&, const Rc&, api::ConfigBag& cfg) {
    const auto* stored = cfg.load<MeasurementsContainer>();
    if (stored == nullptr) return {};
    // The bag hands out a const entry, so the update is a copy stored back; the first attempt sees
    // attempts equal to 1.
    MeasurementsContainer next = *stored;
    next.attempts += 1;
    next.attempt_start = m_time_source.now();
    cfg.store_put(next);
    return {};
}

api::Outcome MetricsInterceptor::read_after_attempt(const Ctx&, const Rc&, api::ConfigBag& cfg) {
    const auto* measurements = cfg.load<MeasurementsContainer>();
    const auto* instruments = cfg.load<OperationTelemetry>();
    // Without the measurements or the instruments there is nothing to record into.
    if (measurements == nullptr || instruments == nullptr || !instruments->attempt_duration) return {};
    // The attempt duration runs from the start stored in read_before_attempt to now.
    const std::optional<double> elapsed = seconds_since(measurements->attempt_start, m_time_source.now());
    std::optional<telemetry::Attributes> attributes = metric_attributes(cfg);
    if (!attributes || !elapsed) return {};
    // Tags the record with the attempt count, so the third attempt is recorded with attempt set to
    // 3.
    attributes->set("attempt", static_cast<std::int64_t>(measurements->attempts));
    instruments->attempt_duration->record(*elapsed, &*attributes, nullptr);
    return {};
}

api::Outcome MetricsInterceptor::read_after_execution(const Ctx& context, const Rc&, api::ConfigBag& cfg) {
    const auto* measurements = cfg.load<MeasurementsContainer>();
    const auto* instruments = cfg.load<OperationTelemetry>();
    if (measurements == nullptr || instruments == nullptr || !instruments->operation_duration) return {};
    std::optional<telemetry::Attributes> attributes = metric_attributes(cfg);
    if (!attributes) return {};
    // error.type is set only when an outcome exists and is an error; a successful output adds
    // nothing.
    if (const auto& outcome = context.output_or_error(); outcome && !outcome->has_value()) {
        attributes->set("error.type", std::string(error_type(outcome->error().kind())));
    }
    // The status code is added only when the context holds a response, so calls that never got one
    // carry no status attribute.
    if (const api::HttpResponse* response = context.response()) {
        attributes->set("http.status_code", static_cast<std::int64_t>(response->status().as_u16()));
    }
    // Measured from the call start set in read_before_execution, so it spans every attempt and
    // every delay between them.
    const std::optional<double> elapsed = seconds_since(measurements->call_start, m_time_source.now());
    if (!elapsed) return {};
    instruments->operation_duration->record(*elapsed, &*attributes, nullptr);
    return {};
}

// ---- the plugin -------------------------------------------------------------------------------

fmt::FmtResult MetricsRuntimePlugin::render(fmt::Formatter& f) const {
    return f.debug_struct("MetricsRuntimePlugin")
        .field("metadata", m_metadata)
        .field("scope", m_scope)
        .field("time_source", m_time_source)
        .finish();
}

api::FrozenLayer MetricsRuntimePlugin::layer_from(const telemetry::TelemetryProvider& provider) const {
    // The meter is named by this plugin's scope.
    const std::shared_ptr<telemetry::Meter> meter = provider.meter_provider().meter(m_scope, nullptr);
    qel_wrenfold_types::config_bag::Layer layer("Metrics");
    layer.store_put(OperationTelemetry::from_meter(*meter));
    // Metadata is optional; without it metric_attributes finds nothing and the duration metrics
    // are skipped.
    if (m_metadata) layer.store_put(*m_metadata);
    return std::move(layer).freeze();
}

std::optional<api::FrozenLayer> MetricsRuntimePlugin::config() const {
    auto provider = telemetry::get_telemetry_provider();
    // With no global telemetry provider no layer is added, so both interceptors find no
    // instruments and record nothing.
    if (!provider) return std::nullopt;
    return layer_from(**provider);
}

// The incoming builder is ignored; the two interceptors are added as permanent to a fresh builder.
api::BuilderCow MetricsRuntimePlugin::runtime_components(const api::RuntimeComponentsBuilder&) const {
    api::RuntimeComponentsBuilder builder("Metrics");
    builder.push_interceptor(api::SharedInterceptor::permanent(MetricsInterceptor(m_time_source)));
    builder.push_interceptor(api::SharedInterceptor::permanent(TelemetryBytesInterceptor{}));
    return api::BuilderCow::owned(std::move(builder));
}

tl::expected<MetricsRuntimePlugin, qel_wrenfold_types::error::BoxError> MetricsRuntimePluginBuilder::build() && {
    // A missing scope is the only build error; a missing time source falls back to the default
    // one.
    if (!m_scope) {
        return tl::unexpected(
            qel_wrenfold_types::error::BoxError::from_message("Scope is required for MetricsRuntimePlugin."));
    }
    return MetricsRuntimePlugin(std::move(m_metadata), *m_scope,
                                m_time_source ? std::move(*m_time_source) : api::SharedTimeSource::default_source());
}

}  // namespace qel_wrenfold_runtime::client::metrics
