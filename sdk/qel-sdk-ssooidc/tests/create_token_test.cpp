// CreateToken piece by piece: the JSON body and headers an input becomes, the success document
// read into the output, and every shape of error answer read into the operation's error with its
// display text, members and reason.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_sdk_ssooidc/operation/create_token.h"
#include "qel_sdk_tokenry/protocol/query.h"
#include "qel_sdk_tokenry_test/fake_sso_services.h"
#include "qel_wrenfold_types/fmt.h"
#include "varnhold_test/freed_blocks.h"

namespace qel_sdk_ssooidc::operation::create_token {
namespace {

using qel_wrenfold_types::fmt::debug_string;
using qel_wrenfold_types::fmt::display_string;
using qel_wrenfold_types::http::Headers;

// The same four members the token provider's refresh sets; the two secrets are emplaced into their
// optional slots.
CreateTokenInput refresh_input() {
    CreateTokenInput input;
    input.client_id = "client-1";
    input.client_secret.emplace("secret-1");
    input.grant_type = "refresh_token";
    input.refresh_token.emplace("refresh-1");
    return input;
}

struct BodyCase {
    const char* name;
    CreateTokenInput input;
    std::string body;
};

// Gives the test framework the case name instead of a byte dump of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

std::vector<BodyCase> body_cases() {
    std::vector<BodyCase> cases;
    // With nothing set, no member is written and the body is just the braces.
    cases.push_back({"nothing set", CreateTokenInput{}, "{}"});
    {
        CreateTokenInput input;
        input.grant_type = "refresh_token";
        cases.push_back({"grant only", std::move(input), R"({"grantType":"refresh_token"})"});
    }
    cases.push_back(
        {"refresh flow", refresh_input(),
         R"({"clientId":"client-1","clientSecret":"secret-1","grantType":"refresh_token","refreshToken":"refresh-1"})"});
    {
        CreateTokenInput input = refresh_input();
        input.device_code = "dc";
        input.code = "c";
        input.scope = std::vector<std::string>{"openid", "sso:account:access"};
        input.redirect_uri = "http://127.0.0.1/cb";
        input.code_verifier.emplace("v");
        // Every key is present, in alphabetical order, with scope last as an array.
        cases.push_back(
            {"every member, by name", std::move(input),
             R"({"clientId":"client-1","clientSecret":"secret-1","code":"c","codeVerifier":"v","deviceCode":"dc","grantType":"refresh_token","redirectUri":"http://127.0.0.1/cb","refreshToken":"refresh-1","scope":["openid","sso:account:access"]})"});
    }
    {
        CreateTokenInput input;
        input.scope = std::vector<std::string>{};
        input.client_id = "";
        // A set empty list and a set empty text are both written, unlike unset members.
        cases.push_back({"empty list and empty text kept", std::move(input), R"({"clientId":"","scope":[]})"});
    }
    {
        CreateTokenInput input;
        input.client_id = "q\"b\\n\nt\tc\x01/\xc3\xa9\x7f";
        cases.push_back({"escapes", std::move(input), "{\"clientId\":\"q\\\"b\\\\n\\nt\\tc\\u0001/\xc3\xa9\x7f\"}"});
    }
    return cases;
}

class BodyForm : public testing::TestWithParam<BodyCase> {};

TEST_P(BodyForm, IsWrittenWithItsHeaders) {
    const BodyCase& c = GetParam();
    // The body is checked both from the writer directly and inside the serialized request.
    EXPECT_EQ(write_create_token_body(c.input).expose(), c.body);
    const auto cfg = qel_wrenfold_types::config_bag::ConfigBag::base();
    auto request = CreateToken::serialize(c.input, cfg);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method(), "POST");
    EXPECT_EQ(request->uri().path_and_query(), "/token");
    EXPECT_EQ(request->headers().get("content-type"), "application/json");
    // The length counts the bytes of the escaped body.
    EXPECT_EQ(request->headers().get("content-length"), std::to_string(c.body.size()));
    ASSERT_TRUE(request->body().bytes());
    EXPECT_EQ(request->body().bytes()->as_text(), c.body);
}

INSTANTIATE_TEST_SUITE_P(Cases, BodyForm, testing::ValuesIn(body_cases()), qel_sdk_tokenry::test::CaseName());

TEST(BodyForm, DefaultHeadersCanBeOmitted) {
    using qel_sdk_tokenry::protocol::query::DefaultHeaderSettings;
    // Each pair omits just one header, showing the two settings act independently.
    for (const auto& [omit_length, omit_type] : {std::pair{true, false}, std::pair{false, true}}) {
        auto cfg = qel_wrenfold_types::config_bag::ConfigBag::base();
        // The settings are stored in the interceptor state, where the request builder reads them.
        cfg.interceptor_state().store_put(DefaultHeaderSettings{omit_length, omit_type});
        auto request = CreateToken::serialize(refresh_input(), cfg);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->headers().contains("content-length"), !omit_length);
        EXPECT_EQ(request->headers().contains("content-type"), !omit_type);
    }
}

TEST(Renderings, NeverShowTheSecrets) {
    CreateTokenInput input = refresh_input();
    input.client_secret.emplace("SENTINEL-client-secret");
    input.refresh_token.emplace("SENTINEL-refresh");
    input.code_verifier.emplace("SENTINEL-verifier");
    input.scope = std::vector<std::string>{"openid"};
    EXPECT_EQ(debug_string(input),
              "CreateTokenInput { client_id: Some(\"client-1\"), client_secret: \"*** Sensitive Data Redacted ***\", "
              "grant_type: Some(\"refresh_token\"), device_code: None, code: None, refresh_token: \"*** Sensitive Data "
              "Redacted ***\", scope: Some([\"openid\"]), redirect_uri: None, code_verifier: \"*** Sensitive Data "
              "Redacted ***\" }");
    // Even a default input renders client_secret as redacted.
    EXPECT_NE(debug_string(CreateTokenInput{}).find("client_secret: \"*** Sensitive Data Redacted ***\""),
              std::string::npos);

    // Read through the real reader so the rendering covers secrets that arrived from an answer.
    auto output = read_create_token_output(
        R"({"accessToken":"SENTINEL-access","refreshToken":"SENTINEL-refresh","idToken":"SENTINEL-id","tokenType":"Bearer","expiresIn":60})",
        Headers());
    ASSERT_TRUE(output);
    EXPECT_EQ(debug_string(*output),
              "CreateTokenOutput { access_token: \"*** Sensitive Data Redacted ***\", token_type: Some(\"Bearer\"), "
              "expires_in: 60, refresh_token: \"*** Sensitive Data Redacted ***\", id_token: \"*** Sensitive Data "
              "Redacted ***\", _request_id: None }");
}

// The body holds the client secret, the refresh token and the code verifier: building the request,
// cloning its body for a retry and dropping both frees no block that still holds one of them.
TEST(BodyForm, SecretsAreWipedFromEveryBlockTheRequestLetsGo) {
    // Without freed-block scanning the check cannot run, so the test is skipped rather than
    // passed.
    if (!varnhold_test::freed_blocks::available()) GTEST_SKIP() << "the allocator is the sanitizer's";
    CreateTokenInput input = refresh_input();
    // The quote and control byte make the secret grow when escaped, testing the reserved bound on
    // the body buffer.
    input.client_secret.emplace("SENTINEL-client-secret-0123456789\"\x01 escaped");
    input.refresh_token.emplace("SENTINEL-refresh-token-0123456789");
    input.code_verifier.emplace("SENTINEL-code-verifier-0123456789");
    input.scope = std::vector<std::string>{"openid", "sso:account:access"};
    const auto cfg = qel_wrenfold_types::config_bag::ConfigBag::base();
    // Watches every block freed from here until stop for any of these prefixes.
    varnhold_test::freed_blocks::Scan scan(
        {"SENTINEL-client-secret", "SENTINEL-refresh-token", "SENTINEL-code-verifier"});
    {
        auto request = CreateToken::serialize(input, cfg);
        ASSERT_TRUE(request);
        // The clone copies the body as a retry would, adding one more block to free.
        auto clone = request->body().try_clone();
        ASSERT_TRUE(clone);
        // The escaped form in the body shows the secret really went through escaping.
        EXPECT_NE(request->body().bytes()->as_text().find("SENTINEL-client-secret-0123456789\\\"\\u0001 escaped"),
                  std::string_view::npos);
    }
    // Stopped after the block, so the request, its clone and every temporary are already freed.
    scan.stop();
    EXPECT_FALSE(scan.found());
}

struct OutputCase {
    const char* name;
    std::string body;
    /** The error's display text, or empty for success. */
    std::string error;
    // The default expectations are a token of "a", an expiry of 0 and no refresh token.
    std::int32_t expires_in = 0;
    std::string access_token = "a";
    std::optional<std::string> refresh_token = std::nullopt;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// Builds n opening brackets then n closing ones; for example, nested(2) is "[[]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const std::vector<OutputCase> OUTPUT_CASES = {
    // Valid.
    {"access token only", R"({"accessToken":"a"})", ""},
    {"every member in any order",
     R"({"idToken":"i","expiresIn":3600,"refreshToken":"r","tokenType":"Bearer","accessToken":"a"})", "", 3600, "a",
     "r"},
    {"whole float", R"({"accessToken":"a","expiresIn":3600.0})", "", 3600},
    {"exponent", R"({"accessToken":"a","expiresIn":1e3})", "", 1000},
    {"lowest i32", R"({"accessToken":"a","expiresIn":-2147483648})", "", -2147483648},
    {"null expiry is zero", R"({"accessToken":"a","expiresIn":5,"expiresIn":null})", "", 0},
    {"second access token wins", R"({"accessToken":"first","accessToken":"a"})", ""},
    {"escaped member name", R"({"accessToke\u006e":"a"})", ""},
    {"refresh then null", R"({"accessToken":"a","refreshToken":"r","refreshToken":null})", ""},
    {"unknown members skipped", "{\"error\":\"x\",\"deep\":" + nested(512) + ",\"accessToken\":\"a\"}", ""},
    // Without an access token: refused.
    {"empty body", "", "failed to parse JSON: answer without `accessToken`"},
    {"access token null", R"({"accessToken":"a","accessToken":null})",
     "failed to parse JSON: answer without `accessToken`"},
    {"capitalised name is another member", R"({"AccessToken":"a"})",
     "failed to parse JSON: answer without `accessToken`"},
    // Malformed.
    {"fraction", R"({"accessToken":"a","expiresIn":3600.5})", "invalid number"},
    {"above i32", R"({"accessToken":"a","expiresIn":2147483648})", "invalid number"},
    {"below i32", R"({"accessToken":"a","expiresIn":-2147483649})", "invalid number"},
    {"NaN string", R"({"accessToken":"a","expiresIn":"NaN"})", "invalid number"},
    {"digits as a string", R"({"accessToken":"a","expiresIn":"3600"})",
     "Error at offset 31: failed to parse JSON: only `Infinity`, `-Infinity`, `NaN` can represent a float as a string "
     "but found `3600`"},
    {"513 nested levels", "{\"deep\":" + nested(513) + "}",
     "failed to parse JSON: exceeded max recursion depth while skipping value"},
    {"second object", R"({"accessToken":"a"}{})",
     "failed to parse JSON: found more JSON tokens after completing parsing"},
    {"array", "[]", "Error at offset 0: failed to parse JSON: expected StartObject"},
    {"number for a text", R"({"accessToken":1})", "failed to parse JSON: expected ValueString or ValueNull"},
};

class OutputReading : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputReading, ReadsOrRefuses) {
    const OutputCase& c = GetParam();
    Headers headers;
    // Both request id headers are set; every success must pick x-zorvn-requestid.
    headers.insert("x-zorv-request-id", "second-choice");
    headers.insert("x-zorvn-requestid", "first-choice");
    auto output = read_create_token_output(c.body, headers);
    // Failures are compared by their display text only.
    if (!c.error.empty()) {
        ASSERT_FALSE(output);
        EXPECT_EQ(display_string(output.error()), c.error);
        return;
    }
    ASSERT_TRUE(output) << display_string(output.error());
    EXPECT_EQ(output->access_token.expose(), c.access_token);
    EXPECT_EQ(output->expires_in, c.expires_in);
    EXPECT_EQ(output->refresh_token.has_value(), c.refresh_token.has_value());
    if (c.refresh_token && output->refresh_token) {
        EXPECT_EQ(output->refresh_token->expose(), *c.refresh_token);
    }
    EXPECT_EQ(output->_request_id, "first-choice");
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputReading, testing::ValuesIn(OUTPUT_CASES), qel_sdk_tokenry::test::CaseName());

TEST(OutputReading, StatusDecidesTheBranch) {
    // 204 with an answer is a success; 400 with a success document is an error.
    EXPECT_TRUE(CreateToken::deserialize(204, Headers(), R"({"accessToken":"a"})"));
    auto refused = CreateToken::deserialize(400, Headers(), R"({"accessToken":"a"})");
    ASSERT_FALSE(refused);
    // The error reader finds no code in a success document, so the error is unhandled.
    EXPECT_EQ(display_string(refused.error()), "unhandled error");
}

struct ErrorCase {
    const char* name;
    std::optional<std::string> error_type_header;
    std::string body;
    /** The variant's name as the error renders it. */
    std::string variant;
    std::string display;
    std::optional<std::string> code;
    /** A fragment the error's rendering holds. */
    std::string rendering = "";
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ErrorCase> ERROR_CASES = {
    {"header selects, error member read", "AuthorizationPendingException", R"({"error":"authorization_pending"})",
     "AuthorizationPendingException", "AuthorizationPendingException", "AuthorizationPendingException",
     "error: Some(\"authorization_pending\"), error_description: None, message: None"},
    {"no code without the header", std::nullopt, R"({"error":"authorization_pending"})", "Unhandled", "unhandled error",
     std::nullopt},
    {"namespaced type, message from the metadata", std::nullopt,
     R"({"__type":"com.qel#InvalidGrantException","message":"expired grant"})", "InvalidGrantException",
     "InvalidGrantException: expired grant", "InvalidGrantException"},
    {"capital Message is the kind's own", std::nullopt,
     R"({"code":"InvalidGrantException","Message":"q","message":"envelope"})", "InvalidGrantException",
     "InvalidGrantException: q", "InvalidGrantException"},
    {"code before type", std::nullopt, R"({"code":"SlowDownException","__type":"InvalidScopeException"})",
     "SlowDownException", "SlowDownException", "SlowDownException"},
    {"header over both", "ExpiredTokenException", R"({"code":"SlowDownException","__type":"InvalidScopeException"})",
     "ExpiredTokenException", "ExpiredTokenException", "ExpiredTokenException"},
    {"trailing text after colon", std::nullopt, R"({"code":"SlowDownException:http://x/y"})", "SlowDownException",
     "SlowDownException", "SlowDownException"},
    {"lower-case name", std::nullopt, R"({"code":"slowdownexception"})", "Unhandled",
     "unhandled error (slowdownexception)", "slowdownexception"},
    {"hash alone", "#", "{}", "Unhandled", "unhandled error ()", ""},
    {"known reason", std::nullopt, R"({"code":"InvalidRequestException","reason":"KMS_NotFoundException"})",
     "InvalidRequestException", "InvalidRequestException", "InvalidRequestException", "reason: Some(KmsKeyNotFound)"},
    {"unknown reason kept", std::nullopt, R"({"code":"InvalidRequestException","reason":"kms_notfoundexception"})",
     "InvalidRequestException", "InvalidRequestException", "InvalidRequestException",
     "reason: Some(Unknown(UnknownVariantValue(\"kms_notfoundexception\")))"},
    {"another kind's reason is unknown", std::nullopt,
     R"({"code":"InvalidRequestException","reason":"KMS_AccessDeniedException"})", "InvalidRequestException",
     "InvalidRequestException", "InvalidRequestException",
     "reason: Some(Unknown(UnknownVariantValue(\"KMS_AccessDeniedException\")))"},
    {"access denied reason", std::nullopt,
     R"({"code":"AccessDeniedException","reason":"KMS_AccessDeniedException","error":"e","error_description":"d"})",
     "AccessDeniedException", "AccessDeniedException", "AccessDeniedException",
     "error: Some(\"e\"), reason: Some(KmsAccessDenied), error_description: Some(\"d\")"},
    {"null reason", std::nullopt, R"({"code":"AccessDeniedException","reason":null})", "AccessDeniedException",
     "AccessDeniedException", "AccessDeniedException", "reason: None"},
    {"second error member wins", "InvalidClientException", R"({"error":"a","error":"b"})", "InvalidClientException",
     "InvalidClientException", "InvalidClientException", "error: Some(\"b\")"},
    {"escaped member name matches", "InvalidClientException", R"({"e\u0072ror":"x"})", "InvalidClientException",
     "InvalidClientException", "InvalidClientException", "error: Some(\"x\")"},
    {"unknown code keeps its metadata", std::nullopt, R"({"code":"ThrottlingException","message":"m"})", "Unhandled",
     "unhandled error (ThrottlingException)", "ThrottlingException"},
    // Unreadable: unhandled with empty metadata.
    {"html page", std::nullopt, "<html/>", "Unhandled", "unhandled error", std::nullopt},
    {"array with a header", "InvalidScopeException", "[]", "Unhandled", "unhandled error", std::nullopt},
    {"second object", std::nullopt, R"({"code":"InvalidScopeException"}{})", "Unhandled", "unhandled error",
     std::nullopt},
    {"number for error", std::nullopt, R"({"code":"InvalidScopeException","error":5})", "Unhandled", "unhandled error",
     std::nullopt},
    {"empty body no header", std::nullopt, "", "Unhandled", "unhandled error", std::nullopt},
};

class ErrorReading : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorReading, DecodesIntoTheVariantWithItsDisplay) {
    const ErrorCase& c = GetParam();
    Headers headers;
    if (c.error_type_header) headers.insert("x-zorvn-errortype", *c.error_type_header);
    headers.insert("x-zorvn-requestid", "rid-3");
    const CreateTokenError error = error::read_create_token_error(headers, c.body);
    const std::string rendering = debug_string(error);
    EXPECT_EQ(rendering.substr(0, rendering.find('(')), c.variant);
    EXPECT_EQ(display_string(error), c.display);
    EXPECT_EQ(error.meta().code(), c.code);
    // The request id extra is present exactly when a code was found; unreadable bodies leave the
    // metadata empty.
    EXPECT_EQ(error.meta().extra("qel_request_id").has_value(), c.code.has_value());
    EXPECT_NE(rendering.find(c.rendering), std::string::npos) << rendering;
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorReading, testing::ValuesIn(ERROR_CASES), qel_sdk_tokenry::test::CaseName());

TEST(ErrorReading, EveryModeledKindByItsCode) {
    for (const char* name :
         {"AccessDeniedException", "AuthorizationPendingException", "ExpiredTokenException", "InternalServerException",
          "InvalidClientException", "InvalidGrantException", "InvalidRequestException", "InvalidScopeException",
          "SlowDownException", "UnauthorizedClientException", "UnsupportedGrantTypeException"}) {
        SCOPED_TRACE(name);
        Headers headers;
        headers.insert("x-zorvn-errortype", name);
        // The capital Message member supplies each kind's display text.
        const auto error = error::read_create_token_error(headers, R"({"error":"e","Message":"why"})");
        EXPECT_FALSE(error.is_unhandled());
        EXPECT_EQ(display_string(error), std::string(name) + ": why");
        // rfind from position 0 returning 0 checks that the rendering starts with this text.
        EXPECT_EQ(debug_string(error).rfind(std::string(name) + "(" + name + " { error: Some(\"e\")", 0), 0u);
    }
}

TEST(ErrorReading, SourcesAndMembers) {
    const auto grant = error::read_create_token_error(Headers(), R"({"code":"InvalidClientException","Message":"m"})");
    // as returns the modeled shape, or null for another kind.
    const auto* shape = grant.as<error::InvalidClientException>();
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->message(), "m");
    // A modeled error's source is its own shape, which itself has no source.
    EXPECT_EQ(grant.source(), shape);
    EXPECT_EQ(shape->source(), nullptr);
    EXPECT_EQ(
        debug_string(grant),
        "InvalidClientException(InvalidClientException { error: None, error_description: None, message: "
        "Some(\"m\"), meta: ErrorMetadata { code: Some(\"InvalidClientException\"), message: Some(\"m\"), extras: None "
        "} })");

    const auto reader_failed =
        error::read_create_token_error(Headers(), R"({"code":"InvalidScopeException","error":5})");
    // When the body cannot be read, the parse error becomes the source.
    EXPECT_EQ(display_string(*reader_failed.source()), "failed to parse JSON: expected ValueString or ValueNull");

    // Without a code the metadata, with its message, is the source.
    const auto no_code = error::read_create_token_error(Headers(), R"({"message":"m"})");
    EXPECT_EQ(debug_string(*no_code.source()), "ErrorMetadata { code: None, message: Some(\"m\"), extras: None }");
}

}  // namespace
}  // namespace qel_sdk_ssooidc::operation::create_token
