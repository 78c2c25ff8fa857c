// The orchestrator's spans as its log records carry them: which span path each hook and step is
// logged under, for a successful call, a retried call and two calls overlapping on one run loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "qel_wrenfold_runtime/client/orchestrator/operation.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
namespace tracing = qel_wrenfold_types::tracing;
using Records = std::vector<std::string>;

// Target of the probe's events; is_step keeps every event with this target, and the
// overlapping-calls test picks out probe events by it.
constexpr std::string_view PROBE = "probe";

// Logs one event per hook it is called for, with the name of the operation it belongs to.
class SpanProbe final : public api::Interceptor {
public:
    explicit SpanProbe(std::string op) : m_op(std::move(op)) {}

    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("SpanProbe");
    }
    std::string_view name() const override { return "SpanProbe"; }

    Outcome read_before_execution(const Ctx&, ConfigBag&) override { return hit("read_before_execution"); }
    Outcome modify_before_serialization(Ctx&, const Rc&, ConfigBag&) override {
        return hit("modify_before_serialization");
    }
    Outcome read_before_attempt(const Ctx&, const Rc&, ConfigBag&) override { return hit("read_before_attempt"); }
    Outcome read_after_deserialization(const Ctx&, const Rc&, ConfigBag&) override {
        return hit("read_after_deserialization");
    }
    Outcome read_after_attempt(const Ctx&, const Rc&, ConfigBag&) override { return hit("read_after_attempt"); }
    Outcome read_after_execution(const Ctx&, const Rc&, ConfigBag&) override { return hit("read_after_execution"); }

private:
    Outcome hit(std::string_view hook) {
        // The hook name is the message and the operation name goes in field "op", so each record
        // carries whatever spans are entered when the hook runs.
        QEL_DEBUG(PROBE, hook, tracing::text("op", m_op));
        // The probe never fails, so it does not change the call's outcome.
        return {};
    }
    std::string m_op;
};

// "message @ span/span{attempt=n}": where a record was logged; only the attempt field is shown.
std::string where(const tracing::CapturedEvent& e) {
    std::string path;
    // Span names are joined outermost first with '/', as the expected strings assume, e.g. try_op
    // then try_attempt with attempt 2 gives "try_op/try_attempt{attempt=2}"; with no spans the
    // path is empty, leaving "message @ ".
    for (const auto& span : e.spans) {
        if (!path.empty()) path += '/';
        path += span.name;
        // Other span fields are left out so the expected paths don't depend on ids.
        if (auto attempt = span.field("attempt")) path += "{attempt=" + std::string(*attempt) + "}";
    }
    return e.message + " @ " + path;
}

bool is_step(const tracing::CapturedEvent& e) {
    // Matched by prefix, since an attempt number or a delay follows these texts.
    static const std::vector<std::string> steps{"beginning attempt #", "transmitting request", "delaying for ",
                                                "read HTTP response body"};
    // Every probe hook counts as a step, whatever its message.
    if (e.target == PROBE) return true;
    for (const auto& s : steps) {
        if (e.message.starts_with(s)) return true;
    }
    return false;
}

// The records of the hooks and of a few orchestrator steps, each with where it was logged.
Records steps_of(const tracing::CaptureSubscriber& capture) {
    Records out;
    // Events are kept in capture order, so the result lists the steps in the order they were
    // logged.
    for (const auto& e : capture.events()) {
        if (is_step(e)) out.push_back(where(e));
    }
    return out;
}

// Captures the log records for the test's lifetime.
class Spans : public ::testing::Test, public LoopOnVirtualTime {
protected:
    std::shared_ptr<tracing::CaptureSubscriber> capture = std::make_shared<tracing::CaptureSubscriber>();
    // Declared after capture so it is built from it, since members initialize in declaration
    // order.
    tracing::ScopedSubscriber scope{capture};
};

// These two records are logged once per call before any attempt, so they open both expected
// sequences.
const Records SERIALIZED{"read_before_execution @ apply_configuration", "modify_before_serialization @ try_op"};
// Expected records for attempt i: the attempt is announced under try_op, its hooks and steps are
// logged under try_attempt tagged with i, and read_after_attempt is logged under finally_attempt,
// e.g. attempt(2) tags each of those with {attempt=2}.
Records attempt(int i) {
    const std::string n = std::to_string(i);
    return {"beginning attempt #" + n + " @ try_op",
            "read_before_attempt @ try_op/try_attempt{attempt=" + n + "}",
            "transmitting request @ try_op/try_attempt{attempt=" + n + "}",
            "read HTTP response body @ try_op/try_attempt{attempt=" + n + "}/deserialization/deserialize_nonstreaming",
            "read_after_deserialization @ try_op/try_attempt{attempt=" + n + "}",
            "read_after_attempt @ try_op/finally_attempt{attempt=" + n + "}"};
}

TEST_F(Spans, EachStepIsLoggedInsideItsSpans) {
    struct Case {
        const char* name;
        std::function<void(TestOperation&)> setup;
        Records expected;
    };
    // The retried case differs from success only by the delaying record and the second attempt's
    // records.
    const std::vector<Case> cases{
        {"success", [](TestOperation&) {}, SERIALIZED + attempt(1) + Records{"read_after_execution @ finally_op"}},
        {"retried after a delay",
         [](TestOperation& op) {
             op.serve({{.status = 503, .body = "busy"}, {.status = 200}});
             // The single 3s delay decision is what the "delaying for 3s" record expects.
             op.retry->retry.push_back(api::ShouldAttempt::yes_after_delay(3s));
         },
         SERIALIZED + attempt(1) + Records{"delaying for 3s @ try_op"} + attempt(2) +
             Records{"read_after_execution @ finally_op"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's records so each case compares only its own.
        capture->clear();
        TestOperation op(*this, false);
        op.components.push_interceptor(api::SharedInterceptor::permanent(SpanProbe("Op")));
        c.setup(op);
        auto plugins = op.plugins();
        auto outcome = spawn(orchestrator::invoke("svc", "Op", api::Input::make(std::string("op")), plugins));
        // 3s covers the retried case's delay; the success case is done sooner.
        advance(3s);
        ASSERT_TRUE(outcome->done);
        ASSERT_TRUE(outcome->value->has_value());
        EXPECT_EQ(steps_of(*capture), c.expected);
        // Nothing stays entered once the call is over.
        QEL_DEBUG(PROBE, "after the call");
        // Logged after the call with no span entered, so where() gives an empty path; a span left
        // entered by the call would show after the '@'.
        EXPECT_EQ(where(capture->events().back()), "after the call @ ");
    }
}

// Time-outs still reach work running inside a span: the abandoned attempt and the abandoned
// operation stop where they wait, at their instants, and leave nothing waiting.
TEST_F(Spans, TimeOutsEndTheWorkInsideTheSpans) {
    struct Case {
        const char* name;
        // Operation and attempt timeouts; nullopt leaves that one unset.
        std::optional<Duration> operation, attempt;
        Duration ends_at;
        const char* error;
    };
    // ends_at is the instant the outcome first reports done; the error text is matched as a
    // substring, so the operation case needs only its prefix.
    const std::vector<Case> cases{
        {"attempt", std::nullopt, 500ms, 1s, "operation attempt timeout (single attempt) occurred after 500ms"},
        {"operation", 700ms, std::nullopt, 700ms, "operation timeout (all attempts including retries) occurred after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestOperation op(*this, false);
        // The only response is delayed 2s, longer than either timeout, so only a timeout can end
        // the call.
        op.serve({{.delay = 2s}});
        op.retry->retry = {api::ShouldAttempt::yes()};
        op.time_out(c.operation, c.attempt);
        auto plugins = op.plugins();
        auto outcome = spawn(orchestrator::invoke("svc", "Op", api::Input::make(std::string("op")), plugins));
        // Checking 1ms before and then at ends_at requires the call to end exactly at that
        // instant.
        advance(c.ends_at - 1ms);
        EXPECT_FALSE(outcome->done);
        advance(1ms);
        ASSERT_TRUE(outcome->done);
        ASSERT_FALSE(outcome->error);
        ASSERT_FALSE(outcome->value->has_value());
        // The timeout message is read from the error's source, not from the top-level error.
        EXPECT_NE(qel_wrenfold_types::error::display_string(*outcome->value->error().source()).find(c.error),
                  std::string::npos);
        // No sleeper remains on the clock, so the abandoned waits were ended rather than left
        // pending.
        EXPECT_EQ(clock()->sleeper_count(), 0u);
    }
}

// Two typed sends overlap on one run loop; each one's records carry its own operation span only.
TEST_F(Spans, OverlappingCallsKeepTheirOwnOperationSpans) {
    TestOperation slow(*this, false);
    TestOperation quick(*this, false);
    // Slow's response is delayed 2s and quick's 1s, so quick completes while slow still waits.
    slow.serve({{.status = 200, .body = "slow", .delay = 2s}});
    quick.serve({{.status = 200, .body = "quick", .delay = 1s}});
    slow.components.push_interceptor(api::SharedInterceptor::permanent(SpanProbe("Slow")));
    quick.components.push_interceptor(api::SharedInterceptor::permanent(SpanProbe("Quick")));
    auto slow_plugins = slow.plugins();
    auto quick_plugins = quick.plugins();
    // Both calls use the same service and span name and differ only in method, so the span's
    // rpc.method field tells them apart.
    auto send = [](std::string_view method, const orchestrator::RuntimePlugins& plugins) {
        return orchestrator::operation::send_typed<std::string, TestServiceError>(
            "TOKENRY", method, api::Input::make(std::string("role")), plugins,
            QEL_OPERATION_SPAN("qel_sdk_tokenry::operation::test", "TOKENRY.Test", "TOKENRY", method));
    };
    auto first = spawn(send("Slow", slow_plugins));
    auto second = spawn(send("Quick", quick_plugins));
    // 2s is enough for the slower delayed response, so both calls are done after it.
    advance(2s);
    ASSERT_TRUE(first->done && second->done);
    ASSERT_TRUE(first->value->has_value() && second->value->has_value());

    std::map<std::string, std::string> ids;
    Records seen;
    for (const auto& e : capture->events()) {
        // Only probe events carry the op field used to tell the calls apart.
        if (e.target != PROBE) continue;
        const std::string op(e.field("op").value_or(""));
        seen.push_back(op + ":" + e.message);
        ASSERT_FALSE(e.spans.empty()) << op << " " << e.message;
        const auto& outer = e.spans.front();
        EXPECT_EQ(outer.name, "TOKENRY.Test");
        EXPECT_EQ(outer.field("rpc.method").value_or(""), op) << e.message;
        EXPECT_EQ(outer.field("rpc.service").value_or(""), "TOKENRY");
        EXPECT_EQ(outer.field("rpc.system").value_or(""), "qel-api");
        const std::string id(outer.field("sdk_invocation_id").value_or(""));
        // An absent id field gives "" and fails this check.
        ASSERT_EQ(id.size(), 7u) << id;
        // emplace keeps the first id seen for an op, so a later record of that op with a different
        // id fails this check.
        EXPECT_TRUE(ids.emplace(op, id).first->second == id) << "one invocation id per call";
        // Below the operation span: the orchestrator's own, and never the other call's.
        for (std::size_t i = 1; i < e.spans.size(); ++i) EXPECT_NE(e.spans[i].name, "TOKENRY.Test");
    }
    // The calls did overlap: the quick one finished while the slow one waited for its response.
    const auto quick_done = std::find(seen.begin(), seen.end(), "Quick:read_after_execution");
    // Positions in log order are compared: quick's last hook must come before slow's response is
    // read.
    const auto slow_received = std::find(seen.begin(), seen.end(), "Slow:read_after_deserialization");
    EXPECT_LT(quick_done, slow_received);
    // The two calls must have been given different invocation ids.
    EXPECT_NE(ids["Slow"], ids["Quick"]);
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
