/*
 * Exercises the credential types with GoogleTest: building Credentials from keys or a builder,
 * rendering them with secrets redacted, copying them, turning them into an Identity whose frozen
 * layer lists feature markers, and resolving them through SharedCredentialsProvider futures.
 * Copies share one key record but keep their own properties, which the copy and thread tests check
 * through use counts. Error types are checked for display text, debug form and source. Outside
 * AddressSanitizer builds, the binary replaces array new and delete so that one test can scan
 * freed blocks for watched secret texts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qel_credential_types/credentials.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_credential_types {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_types::config_bag::FrozenLayer;
using qel_wrenfold_types::fmt::debug_string;
using qel_wrenfold_types::fmt::display_string;

// Runs a deferred future to its end (the run loop's result type must be default-constructible).
template <class T>
T run(qel_wrenfold_runtime_api::client::NowOrLater<T>& future) {
    // The coroutine yields std::optional<T>, which is default-constructible even when T is not.
    // The dereference below unwraps the finished value. The coroutine holds a pointer to the
    // caller's future, which stays alive because block_on runs to completion inside this call.
    auto wrapped =
        [](qel_wrenfold_runtime_api::client::NowOrLater<T>* f) -> qel_wrenfold_async::Task<std::optional<T>> {
        co_return co_await f->get();
    }(&future);
    return std::move(*qel_wrenfold_async::rt::block_on(std::move(wrapped)));
}

// Marker texts for the secret and the token. Tests assert that the prefix "SENTINEL" never appears
// in rendered output, so finding it means a secret leaked.
constexpr std::string_view SENTINEL_SECRET = "SENTINEL-wJalrXUtnFEMI-K7MDENG";
constexpr std::string_view SENTINEL_TOKEN = "SENTINEL-session-token-AQoDYXdzEJr";

TEST(Credentials, FromKeysIsStatic) {
    // from_keys always yields provider "Static", with no expiry, no account id and an empty
    // property set, as the checks below show.
    const Credentials c = Credentials::from_keys("AKID", "secret", SecretString("token"));
    EXPECT_EQ(c.provider_name(), "Static");
    EXPECT_EQ(c.access_key_id(), "AKID");
    EXPECT_EQ(c.secret_access_key(), "secret");
    EXPECT_EQ(c.session_token(), std::optional<std::string_view>("token"));
    EXPECT_FALSE(c.expiry());
    EXPECT_EQ(c.account_id(), nullptr);
    EXPECT_EQ(c.property_count(), 0u);
}

TEST(Credentials, RenderingRedactsSecretsAndKeepsTheRest) {
    struct Case {
        std::string name;
        Credentials credentials;
        std::string expected;
    };
    // Each case pins the whole debug rendering. Expiry shows as an RFC 3339 text with whole
    // seconds, so 1500ms renders as 00:00:01Z. A time before the epoch, -2s, falls back to the raw
    // tv_sec/tv_nsec form. account_id is appended only when set.
    const std::vector<Case> cases = {
        {"no expiry", Credentials::from_keys("AKID", SENTINEL_SECRET, SecretString(SENTINEL_TOKEN)),
         R"(Credentials { provider_name: "Static", access_key_id: "AKID", secret_access_key: "** redacted **", expires_after: "never" })"},
        {"expiry drops the fraction",
         Credentials("AKID", SENTINEL_SECRET, SecretString(SENTINEL_TOKEN), SystemTime(1500ms), "Env"),
         R"(Credentials { provider_name: "Env", access_key_id: "AKID", secret_access_key: "** redacted **", expires_after: "1970-01-01T00:00:01Z" })"},
        {"before the epoch", Credentials("AKID", SENTINEL_SECRET, std::nullopt, SystemTime(-2s), "Env"),
         R"(Credentials { provider_name: "Env", access_key_id: "AKID", secret_access_key: "** redacted **", expires_after: SystemTime { tv_sec: -2, tv_nsec: 0 } })"},
        {"account id",
         Credentials::builder()
             .access_key_id("AKID")
             .secret_access_key(SENTINEL_SECRET)
             .session_token(SENTINEL_TOKEN)
             .account_id("123456789012")
             .provider_name("Sso")
             .build(),
         R"(Credentials { provider_name: "Sso", access_key_id: "AKID", secret_access_key: "** redacted **", expires_after: "never", account_id: "123456789012" })"},
    };
    for (const auto& c : cases) {
        const std::string text = debug_string(c.credentials);
        EXPECT_EQ(text, c.expected) << c.name;
        // One search covers both the secret and the token, since both carry the marker prefix.
        EXPECT_EQ(text.find("SENTINEL"), std::string::npos) << c.name;
    }
}

TEST(Credentials, PropertiesRenderAndNeverLeakTheToken) {
    Credentials c = Credentials::from_keys("AKID", SENTINEL_SECRET, SecretString(SENTINEL_TOKEN));
    c.get_property_mut_or_default<CredentialFeatures>().push_back(CredentialFeature::CredentialsProfile);
    const std::string text = debug_string(c);
    // A pushed feature list renders as an indexed, type-erased property; its items are shown but
    // the token is not.
    EXPECT_NE(text.find("property_0: TypeErasedBox[Clone]:[CredentialsProfile]"), std::string::npos) << text;
    EXPECT_EQ(text.find("SENTINEL"), std::string::npos);
    const Identity identity = c.into_identity();
    EXPECT_EQ(debug_string(identity).find("SENTINEL"), std::string::npos);
}

TEST(Credentials, CopiesShareKeysButNotLaterProperties) {
    Credentials first = Credentials::from_keys("AKID", "secret", std::nullopt);
    // A property set before the copy is carried into the copy.
    first.set_property(AccountId{"before"});
    const Credentials second = first;
    EXPECT_TRUE(second.shares_keys_with(first));
    // Two owners of one key record: the original and the copy.
    EXPECT_EQ(first.key_record_use_count(), 2);
    ASSERT_NE(second.get_property<AccountId>(), nullptr);
    EXPECT_EQ(second.get_property<AccountId>()->inner, "before");

    // Properties changed after the copy, including a newly created feature list, stay with the
    // first object only.
    first.get_property_mut_or_default<CredentialFeatures>().push_back(CredentialFeature::CredentialsEnvVars);
    first.set_property(AccountId{"after"});
    EXPECT_EQ(second.get_property<CredentialFeatures>(), nullptr);
    EXPECT_EQ(second.get_property<AccountId>()->inner, "before");
    EXPECT_EQ(first.get_property<AccountId>()->inner, "after");
}

// Returns an empty vector both when the identity has no FrozenLayer and when the layer holds no
// CredentialFeature items, so callers cannot tell those cases apart.
std::vector<CredentialFeature> layer_features(const Identity& identity) {
    std::vector<CredentialFeature> out;
    const FrozenLayer* layer = identity.property<FrozenLayer>();
    if (layer == nullptr) return out;
    if (const CredentialFeatures* items = layer->layer().load<CredentialFeature>()) out = *items;
    return out;
}

TEST(Credentials, IdentityCarriesFeaturesAccountAndExpiry) {
    using F = CredentialFeature;
    // Neither features nor account: no layer.
    const Identity bare = Credentials::from_keys("AKID", "s", std::nullopt).into_identity();
    // No features and no account id, so into_identity attaches no layer.
    EXPECT_EQ(bare.property<FrozenLayer>(), nullptr);
    EXPECT_FALSE(bare.expiration());
    ASSERT_NE(bare.data<Credentials>(), nullptr);
    EXPECT_EQ(bare.data<Credentials>()->access_key_id(), "AKID");

    // Account only: the layer holds just ResolvedAccountId.
    const Credentials with_account = Credentials::builder()
                                         .access_key_id("A")
                                         .secret_access_key("s")
                                         .account_id("42")
                                         .provider_name("P")
                                         .expiry(SystemTime(9s))
                                         .build();
    // The identity takes the credentials' expiry as its expiration and holds a copy that shares
    // the key record.
    const Identity account = with_account.into_identity();
    EXPECT_EQ(layer_features(account), (std::vector<F>{F::ResolvedAccountId}));
    ASSERT_NE(account.property<AccountId>(), nullptr);
    EXPECT_EQ(account.property<AccountId>()->inner, "42");
    EXPECT_EQ(account.expiration(), SystemTime(9s));
    EXPECT_TRUE(account.data<Credentials>()->shares_keys_with(with_account));

    // An empty feature list still yields a layer, with no items.
    Credentials empty_list = Credentials::from_keys("A", "s", std::nullopt);
    // Called only for its side effect of creating an empty list. The presence of the list, not its
    // contents, is what makes the layer appear.
    empty_list.get_property_mut_or_default<CredentialFeatures>();
    const Identity empty = empty_list.into_identity();
    ASSERT_NE(empty.property<FrozenLayer>(), nullptr);
    // Every layer built here carries this fixed name.
    EXPECT_EQ(empty.property<FrozenLayer>()->layer().name(), "IdentityResolutionFeatureIdTracking");
    EXPECT_TRUE(layer_features(empty).empty());

    // Features in list order, then the account marker last.
    Credentials both = with_account;
    auto& list = both.get_property_mut_or_default<CredentialFeatures>();
    list.push_back(F::CredentialsProfile);
    list.push_back(F::CredentialsTokenryAssumeRole);
    // The copy inherited account "42", so ResolvedAccountId follows the two pushed features.
    EXPECT_EQ(layer_features(both.into_identity()),
              (std::vector<F>{F::CredentialsProfile, F::CredentialsTokenryAssumeRole, F::ResolvedAccountId}));
}

// Each build() aborts, naming one absent required field; the messages show which field was
// reported for each combination.
TEST(CredentialsDeathTest, BuilderContract) {
    EXPECT_DEATH(Credentials::builder().access_key_id("A").secret_access_key("s").build(),
                 "required field `provider_name` missing");
    EXPECT_DEATH(Credentials::builder().provider_name("P").build(), "required field `access_key_id` missing");
    EXPECT_DEATH(Credentials::builder().access_key_id("A").provider_name("P").build(),
                 "required field `secret_access_key` missing");
}

TEST(ProvideCredentials, ReadyOnceThenTaken) {
    const Credentials c = Credentials::from_keys("AKID", "s", std::nullopt);
    // A ready future built from these credentials yields them once; a second take aborts the
    // process.
    ProvideCredentials ready = c.provide_credentials();
    auto value = ready.take_ready();
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->shares_keys_with(c));
    EXPECT_DEATH((void)ready.take_ready(), "cannot be called twice");
}

TEST(CredentialsError, DisplayTextsSourcesAndRenderings) {
    struct Case {
        CredentialsError error;
        const char* text;
        bool has_source;
    };
    std::vector<Case> cases;
    cases.push_back({CredentialsError::not_loaded(), "the credential provider was not enabled", false});
    cases.push_back({CredentialsError::not_loaded(BoxError::from_message("no env")),
                     "the credential provider was not enabled", true});
    // The display rounds down to whole seconds, so 5900ms reads "5 seconds", while the debug form
    // below keeps 5.9s.
    cases.push_back(
        {CredentialsError::provider_timed_out(5900ms), "credentials provider timed out after 5 seconds", false});
    cases.push_back({CredentialsError::invalid_configuration(BoxError::from_message("x")),
                     "the credentials provider was not properly configured", true});
    cases.push_back({CredentialsError::provider_error(BoxError::from_message("x")),
                     "an error occurred while loading credentials", true});
    cases.push_back({CredentialsError::unhandled(BoxError::from_message("x")), "unexpected credentials error", true});
    for (const auto& c : cases) {
        EXPECT_EQ(display_string(c.error), c.text);
        EXPECT_EQ(c.error.source() != nullptr, c.has_source) << c.text;
        // cause() and source() return the same pointer; description() is a fixed deprecation text
        // for every kind.
        EXPECT_EQ(c.error.cause(), c.error.source());
        EXPECT_EQ(c.error.description(), "description() is deprecated; use Display");
    }
    // The debug form nests the kind name twice and shows an absent source as None.
    EXPECT_EQ(debug_string(cases[0].error), "CredentialsNotLoaded(CredentialsNotLoaded { source: None })");
    EXPECT_EQ(debug_string(cases[1].error), "CredentialsNotLoaded(CredentialsNotLoaded { source: Some(\"no env\") })");
    EXPECT_EQ(debug_string(cases[2].error), "ProviderTimedOut(ProviderTimedOut { timeout_duration: 5.9s })");
    EXPECT_EQ(debug_string(cases[4].error), "ProviderError(ProviderError { source: \"x\" })");
}

TEST(TokenError, DisplayTexts) {
    EXPECT_EQ(display_string(TokenError::not_loaded()), "the access token provider was not enabled");
    // 3s displays as "3 seconds"; the token errors mirror the credentials errors with "access
    // token" wording.
    EXPECT_EQ(display_string(TokenError::provider_timed_out(3s)), "access token provider timed out after 3 seconds");
    EXPECT_EQ(display_string(TokenError::invalid_configuration(BoxError::from_message("x"))),
              "the access token provider was not properly configured");
    EXPECT_EQ(display_string(TokenError::provider_error(BoxError::from_message("x"))),
              "an error occurred while loading an access token");
    EXPECT_EQ(display_string(TokenError::unhandled(BoxError::from_message("x"))),
              "unexpected access token providererror");
    EXPECT_EQ(debug_string(TokenError::not_loaded()), "TokenNotLoaded(TokenNotLoaded { source: None })");
}

// A provider that fails, to see the error come through identity resolution unchanged.
class FailingProvider final : public CredentialsProvider {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("FailingProvider"); }
    ProvideCredentials provide_credentials() const override {
        // Always a deferred future that fails with a provider error whose source is "denied".
        return ProvideCredentials::later([]() -> qel_wrenfold_async::Task<tl::expected<Credentials, CredentialsError>> {
            co_return tl::unexpected(CredentialsError::provider_error(BoxError::from_message("denied")));
        }());
    }
};

TEST(SharedCredentialsProvider, ResolvesIdentitiesLazily) {
    using qel_wrenfold_runtime_api::client::IdentityFuture;
    Credentials c = Credentials::from_keys("AKID", "s", std::nullopt);
    c.get_property_mut_or_default<CredentialFeatures>().push_back(CredentialFeature::CredentialsEnvVars);
    const auto provider = SharedCredentialsProvider::make(c);
    // The partition is stable across calls on one provider.
    EXPECT_EQ(provider.cache_partition(), provider.cache_partition());
    EXPECT_TRUE(
        debug_string(provider).starts_with("SharedCredentialsProvider(Credentials { provider_name: \"Static\""));

    // The components and bag are not consulted, so the resolver can be exercised on its own.
    alignas(std::max_align_t) unsigned char storage[8] = {};
    const auto& components = *reinterpret_cast<const qel_wrenfold_runtime_api::client::RuntimeComponents*>(storage);
    const auto cfg = qel_wrenfold_types::config_bag::ConfigBag::base();
    IdentityFuture future = provider.resolve_identity(components, cfg);
    // Resolution is deferred even for static credentials, so run must drive it.
    EXPECT_TRUE(future.is_later());
    auto identity = run(future);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->data<Credentials>()->access_key_id(), "AKID");
    // Features pushed before make() reach the resolved identity's layer.
    EXPECT_EQ(layer_features(*identity), (std::vector<CredentialFeature>{CredentialFeature::CredentialsEnvVars}));

    const auto failing = SharedCredentialsProvider::make(FailingProvider{});
    IdentityFuture failed_future = failing.resolve_identity(components, cfg);
    auto failed = run(failed_future);
    ASSERT_FALSE(failed);
    // The resolver passes the CredentialsError through, so its display and its "denied" source
    // survive.
    EXPECT_EQ(qel_wrenfold_types::error::display_string(failed.error().get()),
              "an error occurred while loading credentials");
    ASSERT_NE(failed.error().source(), nullptr);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(*failed.error().source()), "denied");
}

TEST(Credentials, CopiesAcrossThreadsReleaseTheKeysOnce) {
    const Credentials original = Credentials::from_keys("AKID", "secret", SecretString("token"));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Eight threads each make 1000 copies, give each copy its own feature list and convert it, so
    // 8 × 1000 = 8000 successful reads are expected.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                Credentials copy = original;
                copy.get_property_mut_or_default<CredentialFeatures>().push_back(CredentialFeature::CredentialsImds);
                const Identity identity = copy.into_identity();
                if (identity.data<Credentials>()->secret_access_key() == "secret") ok.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8000);
    // Once every copy and identity is destroyed, only the original holds the key record again.
    EXPECT_EQ(original.key_record_use_count(), 1);
    // Pushes made on copies never reach the original's properties.
    EXPECT_EQ(original.get_property<CredentialFeatures>(), nullptr);
}

}  // namespace
}  // namespace qel_credential_types

namespace qel_credential_types {
namespace {

TEST(SharedCredentialsProvider, ResolverHandlesKeepTheProviderPartition) {
    const auto provider = SharedCredentialsProvider::make(Credentials::from_keys("AKID", "s", std::nullopt));
    // Both resolver handles take the provider's cache partition, so they compare equal.
    const auto first = qel_wrenfold_runtime_api::client::SharedIdentityResolver::make(provider);
    const auto second = qel_wrenfold_runtime_api::client::SharedIdentityResolver::make(provider);
    EXPECT_EQ(first.partition(), *provider.cache_partition());
    EXPECT_EQ(second.partition(), first.partition());
}

}  // namespace
}  // namespace qel_credential_types

#ifndef __SANITIZE_ADDRESS__
// Secret buffers are released through array delete; this test binary replaces it and looks into
// every block it frees while a scan is on. (Under AddressSanitizer the allocator is the
// sanitizer's, so the scan only runs in the plain build.)
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Shared by the replaced operators and the wiping test. The counters change only while g_scanning
// is true.
bool g_scanning = false;
std::size_t g_scanned = 0;
std::size_t g_leaks = 0;
constexpr std::string_view WATCHED[] = {"SENTINEL-replaced-secret", "SENTINEL-discarded-token",
                                        "SENTINEL-built-secret"};

// Scans the whole block, usable slack included, for any watched text.
bool holds_watched(const void* p, std::size_t size) {
    const std::string_view bytes(static_cast<const char*>(p), size);
    for (const auto w : WATCHED) {
        if (bytes.find(w) != std::string_view::npos) return true;
    }
    return false;
}
}  // namespace

// Counts each non-null block freed while scanning and checks its full usable size, which may
// exceed the requested size.
void operator delete[](void* p) noexcept {
    if (p != nullptr && g_scanning) {
        ++g_scanned;
        if (holds_watched(p, malloc_usable_size(p))) ++g_leaks;
    }
    std::free(p);
}
// The sized form forwards, so both delete paths are scanned.
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
// Allocates with malloc so that free and malloc_usable_size are valid on the result. A zero-size
// request is raised to 1 byte so that a non-null block is still returned.
void* operator new[](std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

namespace qel_credential_types {
namespace {

TEST(CredentialsWiping, ReplacedDiscardedAndReleasedSecretsAreZeroedBeforeTheyAreFreed) {
    // Scanning is on only around the two scoped blocks, so frees outside them are not counted.
    g_scanning = true;
    {
        CredentialsBuilder builder;
        builder.secret_access_key(WATCHED[0]);
        // Replacing the secret releases the buffer that held the first watched text.
        builder.secret_access_key("replacement");
        builder.session_token(WATCHED[1]);
        // Discarded unbuilt: its texts are released here.
    }
    {
        const Credentials built = Credentials::builder()
                                      .access_key_id("AKID")
                                      .secret_access_key(WATCHED[2])
                                      .session_token(WATCHED[2])
                                      .provider_name("Test")
                                      .build();
        // The copy shares the key record, so the secret buffers are released once, when the last
        // of the two leaves scope.
        const Credentials copy = built;
        EXPECT_EQ(copy.secret_access_key(), WATCHED[2]);
    }
    g_scanning = false;
    // The floor of five counts the secret texts set above: three in the builder and two in the
    // built credentials. Other frees may add to it, hence the use of GE.
    EXPECT_GE(g_scanned, 5u);
    EXPECT_EQ(g_leaks, 0u);
}

}  // namespace
}  // namespace qel_credential_types
#endif
