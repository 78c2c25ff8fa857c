/*
 * Holds one value as a variant of six alternatives. Named factories build each kind through a
 * private template constructor that moves the value into the variant, and default construction
 * gives Null. Readers check the kind and get a pointer to the held value, or null when the kind
 * differs. Objects keep their members in a map sorted by key, so equality and rendering follow key
 * order.
 */
#pragma once

// The untyped document value that endpoint properties use: an object, an array, a number, a text,
// a truth value or null. A document owns everything it holds.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/number.h"

namespace qel_wrenfold_types::document {

class Document final {
public:
    using Object = std::map<std::string, Document>;
    using Array = std::vector<Document>;
    struct Null {
        friend bool operator==(const Null&, const Null&) = default;
    };
    enum class Kind : std::uint8_t { Object, Array, Number, String, Bool, Null };

    Document() : m_value(Null{}) {}
    static Document object(Object members) { return Document(std::move(members)); }
    static Document array(Array items) { return Document(std::move(items)); }
    static Document number(number::Number value) { return Document(value); }
    static Document boolean(bool value) { return Document(value); }
    static Document null() { return Document(); }
    /** A `String` document holding a copy of `text`. */
    static Document from_text(std::string_view text) { return Document(std::string(text)); }

    // The variant index is cast straight to Kind, so the enum's order must match the variant's
    // alternatives. For example, a held std::string is index 3, which is Kind::String; reordering
    // either one breaks every kind check.
    Kind kind() const noexcept { return static_cast<Kind>(m_value.index()); }
    const Object* as_object() const noexcept { return std::get_if<Object>(&m_value); }
    const Array* as_array() const noexcept { return std::get_if<Array>(&m_value); }
    const number::Number* as_number() const noexcept { return std::get_if<number::Number>(&m_value); }
    const std::string* as_string() const noexcept { return std::get_if<std::string>(&m_value); }
    const bool* as_bool() const noexcept { return std::get_if<bool>(&m_value); }
    bool is_null() const noexcept { return std::holds_alternative<Null>(m_value); }

    // Documents are equal only when both hold the same alternative with equal contents.
    friend bool operator==(const Document&, const Document&) = default;

    /** The variant's name around its value: Object({..}), Array([..]), Number(PosInt(1)), String(".."), Bool(true),
     * Null. */
    fmt::FmtResult render(fmt::Formatter& f) const {
        switch (kind()) {
        case Kind::Object: return f.debug_tuple("Object").field(*as_object()).finish();
        case Kind::Array: return f.debug_tuple("Array").field(*as_array()).finish();
        case Kind::Number: return f.debug_tuple("Number").field(*as_number()).finish();
        case Kind::String: return f.debug_tuple("String").field(*as_string()).finish();
        case Kind::Bool: return f.debug_tuple("Bool").field(*as_bool()).finish();
        // Null has no payload, so it falls through to the bare name after the switch.
        case Kind::Null: break;
        }
        return f.write_str("Null");
    }

private:
    // Private so that callers pick a kind through a factory. from_text copies its view into a
    // std::string first, so the variant always owns the text.
    template <class V>
    explicit Document(V value) : m_value(std::move(value)) {}

    std::variant<Object, Array, number::Number, std::string, bool, Null> m_value;
};

}  // namespace qel_wrenfold_types::document
