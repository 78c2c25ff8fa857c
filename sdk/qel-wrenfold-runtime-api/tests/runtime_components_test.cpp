/*
 * Exercises the client runtime-components API through its public surface. It covers the checks
 * `build` makes for required components and the order it reports them in, how values replace and
 * clear, and how retry classifiers are ordered. It also covers the order in which config
 * validators run and how builders merge, the ordering of client and operation plugins,
 * `StaticRuntimePlugin`'s defaults and the text forms of retry actions. Most tests start from
 * `complete_builder()` in `fakes.h`, remove or add one thing and check the result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_runtime_api/client/runtime_plugin.h"

namespace qel_wrenfold_runtime_api::client::testing {
namespace {

using qel_wrenfold_types::fmt::debug_string;
using qel_wrenfold_types::fmt::display_string;

// One table row: a label streamed into failure messages, a mutation applied to a fresh complete
// builder, and the exact error text `build` must return.
struct BuildCase {
    const char* removed;
    std::function<void(RuntimeComponentsBuilder&)> remove;
    const char* message;
};

// The expected texts show the order of the required-component checks. The "auth schemes" row
// replaces the builder with a merge of two empty builders, yet the error names the option
// resolver, so that check runs before the `auth_schemes` check.
TEST(RuntimeComponentsBuild, MissingRequiredComponentsAreNamedInCheckOrder) {
    const std::vector<BuildCase> cases = {
        {"option resolver", [](auto& b) { b.set_auth_scheme_option_resolver(std::nullopt); },
         "the `auth_scheme_option_resolver` runtime component is required"},
        {"endpoint resolver", [](auto& b) { b.set_endpoint_resolver(std::nullopt); },
         "the `endpoint_resolver` runtime component is required"},
        {"auth schemes", [](auto& b) { b = RuntimeComponentsBuilder("x").merge_from(RuntimeComponentsBuilder("y")); },
         "the `auth_scheme_option_resolver` runtime component is required"},
        {"identity cache", [](auto& b) { b.set_identity_cache(std::nullopt); },
         "the `identity_cache` runtime component is required"},
        {"retry strategy", [](auto& b) { b.set_retry_strategy(std::nullopt); },
         "the `retry_strategy` runtime component is required"},
        {"both resolvers",
         [](auto& b) {
             // With both resolvers removed only the first failing check is reported; `build` stops
             // at one error.
             b.set_auth_scheme_option_resolver(std::nullopt);
             b.set_endpoint_resolver(std::nullopt);
         },
         "the `auth_scheme_option_resolver` runtime component is required"},
    };
    // Each row starts from its own `complete_builder()`, so removals never accumulate across rows.
    for (const auto& c : cases) {
        RuntimeComponentsBuilder b = complete_builder();
        c.remove(b);
        // `build` takes the builder as an rvalue, so `b` is not read again in this iteration.
        auto built = std::move(b).build();
        ASSERT_FALSE(built) << c.removed;
        EXPECT_EQ(display_string(built.error()), c.message) << c.removed;
    }
}

// Steps past the resolver checks to show the two map checks: first with no auth schemes, then with
// a scheme and identity cache but no identity resolvers.
TEST(RuntimeComponentsBuild, MissingMapsAreReported) {
    RuntimeComponentsBuilder no_schemes("t");
    no_schemes.set_auth_scheme_option_resolver(SharedAuthSchemeOptionResolver::make(FakeOptionResolver{}));
    no_schemes.set_endpoint_resolver(SharedEndpointResolver::make(FakeEndpointResolver{}));
    // The copy is taken before `build` consumes `no_schemes`, so the second check starts from the
    // same two resolvers.
    RuntimeComponentsBuilder no_resolvers = no_schemes;
    auto built = std::move(no_schemes).build();
    ASSERT_FALSE(built);
    EXPECT_EQ(display_string(built.error()), "at least one `auth_schemes` runtime component is required");

    // Adding a scheme moves the failure on to `identity_resolvers`, so the `auth_schemes` check
    // precedes it.
    no_resolvers.push_auth_scheme(SharedAuthScheme::make(FakeAuthScheme("noAuth", "a")));
    no_resolvers.set_identity_cache(SharedIdentityCache::make(FakeIdentityCache{}));
    built = std::move(no_resolvers).build();
    ASSERT_FALSE(built);
    EXPECT_EQ(display_string(built.error()), "at least one `identity_resolvers` runtime component is required");
}

// `complete_builder()` already holds a `noAuth` scheme. Pushing another with the same id replaces
// it ("second" wins) rather than adding a duplicate. Lookups of an unknown id yield an empty
// result, and the HTTP client and time source are optional and absent there.
TEST(RuntimeComponentsBuild, SchemesReplaceByIdAndUnknownIdsAreNone) {
    RuntimeComponentsBuilder b = complete_builder();
    b.push_auth_scheme(SharedAuthScheme::make(FakeAuthScheme("noAuth", "second")));
    auto rc = std::move(b).build();
    ASSERT_TRUE(rc);
    ASSERT_TRUE(rc->auth_scheme("noAuth"));
    EXPECT_EQ(debug_string(*rc->auth_scheme("noAuth")), "SharedAuthScheme(FakeAuthScheme(\"second\"))");
    EXPECT_FALSE(rc->auth_scheme("sealwright"));
    // `identity_resolver` accepts both an `AuthSchemeId` and a plain string id.
    EXPECT_FALSE(rc->identity_resolver(AuthSchemeId::owned("sealwright")));
    EXPECT_TRUE(rc->identity_resolver("noAuth"));
    EXPECT_FALSE(rc->http_client());
    EXPECT_FALSE(rc->time_source());
}

// The builder holds one reference to the stored value: `use_count` goes from 1 to 2 on set and
// back to 1 when the value is cleared with `nullopt`.
TEST(RuntimeComponentsBuild, SettingNoneClearsAndReleases) {
    auto clock = SharedTimeSource::default_source();
    RuntimeComponentsBuilder b("t");
    b.set_time_source(clock);
    EXPECT_EQ(clock.use_count(), 2);
    // Stored values are wrapped with `_origin` set to the builder's name, here "t".
    EXPECT_EQ(b.time_source()->_origin, "t");
    b.set_time_source(std::nullopt);
    EXPECT_FALSE(b.time_source());
    EXPECT_EQ(clock.use_count(), 1);
}

// Reads names in the built list's order; built entries are wrappers whose `value` holds the
// classifier.
std::vector<std::string> classifier_names(const RuntimeComponents& rc) {
    std::vector<std::string> names;
    for (const auto& c : rc.retry_classifiers()) names.emplace_back(c.value->name());
    return names;
}

// The expected order puts `other(-3)` first, then the status-code, modeled-retryable and
// `other(15)` classifiers, and the transient classifier last. `other15a` stays before `other15b`
// because equal priorities keep insertion order.
TEST(RuntimeComponentsBuild, ClassifiersAreOrderedByPriorityStably) {
    using P = RetryClassifierPriority;
    RuntimeComponentsBuilder b = complete_builder();
    b.push_retry_classifier(SharedRetryClassifier::make(FakeClassifier("other15a", P::other(15))));
    b.push_retry_classifier(SharedRetryClassifier::make(FakeClassifier("transient", P::transient_error_classifier())));
    b.push_retry_classifier(SharedRetryClassifier::make(FakeClassifier("status", P::http_status_code_classifier())));
    b.push_retry_classifier(SharedRetryClassifier::make(FakeClassifier("other15b", P::other(15))));
    b.push_retry_classifier(SharedRetryClassifier::make(FakeClassifier("negative", P::other(-3))));
    b.push_retry_classifier(
        SharedRetryClassifier::make(FakeClassifier("modeled", P::modeled_as_retryable_classifier())));
    auto rc = std::move(b).build();
    ASSERT_TRUE(rc);
    EXPECT_EQ(classifier_names(*rc),
              (std::vector<std::string>{"negative", "status", "modeled", "other15a", "other15b", "transient"}));
}

// Twenty-five classifiers alternate between two priorities; even indices are transient and odd
// ones status-code. The result must be all odd names in insertion order followed by all even
// names, again in insertion order.
TEST(RuntimeComponentsBuild, LongListsSortStablyToo) {
    RuntimeComponentsBuilder b = complete_builder();
    std::vector<std::string> expected_low, expected_high;
    for (int i = 0; i < 25; ++i) {
        const std::string name = "c" + std::to_string(i);
        const auto priority = i % 2 == 0 ? RetryClassifierPriority::transient_error_classifier()
                                         : RetryClassifierPriority::http_status_code_classifier();
        (i % 2 == 0 ? expected_high : expected_low).push_back(name);
        b.push_retry_classifier(SharedRetryClassifier::make(FakeClassifier(name, priority)));
    }
    auto rc = std::move(b).build();
    ASSERT_TRUE(rc);
    // Appending the transient names after the status-code names forms the complete expected order.
    expected_low.insert(expected_low.end(), expected_high.begin(), expected_high.end());
    EXPECT_EQ(classifier_names(*rc), expected_low);

    // Twenty-one classifiers of one equal priority must come out exactly in push order.
    RuntimeComponentsBuilder equal = complete_builder();
    std::vector<std::string> order;
    for (int i = 0; i < 21; ++i) {
        order.push_back("e" + std::to_string(i));
        equal.push_retry_classifier(
            SharedRetryClassifier::make(FakeClassifier(order.back(), RetryClassifierPriority::other(5))));
    }
    auto rc2 = std::move(equal).build();
    ASSERT_TRUE(rc2);
    EXPECT_EQ(classifier_names(*rc2), order);
}

// Logs "<name> base" or "<name> final" to the shared call list on each pass. When `m_fail` is set
// it refuses both passes with "<name> refused".
class RecordingValidator final : public ConfigValidator {
public:
    RecordingValidator(Calls calls, std::string name, bool fail)
        : m_calls(std::move(calls)), m_name(std::move(name)), m_fail(fail) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str(m_name); }
    Outcome validate_base_client_config(const RuntimeComponentsBuilder&, const ConfigBag&) const override {
        m_calls->push_back(m_name + " base");
        if (m_fail) return tl::unexpected(BoxError::from_message(m_name + " refused"));
        return {};
    }
    Outcome validate_final_config(const RuntimeComponents&, const ConfigBag&) const override {
        m_calls->push_back(m_name + " final");
        if (m_fail) return tl::unexpected(BoxError::from_message(m_name + " refused"));
        return {};
    }
    Calls m_calls;
    std::string m_name;
    bool m_fail;
};

// A plain function pointer cannot capture, so the static validator logs through this global; the
// test assigns it before pushing the function.
Calls g_static_calls;
Outcome failing_static_fn(const RuntimeComponentsBuilder&, const ConfigBag&) {
    g_static_calls->push_back("static");
    return tl::unexpected(BoxError::from_message("static refused"));
}

// The base pass runs pushed validators in order and stops at the first error: v1, then the static
// function refuses, so v3 never runs. The component checks recorded as "http base" and "cache
// base" in the last case are also skipped here, so they run after the pushed validators.
TEST(RuntimeComponentsValidation, PassesRunInOrderAndStopAtTheFirstError) {
    const ConfigBag cfg = ConfigBag::base();
    auto calls = make_calls();
    g_static_calls = calls;
    RuntimeComponentsBuilder b = complete_builder();
    b.set_identity_cache(SharedIdentityCache::make(FakeIdentityCache(calls)));
    b.set_http_client(SharedHttpClient::make(FakeHttpClient(calls)));
    b.push_config_validator(SharedConfigValidator::make(RecordingValidator(calls, "v1", false)));
    b.push_config_validator(SharedConfigValidator::base_client_config_fn(&failing_static_fn));
    b.push_config_validator(SharedConfigValidator::make(RecordingValidator(calls, "v3", false)));

    auto base = b.validate_base_client_config(cfg);
    ASSERT_FALSE(base);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(base.error().get()), "static refused");
    EXPECT_EQ(*calls, (std::vector<std::string>{"v1 base", "static"}));

    // Cleared between passes so each expectation sees one pass only.
    calls->clear();
    // `build` succeeds after a failed base pass, and the log afterwards holds only final-pass
    // entries, so `build` itself calls no validator.
    auto rc = std::move(b).build();
    ASSERT_TRUE(rc);
    EXPECT_TRUE(rc->validate_final_config(cfg));
    // The static function validates only the base config, so it leaves no final entry; v1 and v3
    // run first, then the HTTP client and identity cache.
    EXPECT_EQ(*calls, (std::vector<std::string>{"v1 final", "v3 final", "http final", "cache final"}));

    RuntimeComponentsBuilder ok = complete_builder();
    ok.set_identity_cache(SharedIdentityCache::make(FakeIdentityCache(calls)));
    ok.set_http_client(SharedHttpClient::make(FakeHttpClient(calls)));
    // A single failing validator stops the base pass before the component checks run.
    ok.push_config_validator(SharedConfigValidator::make(RecordingValidator(calls, "bad", true)));
    calls->clear();
    EXPECT_FALSE(ok.validate_base_client_config(cfg));
    EXPECT_EQ(*calls, (std::vector<std::string>{"bad base"}));
    calls->clear();
    RuntimeComponentsBuilder fine = complete_builder();
    fine.set_identity_cache(SharedIdentityCache::make(FakeIdentityCache(calls)));
    fine.set_http_client(SharedHttpClient::make(FakeHttpClient(calls)));
    EXPECT_TRUE(fine.validate_base_client_config(cfg));
    EXPECT_EQ(*calls, (std::vector<std::string>{"http base", "cache base"}));
    // The debug form shows the tracking wrapper, with `_origin` "test" from `complete_builder()`'s
    // default name.
    EXPECT_EQ(debug_string(*fine.http_client()),
              "Tracked { _origin: \"test\", value: SharedHttpClient { selector: FakeHttpClient } }");
}

// `merge_from` keeps the receiver's name and its values that `op` leaves unset. A value `op` sets
// overrides, an auth scheme with the same id is replaced, and classifier lists are appended ("a"
// then "b").
TEST(RuntimeComponentsMerge, LaterBuilderWinsAndListsAppend) {
    RuntimeComponentsBuilder client = complete_builder("client");
    client.push_retry_classifier(SharedRetryClassifier::make(FakeClassifier("a", RetryClassifierPriority::other(1))));
    RuntimeComponentsBuilder op("operation");
    op.set_retry_strategy(SharedRetryStrategy::make(FakeRetryStrategy{}));
    op.push_auth_scheme(SharedAuthScheme::make(FakeAuthScheme("noAuth", "op")));
    op.push_retry_classifier(SharedRetryClassifier::make(FakeClassifier("b", RetryClassifierPriority::other(1))));
    client.merge_from(op);
    EXPECT_EQ(client.builder_name(), "client");
    EXPECT_EQ(client.retry_strategy()->_origin, "operation");
    EXPECT_EQ(client.endpoint_resolver()->_origin, "client");
    EXPECT_EQ(client.auth_schemes()->at("noAuth")._origin, "operation");
    ASSERT_EQ(client.retry_classifiers().size(), 2u);
    EXPECT_EQ(client.retry_classifiers()[1].value->name(), "b");
}

// ---- plugins ----------------------------------------------------------------------------------

class NamedPlugin final : public RuntimePlugin {
public:
    // Only its name and order matter; it contributes an empty owned builder named after itself.
    NamedPlugin(std::string name, Order order) : m_name(std::move(name)), m_order(order) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str(m_name); }
    Order order() const override { return m_order; }
    BuilderCow runtime_components(const RuntimeComponentsBuilder&) const override {
        return BuilderCow::owned(RuntimeComponentsBuilder(m_name));
    }
    std::string m_name;
    Order m_order;
};

// The debug form of each shared plugin is "SharedRuntimePlugin(<name>)", which the cases compare
// against.
std::vector<std::string> plugin_names(const std::vector<SharedRuntimePlugin>& plugins) {
    std::vector<std::string> names;
    for (const auto& p : plugins) names.push_back(debug_string(p));
    return names;
}

// Plugins are grouped Defaults, then Overrides, then NestedComponents, and keep insertion order
// within a group. The client and operation lists are filled the same way and checked
// independently; the empty case yields empty lists.
TEST(RuntimePlugins, InsertionKeepsClassOrderAndInsertionOrderWithinAClass) {
    struct Case {
        std::vector<std::pair<std::string, Order>> inserted;
        std::vector<std::string> expected;
    };
    const auto D = Order::Defaults, O = Order::Overrides, N = Order::NestedComponents;
    const std::vector<Case> cases = {
        {{{"o1", O}, {"d1", D}, {"o2", O}, {"d2", D}},
         {"SharedRuntimePlugin(d1)", "SharedRuntimePlugin(d2)", "SharedRuntimePlugin(o1)", "SharedRuntimePlugin(o2)"}},
        {{{"n1", N}, {"o1", O}, {"d1", D}, {"n2", N}},
         {"SharedRuntimePlugin(d1)", "SharedRuntimePlugin(o1)", "SharedRuntimePlugin(n1)", "SharedRuntimePlugin(n2)"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        RuntimePlugins plugins;
        for (const auto& [name, order] : c.inserted) {
            plugins.with_client_plugin(SharedRuntimePlugin::make(NamedPlugin(name, order)));
            plugins.with_operation_plugin(SharedRuntimePlugin::make(NamedPlugin(name, order)));
        }
        EXPECT_EQ(plugin_names(plugins.client_plugins()), c.expected);
        EXPECT_EQ(plugin_names(plugins.operation_plugins()), c.expected);
    }
}

// A default `StaticRuntimePlugin` reports `Overrides` and no config. It contributes a borrowed
// builder named "empty", and merging that leaves the current builder's debug text unchanged.
TEST(RuntimePlugins, StaticPluginDefaults) {
    const StaticRuntimePlugin plugin;
    EXPECT_EQ(plugin.order(), Order::Overrides);
    EXPECT_FALSE(plugin.config());
    RuntimeComponentsBuilder current = complete_builder();
    const BuilderCow contributed = plugin.runtime_components(current);
    EXPECT_TRUE(contributed.is_borrowed());
    EXPECT_EQ(contributed.get().builder_name(), "empty");
    const std::string before = debug_string(current);
    current.merge_from(contributed.get());
    EXPECT_EQ(debug_string(current), before);
    // The debug text shows `order: None` although `order()` returns `Overrides`: the stored order
    // is unset and `order()` falls back.
    EXPECT_EQ(debug_string(plugin), "StaticRuntimePlugin { config: None, runtime_components: None, order: None }");
}

// A second `with_config` replaces the first layer. `runtime_components` returns the stored builder
// whatever builder is passed in.
TEST(RuntimePlugins, StaticPluginKeepsTheLastLayerAndItsOrder) {
    using qel_wrenfold_types::config_bag::Layer;
    StaticRuntimePlugin plugin = StaticRuntimePlugin()
                                     .with_config(Layer("first").freeze())
                                     .with_config(Layer("second").freeze())
                                     .with_order(Order::Defaults)
                                     .with_runtime_components(RuntimeComponentsBuilder("mine"));
    ASSERT_TRUE(plugin.config());
    EXPECT_EQ(plugin.config()->layer().name(), "second");
    EXPECT_EQ(plugin.order(), Order::Defaults);
    EXPECT_EQ(plugin.runtime_components(RuntimeComponentsBuilder("x")).get().builder_name(), "mine");
}

// ---- retry texts ------------------------------------------------------------------------------

TEST(RetryAction, DisplayTexts) {
    using namespace std::chrono_literals;
    using K = qel_wrenfold_types::error::RetryErrorKind;
    // Each case pairs a `RetryAction` with its display text; a `retry_after` of 1500ms is printed
    // as "1.5s".
    struct Case {
        RetryAction action;
        const char* text;
    };
    const std::vector<Case> cases = {
        {RetryAction::no_action_indicated(), "no action indicated"},
        {RetryAction::retry_forbidden(), "retry forbidden"},
        {RetryAction::throttling_error(), "retry throttling error error"},
        {RetryAction::retry_indicated({K::ServerError, 1500ms}), "retry server error error after 1.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_string(c.action), c.text);
    EXPECT_EQ(debug_string(RetryAction::no_action_indicated()), "NoActionIndicated");
    // `server_error()` is a retry indication with kind `ServerError` and no `retry_after`.
    EXPECT_EQ(debug_string(RetryAction::server_error()),
              "RetryIndicated(RetryableError { kind: ServerError, retry_after: None })");
}

// The free sort gives the same stable priority order as `build`. It works on bare shared
// classifiers, so names are read through `->` rather than `.value`.
TEST(RetryClassifiers, SortFunctionMatchesTheBuildOrder) {
    using P = RetryClassifierPriority;
    std::vector<SharedRetryClassifier> list = {
        SharedRetryClassifier::make(FakeClassifier("other15a", P::other(15))),
        SharedRetryClassifier::make(FakeClassifier("transient", P::transient_error_classifier())),
        SharedRetryClassifier::make(FakeClassifier("status", P::http_status_code_classifier())),
        SharedRetryClassifier::make(FakeClassifier("other15b", P::other(15))),
    };
    sort_retry_classifiers(list);
    std::vector<std::string> names;
    for (const auto& c : list) names.emplace_back(c->name());
    EXPECT_EQ(names, (std::vector<std::string>{"status", "other15a", "other15b", "transient"}));
}

// An absent version resolves to the enumerator `behavior_version_or_latest` treats as latest. An
// explicit version passes through unchanged, and the debug form wraps the enumerator name.
TEST(BehaviorVersion, AbsentIsTheLatest) {
    EXPECT_EQ(behavior_version_or_latest(std::nullopt), BehaviorVersion::V2026_01_12);
    EXPECT_EQ(behavior_version_or_latest(BehaviorVersion::V2024_03_28), BehaviorVersion::V2024_03_28);
    EXPECT_EQ(debug_string(BehaviorVersion::V2025_01_17), "BehaviorVersion(V2025_01_17)");
}

}  // namespace
}  // namespace qel_wrenfold_runtime_api::client::testing
