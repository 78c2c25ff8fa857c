/*
 * Tests the tracing layer with CaptureSubscriber and a hand-written CountingSubscriber: what an
 * event keeps, that fields of events and spans below a subscriber's level are never built, that
 * entered spans form a path on each event, that call sites register once per installed subscriber,
 * and that events from many threads all arrive. ScopedSubscriber installs a subscriber for its
 * scope, so each test sets up its own before emitting; NoSubscriberDropsEvents instead clears the
 * global one.
 */
#include "qel_wrenfold_types/tracing.h"

#include <gtest/gtest.h>

#include <thread>

namespace qel_wrenfold_types::tracing {
namespace {

constexpr std::string_view TARGET = "qel_wrenfold_types::tests";

// Counts its own render calls through the pointer, so a test can tell whether a field was ever
// formatted.
struct Counted {
    int* renders;
    fmt::FmtResult render(fmt::Formatter& f) const {
        ++*renders;
        return f.write_str("Counted");
    }
};

TEST(Tracing, CaptureKeepsTargetLevelMessageAndFields) {
    auto capture = std::make_shared<CaptureSubscriber>();
    ScopedSubscriber scope(capture);
    // Three field kinds: text keeps the string as given, value renders plainly ("2"), and debug
    // renders a string in quotes.
    QEL_WARN(TARGET, "failed to load region", text("profile", "dev"), value("attempt", 2),
             debug("path", std::string("/home/u/.qel/config")));
    QEL_INFO(TARGET, "loaded");

    const auto warnings = capture->events_at(Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);  // exactly one warning
    EXPECT_EQ(warnings[0].target, TARGET);
    EXPECT_EQ(warnings[0].message, "failed to load region");
    EXPECT_EQ(warnings[0].field("profile"), "dev");
    EXPECT_EQ(warnings[0].field("attempt"), "2");
    EXPECT_EQ(warnings[0].field("path"), "\"/home/u/.qel/config\"");
    EXPECT_EQ(warnings[0].field("missing"), std::nullopt);
    EXPECT_EQ(capture->events().size(), 2u);
    // Both events have "load" in their text ("failed to load region" and "loaded").
    EXPECT_EQ(capture->count_containing("load"), 2u);
}

TEST(Tracing, DisabledEventsBuildNoFields) {
    // With an Info threshold the Debug event below is dropped before its field is built, so
    // renders stays 0; the Info event renders it once.
    auto capture = std::make_shared<CaptureSubscriber>(Level::Info);
    ScopedSubscriber scope(capture);
    int renders = 0;
    QEL_DEBUG(TARGET, "detail", debug("value", Counted{&renders}));
    EXPECT_EQ(renders, 0);
    QEL_INFO(TARGET, "summary", debug("value", Counted{&renders}));
    EXPECT_EQ(renders, 1);
    EXPECT_EQ(capture->events().size(), 1u);
}

// Events carry the spans entered around them, outermost first; a span a subscriber does not want
// builds no fields and is left out of the path, and leaving a span restores the path before it.
TEST(Tracing, EventsCarryTheEnteredSpans) {
    auto capture = std::make_shared<CaptureSubscriber>(Level::Debug);
    ScopedSubscriber scope(capture);
    int renders = 0;
    {
        // The guard returned by enter keeps the span on the path until the guard goes out of
        // scope.
        const auto outer = QEL_DEBUG_SPAN(TARGET, "outer", text("op", "Get")).enter();
        QEL_INFO(TARGET, "in outer");
        {
            // A Trace span under a Debug threshold is neither built nor placed on the path, so
            // Counted is never rendered.
            const auto skipped = QEL_SPAN(Level::Trace, TARGET, "detail", debug("v", Counted{&renders})).enter();
            const auto inner = QEL_DEBUG_SPAN(TARGET, "inner", value("attempt", 2)).enter();
            QEL_INFO(TARGET, "in inner");
        }
        QEL_INFO(TARGET, "back in outer");
    }
    QEL_INFO(TARGET, "outside");
    EXPECT_EQ(renders, 0);
    std::vector<std::string> seen;
    // span_names joins the entered spans with ':' outermost first; after every span is left the
    // path is empty, giving "outside@".
    for (const auto& e : capture->events()) seen.push_back(e.message + "@" + e.span_names());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"in outer@outer", "in inner@outer:inner", "back in outer@outer", "outside@"}));
    // Index 1 is the "in inner" event, whose path holds outer then inner.
    const auto inner = capture->events()[1];
    EXPECT_EQ(inner.spans[0].field("op"), "Get");
    EXPECT_EQ(inner.spans[1].field("attempt"), "2");
}

TEST(Tracing, NoSubscriberDropsEvents) {
    // With no subscriber installed, the event's fields are never built.
    set_global_subscriber(nullptr);
    int renders = 0;
    QEL_ERROR(TARGET, "nobody listens", debug("value", Counted{&renders}));
    EXPECT_EQ(renders, 0);
}

class CountingSubscriber final : public Subscriber {
public:
    // Trace call sites get Sometimes, so enabled is asked on each event; all others get Always and
    // skip that per-event question.
    Interest register_callsite(const Metadata& m) override {
        ++registrations;
        return m.level == Level::Trace ? Interest::Sometimes : Interest::Always;
    }
    bool enabled(const Metadata&) override {
        ++per_event_checks;
        return allow_trace;
    }
    void event(const Event&) override { ++events; }
    int registrations = 0;
    int per_event_checks = 0;
    int events = 0;
    bool allow_trace = false;
};

void emit_info() { QEL_INFO(TARGET, "one call site"); }
void emit_trace() { QEL_TRACE(TARGET, "another call site"); }

TEST(Tracing, CallSitesRegisterOncePerSubscriber) {
    auto first = std::make_shared<CountingSubscriber>();
    {
        ScopedSubscriber scope(first);
        for (int i = 0; i < 5; ++i) emit_info();
        // Five calls through one call site register it once.
        EXPECT_EQ(first->registrations, 1);
        EXPECT_EQ(first->events, 5);
        emit_trace();
        emit_trace();
        EXPECT_EQ(first->registrations, 2);
        // Each of the two trace events asked enabled and was refused, so no event was added.
        EXPECT_EQ(first->per_event_checks, 2);  // Sometimes: asked per event
        EXPECT_EQ(first->events, 5);
        first->allow_trace = true;
        emit_trace();
        // Once enabled answers true, the third trace event is delivered.
        EXPECT_EQ(first->events, 6);
    }
    // A new subscriber sees every call site register again.
    auto second = std::make_shared<CountingSubscriber>();
    // A newly installed subscriber has not seen the call site, so it registers again.
    ScopedSubscriber scope(second);
    emit_info();
    EXPECT_EQ(second->registrations, 1);
    EXPECT_EQ(second->events, 1);
}

TEST(Tracing, EventsFromManyThreads) {
    auto capture = std::make_shared<CaptureSubscriber>();
    ScopedSubscriber scope(capture);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) QEL_DEBUG(TARGET, "tick", value("thread", t));
        });
    }
    for (auto& th : threads) th.join();
    // Four threads times 250 events each; all 1000 must arrive.
    EXPECT_EQ(capture->events().size(), 1000u);
}

}  // namespace
}  // namespace qel_wrenfold_types::tracing
