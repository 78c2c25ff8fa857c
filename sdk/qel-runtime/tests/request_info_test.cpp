// The request-info and clock-skew interceptors on one operation's bag, on virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "fakes.h"
#include "qel_runtime/request_info.h"
#include "qel_wrenfold_async/test_util.h"
#include "qel_wrenfold_runtime/client/orchestrator.h"
#include "qel_wrenfold_types/body.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/timeout.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_runtime {
namespace {

using namespace std::chrono_literals;
namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_async::test_util::ManualClock;
using qel_wrenfold_runtime::client::orchestrator::RequestAttempts;
using request_info::RequestInfoInterceptor;
using service_clock_skew::ServiceClockSkew;
using service_clock_skew::ServiceClockSkewInterceptor;
namespace tracing = qel_wrenfold_types::tracing;

// 2026-01-01T00:00:00Z plus half a second, so that dropping the fraction shows.
const auto START = qel_wrenfold_async::SystemTime(std::chrono::seconds(1767225600)) + 500ms;

// Holds one operation's state across calls. The clock, the bag and the interceptor context
// persist, so a skew stored by receive is visible to a later transmit on the same object.
struct Operation {
    // Shared with every RuntimeComponents that components() builds, so advancing it moves the time
    // that both interceptors read.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(START);
    api::ConfigBag cfg = api::ConfigBag::base();
    api::InterceptorContext context{api::Input::make(std::string("input"))};

    // Rebuilt from the complete test builder on each call. Passing false leaves the time source
    // unset, which is what makes both hooks fail in WithoutATimeSourceBothHooksFail.
    api::RuntimeComponents components(bool with_time_source = true) const {
        auto builder = api::testing::complete_builder();
        if (with_time_source) builder.set_time_source(api::SharedTimeSource(clock));
        return *std::move(builder).build();
    }
    // Pushes one "client" layer. A setting passed as nullopt stores no config at all, which is how
    // the tests get a header without `max=` or without `ttl=`.
    void settings(std::optional<api::Duration> read_timeout, std::optional<std::uint32_t> max_attempts) {
        qel_wrenfold_types::config_bag::Layer layer("client");
        if (read_timeout) {
            qel_wrenfold_types::timeout::TimeoutConfig timeouts;
            timeouts.read_timeout = qel_wrenfold_types::timeout::TimeoutSetting::set(*read_timeout);
            layer.store_put(timeouts);
        }
        if (max_attempts) {
            qel_wrenfold_types::retry::RetryConfig retry;
            retry.max_attempts = *max_attempts;
            layer.store_put(retry);
        }
        cfg.push_layer(std::move(layer));
    }
    // The request-info header one attempt carries.
    std::string transmit(std::uint32_t attempt) {
        // The interceptor reads the attempt number from interceptor state, and each call
        // overwrites what the previous transmit stored.
        cfg.interceptor_state().store_put(RequestAttempts{attempt});
        // Each attempt gets a fresh empty request, so the header checked is only the one this call
        // wrote.
        context.set_request(api::HttpRequest(qel_wrenfold_types::body::SdkBody::empty()));
        RequestInfoInterceptor interceptor;
        EXPECT_TRUE(interceptor.modify_before_transmit(context, components(), cfg));
        // Yields "(none)" when no header was written, so a failing comparison prints a readable
        // value instead of aborting.
        return std::string(context.request()->headers().get("zorv-sdk-request").value_or("(none)"));
    }
    // Installs a 503 response, adding a `date` header only when one is given, then runs the skew
    // interceptor, which writes ServiceClockSkew into cfg.
    void receive(std::optional<std::string> date) {
        api::HttpResponse response(*qel_wrenfold_runtime_api::http::StatusCode::try_from(503),
                                   qel_wrenfold_types::body::SdkBody::empty());
        if (date) response.headers_mut().insert("date", *date);
        context.set_response(std::move(response));
        ServiceClockSkewInterceptor interceptor;
        EXPECT_TRUE(interceptor.modify_before_deserialization(context, components(), cfg));
    }
};

TEST(RequestInfo, TheFirstAttemptCarriesAttemptAndMaxButNoTtl) {
    Operation op;
    op.settings(10s, 3);
    EXPECT_EQ(op.transmit(1), "attempt=1; max=3");
}

TEST(RequestInfo, ASkewLearnedFromADateHeaderSetsTheTtlOfTheRetry) {
    Operation op;
    op.settings(10s, 3);
    EXPECT_EQ(op.transmit(1), "attempt=1; max=3");
    // The service's clock runs 30 seconds ahead of ours.
    op.receive("Thu, 01 Jan 2026 00:00:30 GMT");
    // load returns null when no skew has been stored, hence the ASSERT before dereferencing.
    const auto* skew = op.cfg.load<ServiceClockSkew>();
    ASSERT_NE(skew, nullptr);
    // The service date is 30 s past midnight and our clock reads 0.5 s past midnight, so the skew
    // is 30 − 0.5 = 29.5 s.
    EXPECT_EQ(skew->inner, 29500ms);
    // After the advance our clock reads 2.5 s past midnight. Then 2.5 + 10 + 29.5 = 42 s gives the
    // ttl below, and the configured max=3 still appears.
    op.clock->advance(2s);
    // Sent at 00:00:02.5: plus the 10 s read time-out and the skew, fraction dropped.
    EXPECT_EQ(op.transmit(2), "ttl=20260101T000042Z; attempt=2; max=3");
}

TEST(RequestInfo, AServiceBehindUsStoresZeroAndAResponseWithoutDateChangesNothing) {
    Operation op;
    op.settings(10s, std::nullopt);
    // 60 s − 0.5 s gives a 59.5 s skew.
    op.receive("Thu, 01 Jan 2026 00:01:00 GMT");
    ASSERT_EQ(op.cfg.load<ServiceClockSkew>()->inner, 59500ms);

    // A date one minute before midnight would give a negative skew. It is stored as zero and
    // replaces the earlier 59.5 s rather than being ignored.
    op.receive("Wed, 31 Dec 2025 23:59:00 GMT");
    EXPECT_EQ(op.cfg.load<ServiceClockSkew>()->inner, 0ns);
    // ttl = 0.5 + 10 + 0 = 10.5 s, truncated to 10. With no max_attempts configured, the `max=`
    // part is left out.
    EXPECT_EQ(op.transmit(2), "ttl=20260101T000010Z; attempt=2");

    auto captured = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scope(captured);
    // A known skew is planted so the two failing receives below can be seen to leave it unchanged.
    op.cfg.interceptor_state().store_put(ServiceClockSkew{5s});
    op.receive(std::nullopt);
    op.receive("yesterday");
    EXPECT_EQ(op.cfg.load<ServiceClockSkew>()->inner, 5s);
    // A missing header and an unparseable date each emit exactly one trace-level event. Only the
    // first message is checked whole; the second is checked by its prefix.
    const auto events = captured->events_at(tracing::Level::Trace);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, "qel_runtime::service_clock_skew");
    EXPECT_EQ(events[0].message,
              "failed to calculate clock skew of service from response: Response from server does not include a "
              "`date` header. Ignoring this error...");
    EXPECT_EQ(events[1].message.rfind("failed to calculate clock skew of service from response: ", 0), 0u);
}

TEST(RequestInfo, WithoutSettingsTheHeaderIsAttemptZeroAndReplacesAnEarlierOne) {
    Operation op;
    op.context.set_request(api::HttpRequest(qel_wrenfold_types::body::SdkBody::empty()));
    // Appended before the interceptor runs. get_all afterwards shows the stale value was replaced,
    // not kept alongside.
    op.context.request_mut()->headers_mut().append("zorv-sdk-request", "stale");
    RequestInfoInterceptor interceptor;
    // With no settings layer and no RequestAttempts stored, the header reduces to attempt=0, with
    // neither ttl nor max.
    ASSERT_TRUE(interceptor.modify_before_transmit(op.context, op.components(), op.cfg));
    EXPECT_EQ(op.context.request()->headers().get_all("zorv-sdk-request"), std::vector<std::string_view>{"attempt=0"});
}

TEST(RequestInfo, WithoutATimeSourceBothHooksFail) {
    Operation op;
    op.settings(10s, 3);
    op.context.set_request(api::HttpRequest(qel_wrenfold_types::body::SdkBody::empty()));
    RequestInfoInterceptor info;
    // Without a time source the request hook returns an error and adds no header to the request.
    auto sent = info.modify_before_transmit(op.context, op.components(false), op.cfg);
    ASSERT_FALSE(sent);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(sent.error().get()), "A timesource must be provided");
    EXPECT_FALSE(op.context.request()->headers().contains("zorv-sdk-request"));

    op.context.set_response(api::HttpResponse(*qel_wrenfold_runtime_api::http::StatusCode::try_from(200),
                                              qel_wrenfold_types::body::SdkBody::empty()));
    ServiceClockSkewInterceptor skew;
    // The skew hook fails too, with its own text, even on a 200 response that carries no date.
    auto received = skew.modify_before_deserialization(op.context, op.components(false), op.cfg);
    ASSERT_FALSE(received);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(received.error().get()),
              "a time source is required (service clock skew)");
}

TEST(RequestInfo, NamesAndHookMasks) {
    EXPECT_EQ(RequestInfoInterceptor().name(), "RequestInfoInterceptor");
    // The masks are compared as raw numbers; the ServiceClockSkew debug text shows the wrapped
    // duration as plain seconds.
    EXPECT_EQ(RequestInfoInterceptor().hook_mask(), 512u);
    EXPECT_EQ(ServiceClockSkewInterceptor().name(), "ServiceClockSkewInterceptor");
    EXPECT_EQ(ServiceClockSkewInterceptor().hook_mask(), 4096u);
    EXPECT_EQ(fmt::debug_string(ServiceClockSkew{1s}), "ServiceClockSkew { inner: 1s }");
}

}  // namespace
}  // namespace qel_runtime
