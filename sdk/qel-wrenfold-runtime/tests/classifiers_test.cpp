/*
 * Tests retry classification: `run_retry_classifiers` over a set of classifiers, and the
 * HTTP-status and transient-error classifiers on their own. The `Fixed` test double gives a set
 * answer and appends its name to a vector shared by all classifiers of a case, so the order in
 * which the runner asks them can be checked. Two helpers build an `InterceptorContext` that holds
 * either only a response with a status or only an error outcome. The table-driven tests run each
 * case under `SCOPED_TRACE`, so a failure names its case.
 */
#include "qel_wrenfold_runtime/client/retries/classifiers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "retry_kit.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_types::error::RetryErrorKind;
using retries::classifiers::HttpStatusCodeClassifier;
using retries::classifiers::run_retry_classifiers;
using retries::classifiers::TransientErrorClassifier;
namespace tracing = qel_wrenfold_types::tracing;

// Gives a fixed answer at a fixed priority and notes that it was asked.
class Fixed final : public api::RetryClassifier {
public:
    // All `Fixed` instances of one case receive the same `asked` vector, so it ends up holding the
    // combined order in which the runner asked them.
    Fixed(std::string name, std::int8_t priority, RetryAction answer, std::shared_ptr<std::vector<std::string>> asked)
        : m_name(std::move(name)), m_priority(priority), m_answer(answer), m_asked(std::move(asked)) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str(m_name);
    }
    RetryAction classify_retry(const api::InterceptorContext&) const override {
        // The name is recorded before the answer is returned, so a classifier counts as asked even
        // when its answer ends the pass.
        m_asked->push_back(m_name);
        return m_answer;
    }
    std::string_view name() const override { return m_name; }
    // The raw value goes through `other()`. In the first case below, classifiers registered as 20,
    // 0, 10 are asked as zero, ten, twenty, so lower values are asked first.
    api::RetryClassifierPriority priority() const override { return api::RetryClassifierPriority::other(m_priority); }

private:
    std::string m_name;
    std::int8_t m_priority;
    RetryAction m_answer;
    std::shared_ptr<std::vector<std::string>> m_asked;
};

// The input is a throwaway string, and no output or error is set. `try_from` is dereferenced
// unchecked, so callers must pass a status it accepts.
api::InterceptorContext context_with_status(std::uint16_t status) {
    api::InterceptorContext context(api::Input::make(std::string("in")));
    context.set_response(HttpResponse(*qel_wrenfold_runtime_api::http::StatusCode::try_from(status), SdkBody::empty()));
    return context;
}

// The context gets an error outcome but no response, so status-based classifiers find nothing to
// judge here.
api::InterceptorContext context_with_error(api::OrchestratorError error) {
    api::InterceptorContext context(api::Input::make(std::string("in")));
    context.set_output_or_error(tl::unexpected(std::move(error)));
    return context;
}

TEST(RunRetryClassifiers, TheLastOpinionInPriorityOrderWinsAndAForbiddenEndsThePass) {
    struct Case {
        const char* name;
        // The order in which the classifiers are pushed into the list, which differs from the
        // priority order in the first case.
        std::vector<std::tuple<std::string, std::int8_t, RetryAction>> classifiers;  // registration order
        RetryAction expected;
        std::vector<std::string> asked;
        // The number of Trace events the classifiers module must emit. Cases in which no
        // classifier gives an opinion expect none.
        std::size_t trace_lines;
    };
    const std::vector<Case> cases{
        {"transient, none, throttling by priority",
         {{"twenty", 20, RetryAction::throttling_error()},
          {"zero", 0, RetryAction::transient_error()},
          {"ten", 10, RetryAction::no_action_indicated()}},
         RetryAction::throttling_error(),
         {"zero", "ten", "twenty"},
         2},
        {"forbidden first stops the pass",
         {{"first", 0, RetryAction::retry_forbidden()}, {"later", 20, RetryAction::transient_error()}},
         RetryAction::retry_forbidden(),
         {"first"},
         2},
        {"every classifier without opinion",
         {{"a", 0, RetryAction::no_action_indicated()}, {"b", 5, RetryAction::no_action_indicated()}},
         RetryAction::no_action_indicated(),
         {"a", "b"},
         0},
        {"no classifiers", {}, RetryAction::no_action_indicated(), {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh subscriber per case, scoped to the loop body, keeps one case's events out of the
        // next case's count.
        auto capture = std::make_shared<tracing::CaptureSubscriber>();
        tracing::ScopedSubscriber scoped(capture);
        auto asked = std::make_shared<std::vector<std::string>>();
        std::vector<api::SharedRetryClassifier> list;
        for (const auto& [name, priority, answer] : c.classifiers)
            list.push_back(api::SharedRetryClassifier::make(Fixed(name, priority, answer, asked)));
        const RuntimeComponents rc = components_with(std::move(list));
        // The 200 status doesn't matter here, because `Fixed` ignores the context. It only gives
        // the runner a valid context to pass along.
        EXPECT_EQ(run_retry_classifiers(rc, context_with_status(200)), c.expected);
        EXPECT_EQ(*asked, c.asked);
        std::vector<tracing::CapturedEvent> lines;
        // Filtering by target keeps events from other modules out of the count.
        for (const auto& e : capture->events_at(tracing::Level::Trace)) {
            if (e.target == "qel_wrenfold_runtime::client::retries::classifiers") lines.push_back(e);
        }
        ASSERT_EQ(lines.size(), c.trace_lines);
        if (c.trace_lines > 0) {
            // `rfind` with position 0 can only match at the start, so this is a prefix check.
            EXPECT_EQ(lines[0].message.rfind("Classifier '", 0), 0u);
        }
    }
}

TEST(HttpStatusCodeClassifier, MarksTheDefaultServerStatusesTransient) {
    const HttpStatusCodeClassifier classifier;
    // Only 500, 502, 503 and 504 are in the default list. The next loop shows that 501, 505 and
    // 429 get no opinion.
    for (std::uint16_t status : {500, 502, 503, 504}) {
        EXPECT_EQ(classifier.classify_retry(context_with_status(status)), RetryAction::transient_error()) << status;
    }
    for (std::uint16_t status : {200, 400, 429, 501, 505}) {
        EXPECT_EQ(classifier.classify_retry(context_with_status(status)), RetryAction::no_action_indicated()) << status;
    }
    // No response yet: no opinion.
    EXPECT_EQ(classifier.classify_retry(api::InterceptorContext(api::Input::make(0))),
              RetryAction::no_action_indicated());
    // A custom list replaces the default one.
    const HttpStatusCodeClassifier custom({429});
    EXPECT_EQ(custom.classify_retry(context_with_status(429)), RetryAction::transient_error());
    EXPECT_EQ(custom.classify_retry(context_with_status(503)), RetryAction::no_action_indicated());
}

TEST(TransientErrorClassifier, JudgesEachErrorKind) {
    using qel_wrenfold_types::error::InterceptorError;
    using qel_wrenfold_types::result::ConnectorError;
    // Returns a new boxed error on each call, so every case builds its own error whenever the
    // case's `error` function runs.
    auto boxed = [] { return BoxError::from_message("x"); };
    struct Case {
        const char* name;
        std::function<api::OrchestratorError()> error;
        RetryAction expected;
    };
    // Time-outs, response errors and connector time-out or I/O errors count as transient. A
    // connector "other" error passes on the `RetryErrorKind` it carries, or gives no opinion when
    // it carries none. User, service (operation) and other errors give no opinion.
    const std::vector<Case> cases{
        {"time-out", [&] { return api::OrchestratorError::timeout(boxed()); }, RetryAction::transient_error()},
        {"response", [&] { return api::OrchestratorError::response(boxed()); }, RetryAction::transient_error()},
        {"connector timed out", [&] { return api::OrchestratorError::connector(ConnectorError::timeout(boxed())); },
         RetryAction::transient_error()},
        {"connector io", [&] { return api::OrchestratorError::connector(ConnectorError::io(boxed())); },
         RetryAction::transient_error()},
        {"connector other, throttling",
         [&] {
             return api::OrchestratorError::connector(ConnectorError::other(boxed(), RetryErrorKind::ThrottlingError));
         },
         RetryAction::throttling_error()},
        {"connector other, no kind",
         [&] { return api::OrchestratorError::connector(ConnectorError::other(boxed(), std::nullopt)); },
         RetryAction::no_action_indicated()},
        {"connector user", [&] { return api::OrchestratorError::connector(ConnectorError::user(boxed())); },
         RetryAction::no_action_indicated()},
        {"service error",
         [&] {
             return api::OrchestratorError::operation(
                 qel_wrenfold_types::type_erasure::TypeErasedError::make(TestServiceError("x")));
         },
         RetryAction::no_action_indicated()},
        {"other", [&] { return api::OrchestratorError::other(boxed()); }, RetryAction::no_action_indicated()},
    };
    const TransientErrorClassifier classifier;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = context_with_error(c.error());
        EXPECT_EQ(classifier.classify_retry(context), c.expected);
        // Passing `retry_forbidden` as the previous verdict leaves the answer unchanged, so this
        // classifier judges only the current error.
        EXPECT_EQ(classifier.classify_retry_with_previous(context, RetryAction::retry_forbidden()), c.expected);
    }
    // A successful outcome has no error to judge.
    api::InterceptorContext ok(api::Input::make(0));
    // An `Output` takes the place of an error, so there is nothing for the classifier to judge.
    ok.set_output_or_error(api::Output::make(std::string("out")));
    EXPECT_EQ(classifier.classify_retry(ok), RetryAction::no_action_indicated());
}

// The context holds both a 503 response and a service error. The transient classifier gives
// service errors no opinion, so the retry comes only from the status classifier; without it, the
// result is no action.
TEST(TransientErrorClassifier, A503ServiceErrorIsTransientOnlyThroughTheStatusClassifier) {
    auto context = context_with_status(503);
    context.set_output_or_error(tl::unexpected(api::OrchestratorError::operation(
        qel_wrenfold_types::type_erasure::TypeErasedError::make(TestServiceError("unavailable")))));
    const RuntimeComponents both = components_with({api::SharedRetryClassifier::make(TransientErrorClassifier{}),
                                                    api::SharedRetryClassifier::make(HttpStatusCodeClassifier())});
    EXPECT_EQ(run_retry_classifiers(both, context), RetryAction::transient_error());
    const RuntimeComponents transient_only =
        components_with({api::SharedRetryClassifier::make(TransientErrorClassifier{})});
    EXPECT_EQ(run_retry_classifiers(transient_only, context), RetryAction::no_action_indicated());
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
