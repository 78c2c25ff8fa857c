// The two operations end to end against the fake token service on 127.0.0.1: the request as it
// arrives (signed or not), answers read into outputs and errors, retries, and a chain of calls.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qel_credential_types/credentials.h"
#include "qel_sdk_tokenry/operation/assume_role.h"
#include "qel_sdk_tokenry/operation/assume_role_with_web_identity.h"
#include "qel_sdk_tokenry_test/fake_token_service.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_sdk_tokenry {
namespace {

namespace api = qel_wrenfold_runtime_api::client;
using qel_credential_types::Credentials;
using qel_credential_types::SharedCredentialsProvider;
using qel_wrenfold_types::fmt::display_string;
using test::FakeTokenService;
using test::IssuedCredentials;
using test::Reply;
using test::RunLoop;
using namespace std::chrono_literals;

/** A client of the fake service in `region`, signing with `credentials` when given. */
Client client_of(const FakeTokenService& service, std::optional<Credentials> credentials,
                 std::uint32_t max_attempts = 1,
                 std::optional<api::StalledStreamProtectionConfig> protection = std::nullopt) {
    // Every client targets the fake service through the loopback HTTP client, with region
    // na-east-1 and a fixed behavior version, so requests reach the fake on 127.0.0.1.
    auto sdk = qel_types::SdkConfig::builder()
                   .behavior_version(api::BehaviorVersion::V2026_01_12)
                   .region(qel_types::Region{"na-east-1"})
                   .endpoint_url(service.endpoint())
                   .http_client(test::loopback_http_client());
    sdk.insert_origin("endpoint_url", qel_types::Origin::shared_config());
    // max_attempts defaults to 1, so a test sees retries only when it asks for them. The 1 ms to 5
    // ms backoff keeps the retrying tests fast.
    qel_wrenfold_types::retry::RetryConfig retry;
    retry.max_attempts = max_attempts;
    retry.initial_backoff = 1ms;
    retry.max_backoff = 5ms;
    sdk.set_retry_config(retry);
    // Without credentials no provider is set at all, which only an operation that goes out
    // unsigned can work with.
    if (credentials) sdk.set_credentials_provider(SharedCredentialsProvider::make(std::move(*credentials)));
    // Protection settings are overridden only when a test passes them.
    if (protection) sdk.set_stalled_stream_protection_config(*protection);
    return Client::make(std::move(sdk).build());
}

// The keys every scripted success hands out. Tests compare outputs against them, and the chained
// test signs its second call with them.
const IssuedCredentials ISSUED{"QIDISSUED0001", "issued-secret", "issued-session-token"};

TEST(AssumeRoleCall, SignedRequestArrivesAsWritten) {
    FakeTokenService service;
    // Registers the key pair the fake checks signatures against.
    service.accept("QIDBASE0001", "base-secret");
    // The request id in the x-zorvn-requestid header is what surfaces as _request_id on the
    // output.
    service.script({Reply{200, {{"x-zorvn-requestid", "req-1"}}, test::success_document("AssumeRole", ISSUED)}});
    RunLoop loop;
    const Client client = client_of(service, Credentials::from_keys("QIDBASE0001", "base-secret", std::nullopt));
    // RunLoop::run drives the send to completion and returns its result.
    auto result = loop.run(
        assume_role(client).role_qid("qid:role/admin").role_session_name("my session").set_external_id("ext-1").send());
    ASSERT_TRUE(result) << display_string(result.error());
    EXPECT_EQ(result->credentials->access_key_id, ISSUED.access_key_id);
    EXPECT_EQ(result->credentials->secret_access_key.expose(), ISSUED.secret_access_key);
    EXPECT_EQ(result->_request_id, "req-1");

    // received() lists what the fake saw, one entry per request in arrival order.
    const auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    const auto& r = received[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
    // The length header must equal the body's byte count.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    // Form encoding turns ':' into %3A, '/' into %2F and the space into %20 rather than '+'. The
    // fields come in the order Action, Version, RoleQid, RoleSessionName, ExternalId.
    EXPECT_EQ(r.body,
              "Action=AssumeRole&Version=2011-06-15&RoleQid=qid%3Arole%2Fadmin&RoleSessionName=my%20session&ExternalId="
              "ext-1");
    EXPECT_TRUE(r.signed_request);
    EXPECT_TRUE(r.signature_valid) << r.header("authorization").value_or("");
    EXPECT_EQ(r.access_key_id, "QIDBASE0001");
}

TEST(AssumeRoleCall, SignatureWithAnotherSecretIsRefused) {
    FakeTokenService service;
    // The fake knows a different secret for the same key id, so the signature fails its check. The
    // call ends in SignatureDoesNotMatch, shown as an unhandled error, even though the script
    // holds a success.
    service.accept("QIDBASE0001", "the-secret-the-service-knows");
    service.script({Reply{200, {}, test::success_document("AssumeRole", ISSUED)}});
    RunLoop loop;
    const Client client = client_of(service, Credentials::from_keys("QIDBASE0001", "base-secret", std::nullopt));
    auto result = loop.run(assume_role(client).role_qid("r").role_session_name("s").send());
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().as_service_error(), nullptr);
    EXPECT_EQ(display_string(result.error().as_service_error()->err()), "unhandled error (SignatureDoesNotMatch)");
    const auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].signed_request);
    EXPECT_FALSE(received[0].signature_valid);
}

TEST(AssumeRoleCall, AStalledResponseIsCut) {
    FakeTokenService service;
    const std::string document = test::success_document("AssumeRoleWithWebIdentity", ISSUED);
    service.script({Reply{200, {}, document, 10}});
    RunLoop loop;
    // A short grace period keeps the test quick; no read time-out is set, so only the protection
    // that every operation registers can end the call.
    const Client client = client_of(service, std::nullopt, 1, api::StalledStreamProtectionConfig{true, true, 1s});
    auto result = loop.run(
        assume_role_with_web_identity(client).role_qid("r").role_session_name("s").web_identity_token("t").send());
    ASSERT_FALSE(result);
    // The failure is recognised by the phrase "minimum throughput" anywhere in the displayed error
    // chain.
    EXPECT_NE(qel_wrenfold_types::error::ErrorChainDisplay(result.error()).to_string().find("minimum throughput"),
              std::string::npos)
        << display_string(result.error());
}

TEST(AssumeRoleCall, WebIdentityGoesOutUnsigned) {
    FakeTokenService service;
    // No accept() is registered because this request carries no signature to check.
    service.script({Reply{200, {}, test::success_document("AssumeRoleWithWebIdentity", ISSUED)}});
    RunLoop loop;
    // No credentials at all: the operation needs none.
    const Client client = client_of(service, std::nullopt);
    auto result = loop.run(assume_role_with_web_identity(client)
                               .role_qid("r")
                               .role_session_name("s")
                               .web_identity_token("header.payload.sig")
                               .send());
    ASSERT_TRUE(result) << display_string(result.error());
    EXPECT_EQ(result->credentials->session_token.expose(), ISSUED.session_token);
    const auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].signed_request);
    // The token travels as the WebIdentityToken form field of the body.
    EXPECT_EQ(received[0].param("WebIdentityToken"), "header.payload.sig");
}

TEST(AssumeRoleCall, ChainedCallSignsWithTheCredentialsItWasGiven) {
    FakeTokenService service;
    service.accept("QIDBASE0001", "base-secret");
    // The issued keys are registered with their session token, so the second hop's signature
    // validates only if that token is sent.
    service.accept(ISSUED.access_key_id, ISSUED.secret_access_key, ISSUED.session_token);
    const IssuedCredentials second{"QIDSECOND0001", "second-secret", "second-token"};
    // Replies are consumed in order, one per request, so the first call gets ISSUED and the
    // chained call gets second.
    service.script({Reply{200, {}, test::success_document("AssumeRole", ISSUED)},
                    Reply{200, {}, test::success_document("AssumeRole", second)}});
    RunLoop loop;
    const Client first_client = client_of(service, Credentials::from_keys("QIDBASE0001", "base-secret", std::nullopt));
    auto first = loop.run(assume_role(first_client).role_qid("r1").role_session_name("s1").send());
    ASSERT_TRUE(first) << display_string(first.error());

    // The next hop signs with what the first call returned, session token included.
    const auto& c = *first->credentials;
    // The second client is built from the first call's output, with the session token passed on as
    // a SecretString.
    const Client second_client =
        client_of(service, Credentials::from_keys(c.access_key_id, c.secret_access_key.expose(),
                                                  qel_wrenfold_types::secret::SecretString(c.session_token.expose())));
    auto chained = loop.run(assume_role(second_client).role_qid("r2").role_session_name("s2").send());
    ASSERT_TRUE(chained) << display_string(chained.error());
    EXPECT_EQ(chained->credentials->access_key_id, second.access_key_id);

    const auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
    // The second request is signed with the issued key id and carries the session token in
    // x-zorv-security-token.
    EXPECT_EQ(received[1].access_key_id, ISSUED.access_key_id);
    EXPECT_EQ(received[1].header("x-zorv-security-token"), ISSUED.session_token);
    EXPECT_TRUE(received[1].signature_valid);
}

TEST(AssumeRoleCall, ErrorAnswersReachTheCallerTyped) {
    FakeTokenService service;
    service.accept("QIDBASE0001", "base-secret");
    // With max_attempts at 1, the 403 call makes one request, so the empty 200 reply is left for
    // the second call.
    service.script({Reply{403, {{"x-zorvn-requestid", "rid-9"}}, test::error_document("ExpiredTokenException", "old")},
                    Reply{200, {}, ""}});
    RunLoop loop;
    const Client client = client_of(service, Credentials::from_keys("QIDBASE0001", "base-secret", std::nullopt));
    auto expired = loop.run(assume_role(client).role_qid("r").role_session_name("s").send());
    ASSERT_FALSE(expired);
    ASSERT_NE(expired.error().as_service_error(), nullptr);
    const auto* service_error = &expired.error().as_service_error()->err();
    // The code maps to the typed ExpiredTokenException, and the request id header lands in the
    // error metadata as qel_request_id.
    ASSERT_NE(service_error->as<error::ExpiredTokenException>(), nullptr);
    EXPECT_EQ(display_string(*service_error), "ExpiredTokenException: old");
    EXPECT_EQ(service_error->meta().extra("qel_request_id"), "rid-9");

    // A success status with no document is an unhandled error naming the reader's complaint.
    auto empty = loop.run(assume_role(client).role_qid("r").role_session_name("s").send());
    ASSERT_FALSE(empty);
    ASSERT_NE(empty.error().as_service_error(), nullptr);
    const auto& unhandled = empty.error().as_service_error()->err();
    EXPECT_TRUE(unhandled.is_unhandled());
    // The XML reader's complaint is reachable through source() on the unhandled error.
    EXPECT_EQ(display_string(*unhandled.source()), "error parsing XML: no root element");
}

TEST(AssumeRoleCall, ServerErrorsAreRetriedUntilAnAnswer) {
    FakeTokenService service;
    service.accept("QIDBASE0001", "base-secret");
    // A 503 and a 500 are both retried. The third attempt succeeds, so three requests arrive.
    service.script({Reply{503, {}, test::error_document("ServiceUnavailable", "busy")}, Reply{500, {}, ""},
                    Reply{200, {}, test::success_document("AssumeRole", ISSUED)}});
    RunLoop loop;
    const Client client =
        client_of(service, Credentials::from_keys("QIDBASE0001", "base-secret", std::nullopt), /*max_attempts=*/3);
    auto result = loop.run(assume_role(client).role_qid("r").role_session_name("s").send());
    ASSERT_TRUE(result) << display_string(result.error());
    const auto received = service.received();
    ASSERT_EQ(received.size(), 3u);
    // Each retry is signed again, and every one of the three signatures must validate.
    for (const auto& r : received) EXPECT_TRUE(r.signature_valid);
}

TEST(AssumeRoleCall, ErrorAnswersRetriedByCodeAndStatus) {
    struct Case {
        const char* name;
        unsigned status;
        const char* code;
        std::vector<std::pair<std::string, std::string>> headers;
        std::size_t attempts;  // requests the call makes before it ends
    };
    // Throttling codes, RequestTimeout and IDPCommunicationError are retried even at status 400.
    // MalformedPolicyDocument is retried at 500 but not at 400. An unknown code at 403 is not
    // retried.
    const std::vector<Case> cases = {
        {"throttling", 400, "Throttling", {}, 2},
        {"throttling with a delay", 400, "SlowDown", {{"x-zorv-retry-after", "5"}}, 2},
        {"request time-out", 400, "RequestTimeout", {}, 2},
        {"identity provider unreachable", 400, "IDPCommunicationError", {}, 2},
        {"modeled kind, client status", 400, "MalformedPolicyDocument", {}, 1},
        {"modeled kind, server status", 500, "MalformedPolicyDocument", {}, 2},
        {"unknown code, client status", 403, "AccessDenied", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service per case keeps each script and request count separate.
        FakeTokenService service;
        service.accept("QIDBASE0001", "base-secret");
        service.script({Reply{c.status, c.headers, test::error_document(c.code, "m")},
                        Reply{200, {}, test::success_document("AssumeRole", ISSUED)}});
        RunLoop loop;
        const Client client =
            client_of(service, Credentials::from_keys("QIDBASE0001", "base-secret", std::nullopt), /*max_attempts=*/3);
        auto result = loop.run(assume_role(client).role_qid("r").role_session_name("s").send());
        // The only success is the second reply, so the call succeeds exactly when it retried.
        EXPECT_EQ(result.has_value(), c.attempts == 2);
        EXPECT_EQ(service.received().size(), c.attempts);
    }
}

// The same holds for the unsigned operation: a modeled code at status 400 stops after one request,
// although a success waits next in the script.
TEST(AssumeRoleCall, ModeledClientErrorIsNotRetried) {
    FakeTokenService service;
    service.script({Reply{400, {}, test::error_document("MalformedPolicyDocument", "bad policy")},
                    Reply{200, {}, test::success_document("AssumeRoleWithWebIdentity", ISSUED)}});
    RunLoop loop;
    const Client client = client_of(service, std::nullopt, /*max_attempts=*/3);
    auto result = loop.run(
        assume_role_with_web_identity(client).role_qid("r").role_session_name("s").web_identity_token("t").send());
    ASSERT_FALSE(result);
    EXPECT_EQ(service.received().size(), 1u);
}

// IDPCommunicationError at 400 is retried for this operation too, reaching the scripted success on
// the second request.
TEST(AssumeRoleCall, IdpCommunicationErrorIsRetriedForWebIdentity) {
    FakeTokenService service;
    service.script({Reply{400, {}, test::error_document("IDPCommunicationError", "idp down")},
                    Reply{200, {}, test::success_document("AssumeRoleWithWebIdentity", ISSUED)}});
    RunLoop loop;
    const Client client = client_of(service, std::nullopt, /*max_attempts=*/3);
    auto result = loop.run(
        assume_role_with_web_identity(client).role_qid("r").role_session_name("s").web_identity_token("t").send());
    ASSERT_TRUE(result) << display_string(result.error());
    EXPECT_EQ(service.received().size(), 2u);
}

/** Sets an environment variable for the scope and restores the earlier state. */
class ScopedEnv final {
public:
    // The old value is copied into a string before setenv, since the pointer getenv returned may
    // not stay valid once the variable changes.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value, 1);
    }
    // Restores the saved value, or removes the variable if it was unset before.
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the test passes string
    // literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(AssumeRoleCall, BodiesAndCredentialsNeverReachTheLog) {
    // Even with every opt-in to logging bodies, no level of the log sees a request body or a secret.
    const ScopedEnv signable("LOG_SIGNABLE_BODY", "true");
    const ScopedEnv sensitive("LOG_SENSITIVE_BODIES", "true");
    // Installed after the environment is set, so both calls run with every logging opt-in active
    // and all their output captured until the test ends.
    auto capture = std::make_shared<qel_wrenfold_types::tracing::CaptureSubscriber>();
    const qel_wrenfold_types::tracing::ScopedSubscriber installed(capture);

    FakeTokenService service;
    service.accept("QIDBASE0001", "base-secret-never-logged");
    service.script({Reply{200, {}, test::success_document("AssumeRole", ISSUED)},
                    Reply{200, {}, test::success_document("AssumeRoleWithWebIdentity", ISSUED)}});
    RunLoop loop;
    const Client signing =
        client_of(service, Credentials::from_keys("QIDBASE0001", "base-secret-never-logged", std::nullopt));
    auto first = loop.run(assume_role(signing).role_qid("r").role_session_name("session-name-in-body").send());
    ASSERT_TRUE(first) << display_string(first.error());
    auto second = loop.run(assume_role_with_web_identity(client_of(service, std::nullopt))
                               .role_qid("r")
                               .role_session_name("s")
                               .web_identity_token("web-identity-token-never-logged")
                               .send());
    ASSERT_TRUE(second) << display_string(second.error());

    const std::string logged = capture->all_text();
    // Checks that the capture saw trace-level output, so the absence checks below cannot pass
    // merely because nothing was logged.
    ASSERT_NE(logged.find("transmitting request"), std::string::npos);  // the log did run at trace level
    // The session name appears only in the request body, so finding it would mean a body was
    // logged. The others are the client secret, the web token and the issued credentials.
    for (const std::string& secret :
         {std::string("base-secret-never-logged"), std::string("web-identity-token-never-logged"),
          std::string("session-name-in-body"), ISSUED.secret_access_key, ISSUED.session_token}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace qel_sdk_tokenry
