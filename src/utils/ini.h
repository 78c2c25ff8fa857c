#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace varnhold::utils::ini {

/**
 * A line-preserving INI document: every line of the text is kept as written, classified, so that an
 * edit can rewrite the lines it owns and leave every other byte of a file that belongs to the user
 * (comments, blank lines, indented sub-properties, other sections) as it was.
 *
 * Lines: blank; comment ("#" or ";" first); "[name]" section header; "key = value" or "key: value";
 * an indented line after a key continues that key (a nested sub-property). Keys before the first
 * header belong to the unnamed section.
 */
class Document final {
public:
    enum class Kind { Blank, Comment, Section, Key, Continuation };
    struct Line {
        std::string text;  // as written, without its line feed
        Kind kind = Kind::Blank;
        std::string name;   // section name or key
        std::string value;  // a key's value, trimmed and unescaped
    };

    /** "line:column reason" of the first line that is not INI. */
    static tl::expected<Document, std::string> parse(std::string_view text);

    std::string render() const;

    /** The sections in document order with their names; the unnamed section is not listed. */
    std::vector<std::string> section_names() const;
    /** The value of `key` in the (last) section called `section`, if any. */
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

    /** Sets `key` in every section called `section`: an existing key line is rewritten in place, a
     *  missing key is added after the section's last key; the section is appended when missing. */
    void set(std::string_view section, std::string_view key, std::string_view value);
    /** Removes `key` (with its continuation lines) from every section called `section`; the
     *  section itself stays, as its header alone when nothing else is left. */
    void remove_key(std::string_view section, std::string_view key);
    /** Removes every section called `section` with all its lines. */
    void remove_section(std::string_view section);

    const std::vector<Line>& lines() const { return m_lines; }

private:
    // [begin, end) line ranges of the sections called `name`, header included.
    std::vector<std::pair<std::size_t, std::size_t>> ranges(std::string_view name) const;

    std::vector<Line> m_lines;
    bool m_final_newline = true;
};

/** Escapes for writing: backslash doubled, control characters as \0 \a \b \t \n \v \f \r or \xHHHH. */
std::string escape(std::string_view text);
/** The reverse of `escape`; a backslash before anything else stays as written. */
std::string unescape(std::string_view text);

}  // namespace varnhold::utils::ini
