#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// The texts that the application shows outside its pages (menus, tray, titles, dialogs), keyed by
// locale and text key, and the process-wide locale chosen at start-up.
namespace varnhold::localization {

/** The locales that have texts. */
inline constexpr std::string_view AVAILABLE_LOCALES[] = {"en"};

/** The text of `key` in `locale`; a key that the table lacks comes back as "<locale>.<key>". */
std::string translate(std::string_view locale, std::string_view key);

/** `text` with every "%{name}" replaced by `value`. */
std::string replace_placeholder(std::string text, std::string_view name, std::string_view value);

/**
 * Chooses the locale for the system locale text (such as "de_DE.UTF-8"), makes it the process's
 * current locale and answers it. A locale without texts falls back to "en" with a warning.
 */
std::string select_locale(std::span<const std::string_view> available, std::string_view system_locale);

/** The locale chosen by `select_locale` ("en" before that). */
std::string current_locale();

/** The first locale that LANGUAGE, LC_ALL, LC_MESSAGES or LANG names, in that order; none when unset. */
std::optional<std::string> system_locale();

}  // namespace varnhold::localization
