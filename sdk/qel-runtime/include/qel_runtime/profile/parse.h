#pragma once

// The line syntax of the shared config and credentials files: sections opened by "[name]" header
// lines, "key = value" properties, indented continuation and sub-property lines, and comments.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "qel_wrenfold_types/error.h"

namespace qel_runtime::profile::parse {

namespace fmt = qel_wrenfold_types::fmt;

/** Section name (raw, as between the brackets) to its properties (key lower-cased in ASCII, value). */
using RawProfileSet = std::map<std::string, std::map<std::string, std::string>>;

struct Location {
    std::uint64_t line_number = 1;
    std::string path;
};

class EnvConfigParseError final : public qel_wrenfold_types::error::Error {
public:
    EnvConfigParseError(Location location, std::string message)
        : m_location(std::move(location)), m_message(std::move(message)) {}

    const Location& location() const noexcept { return m_location; }
    const std::string& message() const noexcept { return m_message; }

    /** "error parsing PATH on line N:\n  MESSAGE" */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    Location m_location;
    std::string m_message;
};

enum class PropertyError : std::uint8_t { NoEquals, NoName };

/** Parses one file's text; the first syntax error ends the parse and nothing of the file is returned. */
tl::expected<RawProfileSet, EnvConfigParseError> parse_profile_file(std::string_view text,
                                                                    std::optional<std::string_view> path);

/** The line without blanks at its ends and without its trailing comment. */
std::string_view prepare_line(std::string_view line, bool comments_need_whitespace);

/** Key (ASCII letters lower-cased) and value of a property line. */
tl::expected<std::pair<std::string, std::string>, PropertyError> parse_property_line(std::string_view line);

/** `text` without spaces and tabs (the blanks of the file syntax) at either end. */
std::string_view trim_blanks(std::string_view text);

/** A copy with A-Z turned into a-z and every other character kept. */
std::string ascii_lower(std::string_view text);

EnvConfigParseError into_error(PropertyError error, std::string_view context, Location location);

}  // namespace qel_runtime::profile::parse
