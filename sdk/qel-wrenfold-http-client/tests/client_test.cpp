// The HTTP client's connector cache: keyed by the connect and read time-outs (absent unlike zero),
// built once per key even when first asked from many threads, its build time logged only with a
// clock, and untouched by the base-configuration check.

#include "qel_wrenfold_http_client/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel_wrenfold_async/test_util.h"
#include "qel_wrenfold_runtime/client/fixed_components.h"
#include "qel_wrenfold_runtime/client/identity/cache.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_http_client::client {
namespace {

using namespace std::chrono_literals;
namespace fixed = qel_wrenfold_runtime::client;
namespace tracing = qel_wrenfold_types::tracing;

// The smallest set of runtime components the client accepts: no-auth scheme and resolver, a fixed
// endpoint, no identity cache and no retries. The clock is optional because the connector's build
// time is logged only when one is present. A failed build ends the process through fatal.
api::RuntimeComponents components(std::optional<api::SharedTimeSource> clock) {
    api::RuntimeComponentsBuilder b("test");
    b.set_auth_scheme_option_resolver(api::SharedAuthSchemeOptionResolver::make(
        fixed::StaticAuthSchemeOptionResolver({api::AuthSchemeId(api::NO_AUTH_SCHEME_ID)})));
    b.set_endpoint_resolver(api::SharedEndpointResolver::make(fixed::StaticUriEndpointResolver("https://127.0.0.1")));
    b.set_identity_cache(fixed::identity::cache::no_cache());
    b.set_retry_strategy(api::SharedRetryStrategy::make(fixed::NeverRetryStrategy{}));
    b.push_auth_scheme(api::SharedAuthScheme::make(fixed::NoAuthScheme{}));
    b.push_identity_resolver(api::AuthSchemeId(api::NO_AUTH_SCHEME_ID),
                             api::SharedIdentityResolver::make(fixed::NoAuthIdentityResolver{}));
    b.set_time_source(std::move(clock));
    b.set_sleep_impl(qel_wrenfold_async::rt::sleep::default_async_sleep());
    auto built = std::move(b).build();
    if (!built) qel_wrenfold_types::fatal::fatal("test components build");
    return std::move(*built);
}

// Connect comes first and read second; the swapped case below depends on this order.
api::HttpConnectorSettings timeouts(std::optional<Duration> connect, std::optional<Duration> read) {
    return api::HttpConnectorSettings(connect, read);
}

// Counts only connector-build lines from the client's own target, so other events that were
// captured do not count.
std::size_t creation_events(const tracing::CaptureSubscriber& capture) {
    std::size_t n = 0;
    for (const auto& e : capture.events()) {
        if (e.target == "qel_wrenfold_http_client::client" && e.message.starts_with("new connector created in ")) ++n;
    }
    return n;
}

// Each case shows what the cache key tells apart: an absent time-out differs from zero, and a
// connect time-out differs from a read time-out of the same length.
TEST(HyperClient, ConnectorsAreSharedPerPairOfTimeouts) {
    struct Case {
        const char* name;
        api::HttpConnectorSettings first, second;
        bool same;
    };
    const std::vector<Case> cases{
        {"same time-outs", timeouts(3s, 5s), timeouts(3s, 5s), true},
        {"neither time-out", timeouts({}, {}), timeouts({}, {}), true},
        {"another read time-out", timeouts(3s, 5s), timeouts(3s, 6s), false},
        {"another connect time-out", timeouts(3s, 5s), timeouts(4s, 5s), false},
        {"no connect time-out against zero", timeouts({}, 5s), timeouts(0s, 5s), false},
        {"no read time-out against zero", timeouts(3s, {}), timeouts(3s, 0s), false},
        {"the two time-outs swapped", timeouts(3s, 5s), timeouts(5s, 3s), false},
    };
    const api::RuntimeComponents rc = components(std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client for each case, so no connector from an earlier case is already cached.
        const api::SharedHttpClient client = default_https_client();
        const api::SharedHttpConnector a = client->http_connector(c.first, rc);
        const api::SharedHttpConnector b = client->http_connector(c.second, rc);
        EXPECT_EQ(a.same(b), c.same);
        // What was handed out stays cached: asking again returns the same connectors.
        EXPECT_TRUE(client->http_connector(c.first, rc).same(a));
        EXPECT_TRUE(client->http_connector(c.second, rc).same(b));
    }
}

TEST(HyperClient, LogsABuildOnlyOnAMissAndOnlyWithAClock) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scoped(capture);
    auto clock = std::make_shared<qel_wrenfold_async::test_util::ManualClock>();
    const api::SharedHttpClient client = default_https_client();
    const api::RuntimeComponents with_clock = components(api::SharedTimeSource(clock));
    // The first call misses and, with a clock, logs one build; the second call is a hit and logs
    // nothing.
    client->http_connector(timeouts(3s, {}), with_clock);
    EXPECT_EQ(creation_events(*capture), 1u);
    client->http_connector(timeouts(3s, {}), with_clock);
    EXPECT_EQ(creation_events(*capture), 1u) << "a cached connector is not built again";
    // Another connect time-out is a miss, but these components have no clock, so the build is not
    // timed and no line is logged.
    client->http_connector(timeouts(4s, {}), components(std::nullopt));
    EXPECT_EQ(creation_events(*capture), 1u) << "without a clock nothing is timed";
}

// Eight threads ask for one key at the same time. The jthreads join when their vector leaves the
// inner block, so every slot is filled before each result is compared with thread 0's.
TEST(HyperClient, ConcurrentFirstRequestsShareOneConnector) {
    const api::SharedHttpClient client = default_https_client();
    const api::RuntimeComponents rc = components(std::nullopt);
    constexpr int THREADS = 8;
    std::vector<std::optional<api::SharedHttpConnector>> got(THREADS);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] { got[i] = client->http_connector(timeouts(1s, 2s), rc); });
        }
    }
    for (int i = 1; i < THREADS; ++i) EXPECT_TRUE(got[i]->same(*got[0])) << "thread " << i;
}

// The check builds its connector outside the cache, so the client's debug form is identical before
// and after, and still shows an empty cache.
TEST(HyperClient, BaseConfigurationCheckBuildsAConnectorOutsideTheCache) {
    const api::SharedHttpClient client = default_https_client();
    const std::string before = qel_wrenfold_types::fmt::debug_string(client);
    EXPECT_TRUE(client->validate_base_client_config(api::RuntimeComponentsBuilder("test"), api::ConfigBag::base()));
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(client), before);
    EXPECT_NE(before.find("connector_cache: {}"), std::string::npos) << before;
}

TEST(HyperClient, ReportsTheLibraryOfItsConnectors) {
    for (const api::SharedHttpClient& client :
         {default_https_client(),
          HyperClient::make(pool::PoolSettings{std::nullopt, 2}, std::nullopt, std::nullopt, 0)}) {
        const std::optional<api::ConnectorMetadata> metadata = client->connector_metadata();
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->name(), CONNECTOR_NAME);
        EXPECT_EQ(metadata->version(), std::string(CONNECTOR_VERSION));
    }
}

}  // namespace
}  // namespace qel_wrenfold_http_client::client
