// The instance-metadata client and its providers against a scripted service on 127.0.0.1 (the
// endpoint environment override points them there), over the real pooled HTTP client.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_endpoint.h"
#include "fake_imds.h"
#include "qel_config/imds/client.h"
#include "qel_config/imds/credentials.h"
#include "qel_sdk_tokenry_test/fake_token_service.h"
#include "qel_wrenfold_async/test_util.h"
#include "qel_wrenfold_types/tracing.h"
#include "run_loop.h"

namespace qel_config::imds {
namespace {

using namespace std::chrono_literals;
using client::ImdsClient;
using client::ImdsError;
using qel_config::testing::FakeImds;
using qel_config::testing::FakeRequest;
using qel_config::testing::FakeResponse;
using qel_credential_types::CredentialFeature;
using qel_credential_types::CredentialFeatures;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_wrenfold_async::test_util::ManualClock;
using Env = qel_types::env::Env;
namespace tracing = qel_wrenfold_types::tracing;

// Listing this path returns the role name; the role's credentials document sits at this path with
// the name appended.
constexpr std::string_view ROLE_PATH = "/latest/meta-data/iam/security-credentials/";

// Builds a credentials document in the service's JSON shape. The default Expiration is six hours
// after the manual clock's start, which the six-hour advance below relies on. AccountId is
// present, yet the credentials the provider returns carry no account id.
std::string document(std::string expiration = "2026-01-01T06:00:00Z") {
    return R"({"Code":"Success","AccessKeyId":"AKIMDS","SecretAccessKey":"imds-secret","Token":"imds-token",)"
           R"("Expiration":")" +
           expiration + R"(","AccountId":"999"})";
}

/** A provider configuration whose endpoint override points at `imds`; time from a manual clock. */
struct Harness {
    qel_wrenfold_http_client::test::Loop loop;
    // The clock is shared with the time source in config, so advancing it moves the providers'
    // notion of now.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    provider_config::ProviderConfig config;

    // config is initialised by make(), which reads clock. This works only because clock is
    // declared before config and is therefore constructed first.
    Harness(const FakeImds& imds, Env::Map env = {}) : config(make(imds, std::move(env))) {}

    provider_config::ProviderConfig make(const FakeImds& imds, Env::Map env) {
        // emplace leaves alone any endpoint the caller already put in env, so the override is
        // added only when absent.
        env.emplace("QEL_NIMBRA_METADATA_SERVICE_ENDPOINT", imds.url());
        const auto sleep = qel_wrenfold_async::rt::sleep::default_async_sleep();
        // The empty file system keeps files on the host out of the configuration, and time comes
        // from the shared manual clock.
        return provider_config::ProviderConfig::default_config()
            .with_env(Env::from_fake(std::move(env)))
            .with_fs(qel_types::fs::Fs::from_map({}))
            .with_time_source(qel_types::SharedTimeSource(clock))
            .with_sleep_impl(sleep)
            .with_http_client(qel_sdk_tokenry::test::loopback_http_client());
    }

    // Builds a client from the harness configuration; the builder is consumed by build.
    ImdsClient client() {
        client::ImdsClientBuilder b;
        b.configure = config;
        return std::move(b).build();
    }

    template <class T>
    T run(qel_wrenfold_async::Task<T> task) {
        // Wraps the task so its result is held in an optional, the form that co_spawn's future
        // carries here.
        auto wrapped = [](qel_wrenfold_async::Task<T> t) -> qel_wrenfold_async::Task<std::optional<T>> {
            co_return co_await std::move(t);
        };
        // Starts the task on the harness loop's io context and gets a std::future for its result.
        auto done = boost::asio::co_spawn(loop.io, wrapped(std::move(task)), boost::asio::use_future);
        // A call still running after 120 seconds throws an exception instead of blocking the test.
        if (done.wait_for(120s) != std::future_status::ready) throw std::runtime_error("call did not finish");
        return std::move(*done.get());
    }

    tl::expected<client::SensitiveString, ImdsError> get(const ImdsClient& c, std::string path) {
        return run(c.get(std::move(path)));
    }
    tl::expected<Credentials, CredentialsError> credentials(const credentials::ImdsCredentialsProvider& p) {
        // provide_credentials returns a future whose get() yields the task that runs on the loop.
        auto future = p.provide_credentials();
        return run(future.get());
    }
};

std::string text_of(const qel_wrenfold_types::error::Error& e) { return qel_wrenfold_types::error::display_string(e); }

// The first get makes two requests: a PUT asking for a session token with a 21600 second TTL, then
// the GET carrying the fake's first token.
TEST(ImdsClient, TokenFlowAndRefresh) {
    FakeImds imds;
    imds.script("/latest/meta-data/x", {FakeResponse{200, {}, "value"}});
    Harness h(imds);
    const ImdsClient c = h.client();
    ASSERT_TRUE(h.get(c, "/latest/meta-data/x"));
    auto requests = imds.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(*requests[0].header(std::string(client::TOKEN_TTL_HEADER)), "21600");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(*requests[1].header(std::string(client::TOKEN_HEADER)), "token-1");

    // Reused until 120 s before it expires, then replaced by the next request.
    h.clock->advance(21479s);
    // After 21479 s the token has 121 s left and is reused with no new PUT. One more second leaves
    // 120 s, so the next request first fetches token-2.
    ASSERT_TRUE(h.get(c, "/latest/meta-data/x"));
    EXPECT_EQ(imds.count("PUT"), 1u);
    h.clock->advance(1s);
    auto value = h.get(c, "/latest/meta-data/x");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->as_str(), "value");
    EXPECT_EQ(imds.count("PUT"), 2u);
    EXPECT_EQ(*imds.requests().back().header(std::string(client::TOKEN_HEADER)), "token-2");
    // The value's debug form is redacted.
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(*value), "SensitiveString(\"** redacted **\")");
}

TEST(ImdsClient, Answers) {
    struct Case {
        std::string name;
        std::vector<FakeResponse> script;
        std::optional<ImdsError::Kind> error;
        std::string text_prefix;
        std::size_t gets;
    };
    // A 404 fails with ErrorResponse after one GET. A 401 followed by a 200 succeeds after two
    // GETs. A body that is not UTF-8 fails as Unexpected, and an empty 200 body is a success.
    const Case cases[] = {
        {"404",
         {FakeResponse{404, {}, "nope"}},
         ImdsError::Kind::ErrorResponse,
         "error response from IMDS (code: 404). ",
         1},
        {"401 then 200", {FakeResponse{401, {}, ""}, FakeResponse{200, {}, "ok"}}, std::nullopt, "", 2},
        {"not UTF-8",
         {FakeResponse{200, {}, "bad\xff"}},
         ImdsError::Kind::Unexpected,
         "an unexpected error occurred communicating with IMDS",
         1},
        {"empty", {FakeResponse{200, {}, ""}}, std::nullopt, "", 1},
    };
    for (const auto& c : cases) {
        FakeImds imds;
        imds.script("/p", c.script);
        Harness h(imds);
        auto value = h.get(h.client(), "/p");
        EXPECT_EQ(imds.count("GET"), c.gets) << c.name;
        if (!c.error) {
            EXPECT_TRUE(value) << c.name << ": " << text_of(value.error());
            continue;
        }
        ASSERT_FALSE(value) << c.name;
        EXPECT_EQ(value.error().kind(), *c.error) << c.name;
        // Only the prefix is compared, since the text continues past it.
        EXPECT_EQ(text_of(value.error()).substr(0, c.text_prefix.size()), c.text_prefix) << c.name;
    }
}

TEST(ImdsClient, RefusedTokenAndBadEndpointSettings) {
    FakeImds imds;
    // When the token request is refused with 403, the get fails as FailedToLoadToken after a
    // single PUT, with no second try.
    imds.token_reply(FakeResponse{403, {}, ""});
    Harness h(imds);
    auto refused = h.get(h.client(), "/p");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ImdsError::Kind::FailedToLoadToken);
    EXPECT_EQ(text_of(refused.error()), "failed to load IMDS session token");
    EXPECT_EQ(imds.count("PUT"), 1u);

    FakeImds quiet;
    // This client is built from its own configuration, with an invalid endpoint mode and no
    // endpoint override; h2 only supplies the loop it runs on.
    client::ImdsClientBuilder b;
    b.configure = provider_config::ProviderConfig::default_config().with_env(
        Env::from_fake({{"QEL_NIMBRA_METADATA_SERVICE_ENDPOINT_MODE", "ipv5"}}));
    Harness h2(quiet);
    // build itself does not fail. The first request reports the problem as an Unexpected error
    // whose chain holds the build error's text.
    auto bad = h2.get(std::move(b).build(), "/p");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ImdsError::Kind::Unexpected);
    EXPECT_NE(qel_wrenfold_types::error::ErrorChainDisplay(bad.error())
                  .to_string()
                  .find("failed to build IMDS client: invalid endpoint mode"),
              std::string::npos);
    // The service receives nothing, so the failure comes before any request is sent.
    EXPECT_TRUE(quiet.requests().empty());
}

// Builds a credentials provider from the harness configuration, so it uses the harness's clock and
// endpoint.
credentials::ImdsCredentialsProvider provider_of(Harness& h) {
    auto b = credentials::ImdsCredentialsProvider::builder();
    b.configure = h.config;
    return std::move(b).build();
}

TEST(ImdsCredentials, RetrievalAndItsRefusals) {
    FakeImds imds;
    imds.script(std::string(ROLE_PATH), {FakeResponse{200, {}, "my-role"}});
    imds.script(std::string(ROLE_PATH) + "my-role", {FakeResponse{200, {}, document()}});
    Harness h(imds);
    // With a role listed and its document served, the provider returns the keys tagged as IMDS
    // credentials. The document's AccountId is not carried over.
    auto creds = h.credentials(provider_of(h));
    ASSERT_TRUE(creds) << text_of(*creds.error().source());
    EXPECT_EQ(creds->provider_name(), "IMDSv2");
    EXPECT_EQ(creds->access_key_id(), "AKIMDS");
    EXPECT_EQ(creds->account_id(), nullptr);
    EXPECT_EQ(*creds->get_property<CredentialFeatures>(), CredentialFeatures{CredentialFeature::CredentialsImds});

    struct Case {
        std::string name;
        std::vector<FakeResponse> role;
        Env::Map env;
        CredentialsError::Kind kind;
    };
    // A 404 listing means nothing is loaded. A role name with a line feed or with path segments is
    // refused before its document is requested. Disabling metadata through the environment ends in
    // NotLoaded.
    const Case cases[] = {
        {"no role", {FakeResponse{404, {}, ""}}, {}, CredentialsError::Kind::NotLoaded},
        {"role with a line feed", {FakeResponse{200, {}, "my-role\n"}}, {}, CredentialsError::Kind::ProviderError},
        {"role that climbs", {FakeResponse{200, {}, "../../user-data"}}, {}, CredentialsError::Kind::ProviderError},
        {"disabled",
         {FakeResponse{200, {}, "my-role"}},
         {{"QEL_NIMBRA_METADATA_DISABLED", "TRUE"}},
         CredentialsError::Kind::NotLoaded},
    };
    for (const auto& c : cases) {
        FakeImds service;
        service.script(std::string(ROLE_PATH), c.role);
        service.script(std::string(ROLE_PATH) + "my-role", {FakeResponse{200, {}, document()}});
        Harness hc(service, c.env);
        auto result = hc.credentials(provider_of(hc));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        EXPECT_EQ(service.count("GET") <= 1u, true) << c.name;  // the role's credentials are never fetched
        // When disabled, no request is sent at all, not even the token PUT.
        if (c.name == "disabled") {
            EXPECT_TRUE(service.requests().empty());
        }
    }
}

TEST(ImdsCredentials, EarlierCredentialsOnlyWhileUnexpired) {
    FakeImds imds;
    // The role listing gets two answers in turn: the first call sees the role, and the next sees a
    // 400.
    imds.script(std::string(ROLE_PATH), {FakeResponse{200, {}, "my-role"}, FakeResponse{400, {}, ""}});
    // Expires six hours after the clock's start.
    imds.script(std::string(ROLE_PATH) + "my-role", {FakeResponse{200, {}, document()}});
    Harness h(imds);
    const auto provider = provider_of(h);
    auto first = h.credentials(provider);
    ASSERT_TRUE(first);
    // The second call fails to list the role, yet returns the earlier, unexpired credentials with
    // the same keys, now without the IMDS feature tag.
    auto again = h.credentials(provider);  // the role request now fails with 400
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->shares_keys_with(*first));
    EXPECT_EQ(again->get_property<CredentialFeatures>(), nullptr);

    // Six hours brings the clock to the document's expiry. The earlier credentials now count as
    // expired, and the call returns ProviderError instead of them.
    h.clock->advance(6h);
    auto expired = h.credentials(provider);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().kind(), CredentialsError::Kind::ProviderError);
    // The provider still offers a fallback for interrupted calls after this failure.
    ASSERT_TRUE(provider.fallback_on_interrupt());
}

TEST(ImdsCredentials, ExpiredDocumentGetsAShortNewLifetime) {
    FakeImds imds;
    imds.script(std::string(ROLE_PATH), {FakeResponse{200, {}, "my-role"}});
    // The document's expiry lies before the clock's start. The provider treats it as stale and
    // gives a new lifetime of 600 to 900 seconds from now instead of refusing it.
    imds.script(std::string(ROLE_PATH) + "my-role", {FakeResponse{200, {}, document("2025-12-31T00:00:00Z")}});
    Harness h(imds);
    auto creds = h.credentials(provider_of(h));
    ASSERT_TRUE(creds);
    const auto lifetime = *creds->expiry() - h.clock->now();
    EXPECT_GE(lifetime, 600s);
    EXPECT_LE(lifetime, 900s);
}

TEST(ImdsRegion, AnswersAndFailures) {
    FakeImds imds;
    // The region is returned exactly as served, trailing line feed included.
    imds.script("/latest/meta-data/placement/region", {FakeResponse{200, {}, "na-east-1\n"}});
    Harness h(imds);
    auto b = credentials::ImdsRegionProvider::builder();
    b.configure = h.config;
    const auto provider = std::move(b).build();
    auto region = h.run(provider.region().get());
    ASSERT_TRUE(region);
    EXPECT_EQ(region->as_str(), "na-east-1\n");

    FakeImds empty;
    // This service has no script for the region path; the captured warning shows it answers 404.
    Harness h404(empty);
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    tracing::ScopedSubscriber scope(capture);
    auto b404 = credentials::ImdsRegionProvider::builder();
    b404.configure = h404.config;
    // A failed lookup yields no region and logs one warning carrying the error in its err field.
    EXPECT_FALSE(h404.run(std::move(b404).build().region().get()));
    const auto warnings = capture->events();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "failed to load region from IMDS");
    EXPECT_EQ(warnings[0].field("err")->substr(0, 38), "error response from IMDS (code: 404). ");

    FakeImds off;
    // "True" disables metadata access just as "TRUE" does in the credentials test, and no request
    // is sent.
    Harness hoff(off, {{"QEL_NIMBRA_METADATA_DISABLED", "True"}});
    auto boff = credentials::ImdsRegionProvider::builder();
    boff.configure = hoff.config;
    EXPECT_FALSE(hoff.run(std::move(boff).build().region().get()));
    EXPECT_TRUE(off.requests().empty());
}

}  // namespace
}  // namespace qel_config::imds
