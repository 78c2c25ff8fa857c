/*
 * Parses INI text into a vector of classified lines, each keeping its original text, so `render`
 * gives back the parsed text byte for byte. For example, "a\n\n" becomes the lines "a" and "" with
 * `m_final_newline` set. Lookups and edits locate sections through `ranges`, which lists every
 * header with a given name. `set`, `remove_key` and `remove_section` change only the lines they
 * touch and keep `m_final_newline` in step with the new last line. `escape` and `unescape` convert
 * backslashes and control characters in written key and value text.
 */
#include "utils/ini.h"

#include <cstdio>

namespace varnhold::utils::ini {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A carriage return is trimmed like a blank, so CRLF lines are classified the same as LF lines,
// while the kept text still holds the carriage return.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Writes the form "key=value" without spaces, with both parts escaped.
std::string key_line(std::string_view key, std::string_view value) { return escape(key) + "=" + escape(value); }

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            // Other control bytes are written as \x with four hex digits; for example, 0x1b
            // becomes "\x001b".
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end of the text is copied as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char e = text[i + 1];
        const char* simple = nullptr;
        switch (e) {
        case '\\': simple = "\\"; break;
        case 'a': simple = "\a"; break;
        case 'b': simple = "\b"; break;
        case 't': simple = "\t"; break;
        case 'n': simple = "\n"; break;
        case 'v': simple = "\v"; break;
        case 'f': simple = "\f"; break;
        case 'r': simple = "\r"; break;
        default: break;
        }
        if (simple != nullptr) {
            out.push_back(*simple);
            ++i;
        } else if (e == '0') {
            out.push_back('\0');
            ++i;
        } else if (e == 'x' && i + 6 <= text.size()) {
            // The condition i + 6 <= size ensures that the four digit positions i+2 to i+5 exist.
            unsigned v = 0;
            bool ok = true;
            for (std::size_t k = i + 2; k < i + 6; ++k) {
                const char h = text[k];
                v <<= 4;
                if (h >= '0' && h <= '9')
                    v |= static_cast<unsigned>(h - '0');
                else if (h >= 'a' && h <= 'f')
                    v |= static_cast<unsigned>(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F')
                    v |= static_cast<unsigned>(h - 'A' + 10);
                else
                    ok = false;
            }
            // Only values that `escape` produces (below 0x20, or 0x7f) are decoded. "\x0041" keeps
            // its backslash here, and the following characters "x0041" are copied by later
            // iterations.
            if (ok && (v < 0x20 || v == 0x7f)) {
                out.push_back(static_cast<char>(v));
                // Together with the loop's ++i, this skips the backslash, the 'x' and the four
                // digits.
                i += 5;
            } else {
                out.push_back('\\');
            }
        } else {
            out.push_back('\\');
        }
    }
    return out;
}

tl::expected<Document, std::string> Document::parse(std::string_view text) {
    Document doc;
    // Empty text counts as ending with a line feed, so a line that is added later ends with one.
    doc.m_final_newline = text.empty() || text.back() == '\n';
    std::size_t start = 0;
    std::size_t number = 0;
    bool after_key = false;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view raw = text.substr(start, end - start);
        start = end + 1;
        ++number;

        Line line;
        line.text = std::string(raw);
        const std::string_view t = trim_blanks(raw);
        // Gives a 1-based byte column within the raw line; a key that starts the line is at column
        // 1.
        const auto column = [&](std::string_view at) { return std::to_string(at.data() - raw.data() + 1); };
        // Blank and comment checks come before the indentation check, so an indented comment is a
        // comment even outside a key.
        if (t.empty()) {
            line.kind = Kind::Blank;
        } else if (t.front() == '#' || t.front() == ';') {
            line.kind = Kind::Comment;
        } else if (is_blank(raw.front())) {
            // `after_key` is reset only by a header, so an indented line after a key still
            // continues it across blank and comment lines in between.
            if (!after_key) return tl::unexpected(std::to_string(number) + ":1 indented line outside a key");
            line.kind = Kind::Continuation;
        } else if (t.front() == '[') {
            // A header must end with ']', so "[a] x" is rejected.
            if (t.back() != ']')
                return tl::unexpected(std::to_string(number) + ":" + std::to_string(t.size() + 1) + " expected ']'");
            line.kind = Kind::Section;
            line.name = std::string(trim_blanks(t.substr(1, t.size() - 2)));
            after_key = false;
        } else {
            // The first '=' or ':' splits the line: in "a:b=c" the key is "a" and the value is
            // "b=c".
            const std::size_t delim = t.find_first_of("=:");
            if (delim == std::string_view::npos)
                return tl::unexpected(std::to_string(number) + ":" + column(t) + " expected '=' after a key");
            const std::string_view key = trim_blanks(t.substr(0, delim));
            if (key.empty())
                return tl::unexpected(std::to_string(number) + ":" + column(t) + " missing key before '" + t[delim] +
                                      "'");
            line.kind = Kind::Key;
            line.name = unescape(key);
            // The value is trimmed before it is unescaped, so an escaped "\t" at its end remains a
            // tab.
            line.value = unescape(trim_blanks(t.substr(delim + 1)));
            after_key = true;
        }
        doc.m_lines.push_back(std::move(line));
    }
    return doc;
}

std::string Document::render() const {
    std::string out;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        out += m_lines[i].text;
        // No line feed follows the last line unless the parsed text ended with one.
        if (i + 1 < m_lines.size() || m_final_newline) out.push_back('\n');
    }
    return out;
}

std::vector<std::string> Document::section_names() const {
    std::vector<std::string> names;
    for (const auto& l : m_lines)
        if (l.kind == Kind::Section) names.push_back(l.name);
    return names;
}

std::vector<std::pair<std::size_t, std::size_t>> Document::ranges(std::string_view name) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        // A range runs to the next header of any name or to the end of the document, so comments
        // and blank lines before the next header fall inside it.
        if (m_lines[i].kind != Kind::Section || m_lines[i].name != name) continue;
        std::size_t end = i + 1;
        while (end < m_lines.size() && m_lines[end].kind != Kind::Section) ++end;
        out.emplace_back(i, end);
    }
    return out;
}

std::optional<std::string> Document::get(std::string_view section, std::string_view key) const {
    std::optional<std::string> found;
    // Later matches overwrite earlier ones, so the last key line wins, across duplicate sections
    // and for a key repeated within one.
    for (auto [begin, end] : ranges(section))
        for (std::size_t i = begin + 1; i < end; ++i)
            if (m_lines[i].kind == Kind::Key && m_lines[i].name == key) found = m_lines[i].value;
    return found;
}

void Document::set(std::string_view section, std::string_view key, std::string_view value) {
    auto sections = ranges(section);
    // With no such section, one is appended together with the key.
    if (sections.empty()) {
        // A new section goes at the end, after one empty line when anything stands before it.
        if (!m_lines.empty()) {
            m_final_newline = true;
            // A default Line is blank with empty text and renders as an empty line.
            if (m_lines.back().kind != Kind::Blank) m_lines.push_back(Line{});
        }
        m_lines.push_back(Line{"[" + escape(section) + "]", Kind::Section, std::string(section), {}});
        m_lines.push_back(Line{key_line(key, value), Kind::Key, std::string(key), std::string(value)});
        m_final_newline = true;
        return;
    }
    bool found = false;
    for (auto [begin, end] : sections) {
        for (std::size_t i = begin + 1; i < end; ++i) {
            if (m_lines[i].kind == Kind::Key && m_lines[i].name == key) {
                // Only this line's text is rewritten, in the "key=value" form; its original
                // spacing is lost and any continuation lines after it are kept.
                m_lines[i].text = key_line(key, value);
                m_lines[i].value = std::string(value);
                found = true;
            }
        }
    }
    if (found) return;
    // After the last key (and its continuation lines) of the last such section.
    auto [begin, end] = sections.back();
    // A section without keys gets the new key right after its header, ahead of any comments inside
    // it.
    std::size_t at = begin + 1;
    for (std::size_t i = begin + 1; i < end; ++i)
        if (m_lines[i].kind == Kind::Key || m_lines[i].kind == Kind::Continuation) at = i + 1;
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(at),
                   Line{key_line(key, value), Kind::Key, std::string(key), std::string(value)});
    // When the key was added as the document's last line, the output ends with a line feed after
    // it.
    if (at == m_lines.size() - 1) m_final_newline = true;
}

void Document::remove_key(std::string_view section, std::string_view key) {
    auto sections = ranges(section);
    for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
        // Walking backwards, and over the sections from the last, keeps the indices of lines not
        // yet visited valid after each erase.
        for (std::size_t i = it->second; i-- > it->first + 1;) {
            if (m_lines[i].kind != Kind::Key || m_lines[i].name != key) continue;
            std::size_t end = i + 1;
            while (end < m_lines.size() && m_lines[end].kind == Kind::Continuation) ++end;
            m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(i),
                          m_lines.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
}

void Document::remove_section(std::string_view section) {
    auto sections = ranges(section);
    for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
        // The section's own lines end with its last key; comments and blank lines after it belong to
        // whatever follows and stay, except one blank line that would be left doubled.
        const std::size_t begin = it->first;
        std::size_t end = begin + 1;
        for (std::size_t i = begin + 1; i < it->second; ++i)
            if (m_lines[i].kind == Kind::Key || m_lines[i].kind == Kind::Continuation) end = i + 1;
        const bool blank_before = begin == 0 || m_lines[begin - 1].kind == Kind::Blank;
        if (blank_before && end < m_lines.size() && m_lines[end].kind == Kind::Blank) ++end;
        m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(begin),
                      m_lines.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

}  // namespace varnhold::utils::ini
