// GetRoleCredentials end to end against the fake portal on 127.0.0.1: the request as it arrives,
// answers read into outputs and errors, the retries the classifiers ask for, and the token and the
// credentials kept out of every log event.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel_sdk_sso/operation/get_role_credentials.h"
#include "qel_sdk_tokenry_test/fake_sso_services.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_sdk_sso {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using qel_sdk_tokenry::test::BodyLoggingOptIns;
using qel_sdk_tokenry::test::FakeSsoPortal;
using qel_sdk_tokenry::test::IssuedCredentials;
using qel_sdk_tokenry::test::json_object;
using qel_sdk_tokenry::test::json_reply;
using qel_sdk_tokenry::test::outcome_of;
using qel_sdk_tokenry::test::role_credentials_document;
using qel_sdk_tokenry::test::RunLoop;
using qel_wrenfold_types::fmt::debug_string;
using qel_wrenfold_types::fmt::display_string;

/** A client of the fake service; it holds credentials of its own, which these calls never use. */
Client client_of(const FakeSsoPortal& portal, std::uint32_t max_attempts = 1) {
    // The client points at the fake portal's loopback endpoint; max_attempts defaults to 1, so no
    // call retries unless a test asks.
    return Client::make(qel_sdk_tokenry::test::loopback_sdk_config(portal.endpoint(), max_attempts));
}

// The credentials and expiry the fake portal issues; tests compare output members against these.
const IssuedCredentials ISSUED{"QIDROLE0001", "role-secret", "role-session-token"};
constexpr std::int64_t EXPIRES_MS = 1900000000000;

TEST(GetRoleCredentialsCall, RequestArrivesAsWrittenAndUnsigned) {
    FakeSsoPortal portal;
    // Replies are handed out in the order scripted; this one success also carries a request id
    // header.
    portal.script({json_reply(200, role_credentials_document(ISSUED, EXPIRES_MS), {{"x-zorvn-requestid", "req-1"}})});
    RunLoop loop;
    const Client client = client_of(portal);
    // A role name with a space and a slash checks the query encoding on the wire.
    auto result = loop.run(get_role_credentials(client)
                               .role_name("Admin Role/x")
                               .account_id("111122223333")
                               .access_token("bearer-token-1")
                               .send());
    ASSERT_TRUE(result) << display_string(result.error());
    EXPECT_EQ(result->role_credentials.access_key_id, ISSUED.access_key_id);
    EXPECT_EQ(result->role_credentials.secret_access_key.expose(), ISSUED.secret_access_key);
    EXPECT_EQ(result->role_credentials.session_token.expose(), ISSUED.session_token);
    EXPECT_EQ(result->role_credentials.expiration, EXPIRES_MS);
    EXPECT_EQ(result->_request_id, "req-1");

    const auto received = portal.received();
    ASSERT_EQ(received.size(), 1u);
    const auto& r = received[0];
    EXPECT_EQ(r.method, "GET");
    // Space becomes %20 and slash %2F, and role_name precedes account_id in the query.
    EXPECT_EQ(r.target, "/federation/credentials?role_name=Admin%20Role%2Fx&account_id=111122223333");
    EXPECT_EQ(r.header("x-zorv-sso_bearer_token"), "bearer-token-1");
    EXPECT_FALSE(r.header("content-type"));
    EXPECT_TRUE(r.body.empty());
    // No signature is expected, since every portal operation is overridden to no-auth only.
    EXPECT_FALSE(r.signed_request);
    // The user agent names the client and its version.
    EXPECT_NE(r.header("user-agent").value_or("").find(" api/sso/1.108.0 "), std::string::npos)
        << r.header("user-agent").value_or("");
    // The client's own credentials would bring a security token header; its absence shows they
    // were not applied.
    EXPECT_FALSE(r.header("x-zorv-security-token"));
}

TEST(GetRoleCredentialsCall, RefusedInputSendsNothing) {
    FakeSsoPortal portal;
    RunLoop loop;
    const Client client = client_of(portal);
    // account_id is left out, so the input is refused while being serialized.
    auto result = loop.run(get_role_credentials(client).role_name("r").access_token("t").send());
    ASSERT_FALSE(result);
    // A null service error shows the failure came from building the request, not from an answer.
    EXPECT_EQ(result.error().as_service_error(), nullptr);
    EXPECT_TRUE(portal.received().empty());
}

// One scripted first reply and what the call should do with it.
struct RetryCase {
    const char* name;
    qel_sdk_tokenry::test::Reply first;
    /** Requests the call makes with three attempts allowed and a success scripted second. */
    std::size_t requests;
    // "ok" for success, otherwise the error's display text as outcome_of reports it.
    std::string outcome;
};

TEST(GetRoleCredentialsCall, RetriesWhatTheClassifiersAsk) {
    const std::string success = role_credentials_document(ISSUED, EXPIRES_MS);
    // Each case scripts one failing reply and then a success: two requests mean the classifiers
    // asked for a retry, one means the first error was final.
    const std::vector<RetryCase> cases = {
        {"throttled by code, any status", json_reply(400, json_object({{"code", "TooManyRequestsException"}})), 2,
         "ok"},
        {"throttled with a delay",
         json_reply(429, json_object({{"__type", "x#TooManyRequestsException"}}), {{"x-zorv-retry-after", "20"}}), 2,
         "ok"},
        {"transient by code", json_reply(400, json_object({{"code", "RequestTimeoutException"}})), 2, "ok"},
        {"server status, unknown code", json_reply(503, json_object({{"code", "Overloaded"}})), 2, "ok"},
        {"server status, no code", json_reply(500, ""), 2, "ok"},
        {"unauthorized is final", json_reply(401, json_object({{"code", "UnauthorizedException"}, {"message", "m"}})),
         1, "UnauthorizedException: m"},
        {"invalid request is final", json_reply(400, json_object({{"code", "InvalidRequestException"}})), 1,
         "InvalidRequestException"},
        {"not found is final", json_reply(404, json_object({{"code", "ResourceNotFoundException"}})), 1,
         "ResourceNotFoundException"},
        {"unknown client error is final", json_reply(400, json_object({{"code", "Nope"}})), 1,
         "unhandled error (Nope)"},
        {"identity provider failure is not transient here",
         json_reply(400, json_object({{"code", "IDPCommunicationError"}})), 1,
         "unhandled error (IDPCommunicationError)"},
    };
    RunLoop loop;
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh portal per case keeps received counts from adding up across cases.
        FakeSsoPortal portal;
        portal.script({c.first, json_reply(200, success)});
        // Three attempts are allowed, though a retried case needs only the second.
        const Client client = client_of(portal, /*max_attempts=*/3);
        auto result = loop.run(get_role_credentials(client).role_name("r").account_id("1").access_token("t").send());
        EXPECT_EQ(outcome_of(result), c.outcome);
        EXPECT_EQ(portal.received().size(), c.requests);
    }
}

TEST(GetRoleCredentialsCall, SecretsNeverReachTheLog) {
    // Every secret carries the SENTINEL marker, so one search of any text finds a leak of any of
    // them.
    const std::string token = "SENTINEL-bearer-7f3a";
    const IssuedCredentials secret_credentials{"QIDROLE0002", "SENTINEL-secret-91c2", "SENTINEL-session-44d0"};
    FakeSsoPortal portal;
    // The 503 first forces a retry, so the request and its token go out twice.
    portal.script({json_reply(503, json_object({{"code", "Overloaded"}})),
                   json_reply(200, role_credentials_document(secret_credentials, EXPIRES_MS))});
    // Every body-logging opt-in set: the secrets stay out all the same.
    const BodyLoggingOptIns opt_ins;
    // Trace level captures every event the call emits.
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Trace);
    RunLoop loop;
    {
        // The subscriber is installed only for this block, so the checks after it see everything
        // the call logged.
        tracing::ScopedSubscriber scoped(capture);
        const Client client = client_of(portal, /*max_attempts=*/2);
        auto builder = get_role_credentials(client).role_name("r").account_id("1").access_token(token);
        // The builder's input rendering is checked before sending, while the token is already set.
        EXPECT_EQ(debug_string(builder.as_input()).find("SENTINEL"), std::string::npos);
        auto result = loop.run(std::move(builder).send());
        ASSERT_TRUE(result) << display_string(result.error());
        EXPECT_EQ(result->role_credentials.session_token.expose(), secret_credentials.session_token);
        EXPECT_EQ(debug_string(*result).find("SENTINEL"), std::string::npos);
    }
    // The capture saw the request go out and the answer come in, twice.
    EXPECT_NE(capture->all_text().find("x-zorv-sso_bearer_token"), std::string::npos);
    EXPECT_EQ(capture->all_text().find("SENTINEL"), std::string::npos);
    EXPECT_EQ(portal.received().size(), 2u);
}

}  // namespace
}  // namespace qel_sdk_sso
