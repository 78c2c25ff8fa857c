// The rules engine and resolver apart from any one client's table: how a walk reads the diagram,
// the one-entry cache, and the type-erased adapter.

#include "qel_sdk_tokenry/endpoint_lib/rules.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel_sdk_tokenry/config/endpoint.h"
#include "qel_sdk_tokenry/endpoint_lib/rule_data.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/tracing.h"

namespace {

namespace rules = qel_sdk_tokenry::endpoint_lib::rules;
namespace partition = qel_sdk_tokenry::endpoint_lib::partition;
namespace tokenry = qel_sdk_tokenry::config::endpoint;
namespace tracing = qel_wrenfold_types::tracing;
using namespace qel_sdk_tokenry::endpoint_lib::rule_data;
using qel_sdk_tokenry::endpoint_lib::DiagnosticCollector;
using rules::ParamValues;

// Parsed once on first use through a function-local static, whose initialisation C++ makes
// thread-safe. Every test then shares the same immutable table.
std::shared_ptr<const partition::PartitionResolver> builtin_table() {
    static const auto table = [] {
        auto t = partition::PartitionResolver::new_from_json(partition::builtin_partitions_document());
        return std::make_shared<const partition::PartitionResolver>(std::move(*t));
    }();
    return table;
}

// The same string form as the regional cases: the URL on success, "error: " plus the message
// otherwise.
std::string outcome(const rules::Evaluation& e) {
    return e.endpoint ? e.endpoint->url() : "error: " + e.endpoint.error().message();
}

// ---- the walk -------------------------------------------------------------------------------

constexpr Condition WALK_CONDITIONS[] = {is_true(Param::UseFips), is_true(Param::UseDualStack)};
constexpr TextPart ONE[] = {lit("https://one")};
constexpr TextPart TWO[] = {lit("https://two")};
// Result 0 is the no-match error. So R(0) reports "No endpoint rule matched", and so does R(3),
// which points past this three-entry table.
constexpr RuleResult WALK_RESULTS[] = {error_result(rules::NO_RULE_MATCHED), endpoint_result(ONE),
                                       endpoint_result(TWO)};

struct WalkCase {
    const char* name;
    std::vector<RuleNode> nodes;
    bool use_fips;
    bool use_dual_stack;
    std::string expected;
};

// As these cases read, each node is {condition index, high, low}, and the walk starts at node 1.
// References 1 and -1 name the terminal node 0 as true and false. Reference 3 names node 2, and -3
// names it complemented. R(n) names result n. Landing on a terminal instead of a result gives no
// match. In the chained case, fips true takes reference 3 to node 2, then dual stack true takes
// R(2).
TEST(RulesWalk, ReferencesTerminalsComplementsAndResults) {
    const std::string no_match = "error: No endpoint rule matched";
    const WalkCase cases[] = {
        {"high branch when the condition holds", {{-1, 1, -1}, {0, R(1), R(2)}}, true, false, "https://one"},
        {"low branch when it does not", {{-1, 1, -1}, {0, R(1), R(2)}}, false, false, "https://two"},
        // A negative reference names the node complemented: its branches swap.
        {"complemented node, condition holds", {{-1, 1, -1}, {0, -3, -3}, {1, R(1), R(2)}}, false, true, "https://two"},
        {"complemented node, condition fails",
         {{-1, 1, -1}, {0, -3, -3}, {1, R(1), R(2)}},
         false,
         false,
         "https://one"},
        {"true terminal", {{-1, 1, -1}, {0, 1, R(2)}}, true, false, no_match},
        {"false terminal", {{-1, 1, -1}, {0, R(1), -1}}, false, false, no_match},
        {"result 0", {{-1, 1, -1}, {0, R(0), R(2)}}, true, false, no_match},
        {"result beyond the table", {{-1, 1, -1}, {0, R(3), R(2)}}, true, false, no_match},
        {"chained nodes", {{-1, 1, -1}, {0, 3, R(1)}, {1, R(2), R(1)}}, true, true, "https://two"},
    };
    // Each case gets a fresh RuleSet over the shared condition and result arrays. Only the two
    // flags are set, because both conditions read nothing else.
    for (const WalkCase& c : cases) {
        const rules::RuleSet set{c.nodes, WALK_CONDITIONS, WALK_RESULTS};
        ParamValues params;
        params.use_fips = c.use_fips;
        params.use_dual_stack = c.use_dual_stack;
        DiagnosticCollector collector;
        EXPECT_EQ(outcome(rules::evaluate(set, params, *builtin_table(), collector)), c.expected) << c.name;
    }
}

// Uses the client's real rules with only the endpoint set. One collector is reused across cases
// because the test inspects only the outcome and the flag.
TEST(RulesWalk, AnEmptyCustomEndpointIsAnErrorAndPlainHttpIsFlagged) {
    const auto& set = tokenry::Rules::rules();
    DiagnosticCollector collector;
    const std::pair<std::string, std::string> cases[] = {
        {"", "error: Invalid Configuration: Custom endpoint is empty"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HTTP://LOCALHOST", "HTTP://LOCALHOST"},
        {"https://tokenry.example", "https://tokenry.example"},
    };
    for (const auto& [endpoint, expected] : cases) {
        ParamValues params;
        params.endpoint = endpoint;
        auto e = rules::evaluate(set, params, *builtin_table(), collector);
        EXPECT_EQ(outcome(e), expected);
        EXPECT_EQ(e.plain_http_custom_endpoint, endpoint.starts_with("http://") || endpoint.starts_with("HTTP://"))
            << endpoint;
    }
}

// ---- the parameters -------------------------------------------------------------------------

TEST(RulesParams, TheRegionMustBeAHostLabel) {
    // Each entry breaks a different host-label rule: empty, an empty inner label, a leading or
    // trailing dot, 64 characters, a leading hyphen, an underscore, and bytes outside ASCII.
    const std::string bad[] = {"",    "a..b",      ".na-east-1",   "na-east-1.", std::string(64, 'a'),
                               "-na", "na_east_1", "r\xc3\xa9gion"};
    for (const std::string& region : bad) {
        // The region is checked even when a custom endpoint would make it unused.
        auto params = tokenry::Params::builder().region(region).endpoint("https://custom.example").build();
        ASSERT_FALSE(params) << region;
        EXPECT_EQ(params.error().field(), "region");
        EXPECT_EQ(params.error().kind(), rules::InvalidParams::Kind::InvalidValue);
        EXPECT_EQ(qel_wrenfold_types::error::display_string(params.error()),
                  "invalid value for field: `region` - must be a valid host label");
    }
    // The accepting side of the same rules: exactly 63 characters, a trailing hyphen, upper case,
    // and dots between labels all pass.
    const std::string good[] = {std::string(63, 'a'), "ends-", "NA-EAST-1", "a.b.c", "na-east-1"};
    for (const std::string& region : good) EXPECT_TRUE(tokenry::Params::builder().region(region).build()) << region;
}

// Passing std::nullopt to use_fips leaves the flag unset, and every getter for an unset flag reads
// false.
TEST(RulesParams, UnsetFlagsAreFalseAndTheDebugFormListsTheFields) {
    auto params = tokenry::Params::builder().region("na-east-1").use_fips(std::nullopt).build();
    ASSERT_TRUE(params);
    EXPECT_FALSE(params->use_fips());
    EXPECT_FALSE(params->use_dual_stack());
    EXPECT_FALSE(params->use_global_endpoint());
    // The debug form lists fields in a fixed order (region, use_dual_stack, use_fips, endpoint,
    // use_global_endpoint), not the order the builder set them.
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(*params),
              "Params { region: Some(\"na-east-1\"), use_dual_stack: false, use_fips: false, endpoint: None, "
              "use_global_endpoint: false }");
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(
                  rules::InvalidParams::invalid_value("region", "must be a valid host label")),
              "InvalidParams { field: \"region\", kind: InvalidValue { message: \"must be a valid host label\" } }");
    EXPECT_EQ(qel_wrenfold_types::error::display_string(rules::InvalidParams::missing_field("region")),
              "a required field was missing: `region`");
}

// ---- the cache ------------------------------------------------------------------------------

tokenry::Params params_of(const std::string& region, bool fips = false, bool global = false) {
    // The build result is dereferenced unchecked, so every caller passes a region that satisfies
    // the host-label rule.
    return *tokenry::Params::builder().region(region).use_fips(fips).use_global_endpoint(global).build();
}

// evaluations() counts rule walks, which shows when an answer came from the one-entry cache.
// Repeating the last successful parameters costs no walk; any other parameters walk again.
TEST(RulesCache, EqualParametersAreAnsweredFromTheLastSuccess) {
    auto resolver = tokenry::DefaultResolver::make();
    ASSERT_TRUE(resolver);
    const auto a = params_of("na-east-1");
    const auto b = params_of("jp-east-1");

    auto first = resolver->resolve_endpoint(a);
    auto again = resolver->resolve_endpoint(a);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(resolver->evaluations(), 1u);

    // A, B, A: each change walks the rules again.
    ASSERT_TRUE(resolver->resolve_endpoint(b));
    ASSERT_TRUE(resolver->resolve_endpoint(a));
    // Three walks, not two: resolving B replaced A in the single entry, so the second A could not
    // be served from the cache.
    EXPECT_EQ(resolver->evaluations(), 3u);

    // Only a flag, only the global-endpoint flag, only the letter case of the region: new keys.
    for (const auto& changed :
         {params_of("na-east-1", true), params_of("na-east-1", false, true), params_of("NA-EAST-1")}) {
        const auto before = resolver->evaluations();
        ASSERT_TRUE(resolver->resolve_endpoint(changed));
        EXPECT_EQ(resolver->evaluations(), before + 1);
    }
}

// A failed resolution neither evicts nor replaces the cached success.
TEST(RulesCache, AnErrorLeavesTheCachedEndpointInPlace) {
    auto resolver = tokenry::DefaultResolver::make();
    ASSERT_TRUE(resolver);
    const auto good = params_of("na-east-1");
    const auto bad = *tokenry::Params::builder().endpoint("https://custom.example").use_fips(true).build();

    auto endpoint = resolver->resolve_endpoint(good);
    ASSERT_TRUE(endpoint);
    for (int i = 0; i < 2; ++i) {
        auto failed = resolver->resolve_endpoint(bad);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "Invalid Configuration: FIPS and custom endpoint are not supported");
        // The rules' error carries no underlying source error.
        EXPECT_EQ(failed.error().source(), nullptr);
    }
    // Errors are never cached: both failures walked the rules.
    EXPECT_EQ(resolver->evaluations(), 3u);
    // The good parameters still hit: the count stays at 3, and the debug form still shows them as
    // the endpoint_cache entry.
    auto hit = resolver->resolve_endpoint(good);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, *endpoint);
    EXPECT_EQ(resolver->evaluations(), 3u);
    EXPECT_NE(qel_wrenfold_types::fmt::debug_string(*resolver).find(
                  "endpoint_cache: Some(Params { region: Some(\"na-east-1\")"),
              std::string::npos);
}

// Four threads each resolve 2000 times, cycling through three parameter sets, so the single cache
// entry is swapped constantly. A wrong count of zero means no thread ever got an answer meant for
// other parameters.
TEST(RulesCache, ConcurrentResolutionsAllGetTheirOwnAnswer) {
    auto resolver = tokenry::DefaultResolver::make();
    ASSERT_TRUE(resolver);
    const std::pair<tokenry::Params, std::string> cases[] = {
        {params_of("na-east-1"), "https://tokenry.na-east-1.qelapis.com"},
        {params_of("jp-east-1"), "https://tokenry.jp-east-1.qelapis.jp"},
        {params_of("na-east-1", true), "https://tokenry-fips.na-east-1.qelapis.com"},
    };
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Adding t staggers the threads: at i = 0, threads 0 to 3 ask for cases 0, 1, 2
                // and 0.
                const auto& [params, url] = cases[(i + t) % 3];
                auto endpoint = resolver->resolve_endpoint(params);
                if (!endpoint || endpoint->url() != url) wrong.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(RulesCache, APlainHttpCustomEndpointIsAcceptedWithOneWarning) {
    // Installed for this scope at Warn level, so only warnings and above emitted while the
    // resolvers run are recorded.
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    tracing::ScopedSubscriber scoped(capture);
    auto resolver = tokenry::DefaultResolver::make();
    ASSERT_TRUE(resolver);
    // The third URL repeats the first after a different one, so all three calls walk the rules.
    // Exactly one warning across them is what the assertion below requires.
    for (const char* url : {"http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:1"}) {
        auto endpoint = resolver->resolve_endpoint(*tokenry::Params::builder().endpoint(url).build());
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(endpoint->url(), url);
    }
    const auto warnings = capture->events_at(tracing::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "qel_sdk_tokenry::config::endpoint");

    // Clearing the capture and resolving an https endpoint with a new resolver shows that a secure
    // custom endpoint logs nothing.
    capture->clear();
    auto secure = tokenry::DefaultResolver::make();
    ASSERT_TRUE(secure->resolve_endpoint(*tokenry::Params::builder().endpoint("https://127.0.0.1:1").build()));
    EXPECT_TRUE(capture->events().empty());
}

// ---- the adapter ----------------------------------------------------------------------------

struct NotParams {
    // A minimal renderable type other than the client's Params, used only to exercise the
    // adapter's type check.
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const {
        return f.write_str("NotParams");
    }
};

// The adapter's futures are already complete, so take_ready needs no waiting.
TEST(RulesAdapter, TakesOnlyTheClientsOwnParameters) {
    auto resolver = tokenry::DefaultResolver::make();
    ASSERT_TRUE(resolver);
    tokenry::DowncastParams adapter(std::move(*resolver));

    // Wrapped parameters of any other type fail with a type-mismatch error before any rules are
    // evaluated.
    auto wrong = adapter.resolve_endpoint(rules::api::EndpointResolverParams::make(NotParams{}));
    ASSERT_TRUE(wrong.is_ready());
    auto wrong_result = wrong.take_ready();
    ASSERT_FALSE(wrong_result);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(wrong_result.error().get()),
              "params of expected type was not present");

    auto right = adapter.resolve_endpoint(rules::api::EndpointResolverParams::make(params_of("na-east-1")));
    auto right_result = right.take_ready();
    ASSERT_TRUE(right_result);
    EXPECT_EQ(right_result->url(), "https://tokenry.na-east-1.qelapis.com");

    // Params with nothing set build successfully and fail only at resolution. The resulting error
    // keeps its ResolveEndpointError type through the adapter's type erasure.
    auto failing =
        adapter.resolve_endpoint(rules::api::EndpointResolverParams::make(*tokenry::Params::builder().build()));
    auto failing_result = failing.take_ready();
    ASSERT_FALSE(failing_result);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(failing_result.error().get()),
              "Invalid Configuration: Missing Region");
    EXPECT_TRUE(failing_result.error().is<rules::ResolveEndpointError>());

    auto params = rules::api::EndpointResolverParams::make(params_of("na-east-1"));
    // finalize_params accepts wrapped parameters of the client's own type.
    EXPECT_TRUE(adapter.finalize_params(params));
    EXPECT_TRUE(qel_wrenfold_types::fmt::debug_string(adapter).starts_with("DowncastParams(DefaultResolver {"));
}

}  // namespace
