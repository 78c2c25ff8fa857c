/*
 * Turns parsed profile files into the sections the runtime reads. EnvConfigSections::parse parses
 * each source file in order, and merge_in sorts its sections by SectionPair: unprefixed and
 * "profile" sections become Profiles, and "sso-session" sections become SsoSessions. For any other
 * prefix, each property value is split into sub-properties stored under a four-part PropertiesKey.
 * Sections and keys that break the file kind's rules or validate_identifier are dropped with a
 * warning, not an error. Files merge in order, so a later file's value for a key replaces an
 * earlier one; get reads the selected profile case-insensitively.
 */
#include "qel_runtime/profile/section.h"

#include <algorithm>

#include "qel_wrenfold_types/secret.h"
#include "qel_wrenfold_types/tracing.h"
#include "qel_wrenfold_types/utf8.h"

namespace qel_runtime::profile {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using parse::ascii_lower;
using parse::trim_blanks;
// Separate tracing targets for normalisation warnings, property overwrites and source-file
// problems.
constexpr std::string_view NORMALIZE_TARGET = "qel_runtime::env_config::normalize";
constexpr std::string_view PROPERTY_TARGET = "qel_runtime::env_config::property";
constexpr std::string_view SOURCE_TARGET = "qel_runtime::env_config::source";

void warn(std::string message) { QEL_WARN(NORMALIZE_TARGET, message); }

// Copies one raw section's properties into a Section, skipping keys with characters outside
// validate_identifier's set. Section::insert replaces existing keys, so when files are merged the
// later value wins.
void merge_properties(Section& section, const std::map<std::string, std::string>& properties) {
    for (const auto& [key, value] : properties) {
        if (!validate_identifier(key)) {
            QEL_WARN(NORMALIZE_TARGET, "key ignored because `" + key + "` was not a valid identifier",
                     tracing::text("profile", section.name()), tracing::text("key", key));
            continue;
        }
        section.insert(key, Property{key, value});
    }
}

}  // namespace

// ---- sections -----------------------------------------------------------------------------------

std::optional<std::string_view> Section::get(std::string_view key) const {
    // Keys are stored lowercased by insert and looked up lowercased here, so get("REGION") and
    // get("region") find the same property.
    const auto it = m_properties.find(ascii_lower(key));
    if (it == m_properties.end()) return std::nullopt;
    return std::string_view(it->second.value);
}

void Section::insert(std::string_view key, Property property) {
    m_properties.insert_or_assign(ascii_lower(key), std::move(property));
}

// Rendered as "[section_key section_name].property_name" with ".sub_property_name" appended when
// present, e.g. "[a b].c.d".
fmt::FmtResult PropertiesKey::display(fmt::Formatter& f) const {
    std::string text = "[" + section_key + " " + section_name + "]." + property_name;
    if (sub_property_name) text += "." + *sub_property_name;
    return f.write_str(text);
}

fmt::FmtResult PropertiesKey::render(fmt::Formatter& f) const {
    return f.debug_struct("PropertiesKey")
        .field("section_key", section_key)
        .field("section_name", section_name)
        .field("property_name", property_name)
        .field("sub_property_name", sub_property_name)
        .finish();
}

// The two secret keys are matched case-insensitively, and their values print as the redaction
// marker; all other values print quoted.
fmt::FmtResult Property::render(fmt::Formatter& f) const {
    const std::string name = ascii_lower(key);
    const bool secret = name == "qel_secret_access_key" || name == "qel_session_token";
    return f.debug_struct("Property")
        .field("key", key)
        .field_with("value",
                    [&](fmt::Formatter& g) {
                        return fmt::write_quoted(g, secret ? qel_wrenfold_types::secret::REDACTED : value);
                    })
        .finish();
}

fmt::FmtResult Properties::render(fmt::Formatter& f) const {
    return f.debug_struct("Properties").field("inner", inner).finish();
}

// Reports the first missing required part, checking section_key, then section_name, then
// property_name; a sub-property name is optional.
tl::expected<PropertiesKey, std::string> PropertiesKey::Builder::build() const {
    if (!m_section_key) return tl::unexpected(std::string("A section_key is required"));
    if (!m_section_name) return tl::unexpected(std::string("A section_name is required"));
    if (!m_property_name) return tl::unexpected(std::string("A property_name is required"));
    return PropertiesKey{*m_section_key, *m_section_name, *m_property_name, m_sub_property_name};
}

// An existing key keeps its map entry and only the value changes; a trace line records the old and
// new values.
void Properties::insert(PropertiesKey key, std::string value) {
    const auto it = inner.find(key);
    if (it != inner.end()) {
        QEL_TRACE(PROPERTY_TARGET, "overwriting " + qel_wrenfold_types::fmt::display_string(key) + ": was " +
                                       it->second + ", now " + value);
        it->second = std::move(value);
        return;
    }
    inner.emplace(std::move(key), std::move(value));
}

std::optional<std::string_view> Properties::get(const PropertiesKey& key) const {
    const auto it = inner.find(key);
    if (it == inner.end()) return std::nullopt;
    return std::string_view(it->second);
}

// Contents are never printed, only a marker, while a path is shown; the final write_str runs only
// for a variant outside the three enumerators.
fmt::FmtResult EnvConfigFile::render(fmt::Formatter& f) const {
    const std::string_view kind_name = kind == EnvConfigFileKind::Config ? "Config" : "Credentials";
    auto write_kind = [&](fmt::Formatter& ff) { return ff.write_str(kind_name); };
    switch (variant) {
    case Variant::Default: return f.debug_tuple("Default").field_with(write_kind).finish();
    case Variant::FilePath:
        return f.debug_struct("FilePath").field_with("kind", write_kind).field("path", data).finish();
    case Variant::FileContents:
        return f.debug_struct("FileContents")
            .field_with("kind", write_kind)
            .field("contents", std::string_view("** redacted **"))
            .finish();
    }
    return f.write_str("?");
}

// ---- names --------------------------------------------------------------------------------------

bool validate_identifier(std::string_view text) {
    // Accepts ASCII letters, digits and -/_%+.:@ only; an empty string passes, because all_of over
    // no characters is true.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-/_%+.:@").find(c) != std::string_view::npos;
    });
}

// Splits at the first space or tab, so "profile dev" gives prefix "profile" and suffix "dev",
// "default" has no prefix, and "a b c" gives suffix "b c". Each part is also trimmed of Unicode
// whitespace.
SectionPair SectionPair::parse(std::string_view raw_name) {
    const std::string_view name = trim_blanks(raw_name);
    const auto split = name.find_first_of(" \t");
    if (split == std::string_view::npos) {
        return SectionPair{std::nullopt, std::string(qel_wrenfold_types::utf8::trim_white_space(name))};
    }
    return SectionPair{std::string(qel_wrenfold_types::utf8::trim_white_space(name.substr(0, split))),
                       std::string(qel_wrenfold_types::utf8::trim_white_space(name.substr(split + 1)))};
}

// Returns a warning when the section is not allowed in this kind of file, or none when it is. In a
// config file, the only unprefixed name allowed is "default", and any prefixed section needs an
// identifier suffix. In a credentials file, only unprefixed identifier names pass; every prefix is
// refused, with its own message for "profile".
std::optional<std::string> SectionPair::valid_for(EnvConfigFileKind kind) const {
    if (kind == EnvConfigFileKind::Config) {
        if (!prefix) {
            if (suffix == "default") return std::nullopt;
            return "profile [" + suffix +
                   "] ignored; sections in the QEL config file (other than [default]) must have a prefix i.e. "
                   "[profile my-profile]";
        }
        if (validate_identifier(suffix)) return std::nullopt;
        return "section [" + *prefix + " " + suffix + "] ignored; `" + suffix + "` is not a valid identifier";
    }
    if (!prefix) {
        if (validate_identifier(suffix)) return std::nullopt;
        return "profile [" + suffix + "] ignored because `" + suffix + "` is not a valid identifier";
    }
    if (*prefix == "profile") {
        return "profile `" + suffix + "` ignored because credential profiles must NOT begin with `profile`";
    }
    return "section [" + *prefix + " " + suffix +
           "] ignored; config must be in the QEL config file rather than the credentials file";
}

// Returns the bytes as a string when they are valid UTF-8. Otherwise it logs where decoding failed
// and returns an empty string, so the file reads as having no content.
std::string warn_config_not_utf8(std::string_view path, std::string_view bytes) {
    if (const auto bad = qel_wrenfold_types::utf8::check(bytes)) {
        QEL_WARN(SOURCE_TARGET, "config file did not contain utf-8 encoded data", tracing::text("path", path),
                 tracing::display("error", qel_wrenfold_types::utf8::Utf8DecodeError(*bad)));
        return {};
    }
    return std::string(bytes);
}

// ---- the merge ----------------------------------------------------------------------------------

tl::expected<EnvConfigSections, EnvConfigParseError> EnvConfigSections::parse(const Source& source) {
    // The first parse error in any file fails the whole load and discards what was merged before
    // it. The selected profile is only read later, in get.
    EnvConfigSections sections;
    sections.m_selected_profile = source.profile;
    for (const auto& file : source.files) {
        auto raw = parse::parse_profile_file(
            file.contents, file.path ? std::optional<std::string_view>(*file.path) : std::optional<std::string_view>());
        if (!raw) return tl::unexpected(std::move(raw.error()));
        sections.merge_in(*raw, file.kind);
    }
    return sections;
}

void EnvConfigSections::merge_in(const parse::RawProfileSet& raw, EnvConfigFileKind kind) {
    // Two passes: the first drops refused sections and notes whether "[profile default]" exists.
    // The second needs that answer even for a "[default]" reached earlier in iteration.
    std::vector<std::pair<SectionPair, const std::map<std::string, std::string>*>> accepted;
    for (const auto& [name, properties] : raw) {
        SectionPair pair = SectionPair::parse(name);
        if (auto warning = pair.valid_for(kind)) {
            warn(std::move(*warning));
            continue;
        }
        accepted.emplace_back(std::move(pair), &properties);
    }
    const bool has_profile_default = std::any_of(accepted.begin(), accepted.end(), [](const auto& entry) {
        return entry.first.prefix == "profile" && entry.first.suffix == "default";
    });

    for (const auto& [pair, properties] : accepted) {
        // "[profile default]" wins over "[default]" only within one file; a "[default]" from
        // another file still merges into the same "default" profile.
        if (!pair.prefix && pair.suffix == "default" && has_profile_default) {
            warn("profile `[default]` ignored because `[profile default]` was found which takes priority");
            continue;
        }
        if (!pair.prefix || *pair.prefix == "profile") {
            // try_emplace creates a section the first time its name appears across all files;
            // later sections with that name merge into it.
            auto it = m_profiles.try_emplace(pair.suffix, pair.suffix).first;
            merge_properties(it->second, *properties);
        } else if (*pair.prefix == "sso-session") {
            auto it = m_sso_sessions.try_emplace(pair.suffix, pair.suffix).first;
            merge_properties(it->second, *properties);
        } else {
            // For other prefixes, each property value is read as lines of "name = value". Property
            // "s3" with value "\na = 1\nb" stores [prefix suffix].s3.a = "1" and warns about "b".
            // Empty pieces, such as the leading one the parser leaves, are skipped, and a plain
            // value without '=' only warns.
            for (const auto& [key, value] : *properties) {
                if (!validate_identifier(key)) {
                    warn("`[" + *pair.prefix + " " + pair.suffix + "]." + key + "` ignored because `" + key +
                         "` was not a valid identifier");
                    continue;
                }
                // When no newline remains, substr(0, npos) takes the whole remainder, and the loop
                // stops after that last piece.
                std::string_view rest = value;
                while (true) {
                    const auto nl = rest.find('\n');
                    const std::string_view piece = rest.substr(0, nl);
                    if (!piece.empty()) {
                        const auto eq = piece.find('=');
                        if (eq == std::string_view::npos) {
                            warn("`" + std::string(piece) + "` ignored because it is not a valid sub-property");
                        } else {
                            m_other_sections.insert(PropertiesKey{*pair.prefix, pair.suffix, key,
                                                                  std::string(trim_blanks(piece.substr(0, eq)))},
                                                    std::string(trim_blanks(piece.substr(eq + 1))));
                        }
                    }
                    if (nl == std::string_view::npos) break;
                    rest.remove_prefix(nl + 1);
                }
            }
        }
    }
}

const Profile* EnvConfigSections::get_profile(std::string_view name) const {
    const auto it = m_profiles.find(name);
    return it == m_profiles.end() ? nullptr : &it->second;
}

const SsoSession* EnvConfigSections::sso_session(std::string_view name) const {
    const auto it = m_sso_sessions.find(name);
    return it == m_sso_sessions.end() ? nullptr : &it->second;
}

// Reads from the profile selected at parse time; if that profile is missing, no value is returned,
// not an error.
std::optional<std::string_view> EnvConfigSections::get(std::string_view key) const {
    const Profile* profile = get_profile(m_selected_profile);
    return profile ? profile->get(key) : std::nullopt;
}

// ---- the load error -----------------------------------------------------------------------------

fmt::FmtResult EnvConfigFileLoadError::display(fmt::Formatter& f) const {
    // A parse failure is described first; otherwise the message names the unread path.
    if (m_parse) return f.write_str("could not parse profile file");
    return f.write_str("could not read file `" + m_path + "`");
}

fmt::FmtResult EnvConfigFileLoadError::render(fmt::Formatter& f) const {
    if (m_parse) return f.debug_tuple("ParseError").field(*m_parse).finish();
    return f.debug_struct("CouldNotReadFile").field("path", m_path).field("cause", m_io_error).finish();
}

// The parse error is the source when present; otherwise the kept I/O cause, or null when none was
// kept.
const qel_wrenfold_types::error::Error* EnvConfigFileLoadError::source() const noexcept {
    if (m_parse) return &*m_parse;
    return m_io_source ? &*m_io_source : nullptr;
}

}  // namespace qel_runtime::profile
