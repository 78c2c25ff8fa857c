#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

// INI documents as the application reads and rewrites them (the Tessary tool's config file, the QEL
// CLI config file). Written by hand because the written form is fixed to the byte: "key=value"
// lines, a blank line before every section with keys but the first, and the escapes below.
namespace varnhold::utils::ini {

/** Why a text is not an INI document; `text()` is "<line>:<column> <message>". */
struct ParseError {
    std::size_t line = 0;
    std::size_t column = 0;
    std::string message;
    std::string text() const;
};

/** One section; the general section (keys before any header) has no name. */
struct Section {
    std::optional<std::string> name;
    std::vector<std::pair<std::string, std::string>> entries;
};

/**
 * A document: sections and keys in document order. Comment lines are not kept. A section name
 * given twice stays as two sections; the operations below act on the first of them.
 */
class Document final {
public:
    const std::vector<Section>& sections() const { return m_sections; }

    bool has_section(std::optional<std::string_view> section) const;
    /** The first value of `key` in the section, if any. */
    std::optional<std::string> get(std::optional<std::string_view> section, std::string_view key) const;
    /** Sets `key`, replacing its first entry and dropping later ones; a new key or section goes at the end
     *  (the general section at the front). */
    void set(std::optional<std::string_view> section, std::string_view key, std::string value);
    /** Removes every entry of `key` in the section; the section stays. Answers whether one was removed. */
    bool remove(std::optional<std::string_view> section, std::string_view key);
    /** Removes the first section of that name with its keys. Answers whether there was one. */
    bool remove_section(std::optional<std::string_view> section);

    /**
     * The document's text: for each section, a blank line first when it has keys and a section was
     * written before it, "[name]" (none for the general section, which is left out when empty),
     * then "key=value" per entry; every line ends in a line feed. Backslashes and control characters
     * are escaped ("\\", "\0", "\a", "\b", "\t", "\n", "\v", "\f", "\r", "\xHHHH").
     */
    std::string write() const;

private:
    Section* find(std::optional<std::string_view> section);
    const Section* find(std::optional<std::string_view> section) const;

    std::vector<Section> m_sections;
    friend tl::expected<Document, ParseError> parse(std::string_view text);
};

/**
 * Reads an INI text: "[section]" headers, "key=value" or "key: value" lines (blanks around key and
 * value removed), comment lines starting with ";" or "#", and the escapes that `write` produces
 * ("\;", "\#", "\=", "\:", "\[", "\]" too; an unknown escape stays as written).
 */
tl::expected<Document, ParseError> parse(std::string_view text);

}  // namespace varnhold::utils::ini
