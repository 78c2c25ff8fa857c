#pragma once

// Diagnostic renderings: the one-line text of a record for the logs. A record renders as its type
// name and its fields in declaration order ("Name { a: 1, b: None }"), a tuple record as
// "Name(1, 2)", texts quoted with escapes, byte buffers as b"..", optionals as None / Some(..).
// Every SDK record offers `FmtResult render(Formatter&) const` built with the builders below, so the
// convention lives in one place.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace qel_wrenfold_types::fmt {

/** The text sink refused a write; rendering stops and hands this back. */
struct FmtError {
    friend bool operator==(const FmtError&, const FmtError&) = default;
};

using FmtResult = tl::expected<void, FmtError>;

/** Where renderings are written. A failing sink ends the rendering with FmtError. */
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual FmtResult write(std::string_view text) = 0;
};

/** A sink that appends to a string and never fails. */
class StringSink final : public TextSink {
public:
    explicit StringSink(std::string& out) : m_out(out) {}
    FmtResult write(std::string_view text) override {
        m_out.append(text);
        return {};
    }

private:
    std::string& m_out;
};

class Formatter;

/** A type renders itself through a member `render(Formatter&) const`. */
template <class T>
concept Renderable = requires(const T& value, Formatter& f) {
    { value.render(f) } -> std::same_as<FmtResult>;
};

/** A type with a display text (errors, for instance) offers `display(Formatter&) const`. */
template <class T>
concept Displayable = requires(const T& value, Formatter& f) {
    { value.display(f) } -> std::same_as<FmtResult>;
};

/**
 * Rendering of values that are not records of ours. Specialise `Debug<T>` with a static
 * `FmtResult fmt(const T&, Formatter&)` for further foreign types.
 */
template <class T>
struct Debug;

/** Renders any value by the convention: `Debug<T>` or the value's own `render`. */
template <class T>
FmtResult render_value(Formatter& f, const T& value);

class DebugStruct;
class DebugTuple;
class DebugList;
class DebugMap;

class Formatter {
public:
    explicit Formatter(TextSink& sink) : m_sink(sink) {}
    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;

    FmtResult write_str(std::string_view text) { return m_sink.write(text); }

    /** "Name { field: value, ... }", or "Name" alone without fields. */
    DebugStruct debug_struct(std::string_view name);
    /** "Name(value, ...)", or "Name" alone without values. */
    DebugTuple debug_tuple(std::string_view name);
    /** "[item, ...]" */
    DebugList debug_list();
    /** "{key: value, ...}" */
    DebugMap debug_map();

private:
    TextSink& m_sink;
};

// Stops at the first failed write and hands the failure back.
#define QEL_FMT_TRY(expr)                            \
    do {                                             \
        if (auto qel_fmt_r_ = (expr); !qel_fmt_r_) { \
            return qel_fmt_r_;                       \
        }                                            \
    } while (0)

class DebugStruct {
public:
    DebugStruct(Formatter& f, std::string_view name) : m_f(f) { m_result = f.write_str(name); }

    template <class T>
    DebugStruct& field(std::string_view name, const T& value) {
        return field_with(name, [&](Formatter& f) { return render_value(f, value); });
    }

    /** A field whose value is written by `fn(Formatter&)`, e.g. a redaction text. */
    template <class Fn>
    DebugStruct& field_with(std::string_view name, Fn&& fn) {
        if (!m_result) return *this;
        m_result = m_f.write_str(m_has_fields ? ", " : " { ");
        if (m_result) m_result = m_f.write_str(name);
        if (m_result) m_result = m_f.write_str(": ");
        if (m_result) m_result = fn(m_f);
        m_has_fields = true;
        return *this;
    }

    FmtResult finish() {
        if (m_result && m_has_fields) m_result = m_f.write_str(" }");
        return m_result;
    }

private:
    Formatter& m_f;
    FmtResult m_result;
    bool m_has_fields = false;
};

class DebugTuple {
public:
    DebugTuple(Formatter& f, std::string_view name) : m_f(f) { m_result = f.write_str(name); }

    template <class T>
    DebugTuple& field(const T& value) {
        return field_with([&](Formatter& f) { return render_value(f, value); });
    }

    template <class Fn>
    DebugTuple& field_with(Fn&& fn) {
        if (!m_result) return *this;
        m_result = m_f.write_str(m_has_fields ? ", " : "(");
        if (m_result) m_result = fn(m_f);
        m_has_fields = true;
        return *this;
    }

    FmtResult finish() {
        if (m_result && m_has_fields) m_result = m_f.write_str(")");
        return m_result;
    }

private:
    Formatter& m_f;
    FmtResult m_result;
    bool m_has_fields = false;
};

class DebugList {
public:
    explicit DebugList(Formatter& f) : m_f(f) { m_result = f.write_str("["); }

    template <class T>
    DebugList& entry(const T& value) {
        return entry_with([&](Formatter& f) { return render_value(f, value); });
    }

    template <class Fn>
    DebugList& entry_with(Fn&& fn) {
        if (!m_result) return *this;
        if (m_has_entries) m_result = m_f.write_str(", ");
        if (m_result) m_result = fn(m_f);
        m_has_entries = true;
        return *this;
    }

    template <class Range>
    DebugList& entries(const Range& range) {
        for (const auto& item : range) entry(item);
        return *this;
    }

    FmtResult finish() {
        if (m_result) m_result = m_f.write_str("]");
        return m_result;
    }

private:
    Formatter& m_f;
    FmtResult m_result;
    bool m_has_entries = false;
};

class DebugMap {
public:
    explicit DebugMap(Formatter& f) : m_f(f) { m_result = f.write_str("{"); }

    template <class K, class V>
    DebugMap& entry(const K& key, const V& value) {
        if (!m_result) return *this;
        if (m_has_entries) m_result = m_f.write_str(", ");
        if (m_result) m_result = render_value(m_f, key);
        if (m_result) m_result = m_f.write_str(": ");
        if (m_result) m_result = render_value(m_f, value);
        m_has_entries = true;
        return *this;
    }

    template <class Range>
    DebugMap& entries(const Range& range) {
        for (const auto& [k, v] : range) entry(k, v);
        return *this;
    }

    FmtResult finish() {
        if (m_result) m_result = m_f.write_str("}");
        return m_result;
    }

private:
    Formatter& m_f;
    FmtResult m_result;
    bool m_has_entries = false;
};

inline DebugStruct Formatter::debug_struct(std::string_view name) { return DebugStruct(*this, name); }
inline DebugTuple Formatter::debug_tuple(std::string_view name) { return DebugTuple(*this, name); }
inline DebugList Formatter::debug_list() { return DebugList(*this); }
inline DebugMap Formatter::debug_map() { return DebugMap(*this); }

// ---- primitive renderings -------------------------------------------------------------------

/** Writes `text` in double quotes with the text escapes. Bytes that are not UTF-8 show as \xNN. */
FmtResult write_quoted(Formatter& f, std::string_view text);
/** Writes `bytes` as b"..." with the byte-string escapes. */
FmtResult write_byte_string(Formatter& f, std::span<const std::uint8_t> bytes);
/** Writes a time span compactly with a unit: 0ns, 999ns, 1.5µs, 300ms, 10s, 1.000000001s. */
FmtResult write_duration(Formatter& f, std::chrono::nanoseconds span);
/** Writes a double in its shortest round-trip form, always with a point or exponent (1.0, 1e20). */
FmtResult write_float(Formatter& f, double value);
/** Writes a point in time as "SystemTime { tv_sec: S, tv_nsec: N }" (seconds floor toward the past). */
FmtResult write_system_time(Formatter& f, std::chrono::system_clock::time_point at);

/** Renders a value into a string (the sink cannot fail). */
template <class T>
std::string debug_string(const T& value) {
    std::string out;
    StringSink sink(out);
    Formatter f(sink);
    (void)render_value(f, value);
    return out;
}

/** The display text of a value that offers `display(Formatter&)`. */
template <Displayable T>
std::string display_string(const T& value) {
    std::string out;
    StringSink sink(out);
    Formatter f(sink);
    (void)value.display(f);
    return out;
}

// ---- Debug specialisations of standard types ------------------------------------------------

template <Renderable T>
struct Debug<T> {
    static FmtResult fmt(const T& value, Formatter& f) { return value.render(f); }
};

template <>
struct Debug<bool> {
    static FmtResult fmt(bool value, Formatter& f) { return f.write_str(value ? "true" : "false"); }
};

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) struct Debug<T> {
    static FmtResult fmt(T value, Formatter& f) {
        std::string text = std::to_string(value);
        return f.write_str(text);
    }
};

template <std::floating_point T>
struct Debug<T> {
    static FmtResult fmt(T value, Formatter& f) { return write_float(f, static_cast<double>(value)); }
};

template <>
struct Debug<std::string> {
    static FmtResult fmt(const std::string& value, Formatter& f) { return write_quoted(f, value); }
};

template <>
struct Debug<std::string_view> {
    static FmtResult fmt(std::string_view value, Formatter& f) { return write_quoted(f, value); }
};

template <>
struct Debug<const char*> {
    static FmtResult fmt(const char* value, Formatter& f) { return write_quoted(f, value); }
};

template <std::size_t N>
struct Debug<char[N]> {
    static FmtResult fmt(const char (&value)[N], Formatter& f) {
        return write_quoted(f, std::string_view(value, N > 0 && value[N - 1] == '\0' ? N - 1 : N));
    }
};

/** The unit value "()" (an empty input, for instance). */
struct Unit {
    friend bool operator==(const Unit&, const Unit&) = default;
    FmtResult render(Formatter& f) const { return f.write_str("()"); }
};

/** The zero-sized type marker a record keeps for its type parameters: "PhantomData". */
struct PhantomData {
    FmtResult render(Formatter& f) const { return f.write_str("PhantomData"); }
};

/**
 * A lock and what it guards, without waiting for it: "Mutex { data: .., poisoned: false }".
 * `data(Formatter&)` writes the guarded value; when the lock is held elsewhere pass `held = true`
 * and "<locked>" is written instead, so a rendering never blocks on (or deadlocks against) the lock.
 */
template <class Fn>
FmtResult write_lock(Formatter& f, std::string_view name, bool held, bool poisoned, Fn&& data) {
    return f.debug_struct(name)
        .field_with("data", [&](Formatter& g) -> FmtResult { return held ? g.write_str("<locked>") : data(g); })
        .field_with("poisoned", [&](Formatter& g) { return g.write_str(poisoned ? "true" : "false"); })
        .finish();
}

template <>
struct Debug<std::monostate> {
    static FmtResult fmt(const std::monostate&, Formatter& f) { return f.write_str("()"); }
};

template <class T>
struct Debug<std::optional<T>> {
    static FmtResult fmt(const std::optional<T>& value, Formatter& f) {
        if (!value) return f.write_str("None");
        return f.debug_tuple("Some").field(*value).finish();
    }
};

template <class T, class A>
struct Debug<std::vector<T, A>> {
    static FmtResult fmt(const std::vector<T, A>& value, Formatter& f) {
        return f.debug_list().entries(value).finish();
    }
};

template <class K, class V, class C, class A>
struct Debug<std::map<K, V, C, A>> {
    static FmtResult fmt(const std::map<K, V, C, A>& value, Formatter& f) {
        return f.debug_map().entries(value).finish();
    }
};

template <class K, class V, class H, class E, class A>
struct Debug<std::unordered_map<K, V, H, E, A>> {
    static FmtResult fmt(const std::unordered_map<K, V, H, E, A>& value, Formatter& f) {
        return f.debug_map().entries(value).finish();
    }
};

template <class A, class B>
struct Debug<std::pair<A, B>> {
    static FmtResult fmt(const std::pair<A, B>& value, Formatter& f) {
        return f.debug_tuple("").field(value.first).field(value.second).finish();
    }
};

template <class T>
struct Debug<std::shared_ptr<T>> {
    static FmtResult fmt(const std::shared_ptr<T>& value, Formatter& f) {
        if (!value) return f.write_str("None");
        return render_value(f, *value);
    }
};

template <class Rep, class Period>
struct Debug<std::chrono::duration<Rep, Period>> {
    static FmtResult fmt(const std::chrono::duration<Rep, Period>& value, Formatter& f) {
        return write_duration(f, std::chrono::duration_cast<std::chrono::nanoseconds>(value));
    }
};

template <class Duration>
struct Debug<std::chrono::time_point<std::chrono::system_clock, Duration>> {
    static FmtResult fmt(const std::chrono::time_point<std::chrono::system_clock, Duration>& value, Formatter& f) {
        return write_system_time(f, std::chrono::time_point_cast<std::chrono::system_clock::duration>(value));
    }
};

template <class T>
FmtResult render_value(Formatter& f, const T& value) {
    return Debug<std::remove_cvref_t<T>>::fmt(value, f);
}

}  // namespace qel_wrenfold_types::fmt
