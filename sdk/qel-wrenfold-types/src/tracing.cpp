/*
 * Routes log events from call sites to one process-wide subscriber and tracks each thread's stack
 * of open spans. It also offers a subscriber that stores copies of events for tests. A call site
 * caches the subscriber's interest together with a generation number. Every subscriber change
 * bumps that generation, so caches refresh on their next check. Events take the thread's span path
 * at dispatch time, and span scopes swap that path in and back out.
 */
#include "qel_wrenfold_types/tracing.h"

#include <algorithm>
#include <utility>

namespace qel_wrenfold_types::tracing {
namespace {

struct Global {
    std::mutex mutex;
    std::shared_ptr<Subscriber> subscriber;
    // Bumped on every change so that call sites register again with the new subscriber.
    std::atomic<std::uint64_t> generation{1};
};

// A function-local static, created on first use and shared by every thread.
Global& global() {
    static Global g;
    return g;
}

// Each thread has its own span path; a null pointer means no span is open.
thread_local std::shared_ptr<const SpanPath> t_span_path;

std::optional<std::string_view> find_field(const auto& fields, std::string_view name) {
    for (const auto& [field_name, value] : fields) {
        if (field_name == name) return std::string_view(value);
    }
    return std::nullopt;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    // Out-of-range values fall back to ERROR.
    return "ERROR";
}

std::optional<std::string_view> Event::field(std::string_view name) const { return find_field(fields, name); }

std::optional<std::string_view> CapturedEvent::field(std::string_view name) const { return find_field(fields, name); }

std::optional<std::string_view> SpanRecord::field(std::string_view name) const { return find_field(fields, name); }

std::optional<std::string_view> CapturedSpan::field(std::string_view name) const { return find_field(fields, name); }

// Joins span names outermost first with ':'. For example, spans "request" then "attempt" give
// "request:attempt", and no spans give an empty string.
std::string CapturedEvent::span_names() const {
    std::string out;
    for (const CapturedSpan& span : spans) {
        if (!out.empty()) out += ':';
        out += span.name;
    }
    return out;
}

void set_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    g.subscriber = std::move(subscriber);
    // The generation is bumped while the lock is held, so a reader that sees the new generation
    // and then takes the lock gets this subscriber or a newer one.
    g.generation.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<Subscriber> global_subscriber() {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    return g.subscriber;
}

// Saves the current subscriber before installing the new one, and the destructor puts it back.
// Nested scopes must therefore end in reverse order.
ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber) : m_previous(global_subscriber()) {
    set_global_subscriber(std::move(subscriber));
}

ScopedSubscriber::~ScopedSubscriber() { set_global_subscriber(std::move(m_previous)); }

bool CallSite::enabled() noexcept {
    const std::uint64_t generation = global().generation.load(std::memory_order_acquire);
    std::shared_ptr<Subscriber> subscriber;
    // Only a stale cache registers again; with no subscriber installed the interest becomes Never.
    if (m_registered_generation.load(std::memory_order_acquire) != generation) {
        subscriber = global_subscriber();
        const Interest interest = subscriber ? subscriber->register_callsite(m_metadata) : Interest::Never;
        m_interest.store(interest, std::memory_order_relaxed);
        m_registered_generation.store(generation, std::memory_order_release);
    }
    switch (m_interest.load(std::memory_order_relaxed)) {
    case Interest::Never: return false;
    case Interest::Always: return true;
    // Sometimes asks the subscriber on every check, reusing the one fetched above when
    // registration has just happened.
    case Interest::Sometimes:
        if (!subscriber) subscriber = global_subscriber();
        return subscriber && subscriber->enabled(m_metadata);
    }
    return false;
}

void dispatch(const CallSite& site, std::string_view message, std::vector<Field> fields) {
    const std::shared_ptr<Subscriber> subscriber = global_subscriber();
    if (!subscriber) return;
    // The event holds the current span path pointer, so spans opened after dispatch do not appear
    // in it.
    const Event event{&site.metadata(), message, std::move(fields), t_span_path};
    subscriber->event(event);
}

std::shared_ptr<const SpanPath> current_span_path() noexcept { return t_span_path; }

SpanPathScope::SpanPathScope(std::shared_ptr<const SpanPath> path) noexcept
    : m_previous(std::exchange(t_span_path, std::move(path))) {}

SpanPathScope::~SpanPathScope() { t_span_path = std::move(m_previous); }

// Sets the path without keeping the old one, unlike SpanPathScope.
void restore_span_path(std::shared_ptr<const SpanPath> path) noexcept { t_span_path = std::move(path); }

Span Span::open(const CallSite& site, std::vector<Field> fields) {
    Span span;
    span.m_record = std::make_shared<const SpanRecord>(SpanRecord{&site.metadata(), std::move(fields)});
    return span;
}

std::shared_ptr<const SpanPath> Span::path_inside() const {
    if (!m_record) return t_span_path;
    // Copies the current path instead of appending to it, because other events and scopes may
    // still share that path object.
    auto path = t_span_path ? std::make_shared<SpanPath>(*t_span_path) : std::make_shared<SpanPath>();
    path->push_back(m_record);
    return path;
}

void CaptureSubscriber::event(const Event& event) {
    // Copies every view and field into owned strings before taking the lock, since the event's
    // data is only borrowed for this call.
    CapturedEvent copy{event.level(), std::string(event.target()), std::string(event.message), {}, {}};
    for (const Field& field : event.fields) copy.fields.emplace_back(std::string(field.name), field.value);
    if (event.spans) {
        for (const auto& span : *event.spans) {
            CapturedSpan captured{std::string(span->name()), {}};
            for (const Field& field : span->fields) captured.fields.emplace_back(std::string(field.name), field.value);
            copy.spans.push_back(std::move(captured));
        }
    }
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(copy));
}

std::vector<CapturedEvent> CaptureSubscriber::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

// Matches the level exactly; it is not a minimum level.
std::vector<CapturedEvent> CaptureSubscriber::events_at(Level level) const {
    std::lock_guard lock(m_mutex);
    std::vector<CapturedEvent> out;
    std::copy_if(m_events.begin(), m_events.end(), std::back_inserter(out),
                 [&](const CapturedEvent& e) { return e.level == level; });
    return out;
}

// Searches messages only, not targets or fields.
std::size_t CaptureSubscriber::count_containing(std::string_view needle) const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(), [&](const CapturedEvent& e) {
        return e.message.find(needle) != std::string::npos;
    }));
}

std::string CaptureSubscriber::all_text() const {
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const CapturedEvent& e : m_events) {
        // Each event becomes one line: target, message, then name=value for each field.
        out += e.target + " " + e.message;
        for (const auto& [name, value] : e.fields) out += " " + name + "=" + value;
        out += "\n";
    }
    return out;
}

void CaptureSubscriber::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

}  // namespace qel_wrenfold_types::tracing
