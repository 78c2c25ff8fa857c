/*
 * Tests how a provider configuration loads and shares its parsed profile set, builds the client
 * configuration from its settings, and prints itself for debugging. It also tests how the profile
 * parser and home expansion treat the files and paths they are given. Each test writes profile
 * files under a TempHome and builds a ProviderConfig through config_for. It then drives the
 * asynchronous profile_set call to completion with block_on. The cell tests depend on call order:
 * a first load, then a rewrite of the file on disk, then a later load through a copy that must
 * return the same pointer. Log output is checked through a capturing tracing subscriber installed
 * for the scope of a test or a row.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel_config/env_service_config.h"
#include "qel_config/profile/parser.h"
#include "qel_config/provider_config.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_types/tracing.h"
#include "temp_home.h"

namespace qel_config {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using profile::parser::EnvConfigFile;
using profile::parser::EnvConfigFileKind;
using profile::parser::EnvConfigFiles;
using profile::parser::ProfileSet;
using provider_config::ProviderConfig;
using qel_runtime::env::Env;
using qel_types::fs::Fs;
using qel_wrenfold_async::rt::block_on;
using test::TempHome;

// Runs the asynchronous load to completion on the current thread and returns the shared result;
// comparing the returned pointers is how the tests tell whether two configurations shared one
// load.
std::shared_ptr<const ProfileSet> load(const ProviderConfig& config) { return block_on(config.profile_set()); }

// Points the default configuration at the temporary home's environment, plus any extra variables,
// and at the real file system, so the files the test writes are the ones that get read.
ProviderConfig config_for(const TempHome& home, Env::Map extra = {}) {
    return ProviderConfig::default_config().with_env(home.env(std::move(extra))).with_fs(Fs::real());
}

// Answers with a marker text instead of failing when the profile or its region is absent, so one
// EXPECT_EQ shows which of the two was missing.
std::string region_of(const ProfileSet& set, const std::string& profile) {
    const auto* p = set->get_profile(profile);
    if (p == nullptr) return "<no profile>";
    auto value = p->get("region");
    return value ? std::string(*value) : "<no region>";
}

// ---- the shared profile cell ----------------------------------------------------------------

TEST(ProviderConfigCell, CopiesLoadOnceAndANewProfileNameLoadsAgain) {
    TempHome home;
    home.config("[default]\nregion = eu-west-1\n[profile other]\nregion = us-east-2\n");
    const ProviderConfig config = config_for(home);
    // Copies made before any load share the cell of config, so a load through one of them is seen
    // by the others.
    const ProviderConfig first_copy = config;  // NOLINT: a copy is what the test is about
    const ProviderConfig second_copy = config;

    // This first load parses the file as written above and fills the shared cell.
    const auto first = load(first_copy);
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(region_of(*first, "default"), "eu-west-1");

    // The file changes on disk; a copy sharing the cell still sees the set loaded before.
    home.config("[default]\nregion = ap-south-1\n[profile other]\nregion = us-east-2\n");
    const auto second = load(second_copy);
    // The same pointer shows that the second copy did not parse again, which is why the rewritten
    // region ap-south-1 is not seen.
    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(region_of(*second, "default"), "eu-west-1");

    // Setting a profile name gives this configuration a cell of its own, so its load reads the
    // file as it is now on disk.
    ProviderConfig renamed = ProviderConfig(config).with_profile_config(std::nullopt, "other");
    EXPECT_FALSE(renamed.shares_profile_cell_with(config));
    const auto third = load(renamed);
    ASSERT_TRUE(third->has_value());
    EXPECT_EQ((*third)->selected_profile(), "other");
    // The default section is read fresh here and gives ap-south-1, even though the selected
    // profile is other.
    EXPECT_EQ(region_of(*third, "default"), "ap-south-1");
}

TEST(ProviderConfigCell, NoProfileSettingsKeepsTheCell) {
    const ProviderConfig config = ProviderConfig::default_config();
    // Passing neither profile files nor a name leaves the profile settings as they were, so the
    // cell is kept rather than replaced.
    const ProviderConfig same = ProviderConfig(config).with_profile_config(std::nullopt, std::nullopt);
    EXPECT_TRUE(same.shares_profile_cell_with(config));
}

TEST(ProviderConfigCell, AFailedLoadIsKeptAndClientConfigSeesAnEmptySet) {
    TempHome home;
    // The credentials file holds a line the parser rejects, so the load ends in a parse error
    // rather than an empty set.
    home.credentials("[default]\nthis line is not a property\n");
    // Only warnings and above are captured, so the single expected event is the parse failure.
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    tracing::ScopedSubscriber scoped(capture);

    const ProviderConfig config = config_for(home);
    const auto first = load(config);
    ASSERT_FALSE(first->has_value());
    EXPECT_TRUE(first->error().is_parse_error());
    // Mending the file changes nothing for this cell: the error stands for its life.
    home.credentials("[default]\nregion = eu-west-1\n");
    // A fresh copy of config still shares its cell and gets the stored error, not the mended file.
    const auto second = load(ProviderConfig(config));
    EXPECT_EQ(second.get(), first.get());

    const auto warnings = capture->events();
    // Exactly one warning shows that the failure was logged at the first load only; the second
    // load returned the stored result without logging again.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "failed to parse profile");
    EXPECT_EQ(warnings[0].field("err")->substr(0, 30), "could not parse profile file: ");

    // Building the client configuration does not surface the load error: its service configuration
    // falls back to an empty set of sections, with the default profile selected.
    const auto client = config.client_config();
    ASSERT_TRUE(client.service_config().has_value());
    const auto* service = dynamic_cast<const env_service_config::EnvServiceConfig*>(client.service_config()->get());
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->env_config_sections().selected_profile(), "default");
    EXPECT_TRUE(service->env_config_sections().profiles().empty());
}

TEST(ProviderConfigCell, ConcurrentCallersShareOneLoad) {
    TempHome home;
    home.config("[default]\nregion = eu-west-1\n");
    const ProviderConfig config = config_for(home);
    // All four coroutines run on one io_context and one thread, each holding its own copy of
    // config.
    boost::asio::io_context context;
    std::vector<std::shared_ptr<const ProfileSet>> results(4);
    for (auto& slot : results) {
        boost::asio::co_spawn(
            context, [copy = config, &slot]() -> qel_wrenfold_async::Task<void> { slot = co_await copy.profile_set(); },
            boost::asio::detached);
    }
    // run returns once every spawned task has finished, so all four slots are filled before they
    // are checked.
    context.run();
    for (const auto& result : results) {
        ASSERT_NE(result, nullptr);
        // Every caller holds the same pointer as the first, so the profile set was loaded once and
        // handed to all of them.
        EXPECT_EQ(result.get(), results[0].get());
    }
}

// ---- the client configuration ---------------------------------------------------------------

TEST(ProviderConfigClient, DefaultsAndSettingsGivenThrough) {
    // With no settings, the client configuration still carries a retry configuration of three
    // attempts with backoff from one to twenty seconds, and FIPS and dual-stack switched off.
    const auto plain = ProviderConfig::default_config().client_config();
    ASSERT_TRUE(plain.retry_config().has_value());
    EXPECT_EQ(plain.retry_config()->max_attempts, 3u);
    EXPECT_EQ(plain.retry_config()->initial_backoff, std::chrono::seconds(1));
    EXPECT_EQ(plain.retry_config()->max_backoff, std::chrono::seconds(20));
    EXPECT_EQ(plain.use_fips(), std::optional<bool>(false));
    EXPECT_EQ(plain.use_dual_stack(), std::optional<bool>(false));
    EXPECT_EQ(plain.behavior_version(), qel_types::BehaviorVersion::V2026_01_12);
    EXPECT_FALSE(plain.region().has_value());
    EXPECT_FALSE(plain.credentials_provider().has_value());

    // Starting from the disabled retry configuration and raising max_attempts to 7 shows that the
    // given value is passed through as is, not merged with the default of 3.
    qel_types::RetryConfig retry = qel_types::RetryConfig::disabled();
    retry.max_attempts = 7;
    const auto set = ProviderConfig::default_config()
                         .with_region(qel_types::Region{"eu-central-1"})
                         .with_retry_config(retry)
                         .with_use_fips(true)
                         .with_use_dual_stack(false)
                         .client_config();
    EXPECT_EQ(set.retry_config()->max_attempts, 7u);
    EXPECT_EQ(set.region()->as_str(), "eu-central-1");
    EXPECT_EQ(set.use_fips(), std::optional<bool>(true));
}

TEST(ProviderConfigClient, WithRegionAbsentClearsIt) {
    auto config = ProviderConfig::default_config().with_region(qel_types::Region{"eu-west-1"});
    // with_region given nullopt clears a region set earlier, both on the provider and in the
    // client configuration built from it.
    config = std::move(config).with_region(std::nullopt);
    EXPECT_FALSE(config.region().has_value());
    EXPECT_FALSE(config.client_config().region().has_value());
}

TEST(ProviderConfigClient, ServiceSettingsComeFromTheLoadedSet) {
    TempHome home;
    home.config("[default]\nendpoint_url = http://127.0.0.1:1/profile\n");
    // The same setting is given in both the profile file and the environment, with different
    // ports, so the answer shows which source won.
    const ProviderConfig config = config_for(home, {{"QEL_ENDPOINT_URL_TOKENRY", "http://127.0.0.1:2/env"}});
    const qel_types::ServiceConfigKey key{"Tokenry", "endpoint_url", "QEL_ENDPOINT_URL"};
    // Not loaded yet: only the environment answers.
    EXPECT_EQ(config.client_config().service_config().value()->load_config(key), "http://127.0.0.1:2/env");
    (void)load(config);
    // A second configuration without the environment variable is loaded before it is asked, so its
    // answer can only come from the profile file.
    const ProviderConfig profile_only = config_for(home);
    (void)load(profile_only);
    EXPECT_EQ(profile_only.client_config().service_config().value()->load_config(key), "http://127.0.0.1:1/profile");
    // Never loaded and given an empty fake environment, this configuration has no source for the
    // key, and load_config returns nullopt.
    const ProviderConfig nothing = ProviderConfig::default_config().with_env(Env::from_fake({}));
    EXPECT_EQ(nothing.client_config().service_config().value()->load_config(key), std::nullopt);
}

TEST(ProviderConfigDebug, NamesTheFieldsInOrder) {
    const auto text = qel_wrenfold_types::fmt::debug_string(
        ProviderConfig::default_config().with_env(Env::from_fake({})).with_profile_config(std::nullopt, "p"));
    // The text must open with the type name and the env field, and the fake environment prints as
    // Env(Fake(.
    EXPECT_EQ(text.substr(0, 31), "ProviderConfig { env: Env(Fake(");
    const std::vector<std::string> order = {"env:",
                                            "fs: Fs(Real)",
                                            "time_source: SharedTimeSource(",
                                            "http_client: None",
                                            "retry_config: None",
                                            "timeout_config: None",
                                            "sleep_impl:",
                                            "region: None",
                                            "use_fips: None",
                                            "use_dual_stack: None",
                                            "profile_name_override: Some(\"p\")"};
    // Each piece is searched for from where the previous one was found, so the fields must appear
    // in this order; a missing or misplaced field fails the ASSERT and prints the whole text.
    std::size_t at = 0;
    for (const auto& piece : order) {
        const auto found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << " in " << text;
        at = found;
    }
    // Profile files are left out of the debug text entirely.
    EXPECT_EQ(text.find("profile_files"), std::string::npos);
}

// ---- loading the files ----------------------------------------------------------------------

struct Captured {
    // Captures events at every level for the struct's lifetime; capture is declared before scoped
    // so it exists when scoped is built from it.
    std::shared_ptr<tracing::CaptureSubscriber> capture = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scoped{capture};
    // Copies the events into m_events before searching, so a returned pointer stays valid only
    // until the next find call on this object.
    const tracing::CapturedEvent* find(const std::string& message) {
        m_events = capture->events();
        for (const auto& e : m_events)
            if (e.message == message) return &e;
        return nullptr;
    }

private:
    std::vector<tracing::CapturedEvent> m_events;
};

TEST(ProfileSetLoading, SelectedProfile) {
    struct Case {
        Env::Map env;
        std::optional<std::string> override_name;
        std::string selected;
    };
    // Rows show that an override name wins over QEL_PROFILE, that QEL_PROFILE is used without an
    // override, and that an empty QEL_PROFILE stays an empty name instead of falling back to
    // default.
    const Case cases[] = {
        {{}, std::nullopt, "default"},
        {{{"QEL_PROFILE", "p"}}, "q", "q"},
        {{{"QEL_PROFILE", "p"}}, std::nullopt, "p"},
        {{{"QEL_PROFILE", ""}}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        TempHome home;
        const auto set =
            block_on(profile::parser::load_profile_set(home.env(c.env), Fs::real(), EnvConfigFiles{}, c.override_name));
        ASSERT_TRUE(set.has_value());
        EXPECT_EQ(set->selected_profile(), c.selected);
        EXPECT_TRUE(set->profiles().empty());
    }
}

TEST(ProfileSetLoading, MissingDefaultFilesLoadEmpty) {
    TempHome home;
    Captured log;
    const auto set =
        block_on(profile::parser::load_profile_set(home.env(), Fs::real(), EnvConfigFiles{}, std::nullopt));
    ASSERT_TRUE(set.has_value());
    const auto* not_found = log.find("config file not found");
    ASSERT_NE(not_found, nullptr);
    // The not-found event reports the path as written, with the tilde, while the loaded event
    // reports the expanded path wrapped in Some.
    EXPECT_EQ(not_found->field("path"), "~/.qel/config");
    const auto* loaded = log.find("config file loaded");
    ASSERT_NE(loaded, nullptr);
    // A missing default file still counts as loaded, with size 0, so the load succeeds.
    EXPECT_EQ(loaded->field("size"), "0");
    EXPECT_EQ(loaded->field("path"), "Some(\"" + home.path() + "/.qel/config\")");
    // No override variable is set, so the override-specific message must not appear.
    EXPECT_EQ(log.find("config file overridden via environment variable not found"), nullptr);
}

TEST(ProfileSetLoading, DefaultSourceProblemsAreLoggedAndLoadEmpty) {
    struct Case {
        std::string name;
        std::function<Env::Map(const TempHome&)> env;
        std::string message;
        std::optional<std::string> env_field;
    };
    // Each case breaks only the config file location; the credentials file stays readable, so
    // every case still finds the default region in it.
    const std::vector<Case> cases = {
        {"overridden path missing",
         [](const TempHome& h) {
             return Env::Map{{"QEL_CONFIG_FILE", h.path() + "/nowhere"}};
         },
         "config file overridden via environment variable not found", "QEL_CONFIG_FILE"},
        {"override equal to the default location",
         [](const TempHome&) {
             // An override spelled exactly like the default location is reported with the plain
             // not-found message rather than the override one.
             return Env::Map{{"QEL_CONFIG_FILE", "~/.qel/config"}};
         },
         "config file not found", std::nullopt},
        {"a directory",
         [](const TempHome& h) {
             // Pointing the override at a directory makes the read fail, which is reported apart
             // from not-found.
             return Env::Map{{"QEL_CONFIG_FILE", h.path() + "/.qel"}};
         },
         "failed to read config file", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        home.credentials("[default]\nregion = eu-west-1\n");
        Captured log;
        const auto set = block_on(
            profile::parser::load_profile_set(home.env(c.env(home)), Fs::real(), EnvConfigFiles{}, std::nullopt));
        ASSERT_TRUE(set.has_value());
        EXPECT_EQ(region_of(*set, "default"), "eu-west-1");
        const auto* event = log.find(c.message);
        ASSERT_NE(event, nullptr);
        // Only the override case names the variable in the event's env field.
        if (c.env_field) {
            EXPECT_EQ(event->field("env"), *c.env_field);
        }
    }
}

TEST(ProfileSetLoading, InvalidUtf8FileIsSkippedTheRestLoads) {
    TempHome home;
    // The region value holds bytes that are not valid UTF-8, so the whole config file is skipped
    // while the credentials file still loads.
    home.config("[default]\nregion = \xff\xfe\n");
    home.credentials("[default]\nqel_access_key_id = AKID\n");
    Captured log;
    const auto set =
        block_on(profile::parser::load_profile_set(home.env(), Fs::real(), EnvConfigFiles{}, std::nullopt));
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ((*set).get_profile("default")->get("qel_access_key_id"), "AKID");
    // region appears only in the skipped config file, so it is absent from the result.
    EXPECT_EQ((*set).get_profile("default")->get("region"), std::nullopt);
    EXPECT_NE(log.find("config file did not contain utf-8 encoded data"), nullptr);
}

TEST(ProfileSetLoading, HomeExpandedForAnOverriddenLocation) {
    TempHome home;
    home.write("elsewhere/creds", "[p]\nregion = eu-north-1\n");
    Captured log;
    const auto set = block_on(profile::parser::load_profile_set(
        home.env({{"QEL_SHARED_CREDENTIALS_FILE", "~/elsewhere/creds"}}), Fs::real(), EnvConfigFiles{}, "p"));
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(region_of(*set, "p"), "eu-north-1");
    bool logged = false;
    // Other expansion events may be logged as well; only the one whose before field matches this
    // variable is checked.
    for (const auto& event : log.capture->events()) {
        if (event.message == "home directory expanded" && event.field("before") == "~/elsewhere/creds") {
            EXPECT_EQ(event.field("after"), home.path() + "/elsewhere/creds");
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
}

TEST(ProfileSetLoading, AnUnreadableExplicitFileStopsTheLoad) {
    TempHome home;
    const std::string good = home.write("good", "[default]\nregion = eu-west-1\n");
    Captured log;
    // Explicit files are read in the order given, and the first points at a file that does not
    // exist.
    EnvConfigFiles files{{EnvConfigFile::file_path(EnvConfigFileKind::Config, home.path() + "/missing"),
                          EnvConfigFile::file_path(EnvConfigFileKind::Credentials, good)}};
    const auto set = block_on(profile::parser::load_profile_set(home.env(), Fs::real(), files, std::nullopt));
    // Unlike a missing default file, a missing explicit file fails the whole load with a read
    // error naming its path.
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(qel_wrenfold_types::error::display_string(set.error()),
              "could not read file `" + home.path() + "/missing`");
    EXPECT_EQ(log.find("config file loaded"), nullptr);  // the second file was never read
    // The read failure is logged under the same message as a parse failure.
    EXPECT_NE(log.find("failed to parse profile"), nullptr);
}

TEST(ProfileSetLoading, GivenTextIsNeverPrinted) {
    // Contents given as text are redacted in debug output, yet load_config_file returns them
    // unchanged and without a path.
    const auto source = EnvConfigFile::file_contents(EnvConfigFileKind::Credentials, "qel_secret_access_key = s3cr3t");
    const auto text = qel_wrenfold_types::fmt::debug_string(source);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_NE(text.find("** redacted **"), std::string::npos);
    const auto loaded =
        block_on(profile::parser::load_config_file(source, Fs::from_map({}), Env::from_fake({}), std::nullopt));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->path.has_value());
    EXPECT_EQ(loaded->contents, "qel_secret_access_key = s3cr3t");
}

// ---- home expansion -------------------------------------------------------------------------

TEST(ExpandHome, Table) {
    struct Case {
        std::string path;
        std::optional<std::string> home;
        bool is_default;
        std::string expected;
        bool warns;
    };
    // Rows: a tilde followed by a slash, or alone, expands; ~user is kept as written; with no home
    // the path is unchanged and a warning is logged unless the path is the default one; doubled
    // slashes, dot segments and a trailing slash are normalised; a tilde not at the start, an
    // empty path and a home ending in a slash are handled too.
    const Case cases[] = {
        {"~/x/config", "/home/u", false, "/home/u/x/config", false},
        {"~", "/home/u", false, "/home/u", false},
        {"~user/config", "/home/u", false, "~user/config", false},
        {"~/config", std::nullopt, false, "~/config", true},
        {"~/config", std::nullopt, true, "~/config", false},
        {"~//a/./b/", "/h", false, "/h/a/b", false},
        {"/etc/~/config", "/h", false, "/etc/~/config", false},
        {"", "/h", false, "", false},
        {"~/a", "/h/", false, "/h/a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh subscriber per row keeps each row's warnings apart.
        auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
        tracing::ScopedSubscriber scoped(capture);
        EXPECT_EQ(env_service_config::expand_home(c.path, c.is_default, c.home), c.expected);
        const auto warnings = capture->events();
        // Whether any warning appeared must match the row's flag, and the first warning must carry
        // the HOME_EXPANSION_FAILURE_WARNING field.
        EXPECT_EQ(!warnings.empty(), c.warns);
        if (c.warns) {
            EXPECT_TRUE(warnings[0].field("HOME_EXPANSION_FAILURE_WARNING").has_value());
        }
    }
}

}  // namespace
}  // namespace qel_config
