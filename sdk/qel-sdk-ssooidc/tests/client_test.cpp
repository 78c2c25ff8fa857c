// What the two single sign-on clients take from the shared configuration on the client frame: their
// own retry partition, signing name and service key for the endpoint setting, no signing region set
// even when the shared configuration carries one, and their own layer names.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel_runtime/auth/sealwright.h"
#include "qel_sdk_sso/config.h"
#include "qel_sdk_ssooidc/config.h"
#include "qel_wrenfold_runtime/client/orchestrator.h"
#include "qel_wrenfold_runtime/client/retries.h"

namespace {

namespace api = qel_wrenfold_runtime_api::client;
namespace sealwright = qel_runtime::auth::sealwright;
using qel_types::Region;
using qel_types::SdkConfig;
using qel_wrenfold_types::config_bag::ConfigBag;

/** Each client's own values. */
struct Sso {
    using Client = qel_sdk_sso::Client;
    static constexpr const char* PARTITION = "sso";
    static constexpr const char* SIGNING_NAME = "qelssoportal";
    static constexpr const char* SERVICE_KEY = "SSO";
    static constexpr const char* LAYER = "qel_sdk_sso::config::Config";
};
struct Oidc {
    using Client = qel_sdk_ssooidc::Client;
    static constexpr const char* PARTITION = "ssooidc";
    static constexpr const char* SIGNING_NAME = "sso-oauth";
    static constexpr const char* SERVICE_KEY = "SSO OIDC";
    static constexpr const char* LAYER = "qel_sdk_ssooidc::config::Config";
};

/** Answers the endpoint setting asked under one service key only. */
class OneServiceConfig final : public qel_types::LoadServiceConfig {
public:
    explicit OneServiceConfig(std::string key) : m_key(std::move(key)) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("OneServiceConfig");
    }
    std::optional<std::string> load_config(const qel_types::ServiceConfigKey& key) const override {
        if (key.service_id != m_key || key.profile != "endpoint_url" || key.env != "QEL_ENDPOINT_URL") return {};
        return "https://own.example";
    }

private:
    std::string m_key;
};

template <class C>
class SsoClients : public testing::Test {};
using Clients = testing::Types<Sso, Oidc>;
TYPED_TEST_SUITE(SsoClients, Clients);

TYPED_TEST(SsoClients, TakeTheirOwnValuesFromTheSharedConfiguration) {
    for (const auto& region : std::vector<std::optional<std::string>>{std::nullopt, "eu-west-1"}) {
        SCOPED_TRACE(region.value_or("no region"));
        auto sdk = SdkConfig::builder().behavior_version(api::BehaviorVersion::V2026_01_12);
        if (region) sdk.set_region(Region{qel_types::CowStr::owned(*region)});
        sdk.set_sealwrighta_signing_region_set(qel_types::SigningRegionSet{qel_types::CowStr::owned("*")});
        sdk.set_endpoint_url("https://shared.example");
        sdk.insert_origin("endpoint_url", qel_types::Origin::shared_environment_variable());
        sdk.set_service_config(std::make_shared<const OneServiceConfig>(TypeParam::SERVICE_KEY));
        const auto client = TypeParam::Client::make(std::move(sdk).build());

        const auto& layer = client.config().layer();
        EXPECT_EQ(layer->name(), TypeParam::LAYER);
        ASSERT_NE(layer->template load<sealwright::SigningName>(), nullptr);
        EXPECT_EQ(layer->template load<sealwright::SigningName>()->text, TypeParam::SIGNING_NAME);
        // The requests are never signed with a region set, so none is kept, set or unset.
        EXPECT_EQ(layer->template entry_of<qel_types::SigningRegionSet>(), nullptr);
        // The service's own endpoint setting wins over one the shared configuration did not get in code.
        ASSERT_NE(layer->template load<qel_types::endpoint_config::EndpointUrl>(), nullptr);
        EXPECT_EQ(layer->template load<qel_types::endpoint_config::EndpointUrl>()->url, "https://own.example");

        ConfigBag bag = ConfigBag::base();
        qel_wrenfold_runtime::client::orchestrator::apply_client_configuration(client.runtime_plugins(), bag);
        const auto* partition = bag.load<qel_wrenfold_runtime::client::retries::RetryPartition>();
        ASSERT_NE(partition, nullptr);
        EXPECT_EQ(partition->name(), region ? std::string(TypeParam::PARTITION) + "-" + *region : TypeParam::PARTITION);
        const auto* signing_region = bag.load<sealwright::SigningRegion>();
        EXPECT_EQ(signing_region ? std::optional<std::string>(signing_region->text) : std::nullopt, region);
    }
}

}  // namespace
