#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::utils {

/** True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF). */
bool is_valid_utf8(std::string_view text);

/** Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF). */
void append_utf8(std::string& out, std::uint32_t cp);

/** `text` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD. */
std::string lossy_utf8(std::string_view text);

/** The words of `text` between runs of ASCII white space; no empty words. */
std::vector<std::string> split_whitespace(std::string_view text);

/** Splits at every occurrence of any character of `separators`; empty parts are kept. */
std::vector<std::string> split_any(std::string_view text, std::string_view separators);

/** Removes white space (ASCII and Unicode White_Space) at the end / at both ends. */
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace varnhold::utils
