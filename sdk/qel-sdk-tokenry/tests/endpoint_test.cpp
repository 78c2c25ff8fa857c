// The token service's rules as a table: parameters in, endpoint (with its auth-scheme entry) or
// error text out, over the built-in partitions and over custom ones for the capability branches.

#include "qel_sdk_tokenry/config/endpoint.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace rules = qel_sdk_tokenry::endpoint_lib::rules;
namespace partition = qel_sdk_tokenry::endpoint_lib::partition;
namespace tokenry = qel_sdk_tokenry::config::endpoint;
using qel_sdk_tokenry::endpoint_lib::DiagnosticCollector;

// One set of rule parameters. The defaulted constructor lets a case brace only a leading prefix,
// in the order region, FIPS, dual stack, custom endpoint, global flag. So {"mars-1"} sets just the
// region, and {{}, true} sets FIPS with no region.
struct In {
    In(std::optional<std::string> region_ = {}, bool fips_ = false, bool dual_stack_ = false,
       std::optional<std::string> endpoint_ = {}, bool global_ = false)
        : region(std::move(region_)),
          fips(fips_),
          dual_stack(dual_stack_),
          endpoint(std::move(endpoint_)),
          global(global_) {}
    std::optional<std::string> region;
    bool fips;
    bool dual_stack;
    // An empty string here counts as a custom endpoint and is rejected as empty, unlike an absent
    // value, which falls through to the region rules.
    std::optional<std::string> endpoint;
    // Passed as use_global_endpoint. With it set, a plain resolution also carries the sealwright
    // auth-scheme entry, and listed regions move to the global host.
    bool global;
};

// "url" or "url [signingName=..,signingRegion=..]" or "error: text".
std::string resolve(const partition::PartitionResolver& table, const In& in) {
    // Any builder rejection becomes "invalid params", a string that no expected value uses, so a
    // bad case fails by comparison instead of by dereferencing an empty result.
    auto params = tokenry::Params::builder()
                      .region(in.region)
                      .use_fips(in.fips)
                      .use_dual_stack(in.dual_stack)
                      .endpoint(in.endpoint)
                      .use_global_endpoint(in.global)
                      .build();
    if (!params) return "invalid params";
    DiagnosticCollector collector;
    // Evaluation runs against the table passed in, which is what lets the capability test swap in
    // custom partitions. The collector's diagnostics are not inspected.
    auto e = rules::evaluate(tokenry::Rules::rules(), params->values(), table, collector);
    // Failures render as "error: " plus the rule's message, so the expected texts quote the rule
    // set's wording exactly.
    if (!e.endpoint) return "error: " + e.endpoint.error().message();
    std::string out = e.endpoint->url();
    // Every resolution is also checked to carry no headers or endpoint properties, so the returned
    // string needs only the URL and the auth schemes to describe it fully.
    EXPECT_TRUE(e.endpoint->headers().empty());
    EXPECT_TRUE(e.endpoint->properties().empty());
    for (const auto& scheme : e.endpoint->auth_schemes()) {
        out += " [" + scheme.name();
        for (const auto& [name, value] : scheme.properties()) {
            // A property that is not a string prints as "?", which then fails the comparison
            // rather than being silently dropped.
            out += " " + name + "=" + (value.as_string() ? *value.as_string() : std::string("?"));
        }
        out += "]";
    }
    return out;
}

// Parses a partition document, reporting any parse failure with the document text attached.
partition::PartitionResolver table_from(const std::string& doc) {
    auto t = partition::PartitionResolver::new_from_json(doc);
    EXPECT_TRUE(t) << doc;
    return std::move(*t);
}

struct Case {
    const char* name;
    In in;
    std::string expected;
};

// EXPECT_EQ lets every case run even after one fails, and the case name labels each mismatch.
void run(const partition::PartitionResolver& table, const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(resolve(table, c.in), c.expected) << c.name;
}

TEST(TokenryRules, EveryBranchOverTheBuiltinPartitions) {
    const auto table = table_from(std::string(partition::builtin_partitions_document()));
    // Expected for the qel-global pseudo-region and for listed regions under the flag: the region
    // leaves the host, and the signing region is na-east-1.
    const std::string global = "https://tokenry.qelapis.com [sealwright signingName=tokenry signingRegion=na-east-1]";
    // The cases show the order of checks. A custom endpoint is tested for FIPS, then dual stack,
    // then emptiness, all before any missing region is reported. Without a custom endpoint, a
    // missing region wins over every flag.
    run(table,
        {
            // custom endpoint: FIPS is refused first, then dual stack; the region is never consulted
            {"custom + fips",
             {{}, true, false, "https://custom.example"},
             "error: Invalid Configuration: FIPS and custom endpoint are not supported"},
            {"custom + fips + dual",
             {"na-east-1", true, true, "https://custom.example"},
             "error: Invalid Configuration: FIPS and custom endpoint are not supported"},
            {"custom + dual",
             {{}, false, true, "https://custom.example"},
             "error: Invalid Configuration: Dualstack and custom endpoint are not supported"},
            {"custom as is",
             {"mars-1", false, false, "https://custom.example/base?x=1", true},
             "https://custom.example/base?x=1"},
            {"custom, empty",
             {"na-east-1", false, false, ""},
             "error: Invalid Configuration: Custom endpoint is empty"},
            // no region
            {"no region", {}, "error: Invalid Configuration: Missing Region"},
            {"no region, flags", {{}, true, true, {}, true}, "error: Invalid Configuration: Missing Region"},
            // FIPS and dual stack
            {"fips + dual", {"na-east-1", true, true}, "https://tokenry-fips.na-east-1.api.qel"},
            {"fips + dual, government", {"na-gov-west-1", true, true}, "https://tokenry-fips.na-gov-west-1.api.qel"},
            {"fips", {"jp-east-1", true}, "https://tokenry-fips.jp-east-1.qelapis.jp"},
            {"fips, government: plain host, government domain",
             {"na-gov-west-1", true},
             "https://tokenry.na-gov-west-1.qelapis.com"},
            {"fips, government by pattern", {"na-gov-central-7", true}, "https://tokenry.na-gov-central-7.qelapis.com"},
            {"dual", {"eusc-de-east-1", false, true}, "https://tokenry.eusc-de-east-1.api.qelapis.eu"},
            {"plain", {"iso-east-1"}, "https://tokenry.iso-east-1.iso.qelcloud.internal"},
            {"plain, unknown region takes the default partition", {"mars-1"}, "https://tokenry.mars-1.qelapis.com"},
            // the commercial global pseudo-region, with or without the flag
            {"global pseudo-region", {"qel-global"}, global},
            {"global pseudo-region + flag", {"qel-global", false, false, {}, true}, global},
            {"global pseudo-region + fips", {"qel-global", true}, "https://tokenry-fips.qel-global.qelapis.com"},
            {"other partitions' pseudo-regions are ordinary",
             {"qel-jp-global"},
             "https://tokenry.qel-jp-global.qelapis.jp"},
            // the global-endpoint flag
            {"flag, listed region", {"eu-west-2", false, false, {}, true}, global},
            {"flag, commercial region outside the list",
             {"na-east-9", false, false, {}, true},
             "https://tokenry.na-east-9.qelapis.com [sealwright signingName=tokenry signingRegion=na-east-9]"},
            {"flag, another partition",
             {"jp-east-1", false, false, {}, true},
             "https://tokenry.jp-east-1.qelapis.jp [sealwright signingName=tokenry signingRegion=jp-east-1]"},
            {"flag + fips never goes global",
             {"na-east-1", true, false, {}, true},
             "https://tokenry-fips.na-east-1.qelapis.com"},
            {"flag + dual never goes global",
             {"na-east-1", false, true, {}, true},
             "https://tokenry.na-east-1.api.qel"},
            // the operations' parameters: no flag, no auth-scheme entry
            {"no flag, listed region", {"na-east-1"}, "https://tokenry.na-east-1.qelapis.com"},
        });
}

// Walks the whole GLOBAL_ENDPOINT_REGIONS list. Any listed region that is not commercial, or that
// the rules do not send to the global host under the flag, fails here.
TEST(TokenryRules, EveryListedRegionTakesTheGlobalEndpointUnderTheFlag) {
    const auto table = table_from(std::string(partition::builtin_partitions_document()));
    for (std::string_view region : tokenry::GLOBAL_ENDPOINT_REGIONS) {
        // With the flag, for example for eu-west-2, the host drops the region and the signing
        // region becomes na-east-1 whatever the input was.
        EXPECT_EQ(resolve(table, {std::string(region), false, false, {}, true}),
                  "https://tokenry.qelapis.com [sealwright signingName=tokenry signingRegion=na-east-1]")
            << region;
        // Each is a commercial region, and without the flag it is an ordinary one.
        EXPECT_EQ(resolve(table, {std::string(region)}), "https://tokenry." + std::string(region) + ".qelapis.com");
    }
}

// Builds one partition's JSON from an id. For "both", the regionRegex value "^both\\-\\d+$"
// decodes to ^both\-\d+$, so it claims "both-1" but not "elsewhere-1". The suffixes become
// both.example and ds.both.example, and the two flags set supportsFIPS and supportsDualStack.
std::string custom_partition(const std::string& id, bool fips, bool dual) {
    return R"({"id":")" + id + R"(","regionRegex":"^)" + id + R"(\\-\\d+$","outputs":{"name":")" + id +
           R"(","dnsSuffix":")" + id + R"(.example","dualStackDnsSuffix":"ds.)" + id + R"(.example","supportsFIPS":)" +
           (fips ? "true" : "false") + R"(,"supportsDualStack":)" + (dual ? "true" : "false") +
           R"(,"implicitGlobalRegion":")" + id + R"(-1"}})";
}

// Each custom partition claims only regions of the form id-digits, so a case picks its partition
// by region prefix and the two flags pick the branch.
TEST(TokenryRules, PartitionCapabilitiesDecideTheFipsAndDualStackBranches) {
    // No partition "qel": a region that nothing claims has no partition at all.
    const auto table = table_from(
        R"({"partitions":[)" + custom_partition("both", true, true) + "," + custom_partition("fipsonly", true, false) +
        "," + custom_partition("dualonly", false, true) + "," + custom_partition("neither", false, false) + "]}");
    // One message covers FIPS plus dual stack whenever either capability is missing, so three of
    // the four partitions share it.
    const std::string both_unsupported =
        "error: FIPS and DualStack are enabled, but this partition does not support one or both";
    run(table,
        {
            {"fips + dual, both supported", {"both-1", true, true}, "https://tokenry-fips.both-1.ds.both.example"},
            {"fips + dual, fips only", {"fipsonly-1", true, true}, both_unsupported},
            {"fips + dual, dual only", {"dualonly-1", true, true}, both_unsupported},
            {"fips + dual, neither", {"neither-1", true, true}, both_unsupported},
            {"fips, unsupported",
             {"dualonly-1", true},
             "error: FIPS is enabled but this partition does not support FIPS"},
            {"fips, supported", {"fipsonly-1", true}, "https://tokenry-fips.fipsonly-1.fipsonly.example"},
            {"dual, unsupported",
             {"fipsonly-1", false, true},
             "error: DualStack is enabled but this partition does not support DualStack"},
            {"dual, supported", {"dualonly-1", false, true}, "https://tokenry.dualonly-1.ds.dualonly.example"},
            {"plain, capabilities do not matter", {"neither-1"}, "https://tokenry.neither-1.neither.example"},
            {"unplaceable region is a missing region, not no match",
             {"elsewhere-1"},
             "error: Invalid Configuration: Missing Region"},
            {"custom endpoint needs no partition",
             {"elsewhere-1", false, false, "https://custom.example"},
             "https://custom.example"},
        });
}

// No table is passed in here. The resolver comes from make(), and the builder result is
// dereferenced on the assumption that a region alone is valid. The qel-global pseudo-region yields
// the global host with exactly one sealwright scheme, matching the table-driven case.
TEST(TokenryRules, TheDefaultResolverUsesTheProcessTable) {
    auto resolver = tokenry::DefaultResolver::make();
    ASSERT_TRUE(resolver);
    auto endpoint = resolver->resolve_endpoint(*tokenry::Params::builder().region("qel-global").build());
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->url(), "https://tokenry.qelapis.com");
    ASSERT_EQ(endpoint->auth_schemes().size(), 1u);
    EXPECT_EQ(endpoint->auth_schemes()[0].name(), "sealwright");
}

}  // namespace
