/*
 * Tests for the credential and region providers, checked against fixed inputs: environment
 * variables, name lookup in the named-provider factory, the provider chain's order and stop rules,
 * profile-chain resolution, assume-role session names, the profile-file provider, the default
 * credentials and region chains, and the FIPS and dual-stack flags. Each provider is asked through
 * `ask` or `ask_on`, which take the provider's pending answer and drive it to completion:
 * `block_on` for providers that stay local, and a `RunLoop` for chains that reach the fake
 * metadata service or container endpoint over loopback. `TempHome` supplies the config and
 * credentials files and the environment, with the real file system. Most tests walk a table of
 * cases, labelling each one with `SCOPED_TRACE`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qel_config/default_provider/credentials.h"
#include "qel_config/default_provider/region.h"
#include "qel_config/default_provider/use_fips.h"
#include "qel_config/environment/credentials.h"
#include "qel_config/meta/credentials/chain.h"
#include "qel_config/named_provider_factory.h"
#include "qel_config/profile/credentials.h"
#include "qel_config/profile/credentials/repr.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_types/tracing.h"
#include "fake_endpoint.h"
#include "fake_imds.h"
#include "qel_sdk_tokenry_test/fake_token_service.h"
#include "temp_home.h"

namespace qel_config {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using meta::credentials::chain::CredentialsProviderChain;
using profile::credentials::ProfileCredentialsError;
using profile::credentials::ProfileFileCredentialsProvider;
using provider_config::ProviderConfig;
using qel_credential_types::CredentialFeature;
using qel_credential_types::CredentialFeatures;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_credential_types::CredentialsProvider;
using qel_credential_types::ProvideCredentials;
using qel_credential_types::SharedCredentialsProvider;
using qel_runtime::env::Env;
using qel_sdk_tokenry::test::RunLoop;
using qel_types::fs::Fs;
using qel_wrenfold_async::rt::block_on;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::error::display_string;
using test::TempHome;
using testing::FakeEndpoint;
using testing::FakeImds;
using testing::FakeRequest;
using testing::FakeResponse;
using Result = tl::expected<Credentials, CredentialsError>;
using Kind = CredentialsError::Kind;

// Runs a task to its end (the run loop's result type must be default-constructible).
template <class T>
T run(qel_wrenfold_async::Task<T> task) {
    // `std::optional<T>` can be default-constructed whatever `T` is, so wrapping the task this way
    // lets `T` have no default constructor; the coroutine always engages the optional at its
    // `co_return`.
    auto wrapped = [](qel_wrenfold_async::Task<T> t) -> qel_wrenfold_async::Task<std::optional<T>> {
        T value = co_await std::move(t);
        co_return std::optional<T>(std::move(value));
    }(std::move(task));
    // The dereference relies on `block_on` returning only after the wrapper has reached its
    // `co_return`.
    return std::move(*block_on(std::move(wrapped)));
}

// `pending` is a local that `run` blocks on until the answer is ready, so the pending answer and
// the provider it came from are still alive for the task's whole run.
Result ask(const CredentialsProvider& provider) {
    ProvideCredentials pending = provider.provide_credentials();
    return run(pending.get());
}

// The whole cause chain of an error, as the application would show it.
std::string chain_text(const qel_wrenfold_types::error::Error& error) {
    // Example: a NotLoaded error whose cause is "environment variable not set" gives "the
    // credential provider was not enabled: environment variable not set"; each further cause adds
    // another ": " segment.
    std::string text = display_string(error);
    for (const auto* cause = error.source(); cause != nullptr; cause = cause->source()) {
        text += ": " + display_string(*cause);
    }
    return text;
}

// ---- environment credentials ----------------------------------------------------------------

TEST(EnvironmentCredentials, Table) {
    // When `error` is set the case must fail with that kind, and the key, token and account fields
    // are not read.
    struct Case {
        std::string name;
        Env::Map env;
        std::optional<Kind> error;
        std::string access_key = {};
        std::string secret_key = {};
        std::optional<std::string> session_token = {};
        std::optional<std::string> account_id = {};
    };
    // What the cases pin down: the access key keeps its surrounding spaces, while the session
    // token and account id are trimmed. An all-blank access key counts as unset. An empty primary
    // secret falls back to SECRET_ACCESS_KEY. An empty token yields no token. A primary secret
    // that is not text and has no fallback counts as unset, but a fallback secret or access key
    // that is not text is an Unhandled error.
    const std::vector<Case> cases = {
        {"complete, token and account trimmed",
         {{"QEL_ACCESS_KEY_ID", " AKID "},
          {"QEL_SECRET_ACCESS_KEY", "SECRET"},
          {"QEL_SESSION_TOKEN", "  TOKEN\t"},
          {"QEL_ACCOUNT_ID", " 123456789012 "}},
         std::nullopt,
         " AKID ",
         "SECRET",
         "TOKEN",
         "123456789012"},
        {"blank access key", {{"QEL_ACCESS_KEY_ID", "   "}, {"QEL_SECRET_ACCESS_KEY", "S"}}, Kind::NotLoaded},
        {"no variables", {}, Kind::NotLoaded},
        {"fallback secret",
         {{"QEL_ACCESS_KEY_ID", "A"}, {"QEL_SECRET_ACCESS_KEY", ""}, {"SECRET_ACCESS_KEY", "FALLBACK"}},
         std::nullopt,
         "A",
         "FALLBACK"},
        {"empty session token",
         {{"QEL_ACCESS_KEY_ID", "A"}, {"QEL_SECRET_ACCESS_KEY", "S"}, {"QEL_SESSION_TOKEN", ""}},
         std::nullopt,
         "A",
         "S"},
        {"first secret not text, second unset",
         {{"QEL_ACCESS_KEY_ID", "A"}, {"QEL_SECRET_ACCESS_KEY", "\xff\xfe"}},
         Kind::NotLoaded},
        {"second secret not text", {{"QEL_ACCESS_KEY_ID", "A"}, {"SECRET_ACCESS_KEY", "s3\xff"}}, Kind::Unhandled},
        {"access key not text", {{"QEL_ACCESS_KEY_ID", "A\xff"}, {"QEL_SECRET_ACCESS_KEY", "S"}}, Kind::Unhandled},
    };
    for (const auto& c : cases) {
        // Labels every failure inside this iteration with the case name, since one test body runs
        // all the cases.
        SCOPED_TRACE(c.name);
        const auto result =
            ask(environment::credentials::EnvironmentVariableCredentialsProvider(Env::from_fake(c.env)));
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), *c.error);
            // Only NotLoaded has a fixed expected text; for Unhandled only the kind is checked.
            if (*c.error == Kind::NotLoaded) {
                EXPECT_EQ(chain_text(result.error()),
                          "the credential provider was not enabled: environment variable not set");
            }
            continue;
        }
        // gtest evaluates the streamed message only when the assertion fails, so `result.error()`
        // is never read on a successful result.
        ASSERT_TRUE(result.has_value()) << chain_text(result.error());
        EXPECT_EQ(result->access_key_id(), c.access_key);
        EXPECT_EQ(result->secret_access_key(), c.secret_key);
        EXPECT_EQ(result->session_token(), c.session_token);
        // The account id is unwrapped from its `inner` field into a plain optional string so that
        // both the absent case and the present case compare against the table.
        EXPECT_EQ(result->account_id() ? std::optional<std::string>(result->account_id()->inner) : std::nullopt,
                  c.account_id);
        // Credentials from environment variables carry no expiry.
        EXPECT_FALSE(result->expiry().has_value());
        EXPECT_EQ(result->provider_name(), "EnvironmentVariable");
        // The feature list must exist before `back()` is read; the environment provider's feature
        // must be the last one recorded.
        ASSERT_NE(result->get_property<CredentialFeatures>(), nullptr);
        EXPECT_EQ(result->get_property<CredentialFeatures>()->back(), CredentialFeature::CredentialsEnvVars);
    }
}

// QEL_SECRET_ACCESS_KEY is unset, so the fallback SECRET_ACCESS_KEY is read; its value is seven
// text bytes plus one byte that is not text, 8 bytes in all.
TEST(EnvironmentCredentials, ASecretThatIsNotTextIsDescribedByItsLengthOnly) {
    const auto result = ask(environment::credentials::EnvironmentVariableCredentialsProvider(
        Env::from_fake({{"QEL_ACCESS_KEY_ID", "A"}, {"SECRET_ACCESS_KEY", "hunter2\xff"}})));
    ASSERT_FALSE(result.has_value());
    // Joining the display chain and the debug form lets one search show that the secret's text
    // appears in neither.
    const std::string text = chain_text(result.error()) + qel_wrenfold_types::fmt::debug_string(result.error());
    // The secret's bytes must not leak into either form; only their count, 8, is reported.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find("environment variable was not valid unicode: <8 bytes>"), std::string::npos);
}

// ---- named sources --------------------------------------------------------------------------

TEST(NamedProviderFactory, MatchesAsciiCaseOnly) {
    const auto env = SharedCredentialsProvider::make(Credentials::from_keys("A", "S", std::nullopt));
    const auto accented = SharedCredentialsProvider::make(Credentials::from_keys("B", "S", std::nullopt));
    // Keys here are "Environment" and a name with a two-byte non-ASCII prefix.
    const named_provider_factory::NamedProviderFactory factory({{"Environment", env}, {"\xc3\xa9nv", accented}});
    // Lookup folds ASCII case, so all three spellings must find the entry.
    for (const char* name : {"ENVIRONMENT", "environment", "Environment"}) {
        ASSERT_TRUE(factory.provider(name).has_value()) << name;
        // `same` checks that the very provider registered was returned, not merely one that
        // compares equal.
        EXPECT_TRUE(factory.provider(name)->same(env));
    }
    EXPECT_TRUE(factory.provider("\xc3\xa9NV").has_value());   // éNV: only N and V change
    EXPECT_FALSE(factory.provider("\xc3\x89NV").has_value());  // ÉNV: no Unicode folding
    // A name that was never registered yields nothing rather than an error.
    EXPECT_FALSE(factory.provider("Imds").has_value());
}

// ---- the provider chain ---------------------------------------------------------------------

class Scripted final : public CredentialsProvider {
public:
    using Answer = std::function<Result()>;
    // The flag is shared with the test so it can still be read after this provider has been moved
    // into a `SharedCredentialsProvider` and a chain.
    Scripted(Answer answer, std::shared_ptr<std::atomic<bool>> asked)
        : m_answer(std::move(answer)), m_asked(std::move(asked)) {}
    // The flag is set before the answer is computed, so a provider counts as asked even when its
    // answer is an error.
    ProvideCredentials provide_credentials() const override {
        m_asked->store(true);
        // The answer is wrapped as already ready, so the chain never waits on this provider.
        return ProvideCredentials::ready(m_answer());
    }
    // Used when the provider is formatted; the name is fixed.
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("Scripted");
    }

private:
    // Called once per request, so each request can get a fresh result.
    Answer m_answer;
    std::shared_ptr<std::atomic<bool>> m_asked;
};

// Converts implicitly into a successful `Result`; only the access key id varies between providers.
Result keys(const char* id) { return Credentials::from_keys(id, "S", std::nullopt); }
// A NotLoaded error with a message cause, which the chain treats as "try the next provider".
Result declines(const char* why) { return tl::unexpected(CredentialsError::not_loaded(BoxError::from_message(why))); }

TEST(CredentialsProviderChain, OrderAndStopRules) {
    // `asked[i]` is whether provider `i` must have been asked; it needs one entry per answer,
    // because every flag is compared.
    struct Case {
        std::string name;
        std::vector<Scripted::Answer> answers;
        std::optional<std::string> access_key;
        std::optional<Kind> error;
        std::vector<bool> asked;
    };
    // The rules: the first success wins and later providers are never asked; NotLoaded moves on to
    // the next provider; ProviderError and ProviderTimedOut both end the chain at once, with their
    // kind, and later providers are left unasked.
    const std::vector<Case> cases = {
        {"first yields", {[] { return keys("one"); }, [] { return keys("two"); }}, "one", std::nullopt, {true, false}},
        {"two decline, third yields",
         {[] { return declines("a"); }, [] { return declines("b"); }, [] { return keys("three"); }},
         "three",
         std::nullopt,
         {true, true, true}},
        {"an error ends it",
         {[] { return declines("a"); },
          [] { return Result(tl::unexpected(CredentialsError::provider_error(BoxError::from_message("boom")))); },
          [] { return keys("three"); }},
         std::nullopt,
         Kind::ProviderError,
         {true, true, false}},
        {"a time-out ends it",
         {[] { return Result(tl::unexpected(CredentialsError::provider_timed_out(std::chrono::seconds(5)))); },
          [] { return keys("two"); }},
         std::nullopt,
         Kind::ProviderTimedOut,
         {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared pointers keep each flag reachable after its provider is wrapped and stored in
        // the chain.
        std::vector<std::shared_ptr<std::atomic<bool>>> asked;
        // The chain has no empty state, so it starts out disengaged and is created by
        // `first_provider` on the first iteration.
        std::optional<CredentialsProviderChain> chain;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            asked.push_back(std::make_shared<std::atomic<bool>>(false));
            auto provider = SharedCredentialsProvider::make(Scripted(c.answers[i], asked.back()));
            const std::string name = "p" + std::to_string(i);
            // Each extension consumes the current chain and stores the longer one; providers are
            // named p0, p1, and so on, in the order they are asked.
            chain = chain ? std::move(*chain).next_provider(name, provider)
                          : CredentialsProviderChain::first_provider(name, provider);
        }
        // Every case has at least one answer, so the chain is engaged here.
        const auto result = ask(*chain);
        if (c.access_key) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->access_key_id(), *c.access_key);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), *c.error);
        }
        for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i]->load(), c.asked[i]) << i;
    }
}

// Both providers share one flag because only the error text matters here.
TEST(CredentialsProviderChain, NothingFoundNamesEveryProviderWithItsReason) {
    auto asked = std::make_shared<std::atomic<bool>>(false);
    const auto chain =
        CredentialsProviderChain::first_provider(
            "Environment",
            SharedCredentialsProvider::make(Scripted([] { return declines("environment variable not set"); }, asked)))
            .next_provider("Other", SharedCredentialsProvider::make(Scripted(
                                        [] { return Result(tl::unexpected(CredentialsError::not_loaded())); }, asked)));
    const auto result = ask(chain);
    ASSERT_FALSE(result.has_value());
    // The outer error stays NotLoaded, so a chain that found nothing can itself be passed over by
    // an enclosing chain.
    EXPECT_EQ(result.error().kind(), Kind::NotLoaded);
    ASSERT_NE(result.error().source(), nullptr);
    // Each attempted provider appears on its own line, indented two spaces, as its name, ": " and
    // the full cause chain of its error; a NotLoaded with no cause shows the bare text.
    EXPECT_EQ(display_string(*result.error().source()),
              "no credentials found in chain. Attempted:\n"
              "  Environment: the credential provider was not enabled: environment variable not set\n"
              "  Other: the credential provider was not enabled");
    // An empty provider list gets its own message instead of an empty "Attempted" list.
    EXPECT_EQ(display_string(meta::credentials::chain::ProviderChainError({})),
              "no providers were configured in the chain");
}

// ---- the profile chain ----------------------------------------------------------------------

qel_runtime::profile::EnvConfigSections parse(const std::string& config, const std::string& selected) {
    qel_runtime::profile::Source source;
    // A single config-type file with no path and the given text as its contents.
    source.files.push_back({qel_runtime::profile::EnvConfigFileKind::Config, std::nullopt, config});
    source.profile = selected;
    auto parsed = qel_runtime::profile::EnvConfigSections::parse(source);
    // Escapes the test body, which gtest reports as a failure of that test; a fixture that does
    // not parse is a broken test, not a case.
    if (!parsed) throw std::runtime_error("bad fixture");
    return std::move(*parsed);
}

// Each case resolves the selected profile into a base credential source plus a list of roles to
// assume, and checks a substring of the outcome.
TEST(ProfileChain, Resolution) {
    struct Case {
        std::string name;
        std::string config;
        std::string selected;
        // The debug form of the chain, or the display of the error.
        std::string expected;
    };
    // Notable rules: a profile that names itself as source but has keys uses those keys as its
    // base; web_identity_token_file beats source_profile and leaves the role chain empty;
    // credential_source beats credential_process, but together with source_profile it is an error.
    // Roles are listed from the base outward, so rB comes before rA, and the selected profile's
    // own static keys are not used when it has a role. An SSO account id needs a role name.
    const std::vector<Case> cases = {
        {"no default profile", "[profile other]\nregion = x\n", "default", "No profiles were defined"},
        {"self source with keys",
         "[profile alpha]\nrole_qid = qid:r:alpha\nsource_profile = alpha\nqel_access_key_id = AK\n"
         "qel_secret_access_key = SK\n",
         "alpha", "base: AccessKey(Credentials"},
        {"loop",
         "[profile alpha]\nrole_qid = rA\nsource_profile = beta\n[profile beta]\nrole_qid = rB\nsource_profile = "
         "alpha\n",
         "alpha",
         "profile formed an infinite loop. first we loaded [\"alpha\", \"beta\"], then attempted to reload alpha"},
        {"source with half keys",
         "[profile alpha]\nrole_qid = rA\nsource_profile = beta\n[profile beta]\nqel_access_key_id = AK\n", "alpha",
         "invalid credential source in `beta`: could not load source profile: invalid credential source in `beta`: "
         "profile missing qel_secret_access_key"},
        {"web identity wins over source",
         "[profile alpha]\nrole_qid = rA\nweb_identity_token_file = /t\nsource_profile = b\n", "alpha",
         "base: WebIdentityTokenRole { role_qid: \"rA\", web_identity_token_file: \"/t\", session_name: None }, chain: "
         "[]"},
        {"missing source profile", "[profile alpha]\nrole_qid = rA\nsource_profile = gamma\n", "alpha",
         "profile `gamma` was not defined: could not find source profile gamma referenced from alpha"},
        {"missing selected profile", "[profile alpha]\nregion = x\n", "nope",
         "profile `nope` was not defined: could not find source profile nope referenced from the root profile"},
        {"missing sso session", "[profile p]\nsso_session = s\n", "p",
         "sso-session named `s` (referenced by profile `p`) was not found"},
        {"named source wins over process", "[profile p]\ncredential_source = Environment\ncredential_process = echo\n",
         "p", "base: NamedSource(\"Environment\")"},
        {"both sources", "[profile p]\nrole_qid = r\nsource_profile = q\ncredential_source = Environment\n", "p",
         "invalid credential source in `p`: profile contained both source_profile and credential_source. Only one or "
         "the other can be defined"},
        {"two hops base first",
         "[profile alpha]\nrole_qid = rA\nsource_profile = beta\n[profile beta]\nrole_qid = rB\nsource_profile = "
         "gamma\n"
         "[profile gamma]\nqel_access_key_id = AK\nqel_secret_access_key = SK\n",
         "alpha",
         "chain: [RoleQid { role_qid: \"rB\", external_id: None, session_name: None }, RoleQid { role_qid: \"rA\""},
        {"static keys of the selected profile are ignored for its role",
         "[profile alpha]\nrole_qid = rA\nsource_profile = beta\nqel_access_key_id = MINE\nqel_secret_access_key = S\n"
         "[profile beta]\nqel_access_key_id = BETA\nqel_secret_access_key = S\n",
         "alpha", "chain: [RoleQid { role_qid: \"rA\""},
        {"sso account without role", "[profile p]\nsso_account_id = 1\nsso_region = r\nsso_start_url = u\n", "p",
         "profile `p` has invalid SSO config: if `sso_account_id` is set, then `sso_role_name` must also be set"},
        {"empty profile", "[profile p]\nregion = r\n", "p", "profile `p` did not contain credential information"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set = parse(c.config, c.selected);
        const auto chain = profile::credentials::resolve_profile_chain(set);
        // A resolved chain is shown in its debug form and a failure in its display form, so one
        // `expected` field serves both.
        const std::string text = chain ? qel_wrenfold_types::fmt::debug_string(*chain) : display_string(chain.error());
        // A substring match keeps the expectations short; the full text is printed on a mismatch.
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

TEST(AssumeRoleSessionName, WholeMillisecondsUnpadded) {
    using namespace std::chrono;
    // 1767225600 seconds plus 123 ms plus 456 µs: the microseconds must be dropped and not
    // rounded.
    const auto at = qel_wrenfold_async::SystemTime(seconds(1767225600) + milliseconds(123) + microseconds(456));
    const auto clock = qel_types::SharedTimeSource::make(qel_wrenfold_async::time::StaticTimeSource(at));
    // The default name ends in whole milliseconds since the epoch: 1767225600 × 1000 + 123 =
    // 1767225600123, with no padding.
    EXPECT_EQ(
        profile::credentials::exec::AssumeRoleProvider("r", std::nullopt, std::nullopt, clock).effective_session_name(),
        "assume-role-from-profile-1767225600123");
    // An explicit session name is returned unchanged and the clock is not shown in it.
    EXPECT_EQ(profile::credentials::exec::AssumeRoleProvider("r", std::nullopt, "mine", clock).effective_session_name(),
              "mine");
    // A time 5 seconds before the epoch must not give a negative number; the name ends in 0.
    const auto before_epoch = qel_types::SharedTimeSource::make(
        qel_wrenfold_async::time::StaticTimeSource(qel_wrenfold_async::SystemTime(seconds(-5))));
    EXPECT_EQ(profile::credentials::exec::AssumeRoleProvider("r", std::nullopt, std::nullopt, before_epoch)
                  .effective_session_name(),
              "assume-role-from-profile-0");
}

// ---- the profile-file provider --------------------------------------------------------------

ProfileFileCredentialsProvider profile_provider(const TempHome& home, std::optional<std::string> name = std::nullopt,
                                                Env::Map env = {}) {
    // The environment comes from `home.env` with the given variables, and the real file system
    // reads the files that `TempHome` wrote.
    auto builder = ProfileFileCredentialsProvider::builder();
    builder.configure(ProviderConfig::default_config().with_env(home.env(std::move(env))).with_fs(Fs::real()));
    // With no name the builder keeps its own profile choice; the name is set only when one is
    // given.
    if (name) builder.profile_name(*name);
    // `build` is called on an rvalue, so the builder cannot be used after it.
    return std::move(builder).build();
}

TEST(ProfileFileCredentials, StaticKeysFromTheCredentialsFile) {
    TempHome home;
    // The config file names the section `[profile dev]`, while the credentials file uses the bare
    // `[dev]`, and the provider must merge both into one profile.
    home.config("[profile dev]\nregion = eu-west-1\n");
    home.credentials("[dev]\nqel_access_key_id = AKIDDEV\nqel_secret_access_key = SECRETDEV\nqel_session_token = T\n");
    const auto result = ask(profile_provider(home, "dev"));
    ASSERT_TRUE(result.has_value()) << chain_text(result.error());
    EXPECT_EQ(result->access_key_id(), "AKIDDEV");
    EXPECT_EQ(result->secret_access_key(), "SECRETDEV");
    EXPECT_EQ(result->session_token(), "T");
    // A profile-sourced credential ends its feature list with CredentialsProfile.
    EXPECT_EQ(result->get_property<CredentialFeatures>()->back(), CredentialFeature::CredentialsProfile);
}

TEST(ProfileFileCredentials, AnUnknownProfileAnswersTheSameErrorOnEveryRequest) {
    TempHome home;
    home.credentials("[other]\nqel_access_key_id = A\nqel_secret_access_key = S\n");
    // A single provider is asked several times to show that the failure does not change between
    // requests.
    const auto provider = profile_provider(home, "missing");
    for (int request = 0; request < 3; ++request) {
        const auto result = ask(provider);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Kind::NotLoaded);
        // The error is NotLoaded, not InvalidConfiguration, so an enclosing chain would move past
        // an unknown profile.
        EXPECT_EQ(chain_text(result.error()),
                  "the credential provider was not enabled: profile `missing` was not defined: could not find source "
                  "profile missing referenced from the root profile");
    }
}

TEST(ProfileFileCredentials, ErrorsByKind) {
    struct Case {
        std::string name;
        std::string credentials;
        std::optional<std::string> profile;
        Kind kind;
        std::string text;
    };
    // Empty files and profiles without credential data give a bare NotLoaded with no cause. A
    // source loop and an unknown named source are InvalidConfiguration, wrapped in "ProfileFile
    // provider could not be built". A profile that only resolves an access token is NotLoaded. A
    // login session is InvalidConfiguration even though a credential_process is also present.
    const std::vector<Case> cases = {
        {"no profiles", "", std::nullopt, Kind::NotLoaded, "the credential provider was not enabled"},
        {"no credential information", "[default]\nregion = r\n", std::nullopt, Kind::NotLoaded,
         "the credential provider was not enabled"},
        {"source loop", "[a]\nrole_qid = r\nsource_profile = b\n[b]\nrole_qid = r\nsource_profile = a\n", "a",
         Kind::InvalidConfiguration,
         "the credentials provider was not properly configured: ProfileFile provider could not be built: profile "
         "formed "
         "an infinite loop. first we loaded [\"a\", \"b\"], then attempted to reload a"},
        {"unknown named source", "[default]\ncredential_source = Nowhere\n", std::nullopt, Kind::InvalidConfiguration,
         "the credentials provider was not properly configured: ProfileFile provider could not be built: profile "
         "referenced `Nowhere` provider but that provider is not supported"},
        {"token only", "[default]\nsso_start_url = u\nsso_region = r\n", std::nullopt, Kind::NotLoaded,
         "the credential provider was not enabled: selected profile will resolve an access token"},
        {"login session", "[default]\nlogin_session = qid:s\ncredential_process = echo\n", std::nullopt,
         Kind::InvalidConfiguration, "credentials-login. In order to use an active login session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        home.credentials(c.credentials);
        const auto provider = profile_provider(home, c.profile);
        // Two requests per case check that the same kind and text come back on a repeat.
        for (int request = 0; request < 2; ++request) {
            const auto result = ask(provider);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), c.kind);
            const std::string text = chain_text(result.error());
            // The bare NotLoaded text is compared exactly, to prove that no cause is appended; the
            // other texts are matched as substrings.
            if (c.text == "the credential provider was not enabled") {
                EXPECT_EQ(text, c.text);
            } else {
                EXPECT_NE(text.find(c.text), std::string::npos) << text;
            }
        }
    }
}

TEST(ProfileFileCredentials, NamedEnvironmentSourceInAnyCase) {
    TempHome home;
    // The source name is written in lower case, and lookup must ignore ASCII case.
    home.config("[default]\ncredential_source = environment\n");
    const auto result =
        ask(profile_provider(home, std::nullopt, {{"QEL_ACCESS_KEY_ID", "ENVKEY"}, {"QEL_SECRET_ACCESS_KEY", "S"}}));
    ASSERT_TRUE(result.has_value()) << chain_text(result.error());
    EXPECT_EQ(result->access_key_id(), "ENVKEY");
    const auto& features = *result->get_property<CredentialFeatures>();
    // The environment source records its feature first, and the profile provider adds its own at
    // the end.
    EXPECT_EQ(features.front(), CredentialFeature::CredentialsEnvVars);
    EXPECT_EQ(features.back(), CredentialFeature::CredentialsProfile);
}

// ---- the default chains ---------------------------------------------------------------------

// The instance-metadata service the default chains reach is a fake one on loopback whose machine
// has no role and no region.
Env::Map with_imds(const FakeImds& imds, Env::Map env) {
    // The endpoint variable makes the instance-metadata client talk to the fake server instead of
    // the real address.
    env.emplace("QEL_NIMBRA_METADATA_SERVICE_ENDPOINT", imds.url());
    return env;
}

// Whether anything looked up the machine's role (the first step of fetching its credentials).
bool asked_for_a_role(const FakeImds& imds) {
    const auto requests = imds.requests();
    // `rfind(prefix, 0) == 0` is a prefix test: it searches only at position 0.
    return std::any_of(requests.begin(), requests.end(),
                       [](const FakeRequest& r) { return r.target.rfind("/latest/meta-data/iam/", 0) == 0; });
}

// Chains that reach the network run on a loop of their own, which outlives their connections.
template <class T>
T run_on(RunLoop& loop, qel_wrenfold_async::Task<T> task) {
    // Works like `run`, but the task is driven by the given loop, so connections opened during it
    // belong to a loop that lives on after this call.
    auto wrapped = [](qel_wrenfold_async::Task<T> t) -> qel_wrenfold_async::Task<std::optional<T>> {
        T value = co_await std::move(t);
        co_return std::optional<T>(std::move(value));
    }(std::move(task));
    return std::move(*loop.run(std::move(wrapped)));
}

// `pending` stays alive until `run_on` returns, because the task obtained from it is driven to
// completion before the function returns.
Result ask_on(RunLoop& loop, const CredentialsProvider& provider) {
    ProvideCredentials pending = provider.provide_credentials();
    return run_on(loop, pending.get());
}

// Building the default chain is itself asynchronous, so it runs on the same loop that later serves
// the requests.
qel_config::default_provider::credentials::DefaultCredentialsChain default_chain(RunLoop& loop, const TempHome& home,
                                                                                 const FakeImds& imds, Env::Map env,
                                                                                 std::optional<std::string> name) {
    // The instance-metadata endpoint is added before `home.env` merges the variables, so every
    // default chain built here talks to the fake service.
    env = with_imds(imds, std::move(env));
    auto builder = default_provider::credentials::DefaultCredentialsChain::builder();
    builder.configure(ProviderConfig::default_config().with_env(home.env(std::move(env))).with_fs(Fs::real()));
    if (name) builder.profile_name(*name);
    return run_on(loop, std::move(builder).build());
}

TEST(DefaultCredentialsChain, EnvironmentWinsOverTheProfile) {
    RunLoop loop;
    TempHome home;
    const FakeImds imds;
    home.credentials("[default]\nqel_access_key_id = FROMFILE\nqel_secret_access_key = S\n");
    const auto from_env =
        ask_on(loop, default_chain(loop, home, imds, {{"QEL_ACCESS_KEY_ID", "FROMENV"}, {"QEL_SECRET_ACCESS_KEY", "S"}},
                                   std::nullopt));
    ASSERT_TRUE(from_env.has_value());
    EXPECT_EQ(from_env->access_key_id(), "FROMENV");
    // Same files and no variables, so the profile provider is the first to answer.
    const auto from_file = ask_on(loop, default_chain(loop, home, imds, {}, std::nullopt));
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(from_file->access_key_id(), "FROMFILE");
}

TEST(DefaultCredentialsChain, NoCredentialsListsTheProvidersTried) {
    RunLoop loop;
    TempHome home;
    const FakeImds imds;
    const auto result = ask_on(loop, default_chain(loop, home, imds, {}, std::nullopt));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::NotLoaded);
    // The exact text fixes the default order: Environment, Profile, WebIdentityToken,
    // HoldraContainer, then NimbraInstanceMetadata, which fails because the fake service has no
    // role and answers 404.
    EXPECT_EQ(chain_text(result.error()),
              "the credential provider was not enabled: no credentials found in chain. Attempted:\n"
              "  Environment: the credential provider was not enabled: environment variable not set\n"
              "  Profile: the credential provider was not enabled\n"
              "  WebIdentityToken: the credential provider was not enabled: $QEL_WEB_IDENTITY_TOKEN_FILE was not set\n"
              "  HoldraContainer: the credential provider was not enabled: HOLDRA provider not configured\n"
              "  NimbraInstanceMetadata: the credential provider was not enabled: received 404 from IMDS");
}

TEST(DefaultCredentialsChain, AProfileErrorStopsTheChain) {
    TempHome home;
    home.config("[profile p]\ncredential_source = Nowhere\n");
    RunLoop loop;
    const FakeImds imds;
    // Profile `p` is selected explicitly; its unknown named source makes the profile provider fail
    // with InvalidConfiguration, not NotLoaded.
    const auto result = ask_on(loop, default_chain(loop, home, imds, {}, "p"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::InvalidConfiguration);
    // The region chain may ask the service for the region, but nothing asks it for credentials.
    EXPECT_FALSE(asked_for_a_role(imds));
}

// One credentials document, served both by the fake container and by the fake metadata role, so
// either source yields the key AKFETCHED.
const std::string kDocument = R"({"Code":"Success","AccessKeyId":"AKFETCHED","SecretAccessKey":"fetched-secret",)"
                              R"("Token":"fetched-token","Expiration":"2030-01-01T00:00:00Z"})";

/** A container endpoint on 127.0.0.1 that hands out `kDocument` at /creds. */
struct FakeContainer {
    // Only the exact target "/creds" gets the document; any other path gets a 404.
    FakeEndpoint endpoint{[](const FakeRequest& r) {
        return r.target == "/creds" ? FakeResponse{200, {}, kDocument} : FakeResponse{404, {}, "not found"};
    }};
    // The full URI, including the path, is what the container provider is given to call.
    Env::Map env() const { return {{"QEL_CONTAINER_CREDENTIALS_FULL_URI", endpoint.url() + "/creds"}}; }
};

/** Gives the fake instance-metadata service a role whose credentials are `kDocument`. */
void attach_role(FakeImds& imds) {
    // The listing of roles comes first and names "the-role"; the second script serves that role's
    // credentials.
    imds.script("/latest/meta-data/iam/security-credentials/", {FakeResponse{200, {}, "the-role"}});
    imds.script("/latest/meta-data/iam/security-credentials/the-role", {FakeResponse{200, {}, kDocument}});
}

TEST(DefaultCredentialsChain, OnlyAContainerEndpoint) {
    RunLoop loop;
    TempHome home;
    FakeImds imds;
    attach_role(imds);
    const FakeContainer container;
    // Both the container and a metadata role can answer here; the container comes earlier in the
    // chain.
    const auto result = ask_on(loop, default_chain(loop, home, imds, container.env(), std::nullopt));
    ASSERT_TRUE(result.has_value()) << chain_text(result.error());
    EXPECT_EQ(result->access_key_id(), "AKFETCHED");
    // Container credentials are tagged CredentialsHttp as their last feature.
    EXPECT_EQ(result->get_property<CredentialFeatures>()->back(), CredentialFeature::CredentialsHttp);
    // The container answered first, so the instance-metadata role was never looked up.
    EXPECT_FALSE(asked_for_a_role(imds));
}

TEST(DefaultCredentialsChain, InstanceMetadataLast) {
    RunLoop loop;
    TempHome home;
    FakeImds imds;
    attach_role(imds);
    const auto result = ask_on(loop, default_chain(loop, home, imds, {}, std::nullopt));
    ASSERT_TRUE(result.has_value()) << chain_text(result.error());
    EXPECT_EQ(result->access_key_id(), "AKFETCHED");
    // With no container variables, the metadata service is reached last, and its credentials are
    // tagged CredentialsImds.
    EXPECT_EQ(result->get_property<CredentialFeatures>()->back(), CredentialFeature::CredentialsImds);
}

TEST(DefaultCredentialsChain, ProfileWithACredentialProcess) {
    RunLoop loop;
    TempHome home;
    const FakeImds imds;
    home.config(
        "[profile tool]\ncredential_process = printf '%s' "
        R"('{"Version": 1, "AccessKeyId": "AKPROCESS", "SecretAccessKey": "process-secret", "SessionToken": "t"}')"
        "\n");
    const auto result = ask_on(loop, default_chain(loop, home, imds, {}, "tool"));
    ASSERT_TRUE(result.has_value()) << chain_text(result.error());
    EXPECT_EQ(result->access_key_id(), "AKPROCESS");
    EXPECT_EQ(result->secret_access_key(), "process-secret");
    const auto& features = *result->get_property<CredentialFeatures>();
    // The process feature may sit anywhere in the list; only its presence is required, while the
    // profile feature must be last.
    EXPECT_NE(std::find(features.begin(), features.end(), CredentialFeature::CredentialsProcess), features.end());
    EXPECT_EQ(features.back(), CredentialFeature::CredentialsProfile);
}

TEST(ProfileFileCredentials, NamedSources) {
    struct Case {
        std::string source;
        Env::Map env;
        std::string access_key;
    };
    // One loop and one metadata service are shared by all cases, because the providers built in
    // each iteration reach them over the network.
    RunLoop loop;
    FakeImds imds;
    attach_role(imds);
    const FakeContainer container;
    Env::Map keys = {{"QEL_ACCESS_KEY_ID", "ENVKEY"}, {"QEL_SECRET_ACCESS_KEY", "S"}};
    // Each named source is reached through credential_source; the lower-case metadata name checks
    // case-insensitive lookup, and the container case supplies the container's URI.
    const Case cases[] = {
        {"Environment", keys, "ENVKEY"},
        {"NimbraInstanceMetadata", {}, "AKFETCHED"},
        {"nimbrainstancemetadata", {}, "AKFETCHED"},
        {"HoldraContainer", container.env(), "AKFETCHED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        TempHome home;
        home.config("[default]\ncredential_source = " + c.source + "\n");
        // `ask_on` is used because the metadata and container sources make network calls.
        const auto result = ask_on(loop, profile_provider(home, std::nullopt, with_imds(imds, c.env)));
        ASSERT_TRUE(result.has_value()) << chain_text(result.error());
        EXPECT_EQ(result->access_key_id(), c.access_key);
        EXPECT_EQ(result->get_property<CredentialFeatures>()->back(), CredentialFeature::CredentialsProfile);
    }
}

std::optional<std::string> region_from(const TempHome& home, Env::Map env, std::optional<std::string> name) {
    // Each call gets its own loop and an unscripted fake service, so the metadata service never
    // supplies a region here and a chain with nothing else yields nullopt.
    RunLoop loop;
    const FakeImds imds;
    env = with_imds(imds, std::move(env));
    auto builder = default_provider::region::DefaultRegionChain::builder();
    builder.configure(ProviderConfig::default_config().with_env(home.env(std::move(env))).with_fs(Fs::real()));
    if (name) builder.profile_name(*name);
    // Unlike the credentials chain, this builder's `build` returns the chain directly, with
    // nothing to wait for.
    const auto chain = std::move(builder).build();
    // `pending` is kept as a local so it outlives the task that `run_on` drives.
    auto pending = chain.region();
    const auto region = run_on(loop, pending.get());
    // No region from any source is reported as nullopt rather than as an error.
    if (!region) return std::nullopt;
    return std::string(region->as_str());
}

TEST(DefaultRegionChain, InstanceMetadataAfterTheEnvironmentAndTheProfile) {
    RunLoop loop;
    FakeImds imds;
    // This fake does answer the region path, so the metadata service is a real fallback in these
    // cases.
    imds.script("/latest/meta-data/placement/region", {FakeResponse{200, {}, "from-imds"}});
    // The three rows add sources one at a time: metadata only, then a profile region, then
    // QEL_REGION; the newest source must win each time.
    for (const auto& [env, config, expected] : std::vector<std::tuple<Env::Map, std::string, std::string>>{
             {{}, "", "from-imds"},
             {{}, "[default]\nregion = from-profile\n", "from-profile"},
             {{{"QEL_REGION", "from-env"}}, "", "from-env"},
         }) {
        TempHome home;
        home.config(config);
        auto builder = default_provider::region::DefaultRegionChain::builder();
        // The shared fake service's endpoint is injected for each case.
        builder.configure(
            ProviderConfig::default_config().with_env(home.env(with_imds(imds, env))).with_fs(Fs::real()));
        const auto chain = std::move(builder).build();
        auto pending = chain.region();
        const auto region = run_on(loop, pending.get());
        ASSERT_TRUE(region);
        EXPECT_EQ(region->as_str(), expected);
    }
}

TEST(DefaultRegionChain, ResolutionOrder) {
    struct Case {
        std::string name;
        Env::Map env;
        std::string config;
        std::optional<std::string> profile;
        std::optional<std::string> expected;
    };
    // The order is QEL_REGION, then QEL_DEFAULT_REGION, then the selected profile (chosen by name
    // or by QEL_PROFILE), following source_profile when the profile has no region of its own. An
    // empty QEL_REGION or an empty `region =` value still counts as a region, "". A
    // self-referencing source, a loop or a missing source yields no region and not an error.
    const std::vector<Case> cases = {
        {"QEL_REGION first",
         {{"QEL_REGION", "eu-central-1"}, {"QEL_DEFAULT_REGION", "eu-west-1"}},
         "[default]\nregion = x\n",
         std::nullopt,
         "eu-central-1"},
        {"then QEL_DEFAULT_REGION",
         {{"QEL_DEFAULT_REGION", "eu-west-1"}},
         "[default]\nregion = x\n",
         std::nullopt,
         "eu-west-1"},
        {"an empty QEL_REGION is a region", {{"QEL_REGION", ""}}, "[default]\nregion = x\n", std::nullopt, ""},
        {"then the selected profile", {}, "[default]\nregion = d\n[profile p]\nregion = from-p\n", "p", "from-p"},
        {"QEL_PROFILE selects",
         {{"QEL_PROFILE", "p"}},
         "[default]\nregion = d\n[profile p]\nregion = from-p\n",
         std::nullopt,
         "from-p"},
        {"through source_profile",
         {},
         "[profile a]\nsource_profile = b\n[profile b]\nregion = eu-west-1\n",
         "a",
         "eu-west-1"},
        {"own region wins",
         {},
         "[profile a]\nregion = mine\nsource_profile = b\n[profile b]\nregion = theirs\n",
         "a",
         "mine"},
        {"self source", {}, "[profile a]\nsource_profile = a\n", "a", std::nullopt},
        {"loop", {}, "[profile a]\nsource_profile = b\n[profile b]\nsource_profile = a\n", "a", std::nullopt},
        {"missing source", {}, "[profile a]\nsource_profile = zzz\n", "a", std::nullopt},
        {"empty region value", {}, "[profile a]\nregion =\n", "a", ""},
        {"nothing", {}, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        home.config(c.config);
        // Cases with no region from the environment or the files fall through to the fake service,
        // which has no region, so they expect nullopt.
        EXPECT_EQ(region_from(home, c.env, c.profile), c.expected);
    }
}

// ---- FIPS and dual-stack ------------------------------------------------------------------------

TEST(UseFipsAndDualStack, EnvironmentThenProfileAndBadValuesUnset) {
    TempHome home;
    // The profile gives FIPS true and dual-stack false; each case checks what the environment
    // changes.
    home.config("[default]\nuse_fips_endpoint = true\nuse_dualstack_endpoint = false\n");
    struct Case {
        Env::Map env;
        std::optional<bool> fips;
        std::optional<bool> dual_stack;
        bool warns;
    };
    // "FALSE" is accepted regardless of case and overrides the profile. A value that is not a
    // boolean, such as "yes", or " true" with a leading space, leaves that flag unset, does not
    // fall back to the profile, and logs a warning; the other flag still comes from the profile.
    const Case cases[] = {
        {{{"QEL_USE_FIPS_ENDPOINT", "FALSE"}}, false, false, false},
        {{}, true, false, false},
        {{{"QEL_USE_DUALSTACK_ENDPOINT", "yes"}}, true, std::nullopt, true},
        {{{"QEL_USE_FIPS_ENDPOINT", " true"}}, std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        // A fresh subscriber per case that records Warn-level events, so warnings from one case
        // are not counted in the next.
        auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
        // The subscriber is installed only while `scoped` lives, which is the body of this
        // iteration.
        tracing::ScopedSubscriber scoped(capture);
        const auto config = ProviderConfig::default_config().with_env(home.env(c.env)).with_fs(Fs::real());
        EXPECT_EQ(block_on(default_provider::resolve_use_fips(config)), c.fips);
        EXPECT_EQ(block_on(default_provider::resolve_use_dual_stack(config)), c.dual_stack);
        // A case must warn exactly when one of its variables is not a valid boolean.
        EXPECT_EQ(!capture->events().empty(), c.warns);
        for (const auto& event : capture->events()) {
            // Each warning must carry an `err` field, which is dereferenced here, with the text of
            // the boolean parse failure.
            EXPECT_NE(event.field("err")->find("is not a valid boolean. source: "), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qel_config
