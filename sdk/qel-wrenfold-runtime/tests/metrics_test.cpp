// Call metrics on virtual time: durations and body sizes recorded with the operation's attributes
// into instruments from a recording meter, for a successful, a retried, a timed-out and a failed
// call; nothing recorded (and nothing failing) without the operation's names or the instruments.

#include "qel_wrenfold_runtime/client/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "harness.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
using namespace metrics;
namespace b = qel_wrenfold_types::body;

// One recorded measurement: the instrument, the value and the attributes as text.
struct Record {
    std::string instrument;
    double value;
    std::map<std::string, std::string> attributes;
    bool with_attributes;
    friend bool operator==(const Record&, const Record&) = default;
    // Prints "(none)" when the histogram got no attributes, telling that apart from an empty
    // attribute set in failure messages.
    friend void PrintTo(const Record& r, std::ostream* os) {
        *os << r.instrument << " = " << r.value << (r.with_attributes ? " {" : " (none) {");
        for (const auto& [key, value] : r.attributes) *os << key << ": " << value << ", ";
        *os << "}";
    }
};
using RecordList = std::shared_ptr<std::vector<Record>>;

// Reads only these five keys and skips the absent ones, so unrelated attributes never affect
// comparisons.
std::map<std::string, std::string> text_of(const telemetry::Attributes& attributes) {
    std::map<std::string, std::string> out;
    for (const char* key : {"rpc.service", "rpc.method", "attempt", "error.type", "http.status_code"}) {
        const telemetry::AttributeValue* value = attributes.get(key);
        if (value == nullptr) continue;
        // Values that are not strings are read as int64 and printed, so an attempt number of 1
        // becomes "1".
        out[key] = std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value)
                                                               : std::to_string(std::get<std::int64_t>(*value));
    }
    return out;
}

class RecordingHistogram final : public telemetry::Histogram {
public:
    RecordingHistogram(std::string name, RecordList records, std::shared_ptr<std::mutex> mutex)
        : m_name(std::move(name)), m_records(std::move(records)), m_mutex(std::move(mutex)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str(m_name); }
    void record(double value, const telemetry::Attributes* attributes, const telemetry::Context*) const override {
        std::lock_guard lock(*m_mutex);
        // A null attributes pointer is stored as an empty map with with_attributes false.
        m_records->push_back({m_name, value, attributes ? text_of(*attributes) : std::map<std::string, std::string>{},
                              attributes != nullptr});
    }

private:
    std::string m_name;
    RecordList m_records;
    std::shared_ptr<std::mutex> m_mutex;
};

class RecordingMeter final : public telemetry::Meter {
public:
    explicit RecordingMeter(RecordList records) : m_records(std::move(records)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("RecordingMeter"); }
    // Every histogram from this meter shares the meter's record list and mutex; the instrument
    // name comes from the builder.
    std::shared_ptr<telemetry::Histogram> create_histogram(telemetry::InstrumentBuilder<> builder) const override {
        return std::make_shared<RecordingHistogram>(builder.name, m_records, m_mutex);
    }
    // The call metrics use histograms only.
    std::shared_ptr<telemetry::AsyncMeasurement<double>> create_gauge(
        telemetry::InstrumentBuilder<telemetry::AsyncCallback<double>>) const override {
        return nullptr;
    }
    std::shared_ptr<telemetry::UpDownCounter> create_up_down_counter(telemetry::InstrumentBuilder<>) const override {
        return nullptr;
    }
    std::shared_ptr<telemetry::AsyncMeasurement<std::int64_t>> create_async_up_down_counter(
        telemetry::InstrumentBuilder<telemetry::AsyncCallback<std::int64_t>>) const override {
        return nullptr;
    }
    std::shared_ptr<telemetry::MonotonicCounter> create_monotonic_counter(
        telemetry::InstrumentBuilder<>) const override {
        return nullptr;
    }
    std::shared_ptr<telemetry::AsyncMeasurement<std::uint64_t>> create_async_monotonic_counter(
        telemetry::InstrumentBuilder<telemetry::AsyncCallback<std::uint64_t>>) const override {
        return nullptr;
    }

private:
    RecordList m_records;
    std::shared_ptr<std::mutex> m_mutex = std::make_shared<std::mutex>();
};

class RecordingMeterProvider final : public telemetry::MeterProvider {
public:
    explicit RecordingMeterProvider(RecordList records) : m_records(std::move(records)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("RecordingMeterProvider"); }
    std::shared_ptr<telemetry::Meter> meter(std::string_view, const telemetry::Attributes*) const override {
        // A new meter on each call, but always over the same record list, so all instruments write
        // to one vector.
        return std::make_shared<RecordingMeter>(m_records);
    }
    std::string_view name() const override { return "recording"; }

private:
    RecordList m_records;
};

// ---- the size-recording body -------------------------------------------------------------------

// Frames given by text: "T" is a trailers frame, "!" an error, anything else data.
class Frames final : public b::FrameBody {
public:
    explicit Frames(std::vector<std::string> frames) : m_frames(frames.begin(), frames.end()) {}
    b::Poll<b::Frame> poll_frame(b::Context&) override {
        // Once all frames are consumed the body reports End, so N frames take N + 1 polls to
        // finish.
        if (m_frames.empty()) return b::End{};
        std::string next = std::move(m_frames.front());
        m_frames.pop_front();
        // Trailers carry no data bytes and an error yields no frame, which is what the size cases
        // below rely on.
        if (next == "T") return b::Frame::trailers(qel_wrenfold_types::http::Headers());
        if (next == "!") return BoxError::from_message("broken");
        return b::Frame::data(qel_wrenfold_types::bytes::Bytes::copy_from(std::string_view(next)));
    }
    bool is_end_stream() const override { return m_frames.empty(); }
    b::SizeHint size_hint() const override { return {}; }

private:
    std::deque<std::string> m_frames;
};

std::shared_ptr<telemetry::Histogram> size_histogram(const RecordList& records) {
    // A histogram named "size" that writes into the given records.
    return RecordingMeter(records).create_histogram({"size", std::nullopt, std::nullopt, {}});
}

TEST(SizeRecordingBody, RecordsTheDataBytesSeenOnceWhenReleased) {
    const struct {
        const char* name;
        std::vector<std::string> frames;
        // Includes the poll that returns End. For example, three frames plus End take 4 polls.
        int polls;  // how many frames are read before the body is released
        double recorded;
    } cases[] = {
        {"frames of 10, 0 and 5 bytes", {"0123456789", "", "abcde"}, 4, 15},
        {"trailers are not counted", {"abc", "T"}, 3, 3},
        {"an error is not counted", {"abc", "!"}, 2, 3},
        {"never polled", {"0123456789"}, 0, 0},
        {"released half-way", {"01234", "56789"}, 1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto records = std::make_shared<std::vector<Record>>();
        {
            SdkBody body = SizeRecordingBody::wrap(SdkBody::from_frame_body(std::make_unique<Frames>(c.frames)),
                                                   size_histogram(records), std::nullopt);
            b::Context cx{b::Waker()};
            // Results are ignored; only the byte count matters.
            for (int i = 0; i < c.polls; ++i) (void)body.poll_frame(cx);
            // Recording waits for the body to be destroyed at the end of this block.
            EXPECT_TRUE(records->empty()) << "recorded before the release";
        }
        // Exactly one record per body, whether it was fully read, partly read or never polled.
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->front().value, c.recorded);
        // The body was wrapped with no attributes, so the record has none.
        EXPECT_FALSE(records->front().with_attributes);
    }
}

TEST(SizeRecordingBody, EachRebuiltBodyRecordsItsOwnCount) {
    auto records = std::make_shared<std::vector<Record>>();
    telemetry::Attributes attributes;
    attributes.set("rpc.method", std::string("Op"));
    {
        SdkBody body = SizeRecordingBody::wrap(SdkBody::from_slice("payload"), size_histogram(records), attributes);
        // The clone is a second body that counts on its own and records its own value when
        // released.
        std::optional<SdkBody> retry = body.try_clone();
        ASSERT_TRUE(retry);
        b::Context cx{b::Waker()};
        (void)retry->poll_frame(cx);
    }
    ASSERT_EQ(records->size(), 2u);
    std::vector<double> values{(*records)[0].value, (*records)[1].value};
    // The two bodies may be released in either order, so the values are compared sorted.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<double>{0, 7}));
    // The attributes passed to wrap are carried on the records.
    EXPECT_EQ((*records)[0].attributes, (std::map<std::string, std::string>{{"rpc.method", "Op"}}));
}

// ---- through the orchestrator -------------------------------------------------------------------

class Metrics : public ::testing::Test, public LoopOnVirtualTime {
protected:
    // Runs `op` with the metrics interceptors and, unless told otherwise, the instruments and names.
    std::vector<Record> run_with_metrics(TestOperation& op, bool instruments = true, bool names = true,
                                         Duration run_for = 10s) {
        // Fresh records for each run, shared with the recording meter provider.
        auto records = std::make_shared<std::vector<Record>>();
        auto plugin = MetricsRuntimePluginBuilder()
                          .with_scope("test-scope")
                          .with_time_source(api::SharedTimeSource(clock()))
                          .build();
        EXPECT_TRUE(plugin);
        // Adds the plugin's components, including its interceptors, to the operation's own
        // components.
        op.components.merge_from(plugin->runtime_components(api::empty_runtime_components_builder()).get());
        if (instruments) {
            const api::FrozenLayer layer =
                plugin->layer_from(telemetry::TelemetryProvider(std::make_shared<RecordingMeterProvider>(records)));
            // Stores only the OperationTelemetry taken from the plugin's layer for the recording
            // provider. Without this the operation has no instruments.
            op.layer.store_put(*layer.layer().load<OperationTelemetry>());
        }
        // Stores the service and method names that end up in the rpc.service and rpc.method
        // attributes.
        if (names) op.layer.store_put(api::orchestrator::Metadata{"GetThing", "things"});
        // Held in the fixture, so the plugins handed to invoke outlive this function.
        m_plugins = op.plugins();
        auto invocation =
            spawn(orchestrator::invoke("things", "GetThing", api::Input::make(std::string("x")), m_plugins));
        // Runs virtual time forward by run_for (10 s by default) so that delays and time-outs can
        // finish.
        advance(run_for);
        EXPECT_TRUE(invocation->done);
        return *records;
    }
    orchestrator::RuntimePlugins m_plugins;
};

// Adds the two name attributes every named record carries to the case-specific ones.
std::map<std::string, std::string> names(std::map<std::string, std::string> more) {
    more["rpc.service"] = "things";
    more["rpc.method"] = "GetThing";
    return more;
}

TEST_F(Metrics, EachCallRecordsItsAttemptsAndItsOutcome) {
    // The playback connector answers without reading the request body: no request byte moves.
    const struct {
        const char* name;
        std::function<void(TestOperation&)> setup;
        std::vector<Record> expected;
    } cases[] = {
        {"success after 2 s",
         [](TestOperation& op) { op.serve({{.status = 200, .body = "done", .delay = 2s}}); },
         {{"wrenfold.client.call.request.size", 0, names({}), true},
          {"wrenfold.client.call.response.size", 4, names({}), true},
          {"wrenfold.client.call.attempt.duration", 2, names({{"attempt", "1"}}), true},
          {"wrenfold.client.call.duration", 2, names({{"http.status_code", "200"}}), true}}},
        {"a service error on the third attempt",
         [](TestOperation& op) {
             op.serve({{.status = 500, .body = "bad", .delay = 1s}});
             op.retry->retry = {ShouldAttempt::yes(), ShouldAttempt::yes()};
         },
         {{"wrenfold.client.call.request.size", 0, names({}), true},
          {"wrenfold.client.call.response.size", 3, names({}), true},
          {"wrenfold.client.call.attempt.duration", 1, names({{"attempt", "1"}}), true},
          {"wrenfold.client.call.request.size", 0, names({}), true},
          {"wrenfold.client.call.response.size", 3, names({}), true},
          {"wrenfold.client.call.attempt.duration", 1, names({{"attempt", "2"}}), true},
          {"wrenfold.client.call.request.size", 0, names({}), true},
          {"wrenfold.client.call.response.size", 3, names({}), true},
          {"wrenfold.client.call.attempt.duration", 1, names({{"attempt", "3"}}), true},
          {"wrenfold.client.call.duration", 3, names({{"error.type", "operation"}, {"http.status_code", "500"}}),
           true}}},
        {"an attempt time-out before any response",
         [](TestOperation& op) {
             op.serve({{.delay = 10s}});
             op.time_out(std::nullopt, 3s);
         },
         {{"wrenfold.client.call.request.size", 0, names({}), true},
          {"wrenfold.client.call.duration", 3, names({{"error.type", "timeout"}}), true}}},
        {"a failing interceptor",
         [](TestOperation& op) {
             op.components.push_interceptor(
                 shared(RecordingInterceptor("Bad", op.log).failing(Hook::ModifyBeforeSigning, "no")));
         },
         {{"wrenfold.client.call.attempt.duration", 0, names({{"attempt", "1"}}), true},
          {"wrenfold.client.call.duration", 0, names({{"error.type", "other"}}), true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestOperation op(*this, false);
        c.setup(op);
        EXPECT_EQ(run_with_metrics(op), c.expected);
    }
}

TEST_F(Metrics, NothingIsRecordedAndNothingFailsWithoutNamesOrInstruments) {
    // Every combination except having both instruments and names.
    for (const auto& [instruments, names] : {std::pair{true, false}, std::pair{false, true}, std::pair{false, false}}) {
        SCOPED_TRACE(std::string(instruments ? "instruments" : "no instruments") + (names ? ", names" : ", no names"));
        TestOperation op(*this, false);
        op.serve({{.status = 200, .body = "done"}});
        const std::vector<Record> records = run_with_metrics(op, instruments, names);
        // Without names the body sizes still count, with no attributes; the durations need names.
        for (const Record& r : records) {
            EXPECT_TRUE(r.instrument.ends_with(".size")) << r.instrument;
            EXPECT_FALSE(r.with_attributes);
        }
        // Without instruments there is nothing to record into, so the list must be empty.
        if (!instruments) {
            EXPECT_TRUE(records.empty());
        }
    }
}

TEST(MetricsRuntimePlugin, NeedsAScopeAndDefaultsToTheWallClock) {
    // Building without a scope fails with the message checked below.
    auto missing = MetricsRuntimePluginBuilder().build();
    ASSERT_FALSE(missing);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(missing.error().get()),
              "Scope is required for MetricsRuntimePlugin.");
    auto plugin = MetricsRuntimePluginBuilder().with_scope("qel_config::imds_credentials").build();
    ASSERT_TRUE(plugin);
    // With no time source given, the plugin's debug text names SystemTimeSource.
    EXPECT_NE(qel_wrenfold_types::fmt::debug_string(*plugin).find("SystemTimeSource"), std::string::npos);
    EXPECT_EQ(plugin->order(), api::Order::Overrides);
    // The process-wide provider is the no-op one: the layer is there, its instruments keep nothing.
    const std::optional<api::FrozenLayer> layer = plugin->config();
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->layer().name(), "Metrics");
    EXPECT_NE(layer->layer().load<OperationTelemetry>(), nullptr);
    const api::BuilderCow components = plugin->runtime_components(api::empty_runtime_components_builder());
    std::vector<std::string> interceptors;
    for (const auto& i : components.get().interceptors()) interceptors.emplace_back(i.value.name());
    EXPECT_EQ(interceptors, (std::vector<std::string>{"MetricsInterceptor", "TelemetryBytesInterceptor"}));
    // Pins the first interceptor's stored hook mask to an exact value, so any change in the hooks
    // it implements is caught here.
    EXPECT_EQ(components.get().interceptors()[0].value.stored_hook_mask(), 0x50021u);
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
