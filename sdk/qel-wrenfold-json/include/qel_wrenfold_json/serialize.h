#pragma once

// A streaming JSON writer that appends to a caller's text buffer. The SDK writes only strings,
// objects and arrays, and never white space.

#include <string>
#include <string_view>

namespace qel_wrenfold_json::serialize {

class JsonObjectWriter;
class JsonArrayWriter;

/** Writes one value into the buffer. */
class JsonValueWriter final {
public:
    explicit JsonValueWriter(std::string& out) noexcept : m_out(&out) {}

    /** A double quote, the escaped text, a double quote. */
    void string(std::string_view text);
    /** "{", and a writer for the object's members. */
    JsonObjectWriter start_object();
    /** "[", and a writer for the array's elements. */
    JsonArrayWriter start_array();

private:
    std::string* m_out;
};

class JsonObjectWriter final {
public:
    explicit JsonObjectWriter(std::string& out) noexcept : m_out(&out) {}

    /** "," before every member but the first, then the quoted escaped name and ":"; the writer of its value. */
    JsonValueWriter key(std::string_view name);
    /** "}" */
    void finish();

private:
    std::string* m_out;
    bool m_started = false;
};

class JsonArrayWriter final {
public:
    explicit JsonArrayWriter(std::string& out) noexcept : m_out(&out) {}

    /** "," before every element but the first; the writer of the element. */
    JsonValueWriter value();
    /** "]" */
    void finish();

private:
    std::string* m_out;
    bool m_started = false;
};

}  // namespace qel_wrenfold_json::serialize
