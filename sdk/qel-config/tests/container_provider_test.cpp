// The container credentials provider against a scripted endpoint on 127.0.0.1, over the real pooled
// HTTP client.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_endpoint.h"
#include "qel_config/holdra.h"
#include "qel_sdk_tokenry_test/fake_token_service.h"
#include "qel_wrenfold_async/test_util.h"
#include "qel_wrenfold_types/tracing.h"
#include "run_loop.h"
#include "varnhold_test/eventually.h"

namespace qel_config::holdra {
namespace {

using namespace std::chrono_literals;
using qel_config::testing::FakeEndpoint;
using qel_config::testing::FakeRequest;
using qel_config::testing::FakeResponse;
using qel_credential_types::CredentialFeature;
using qel_credential_types::CredentialFeatures;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_wrenfold_async::test_util::ManualClock;
using Env = qel_types::env::Env;
using Fs = qel_types::fs::Fs;
using EKind = CredentialsError::Kind;
using Outcome = tl::expected<Credentials, CredentialsError>;

// A successful credentials document with key, secret, token and expiration; it names no account,
// which is why the allowed-address case expects no account id.
const std::string kDocument = R"({"Code":"Success","AccessKeyId":"AKID","SecretAccessKey":"SECRET",)"
                              R"("Token":"TOKEN","Expiration":"2030-01-01T00:00:00Z"})";

// A 200 answer with no headers, carrying the successful document unless another body is given.
FakeResponse ok(std::string body = kDocument) { return FakeResponse{200, {}, std::move(body)}; }

/** One provider over a fake environment and file system, the real client and a manual clock. */
struct Harness {
    // The loop and clock are declared before the provider because members are built in declaration
    // order and the provider's builder lambda reads the clock.
    qel_wrenfold_http_client::test::Loop loop;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    HoldraCredentialsProvider provider;

    explicit Harness(Env::Map env, Fs::Files files = {})
        : provider([&] {
              // The HTTP client keeps a real sleep while the provider's own sleep is the manual
              // clock that the test advances.
              const auto real_sleep = qel_wrenfold_async::rt::sleep::default_async_sleep();
              auto config = provider_config::ProviderConfig::default_config()
                                .with_env(Env::from_fake(std::move(env)))
                                .with_fs(Fs::from_map(std::move(files)))
                                .with_http_client(qel_sdk_tokenry::test::loopback_http_client(real_sleep))
                                .with_sleep_impl(qel_types::SharedAsyncSleep(clock));
              auto builder = HoldraCredentialsProvider::builder();
              builder.configure(std::move(config));
              return std::move(builder).build();
          }()) {}

    /** One request; retry back-off is waited out on the manual clock. */
    Outcome request() {
        // Takes the provider by reference; the harness outlives the task because request does not
        // return until the future is ready.
        auto task = [](const HoldraCredentialsProvider& p) -> qel_wrenfold_async::Task<std::optional<Outcome>> {
            auto future = p.provide_credentials();
            co_return co_await future.get();
        };
        auto done = boost::asio::co_spawn(loop.io, task(provider), boost::asio::use_future);
        // Each round waits until the task finishes or parks on the clock; a parked task is woken
        // by moving the clock 30 s, and the loop repeats until a result arrives.
        for (;;) {
            const bool moved = varnhold_test::eventually(
                [&] { return done.wait_for(0s) == std::future_status::ready || clock->sleeper_count() > 0; });
            if (!moved) ADD_FAILURE() << "the request neither finished nor slept";
            if (done.wait_for(0s) == std::future_status::ready) return *done.get();
            clock->advance(30s);
        }
    }
};

// Empty when the error has no source; otherwise the source's display text, which the expected
// refusal texts are compared with.
std::string source_text(const CredentialsError& e) {
    return e.source() ? qel_wrenfold_types::error::display_string(*e.source()) : std::string();
}

TEST(ContainerProvider, FullUriAllowedAndRefused) {
    FakeEndpoint endpoint([](const FakeRequest&) { return ok(); });
    struct Case {
        std::string uri;
        std::optional<std::string> refusal;  // the source text of InvalidConfiguration
    };
    const Case cases[] = {
        {endpoint.url() + "/creds", std::nullopt},
        {"http://10.1.2.3/creds",
         "invalid full URI for HOLDRA provider (URI did not refer to an allowed IP address): http://10.1.2.3/creds"},
        {"http://169.254.170.2/creds",
         "invalid full URI for HOLDRA provider (URI did not refer to an allowed IP "
         "address): http://169.254.170.2/creds"},
        {"http://[::ffff:127.0.0.1]/",
         "invalid full URI for HOLDRA provider (URI did not refer to an allowed IP "
         "address): http://[::ffff:127.0.0.1]/"},
        {"/creds", "invalid full URI for HOLDRA provider (URI did not specify a host): /creds"},
    };
    for (const auto& c : cases) {
        Harness h(Env::Map{{std::string(ENV_FULL_URI), c.uri}});
        for (int round = 0; round < 2; ++round) {  // the outcome is kept for later requests
            auto creds = h.request();
            if (!c.refusal) {
                ASSERT_TRUE(creds) << c.uri << ": " << source_text(creds.error());
                EXPECT_EQ(creds->provider_name(), "HoldraContainer");
                EXPECT_EQ(creds->access_key_id(), "AKID");
                // The document names no account, so none is set.
                EXPECT_EQ(creds->account_id(), nullptr);
                EXPECT_EQ(*creds->get_property<CredentialFeatures>(),
                          CredentialFeatures{CredentialFeature::CredentialsHttp});
                continue;
            }
            ASSERT_FALSE(creds) << c.uri;
            EXPECT_EQ(creds.error().kind(), EKind::InvalidConfiguration) << c.uri;
            EXPECT_EQ(source_text(creds.error()), *c.refusal);
        }
    }
}

TEST(ContainerProvider, RequestCarriesAcceptAuthorizationAndTheWholePath) {
    FakeEndpoint endpoint([](const FakeRequest&) { return ok(); });
    // The token file and the token variable are both set; the request must carry the file's
    // contents, and its target keeps the path and query unchanged.
    Harness h({{std::string(ENV_FULL_URI), endpoint.url() + "/creds/abc?x=1"},
               {std::string(ENV_AUTH_TOKEN_FILE), "/run/token"},
               {std::string(ENV_AUTH_TOKEN), "ignored"}},
              {{"/run/token", "Bearer from-file"}});
    ASSERT_TRUE(h.request());
    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/creds/abc?x=1");
    ASSERT_NE(requests[0].header("accept"), nullptr);
    EXPECT_EQ(*requests[0].header("accept"), "application/json");
    ASSERT_NE(requests[0].header("authorization"), nullptr);
    EXPECT_EQ(*requests[0].header("authorization"), "Bearer from-file");
}

TEST(ContainerProvider, NotConfiguredAndTheEndpointComesBeforeTheTokenFile) {
    // No endpoint: the token file is never read, so a missing one does not matter.
    Harness h(Env::Map{{std::string(ENV_AUTH_TOKEN_FILE), "/missing"}});
    auto creds = h.request();
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().kind(), EKind::NotLoaded);
    EXPECT_EQ(source_text(creds.error()), "HOLDRA provider not configured");
}

TEST(ContainerProvider, InvalidTokenSendsNothing) {
    FakeEndpoint endpoint([](const FakeRequest&) { return ok(); });
    // The token read from the file ends in a newline; the test expects an InvalidConfiguration
    // error and no request at the endpoint.
    Harness h({{std::string(ENV_FULL_URI), endpoint.url() + "/creds"}, {std::string(ENV_AUTH_TOKEN_FILE), "/t"}},
              {{"/t", "token\n"}});
    auto creds = h.request();
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().kind(), EKind::InvalidConfiguration);
    EXPECT_TRUE(endpoint.requests().empty());
}

TEST(ContainerProvider, EndpointAnswers) {
    struct Case {
        std::string name;
        std::vector<FakeResponse> script;
        std::optional<EKind> error;
        std::string text;
        std::size_t attempts;
    };
    // 404 and 302 each end after one request, with the redirect not followed; 500 is asked three
    // times before the provider gives up; an unparsable body is retried and the second answer
    // succeeds; a document whose Code is not Success becomes a provider error quoting its code and
    // message.
    const Case cases[] = {
        {"404",
         {FakeResponse{404, {}, "nope"}},
         EKind::ProviderError,
         "Non-success status from HTTP credential provider: StatusCode(404)",
         1},
        {"redirect not followed",
         {FakeResponse{302, {{"Location", "http://10.1.2.3/creds"}}, ""}},
         EKind::ProviderError,
         "Non-success status from HTTP credential provider: StatusCode(302)",
         1},
        {"500 three times",
         {FakeResponse{500, {}, ""}, FakeResponse{500, {}, ""}, FakeResponse{500, {}, ""}},
         EKind::ProviderError,
         "Non-success status from HTTP credential provider: StatusCode(500)",
         3},
        {"bad body then good", {ok("not json"), ok()}, std::nullopt, "", 2},
        {"error document",
         {ok(R"({"Code":"X","Message":"Y"})")},
         EKind::ProviderError,
         "failed to load credentials [X]: Y",
         1},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        // Answers follow the script in order and repeat the last entry once it is used up, so next
        // counts requests and the script never runs out.
        FakeEndpoint endpoint([&](const FakeRequest&) { return c.script[std::min(next++, c.script.size() - 1)]; });
        Harness h(Env::Map{{std::string(ENV_FULL_URI), endpoint.url() + "/creds"}});
        auto creds = h.request();
        // The number of requests shows which answers were retried.
        EXPECT_EQ(endpoint.requests().size(), c.attempts) << c.name;
        if (!c.error) {
            EXPECT_TRUE(creds) << c.name;
            continue;
        }
        ASSERT_FALSE(creds) << c.name;
        EXPECT_EQ(creds.error().kind(), *c.error) << c.name;
        EXPECT_EQ(source_text(creds.error()), c.text) << c.name;
    }
}

TEST(ContainerProvider, RelativeUriGoesToThePlatformAddress) {
    Harness h(Env::Map{{std::string(ENV_RELATIVE_URI), "/v2/creds?id=1"}});
    // Building the provider resolves nothing: its rendering still shows an empty OnceCell.
    EXPECT_NE(fmt::debug_string(h.provider).find("OnceCell { value: None }"), std::string::npos);
    // The request itself would leave the machine, so only the endpoint it was given is checked.
    auto endpoint = relative_endpoint("/v2/creds?id=1");
    ASSERT_TRUE(endpoint);
    // The endpoint field holds only the platform base address; the relative path and query are not
    // part of it.
    EXPECT_EQ(endpoint->endpoint, "http://169.254.171.1/");
}

}  // namespace
}  // namespace qel_config::holdra
