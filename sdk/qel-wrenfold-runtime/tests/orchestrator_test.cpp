/*
 * Drives orchestrator::invoke through TestOperation on virtual time and checks what the caller and
 * the hooks see. A recording interceptor logs each hook into op.log, and expectations are built by
 * joining hook-name lists and prefixing each with "I:". Scenario tables run setups covering
 * success, failed and retried attempts, attempt and operation time-outs, and each failure point
 * mapped to its error variant and text. Other tests cover initial delays and stored attempt
 * numbers, connector time-out settings, quota back-off with send permission, in-memory and
 * one-shot request bodies, and stopping before transmit with the signed request.
 */
#include "qel_wrenfold_runtime/client/orchestrator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "qel_wrenfold_runtime/client/timeout.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
namespace result = qel_wrenfold_types::result;
namespace tracing = qel_wrenfold_types::tracing;
using qel_wrenfold_types::timeout::TimeoutConfig;
using qel_wrenfold_types::timeout::TimeoutSetting;

using Hooks = std::vector<std::string>;

// Matches the recording interceptor's log entries, e.g. "read_after_attempt" becomes
// "I:read_after_attempt".
Hooks prefixed(const Hooks& hooks) {
    Hooks out;
    for (const auto& h : hooks) out.push_back("I:" + h);
    return out;
}

// Run once per operation, before any attempt.
const Hooks BEFORE_LOOP{"read_before_execution", "modify_before_serialization", "read_before_serialization",
                        "read_after_serialization", "modify_before_retry_loop"};
// Run in each attempt up to sending; a failed or timed-out transmit ends the attempt's log here.
const Hooks UNTIL_TRANSMIT{"read_before_attempt", "modify_before_signing",  "read_before_signing",
                           "read_after_signing",  "modify_before_transmit", "read_before_transmit"};
const Hooks AFTER_TRANSMIT{"read_after_transmit", "modify_before_deserialization", "read_before_deserialization",
                           "read_after_deserialization"};
const Hooks ATTEMPT_END{"modify_before_attempt_completion", "read_after_attempt"};
const Hooks COMPLETION{"modify_before_completion", "read_after_execution"};
// One attempt that got a response and ran every hook through read_after_attempt.
const Hooks FULL_ATTEMPT = UNTIL_TRANSMIT + AFTER_TRANSMIT + ATTEMPT_END;

// The display texts of the error and its causes, joined by ": ".
std::string chain(const qel_wrenfold_types::error::Error& error) {
    // E.g. a timed-out attempt gives "request has timed out: operation attempt timeout (single
    // attempt) occurred after 500ms".
    std::string text = qel_wrenfold_types::error::display_string(error);
    for (const auto* cause = error.source(); cause != nullptr; cause = cause->source()) {
        text += ": " + qel_wrenfold_types::error::display_string(*cause);
    }
    return text;
}

class Orchestrator : public ::testing::Test, public LoopOnVirtualTime {
protected:
    // Replaces m_plugins with this operation's plugins on every call and invokes service "svc",
    // operation "Op".
    std::shared_ptr<Finished<Invocation>> start(TestOperation& op, std::string input = "op") {
        m_plugins = op.plugins();
        return spawn(orchestrator::invoke("svc", "Op", api::Input::make(std::move(input)), m_plugins));
    }
    orchestrator::RuntimePlugins m_plugins;
};

// run_for bounds the virtual time a case may take; finished_at is the elapsed time from start to
// done, measured in 100 ms steps.
struct OrderCase {
    const char* name;
    std::function<void(TestOperation&)> setup;
    Duration run_for;
    Hooks expected;
    bool succeeds;
    Duration finished_at;
};

TEST_F(Orchestrator, HookOrderPerScenario) {
    const std::vector<OrderCase> cases{
        {"success", [](TestOperation&) {}, 0s, prefixed(BEFORE_LOOP + FULL_ATTEMPT + COMPLETION), true, 0s},
        {"failed attempt", [](TestOperation& op) { op.serve({{.connector_error = true}}); }, 0s,
         prefixed(BEFORE_LOOP + UNTIL_TRANSMIT + ATTEMPT_END + COMPLETION), false, 0s},
        {"retried after a delay",
         [](TestOperation& op) {
             op.serve({{.status = 503, .body = "busy"}, {.status = 200}});
             op.retry->retry.push_back(api::ShouldAttempt::yes_after_delay(3s));
         },
         10s, prefixed(BEFORE_LOOP + FULL_ATTEMPT + FULL_ATTEMPT + COMPLETION), true, 3s},
        {"attempt time-outs",
         [](TestOperation& op) {
             op.serve({{.delay = 2s}});
             op.retry->retry.push_back(api::ShouldAttempt::yes());
             op.time_out(std::nullopt, 500ms);
         },
         10s, prefixed(BEFORE_LOOP + UNTIL_TRANSMIT + UNTIL_TRANSMIT + COMPLETION), false, 1s},
        {"operation time-out",
         [](TestOperation& op) {
             op.serve({{.delay = 2s}});
             op.time_out(1s, std::nullopt);
         },
         10s, prefixed(BEFORE_LOOP + UNTIL_TRANSMIT), false, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestOperation op(*this);
        c.setup(op);
        const Duration started = elapsed();
        auto outcome = start(op);
        Duration finished_at = -1s;
        // Step 0 checks without advancing, so a case done at once records 0 s; later steps advance
        // 100 ms each until done or past run_for.
        for (Duration step = 0s; !outcome->done && step <= c.run_for; step += 100ms) {
            if (step > 0s) advance(100ms);
            if (outcome->done) finished_at = elapsed() - started;
        }
        // A case already done at spawn never enters the loop; it gets the elapsed time since
        // start, which is 0.
        if (outcome->done && finished_at < 0s) finished_at = elapsed() - started;
        ASSERT_TRUE(outcome->done);
        ASSERT_FALSE(outcome->error);
        EXPECT_EQ(*op.log, c.expected);
        EXPECT_EQ(outcome->value->has_value(), c.succeeds);
        EXPECT_EQ(finished_at, c.finished_at);
    }
}

// Attempts start at 0, 500 and 1000 ms, each cut after 500 ms; all three were sent by 1499 ms and
// the last is cut at 1500 ms.
TEST_F(Orchestrator, AttemptTimeOutsAreRetriedAndReportedWithTheirScope) {
    TestOperation op(*this);
    op.serve({{.delay = 2s}});
    op.retry->retry = {api::ShouldAttempt::yes(), api::ShouldAttempt::yes()};
    op.time_out(std::nullopt, 500ms);
    auto outcome = start(op);
    advance(1499ms);
    EXPECT_FALSE(outcome->done);
    EXPECT_EQ(op.server->requests.size(), 3u);
    advance(1ms);
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->value->has_value());
    const auto& error = outcome->value->error();
    EXPECT_TRUE(std::holds_alternative<result::TimeoutError>(error.variant()));
    EXPECT_EQ(chain(error), "request has timed out: operation attempt timeout (single attempt) occurred after 500ms");
    // The strategy judged every attempt, the timed-out ones included.
    EXPECT_EQ(op.retry->retry_questions, 3);
    // Nothing of an abandoned attempt is left waiting.
    EXPECT_EQ(clock()->sleeper_count(), 0u);
}

// The first attempt gets 503 at once, the retry starts after 400 ms and waits 2 s for its answer;
// the 1 s operation time-out ends it and skips read_after_execution.
TEST_F(Orchestrator, OperationTimeOutEndsEverythingAtItsInstant) {
    TestOperation op(*this);
    op.serve({{.status = 503}, {.delay = 2s}});
    op.retry->retry = {api::ShouldAttempt::yes_after_delay(400ms), api::ShouldAttempt::yes()};
    op.time_out(1s, std::nullopt);
    auto outcome = start(op);
    advance(999ms);
    EXPECT_FALSE(outcome->done);
    advance(1ms);
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->value->has_value());
    EXPECT_EQ(chain(outcome->value->error()),
              "request has timed out: operation timeout (all attempts including retries) occurred after 1s");
    EXPECT_EQ(clock()->sleeper_count(), 0u);
    EXPECT_TRUE(std::find(op.log->begin(), op.log->end(), "I:read_after_execution") == op.log->end());
}

// The response delay and the attempt time-out are both 1 s.
TEST_F(Orchestrator, AStepReadyWhenItsTimeOutExpiresKeepsItsResult) {
    TestOperation op(*this);
    op.serve({{.status = 200, .body = "in time", .delay = 1s}});
    op.time_out(std::nullopt, 1s);
    auto outcome = start(op);
    advance(1s);
    ASSERT_TRUE(outcome->done);
    // The response and the time-out fall due at the same instant; the response was due first.
    ASSERT_TRUE(outcome->value->has_value()) << chain(outcome->value->error());
    EXPECT_EQ(*(*outcome->value)->downcast_ref<std::string>(), "in time");
}

TEST_F(Orchestrator, InitialDelaysAreSleptAndAttemptNumbersStored) {
    TestOperation op(*this);
    // Each attempt is preceded by the next initial delay, 1 s then 2 s, so the 500-then-200
    // exchange finishes at exactly 3 s.
    op.retry->initial = {api::ShouldAttempt::yes_after_delay(1s), api::ShouldAttempt::yes_after_delay(2s)};
    auto attempts = std::make_shared<std::vector<std::uint32_t>>();
    class AttemptRecorder final : public api::Interceptor {
    public:
        explicit AttemptRecorder(std::shared_ptr<std::vector<std::uint32_t>> seen) : m_seen(std::move(seen)) {}
        qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
            return f.write_str("AttemptRecorder");
        }
        std::string_view name() const override { return "AttemptRecorder"; }
        std::uint32_t hook_mask() const override { return api::hook_bit(Hook::ReadBeforeAttempt); }
        Outcome read_before_attempt(const Ctx&, const Rc&, ConfigBag& cfg) override {
            // Dereferences the load, relying on RequestAttempts being stored before each attempt;
            // attempts are numbered from 1.
            m_seen->push_back(cfg.load<orchestrator::RequestAttempts>()->attempts);
            return {};
        }
        std::shared_ptr<std::vector<std::uint32_t>> m_seen;
    };
    op.components.push_interceptor(api::SharedInterceptor::permanent(AttemptRecorder(attempts)));
    op.serve({{.status = 500}, {.status = 200}});
    op.retry->retry = {api::ShouldAttempt::yes()};
    auto outcome = start(op);
    advance(2999ms);
    EXPECT_FALSE(outcome->done);
    advance(1ms);
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(outcome->value->has_value());
    EXPECT_EQ(*attempts, (std::vector<std::uint32_t>{1, 2}));
}

// Connect 3 s and a disabled read time-out must reach the connector as (3 s, no read time-out),
// once for the single attempt.
TEST_F(Orchestrator, ConnectorSettingsCarryTheConnectAndReadTimeOuts) {
    TestOperation op(*this);
    TimeoutConfig t;
    t.connect_timeout = TimeoutSetting::set(3s);
    t.read_timeout = TimeoutSetting::disabled();
    op.layer.store_put(t);
    auto outcome = start(op);
    ASSERT_TRUE(outcome->done);
    ASSERT_EQ(op.settings_seen->size(), 1u);
    EXPECT_EQ(op.settings_seen->front(), api::HttpConnectorSettings(3s, std::nullopt));
}

// Refuses every retry for want of quota and asks, through the bag's cell, for a back-off first;
// before each retry send it counts the permission questions it is asked.
class QuotaStrategy final : public api::RetryStrategy {
public:
    // Counts every initial-request question and every retry granted, shared with the test.
    struct Seen {
        int initial_questions = 0;
        int retries_allowed = 0;
    };
    QuotaStrategy(std::shared_ptr<Seen> seen, int retries) : m_seen(std::move(seen)), m_retries(retries) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("QuotaStrategy");
    }
    tl::expected<api::ShouldAttempt, BoxError> should_attempt_initial_request(const RuntimeComponents&,
                                                                              const ConfigBag&) const override {
        // Before the first attempt yes; before each retry send a short wait, then no (which must not stop the send).
        if (++m_seen->initial_questions == 1) return api::ShouldAttempt::yes();
        // Asked once per send: question 1 gets yes, even-numbered ones a 250 ms wait, later odd
        // ones no; with one retry that is yes, 250 ms, no, for three questions.
        return m_seen->initial_questions % 2 == 0 ? api::ShouldAttempt::yes_after_delay(250ms)
                                                  : api::ShouldAttempt::no();
    }
    tl::expected<api::ShouldAttempt, BoxError> should_attempt_retry(const api::InterceptorContext&,
                                                                    const RuntimeComponents&,
                                                                    const ConfigBag& cfg) const override {
        // Grants the first m_retries retries; after that it stores a 5 s back-off in the bag's
        // cell when one is present, and refuses.
        if (m_seen->retries_allowed < m_retries) {
            ++m_seen->retries_allowed;
            return api::ShouldAttempt::yes();
        }
        if (const auto* cell = cfg.load<orchestrator::QuotaBackoffCell>()) cell->put(5s);
        return api::ShouldAttempt::no();
    }

private:
    std::shared_ptr<Seen> m_seen;
    int m_retries;
};

TEST_F(Orchestrator, LongPollingBacksOffWhenQuotaRunsOutAndV21WaitsForSendPermission) {
    // The same setup runs with the default sleep and with none, which changes whether the
    // permission wait can happen.
    for (const bool with_sleep : {true, false}) {
        SCOPED_TRACE(with_sleep ? "with a sleep" : "without a sleep");
        TestOperation op(*this);
        auto seen = std::make_shared<QuotaStrategy::Seen>();
        op.components.set_retry_strategy(api::SharedRetryStrategy::make(QuotaStrategy(seen, 1)));
        if (!with_sleep) op.components.set_sleep_impl(std::nullopt);
        qel_wrenfold_types::retry::RetryConfig retry;
        retry.max_attempts = 3;
        retry.retry_spec =
            qel_wrenfold_types::retry::RetrySpec{qel_wrenfold_types::retry::RetrySpecVersion::V2_1, 0s, true};
        op.layer.store_put(retry);
        op.serve({{.status = 503, .body = "busy"}});
        auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
        tracing::ScopedSubscriber scope(capture);
        auto outcome = start(op);
        if (with_sleep) {
            // The permission wait before the retry: 250 ms, then the answer No lets it go ahead.
            advance(249ms);
            EXPECT_EQ(op.server->requests.size(), 1u);
            advance(1ms);
            EXPECT_EQ(op.server->requests.size(), 2u);
            advance(4999ms);
            EXPECT_FALSE(outcome->done);
            advance(1ms);
            ASSERT_TRUE(outcome->done);
            EXPECT_EQ(capture->count_containing("adaptive rate limiter delayed a retry send by 250ms"), 1u);
            EXPECT_EQ(capture->count_containing("backing off 5s before returning (no retry quota available)"), 1u);
            EXPECT_EQ(seen->initial_questions, 3);
        } else {
            // Without a sleep the permission wait cannot wait: the operation halts before the retry.
            ASSERT_TRUE(outcome->done);
            EXPECT_EQ(op.server->requests.size(), 1u);
            EXPECT_EQ(capture->count_containing("backing off"), 0u);
            ASSERT_FALSE(outcome->value->has_value());
            EXPECT_EQ(
                chain(outcome->value->error()).find("requested a delay before sending a retry") != std::string::npos,
                true);
        }
    }
}

TEST_F(Orchestrator, ARequestBodyLoadedIntoMemoryCanBeRetried) {
    // A streamed body that yields "Action=" then "Get", then ends; only RequestBodyLoading decides
    // whether the second attempt can resend it.
    class TwoChunks final : public qel_wrenfold_types::body::FrameBody {
    public:
        qel_wrenfold_types::body::Poll<qel_wrenfold_types::body::Frame> poll_frame(
            qel_wrenfold_types::body::Context&) override {
            if (m_next == 2) return qel_wrenfold_types::body::End{};
            return qel_wrenfold_types::body::Frame::data(
                qel_wrenfold_types::bytes::Bytes::copy_from(m_next++ == 0 ? "Action=" : "Get"));
        }
        bool is_end_stream() const override { return m_next == 2; }
        qel_wrenfold_types::body::SizeHint size_hint() const override { return {}; }

    private:
        int m_next = 0;
    };
    TestOperation op(*this);
    op.layer.store_put(api::SharedRequestSerializer::make(
        client::FnSerializer<std::string>([](std::string) -> tl::expected<api::HttpRequest, BoxError> {
            return api::HttpRequest(SdkBody::from_frame_body(std::make_unique<TwoChunks>()));
        })));
    // Asks the orchestrator to load the request body into memory, after which the 503 is retried
    // and a second request is sent.
    op.layer.store_put(orchestrator::RequestBodyLoading::requested());
    op.serve({{.status = 503}, {.status = 200, .body = "done"}});
    op.retry->retry = {api::ShouldAttempt::yes()};
    auto outcome = start(op);
    ASSERT_TRUE(outcome->done);
    ASSERT_TRUE(outcome->value->has_value());
    EXPECT_EQ(op.server->requests.size(), 2u);
}

// ---- error mapping for each failure point --------------------------------------------------

struct FailureCase {
    const char* name;
    std::function<void(TestOperation&)> setup;
    const char* variant;
    std::string text;
};

// Indexed by the error's variant index, so the names must stay in the order of ErasedSdkError's
// alternatives.
const char* variant_name(const api::ErasedSdkError& e) {
    static const char* NAMES[] = {"ConstructionFailure", "TimeoutError", "DispatchFailure", "ResponseError",
                                  "ServiceError"};
    return NAMES[e.variant().index()];
}

TEST_F(Orchestrator, EachFailurePointReachesTheCallerAsItsError) {
    // Each setup adds exactly one failure to an otherwise succeeding operation.
    const std::vector<FailureCase> cases{
        {"read_before_execution hook",
         [](TestOperation& op) {
             op.components.push_interceptor(
                 shared(RecordingInterceptor("Bad", op.log).failing(Hook::ReadBeforeExecution, "no")));
         },
         "ConstructionFailure",
         "failed to construct request: Bad read_before_execution interceptor encountered an error: no"},
        {"serializer",
         [](TestOperation& op) {
             op.layer.store_put(api::SharedRequestSerializer::make(
                 client::FnSerializer<std::string>([](std::string) -> tl::expected<api::HttpRequest, BoxError> {
                     return tl::unexpected(BoxError::from_message("cannot serialize"));
                 })));
         },
         "ConstructionFailure", "failed to construct request: cannot serialize"},
        {"missing component", [](TestOperation& op) { op.components.set_retry_strategy(std::nullopt); },
         "ConstructionFailure", "failed to construct request: the `retry_strategy` runtime component is required"},
        {"modify_before_retry_loop hook",
         [](TestOperation& op) {
             op.components.push_interceptor(
                 shared(RecordingInterceptor("Bad", op.log).failing(Hook::ModifyBeforeRetryLoop, "no")));
         },
         "DispatchFailure",
         "dispatch failure: other: Bad modify_before_retry_loop interceptor encountered an error: no"},
        {"initial request refused", [](TestOperation& op) { op.retry->initial.push_back(api::ShouldAttempt::no()); },
         "DispatchFailure",
         "dispatch failure: other: the retry strategy indicates that an initial request shouldn't be made, but it "
         "didn't specify why"},
        {"no identity",
         [](TestOperation& op) {
             op.components.set_auth_scheme_option_resolver(
                 api::SharedAuthSchemeOptionResolver::make(FixedOptions({"sealwright"})));
             op.components.push_auth_scheme(api::SharedAuthScheme::make(TestAuthScheme("sealwright")));
             op.components.push_identity_resolver(
                 AuthSchemeId("sealwright"), api::SharedIdentityResolver::make(TextIdentityResolver("akid", true)));
         },
         "DispatchFailure", "dispatch failure: other: no credentials for akid"},
        {"signing",
         [](TestOperation& op) {
             op.components.set_auth_scheme_option_resolver(
                 api::SharedAuthSchemeOptionResolver::make(FixedOptions({"sealwright"})));
             op.components.push_auth_scheme(api::SharedAuthScheme::make(TestAuthScheme("sealwright", true, true)));
             op.components.push_identity_resolver(AuthSchemeId("sealwright"),
                                                  api::SharedIdentityResolver::make(TextIdentityResolver("akid")));
         },
         "DispatchFailure", "dispatch failure: other: signing failed"},
        {"no HTTP client", [](TestOperation& op) { op.components.set_http_client(std::nullopt); }, "DispatchFailure",
         "dispatch failure: other: No HTTP client was available to send this request."},
        {"connector", [](TestOperation& op) { op.serve({{.connector_error = true}}); }, "DispatchFailure",
         "dispatch failure: io error: connection reset"},
        {"read_after_transmit hook",
         [](TestOperation& op) {
             op.components.push_interceptor(
                 shared(RecordingInterceptor("Bad", op.log).failing(Hook::ReadAfterTransmit, "no")));
         },
         "ResponseError", "response error: Bad read_after_transmit interceptor encountered an error: no"},
        {"service error", [](TestOperation& op) { op.serve({{.status = 400, .body = "Throttled"}}); }, "ServiceError",
         "service error: Throttled"},
        {"body over the limit",
         [](TestOperation& op) {
             // A 65-byte body against a 64-byte limit, one byte over.
             op.serve({{.status = 200, .body = std::string(65, 'x')}});
             op.layer.store_put(orchestrator::ResponseBodyLimit{64});
         },
         "ResponseError", "response error: response body exceeds the limit of 64 bytes"},
        {"read_after_deserialization hook replaces the output",
         [](TestOperation& op) {
             op.components.push_interceptor(
                 shared(RecordingInterceptor("Bad", op.log).failing(Hook::ReadAfterDeserialization, "no")));
         },
         "ResponseError", "response error: Bad read_after_deserialization interceptor encountered an error: no"},
        {"completion hooks: the later error wins",
         [](TestOperation& op) {
             // First fails in modify_before_attempt_completion and Second in read_after_attempt;
             // the caller gets Second's error.
             op.components.push_interceptor(
                 shared(RecordingInterceptor("First", op.log).failing(Hook::ModifyBeforeAttemptCompletion, "one")));
             op.components.push_interceptor(
                 shared(RecordingInterceptor("Second", op.log).failing(Hook::ReadAfterAttempt, "two")));
         },
         "ResponseError", "response error: Second read_after_attempt interceptor encountered an error: two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestOperation op(*this);
        c.setup(op);
        auto outcome = start(op);
        ASSERT_TRUE(outcome->done);
        ASSERT_FALSE(outcome->error);
        ASSERT_FALSE(outcome->value->has_value());
        const auto& error = outcome->value->error();
        EXPECT_STREQ(variant_name(error), c.variant);
        // Compares a prefix only, so causes appended beyond the expected text do not matter.
        EXPECT_EQ(chain(error).substr(0, c.text.size()), c.text);
    }
}

TEST_F(Orchestrator, AOneShotRequestBodyIsNotRetried) {
    // A body that is always at its end with an exact size of 0; with no in-memory loading
    // requested, the orchestrator will not resend it.
    class OneShot final : public qel_wrenfold_types::body::FrameBody {
    public:
        qel_wrenfold_types::body::Poll<qel_wrenfold_types::body::Frame> poll_frame(
            qel_wrenfold_types::body::Context&) override {
            return qel_wrenfold_types::body::End{};
        }
        bool is_end_stream() const override { return true; }
        qel_wrenfold_types::body::SizeHint size_hint() const override {
            return qel_wrenfold_types::body::SizeHint::exact(0);
        }
    };
    TestOperation op(*this);
    op.layer.store_put(api::SharedRequestSerializer::make(
        client::FnSerializer<std::string>([](std::string) -> tl::expected<api::HttpRequest, BoxError> {
            return api::HttpRequest(SdkBody::from_frame_body(std::make_unique<OneShot>()));
        })));
    op.serve({{.status = 503, .body = "first"}, {.status = 200}});
    op.retry->retry = {api::ShouldAttempt::yes()};
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scope(capture);
    auto outcome = start(op);
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->value->has_value());
    // The retry is refused, so the caller gets the first response's 503 as a service error.
    EXPECT_EQ(chain(outcome->value->error()), "service error: first");
    EXPECT_EQ(op.server->requests.size(), 1u);
    EXPECT_EQ(capture->count_containing("request cannot be retried since the request body cannot be cloned"), 1u);
}

TEST_F(Orchestrator, StopBeforeTransmitReturnsTheSignedRequest) {
    TestOperation op(*this);
    // No HTTP client is set, yet the call succeeds, since it stops before transmit.
    op.components.set_http_client(std::nullopt);
    op.components.set_auth_scheme_option_resolver(
        api::SharedAuthSchemeOptionResolver::make(FixedOptions({"sealwright"})));
    op.components.push_auth_scheme(api::SharedAuthScheme::make(TestAuthScheme("sealwright")));
    op.components.push_identity_resolver(AuthSchemeId("sealwright"),
                                         api::SharedIdentityResolver::make(TextIdentityResolver("akid")));
    m_plugins = op.plugins();
    // Returns the interceptor context at the stop point instead of an output; the request in it is
    // already signed.
    auto outcome = spawn(orchestrator::invoke_with_stop_point("svc", "Op", api::Input::make(std::string("op")),
                                                              m_plugins, orchestrator::StopPoint::BeforeTransmit));
    ASSERT_TRUE(outcome->done);
    ASSERT_TRUE(outcome->value->has_value());
    const api::InterceptorContext& context = **outcome->value;
    EXPECT_FALSE(context.is_failed());
    EXPECT_EQ(context.response(), nullptr);
    ASSERT_NE(context.request(), nullptr);
    // The input "op" is appended to the test endpoint's base path.
    EXPECT_EQ(context.request()->uri().as_string(), "https://svc.example.com/base/op");
    EXPECT_EQ(context.request()->headers().get("x-signed-by"), "sealwright");
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
