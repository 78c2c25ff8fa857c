/*
 * Tests how TimeoutConfig and RetryConfig fold the layers of a ConfigBag in merge_layers, and how
 * both render. Each case lists layer entries newest first, each a record or an explicit unset;
 * bag_of turns the list into a bag by pushing older entries as frozen layers, oldest first, and
 * putting the newest into the head. The expected values pin the fold: which fields a newer record
 * takes from older ones, when an explicit unset yields the disabled result, and what an empty bag
 * gives.
 */
#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

#include "qel_wrenfold_types/config_bag.h"
#include "qel_wrenfold_types/retry.h"
#include "qel_wrenfold_types/timeout.h"

namespace qel_wrenfold_types {
namespace {

using config_bag::ConfigBag;
using config_bag::Layer;
using retry::RetryConfig;
using retry::RetrySpec;
using timeout::TimeoutConfig;
using timeout::TimeoutSetting;
using namespace std::chrono_literals;

// Shorthand for the three states a setting takes: disabled, unset, or set to a duration.
const TimeoutSetting D = TimeoutSetting::disabled();
const TimeoutSetting U = TimeoutSetting::unset();
TimeoutSetting S(std::chrono::nanoseconds d) { return TimeoutSetting::set(d); }

// One layer's entry of a record type: a record, or an explicit unset.
struct Unset {};
// Unset as the second alternative lets a case say "this layer explicitly unsets the type", which
// differs from a layer holding no entry at all.
template <class R>
using LayerEntry = std::variant<R, Unset>;

// Builds a bag from entries listed newest first: the first goes into the head, the rest into
// frozen layers (pushed oldest first).
template <class R>
ConfigBag bag_of(const std::vector<LayerEntry<R>>& newest_first) {
    ConfigBag bag = ConfigBag::base();
    // `i-- > 1` counts from size - 1 down to 1: with three entries i is 2, then 1, so the oldest
    // is pushed first and index 0 is left for the head; with zero or one entry the body never
    // runs.
    for (std::size_t i = newest_first.size(); i-- > 1;) {
        Layer layer("layer " + std::to_string(i));
        if (const R* record = std::get_if<R>(&newest_first[i])) {
            layer.store_put(*record);
        } else {
            // Records an explicit unset of R in this layer instead of a record.
            layer.unset<R>();
        }
        bag.push_layer(std::move(layer));
    }
    // An empty list leaves the bare base bag, which is the "no layer holds a record" case.
    if (!newest_first.empty()) {
        if (const R* record = std::get_if<R>(&newest_first[0])) {
            bag.store_put(*record);
        } else {
            bag.unset<R>();
        }
    }
    return bag;
}

struct TimeoutCase {
    const char* name;
    std::vector<LayerEntry<TimeoutConfig>> layers;  // newest first
    TimeoutConfig expected;
};

TEST(TimeoutConfigMerge, FoldCases) {
    // Reading the cases: a newest record with at least one Set field fills its Unset fields from
    // older records, the next older first (the three-layer case takes 2s, then 3s, then 4s,
    // ignoring the 9s values already covered); a newest record with no Set field takes nothing,
    // even when it holds Disabled; an older Unset fills nothing; and both cases with an explicit
    // unset give all Disabled despite records above or below it.
    const std::vector<TimeoutCase> cases = {
        {"no layer holds a record", {}, {D, D, D, D}},
        {"newest fills its unset fields from older",
         {TimeoutConfig{S(1s), U, U, U}, TimeoutConfig{S(5s), S(2s), D, U}},
         {S(1s), S(2s), D, U}},
        {"newest with all unset hides older", {TimeoutConfig{U, U, U, U}, TimeoutConfig{S(5s), U, U, U}}, {U, U, U, U}},
        {"newest without a set field hides older (quirk)",
         {TimeoutConfig{D, U, U, U}, TimeoutConfig{U, S(2s), U, U}},
         {D, U, U, U}},
        {"explicit unset in the oldest layer disables everything",
         {TimeoutConfig{S(1s), U, U, U}, TimeoutConfig{U, S(2s), U, U}, Unset{}},
         {D, D, D, D}},
        {"explicit unset in the newest layer; older records cannot change it",
         {Unset{}, TimeoutConfig{S(1s), S(2s), S(3s), S(4s)}},
         {D, D, D, D}},
        {"filling goes on over three layers in order of age",
         {TimeoutConfig{S(1s), U, U, U}, TimeoutConfig{U, S(2s), U, U}, TimeoutConfig{S(9s), S(9s), S(3s), U},
          TimeoutConfig{U, U, S(9s), S(4s)}},
         {S(1s), S(2s), S(3s), S(4s)}},
        {"an older unset setting stays unset",
         {TimeoutConfig{S(1s), U, U, U}, TimeoutConfig{U, U, U, U}},
         {S(1s), U, U, U}},
        {"a single record is taken as it stands", {TimeoutConfig{D, S(300ms), U, D}}, {D, S(300ms), U, D}},
    };
    for (const auto& c : cases) {
        const ConfigBag bag = bag_of(c.layers);
        // merge_layers runs a second time only to build the failure message.
        EXPECT_EQ(TimeoutConfig::merge_layers(bag), c.expected)
            << c.name << ": got " << fmt::debug_string(TimeoutConfig::merge_layers(bag));
    }
}

TEST(TimeoutConfig, Rendering) {
    const TimeoutConfig config{S(1500ms), D, U, S(10s)};
    EXPECT_EQ(fmt::debug_string(config),
              "TimeoutConfig { connect_timeout: Set(1.5s), read_timeout: Disabled, operation_timeout: Unset, "
              "operation_attempt_timeout: Set(10s) }");
}

// The backoff is attempts * 10 ms, so a record's attempt count shows in two fields (3 gives 30ms,
// as the rendering test expects); fields not set here keep RetryConfig's defaults.
RetryConfig retry_with(std::uint32_t attempts, std::optional<RetrySpec> spec) {
    RetryConfig config;
    config.mode = retry::RetryMode::Adaptive;
    config.max_attempts = attempts;
    config.initial_backoff = std::chrono::milliseconds(attempts * 10);
    config.retry_spec = spec;
    return config;
}

// Every spec has the same 50ms non-throttling backoff, so only version and long_polling tell specs
// apart.
RetrySpec spec(retry::RetrySpecVersion version, std::optional<bool> long_polling) {
    return RetrySpec{version, 50ms, long_polling};
}

struct RetryCase {
    const char* name;
    std::vector<LayerEntry<RetryConfig>> layers;  // newest first
    RetryConfig expected;
};

TEST(RetryConfigMerge, FoldCases) {
    using retry::RetrySpecVersion;
    // Expected result when the disabled policy picks up a spec from a layer older than the
    // explicit unset.
    RetryConfig disabled_with_spec = RetryConfig::disabled();
    disabled_with_spec.retry_spec = spec(RetrySpecVersion::V2_1, true);
    // Three attempts and V2_0 from the newest record, with long_polling false taken from the older
    // one.
    RetryConfig newest_with_old_polling = retry_with(3, spec(RetrySpecVersion::V2_0, false));

    // Rules pinned here: the newest record keeps its own six non-spec fields; a missing spec is
    // taken whole from an older record; a present spec keeps its version and takes only an absent
    // long_polling; an unset under a newer record gives disabled(), yet a spec older than that
    // unset still lands in it.
    const std::vector<RetryCase> cases = {
        {"no layer holds a record", {}, RetryConfig::disabled()},
        {"newest takes an older retry settings",
         {retry_with(3, std::nullopt), retry_with(5, spec(RetrySpecVersion::V2_1, true))},
         retry_with(3, spec(RetrySpecVersion::V2_1, true))},
        {"newest spec keeps its own but takes an absent long_polling from older",
         {retry_with(3, spec(RetrySpecVersion::V2_0, std::nullopt)),
          retry_with(5, spec(RetrySpecVersion::V2_1, false))},
         newest_with_old_polling},
        {"newest spec with long_polling set is left alone",
         {retry_with(3, spec(RetrySpecVersion::V2_0, true)), retry_with(5, spec(RetrySpecVersion::V2_1, false))},
         retry_with(3, spec(RetrySpecVersion::V2_0, true))},
        {"explicit unset below a newer record gives the disabled policy",
         {retry_with(3, std::nullopt), Unset{}},
         RetryConfig::disabled()},
        {"an even older spec still lands in the disabled policy",
         {retry_with(3, std::nullopt), Unset{}, retry_with(7, spec(RetrySpecVersion::V2_1, true))},
         disabled_with_spec},
        {"older records never change the other six fields",
         {retry_with(2, std::nullopt), retry_with(9, std::nullopt)},
         retry_with(2, std::nullopt)},
    };
    for (const auto& c : cases) {
        const ConfigBag bag = bag_of(c.layers);
        EXPECT_EQ(RetryConfig::merge_layers(bag), c.expected)
            << c.name << ": got " << fmt::debug_string(RetryConfig::merge_layers(bag));
    }
}

TEST(RetryConfig, DisabledPolicyAndRendering) {
    // Loading from a bag with no record gives the disabled policy: one attempt, 1s initial and 20s
    // max backoff, Standard mode.
    const RetryConfig disabled = ConfigBag::base().load<RetryConfig>();
    EXPECT_EQ(disabled.max_attempts, 1u);
    EXPECT_EQ(disabled.initial_backoff, 1s);
    EXPECT_EQ(disabled.max_backoff, 20s);
    EXPECT_EQ(disabled.mode, retry::RetryMode::Standard);
    EXPECT_EQ(fmt::debug_string(disabled),
              "RetryConfig { mode: Standard, max_attempts: 1, initial_backoff: 1s, max_backoff: 20s, "
              "reconnect_mode: ReconnectOnTransientError, use_static_exponential_base: false, retry_spec: None }");
    RetryConfig with_spec = retry_with(3, spec(retry::RetrySpecVersion::V2_1, std::nullopt));
    // Switched away from the default to check the other reconnect mode's rendered name.
    with_spec.reconnect_mode = retry::ReconnectMode::ReuseAllConnections;
    EXPECT_EQ(fmt::debug_string(with_spec),
              "RetryConfig { mode: Adaptive, max_attempts: 3, initial_backoff: 30ms, max_backoff: 20s, "
              "reconnect_mode: ReuseAllConnections, use_static_exponential_base: false, retry_spec: "
              "Some(RetrySpec { version: V2_1, non_throttling_initial_backoff: 50ms, long_polling: None }) }");
}

}  // namespace
}  // namespace qel_wrenfold_types
