// CreateToken end to end against the fake OIDC service on 127.0.0.1: the request as it arrives,
// answers read into outputs and errors, the retries the classifiers ask for, and the client secret
// and the tokens kept out of every log event.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel_sdk_ssooidc/operation/create_token.h"
#include "qel_sdk_tokenry_test/fake_sso_services.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_sdk_ssooidc {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using qel_sdk_tokenry::test::BodyLoggingOptIns;
using qel_sdk_tokenry::test::FakeOidcService;
using qel_sdk_tokenry::test::IssuedToken;
using qel_sdk_tokenry::test::json_object;
using qel_sdk_tokenry::test::json_reply;
using qel_sdk_tokenry::test::outcome_of;
using qel_sdk_tokenry::test::RunLoop;
using qel_sdk_tokenry::test::token_document;
using qel_wrenfold_types::fmt::debug_string;
using qel_wrenfold_types::fmt::display_string;

/** A client of the fake service; it holds credentials of its own, which these calls never use. */
Client client_of(const FakeOidcService& service, std::uint32_t max_attempts = 1) {
    // max_attempts goes into the loopback configuration; the default of 1 allows no retry.
    return Client::make(qel_sdk_tokenry::test::loopback_sdk_config(service.endpoint(), max_attempts));
}

/** The token provider's refresh: client id and secret, the grant type and the cached refresh token. */
auto refresh(const Client& client, std::string_view secret = "client-secret-1",
             std::string_view refresh_token = "refresh-1") {
    // Only these four members are set, so the body holds exactly them in the writer's key order.
    return create_token(client)
        .client_id("client-1")
        .client_secret(secret)
        .grant_type("refresh_token")
        .refresh_token(refresh_token)
        .send();
}

TEST(CreateTokenCall, RefreshArrivesAsWrittenAndUnsigned) {
    FakeOidcService service;
    // The reply is scripted with no id token and with a request id header, which the output should
    // pick up.
    service.script({json_reply(200, token_document(IssuedToken{"access-2", "Bearer", 28800, "refresh-2", std::nullopt}),
                               {{"x-zorvn-requestid", "req-1"}})});
    RunLoop loop;
    const Client client = client_of(service);
    auto result = loop.run(refresh(client));
    ASSERT_TRUE(result) << display_string(result.error());
    EXPECT_EQ(result->access_token.expose(), "access-2");
    EXPECT_EQ(result->token_type, "Bearer");
    EXPECT_EQ(result->expires_in, 28800);
    ASSERT_TRUE(result->refresh_token);
    EXPECT_EQ(result->refresh_token->expose(), "refresh-2");
    // The answer had no idToken member, so the slot stays empty.
    EXPECT_FALSE(result->id_token);
    EXPECT_EQ(result->_request_id, "req-1");

    const auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    const auto& r = received[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/token");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The body shows the keys in alphabetical order, with the unset members absent.
    EXPECT_EQ(
        r.body,
        R"({"clientId":"client-1","clientSecret":"client-secret-1","grantType":"refresh_token","refreshToken":"refresh-1"})");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    // Token operations resolve to noAuth, so nothing signs this request.
    EXPECT_FALSE(r.signed_request);
    // The user agent names the client and its version.
    EXPECT_NE(r.header("user-agent").value_or("").find(" api/ssooidc/1.110.0 "), std::string::npos)
        << r.header("user-agent").value_or("");
}

// One retry scenario: the first reply is always followed by a success. requests is how many
// requests the fake received, and outcome is outcome_of's text, "ok" for a success.
struct RetryCase {
    const char* name;
    qel_sdk_tokenry::test::Reply first;
    std::size_t requests;
    std::string outcome;
};

TEST(CreateTokenCall, RetriesWhatTheClassifiersAsk) {
    const std::string success = token_document(IssuedToken{"access-2"});
    // Throttling or transient codes, in either code or __type, and 5xx statuses are retried once
    // and then succeed. A 400 carrying InternalServerException, SlowDownException,
    // InvalidGrantException or a 401 ExpiredTokenException stops after one request.
    const std::vector<RetryCase> cases = {
        {"throttling code", json_reply(400, json_object({{"code", "ThrottlingException"}})), 2, "ok"},
        {"throttling code with a delay",
         json_reply(400, json_object({{"__type", "ThrottlingException"}}), {{"x-zorv-retry-after", "20"}}), 2, "ok"},
        {"transient code", json_reply(400, json_object({{"code", "RequestTimeout"}})), 2, "ok"},
        {"internal server error by status", json_reply(500, json_object({{"code", "InternalServerException"}})), 2,
         "ok"},
        {"gateway status without a body", json_reply(502, ""), 2, "ok"},
        {"internal server error with a client status is final",
         json_reply(400, json_object({{"code", "InternalServerException"}})), 1, "InternalServerException"},
        {"slow down is not a throttling code", json_reply(400, json_object({{"code", "SlowDownException"}})), 1,
         "SlowDownException"},
        {"invalid grant is final",
         json_reply(400, json_object({{"error", "invalid_grant"}, {"Message", "expired"}}),
                    {{"x-zorvn-errortype", "InvalidGrantException"}}),
         1, "InvalidGrantException: expired"},
        {"expired token is final", json_reply(401, json_object({{"code", "ExpiredTokenException"}})), 1,
         "ExpiredTokenException"},
    };
    RunLoop loop;
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake per case keeps each case's received count apart.
        FakeOidcService service;
        service.script({c.first, json_reply(200, success)});
        // Three attempts are allowed, so a count of 2 shows a retry that succeeded rather than one
        // cut off by the limit.
        const Client client = client_of(service, /*max_attempts=*/3);
        auto result = loop.run(refresh(client));
        EXPECT_EQ(outcome_of(result), c.outcome);
        EXPECT_EQ(service.received().size(), c.requests);
    }
}

TEST(CreateTokenCall, SecretsNeverReachTheLog) {
    const std::string secret = "SENTINEL-client-secret-5b1e";
    const std::string old_refresh = "SENTINEL-refresh-old-0c9d";
    FakeOidcService service;
    // The first 503 forces a retry, so the secret body is sent, and could be logged, twice.
    service.script({json_reply(503, json_object({{"code", "InternalServerException"}})),
                    json_reply(200, token_document(IssuedToken{"SENTINEL-access-7a2f", "Bearer", 60,
                                                               "SENTINEL-refresh-new-3e8b", "SENTINEL-id-9d41"}))});
    // Every body-logging opt-in set: the secrets stay out all the same.
    const BodyLoggingOptIns opt_ins;
    // Trace is the most verbose level, so any event that could carry a body is captured.
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Trace);
    RunLoop loop;
    {
        // The subscriber is active only inside this block; the checks after it read what was
        // captured.
        tracing::ScopedSubscriber scoped(capture);
        const Client client = client_of(service, /*max_attempts=*/2);
        auto result = loop.run(refresh(client, secret, old_refresh));
        ASSERT_TRUE(result) << display_string(result.error());
        EXPECT_EQ(result->access_token.expose(), "SENTINEL-access-7a2f");
        // The output's debug rendering redacts every token it carries.
        EXPECT_EQ(debug_string(*result).find("SENTINEL"), std::string::npos);
    }
    // The capture saw both requests go out and both answers come in.
    EXPECT_NE(capture->all_text().find("transmitting request"), std::string::npos);
    // None of the sentinels appears: not the client secret, not the old refresh token, and none of
    // the issued tokens.
    EXPECT_EQ(capture->all_text().find("SENTINEL"), std::string::npos);
    const auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
    // The secret did reach the wire in the retried request, so its absence from the log is not
    // because it was never sent.
    EXPECT_NE(received[1].body.find(secret), std::string::npos);
}

}  // namespace
}  // namespace qel_sdk_ssooidc
