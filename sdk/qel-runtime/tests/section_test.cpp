/*
 * Tests the profile-section parser. load() parses a list of config and credentials files for a
 * selected profile and gathers the warn-level messages raised during the parse. The tests cover
 * which section headers each file kind accepts or rejects, how sections and files merge, case
 * rules for names and keys, services sub-properties, whole-load syntax failures, lookups through
 * the selected profile, PropertiesKey formatting, non-UTF-8 input and redacted debug output.
 * Sections come back through EnvConfigSections lookups, and rejected input shows up only as
 * warnings.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qel_runtime/profile/section.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_runtime::profile {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using Kind = EnvConfigFileKind;

// The parsed sections together with the messages of every warning raised while parsing them.
struct Loaded {
    EnvConfigSections sections;
    std::vector<std::string> warnings;
};

Loaded load(std::vector<SourceFile> files, std::string selected = "default") {
    // Scoped to this call at Warn level, so only warnings raised by the parse below are collected.
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    tracing::ScopedSubscriber scoped(capture);
    auto parsed = EnvConfigSections::parse(Source{std::move(files), std::move(selected)});
    EXPECT_TRUE(parsed.has_value());
    // If parsing fails the EXPECT above records it, and empty sections are returned so the calling
    // test can still report its own checks.
    Loaded out{parsed ? std::move(*parsed) : EnvConfigSections(), {}};
    for (const auto& e : capture->events()) out.warnings.push_back(e.message);
    return out;
}

// A single config-kind file; most merge tests need nothing more.
Loaded config(std::string text) { return load({{Kind::Config, "config", std::move(text)}}); }

// Returns distinct marker strings for a missing profile and a missing key, so a failed comparison
// shows which lookup failed.
std::string value(const EnvConfigSections& s, std::string_view profile, std::string_view key) {
    const Profile* p = s.get_profile(profile);
    if (p == nullptr) return "<no profile>";
    const auto v = p->get(key);
    return v ? std::string(*v) : "<absent>";
}

TEST(SectionPair, Table) {
    struct Case {
        std::string raw;
        std::optional<std::string> prefix;
        std::string suffix;
    };
    // The first word becomes the prefix only when more text follows it. A lone word has no prefix,
    // surrounding whitespace is trimmed, and a tab separates words like a space.
    const Case cases[] = {
        {"profile   foo", "profile", "foo"},
        {"profile foo bar", "profile", "foo bar"},
        {" profile foo ", "profile", "foo"},
        {"profile\tfoo", "profile", "foo"},
        {" default ", std::nullopt, "default"},
        {"", std::nullopt, ""},
        {"services \xC2\xA0"
         "dev",
         "services", "dev"},
    };
    for (const auto& c : cases) {
        const auto pair = SectionPair::parse(c.raw);
        EXPECT_EQ(pair.prefix, c.prefix) << c.raw;
        EXPECT_EQ(pair.suffix, c.suffix) << c.raw;
    }
}

TEST(SectionNames, RejectedWithTheirWarnings) {
    struct Case {
        Kind kind;
        std::string header;
        std::string warning;
    };
    // In the config file only a lowercase [default] may go without a prefix, so [DEFAULT] and []
    // are rejected. In the credentials file a "profile" prefix, an sso-session and an invalid
    // identifier are each refused.
    const Case cases[] = {
        {Kind::Config, "[foo]",
         "profile [foo] ignored; sections in the QEL config file (other than [default]) must have a prefix i.e. "
         "[profile my-profile]"},
        {Kind::Config, "[DEFAULT]",
         "profile [DEFAULT] ignored; sections in the QEL config file (other than [default]) must have a prefix i.e. "
         "[profile my-profile]"},
        {Kind::Config, "[]",
         "profile [] ignored; sections in the QEL config file (other than [default]) must have a prefix i.e. "
         "[profile my-profile]"},
        {Kind::Config, "[profile foo bar]", "section [profile foo bar] ignored; `foo bar` is not a valid identifier"},
        {Kind::Credentials, "[profile foo]",
         "profile `foo` ignored because credential profiles must NOT begin with `profile`"},
        {Kind::Credentials, "[sso-session s]",
         "section [sso-session s] ignored; config must be in the QEL config file rather than the credentials file"},
        {Kind::Credentials, "[a!b]", "profile [a!b] ignored because `a!b` is not a valid identifier"},
    };
    for (const auto& c : cases) {
        const auto loaded = load({{c.kind, "f", c.header + "\nregion = x\n"}});
        // A rejected header contributes neither a profile nor an sso-session, and produces exactly
        // one warning.
        EXPECT_TRUE(loaded.sections.profiles().empty()) << c.header;
        EXPECT_TRUE(loaded.sections.sso_sessions().empty()) << c.header;
        EXPECT_EQ(loaded.warnings, std::vector<std::string>{c.warning}) << c.header;
    }
}

TEST(SectionNames, AcceptedProfiles) {
    struct Case {
        Kind kind;
        std::string header;
        std::string profile;
    };
    // The punctuation in the first name is all valid identifier characters. A credentials file
    // also accepts bare names and even the empty [].
    const Case cases[] = {
        {Kind::Config, "[profile a:b/c.d%e+f_g-h]", "a:b/c.d%e+f_g-h"},
        {Kind::Config, "[ profile foo ]", "foo"},
        {Kind::Config, "[profile\tfoo]", "foo"},
        {Kind::Config, "[ default ]", "default"},
        {Kind::Credentials, "[foo]", "foo"},
        {Kind::Credentials, "[ foo ]", "foo"},
        {Kind::Credentials, "[]", ""},
    };
    for (const auto& c : cases) {
        const auto loaded = load({{c.kind, "f", c.header + "\nregion = x\n"}});
        EXPECT_EQ(value(loaded.sections, c.profile, "region"), "x") << c.header;
        EXPECT_TRUE(loaded.warnings.empty()) << c.header;
    }
}

TEST(Merge, ProfileDefaultBeatsDefault) {
    const auto loaded = config("[default]\nregion = x\n[profile default]\noutput = json\n");
    const Profile* p = loaded.sections.get_profile("default");
    ASSERT_NE(p, nullptr);
    // [profile default] replaces [default] as a whole: region from [default] is not merged in, so
    // only one property remains.
    EXPECT_EQ(p->properties().size(), 1u);
    EXPECT_EQ(p->get("output"), "json");
    EXPECT_EQ(loaded.warnings,
              std::vector<std::string>{
                  "profile `[default]` ignored because `[profile default]` was found which takes priority"});
}

TEST(Merge, CredentialsFileWinsKeyByKey) {
    const auto loaded = load({{Kind::Config, "config", "[profile default]\nregion = a\noutput = json\n"},
                              {Kind::Credentials, "credentials", "[default]\nregion = b\n"}});
    // Credentials override config per key: region comes from the credentials file while output
    // survives from config.
    EXPECT_EQ(value(loaded.sections, "default", "region"), "b");
    EXPECT_EQ(value(loaded.sections, "default", "output"), "json");
}

TEST(Merge, NamesKeepCaseKeysDoNot) {
    // A key written in capitals is stored and found case-insensitively, while profile names keep
    // their case.
    const auto loaded = config("[profile Foo]\nREGION = r\n[profile foo]\n");
    EXPECT_EQ(value(loaded.sections, "Foo", "region"), "r");
    EXPECT_EQ(value(loaded.sections, "Foo", "Region"), "r");
    ASSERT_NE(loaded.sections.get_profile("foo"), nullptr);
    // [profile foo] with no keys still creates an empty profile separate from "Foo", and "FOO"
    // matches neither.
    EXPECT_TRUE(loaded.sections.get_profile("foo")->is_empty());
    EXPECT_EQ(loaded.sections.get_profile("FOO"), nullptr);
}

TEST(Merge, EmptySectionsAndInvalidKeys) {
    // Empty profile and sso-session sections are still created, but an empty services section
    // leaves nothing in other_sections. The key "my key" contains a space, so it is dropped with a
    // warning while "ok" is kept.
    const auto loaded = config("[profile empty]\n[sso-session s]\n[services dev]\n[profile k]\nmy key = v\nok = 1\n");
    ASSERT_NE(loaded.sections.get_profile("empty"), nullptr);
    EXPECT_TRUE(loaded.sections.get_profile("empty")->is_empty());
    ASSERT_NE(loaded.sections.sso_session("s"), nullptr);
    EXPECT_TRUE(loaded.sections.sso_session("s")->is_empty());
    EXPECT_TRUE(loaded.sections.other_sections().inner.empty());
    EXPECT_EQ(value(loaded.sections, "k", "ok"), "1");
    EXPECT_EQ(value(loaded.sections, "k", "my key"), "<absent>");
    EXPECT_EQ(loaded.warnings, std::vector<std::string>{"key ignored because `my key` was not a valid identifier"});
}

TEST(Merge, ServicesSubProperties) {
    const auto loaded = config(
        "[services dev]\nmy_service =\n  max_attempts = 3\n  Retry_Mode = standard\nregion = x\n"
        "[Profile foo]\nregion = y\n");
    const auto& inner = loaded.sections.other_sections().inner;
    // Only the two sub-properties are stored.
    EXPECT_EQ(inner.size(), 2u);
    EXPECT_EQ(loaded.sections.other_sections().get({"services", "dev", "my_service", "max_attempts"}), "3");
    EXPECT_EQ(loaded.sections.other_sections().get({"services", "dev", "my_service", "Retry_Mode"}), "standard");
    // Sub-property names keep their case, unlike profile keys, so the lowercase lookup finds
    // nothing.
    EXPECT_EQ(loaded.sections.other_sections().get({"services", "dev", "my_service", "retry_mode"}), std::nullopt);
    EXPECT_EQ(loaded.warnings, (std::vector<std::string>{"`y` ignored because it is not a valid sub-property",
                                                         "`x` ignored because it is not a valid sub-property"}));
    EXPECT_EQ(loaded.sections.get_profile("foo"), nullptr);
}

TEST(Merge, SyntaxErrorFailsTheWholeLoad) {
    auto parsed = EnvConfigSections::parse(Source{
        {{Kind::Config, "config", "[profile a]\nx = 1\n"}, {Kind::Credentials, "creds", "[b]\nbroken\n"}}, "default"});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().location().path, "creds");
    EXPECT_EQ(parsed.error().location().line_number, 2u);
    // Every file starts afresh: a file that begins with a continuation fails even after a section.
    auto fresh = EnvConfigSections::parse(
        Source{{{Kind::Config, "config", "[profile a]\nx = 1\n"}, {Kind::Credentials, "creds", "  y\n"}}, "default"});
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().message(), "Expected a profile definition");
}

TEST(Lookups, SelectedProfileAndKeys) {
    const auto none = config("[profile other]\nregion = r\n");
    // get() reads the selected profile, "default" here. No such profile exists, so the key is
    // absent.
    EXPECT_EQ(none.sections.get("region"), std::nullopt);
    const auto loaded = load({{Kind::Config, "config", "[profile other]\nregion = r\n"}}, "other");
    // The selected profile is "other", and the uppercase key still finds the lowercase entry.
    EXPECT_EQ(loaded.sections.get("REGION"), "r");
    EXPECT_EQ(loaded.sections.selected_profile(), "other");
}

TEST(PropertiesKey, DisplayAndBuilder) {
    EXPECT_EQ(qel_wrenfold_types::fmt::display_string(PropertiesKey{"services", "dev", "s3", std::nullopt}),
              "[services dev].s3");
    EXPECT_EQ(qel_wrenfold_types::fmt::display_string(PropertiesKey{"services", "dev", "s3", "endpoint_url"}),
              "[services dev].s3.endpoint_url");
    // The builder reports the first missing field, in the order section key, section name,
    // property name. The sub-property stays optional.
    EXPECT_EQ(PropertiesKey::Builder().build().error(), "A section_key is required");
    EXPECT_EQ(PropertiesKey::Builder().section_key("s").build().error(), "A section_name is required");
    EXPECT_EQ(PropertiesKey::Builder().section_key("s").section_name("n").build().error(),
              "A property_name is required");
    EXPECT_EQ(PropertiesKey::Builder().section_key("s").section_name("n").property_name("p").build()->sub_property_name,
              std::nullopt);
}

TEST(Properties, OverwriteIsTraced) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scoped(capture);
    Properties p;
    p.insert({"services", "dev", "s", "k"}, "1");
    // A second insert under the same key replaces the value and is traced once with both values.
    p.insert({"services", "dev", "s", "k"}, "2");
    EXPECT_EQ(p.get({"services", "dev", "s", "k"}), "2");
    EXPECT_EQ(capture->count_containing("overwriting [services dev].s.k: was 1, now 2"), 1u);
}

TEST(NotUtf8, WarnsNamingTheFileAndContributesNothing) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    tracing::ScopedSubscriber scoped(capture);
    // Invalid UTF-8 makes the function return an empty string and warn with the path and error as
    // fields.
    const std::string text = warn_config_not_utf8("/home/u/.qel/config", "[default]\nregion = \xFF\n");
    EXPECT_EQ(text, "");
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "config file did not contain utf-8 encoded data");
    EXPECT_EQ(events[0].field("path"), "/home/u/.qel/config");
    EXPECT_TRUE(events[0].field("error").has_value());

    // The emptied config contributes nothing, so region comes from the credentials file alone.
    const auto loaded = load({{Kind::Config, "config", text}, {Kind::Credentials, "creds", "[default]\nregion = b\n"}});
    EXPECT_EQ(value(loaded.sections, "default", "region"), "b");
    // Valid text is returned unchanged and adds no warning.
    EXPECT_EQ(warn_config_not_utf8("p", "[a]\n"), "[a]\n");
}

TEST(EnvConfigFile, ContentsNeverPrinted) {
    // The contents are replaced in debug output, so file text never reaches logs.
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(EnvConfigFile::file_contents(Kind::Config, "secret = 1")),
              "FileContents { kind: Config, contents: \"** redacted **\" }");
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(EnvConfigFile::default_of(Kind::Credentials)),
              "Default(Credentials)");
    // A default EnvConfigFiles lists two files, config first, then credentials.
    const EnvConfigFiles files;
    ASSERT_EQ(files.files.size(), 2u);
    EXPECT_EQ(files.files[0].kind, Kind::Config);
    EXPECT_EQ(files.files[1].kind, Kind::Credentials);
}

TEST(EnvConfigFileLoadError, Texts) {
    const auto read = EnvConfigFileLoadError::could_not_read_file("/x", "Permission denied");
    EXPECT_EQ(qel_wrenfold_types::error::display_string(read), "could not read file `/x`");
    const auto parse = EnvConfigFileLoadError::parse_error(parse::EnvConfigParseError({3, "c"}, "m"));
    EXPECT_EQ(qel_wrenfold_types::error::display_string(parse), "could not parse profile file");
    ASSERT_NE(parse.source(), nullptr);
    // The parse error is kept as the source, and its text gives the path and line number before
    // the message.
    EXPECT_EQ(qel_wrenfold_types::error::display_string(*parse.source()), "error parsing c on line 3:\n  m");
}

}  // namespace
}  // namespace qel_runtime::profile
