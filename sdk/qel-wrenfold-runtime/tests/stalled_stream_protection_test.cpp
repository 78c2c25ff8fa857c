// The stalled-stream protection interceptor: which bodies it wraps for which settings, what it
// stores for the upload watch, and the errors when the sleep or the clock is missing.

#include "qel_wrenfold_runtime/client/stalled_stream_protection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qel_wrenfold_async/test_util.h"
#include "qel_wrenfold_runtime/client/http/body/minimum_throughput.h"
#include "qel_wrenfold_runtime/client/run_loop.h"
#include "retry_kit.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
using stalled_stream_protection::StalledStreamProtectionInterceptor;
using UploadThroughput = http::body::minimum_throughput::UploadThroughput;
namespace b = qel_wrenfold_types::body;

// Expected error texts, compared with display_string of each hook's error. When both sleep and
// clock are missing the table expects the sleep text from both hooks, so the sleep check is
// reached before the clock check.
const char* const NO_SLEEP = "An async sleep implementation is required when stalled stream protection is enabled";
const char* const NO_CLOCK = "A time source is required when stalled stream protection is enabled";

// A stream whose length is not known in advance.
class Unsized final : public b::FrameBody {
public:
    // Ends at once but never reports end of stream and gives an empty size hint, so the body has
    // no known length and already counts as streaming before any hook runs.
    b::Poll<b::Frame> poll_frame(b::Context&) override { return b::End{}; }
    bool is_end_stream() const override { return false; }
    b::SizeHint size_hint() const override { return {}; }
};

// Absent leaves the bag as built, Unset clears the config explicitly, and the other three store a
// config with the upload flag first, the download flag second and a 5 s duration.
enum class RequestBody { Empty, Text, Unsized };
enum class Settings { Absent, Unset, Both, UploadOnly, DownloadOnly };

SdkBody request_body(RequestBody kind) {
    switch (kind) {
    case RequestBody::Empty: return SdkBody::empty();
    case RequestBody::Text: return SdkBody::from_slice("payload");
    case RequestBody::Unsized: return SdkBody::from_frame_body(std::make_unique<Unsized>());
    }
    // Reached only for a value outside the three enumerators.
    return SdkBody::empty();
}

// What one pass through both hooks produced: each error as its display string, plus whether the
// request got logs and was wrapped, and whether the response was wrapped.
struct Hooked {
    std::optional<std::string> upload_error;
    std::optional<std::string> download_error;
    bool request_wrapped = false;
    bool logs_stored = false;
    bool response_wrapped = false;
};

// One ManualClock serves as both time source and sleep, and each is left out when its flag is
// false. The io_context only supplies an executor for OperationRunLoop and is never run, so no
// body is polled. The request hook runs first, then a 200 response with a plain text body is set
// and the response hook runs on the same bag.
Hooked through_hooks(Settings settings, RequestBody body, bool sleep, bool clock) {
    auto manual = std::make_shared<qel_wrenfold_async::test_util::ManualClock>();
    boost::asio::io_context io;
    const RuntimeComponents rc =
        components_with({}, clock ? std::optional<api::SharedTimeSource>(api::SharedTimeSource(manual)) : std::nullopt,
                        sleep ? std::optional<api::SharedAsyncSleep>(api::SharedAsyncSleep(manual)) : std::nullopt);
    auto cfg = api::ConfigBag::base();
    cfg.store_put(OperationRunLoop{io.get_executor()});
    switch (settings) {
    case Settings::Absent: break;
    case Settings::Unset: cfg.unset<api::StalledStreamProtectionConfig>(); break;
    case Settings::Both: cfg.store_put(api::StalledStreamProtectionConfig{true, true, 5s}); break;
    case Settings::UploadOnly: cfg.store_put(api::StalledStreamProtectionConfig{true, false, 5s}); break;
    case Settings::DownloadOnly: cfg.store_put(api::StalledStreamProtectionConfig{false, true, 5s}); break;
    }
    // An Unsized body already streams, so is_streaming cannot show that it was wrapped. For it,
    // wrapping is read from the stored UploadThroughput alone.
    const bool streamed_before = body == RequestBody::Unsized;
    StalledStreamProtectionInterceptor interceptor;
    api::InterceptorContext context(api::Input::make(0));
    context.set_request(HttpRequest(request_body(body)));
    Hooked out;
    if (auto r = interceptor.modify_before_transmit(context, rc, cfg); !r) {
        out.upload_error = qel_wrenfold_types::error::display_string(r.error().get());
    }
    // The request hook stores an UploadThroughput in the bag only when it wraps the upload.
    out.logs_stored = cfg.load<UploadThroughput>() != nullptr;
    out.request_wrapped = out.logs_stored && (streamed_before || context.expect_request().body().is_streaming());
    context.set_response(
        HttpResponse(*qel_wrenfold_runtime_api::http::StatusCode::try_from(200), SdkBody::from_slice("answer")));
    if (auto r = interceptor.modify_before_deserialization(context, rc, cfg); !r) {
        out.download_error = qel_wrenfold_types::error::display_string(r.error().get());
    }
    // The response body comes from from_slice and is not streaming, so streaming here means the
    // hook replaced it.
    out.response_wrapped = context.expect_response().body().is_streaming();
    return out;
}

// With the download flag off, the empty-body row gets no error even without sleep or clock, so an
// empty request body is skipped before those components are checked.
TEST(StalledStreamProtectionInterceptor, WrapsTheDirectionsItsSettingsEnable) {
    struct Case {
        const char* name;
        Settings settings;
        RequestBody body;
        bool sleep, clock;
        std::optional<std::string> upload_error, download_error;
        bool request_wrapped, response_wrapped;
    };
    const std::vector<Case> cases{
        {"no settings", Settings::Absent, RequestBody::Text, true, true, {}, {}, false, false},
        {"settings unset", Settings::Unset, RequestBody::Text, true, true, {}, {}, false, false},
        {"both directions", Settings::Both, RequestBody::Text, true, true, {}, {}, true, true},
        {"uploads only", Settings::UploadOnly, RequestBody::Text, true, true, {}, {}, true, false},
        {"downloads only", Settings::DownloadOnly, RequestBody::Text, true, true, {}, {}, false, true},
        {"empty request body, no sleep", Settings::UploadOnly, RequestBody::Empty, false, false, {}, {}, false, false},
        {"stream of unknown length", Settings::UploadOnly, RequestBody::Unsized, true, true, {}, {}, true, false},
        {"no sleep and no clock", Settings::Both, RequestBody::Text, false, false, NO_SLEEP, NO_SLEEP, false, false},
        {"no clock", Settings::Both, RequestBody::Text, true, false, NO_CLOCK, NO_CLOCK, false, false},
        {"no sleep", Settings::Both, RequestBody::Text, false, true, NO_SLEEP, NO_SLEEP, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Hooked out = through_hooks(c.settings, c.body, c.sleep, c.clock);
        EXPECT_EQ(out.upload_error, c.upload_error);
        EXPECT_EQ(out.download_error, c.download_error);
        EXPECT_EQ(out.request_wrapped, c.request_wrapped);
        // In every row the logs are stored exactly when the request is wrapped.
        EXPECT_EQ(out.logs_stored, c.request_wrapped);
        EXPECT_EQ(out.response_wrapped, c.response_wrapped);
    }
}

// Wrapping must keep the body cloneable. Running the hook again on the clone stores a new
// UploadThroughput whose logs are not the first attempt's, and the clone still reads back as the
// original bytes.
TEST(StalledStreamProtectionInterceptor, EachAttemptGetsNewLogsAndARebuildableBody) {
    auto manual = std::make_shared<qel_wrenfold_async::test_util::ManualClock>();
    const RuntimeComponents rc = components_with({}, api::SharedTimeSource(manual), api::SharedAsyncSleep(manual));
    auto cfg = api::ConfigBag::base();
    cfg.store_put(api::StalledStreamProtectionConfig{true, false, 5s});
    StalledStreamProtectionInterceptor interceptor;
    api::InterceptorContext context(api::Input::make(0));
    context.set_request(HttpRequest(SdkBody::from_slice("payload")));
    ASSERT_TRUE(interceptor.modify_before_transmit(context, rc, cfg));
    const UploadThroughput first = *cfg.load<UploadThroughput>();
    std::optional<SdkBody> again = context.expect_request().body().try_clone();
    ASSERT_TRUE(again) << "wrapping lost the body's rebuild";
    context.expect_request_mut().set_body(std::move(*again));
    ASSERT_TRUE(interceptor.modify_before_transmit(context, rc, cfg));
    EXPECT_FALSE(cfg.load<UploadThroughput>()->same_logs(first));
    EXPECT_EQ(context.expect_request().body().bytes()->as_text(), "payload");
}

// Checks the literal mask and that the name and the debug form both give the type name.
TEST(StalledStreamProtectionInterceptor, NamesTheTwoHooksItImplements) {
    const StalledStreamProtectionInterceptor interceptor;
    EXPECT_EQ(interceptor.hook_mask(), 0x1200u);
    EXPECT_EQ(interceptor.name(), "StalledStreamProtectionInterceptor");
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(interceptor), "StalledStreamProtectionInterceptor");
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
