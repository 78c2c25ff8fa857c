#pragma once

// Metrics as the SDK records them: a meter provider hands out meters, a meter creates instruments
// (histograms, counters, asynchronous measurements), and every client reaches the provider through
// one process-wide cell. This program attaches no metrics back end, so the cell holds the no-op
// provider, whose instruments accept everything and keep nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_telemetry {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::error::BoxError;

using AttributeValue = std::variant<std::string, std::int64_t>;

/** Metric attributes; setting a key again replaces its value. */
class Attributes final {
public:
    Attributes() = default;
    void set(std::string key, AttributeValue value) { m_values.insert_or_assign(std::move(key), std::move(value)); }
    const AttributeValue* get(std::string_view key) const {
        const auto it = m_values.find(std::string(key));
        return it == m_values.end() ? nullptr : &it->second;
    }
    std::size_t size() const noexcept { return m_values.size(); }

private:
    std::unordered_map<std::string, AttributeValue> m_values;
};

/** The context a measurement is taken in; nothing in this program carries one. */
struct Context {};

class Histogram {
public:
    virtual ~Histogram() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual void record(double value, const Attributes* attributes, const Context* context) const = 0;
};
class UpDownCounter {
public:
    virtual ~UpDownCounter() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual void add(std::int64_t value, const Attributes* attributes, const Context* context) const = 0;
};
class MonotonicCounter {
public:
    virtual ~MonotonicCounter() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual void add(std::uint64_t value, const Attributes* attributes, const Context* context) const = 0;
};
template <class T>
class AsyncMeasurement {
public:
    virtual ~AsyncMeasurement() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual void record(T value, const Attributes* attributes, const Context* context) const = 0;
    virtual void stop() const = 0;
};

/** What an instrument is built from; an asynchronous one also takes its measurement callback. */
template <class Callback = std::monostate>
struct InstrumentBuilder {
    std::string name;
    std::optional<std::string> description = std::nullopt;
    std::optional<std::string> units = std::nullopt;
    Callback callback{};
};
template <class T>
using AsyncCallback = std::shared_ptr<const std::function<void(const AsyncMeasurement<T>&)>>;

class Meter {
public:
    virtual ~Meter() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual std::shared_ptr<AsyncMeasurement<double>> create_gauge(
        InstrumentBuilder<AsyncCallback<double>> builder) const = 0;
    virtual std::shared_ptr<UpDownCounter> create_up_down_counter(InstrumentBuilder<> builder) const = 0;
    virtual std::shared_ptr<AsyncMeasurement<std::int64_t>> create_async_up_down_counter(
        InstrumentBuilder<AsyncCallback<std::int64_t>> builder) const = 0;
    virtual std::shared_ptr<MonotonicCounter> create_monotonic_counter(InstrumentBuilder<> builder) const = 0;
    virtual std::shared_ptr<AsyncMeasurement<std::uint64_t>> create_async_monotonic_counter(
        InstrumentBuilder<AsyncCallback<std::uint64_t>> builder) const = 0;
    virtual std::shared_ptr<Histogram> create_histogram(InstrumentBuilder<> builder) const = 0;
};

class MeterProvider {
public:
    virtual ~MeterProvider() = default;
    virtual fmt::FmtResult render(fmt::Formatter& f) const = 0;
    virtual std::shared_ptr<Meter> meter(std::string_view scope, const Attributes* attributes) const = 0;
    virtual std::string_view name() const = 0;
};

class TelemetryProvider final {
public:
    explicit TelemetryProvider(std::shared_ptr<const MeterProvider> meter_provider)
        : m_meter_provider(std::move(meter_provider)) {}
    const MeterProvider& meter_provider() const noexcept { return *m_meter_provider; }
    /** The provider with the no-op meter provider. */
    static TelemetryProvider noop();

private:
    std::shared_ptr<const MeterProvider> m_meter_provider;
};

/** The global provider could not be read. Display "GlobalTelemetryProviderError: " + the reason. */
class GlobalTelemetryProviderError final : public qel_wrenfold_types::error::Error {
public:
    explicit GlobalTelemetryProviderError(std::string_view reason) noexcept : m_reason(reason) {}
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    std::string_view m_reason;
};

/**
 * A handle to the process-wide provider (created with the no-op meter provider on first use).
 * Never waits: while the cell is held for writing it fails at once.
 */
tl::expected<std::shared_ptr<const TelemetryProvider>, BoxError> get_telemetry_provider();

class NoopMeterProvider final : public MeterProvider {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NoopMeterProvider"); }
    std::shared_ptr<Meter> meter(std::string_view scope, const Attributes* attributes) const override;
    std::string_view name() const override { return "noop"; }
};

class NoopMeter final : public Meter {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NoopMeter"); }
    std::shared_ptr<AsyncMeasurement<double>> create_gauge(
        InstrumentBuilder<AsyncCallback<double>> builder) const override;
    std::shared_ptr<UpDownCounter> create_up_down_counter(InstrumentBuilder<> builder) const override;
    std::shared_ptr<AsyncMeasurement<std::int64_t>> create_async_up_down_counter(
        InstrumentBuilder<AsyncCallback<std::int64_t>> builder) const override;
    std::shared_ptr<MonotonicCounter> create_monotonic_counter(InstrumentBuilder<> builder) const override;
    std::shared_ptr<AsyncMeasurement<std::uint64_t>> create_async_monotonic_counter(
        InstrumentBuilder<AsyncCallback<std::uint64_t>> builder) const override;
    std::shared_ptr<Histogram> create_histogram(InstrumentBuilder<> builder) const override;
};

}  // namespace qel_wrenfold_telemetry
