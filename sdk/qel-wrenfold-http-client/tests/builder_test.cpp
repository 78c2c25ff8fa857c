/*
 * Checks how PooledHttpClientBuilder turns a ConnectorBuilder into a shared connector: the pool
 * defaults, which settings it carries over, when the adapter gets a proxy matcher, and when a read
 * time-out applies. The last test runs each built connector once against a scripted server that
 * answers late, through attempt, which blocks on a private io_context.
 */
#include "qel_wrenfold_http_client/builder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qel_wrenfold_types/fmt.h"
#include "scripted_proxy.h"

namespace qel_wrenfold_http_client::builder {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_runtime_api::client::SharedHttpConnector;
using qel_wrenfold_runtime_api::http::HttpRequest;
using qel_wrenfold_runtime_api::http::SdkBody;
using qel_wrenfold_types::result::ConnectorError;

TEST(PooledHttpClientBuilder, DefaultsAndCopiedSettings) {
    // A bare nullopt for the idle time-out leaves the 90s default in place, while an empty
    // optional<Duration> passed explicitly turns the idle time-out off; the per-host idle cap is
    // passed through as given.
    const auto defaults = pooled_client_defaults(std::nullopt, std::nullopt);
    EXPECT_EQ(defaults.idle_timeout, Duration(90s));
    EXPECT_EQ(defaults.max_idle_per_host, std::nullopt);
    EXPECT_EQ(pooled_client_defaults(std::optional<Duration>{}, 3).idle_timeout, std::nullopt);
    EXPECT_EQ(pooled_client_defaults(std::optional<Duration>{}, 3).max_idle_per_host, 3u);

    ConnectorBuilder custom;
    custom.tls_settings = {{"-----BEGIN CERTIFICATE-----"}, false, {"alt.test"}};
    custom.connector_settings = ConnectorSettings{3100ms, std::nullopt};
    // The custom TLS settings are not carried over and come back as defaults (no extra PEMs,
    // native roots on, no extra server names), while the connector settings' connect time-out is
    // kept.
    const auto copied = PooledHttpClientBuilder::copy_settings(custom);
    EXPECT_TRUE(copied.tls_settings.custom_pem_certificates.empty());
    EXPECT_TRUE(copied.tls_settings.native_roots_enabled);
    EXPECT_TRUE(copied.tls_settings.additional_server_names.empty());
    EXPECT_EQ(copied.connector_settings->connect_timeout, Duration(3100ms));
}

// A matcher appears whenever a proxy configuration is present, even a disabled one; without one,
// none is built.
TEST(PooledHttpClientBuilder, ProxyMatcherOnlyWithAProxyConfiguration) {
    auto without = PooledHttpClientBuilder::build(ConnectorBuilder{});
    ASSERT_TRUE(without);
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(without->get()),
              "Adapter { client: ** beast **, proxy_matcher: false }");
    ConnectorBuilder with;
    with.proxy_config = proxy::ProxyConfig::disabled();
    auto built = PooledHttpClientBuilder::build(with);
    ASSERT_TRUE(built);
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(built->get()),
              "Adapter { client: ** beast **, proxy_matcher: true }");
}

// Sends a body-less GET to the port and reduces the response to its error kind, or nullopt on
// success. io.run returns once the spawned task finishes because nothing else holds the context,
// so result.get() does not block.
std::optional<ConnectorError::Kind> attempt(const SharedHttpConnector& connector, std::uint16_t port) {
    boost::asio::io_context io;
    HttpRequest request(SdkBody::empty());
    EXPECT_TRUE(request.set_uri("http://127.0.0.1:" + std::to_string(port) + "/"));
    auto future = connector.get().call(std::move(request));
    auto task = [](qel_wrenfold_runtime_api::client::HttpConnectorFuture f)
        -> qel_wrenfold_async::Task<std::optional<ConnectorError::Kind>> {
        auto response = co_await f.get();
        co_return response ? std::nullopt : std::optional(response.error().kind());
    }(std::move(future));
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

TEST(PooledHttpClientBuilder, ReadTimeOutOnlyWhenSet) {
    // The server holds its 204 reply for 250ms: with a 100ms read limit the attempt times out, and
    // with none it waits and succeeds.
    test::ScriptedProxy late({.hold_ms = 250, .reply = {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"}});
    ConnectorBuilder bounded;
    bounded.connector_settings = ConnectorSettings{std::nullopt, 100ms};
    EXPECT_EQ(attempt(*PooledHttpClientBuilder::build(bounded), late.port()), ConnectorError::Kind::Timeout);

    ConnectorBuilder unbounded;
    unbounded.connector_settings = ConnectorSettings{};
    EXPECT_EQ(attempt(*PooledHttpClientBuilder::build(unbounded), late.port()), std::nullopt);
}

}  // namespace
}  // namespace qel_wrenfold_http_client::builder
