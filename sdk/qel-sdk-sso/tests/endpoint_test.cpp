/*
 * Tests the SSO client's endpoint rules and resolver: every rule branch through a shared case
 * runner, the government partition's name and DNS suffix against the built-in partition table, the
 * resolver's single table load under this client's log target, its refusal of another client's
 * parameters, and how Params print and validate a region.
 */
#include "qel_sdk_sso/config/endpoint.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qel_sdk_tokenry/config/endpoint.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/tracing.h"
#include "regional_rules_cases.h"

namespace {

namespace sso = qel_sdk_sso::config::endpoint;
namespace partition = qel_sdk_tokenry::endpoint_lib::partition;
namespace api = qel_wrenfold_runtime_api::client;
namespace tracing = qel_wrenfold_types::tracing;

TEST(SsoRules, EveryBranch) { regional_rules_cases::check_every_branch<sso::Rules, sso::Names>(); }

TEST(SsoRules, TheGovernmentValuesMatchTheBuiltinTable) {
    auto table = partition::PartitionResolver::new_from_json(partition::builtin_partitions_document());
    ASSERT_TRUE(table);
    qel_sdk_tokenry::endpoint_lib::DiagnosticCollector collector;
    // na-gov-west-1 resolves to the government entry of the built-in table, and the rules'
    // constants must equal that entry.
    auto gov = table->resolve_partition("na-gov-west-1", collector);
    ASSERT_TRUE(gov);
    EXPECT_EQ(gov->name, sso::Names::GOVERNMENT_PARTITION);
    EXPECT_EQ(gov->dns_suffix, sso::Names::GOVERNMENT_DOMAIN);
}

TEST(SsoRules, TheResolverHasItsOwnTableAndTakesOnlyItsOwnParameters) {
    // The capture is installed before the first make so the table load is recorded.
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scoped(capture);
    auto resolver = sso::DefaultResolver::make();
    ASSERT_TRUE(resolver);
    // A second make must not load the table again; the count below stays at 1.
    auto again = sso::DefaultResolver::make();
    ASSERT_TRUE(again);
    // The table loads once per process, under this client's own target.
    std::size_t loads = 0;
    for (const auto& event : capture->events()) {
        if (event.message == "loading default partitions") {
            ++loads;
            EXPECT_EQ(event.target, "qel_sdk_sso::endpoint_lib");
        }
    }
    EXPECT_EQ(loads, 1u);

    // The adapter accepts only the SSO client's own Params type.
    const sso::DowncastParams adapter(std::move(*resolver));
    auto own = adapter.resolve_endpoint(
        api::EndpointResolverParams::make(*sso::Params::builder().region("na-east-1").build()));
    // The resolution is taken with take_ready, without waiting.
    auto own_result = own.take_ready();
    ASSERT_TRUE(own_result);
    // Region na-east-1 maps to the portal host under that region.
    EXPECT_EQ(own_result->url(), "https://portal.sso.na-east-1.qelapis.com");

    // The token service's parameters have the same fields but are another client's.
    auto foreign = adapter.resolve_endpoint(api::EndpointResolverParams::make(
        *qel_sdk_tokenry::config::endpoint::Params::builder().region("na-east-1").build()));
    auto foreign_result = foreign.take_ready();
    ASSERT_FALSE(foreign_result);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(foreign_result.error().get()),
              "params of expected type was not present");
}

TEST(SsoRules, ParamsPrintWithoutTheGlobalEndpointFlag) {
    // Only region and dual stack are set; fips prints false and endpoint None by default.
    auto params = sso::Params::builder().region("na-east-1").use_dual_stack(true).build();
    ASSERT_TRUE(params);
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(*params),
              "Params { region: Some(\"na-east-1\"), use_dual_stack: true, use_fips: false, endpoint: None }");
    // A region with an empty label between its dots is refused when the params are built.
    auto invalid = sso::Params::builder().region("na..east").build();
    ASSERT_FALSE(invalid);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(invalid.error()),
              "invalid value for field: `region` - must be a valid host label");
}

}  // namespace
