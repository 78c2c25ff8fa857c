/*
 * Tests the telemetry module: that concurrent callers of get_telemetry_provider all receive the
 * same provider object holding the no-op meter provider, that every meter factory returns an
 * instrument which accepts values and renders its no-op name, and that the provider error displays
 * its prefix and reason.
 */
#include "qel_wrenfold_telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qel_wrenfold_telemetry {
namespace {

TEST(TelemetryProvider, EveryCallerSharesTheOneNoopProvider) {
    auto first = get_telemetry_provider();
    ASSERT_TRUE(first);
    // Eight threads each fill one slot; a thread whose call fails leaves its slot null, which then
    // fails the equality check below.
    std::vector<std::shared_ptr<const TelemetryProvider>> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] {
            auto got = get_telemetry_provider();
            if (got) slot = *got;
        });
    }
    for (auto& t : threads) t.join();
    // Compares raw pointers, so it passes only when every thread got the very same
    // TelemetryProvider object as the first call.
    for (const auto& p : seen) EXPECT_EQ(p.get(), first->get());
    EXPECT_EQ((*first)->meter_provider().name(), "noop");
}

TEST(TelemetryProvider, TheNoopMeterMakesEveryInstrumentKind) {
    const auto provider = TelemetryProvider::noop();
    Attributes attributes;
    attributes.set("rpc.service", std::string("imds"));
    attributes.set("attempt", std::int64_t{1});
    // Setting "attempt" again replaces the first value, so the map keeps two keys and the lookup
    // reads 2.
    attributes.set("attempt", std::int64_t{2});
    EXPECT_EQ(std::get<std::int64_t>(*attributes.get("attempt")), 2);
    const auto meter = provider.meter_provider().meter("qel_wrenfold_runtime", &attributes);
    EXPECT_EQ(fmt::debug_string(*meter), "NoopMeter");
    // Brace order follows InstrumentBuilder: name, description, units; the callback stays
    // std::monostate.
    auto histogram = meter->create_histogram({"wrenfold.client.call.duration", "call duration", "s"});
    histogram->record(0.25, &attributes, nullptr);
    EXPECT_EQ(fmt::debug_string(*histogram), "NoopHistogram");
    meter->create_monotonic_counter({"c"})->add(1, nullptr, nullptr);
    meter->create_up_down_counter({"u"})->add(-1, nullptr, nullptr);
    bool called = false;
    auto callback = std::make_shared<const std::function<void(const AsyncMeasurement<std::uint64_t>&)>>(
        [&called](const AsyncMeasurement<std::uint64_t>&) { called = true; });
    auto gauge = meter->create_async_monotonic_counter({"g", std::nullopt, std::nullopt, callback});
    gauge->record(3, nullptr, nullptr);
    gauge->stop();
    // The no-op meter drops the callback, so neither record nor stop calls it and the flag stays
    // false.
    EXPECT_FALSE(called);
    EXPECT_EQ(fmt::debug_string(*gauge), "NoopAsyncMeasurement(u64)");
    EXPECT_EQ(fmt::debug_string(*meter->create_gauge({"f"})), "NoopAsyncMeasurement(f64)");
    EXPECT_EQ(fmt::debug_string(*meter->create_async_up_down_counter({"i"})), "NoopAsyncMeasurement(i64)");
}

TEST(GlobalTelemetryProviderError, DisplaysItsReason) {
    EXPECT_EQ(qel_wrenfold_types::error::display_string(
                  GlobalTelemetryProviderError("Failed to get global TelemetryProvider")),
              "GlobalTelemetryProviderError: Failed to get global TelemetryProvider");
}

}  // namespace
}  // namespace qel_wrenfold_telemetry
