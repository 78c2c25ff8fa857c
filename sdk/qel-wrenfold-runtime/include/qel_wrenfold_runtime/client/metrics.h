#pragma once

// Call metrics: the duration of each call and of each of its attempts, and the sizes of the request
// and response bodies, recorded through the process-wide telemetry provider. The plugin creates the
// four histograms and hands them to operations in a "Metrics" layer; its interceptors measure. When
// the instruments or the operation's names are missing, nothing is recorded: metrics never fail a
// call and never end the program.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_async/time.h"
#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_runtime_api/client/orchestrator.h"
#include "qel_wrenfold_runtime_api/client/runtime_plugin.h"
#include "qel_wrenfold_telemetry/telemetry.h"
#include "qel_wrenfold_types/body.h"

namespace qel_wrenfold_runtime::client::metrics {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
namespace telemetry = qel_wrenfold_telemetry;
using qel_wrenfold_async::SystemTime;

/** The four instruments of the call metrics. */
struct OperationTelemetry {
    std::shared_ptr<telemetry::Histogram> operation_duration;
    std::shared_ptr<telemetry::Histogram> attempt_duration;
    std::shared_ptr<telemetry::Histogram> request_body_size;
    std::shared_ptr<telemetry::Histogram> response_body_size;

    /** The four histograms from `meter`, each with its name, description and unit. */
    static OperationTelemetry from_meter(const telemetry::Meter& meter);
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("OperationTelemetry"); }
};

/** One operation's measurements so far. */
struct MeasurementsContainer {
    SystemTime call_start;
    std::uint32_t attempts = 0;
    SystemTime attempt_start{};
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("MeasurementsContainer")
            .field("call_start", call_start)
            .field("attempts", attempts)
            .field("attempt_start", attempt_start)
            .finish();
    }
};

/** "rpc.service" and "rpc.method" from the bag's operation names; none without them. */
std::optional<telemetry::Attributes> metric_attributes(const api::ConfigBag& cfg);

/**
 * Counts the data bytes that pass through it and, when released, records the count once into its
 * histogram, whether the body was read to its end or not.
 */
class SizeRecordingBody final : public qel_wrenfold_types::body::FrameBody {
public:
    SizeRecordingBody(qel_wrenfold_types::body::SdkBody inner, std::shared_ptr<telemetry::Histogram> histogram,
                      std::optional<telemetry::Attributes> attributes)
        : m_inner(std::move(inner)), m_histogram(std::move(histogram)), m_attributes(std::move(attributes)) {}
    SizeRecordingBody(const SizeRecordingBody&) = delete;
    SizeRecordingBody& operator=(const SizeRecordingBody&) = delete;
    ~SizeRecordingBody() override;

    qel_wrenfold_types::body::Poll<qel_wrenfold_types::body::Frame> poll_frame(
        qel_wrenfold_types::body::Context& cx) override;
    bool is_end_stream() const override { return m_inner.is_end_stream(); }
    qel_wrenfold_types::body::SizeHint size_hint() const override { return m_inner.size_hint(); }

    /** `body` wrapped; each rebuilt copy counts from 0 and records for itself. */
    static qel_wrenfold_types::body::SdkBody wrap(qel_wrenfold_types::body::SdkBody body,
                                                  std::shared_ptr<telemetry::Histogram> histogram,
                                                  std::optional<telemetry::Attributes> attributes);

private:
    qel_wrenfold_types::body::SdkBody m_inner;
    std::shared_ptr<telemetry::Histogram> m_histogram;
    std::optional<telemetry::Attributes> m_attributes;
    std::uint64_t m_count = 0;
};

/** Wraps the request and response bodies of every attempt in size-recording bodies. */
class TelemetryBytesInterceptor final : public api::Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("TelemetryBytesInterceptor"); }
    std::string_view name() const override { return "TelemetryBytesInterceptor"; }
    std::uint32_t hook_mask() const override {
        return api::hook_bit(api::Hook::ModifyBeforeTransmit) | api::hook_bit(api::Hook::ModifyBeforeDeserialization);
    }
    api::Outcome modify_before_transmit(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
    api::Outcome modify_before_deserialization(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
};

/** Measures the call's and each attempt's duration. */
class MetricsInterceptor final : public api::Interceptor {
public:
    explicit MetricsInterceptor(api::SharedTimeSource time_source) : m_time_source(std::move(time_source)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("MetricsInterceptor").field("time_source", m_time_source).finish();
    }
    std::string_view name() const override { return "MetricsInterceptor"; }
    std::uint32_t hook_mask() const override {
        return api::hook_bit(api::Hook::ReadBeforeExecution) | api::hook_bit(api::Hook::ReadBeforeAttempt) |
               api::hook_bit(api::Hook::ReadAfterAttempt) | api::hook_bit(api::Hook::ReadAfterExecution);
    }
    api::Outcome read_before_execution(const Ctx& context, api::ConfigBag& cfg) override;
    api::Outcome read_before_attempt(const Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
    api::Outcome read_after_attempt(const Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
    api::Outcome read_after_execution(const Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;

private:
    api::SharedTimeSource m_time_source;
};

/** Hands operations the instruments (a "Metrics" layer) and the two interceptors that fill them. */
class MetricsRuntimePlugin final : public api::RuntimePlugin {
public:
    MetricsRuntimePlugin(std::optional<api::orchestrator::Metadata> metadata, std::string_view scope,
                         api::SharedTimeSource time_source)
        : m_metadata(std::move(metadata)), m_scope(scope), m_time_source(std::move(time_source)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override;
    api::Order order() const override { return api::Order::Overrides; }
    /** New instruments from the global provider's meter for the scope; no layer when it cannot be read. */
    std::optional<api::FrozenLayer> config() const override;
    api::BuilderCow runtime_components(const api::RuntimeComponentsBuilder& current) const override;

    /** The "Metrics" layer over `provider`'s meter for the scope. */
    api::FrozenLayer layer_from(const telemetry::TelemetryProvider& provider) const;

private:
    std::optional<api::orchestrator::Metadata> m_metadata;
    std::string_view m_scope;
    api::SharedTimeSource m_time_source;
};

class MetricsRuntimePluginBuilder final {
public:
    MetricsRuntimePluginBuilder&& with_metadata(api::orchestrator::Metadata metadata) && {
        m_metadata = std::move(metadata);
        return std::move(*this);
    }
    /** The scope must be text that lives as long as the program. */
    MetricsRuntimePluginBuilder&& with_scope(std::string_view scope) && {
        m_scope = scope;
        return std::move(*this);
    }
    MetricsRuntimePluginBuilder&& with_time_source(api::SharedTimeSource time_source) && {
        m_time_source = std::move(time_source);
        return std::move(*this);
    }
    /** Fails with "Scope is required for MetricsRuntimePlugin." without a scope; the wall clock when none is given. */
    tl::expected<MetricsRuntimePlugin, qel_wrenfold_types::error::BoxError> build() &&;

private:
    std::optional<api::orchestrator::Metadata> m_metadata;
    std::optional<std::string_view> m_scope;
    std::optional<api::SharedTimeSource> m_time_source;
};

}  // namespace qel_wrenfold_runtime::client::metrics
