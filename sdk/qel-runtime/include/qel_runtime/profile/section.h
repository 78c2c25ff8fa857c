#pragma once

// The merged profile files: profiles, sso-session sections and the other (services-style)
// sections, with the rules of which file may hold which section and how files combine.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qel_runtime/profile/parse.h"
#include "qel_wrenfold_types/error.h"

namespace qel_runtime::profile {

using parse::EnvConfigParseError;
namespace fmt = qel_wrenfold_types::fmt;

enum class EnvConfigFileKind : std::uint8_t { Config, Credentials };

/** One source of profile text: the standard file of a kind, a file at a path, or text given directly. */
struct EnvConfigFile {
    enum class Variant : std::uint8_t { Default, FilePath, FileContents };
    Variant variant = Variant::Default;
    EnvConfigFileKind kind = EnvConfigFileKind::Config;
    /** FilePath: the path; FileContents: the text. */
    std::string data;

    static EnvConfigFile default_of(EnvConfigFileKind kind) { return {Variant::Default, kind, {}}; }
    static EnvConfigFile file_path(EnvConfigFileKind kind, std::string path) {
        return {Variant::FilePath, kind, std::move(path)};
    }
    static EnvConfigFile file_contents(EnvConfigFileKind kind, std::string contents) {
        return {Variant::FileContents, kind, std::move(contents)};
    }

    /** The contents always print as "** redacted **". */
    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The files to load, in merge order (a later file overrides an earlier one, property by property). */
struct EnvConfigFiles {
    std::vector<EnvConfigFile> files = {EnvConfigFile::default_of(EnvConfigFileKind::Config),
                                        EnvConfigFile::default_of(EnvConfigFileKind::Credentials)};
};

struct Property {
    std::string key;
    std::string value;
    friend bool operator==(const Property&, const Property&) = default;
    /**
     * "Property { key: .., value: .. }". The value of a secret key or session token shows as
     * "** redacted **": a profile's property may be its credentials.
     */
    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** A named section with properties whose keys are stored ASCII-lower-cased. */
class Section {
public:
    explicit Section(std::string name) : m_name(std::move(name)) {}
    virtual ~Section() = default;

    const std::string& name() const noexcept { return m_name; }
    const std::map<std::string, Property>& properties() const noexcept { return m_properties; }
    /** The value under `key` (ASCII-lower-cased first). */
    std::optional<std::string_view> get(std::string_view key) const;
    bool is_empty() const noexcept { return m_properties.empty(); }
    void insert(std::string_view key, Property property);

private:
    std::string m_name;
    std::map<std::string, Property> m_properties;
};

class Profile final : public Section {
public:
    using Section::Section;
};

class SsoSession final : public Section {
public:
    using Section::Section;
};

/** The key of one value of a non-profile section: [section_key section_name].property_name[.sub_property_name]. */
struct PropertiesKey {
    std::string section_key;
    std::string section_name;
    std::string property_name;
    std::optional<std::string> sub_property_name;

    friend auto operator<=>(const PropertiesKey&, const PropertiesKey&) = default;
    friend bool operator==(const PropertiesKey&, const PropertiesKey&) = default;
    fmt::FmtResult display(fmt::Formatter& f) const;
    /** "PropertiesKey { section_key: .., section_name: .., property_name: .., sub_property_name: .. }" */
    fmt::FmtResult render(fmt::Formatter& f) const;

    class Builder;
};

class PropertiesKey::Builder final {
public:
    Builder& section_key(std::string v) {
        m_section_key = std::move(v);
        return *this;
    }
    Builder& section_name(std::string v) {
        m_section_name = std::move(v);
        return *this;
    }
    Builder& property_name(std::string v) {
        m_property_name = std::move(v);
        return *this;
    }
    Builder& sub_property_name(std::string v) {
        m_sub_property_name = std::move(v);
        return *this;
    }
    /** "A section_key is required", "A section_name is required", "A property_name is required". */
    tl::expected<PropertiesKey, std::string> build() const;

private:
    std::optional<std::string> m_section_key;
    std::optional<std::string> m_section_name;
    std::optional<std::string> m_property_name;
    std::optional<std::string> m_sub_property_name;
};

struct Properties {
    std::map<PropertiesKey, std::string> inner;

    /** Stores the value; replacing one logs "overwriting KEY: was OLD, now NEW" at trace level. */
    void insert(PropertiesKey key, std::string value);
    std::optional<std::string_view> get(const PropertiesKey& key) const;
    /** "Properties { inner: {PropertiesKey { .. }: \"value\", ..} }" */
    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** One loaded file handed to the merge: its kind, optional path and text. */
struct SourceFile {
    EnvConfigFileKind kind;
    std::optional<std::string> path;
    std::string contents;
};

/** The loaded files in list order and the selected profile's name. */
struct Source {
    std::vector<SourceFile> files;
    std::string profile = "default";
};

class EnvConfigSections final {
public:
    EnvConfigSections() = default;

    /** Parses and merges every file in order; the first syntax error fails the whole load. */
    static tl::expected<EnvConfigSections, EnvConfigParseError> parse(const Source& source);

    const Profile* get_profile(std::string_view name) const;
    const SsoSession* sso_session(std::string_view name) const;
    /** A property of the selected profile. */
    std::optional<std::string_view> get(std::string_view key) const;

    const std::string& selected_profile() const noexcept { return m_selected_profile; }
    const std::map<std::string, Profile, std::less<>>& profiles() const noexcept { return m_profiles; }
    const std::map<std::string, SsoSession, std::less<>>& sso_sessions() const noexcept { return m_sso_sessions; }
    const Properties& other_sections() const noexcept { return m_other_sections; }

private:
    void merge_in(const parse::RawProfileSet& raw, EnvConfigFileKind kind);

    std::map<std::string, Profile, std::less<>> m_profiles;
    std::string m_selected_profile = "default";
    std::map<std::string, SsoSession, std::less<>> m_sso_sessions;
    Properties m_other_sections;
};

/** A section name split for checking: the first word (if any) and the rest. */
struct SectionPair {
    std::optional<std::string> prefix;
    std::string suffix;

    static SectionPair parse(std::string_view raw_name);
    /** None when the section is allowed in a file of `kind`, else the warning text. */
    std::optional<std::string> valid_for(EnvConfigFileKind kind) const;
};

/** ASCII letters and digits and - / _ % + . : @ only (the empty text is valid). */
bool validate_identifier(std::string_view text);

/**
 * The text of a file; bytes that are not UTF-8 log the warning "config file did not contain utf-8
 * encoded data" naming the file and give the empty text, so the file contributes nothing.
 */
std::string warn_config_not_utf8(std::string_view path, std::string_view bytes);

/** The loader's error for the whole load. */
class EnvConfigFileLoadError final : public qel_wrenfold_types::error::Error {
public:
    static EnvConfigFileLoadError could_not_read_file(std::string path, std::string io_error) {
        return EnvConfigFileLoadError(std::move(path), std::move(io_error), std::nullopt);
    }
    static EnvConfigFileLoadError parse_error(EnvConfigParseError error) {
        return EnvConfigFileLoadError({}, {}, std::move(error));
    }

    bool is_parse_error() const noexcept { return m_parse.has_value(); }
    /** "could not read file `PATH`" or "could not parse profile file". */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const qel_wrenfold_types::error::Error* source() const noexcept override;

private:
    EnvConfigFileLoadError(std::string path, std::string io_error, std::optional<EnvConfigParseError> parse)
        : m_path(std::move(path)), m_io_error(std::move(io_error)), m_parse(std::move(parse)) {
        if (!m_parse) m_io_source.emplace(m_io_error);
    }
    std::string m_path;
    std::string m_io_error;
    std::optional<EnvConfigParseError> m_parse;
    std::optional<qel_wrenfold_types::error::MessageError> m_io_source;
};

}  // namespace qel_runtime::profile
