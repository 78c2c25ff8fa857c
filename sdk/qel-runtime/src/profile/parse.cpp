/*
 * Parses INI-style profile text into a map from raw section names to per-section key/value maps,
 * one line at a time. parse_profile_file walks the lines and keeps the current section and last
 * property in a Reading. Header and property lines pass through prepare_line to drop trailing
 * comments, and parse_property_line splits them at the first '=' and lowercases the key. Lines
 * that start with a space or tab continue the last property and are appended after a newline.
 * into_error turns a PropertyError into an EnvConfigParseError that carries the file path and the
 * 1-based line number.
 */
#include "qel_runtime/profile/parse.h"

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/utf8.h"

namespace qel_runtime::profile::parse {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Parser position: the section being filled, the last property defined in it (empty until one is),
// and whether that property's value was empty, in which case each continuation line must itself
// read as key = value.
struct Reading {
    std::string section;
    std::optional<std::string> property;
    bool is_subproperty = false;
};

}  // namespace

// Strips only spaces and tabs, not other whitespace: "\t a b \t" gives "a b", but "a \n" keeps its
// newline.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Lowercases ASCII A to Z byte by byte; every other byte, including those of multi-byte UTF-8
// sequences, passes through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Renders as "error parsing <path> on line <n>:" with the message on the next line, indented by
// two spaces.
fmt::FmtResult EnvConfigParseError::display(fmt::Formatter& f) const {
    return f.write_str("error parsing " + m_location.path + " on line " + std::to_string(m_location.line_number) +
                       ":\n  " + m_message);
}

fmt::FmtResult EnvConfigParseError::render(fmt::Formatter& f) const {
    return f.debug_struct("EnvConfigParseError")
        .field_with("location",
                    [&](fmt::Formatter& ff) {
                        return ff.debug_struct("Location")
                            .field("line_number", m_location.line_number)
                            .field("path", m_location.path)
                            .finish();
                    })
        .field("message", m_message)
        .finish();
}

// A '#' or ';' starts a comment. When comments_need_whitespace is true, it must follow a
// whitespace code point, so "a=b#c" keeps "#c" but "a=b #c" becomes "a=b". Section headers pass
// false, so any '#' or ';' ends the header. Whole UTF-8 code points are decoded so that Unicode
// whitespace counts, not only single blank bytes.
std::string_view prepare_line(std::string_view line, bool comments_need_whitespace) {
    line = trim_blanks(line);
    bool previous_white = false;
    std::size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        if ((c == '#' || c == ';') && (previous_white || !comments_need_whitespace)) {
            line = line.substr(0, at);
            break;
        }
        const auto [code_point, len] = qel_wrenfold_types::utf8::decode_at(line, at);
        previous_white = qel_wrenfold_types::utf8::is_white_space(code_point);
        at += len;
    }
    return trim_blanks(line);
}

// Splits at the first '=', so "a = b=c" gives key "a" and value "b=c". The key is trimmed and
// lowercased; the value is only trimmed. An empty value is allowed and opens a sub-property block.
tl::expected<std::pair<std::string, std::string>, PropertyError> parse_property_line(std::string_view line) {
    const std::string_view prepared = prepare_line(line, true);
    const auto eq = prepared.find('=');
    if (eq == std::string_view::npos) return tl::unexpected(PropertyError::NoEquals);
    const std::string_view key = trim_blanks(prepared.substr(0, eq));
    if (key.empty()) return tl::unexpected(PropertyError::NoName);
    return std::make_pair(ascii_lower(key), std::string(trim_blanks(prepared.substr(eq + 1))));
}

// NoEquals names the missing '='. Any other error says the item had no name, with the first letter
// capitalised when it is ASCII lowercase, so "sub-property" becomes "Sub-property did not have a
// name".
EnvConfigParseError into_error(PropertyError error, std::string_view context, Location location) {
    if (error == PropertyError::NoEquals) {
        return EnvConfigParseError(std::move(location), "Expected an '=' sign defining a " + std::string(context));
    }
    std::string message(context);
    if (!message.empty() && message[0] >= 'a' && message[0] <= 'z') message[0] = static_cast<char>(message[0] - 32);
    return EnvConfigParseError(std::move(location), message + " did not have a name");
}

tl::expected<RawProfileSet, EnvConfigParseError> parse_profile_file(std::string_view text,
                                                                    std::optional<std::string_view> path) {
    RawProfileSet set;
    std::optional<Reading> state;  // none: no section header seen yet
    // Line numbers start at 0 and are incremented before each line is examined, so errors report
    // 1-based lines; an absent path is recorded as an empty string.
    Location location{0, std::string(path.value_or(""))};
    auto error = [&](std::string message) { return tl::unexpected(EnvConfigParseError(location, std::move(message))); };

    std::size_t start = 0;
    // A last line without a trailing newline is still read, and text that ends in '\n' yields no
    // extra empty line.
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        // A carriage return ends a line with or without the line feed after it, so a file saved
        // with CRLF endings but no final line break keeps no stray "\r" in its last value.
        if (line.ends_with('\r')) line.remove_suffix(1);
        ++location.line_number;

        // Only a '#' or ';' in the first column makes a comment line here; such lines and blank
        // lines are skipped before any state check, so they may precede the first header.
        if (trim_blanks(line).empty()) continue;
        const char first = line.front();
        if (first == '#' || first == ';') continue;

        if (first == '[') {
            const std::string_view prepared = prepare_line(line, false);
            // The header must still end in ']' once comments are cut. The name is whatever lies
            // between the brackets, untrimmed. try_emplace reuses an existing section, so a
            // repeated header merges into the earlier map, and the property target is reset.
            if (prepared.size() < 2 || !prepared.ends_with(']')) return error("Profile definition must end with ']'");
            std::string name(prepared.substr(1, prepared.size() - 2));
            set.try_emplace(name);
            state = Reading{std::move(name), std::nullopt, false};
            continue;
        }

        // In a sub-property block, each continuation line is parsed only to validate it. The
        // stored text is the trimmed raw line after a '\n', so "s3 =" followed by "  a = 1" gives
        // the value "\na = 1".
        if (is_blank(first)) {
            if (!state) return error("Expected a profile definition");
            if (!state->property) return error("Expected a property definition, found continuation");
            if (state->is_subproperty) {
                if (auto sub = parse_property_line(line); !sub) {
                    return tl::unexpected(into_error(sub.error(), "sub-property", location));
                }
            }
            // Both lookups target entries inserted when state was last set, so they cannot miss.
            const auto section = set.find(state->section);
            if (section == set.end()) qel_wrenfold_types::fatal::fatal("profile must exist");
            const auto property = section->second.find(*state->property);
            if (property == section->second.end()) qel_wrenfold_types::fatal::fatal("property must exist");
            property->second.push_back('\n');
            property->second.append(trim_blanks(line));
            continue;
        }

        // A property line replaces any earlier value for its key in this section and becomes the
        // target of the continuation lines that follow.
        if (!state) return error("Expected a profile definition");
        auto parsed = parse_property_line(line);
        if (!parsed) return tl::unexpected(into_error(parsed.error(), "property", location));
        const auto section = set.find(state->section);
        if (section == set.end()) qel_wrenfold_types::fatal::fatal("profile must exist");
        state->is_subproperty = parsed->second.empty();
        state->property = parsed->first;
        section->second.insert_or_assign(std::move(parsed->first), std::move(parsed->second));
    }
    return set;
}

}  // namespace qel_runtime::profile::parse
