/*
 * Supplies one driver that every regional client's test shares. check_every_branch builds
 * parameters through the client's Rules builder and evaluates them against a partition table. It
 * then compares the bare URL, or "error: " plus the message, with each case's expectation. Tables
 * come from table_from, which parses a JSON document; custom_partition writes one partition's
 * JSON, with every name and suffix derived from its id. Two tables run in order, the built-in
 * document and then a three-partition custom one. Expected URLs are assembled from the Names
 * constants, so one table of cases serves several clients.
 */
#pragma once

// Every branch of a regional service's rules (the portal's and the OIDC service's), as a table of
// parameters to endpoint or error text, over the built-in partitions and over custom ones that lack
// FIPS, dual stack or the default partition. Each client's test runs it with its own host names.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qel_sdk_tokenry/endpoint_lib/rules.h"

namespace regional_rules_cases {

namespace rules = qel_sdk_tokenry::endpoint_lib::rules;
namespace partition = qel_sdk_tokenry::endpoint_lib::partition;

// One case's inputs. Every argument defaults, so a brace list with fewer values leaves region and
// endpoint unset and both flags false. For example, {"mars-1"} is a plain lookup with no flags,
// and {} has nothing set at all.
struct In {
    In(std::optional<std::string> region_ = {}, bool fips_ = false, bool dual_stack_ = false,
       std::optional<std::string> endpoint_ = {})
        : region(std::move(region_)), fips(fips_), dual_stack(dual_stack_), endpoint(std::move(endpoint_)) {}
    // An unset region reaches the builder as absent, which the cases expect to end in "Missing
    // Region" unless a custom endpoint is given.
    std::optional<std::string> region;
    bool fips;
    bool dual_stack;
    // Engaged-but-empty differs from unset: {{}, false, false, ""} expects "Custom endpoint is
    // empty", while {} expects "Missing Region".
    std::optional<std::string> endpoint;
};

struct Case {
    const char* name;
    In in;
    std::string expected;  // a URL, or "error: " + text
};

// A parse failure is reported through EXPECT_TRUE, with the whole document printed as context to
// identify which table was rejected.
inline partition::PartitionResolver table_from(const std::string& doc) {
    auto t = partition::PartitionResolver::new_from_json(doc);
    EXPECT_TRUE(t) << doc;
    return std::move(*t);
}

// Builds one partition entry from id. For id "both", the region regex is ^both\-\d+$ (the
// backslashes are doubled as JSON escapes), the DNS suffix is both.example, the dual stack suffix
// is ds.both.example and the implicit global region is both-1. The fips and dual arguments become
// the supportsFIPS and supportsDualStack booleans.
inline std::string custom_partition(const std::string& id, bool fips, bool dual) {
    return R"({"id":")" + id + R"(","regionRegex":"^)" + id + R"(\\-\\d+$","outputs":{"name":")" + id +
           R"(","dnsSuffix":")" + id + R"(.example","dualStackDnsSuffix":"ds.)" + id + R"(.example","supportsFIPS":)" +
           (fips ? "true" : "false") + R"(,"supportsDualStack":)" + (dual ? "true" : "false") +
           R"(,"implicitGlobalRegion":")" + id + R"(-1"}})";
}

/** Runs every branch for the client `Rules` whose host names and government domain are `Names`'. */
template <class Rules, class Names>
void check_every_branch() {
    // Copied into std::string so the expected URLs below can be joined with +.
    const std::string host(Names::SERVICE_HOST);
    const std::string fips(Names::FIPS_SERVICE_HOST);
    const std::string gov(Names::GOVERNMENT_DOMAIN);
    // Reduces one In to a string comparable with Case::expected. A builder failure gives "invalid
    // params", an evaluation error gives "error: " plus its message, and success gives the URL
    // alone.
    auto resolve = [](const partition::PartitionResolver& table, const In& in) -> std::string {
        auto params = rules::Params<Rules>::builder()
                          .region(in.region)
                          .use_fips(in.fips)
                          .use_dual_stack(in.dual_stack)
                          .endpoint(in.endpoint)
                          .build();
        if (!params) return "invalid params";
        // Declared inside the lambda, so each case gets its own collector and no diagnostics carry
        // over between cases.
        qel_sdk_tokenry::endpoint_lib::DiagnosticCollector collector;
        auto e = rules::evaluate(Rules::rules(), params->values(), table, collector);
        if (!e.endpoint) return "error: " + e.endpoint.error().message();
        // These rules attach nothing but the URL.
        EXPECT_TRUE(e.endpoint->headers().empty() && e.endpoint->properties().empty() &&
                    e.endpoint->auth_schemes().empty());
        return e.endpoint->url();
    };
    // Each case uses EXPECT_EQ tagged with its name, so one mismatch is reported and the remaining
    // cases still run.
    auto run = [&](const partition::PartitionResolver& table, const std::vector<Case>& cases) {
        for (const Case& c : cases) EXPECT_EQ(resolve(table, c.in), c.expected) << c.name;
    };

    const auto builtin = table_from(std::string(partition::builtin_partitions_document()));
    // The order of cases traces the order of checks. With a custom endpoint, FIPS is rejected
    // before dual stack and the region is never consulted. Without one, a missing region wins over
    // both flags. After that come FIPS with dual stack, FIPS alone, dual stack alone and the plain
    // host. A region no partition claims falls to the default partition's suffix.
    run(builtin,
        {
            {"custom + fips (region absent)",
             {{}, true, false, "https://custom.example"},
             "error: Invalid Configuration: FIPS and custom endpoint are not supported"},
            {"custom + fips + dual: FIPS first",
             {"na-east-1", true, true, "https://custom.example"},
             "error: Invalid Configuration: FIPS and custom endpoint are not supported"},
            {"custom + dual",
             {"na-east-1", false, true, "https://custom.example"},
             "error: Invalid Configuration: Dualstack and custom endpoint are not supported"},
            {"custom as is, whatever the region",
             {"mars-1", false, false, "https://custom.example/p?q=1"},
             "https://custom.example/p?q=1"},
            {"custom, empty", {{}, false, false, ""}, "error: Invalid Configuration: Custom endpoint is empty"},
            {"no region", {}, "error: Invalid Configuration: Missing Region"},
            {"no region, both flags", {{}, true, true}, "error: Invalid Configuration: Missing Region"},
            {"fips + dual", {"na-east-1", true, true}, "https://" + fips + ".na-east-1.api.qel"},
            {"fips + dual, government: no special case",
             {"na-gov-west-1", true, true},
             "https://" + fips + ".na-gov-west-1.api.qel"},
            {"fips", {"jp-east-1", true}, "https://" + fips + ".jp-east-1.qelapis.jp"},
            {"fips, government: plain host, fixed domain",
             {"na-gov-east-1", true},
             "https://" + host + ".na-gov-east-1." + gov},
            {"dual", {"eusc-de-east-1", false, true}, "https://" + host + ".eusc-de-east-1.api.qelapis.eu"},
            {"plain", {"isob-east-1"}, "https://" + host + ".isob-east-1.isob.qelcloud.internal"},
            {"plain, unknown region takes the default partition",
             {"mars-1"},
             "https://" + host + ".mars-1.qelapis.com"},
            {"plain, pseudo-region", {"qel-global"}, "https://" + host + ".qel-global.qelapis.com"},
        });

    // Without the partition "qel", and with partitions that lack FIPS or dual stack.
    const auto custom =
        table_from(R"({"partitions":[)" + custom_partition("both", true, true) + "," +
                   custom_partition("fipsonly", true, false) + "," + custom_partition("dualonly", false, true) + "]}");
    // Shared because the combined check fails with the same text whichever of the two features the
    // partition lacks, as the fipsonly and dualonly cases show.
    const std::string both_unsupported =
        "error: FIPS and DualStack are enabled, but this partition does not support one or both";
    // No partition here claims elsewhere-1, and none is the default, so that region matches
    // nothing. The rules then report "Missing Region" rather than a no-match error. A custom
    // endpoint with FIPS is still rejected, because that check needs no partition.
    run(custom,
        {
            {"fips + dual, both supported", {"both-1", true, true}, "https://" + fips + ".both-1.ds.both.example"},
            {"fips + dual, fips only", {"fipsonly-1", true, true}, both_unsupported},
            {"fips + dual, dual only", {"dualonly-1", true, true}, both_unsupported},
            {"fips, unsupported",
             {"dualonly-1", true},
             "error: FIPS is enabled but this partition does not support FIPS"},
            {"fips, supported", {"fipsonly-1", true}, "https://" + fips + ".fipsonly-1.fipsonly.example"},
            {"dual, unsupported",
             {"fipsonly-1", false, true},
             "error: DualStack is enabled but this partition does not support DualStack"},
            {"dual, supported", {"dualonly-1", false, true}, "https://" + host + ".dualonly-1.ds.dualonly.example"},
            {"unplaceable region: missing region, not no match",
             {"elsewhere-1"},
             "error: Invalid Configuration: Missing Region"},
            {"custom + fips without any partition",
             {"elsewhere-1", true, false, "https://c.example"},
             "error: Invalid Configuration: FIPS and custom endpoint are not supported"},
        });
}

}  // namespace regional_rules_cases
