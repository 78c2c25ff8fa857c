/*
 * Implements the no-op metrics back end and the process-wide provider cell declared in the header.
 * The cell is built on first use with a provider wrapping NoopMeterProvider, and
 * get_telemetry_provider hands out shared copies of it under a non-blocking read lock. Each meter
 * call returns a fresh instrument whose record, add and stop do nothing.
 */
#include "qel_wrenfold_telemetry/telemetry.h"

#include <shared_mutex>

namespace qel_wrenfold_telemetry {
namespace {

// GlobalTelemetryProviderError keeps only a string_view of its reason, so the text must live as
// long as the program; a literal behind a constexpr view does.
constexpr std::string_view GLOBAL_REASON = "Failed to get global TelemetryProvider";

class NoopHistogram final : public Histogram {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NoopHistogram"); }
    void record(double, const Attributes*, const Context*) const override {}
};
class NoopUpDownCounter final : public UpDownCounter {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NoopUpDownCounter"); }
    void add(std::int64_t, const Attributes*, const Context*) const override {}
};
class NoopMonotonicCounter final : public MonotonicCounter {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NoopMonotonicCounter"); }
    void add(std::uint64_t, const Attributes*, const Context*) const override {}
};
template <class T>
class NoopAsyncMeasurement final : public AsyncMeasurement<T> {
public:
    // m_kind is only viewed, so callers pass string literals ("f64", "i64", "u64"); it becomes the
    // single tuple field of the debug text, as in NoopAsyncMeasurement(u64).
    explicit NoopAsyncMeasurement(std::string_view kind) noexcept : m_kind(kind) {}
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_tuple("NoopAsyncMeasurement")
            .field_with([&](fmt::Formatter& g) { return g.write_str(m_kind); })
            .finish();
    }
    void record(T, const Attributes*, const Context*) const override {}
    void stop() const override {}

private:
    std::string_view m_kind;
};

// The global cell: set once, read without waiting.
struct GlobalCell {
    std::shared_mutex lock;
    // Every reader receives a copy of this one pointer, so all callers share one TelemetryProvider
    // object.
    std::shared_ptr<const TelemetryProvider> provider =
        std::make_shared<const TelemetryProvider>(TelemetryProvider::noop());
};

GlobalCell& global_cell() {
    // Concurrent first callers wait for the one initialisation.
    static GlobalCell cell;
    return cell;
}

}  // namespace

TelemetryProvider TelemetryProvider::noop() { return TelemetryProvider(std::make_shared<const NoopMeterProvider>()); }

fmt::FmtResult GlobalTelemetryProviderError::display(fmt::Formatter& f) const {
    QEL_FMT_TRY(f.write_str("GlobalTelemetryProviderError: "));
    return f.write_str(m_reason);
}

fmt::FmtResult GlobalTelemetryProviderError::render(fmt::Formatter& f) const {
    return f.debug_struct("GlobalTelemetryProviderError").field("reason", m_reason).finish();
}

tl::expected<std::shared_ptr<const TelemetryProvider>, BoxError> get_telemetry_provider() {
    GlobalCell& cell = global_cell();
    // try_to_lock never blocks: if a writer holds the cell, owns_lock is false and the call
    // returns the error at once.
    std::shared_lock read(cell.lock, std::try_to_lock);
    if (!read.owns_lock()) return tl::unexpected(BoxError(GlobalTelemetryProviderError(GLOBAL_REASON)));
    // The shared_ptr is copied while the read lock is held, so the caller's handle stays valid
    // after the lock is released on return.
    return cell.provider;
}

// Scope and attributes are ignored; each call returns a new NoopMeter, so two meters are distinct
// objects.
std::shared_ptr<Meter> NoopMeterProvider::meter(std::string_view, const Attributes*) const {
    return std::make_shared<NoopMeter>();
}

// The builder, and with it any callback, is dropped unused, so the callback is never called.
std::shared_ptr<AsyncMeasurement<double>> NoopMeter::create_gauge(InstrumentBuilder<AsyncCallback<double>>) const {
    return std::make_shared<NoopAsyncMeasurement<double>>("f64");
}
std::shared_ptr<UpDownCounter> NoopMeter::create_up_down_counter(InstrumentBuilder<>) const {
    return std::make_shared<NoopUpDownCounter>();
}
std::shared_ptr<AsyncMeasurement<std::int64_t>> NoopMeter::create_async_up_down_counter(
    InstrumentBuilder<AsyncCallback<std::int64_t>>) const {
    return std::make_shared<NoopAsyncMeasurement<std::int64_t>>("i64");
}
std::shared_ptr<MonotonicCounter> NoopMeter::create_monotonic_counter(InstrumentBuilder<>) const {
    return std::make_shared<NoopMonotonicCounter>();
}
std::shared_ptr<AsyncMeasurement<std::uint64_t>> NoopMeter::create_async_monotonic_counter(
    InstrumentBuilder<AsyncCallback<std::uint64_t>>) const {
    return std::make_shared<NoopAsyncMeasurement<std::uint64_t>>("u64");
}
std::shared_ptr<Histogram> NoopMeter::create_histogram(InstrumentBuilder<>) const {
    return std::make_shared<NoopHistogram>();
}

}  // namespace qel_wrenfold_telemetry
