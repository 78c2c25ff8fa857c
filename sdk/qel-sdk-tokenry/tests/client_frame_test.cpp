// The client frame on the token service client: what the configuration builder takes from the
// shared configuration, what the built configuration holds, and the client plugins in their order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel_credential_types/credentials.h"
#include "qel_runtime/auth/sealwright.h"
#include "qel_sdk_tokenry/config.h"
#include "qel_wrenfold_runtime/client/fixed_components.h"
#include "qel_wrenfold_runtime/client/metrics.h"
#include "qel_wrenfold_runtime/client/orchestrator.h"
#include "qel_wrenfold_runtime/client/retries.h"

namespace qel_sdk_tokenry::config {
namespace {

namespace api = qel_wrenfold_runtime_api::client;
namespace endpoint_config = qel_types::endpoint_config;
namespace sealwright = qel_runtime::auth::sealwright;
using qel_types::Origin;
using qel_types::Region;
using qel_types::SdkConfig;
using qel_wrenfold_types::config_bag::ConfigBag;
using qel_wrenfold_types::config_bag::Layer;
using qel_wrenfold_types::fmt::display_string;
using qel_wrenfold_types::timeout::TimeoutConfig;
using qel_wrenfold_types::timeout::TimeoutSetting;
using namespace std::chrono_literals;

qel_types::SdkConfigBuilder base() {
    // Every client here needs a behavior version; without one Client::make ends the process, as
    // the death test below checks.
    return std::move(SdkConfig::builder().behavior_version(api::BehaviorVersion::V2026_01_12));
}

/** The bag an operation of the client starts from: the client plugins applied to a fresh bag. */
struct Applied {
    // Each Applied starts from a fresh base bag and a components builder named `test`, which
    // apply() then replaces with what the plugins produce.
    ConfigBag bag = ConfigBag::base();
    api::RuntimeComponentsBuilder components{"test"};
};
// Runs the client plugins over the fresh bag and keeps the runtime components they produce beside
// it, giving a test the state an operation would start from.
std::unique_ptr<Applied> apply(const Client& client) {
    auto applied = std::make_unique<Applied>();
    applied->components =
        qel_wrenfold_runtime::client::orchestrator::apply_client_configuration(client.runtime_plugins(), applied->bag);
    return applied;
}

/** The explicit-unset name of the newest entry of T, or "" when T's newest entry is a value or absent. */
template <class T>
std::string unset_name(const ConfigBag& bag) {
    // The loop returns on its first pass, so only the newest entry counts, and an older value
    // beneath an explicit unset is ignored.
    for (const auto& entry : bag.entries<T>()) return std::string(entry.unset_name());
    return {};
}

class FixedServiceConfig final : public qel_types::LoadServiceConfig {
public:
    explicit FixedServiceConfig(std::optional<std::string> url) : m_url(std::move(url)) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("FixedServiceConfig");
    }
    std::optional<std::string> load_config(const qel_types::ServiceConfigKey& key) const override {
        // Only the token service's own endpoint setting is answered.
        if (key.service_id != "TOKENRY" || key.profile != "endpoint_url" || key.env != "QEL_ENDPOINT_URL") return {};
        // The stored optional is returned as is for the matching key, so a nullopt url means the
        // service has no endpoint setting.
        return m_url;
    }

private:
    std::optional<std::string> m_url;
};

TEST(ClientFrame, RegionNamesTheRetryPartitionAndTheSigningRegion) {
    struct Case {
        std::optional<std::string> region;
        std::string partition;
    };
    // Without a region the retry partition is just `tokenry`. With `eu-west-1` the region is
    // appended after a hyphen, giving `tokenry-eu-west-1`.
    for (const Case& c : std::vector<Case>{{std::nullopt, "tokenry"}, {"eu-west-1", "tokenry-eu-west-1"}}) {
        auto sdk = base();
        if (c.region) sdk.set_region(Region{qel_types::CowStr::owned(*c.region)});
        const auto applied = apply(Client::make(std::move(sdk).build()));
        // The partition is read from the bag after the client plugins have run.
        const auto* partition = applied->bag.load<qel_wrenfold_runtime::client::retries::RetryPartition>();
        ASSERT_NE(partition, nullptr);
        EXPECT_EQ(partition->name(), c.partition);
        const auto* region = applied->bag.load<Region>();
        const auto* signing_region = applied->bag.load<sealwright::SigningRegion>();
        if (c.region) {
            ASSERT_NE(region, nullptr);
            EXPECT_EQ(region->as_str(), *c.region);
            ASSERT_NE(signing_region, nullptr);
            EXPECT_EQ(signing_region->text, *c.region);
        } else {
            EXPECT_EQ(region, nullptr);
            // With no region the bag holds an explicit unset of Region rather than no entry at
            // all, and the signing region is absent too.
            EXPECT_EQ(unset_name<Region>(applied->bag), "qel_types::region::Region");
            EXPECT_EQ(signing_region, nullptr);
        }
    }
}

TEST(ClientFrame, EndpointUrlSetInCodeWinsOverTheServiceSetting) {
    struct Case {
        const char* name;
        std::optional<std::string> shared;
        std::optional<Origin> origin;
        std::optional<std::string> service;
        std::optional<std::string> expected;
    };
    // A shared endpoint URL beats the service setting only when its recorded origin is the shared
    // configuration itself. One from the environment, or with no origin recorded, gives way to the
    // service value. The profile value survives only because the service has none.
    const std::vector<Case> cases = {
        {"programmatic", "https://code.example", Origin::shared_config(), "https://service.example",
         "https://code.example"},
        {"from environment", "https://env.example", Origin::shared_environment_variable(), "https://service.example",
         "https://service.example"},
        {"from profile, no service value", "https://profile.example", Origin::shared_profile_file(), std::nullopt,
         "https://profile.example"},
        {"no origin recorded", "https://shared.example", std::nullopt, "https://service.example",
         "https://service.example"},
        {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sdk = base();
        sdk.set_endpoint_url(c.shared);
        if (c.origin) sdk.insert_origin("endpoint_url", *c.origin);
        sdk.set_service_config(std::make_shared<const FixedServiceConfig>(c.service));
        const Config conf = Builder::from(std::move(sdk).build()).build();
        // The URL is read from the built config's own layer, not from a bag with plugins applied.
        const auto* url = conf.layer()->load<endpoint_config::EndpointUrl>();
        if (c.expected) {
            ASSERT_NE(url, nullptr);
            EXPECT_EQ(url->url, *c.expected);
        } else {
            EXPECT_EQ(url, nullptr);
            // When nothing gives a URL, the layer still holds an EndpointUrl entry, an explicit
            // unset, rather than no entry.
            ASSERT_NE(conf.layer()->entry_of<endpoint_config::EndpointUrl>(), nullptr);
            EXPECT_EQ(conf.layer()->entry_of<endpoint_config::EndpointUrl>()->unset_name(),
                      "qel_types::endpoint_config::EndpointUrl");
        }
    }
}

TEST(ClientFrame, AbsentFlagsHideOlderLayers) {
    const Client client = Client::make(base().build());
    const auto applied = apply(client);
    ConfigBag bag = ConfigBag::base();
    Layer older("older");
    // Both flags are true in a lower layer, which the client's layer pushed above must hide.
    older.store_put(endpoint_config::UseFips{true});
    older.store_put(endpoint_config::UseDualStack{true});
    bag.push_layer(std::move(older));
    bag.push_shared_layer(client.config().layer());
    // load yields null because the client's layer records both flags as explicit unsets, which
    // mask the older true values.
    EXPECT_EQ(bag.load<endpoint_config::UseFips>(), nullptr);
    EXPECT_EQ(bag.load<endpoint_config::UseDualStack>(), nullptr);

    auto sdk = base();
    // Once set in the shared configuration, the flag is stored as a real value.
    sdk.set_use_fips(true);
    const Config fips = Builder::from(std::move(sdk).build()).build();
    ASSERT_NE(fips.layer()->load<endpoint_config::UseFips>(), nullptr);
    EXPECT_TRUE(fips.layer()->load<endpoint_config::UseFips>()->value);
}

TEST(ClientFrame, TimeoutSettingsMergeFieldByField) {
    Builder builder;
    TimeoutConfig stored;
    stored.connect_timeout = TimeoutSetting::set(1s);
    stored.read_timeout = TimeoutSetting::set(2s);
    builder.set_timeout_config(stored);
    // Passing nullopt after a stored config leaves the stored timeouts in place.
    builder.set_timeout_config(std::nullopt);
    ASSERT_NE(builder.state().config.load<TimeoutConfig>(), nullptr);
    EXPECT_EQ(*builder.state().config.load<TimeoutConfig>(), stored);

    TimeoutConfig newer;
    newer.read_timeout = TimeoutSetting::set(5s);
    newer.operation_timeout = TimeoutSetting::disabled();
    // The second config merges into the first field by field. Connect keeps 1s, read becomes 5s,
    // operation becomes disabled, and the attempt timeout, set by neither, stays unset.
    builder.set_timeout_config(newer);
    const TimeoutConfig* merged = builder.state().config.load<TimeoutConfig>();
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->connect_timeout, TimeoutSetting::set(1s));
    EXPECT_EQ(merged->read_timeout, TimeoutSetting::set(5s));
    EXPECT_EQ(merged->operation_timeout, TimeoutSetting::disabled());
    EXPECT_TRUE(merged->operation_attempt_timeout.is_unset());
}

TEST(ClientFrame, BuiltConfigurationHoldsTheServiceValues) {
    auto sdk = base();
    sdk.push_framework_metadata({"first", qel_types::CowStr("1")});
    // An entry without a version is still kept, and the entries stay in the order they were
    // pushed.
    sdk.push_framework_metadata({"second", std::nullopt});
    const Config conf = Builder::from(std::move(sdk).build()).build();
    // The layer is named after the config type, and the signing name comes from the service rather
    // than from the shared configuration.
    EXPECT_EQ(conf.layer()->name(), "qel_sdk_tokenry::config::Config");
    ASSERT_NE(conf.layer()->load<sealwright::SigningName>(), nullptr);
    EXPECT_EQ(conf.layer()->load<sealwright::SigningName>()->text, "tokenry");
    // No time source in the shared configuration: the wall clock.
    ASSERT_TRUE(conf.runtime_components().time_source());
    const auto* frameworks = conf.layer()->load<qel_types::FrameworkMetadata>();
    ASSERT_NE(frameworks, nullptr);
    ASSERT_EQ(frameworks->size(), 2u);
    EXPECT_EQ((*frameworks)[0].name.as_str(), "first");
    EXPECT_EQ((*frameworks)[1].name.as_str(), "second");

    // A copy shares the frozen layer and copies the cloneable one.
    const Config copy = conf;
    // same_layer compares identity, so the copy points at the very same frozen layer, while its
    // cloneable layer lives at a different address.
    EXPECT_TRUE(copy.layer().same_layer(conf.layer()));
    EXPECT_NE(&copy.cloneable(), &conf.cloneable());
}

TEST(ClientFrame, ClientPluginsKeepTheirOrder) {
    const Client client = Client::make(base().build());
    const auto& plugins = client.runtime_plugins().client_plugins();
    // The defaults, then the service plugin, then the overrides: content-length enforcement, the
    // shared configuration's static plugin, the no-auth plugin and the call metrics.
    std::size_t i = 0;
    // Leading plugins of Defaults order are skipped until the service plugin is met. The asserts
    // that follow fail if it never appears or if fewer than four plugins follow it.
    while (i < plugins.size() && plugins[i]->order() == api::Order::Defaults &&
           dynamic_cast<const ServiceRuntimePlugin*>(&plugins[i].get()) == nullptr)
        ++i;
    ASSERT_LT(i, plugins.size());
    EXPECT_NE(dynamic_cast<const ServiceRuntimePlugin*>(&plugins[i].get()), nullptr);
    ASSERT_GE(plugins.size(), i + 5);
    EXPECT_EQ(plugins[i + 1]->order(), api::Order::Overrides);
    // The static plugin must hold the client config's own layer, not an equal copy of it.
    const auto* static_plugin = dynamic_cast<const api::StaticRuntimePlugin*>(&plugins[i + 2].get());
    ASSERT_NE(static_plugin, nullptr);
    EXPECT_TRUE(static_plugin->config()->same_layer(client.config().layer()));
    EXPECT_NE(dynamic_cast<const qel_wrenfold_runtime::client::NoAuthRuntimePlugin*>(&plugins[i + 3].get()), nullptr);
    const auto* metrics =
        dynamic_cast<const qel_wrenfold_runtime::client::metrics::MetricsRuntimePlugin*>(&plugins[i + 4].get());
    ASSERT_NE(metrics, nullptr);
    // The metrics plugin's debug text must name the package `qel-sdk-tokenry`.
    EXPECT_NE(qel_wrenfold_types::fmt::debug_string(*metrics).find("qel-sdk-tokenry"), std::string::npos);

    // The static plugin comes after the service plugin, so the shared configuration's values win.
    auto sdk = base();
    sdk.set_region(Region{"ap-south-1"});
    const auto applied = apply(Client::make(std::move(sdk).build()));
    // The region set in the shared configuration survives the service plugin's values, which shows
    // the plugin order takes effect.
    EXPECT_EQ(applied->bag.load<Region>()->as_str(), "ap-south-1");
    EXPECT_TRUE(applied->components.endpoint_resolver());
    EXPECT_TRUE(applied->components.auth_scheme_option_resolver());
    ASSERT_TRUE(applied->components.auth_schemes());
    EXPECT_TRUE(applied->components.auth_schemes()->contains("sealwright"));
}

TEST(ClientFrame, OverrideGetsItsOwnCacheOnlyForItsOwnCredentials) {
    const Client client = Client::make(base().build());
    // Each call builds the operation plugins from the client's plugins, an empty Overrides static
    // plugin and optional config overrides.
    auto plugins_of = [&](std::optional<Builder> overrides) {
        return client_frame::operation_runtime_plugins<Service>(
            client.runtime_plugins(),
            api::SharedRuntimePlugin::make(api::StaticRuntimePlugin().with_order(api::Order::Overrides)),
            std::move(overrides));
    };
    // With no overrides, only the one operation plugin passed in is present.
    EXPECT_EQ(plugins_of(std::nullopt).operation_plugins().size(), 1u);

    Builder with_credentials;
    with_credentials.set_credentials_provider(qel_credential_types::SharedCredentialsProvider::make(
        qel_credential_types::Credentials::from_keys("AKID", "SECRET", std::nullopt)));
    with_credentials.set_region(Region{"eu-central-1"});
    const auto first = plugins_of(std::move(with_credentials));
    // An override builder adds a second plugin, whose layer also repeats the override region as
    // the signing region.
    ASSERT_EQ(first.operation_plugins().size(), 2u);
    const auto& override_plugin = first.operation_plugins().back();
    EXPECT_EQ((*override_plugin->config())->name(), "qel_sdk_tokenry::config::ConfigOverrideRuntimePlugin");
    EXPECT_EQ((*override_plugin->config())->load<Region>()->as_str(), "eu-central-1");
    EXPECT_EQ((*override_plugin->config())->load<sealwright::SigningRegion>()->text, "eu-central-1");
    // Credentials set in the override bring an identity cache of their own.
    EXPECT_TRUE(override_plugin->runtime_components(api::empty_runtime_components_builder()).get().identity_cache());

    Builder without_credentials;
    without_credentials.set_region(Region{"eu-central-1"});
    const auto second = plugins_of(std::move(without_credentials));
    // An override without credentials contributes no identity cache.
    EXPECT_FALSE(second.operation_plugins()
                     .back()
                     ->runtime_components(api::empty_runtime_components_builder())
                     .get()
                     .identity_cache());
}

TEST(ClientFrameDeathTest, ClientWithoutBehaviorVersionStops) {
    // A configuration built without a behavior version ends the process with this message instead
    // of returning a client.
    EXPECT_DEATH((void)Client::make(SdkConfig::builder().build()),
                 "Invalid client configuration: A behavior major version must be set");
}

// The child sets the partition file variable, builds a client and resolves an endpoint twice.
// std::_Exit reports the outcome through the exit code alone: 2 when no endpoint resolver was
// built, 0 only when both calls fail with the same read error, and 1 for anything else.
TEST(ClientFrameDeathTest, UnreadablePartitionsFileFailsEveryCallInsteadOfStopping) {
    // The partition table is built once per process, so the file is named in a child of its own.
    EXPECT_EXIT(
        {
            ::setenv("WRENFOLD_CLIENT_SDK_CUSTOM_PARTITION", "/nonexistent/partitions.json", 1);
            const Client client = Client::make(base().build());
            const auto applied = apply(client);
            const auto& resolver = applied->components.endpoint_resolver();
            if (!resolver) std::_Exit(2);
            auto params = api::EndpointResolverParams::make(endpoint::Params::builder().build().value());
            auto first = resolver->value->resolve_endpoint(params).take_ready();
            auto second = resolver->value->resolve_endpoint(params).take_ready();
            const bool failed =
                !first && !second &&
                display_string(first.error()).starts_with("should be able to read a custom partition JSON") &&
                display_string(first.error()) == display_string(second.error());
            std::_Exit(failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel_sdk_tokenry::config
