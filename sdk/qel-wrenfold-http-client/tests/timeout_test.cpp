/*
 * Tests the connect timeout and the error classifier. A connector trusting a test root is built
 * directly or through a scripted proxy, and `attempt` drives `connect_with_timeout` on a blocking
 * run loop. It then reduces the result to display text and a `ConnectorError::Kind`. The remaining
 * cases check the text of `HttpTimeoutError`, and which kind each error chain maps to and when a
 * warning is logged.
 */
#include "qel_wrenfold_http_client/timeout.h"

#include <gtest/gtest.h>

#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_http_client/http1.h"
#include "qel_wrenfold_http_client/http2.h"
#include "qel_wrenfold_types/body.h"
#include "qel_wrenfold_types/tracing.h"
#include "scripted_proxy.h"
#include "tls_test_kit.h"

namespace qel_wrenfold_http_client::timeout {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_async::rt::block_on;
using qel_wrenfold_async::rt::sleep::default_async_sleep;
using qel_wrenfold_types::error::display_string;
using qel_wrenfold_types::result::ConnectorError;
using Kind = ConnectorError::Kind;

// A function-local static, so the root key and certificate are made once and shared by every test
// in this file.
test::TestPki& pki() {
    static test::TestPki instance(test::KeyType::EcP256, "Timeout Test Root");
    return instance;
}

connect::HttpsProxyConnector connector(std::optional<proxy::ProxyConfig> proxy_config) {
    tls::TlsSettings settings;
    // With native roots off, only the test root is trusted, so results do not depend on the
    // machine's trust store.
    settings.native_roots_enabled = false;
    settings.custom_pem_certificates.push_back(pki().root_pem());
    return std::move(*connect::build_connector(settings, proxy_config));
}

// Connects and classifies a failure, on one run loop; "connected" on success.
struct Attempt {
    std::string text;
    std::optional<Kind> kind;
};

// An empty `limit` gives an empty `setting`, which makes an untimed connect; a value gives a timer
// on the default sleep.
Attempt attempt(const connect::HttpsProxyConnector& c, const std::string& uri, std::optional<Duration> limit) {
    const boost::urls::url destination(uri);
    std::optional<TimeoutSetting> setting;
    if (limit) setting = TimeoutSetting{default_async_sleep(), *limit};
    // The coroutine takes its inputs as parameters rather than captures: parameters are moved or
    // copied into the coroutine frame, and `c` is a reference that stays valid because `block_on`
    // returns before `attempt` does.
    return block_on([](const connect::HttpsProxyConnector& c, boost::urls::url destination,
                       std::optional<TimeoutSetting> setting) -> qel_wrenfold_async::Task<Attempt> {
        auto connected = co_await connect_with_timeout(c, destination, setting);
        if (connected) co_return Attempt{"connected", std::nullopt};
        // Only failures are classified; success is the fixed text "connected", with no kind.
        auto classified = classify_error(std::move(connected.error()));
        const auto text = qel_wrenfold_types::error::ErrorChainDisplay(classified).to_string();
        co_return Attempt{text, classified.kind()};
    }(c, destination, setting));
}

TEST(HttpTimeoutError, DisplayAndSource) {
    struct Case {
        std::string_view kind;
        Duration duration;
        const char* text;
    };
    // Durations shown in whole seconds, in fractions of a second (3100ms as 3.1s), and below one
    // second in ms.
    const Case cases[] = {
        {HTTP_READ, 1s, "HTTP read timeout occurred after 1s"},
        {HTTP_CONNECT, 3100ms, "HTTP connect timeout occurred after 3.1s"},
        {HTTP_READ, 500ms, "HTTP read timeout occurred after 500ms"},
    };
    for (const auto& c : cases) {
        HttpTimeoutError error(c.kind, c.duration);
        EXPECT_EQ(display_string(error), c.text);
        ASSERT_NE(error.source(), nullptr);
        // The source must be a `TimedOutError`, which is what lets the classifier below report
        // `Kind::Timeout` for a wrapped timeout.
        EXPECT_NE(dynamic_cast<const TimedOutError*>(error.source()), nullptr);
    }
}

TEST(ConnectTimeout, ASlowProxyTunnelTimesOutAndClassifiesAsTimeout) {
    // The proxy waits 600 ms before answering CONNECT, far beyond the 150 ms limit.
    test::ScriptedProxy proxy({.hold_ms = 600, .reply = {"HTTP/1.1 200 OK\r\n\r\n"}, .relay_port = 0});
    auto c = connector(proxy::ProxyConfig::all(boost::urls::url("http://127.0.0.1:" + std::to_string(proxy.port()))));
    const auto started = std::chrono::steady_clock::now();
    auto result = attempt(c, "https://svc.test/", 150ms);
    // Under 550 ms shows the timer ended the attempt, instead of the proxy's late reply ending it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 550ms);
    EXPECT_EQ(result.kind, Kind::Timeout) << result.text;
    EXPECT_NE(result.text.find("connection failed: HTTP connect timeout occurred after 150ms: timed out"),
              std::string::npos)
        << result.text;
}

TEST(ConnectTimeout, FastConnectsAndFailuresPassThrough) {
    test::TlsServer server([] {
        test::TlsServerOptions options;
        options.identity = pki().issue({"localhost"});
        return options;
    }());
    auto c = connector(std::nullopt);
    const auto uri = "https://localhost:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(attempt(c, uri, 300ms).text, "connected");
    EXPECT_EQ(attempt(c, uri, std::nullopt).text, "connected");

    // Port 1 on localhost is expected to refuse; both the timed and the untimed path must report
    // it as I/O, not as a timeout.
    auto refused = attempt(c, "https://localhost:1/", 300ms);
    EXPECT_EQ(refused.kind, Kind::Io) << refused.text;
    auto refused_untimed = attempt(c, "https://localhost:1/", std::nullopt);
    EXPECT_EQ(refused_untimed.kind, Kind::Io) << refused_untimed.text;

    test::ScriptedProxy proxy(
        {.hold_ms = 0, .reply = {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, .relay_port = 0});
    auto via_proxy =
        connector(proxy::ProxyConfig::all(boost::urls::url("http://127.0.0.1:" + std::to_string(proxy.port()))));
    // The proxy answers 407 at once, so the failure is the tunnel's own and arrives well inside
    // the 300 ms limit.
    auto tunnel = attempt(via_proxy, "https://svc.test/", 300ms);
    EXPECT_EQ(tunnel.kind, Kind::Io);
    EXPECT_NE(tunnel.text.find("CONNECT tunnel failed: tunnel error: proxy authorization required"), std::string::npos)
        << tunnel.text;
}

TEST(Classification, FirstMatchingRuleWins) {
    EXPECT_EQ(classify_error(BoxError(TimedOutError{})).kind(), Kind::Timeout);
    // A timeout wrapped in `ConnectFailed` still classifies as Timeout, ahead of the Io that
    // `ConnectFailed` alone gives (line below).
    EXPECT_EQ(classify_error(BoxError(ConnectFailed(BoxError(HttpTimeoutError(HTTP_CONNECT, 1s))))).kind(),
              Kind::Timeout);
    auto user = classify_error(BoxError(ConnectorError::user(BoxError::from_message("bad request"))));
    EXPECT_EQ(user.kind(), Kind::User);
    EXPECT_EQ(classify_error(BoxError(ConnectFailed(BoxError::from_message("refused")))).kind(), Kind::Io);
    auto other = classify_error(BoxError::from_message("something else"));
    EXPECT_EQ(other.kind(), Kind::Other);
    // `as_other` returns the retry hint only for Other; here it is present but empty, so no retry
    // kind is suggested.
    ASSERT_TRUE(other.as_other());
    EXPECT_FALSE(*other.as_other());
}

// Both HTTP versions' errors are the protocol layer: the first one in the chain decides, and only
// the unrecognised ones log the warning.
TEST(Classification, ProtocolLayerOfBothVersions) {
    using http1::Http1Error;
    using http2::Http2Error;
    using qel_wrenfold_types::error::RetryErrorKind;
    using Retry = std::optional<std::optional<RetryErrorKind>>;
    // `Retry` is doubly optional: outer empty means the kind is not Other, inner empty means Other
    // with no retry hint.
    const Retry none = std::optional<RetryErrorKind>{};
    const Retry transient = std::optional<RetryErrorKind>(RetryErrorKind::TransientError);
    struct Case {
        const char* name;
        BoxError error;
        Kind kind;
        Retry other;
        std::size_t warnings;
    };
    Case cases[] = {
        {"h1 user", BoxError(Http1Error(Http1Error::Kind::User, "x")), Kind::User, std::nullopt, 0},
        {"h1 io", BoxError(Http1Error(Http1Error::Kind::Io, "x")), Kind::Io, std::nullopt, 0},
        {"h1 incomplete", BoxError(Http1Error(Http1Error::Kind::IncompleteMessage, {})), Kind::Other, transient, 0},
        {"h1 parse", BoxError(Http1Error(Http1Error::Kind::Parse, "x")), Kind::Other, none, 1},
        {"h2 user", BoxError(Http2Error(Http2Error::Kind::User, "x")), Kind::User, std::nullopt, 0},
        {"h2 canceled", BoxError(Http2Error(Http2Error::Kind::Canceled, {})), Kind::Io, std::nullopt, 0},
        {"h2 closed", BoxError(Http2Error(Http2Error::Kind::ConnectionClosed, {})), Kind::Io, std::nullopt, 0},
        {"h2 io", BoxError(Http2Error(Http2Error::Kind::Io, "x")), Kind::Io, std::nullopt, 0},
        {"h2 incomplete", BoxError(Http2Error(Http2Error::Kind::IncompleteMessage, {})), Kind::Other, transient, 0},
        {"h2 goaway", BoxError(Http2Error(Http2Error::Kind::GoAway, {}, 0x2)), Kind::Io, std::nullopt, 0},
        {"h2 refused", BoxError(Http2Error(Http2Error::Kind::Reset, {}, http2::REFUSED_STREAM)), Kind::Io, std::nullopt,
         0},
        {"h2 other reset", BoxError(Http2Error(Http2Error::Kind::Reset, {}, 0x8)), Kind::Other, none, 1},
        {"h2 protocol", BoxError(Http2Error(Http2Error::Kind::Protocol, "x")), Kind::Other, none, 1},
        {"h2 under a body error",
         BoxError(qel_wrenfold_types::body::ByteStreamError::streaming(
             BoxError(Http2Error(Http2Error::Kind::IncompleteMessage, {})))),
         Kind::Other, transient, 0},
        {"protocol layer before the pool", BoxError(ConnectFailed(BoxError(Http2Error(Http2Error::Kind::User, "x")))),
         Kind::User, std::nullopt, 0},
    };
    // `c.error` is moved out, so `cases` is not const; each case gets a fresh subscriber at Warn
    // level, so the count covers only that case.
    for (auto& c : cases) {
        namespace tracing = qel_wrenfold_types::tracing;
        auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
        tracing::ScopedSubscriber scoped(capture);
        auto classified = classify_error(std::move(c.error));
        EXPECT_EQ(classified.kind(), c.kind) << c.name;
        EXPECT_EQ(classified.as_other(), c.other) << c.name;
        // Only the cases with an unrecognised protocol error (h1 parse, an unlisted h2 reset code,
        // h2 protocol) expect one warning.
        EXPECT_EQ(capture->count_containing("not recognized"), c.warnings) << c.name;
    }
}

}  // namespace
}  // namespace qel_wrenfold_http_client::timeout
