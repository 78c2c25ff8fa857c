/*
 * Checks the single sign-on OIDC endpoint rules in three ways. It runs every branch through the
 * shared rule cases. It checks that the built-in partition table lists "qel" first, with the fixed
 * domain as its DNS suffix, and that the table contains the government partition. It also checks
 * that the OIDC and SSO resolvers each load their own table under their own tracing target, and
 * that the OIDC adapter turns away another client's parameters.
 */
#include "qel_sdk_ssooidc/config/endpoint.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qel_sdk_sso/config/endpoint.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/tracing.h"
#include "regional_rules_cases.h"

namespace {

namespace oidc = qel_sdk_ssooidc::config::endpoint;
namespace partition = qel_sdk_tokenry::endpoint_lib::partition;
namespace api = qel_wrenfold_runtime_api::client;
namespace tracing = qel_wrenfold_types::tracing;

TEST(OidcRules, EveryBranch) { regional_rules_cases::check_every_branch<oidc::Rules, oidc::Names>(); }

TEST(OidcRules, TheFixedDomainIsTheDefaultPartitionsSuffix) {
    auto table = partition::PartitionResolver::new_from_json(partition::builtin_partitions_document());
    ASSERT_TRUE(table);
    // front() counts on the built-in document listing the default partition first; only the
    // table's existence is asserted above.
    const auto& qel = table->partitions().front();
    EXPECT_EQ(qel.id, "qel");
    EXPECT_EQ(qel.outputs.dns_suffix, oidc::Names::GOVERNMENT_DOMAIN);
    bool government_found = false;
    for (const auto& p : table->partitions())
        government_found = government_found || p.outputs.name == oidc::Names::GOVERNMENT_PARTITION;
    EXPECT_TRUE(government_found);
}

TEST(OidcRules, TheClientsTablesAreSeparateAndSoAreTheirParameters) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scoped(capture);
    auto oidc_resolver = oidc::DefaultResolver::make();
    auto sso_resolver = qel_sdk_sso::config::endpoint::DefaultResolver::make();
    ASSERT_TRUE(oidc_resolver && sso_resolver);
    // Each client kind loads its own table under its own target.
    EXPECT_EQ(capture->count_containing("loading default partitions"), 2u);
    // Each captured event must come from one of the two endpoint libraries, so a log target shared
    // between the clients would fail here.
    for (const auto& event : capture->events()) {
        EXPECT_TRUE(event.target == "qel_sdk_ssooidc::endpoint_lib" || event.target == "qel_sdk_sso::endpoint_lib")
            << event.target;
    }

    const oidc::DowncastParams adapter(std::move(*oidc_resolver));
    auto own = adapter.resolve_endpoint(
        api::EndpointResolverParams::make(*oidc::Params::builder().region("na-gov-west-1").use_fips(true).build()));
    // take_ready expects the resolution to have already finished.
    auto own_result = own.take_ready();
    ASSERT_TRUE(own_result);
    EXPECT_EQ(own_result->url(), "https://oidc.na-gov-west-1.qelapis.com");

    // SSO parameters are of another type, so the downcast fails with the fixed error text instead
    // of producing a URL.
    auto foreign = adapter.resolve_endpoint(api::EndpointResolverParams::make(
        *qel_sdk_sso::config::endpoint::Params::builder().region("na-east-1").build()));
    auto foreign_result = foreign.take_ready();
    ASSERT_FALSE(foreign_result);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(foreign_result.error().get()),
              "params of expected type was not present");
}

}  // namespace
