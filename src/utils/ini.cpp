#include "utils/ini.h"

#include <cstdio>

#include "utils/text.h"

namespace varnhold::utils::ini {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) {
        // A blank that an escape protects stays: "\ " is not trailing white space.
        std::size_t slashes = 0;
        for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++slashes;
        if (slashes % 2 == 1) break;
        s.remove_suffix(1);
    }
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out.push_back(s[i]);
            continue;
        }
        const char e = s[i + 1];
        char plain = 0;
        switch (e) {
            case '\\': plain = '\\'; break;
            case '0': plain = '\0'; break;
            case 'a': plain = '\a'; break;
            case 'b': plain = '\b'; break;
            case 't': plain = '\t'; break;
            case 'n': plain = '\n'; break;
            case 'v': plain = '\v'; break;
            case 'f': plain = '\f'; break;
            case 'r': plain = '\r'; break;
            case ';': case '#': case '=': case ':': case '[': case ']': case ' ': plain = e; break;
            case 'x': {
                if (i + 5 < s.size() && hex_value(s[i + 2]) >= 0 && hex_value(s[i + 3]) >= 0 && hex_value(s[i + 4]) >= 0 &&
                    hex_value(s[i + 5]) >= 0) {
                    unsigned cp = 0;
                    for (std::size_t k = 2; k < 6; ++k) cp = cp * 16 + static_cast<unsigned>(hex_value(s[i + k]));
                    if (cp < 0xD800 || cp > 0xDFFF) {
                        append_utf8(out, cp);
                        i += 5;
                        continue;
                    }
                }
                out.append(s.substr(i, 2));
                ++i;
                continue;
            }
            default:
                out.append(s.substr(i, 2));
                ++i;
                continue;
        }
        out.push_back(plain);
        ++i;
    }
    return out;
}

// The escapes that make any text read back unchanged; `extra` lists characters that would
// otherwise end a key or a section name. Blanks at either end are escaped since reading trims them.
std::string escape(std::string_view s, std::string_view extra, bool guard_first) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\0': out += "\\0"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\v': out += "\\v"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%04x", c);
            out += buf;
        } else if (extra.find(static_cast<char>(c)) != std::string_view::npos ||
                   (guard_first && i == 0 && (c == ';' || c == '#' || c == '[')) ||
                   (c == ' ' && (i == 0 || i + 1 == s.size()))) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The first character of `chars` in `s` that no backslash escapes.
std::size_t find_unescaped(std::string_view s, std::string_view chars) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
            continue;
        }
        if (chars.find(s[i]) != std::string_view::npos) return i;
    }
    return std::string_view::npos;
}

}  // namespace

std::string ParseError::text() const { return std::to_string(line) + ":" + std::to_string(column) + " " + message; }

const Section* Document::find(std::optional<std::string_view> section) const {
    for (const auto& s : m_sections) {
        if (s.name.has_value() == section.has_value() && (!section || *s.name == *section)) return &s;
    }
    return nullptr;
}

Section* Document::find(std::optional<std::string_view> section) {
    return const_cast<Section*>(static_cast<const Document*>(this)->find(section));
}

bool Document::has_section(std::optional<std::string_view> section) const { return find(section) != nullptr; }

std::optional<std::string> Document::get(std::optional<std::string_view> section, std::string_view key) const {
    const Section* s = find(section);
    if (s == nullptr) return std::nullopt;
    for (const auto& [k, v] : s->entries)
        if (k == key) return v;
    return std::nullopt;
}

void Document::set(std::optional<std::string_view> section, std::string_view key, std::string value) {
    Section* s = find(section);
    if (s == nullptr) {
        Section fresh;
        if (section) fresh.name = std::string(*section);
        if (section)
            m_sections.push_back(std::move(fresh));
        else
            m_sections.insert(m_sections.begin(), std::move(fresh));
        s = section ? &m_sections.back() : &m_sections.front();
    }
    bool found = false;
    for (auto it = s->entries.begin(); it != s->entries.end();) {
        if (it->first != key) {
            ++it;
        } else if (!found) {
            it->second = std::move(value);
            found = true;
            ++it;
        } else {
            it = s->entries.erase(it);
        }
    }
    if (!found) s->entries.emplace_back(std::string(key), std::move(value));
}

bool Document::remove(std::optional<std::string_view> section, std::string_view key) {
    Section* s = find(section);
    if (s == nullptr) return false;
    const auto before = s->entries.size();
    std::erase_if(s->entries, [&](const auto& e) { return e.first == key; });
    return s->entries.size() != before;
}

bool Document::remove_section(std::optional<std::string_view> section) {
    for (auto it = m_sections.begin(); it != m_sections.end(); ++it) {
        if (it->name.has_value() == section.has_value() && (!section || *it->name == *section)) {
            m_sections.erase(it);
            return true;
        }
    }
    return false;
}

std::string Document::write() const {
    std::string out;
    bool written_any = false;
    for (const auto& s : m_sections) {
        const bool has_keys = !s.entries.empty();
        if (s.name) {
            if (has_keys && written_any) out += "\n";
            out += "[" + escape(*s.name, "[]", false) + "]\n";
            written_any = true;
        } else if (has_keys) {
            written_any = true;
        }
        for (const auto& [k, v] : s.entries) out += escape(k, "=:", true) + "=" + escape(v, "", false) + "\n";
    }
    return out;
}

tl::expected<Document, ParseError> parse(std::string_view text) {
    Document doc;
    Section* current = nullptr;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t end = text.find('\n', pos);
        std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
        ++line_no;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

        std::size_t lead = 0;
        while (lead < raw.size() && is_blank(raw[lead])) ++lead;
        const std::string_view line = raw.substr(lead);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;

        if (line[0] == '[') {
            const std::size_t close = find_unescaped(line.substr(1), "]");
            if (close == std::string_view::npos)
                return tl::unexpected(ParseError{line_no, lead + line.size() + 1, "expecting ']' to end the section name"});
            std::size_t after = close + 2;
            while (after < line.size() && is_blank(line[after])) ++after;
            if (after < line.size() && line[after] != ';' && line[after] != '#')
                return tl::unexpected(ParseError{line_no, lead + after + 1, "unexpected text after the section name"});
            Section s;
            s.name = unescape(trim_blanks(line.substr(1, close)));
            doc.m_sections.push_back(std::move(s));
            current = &doc.m_sections.back();
            continue;
        }

        const std::size_t sep = find_unescaped(line, "=:");
        if (sep == std::string_view::npos)
            return tl::unexpected(ParseError{line_no, lead + line.size() + 1, "expecting '=' or ':' but found the end of the line"});
        const std::string_view key = trim_blanks(line.substr(0, sep));
        if (key.empty()) return tl::unexpected(ParseError{line_no, lead + sep + 1, "missing key before the separator"});
        if (current == nullptr) {
            doc.m_sections.insert(doc.m_sections.begin(), Section{});
            current = &doc.m_sections.front();
        }
        current->entries.emplace_back(unescape(key), unescape(trim_blanks(line.substr(sep + 1))));
    }
    return doc;
}

}  // namespace varnhold::utils::ini
