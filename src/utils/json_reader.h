#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "utils/secret.h"

namespace varnhold::utils::json {

/** A reading failure; the text is the reason the JSON reader gives (with its place in text mode). */
struct ReadError {
    std::string message;
    bool positioned = false;  // the text already carries " at line L column C"
};

template <class T>
using Read = tl::expected<T, ReadError>;

/**
 * A strict pull reader that turns JSON into typed records.
 *
 * Written by hand because the records' reason texts are fixed ("invalid type: map, expected a
 * string", "missing field `url`", "duplicate field `x`", "invalid length 0, expected ...") and, when
 * reading text, carry the place of the failure as " at line L column C".
 *
 * Text mode reads a document as written: keys may repeat (refused for records) and the place is
 * reported. Value mode reads a value that was already parsed (re-serialised compactly): no place,
 * and surplus array elements are refused as "invalid length N, expected fewer elements in array".
 */
class Reader final {
public:
    enum class Mode { Text, Value };

    explicit Reader(std::string_view text, Mode mode = Mode::Text) : m_text(text), m_mode(mode) {}

    /** A member of a record, in declared order. */
    struct Field {
        std::string_view key;
        bool default_when_missing = false;  // object form: a missing member takes its default
        bool default_when_short = false;    // array form: an array ending before it gives its default
        std::function<Read<void>(Reader&)> read;
    };

    /** Reads a record named "struct <name>" from an object (by key) or an array (by position). */
    Read<void> read_struct(std::string_view name, std::span<const Field> fields);
    /** Reads an object with string keys; `entry` reads each value. A repeated key is passed again. */
    Read<void> read_map(const std::function<Read<void>(std::string key, Reader&)>& entry);
    /** Reads an array; `element` reads each element. */
    Read<void> read_seq(const std::function<Read<void>(Reader&)>& element);

    /** A string; `expected` words what the value's type expects when it is something else. */
    Read<std::string> read_string(std::string_view expected = "a string");
    Read<void> read_string_into(SecretString& out);
    Read<bool> read_bool();
    Read<std::uint8_t> read_u8();
    /** JSON null only ("unit"). */
    Read<void> read_unit();
    /** Consumes a null and answers true, or answers false and consumes nothing. */
    Read<bool> take_null();
    /** The next character after white space (not consumed), or -1 at the end. */
    int peek_char() { return peek_ws(); }
    /** Skips one value of any kind, checking its syntax. */
    Read<void> skip_value();
    /** Only whitespace may remain. */
    Read<void> finish();

    /** A reason without a place yet gets the current place (text mode). */
    ReadError fix_position(ReadError e) const;
    /** A custom reason at the current place, as a value's own check reports it. */
    ReadError custom(std::string message) const { return fix_position(ReadError{std::move(message)}); }

private:
    int peek_ws();
    void eat() { ++m_index; }
    ReadError error_at(std::size_t index, std::string message) const;
    ReadError error(std::string message) const { return error_at(m_index, std::move(message)); }
    ReadError peek_error(std::string message) const;
    ReadError invalid_type(std::string_view expected);
    Read<void> parse_ident(std::string_view rest);
    template <class Sink>
    Read<void> parse_string(Sink& out);
    struct Number {
        enum Kind { Unsigned, Signed, Float } kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };
    Read<Number> parse_number();
    Read<void> end_map();
    Read<void> end_seq(std::size_t read_so_far);
    Read<void> skip_value_depth(int depth);

    std::string_view m_text;
    std::size_t m_index = 0;
    Mode m_mode;
};

/** Field readers that store what they read into `target`. */
std::function<Read<void>(Reader&)> into(std::string& target, std::string_view expected = "a string");
std::function<Read<void>(Reader&)> into(SecretString& target);
std::function<Read<void>(Reader&)> into(bool& target);
std::function<Read<void>(Reader&)> into(std::uint8_t& target);
/** null gives no value; anything else must be a boolean. */
std::function<Read<void>(Reader&)> into(std::optional<bool>& target);

/** The found value as the reader words it: "integer `1`", "floating point `1.5`". */
std::string describe_float(double value);

/** Appends `text` as a JSON string: quotes, and the escapes JSON requires (control characters,
 *  quote, backslash); other characters unchanged. */
void append_quoted(std::string& out, std::string_view text);
void append_quoted(SecretString& out, std::string_view text);

}  // namespace varnhold::utils::json
