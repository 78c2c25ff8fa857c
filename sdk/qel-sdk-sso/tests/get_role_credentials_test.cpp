// GetRoleCredentials piece by piece: the request an input becomes (or why it is refused), the
// success document read into the output, and every shape of error answer read into the operation's
// error with its display text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_sdk_sso/operation/get_role_credentials.h"
#include "qel_sdk_tokenry_test/fake_sso_services.h"
#include "qel_wrenfold_types/fmt.h"
#include "varnhold_test/freed_blocks.h"

namespace qel_sdk_sso::operation::get_role_credentials {
namespace {

using qel_wrenfold_types::fmt::debug_string;
using qel_wrenfold_types::fmt::display_string;
using qel_wrenfold_types::http::Headers;

// One row for ser_get_role_credentials_input; refused chooses whether expected is a path or an
// error text.
struct RequestCase {
    const char* name;
    std::optional<std::string> role_name;
    std::optional<std::string> account_id;
    std::optional<std::string> token;
    /** The request's path and query, or the error's display text. */
    std::string expected;
    bool refused = false;
};

// Only the case name is printed, so a failing case never prints its token or other values.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

const std::vector<RequestCase> REQUEST_CASES = {
    // Valid.
    {"plain", "Admin", "111122223333", "tok", "/federation/credentials?role_name=Admin&account_id=111122223333"},
    {"reserved characters encoded", "Admin Role/x", "111122223333", "tok",
     "/federation/credentials?role_name=Admin%20Role%2Fx&account_id=111122223333"},
    {"unreserved pass", "a-b.c_d~e", "1", std::nullopt, "/federation/credentials?role_name=a-b.c_d~e&account_id=1"},
    {"query syntax encoded", "a+b&c=d", "1", "tok", "/federation/credentials?role_name=a%2Bb%26c%3Dd&account_id=1"},
    {"utf-8 bytes upper-case hex", "r\xc3\xb4le", "1", "tok",
     "/federation/credentials?role_name=r%C3%B4le&account_id=1"},
    {"tab and non-ascii in token pass", "r", "1", "a\tb\xc3\xa9", "/federation/credentials?role_name=r&account_id=1"},
    {"empty token sent empty", "r", "1", "", "/federation/credentials?role_name=r&account_id=1"},
    // Invalid.
    {"role name empty, account absent", "", std::nullopt, "tok", "role_name was missing: cannot be empty or unset",
     true},
    {"role name absent", std::nullopt, "1", "tok", "role_name was missing: cannot be empty or unset", true},
    {"account empty", "r", "", "tok", "account_id was missing: cannot be empty or unset", true},
    // Hostile tokens: refused, and the error never shows them.
    {"token with line feed", "r", "1", "SENTINEL\nx-injected: 1",
     "invalid field in input: access_token (details: `*** Sensitive Data Redacted ***` cannot be used as a header "
     "value: failed to parse header value)",
     true},
    {"token with DEL", "r", "1", "SENTINEL\x7f",
     "invalid field in input: access_token (details: `*** Sensitive Data Redacted ***` cannot be used as a header "
     "value: failed to parse header value)",
     true},
    {"token not UTF-8", "r", "1", "SENTINEL\xff\xfe",
     "invalid field in input: access_token (details: `*** Sensitive Data Redacted ***` cannot be used as a header "
     "value: failed to parse header value)",
     true},
};

class RequestForm : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestForm, IsWrittenOrRefused) {
    const RequestCase& c = GetParam();
    // The token starts absent and is set only when the row has one, so a nullopt row sends no
    // header.
    GetRoleCredentialsInput input{c.role_name, c.account_id, std::nullopt};
    if (c.token) input.access_token.emplace(*c.token);
    auto request = ser_get_role_credentials_input(input);
    if (c.refused) {
        ASSERT_FALSE(request);
        EXPECT_EQ(display_string(request.error().get()), c.expected);
        // The error's debug rendering must not contain the hostile token either.
        EXPECT_EQ(debug_string(request.error().get()).find("SENTINEL"), std::string::npos);
        return;
    }
    ASSERT_TRUE(request) << display_string(request.error().get());
    EXPECT_EQ(request->method(), "GET");
    EXPECT_EQ(request->uri().path_and_query(), c.expected);
    // Comparing with the row's optional also checks that no header exists when the row has no
    // token.
    EXPECT_EQ(request->headers().get(BEARER_TOKEN_HEADER), c.token);
    EXPECT_FALSE(request->headers().contains("content-type"));
    EXPECT_FALSE(request->headers().contains("content-length"));
    EXPECT_FALSE(request->headers().contains("authorization"));
    // The body exists as bytes, and they are empty.
    ASSERT_TRUE(request->body().bytes());
    EXPECT_TRUE(request->body().bytes()->as_text().empty());
}

// CaseName names each instance after the row's name.
INSTANTIATE_TEST_SUITE_P(Cases, RequestForm, testing::ValuesIn(REQUEST_CASES), qel_sdk_tokenry::test::CaseName());

// The bearer token's header value is wiped from every block the request lets go of: the request, a
// clone for a retry, and copies of its header map.
TEST(RequestForm, TheTokenIsWipedFromEveryBlockTheRequestLetsGo) {
    // Freed blocks can be scanned only when available reports so; otherwise nothing could be
    // observed.
    if (!varnhold_test::freed_blocks::available()) GTEST_SKIP() << "the allocator is the sanitizer's";
    GetRoleCredentialsInput input{"role", "123456789012", std::nullopt};
    input.access_token.emplace("SENTINEL-portal-bearer-token-0123456789");
    // The scan starts before the request exists and watches freed blocks for the token's prefix.
    varnhold_test::freed_blocks::Scan scan({"SENTINEL-portal-bearer-token"});
    {
        auto request = ser_get_role_credentials_input(input);
        ASSERT_TRUE(request);
        // try_clone makes the copy a retry would use.
        auto clone = request->try_clone();
        ASSERT_TRUE(clone);
        EXPECT_EQ(clone->headers().get(BEARER_TOKEN_HEADER), input.access_token->expose());
        // Copy construction and then copy assignment both run, and the assignment lets go of the
        // first copy's storage.
        Headers copy = request->headers();
        copy = clone->headers();
    }
    // By now the request, the clone and the copy are all destroyed; found reports whether any
    // freed block still held the prefix.
    scan.stop();
    EXPECT_FALSE(scan.found());
}

TEST(Renderings, NeverShowTheTokenOrTheCredentials) {
    GetRoleCredentialsInput input{"r", "1", qel_wrenfold_types::secret::SecretString("SENTINEL-token")};
    EXPECT_EQ(debug_string(input),
              "GetRoleCredentialsInput { role_name: Some(\"r\"), account_id: Some(\"1\"), access_token: \"*** "
              "Sensitive Data Redacted ***\" }");
    // Even without a token the field prints the redacted text.
    input.access_token.reset();
    EXPECT_NE(debug_string(input).find("access_token: \"*** Sensitive Data Redacted ***\""), std::string::npos);

    auto output = de_get_role_credentials_output(
        R"({"roleCredentials":{"accessKeyId":"QID1","secretAccessKey":"SENTINEL-secret","sessionToken":"SENTINEL-session","expiration":1}})",
        Headers());
    ASSERT_TRUE(output);
    EXPECT_EQ(debug_string(*output),
              "GetRoleCredentialsOutput { role_credentials: \"*** Sensitive Data Redacted ***\", _request_id: None }");
}

// A row for de_get_role_credentials_output; the defaults are what CREDS with expiration 1 reads
// to.
struct OutputCase {
    const char* name;
    std::string body;
    /** The error's display text, or empty for success. */
    std::string error;
    std::string access_key_id = "QID1";
    std::int64_t expiration = 1;
};

// levels opening brackets then as many closing ones: nested(2) is "[[]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The three text members without expiration; each row appends its own expiration or leaves it out.
const std::string CREDS = R"("accessKeyId":"QID1","secretAccessKey":"s","sessionToken":"t")";

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

const std::vector<OutputCase> OUTPUT_CASES = {
    // Valid.
    {"all members", "{\"roleCredentials\":{" + CREDS + ",\"expiration\":1}}", ""},
    {"whole float expiration", "{\"roleCredentials\":{" + CREDS + ",\"expiration\":1.0e12}}", "", "QID1",
     1000000000000},
    {"second member wins",
     "{\"roleCredentials\":{\"accessKeyId\":\"QID0\",\"secretAccessKey\":\"s\",\"sessionToken\":\"t\","
     "\"expiration\":5},\"roleCredentials\":{" +
         CREDS + ",\"expiration\":1}}",
     ""},
    {"unknown members skipped",
     "{\"x\":{\"a\":[1,{\"b\":null}]},\"roleCredentials\":{\"y\":[[]]," + CREDS + ",\"expiration\":1},\"z\":true}", ""},
    {"escaped member name", "{\"role\\u0043redentials\":{" + CREDS + ",\"expiration\":1}}", ""},
    {"512 nested levels skipped", "{\"deep\":" + nested(512) + ",\"roleCredentials\":{" + CREDS + ",\"expiration\":1}}",
     ""},
    // Credentials missing or incomplete: refused rather than handed on.
    {"empty body", "", "failed to parse JSON: answer without `roleCredentials`"},
    {"empty object", "{}", "failed to parse JSON: answer without `roleCredentials`"},
    {"null credentials", R"({"roleCredentials":null})", "failed to parse JSON: answer without `roleCredentials`"},
    {"empty credentials", R"({"roleCredentials":{}})", "failed to parse JSON: `roleCredentials` without `accessKeyId`"},
    {"null secret",
     R"({"roleCredentials":{"accessKeyId":"a","secretAccessKey":null,"sessionToken":"t","expiration":1}})",
     "failed to parse JSON: `roleCredentials` without `secretAccessKey`"},
    {"no session token", R"({"roleCredentials":{"accessKeyId":"a","secretAccessKey":"s","expiration":1}})",
     "failed to parse JSON: `roleCredentials` without `sessionToken`"},
    {"no expiration", "{\"roleCredentials\":{" + CREDS + "}}",
     "failed to parse JSON: `roleCredentials` without `expiration`"},
    // Malformed.
    {"fractional expiration", "{\"roleCredentials\":{" + CREDS + ",\"expiration\":1.5}}", "invalid number"},
    {"expiration beyond i64", "{\"roleCredentials\":{" + CREDS + ",\"expiration\":18446744073709551615}}",
     "invalid number"},
    {"number for a text", R"({"roleCredentials":{"accessKeyId":5}})",
     "failed to parse JSON: expected ValueString or ValueNull"},
    {"string for the object", R"({"roleCredentials":"x"})", "failed to parse JSON: expected start object or null"},
    {"array body", "[]", "Error at offset 0: failed to parse JSON: expected StartObject"},
    {"513 nested levels", "{\"deep\":" + nested(513) + "}",
     "failed to parse JSON: exceeded max recursion depth while skipping value"},
    {"second value", "{\"roleCredentials\":{" + CREDS + ",\"expiration\":1}}{}",
     "failed to parse JSON: found more JSON tokens after completing parsing"},
    {"stray text", "{\"roleCredentials\":{" + CREDS + ",\"expiration\":1}} x",
     "failed to parse JSON: found more JSON tokens after completing parsing"},
    {"ends inside object", "{\"roleCredentials\":{" + CREDS, "Error at offset 81: unexpected end of stream"},
};

class OutputReading : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputReading, ReadsOrRefuses) {
    const OutputCase& c = GetParam();
    Headers headers;
    // This header supplies the request id that every success row expects.
    headers.insert("x-zorv-request-id", "second-choice");
    auto output = de_get_role_credentials_output(c.body, headers);
    if (!c.error.empty()) {
        ASSERT_FALSE(output);
        EXPECT_EQ(display_string(output.error()), c.error);
        return;
    }
    ASSERT_TRUE(output) << display_string(output.error());
    EXPECT_EQ(output->role_credentials.access_key_id, c.access_key_id);
    EXPECT_EQ(output->role_credentials.secret_access_key.expose(), "s");
    EXPECT_EQ(output->role_credentials.session_token.expose(), "t");
    EXPECT_EQ(output->role_credentials.expiration, c.expiration);
    EXPECT_EQ(output->_request_id, "second-choice");
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputReading, testing::ValuesIn(OUTPUT_CASES), qel_sdk_tokenry::test::CaseName());

// With both request id headers set, x-zorvn-requestid wins.
TEST(OutputReading, FirstRequestIdHeaderWins) {
    Headers headers;
    headers.insert("x-zorv-request-id", "second-choice");
    headers.insert("x-zorvn-requestid", "first-choice");
    auto output = de_get_role_credentials_output("{\"roleCredentials\":{" + CREDS + ",\"expiration\":1}}", headers);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->_request_id, "first-choice");
}

TEST(OutputReading, ErrorStatusTakesTheErrorBranchWhateverTheBody) {
    // A 403 with a valid credentials body still fails, as unhandled since the body has no code.
    auto result =
        GetRoleCredentials::deserialize(403, Headers(), "{\"roleCredentials\":{" + CREDS + ",\"expiration\":1}}");
    ASSERT_FALSE(result);
    EXPECT_EQ(display_string(result.error()), "unhandled error");

    // A 200 without roleCredentials becomes an unhandled error with no code.
    auto unreadable = GetRoleCredentials::deserialize(200, Headers(), "{}");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is_unhandled());
    EXPECT_FALSE(unreadable.error().code());
}

// One variant per modeled error kind, plus Unhandled for everything else.
enum class Variant { InvalidRequest, ResourceNotFound, TooManyRequests, Unauthorized, Unhandled };

struct ErrorCase {
    const char* name;
    // When set, sent as x-zorvn-errortype.
    std::optional<std::string> error_type_header;
    std::string body;
    Variant variant;
    std::string display;
    /** The metadata's code and message. */
    std::optional<std::string> code;
    std::optional<std::string> meta_message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ErrorCase> ERROR_CASES = {
    {"header wins and is trimmed", "UnauthorizedException:http://internal.example/",
     R"({"code":"InvalidRequestException","message":"no session"})", Variant::Unauthorized,
     "UnauthorizedException: no session", "UnauthorizedException", "no session"},
    {"namespaced type", std::nullopt, R"({"__type":"com.qel.sso#ResourceNotFoundException","message":"no role"})",
     Variant::ResourceNotFound, "ResourceNotFoundException: no role", "ResourceNotFoundException", "no role"},
    {"code before type", std::nullopt, R"({"__type":"UnauthorizedException","code":"InvalidRequestException"})",
     Variant::InvalidRequest, "InvalidRequestException", "InvalidRequestException", std::nullopt},
    {"capital Message comes from the metadata", std::nullopt,
     R"({"code":"UnauthorizedException","Message":"from metadata"})", Variant::Unauthorized,
     "UnauthorizedException: from metadata", "UnauthorizedException", "from metadata"},
    {"errorMessage comes from the metadata", std::nullopt,
     R"({"code":"UnauthorizedException","errorMessage":"from metadata"})", Variant::Unauthorized,
     "UnauthorizedException: from metadata", "UnauthorizedException", "from metadata"},
    {"null message falls back", std::nullopt, R"({"code":"UnauthorizedException","message":null,"Message":"fallback"})",
     Variant::Unauthorized, "UnauthorizedException: fallback", "UnauthorizedException", "fallback"},
    {"record keeps its own message", std::nullopt,
     R"({"code":"InvalidRequestException","message":"own","errorMessage":"later"})", Variant::InvalidRequest,
     "InvalidRequestException: own", "InvalidRequestException", "later"},
    {"empty body with header", "TooManyRequestsException", "", Variant::TooManyRequests, "TooManyRequestsException",
     "TooManyRequestsException", std::nullopt},
    {"escaped message decoded", std::nullopt, R"({"code":"UnauthorizedException","message":"a\"b\u00e9"})",
     Variant::Unauthorized, "UnauthorizedException: a\"b\xc3\xa9", "UnauthorizedException", "a\"b\xc3\xa9"},
    {"non-string code skipped", std::nullopt, R"({"code":5,"__type":"UnauthorizedException"})", Variant::Unauthorized,
     "UnauthorizedException", "UnauthorizedException", std::nullopt},
    // Unhandled.
    {"array body with header", "TooManyRequestsException", "[1]", Variant::Unhandled, "unhandled error", std::nullopt,
     std::nullopt},
    {"no code", std::nullopt, R"({"message":"who knows"})", Variant::Unhandled, "unhandled error", std::nullopt,
     std::nullopt},
    {"unknown code", std::nullopt, R"({"code":"ServiceFault","message":"m"})", Variant::Unhandled,
     "unhandled error (ServiceFault)", "ServiceFault", "m"},
    {"lower-case name", std::nullopt, R"({"code":"invalidrequestexception"})", Variant::Unhandled,
     "unhandled error (invalidrequestexception)", "invalidrequestexception", std::nullopt},
    {"code of only a hash", "#", "", Variant::Unhandled, "unhandled error ()", "", std::nullopt},
    {"code of only a colon", ":", "", Variant::Unhandled, "unhandled error ()", "", std::nullopt},
    {"escaped name is another name", std::nullopt, R"({"c\u006fde":"UnauthorizedException"})", Variant::Unhandled,
     "unhandled error", std::nullopt, std::nullopt},
    {"html body", std::nullopt, "<html>busy</html>", Variant::Unhandled, "unhandled error", std::nullopt, std::nullopt},
    {"second document", std::nullopt, R"({"code":"UnauthorizedException"}{})", Variant::Unhandled, "unhandled error",
     std::nullopt, std::nullopt},
    {"record reader refuses a number", std::nullopt, R"({"code":"UnauthorizedException","message":5})",
     Variant::Unhandled, "unhandled error", std::nullopt, std::nullopt},
    {"skip of 513 levels fails", std::nullopt, "{\"code\":\"UnauthorizedException\",\"d\":" + nested(513) + "}",
     Variant::Unhandled, "unhandled error", std::nullopt, std::nullopt},
    {"skip of 512 levels passes", std::nullopt, "{\"code\":\"UnauthorizedException\",\"d\":" + nested(512) + "}",
     Variant::Unauthorized, "UnauthorizedException", "UnauthorizedException", std::nullopt},
};

// Tries each modeled kind in turn and falls back to Unhandled.
Variant variant_of(const GetRoleCredentialsError& error) {
    if (error.as<error::InvalidRequestException>()) return Variant::InvalidRequest;
    if (error.as<error::ResourceNotFoundException>()) return Variant::ResourceNotFound;
    if (error.as<error::TooManyRequestsException>()) return Variant::TooManyRequests;
    if (error.as<error::UnauthorizedException>()) return Variant::Unauthorized;
    return Variant::Unhandled;
}

class ErrorReading : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorReading, DecodesIntoTheVariantWithItsDisplay) {
    const ErrorCase& c = GetParam();
    Headers headers;
    // The request id header is always set; the error type header only when the row has one.
    if (c.error_type_header) headers.insert("x-zorvn-errortype", *c.error_type_header);
    headers.insert("x-zorvn-requestid", "rid-7");
    const GetRoleCredentialsError error = de_get_role_credentials_error(headers, c.body);
    EXPECT_EQ(variant_of(error), c.variant);
    EXPECT_EQ(display_string(error), c.display);
    EXPECT_EQ(error.meta().code(), c.code);
    EXPECT_EQ(error.meta().message(), c.meta_message);
    // The request id travels in the metadata whenever a code was read.
    EXPECT_EQ(error.meta().extra("qel_request_id").has_value(), c.code.has_value());
    // Every outcome, modeled or unhandled, keeps a source.
    ASSERT_NE(error.source(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorReading, testing::ValuesIn(ERROR_CASES), qel_sdk_tokenry::test::CaseName());

TEST(ErrorReading, RenderingsAndSources) {
    Headers headers;
    const auto modeled = de_get_role_credentials_error(headers, R"({"code":"UnauthorizedException","message":"m"})");
    EXPECT_EQ(debug_string(modeled),
              "UnauthorizedException(UnauthorizedException { message: Some(\"m\"), meta: ErrorMetadata { code: "
              "Some(\"UnauthorizedException\"), message: Some(\"m\"), extras: None } })");
    // A modeled kind is its own source, and ends the chain.
    EXPECT_EQ(modeled.source(), modeled.as<error::UnauthorizedException>());
    EXPECT_EQ(modeled.source()->source(), nullptr);

    // Without a code, the metadata with its message is reachable only as the source.
    const auto no_code = de_get_role_credentials_error(headers, R"({"message":"only here"})");
    EXPECT_EQ(debug_string(*no_code.source()),
              "ErrorMetadata { code: None, message: Some(\"only here\"), extras: None }");

    Headers typed;
    typed.insert("x-zorvn-errortype", "TooManyRequestsException");
    // With a body that is not an object, the header's kind is dropped and the parse error becomes
    // the source.
    const auto unreadable = de_get_role_credentials_error(typed, "[1]");
    EXPECT_EQ(display_string(*unreadable.source()), "Error at offset 0: failed to parse JSON: expected StartObject");
}

}  // namespace
}  // namespace qel_sdk_sso::operation::get_role_credentials
