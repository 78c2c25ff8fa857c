/*
 * Tests `ConnectionPoisoningInterceptor`. `modify_before_transmit` places a
 * `CaptureWrenfoldConnection` cell in the request's extensions, which `report_connection`, playing
 * the HTTP client, fills with connection metadata whose poison function sets an atomic flag.
 * `read_after_deserialization` then runs the retry classifiers and poisons the connection only for
 * a plain transient verdict while reconnecting is on. `run_attempt` drives both hooks for one
 * attempt and returns whether poisoning happened, together with the interceptor's log lines.
 */
#include "qel_wrenfold_runtime/client/http/connection_poisoning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "retry_kit.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
using http::connection_poisoning::ConnectionPoisoningInterceptor;
using qel_wrenfold_runtime_api::client::connection::CaptureWrenfoldConnection;
using qel_wrenfold_types::error::RetryErrorKind;
using qel_wrenfold_types::retry::ReconnectMode;
using qel_wrenfold_types::retry::RetrySpec;
using qel_wrenfold_types::retry::RetrySpecVersion;
namespace tracing = qel_wrenfold_types::tracing;

// A transient verdict carrying a server-given delay.
class PacedTransient final : public api::RetryClassifier {
public:
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("PacedTransient");
    }
    RetryAction classify_retry(const api::InterceptorContext&) const override {
        // A transient kind paired with a 2 s delay. The test cases expect a verdict that carries a
        // delay not to poison the connection.
        return RetryAction::retry_indicated({RetryErrorKind::TransientError, 2s});
    }
    std::string_view name() const override { return "Paced"; }
    // Priority 50, so the runner asks this after the transient classifier and its verdict, which
    // carries a delay, is the final one.
    api::RetryClassifierPriority priority() const override { return api::RetryClassifierPriority::other(50); }
};

api::SharedRetryClassifier transient() {
    return api::SharedRetryClassifier::make(retries::classifiers::TransientErrorClassifier{});
}
api::SharedRetryClassifier status() {
    return api::SharedRetryClassifier::make(retries::classifiers::HttpStatusCodeClassifier());
}
api::SharedRetryClassifier codes() { return api::SharedRetryClassifier::make(CodeClassifier{}); }

// The HTTP client's side: it finds the request's cell and reports a connection whose poisoning sets `flag`.
std::shared_ptr<std::atomic<bool>> report_connection(const HttpRequest& request) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // If the cell is missing, the expectation fails and the caller gets an unset flag instead of a
    // dereferenced null.
    const auto* cell = request.extensions().extensions_1x.get<CaptureWrenfoldConnection>();
    EXPECT_NE(cell, nullptr);
    if (cell == nullptr) return flag;
    CaptureWrenfoldConnection shared = *cell;  // copies share the cell
    // The retriever and the poison function each hold a copy of `flag`, so it stays alive after
    // this function returns and the caller can read whether poisoning happened.
    shared.set_connection_retriever([flag] {
        return std::optional(qel_wrenfold_types::connection::ConnectionMetadataBuilder()
                                 .is_proxied(false)
                                 .poison_fn([flag] { *flag = true; })
                                 .build());
    });
    return flag;
}

struct Outcome {
    bool poisoned = false;
    std::vector<std::string> lines;  // debug and error lines of the interceptor, in order
};

// One attempt through the interceptor's two hooks; `respond` fills in the attempt's outcome.
Outcome run_attempt(std::vector<api::SharedRetryClassifier> classifiers, std::optional<RetryConfig> config,
                    const std::function<void(api::InterceptorContext&)>& respond,
                    bool client_reports_connection = true) {
    // Debug level, so the interceptor's debug lines are captured as well as its errors.
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scoped(capture);
    const RuntimeComponents rc = components_with(std::move(classifiers));
    auto cfg = api::ConfigBag::base();
    // Without a config the bag holds no `RetryConfig`. The "no retry settings" case still poisons,
    // so the interceptor reconnects by default.
    if (config) cfg.store_put(*config);
    api::InterceptorContext context(api::Input::make(std::string("in")));
    context.set_request(HttpRequest(SdkBody::empty()));
    ConnectionPoisoningInterceptor interceptor;
    // The cell has to exist before the simulated client reports a connection into it.
    EXPECT_TRUE(interceptor.modify_before_transmit(context, rc, cfg));

    EXPECT_NE(context.request()->extensions().extensions_02x.get<CaptureWrenfoldConnection>(), nullptr);
    // When the client does not report, the flag is never connected to a connection and stays
    // false.
    auto poisoned =
        client_reports_connection ? report_connection(*context.request()) : std::make_shared<std::atomic<bool>>(false);
    respond(context);
    // The hook still returns success when it can't find a connection to mark.
    EXPECT_TRUE(interceptor.read_after_deserialization(context, rc, cfg));

    Outcome out;
    out.poisoned = poisoned->load();
    // Only lines from the poisoning module count; other modules' events are dropped.
    for (const auto& e : capture->events()) {
        if (e.target == "qel_wrenfold_runtime::client::http::connection_poisoning") out.lines.push_back(e.message);
    }
    return out;
}

// A connector time-out with no response, which the transient classifier calls transient.
void broken_connection(api::InterceptorContext& c) {
    c.set_output_or_error(tl::unexpected(api::OrchestratorError::connector(
        qel_wrenfold_types::result::ConnectorError::timeout(BoxError::from_message("timed out")))));
}
// Returns a responder that sets both a response with `status` and a service error carrying `code`,
// so that status-based and code-based classifiers can both give a verdict.
std::function<void(api::InterceptorContext&)> service_error(std::uint16_t status, std::string code) {
    return [status, code](api::InterceptorContext& c) {
        c.set_response(HttpResponse(*qel_wrenfold_runtime_api::http::StatusCode::try_from(status), SdkBody::empty()));
        c.set_output_or_error(tl::unexpected(api::OrchestratorError::operation(
            qel_wrenfold_types::type_erasure::TypeErasedError::make(TestServiceError(code)))));
    };
}
void success(api::InterceptorContext& c) {
    c.set_response(HttpResponse(*qel_wrenfold_runtime_api::http::StatusCode::try_from(200), SdkBody::empty()));
    c.set_output_or_error(api::Output::make(std::string("ok")));
}

// The two debug lines logged when a connection is marked for closure.
const std::vector<std::string> MARKED{"received a transient error, marking the connection for closure...",
                                      "the connection was marked for closure"};

// Poisoning needs a plain transient final verdict, reconnect mode and a retry spec other than
// `V2_1`. A throttling or server-error verdict, a verdict with a delay, or a success leaves the
// connection alone and logs nothing.
TEST(ConnectionPoisoning, OnlyAPlainTransientVerdictPoisonsAndOnlyWhenReconnectingIsOn) {
    RetryConfig reuse = retry_config(3);
    reuse.reconnect_mode = ReconnectMode::ReuseAllConnections;
    RetryConfig v21 = retry_config(3);
    // Spec version `V2_1` turns poisoning off even though the reconnect mode is unchanged.
    v21.retry_spec = RetrySpec{RetrySpecVersion::V2_1, 50ms, std::nullopt};
    struct Case {
        const char* name;
        std::vector<api::SharedRetryClassifier> classifiers;
        std::optional<RetryConfig> config;
        std::function<void(api::InterceptorContext&)> respond;
        bool poisoned;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"connector time-out, no retry settings", {transient()}, std::nullopt, broken_connection, true, MARKED},
        {"connector time-out, reconnect mode", {transient()}, retry_config(3), broken_connection, true, MARKED},
        {"connector time-out, reuse mode", {transient()}, reuse, broken_connection, false, {}},
        {"connector time-out, retry version V2_1", {transient()}, v21, broken_connection, false, {}},
        {"503 judged by the status classifier alone",
         {status(), transient()},
         retry_config(3),
         service_error(503, "unavailable"),
         true,
         MARKED},
        {"503 whose combined verdict is throttling",
         {status(), codes()},
         retry_config(3),
         service_error(503, "throttled"),
         false,
         {}},
        {"503 whose combined verdict is a server error",
         {status(), codes()},
         retry_config(3),
         service_error(503, "server"),
         false,
         {}},
        {"transient with a server-given delay",
         {transient(), api::SharedRetryClassifier::make(PacedTransient{})},
         retry_config(3),
         broken_connection,
         false,
         {}},
        {"success", {status(), transient()}, retry_config(3), success, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = run_attempt(c.classifiers, c.config, c.respond);
        EXPECT_EQ(out.poisoned, c.poisoned);
        EXPECT_EQ(out.lines, c.lines);
    }
}

TEST(ConnectionPoisoning, AClientThatNeverReportsItsConnectionOnlyCostsAnErrorLine) {
    // Passing `false` means the client never fills the cell. The interceptor logs that it is about
    // to mark the connection, then an error line instead of the second debug line.
    const Outcome out = run_attempt({transient()}, retry_config(3), broken_connection, false);
    EXPECT_FALSE(out.poisoned);
    EXPECT_EQ(out.lines,
              (std::vector<std::string>{"received a transient error, marking the connection for closure...",
                                        "unable to mark the connection for closure because no connection was found! "
                                        "The underlying HTTP connector never set a connection."}));
}

// Each `modify_before_transmit` gives the new request a fresh cell, so only the connection
// reported for the latest attempt is poisoned and the first attempt's connection stays untouched.
TEST(ConnectionPoisoning, EachAttemptReadsItsOwnCell) {
    const RuntimeComponents rc = components_with({transient()});
    auto cfg = api::ConfigBag::base();
    api::InterceptorContext context(api::Input::make(std::string("in")));
    context.set_request(HttpRequest(SdkBody::empty()));
    ConnectionPoisoningInterceptor interceptor;
    ASSERT_TRUE(interceptor.modify_before_transmit(context, rc, cfg));
    auto first = report_connection(*context.request());
    // The retry's request gets a fresh cell, which its connection fills.
    context.set_request(HttpRequest(SdkBody::empty()));
    ASSERT_TRUE(interceptor.modify_before_transmit(context, rc, cfg));
    auto second = report_connection(*context.request());
    broken_connection(context);
    ASSERT_TRUE(interceptor.read_after_deserialization(context, rc, cfg));
    EXPECT_FALSE(first->load());
    EXPECT_TRUE(second->load());
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
