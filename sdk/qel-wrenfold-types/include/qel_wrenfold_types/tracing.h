#pragma once

// The SDK's tracing facade: events with a target (the module path, e.g.
// "qel_wrenfold_runtime::client::orchestrator"), a level, a message and named fields, delivered to
// one installed subscriber. Each event macro owns a static call site that is registered with the
// subscriber on first use and remembers whether the subscriber wants it, so a disabled event costs
// one atomic load and renders nothing.
//
// Spans name a stretch of work (a name, a level, a target and fields). While a span is entered on
// a thread, every event dispatched there carries it in its span path, outermost span first. A
// synchronous step enters a span with an `EnteredSpan` guard; asynchronous work is run inside a
// span by `qel_wrenfold_async::instrument`, which enters it only while that work runs.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::tracing {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

/** "TRACE", "DEBUG", "INFO", "WARN", "ERROR". */
std::string_view level_name(Level level) noexcept;

/** What the code at one call site emits; fixed for the program's run. */
struct Metadata {
    Level level;
    std::string_view target;
    std::string_view file;
    std::uint32_t line;
    /** The span's name for a span's call site; empty for an event's. */
    std::string_view span_name{};

    bool is_span() const noexcept { return !span_name.empty(); }
};

/** One named value of an event, already rendered to text. */
struct Field {
    std::string_view name;
    std::string value;
};

/** A field holding the diagnostic rendering of `value` (texts quoted, secrets redacted). */
template <class T>
Field debug(std::string_view name, const T& value) {
    return Field{name, fmt::debug_string(value)};
}

/** A field holding the display text of `value`. */
template <fmt::Displayable T>
Field display(std::string_view name, const T& value) {
    return Field{name, fmt::display_string(value)};
}

/** A field holding a plain text as it stands. */
inline Field text(std::string_view name, std::string_view value) { return Field{name, std::string(value)}; }

/** A field holding a number or truth value. */
template <class T>
requires std::is_arithmetic_v<T> Field value(std::string_view name, T v) { return Field{name, fmt::debug_string(v)}; }

/** One opened span: its call site and its fields. Shared by every path it is entered on. */
struct SpanRecord {
    const Metadata* metadata;
    std::vector<Field> fields;

    std::string_view name() const noexcept { return metadata->span_name; }
    /** The value of the named field, if the span has it. */
    std::optional<std::string_view> field(std::string_view name) const;
};

/** The spans entered on a thread, outermost first. */
using SpanPath = std::vector<std::shared_ptr<const SpanRecord>>;

struct Event {
    const Metadata* metadata;
    std::string_view message;
    std::vector<Field> fields;
    /** The spans entered where the event was dispatched; null when there are none. */
    std::shared_ptr<const SpanPath> spans{};

    Level level() const noexcept { return metadata->level; }
    std::string_view target() const noexcept { return metadata->target; }
    /** The value of the named field, if the event has it. */
    std::optional<std::string_view> field(std::string_view name) const;
};

/** Whether a subscriber wants a call site's events: never, always, or asked per event. */
enum class Interest : std::uint8_t { Never, Sometimes, Always };

class Subscriber {
public:
    virtual ~Subscriber() = default;
    /** Asked once per call site (again after the subscriber changes). */
    virtual Interest register_callsite(const Metadata& metadata) {
        return enabled(metadata) ? Interest::Always : Interest::Never;
    }
    /** Asked per event when the call site's interest is Sometimes. */
    virtual bool enabled(const Metadata& metadata) = 0;
    virtual void event(const Event& event) = 0;
};

/** Installs the process's subscriber, replacing any earlier one; null removes it. */
void set_global_subscriber(std::shared_ptr<Subscriber> subscriber);
std::shared_ptr<Subscriber> global_subscriber();

/** Installs a subscriber for its own lifetime and restores the previous one afterwards. */
class ScopedSubscriber final {
public:
    explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
    ~ScopedSubscriber();
    ScopedSubscriber(const ScopedSubscriber&) = delete;
    ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

private:
    std::shared_ptr<Subscriber> m_previous;
};

/** The static record behind one event macro. */
class CallSite final {
public:
    constexpr CallSite(Level level, std::string_view target, std::string_view file, std::uint32_t line,
                       std::string_view span_name = {})
        : m_metadata{level, target, file, line, span_name} {}

    const Metadata& metadata() const noexcept { return m_metadata; }
    /** Whether the current subscriber wants this call site's next event. */
    bool enabled() noexcept;

private:
    Metadata m_metadata;
    std::atomic<std::uint64_t> m_registered_generation{0};
    std::atomic<Interest> m_interest{Interest::Never};
};

/** Builds the event and hands it to the subscriber. */
void dispatch(const CallSite& site, std::string_view message, std::vector<Field> fields);

/** The spans entered on this thread now; null when there are none. */
std::shared_ptr<const SpanPath> current_span_path() noexcept;

/** Makes `path` this thread's span path for the scope's lifetime and restores the earlier one. */
class SpanPathScope final {
public:
    explicit SpanPathScope(std::shared_ptr<const SpanPath> path) noexcept;
    ~SpanPathScope();
    SpanPathScope(const SpanPathScope&) = delete;
    SpanPathScope& operator=(const SpanPathScope&) = delete;

private:
    std::shared_ptr<const SpanPath> m_previous;
};

/** Sets this thread's span path to `path` for good (a resumed step takes its own path back). */
void restore_span_path(std::shared_ptr<const SpanPath> path) noexcept;

class EnteredSpan;

/**
 * A span, or none when its call site was disabled: a disabled span is entered at no cost and adds
 * nothing to the path. Copies share the one record.
 */
class Span final {
public:
    Span() = default;
    /** Opens a span of `site` (a span call site) with `fields`. */
    static Span open(const CallSite& site, std::vector<Field> fields);

    bool is_enabled() const noexcept { return m_record != nullptr; }
    const SpanRecord* record() const noexcept { return m_record.get(); }
    /** This thread's current path with this span added innermost; null for a disabled span. */
    std::shared_ptr<const SpanPath> path_inside() const;
    /** Enters the span on this thread until the guard ends. Never held across a suspension. */
    [[nodiscard]] EnteredSpan enter() const;

private:
    std::shared_ptr<const SpanRecord> m_record;
};

class EnteredSpan final {
public:
    explicit EnteredSpan(const Span& span) : m_scope(span.path_inside()) {}

private:
    SpanPathScope m_scope;
};

inline EnteredSpan Span::enter() const { return EnteredSpan(*this); }

/** A stored copy of an entered span, as a capture keeps it. */
struct CapturedSpan {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string_view> field(std::string_view name) const;
};

/** A stored copy of an event, as a capture keeps it. */
struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    /** The spans the event was dispatched in, outermost first. */
    std::vector<CapturedSpan> spans;

    std::optional<std::string_view> field(std::string_view name) const;
    /** The span names joined by ':', outermost first ("" outside every span). */
    std::string span_names() const;
};

/** A subscriber for tests: keeps every event at or above a level. */
class CaptureSubscriber final : public Subscriber {
public:
    explicit CaptureSubscriber(Level min_level = Level::Trace) : m_min_level(min_level) {}

    bool enabled(const Metadata& metadata) override { return metadata.level >= m_min_level; }
    void event(const Event& event) override;

    std::vector<CapturedEvent> events() const;
    /** Events of exactly this level. */
    std::vector<CapturedEvent> events_at(Level level) const;
    /** Number of events whose message contains `needle`. */
    std::size_t count_containing(std::string_view needle) const;
    /** Every message, target and field of every event in one text (for "never logs X" checks). */
    std::string all_text() const;
    void clear();

private:
    Level m_min_level;
    mutable std::mutex m_mutex;
    std::vector<CapturedEvent> m_events;
};

}  // namespace qel_wrenfold_types::tracing

/**
 * QEL_EVENT(level, target, message, fields...): emits an event when the subscriber wants it; the
 * fields (tracing::debug/display/text/value) are only built then.
 */
#define QEL_EVENT(level_, target_, message_, ...)                                                              \
    do {                                                                                                       \
        static ::qel_wrenfold_types::tracing::CallSite qel_callsite_{(level_), (target_), __FILE__, __LINE__}; \
        if (qel_callsite_.enabled()) {                                                                         \
            ::qel_wrenfold_types::tracing::dispatch(qel_callsite_, (message_), {__VA_ARGS__});                 \
        }                                                                                                      \
    } while (0)

/**
 * QEL_SPAN(level, target, name, fields...): a `Span` named `name` when the subscriber wants it,
 * else a disabled one; the fields are only built when it is wanted.
 */
#define QEL_SPAN(level_, target_, name_, ...)                                                                      \
    ([&]() -> ::qel_wrenfold_types::tracing::Span {                                                                \
        static ::qel_wrenfold_types::tracing::CallSite qel_span_callsite_{(level_), (target_), __FILE__, __LINE__, \
                                                                          (name_)};                                \
        if (!qel_span_callsite_.enabled()) return {};                                                              \
        return ::qel_wrenfold_types::tracing::Span::open(qel_span_callsite_, {__VA_ARGS__});                       \
    }())

#define QEL_DEBUG_SPAN(target_, name_, ...) \
    QEL_SPAN(::qel_wrenfold_types::tracing::Level::Debug, target_, name_ __VA_OPT__(, ) __VA_ARGS__)

#define QEL_TRACE(target_, message_, ...) \
    QEL_EVENT(::qel_wrenfold_types::tracing::Level::Trace, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QEL_DEBUG(target_, message_, ...) \
    QEL_EVENT(::qel_wrenfold_types::tracing::Level::Debug, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QEL_INFO(target_, message_, ...) \
    QEL_EVENT(::qel_wrenfold_types::tracing::Level::Info, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QEL_WARN(target_, message_, ...) \
    QEL_EVENT(::qel_wrenfold_types::tracing::Level::Warn, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
#define QEL_ERROR(target_, message_, ...) \
    QEL_EVENT(::qel_wrenfold_types::tracing::Level::Error, target_, message_ __VA_OPT__(, ) __VA_ARGS__)
