// The token service's wire forms: request bodies byte for byte, success documents and every shape
// of error answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_sdk_tokenry/operation/assume_role.h"
#include "qel_sdk_tokenry/operation/assume_role_with_web_identity.h"
#include "qel_sdk_tokenry/protocol/query.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_sdk_tokenry::operation {
namespace {

using assume_role::AssumeRoleInput;
using assume_role_with_web_identity::AssumeRoleWithWebIdentityInput;
using qel_wrenfold_types::fmt::debug_string;
using qel_wrenfold_types::fmt::display_string;
using qel_wrenfold_types::http::Headers;
using types::PolicyDescriptorType;
using types::ProvidedContext;
using types::Tag;

TEST(QueryBody, AssumeRoleMembersInTheirOrder) {
    struct Case {
        const char* name;
        AssumeRoleInput input;
        std::string body;
    };
    // Applies `fill` to a default-constructed input, so each case sets only the members it tests.
    auto with = [](auto fill) {
        AssumeRoleInput input;
        fill(input);
        return input;
    };
    // Each body begins with Action and Version. Space becomes %20; "+", "/", "=" and "&" are
    // percent-encoded; "~", ".", "_" and "-" are left as they are. A multi-byte character is
    // encoded byte by byte, and a negative duration is written as is.
    const std::vector<Case> cases = {
        {"nothing set", {}, "Action=AssumeRole&Version=2011-06-15"},
        {"encoding", with([](AssumeRoleInput& i) { i.role_session_name = "a b+c/d=e&f~g.h_i-j"; }),
         "Action=AssumeRole&Version=2011-06-15&RoleSessionName=a%20b%2Bc%2Fd%3De%26f~g.h_i-j"},
        {"two-byte character", with([](AssumeRoleInput& i) { i.external_id = "caf\xC3\xA9"; }),
         "Action=AssumeRole&Version=2011-06-15&ExternalId=caf%C3%A9"},
        {"durations", with([](AssumeRoleInput& i) { i.duration_seconds = 3600; }),
         "Action=AssumeRole&Version=2011-06-15&DurationSeconds=3600"},
        {"negative duration", with([](AssumeRoleInput& i) { i.duration_seconds = -1; }),
         "Action=AssumeRole&Version=2011-06-15&DurationSeconds=-1"},
        {"empty list", with([](AssumeRoleInput& i) { i.tags.emplace(); }),
         "Action=AssumeRole&Version=2011-06-15&Tags="},
        {"tags", with([](AssumeRoleInput& i) {
             // Members are numbered from 1. An empty Value is still written, as
             // "Tags.member.2.Value=".
             i.tags = {Tag{"a", "1"}, Tag{"b", ""}};
         }),
         "Action=AssumeRole&Version=2011-06-15&Tags.member.1.Key=a&Tags.member.1.Value=1&Tags.member.2.Key=b&Tags."
         "member.2.Value="},
        {"text list", with([](AssumeRoleInput& i) {
             // Text lists put the value directly after the member index, with no Key or Value
             // suffix.
             i.transitive_tag_keys = {"k1", "k2"};
         }),
         "Action=AssumeRole&Version=2011-06-15&TransitiveTagKeys.member.1=k1&TransitiveTagKeys.member.2=k2"},
        {"entry without members takes its index", with([](AssumeRoleInput& i) {
             // An entry with no members writes nothing, but later entries keep their position. The
             // second descriptor therefore appears as member 2.
             i.policy_qids = {PolicyDescriptorType{}, PolicyDescriptorType{"p2"}};
         }),
         "Action=AssumeRole&Version=2011-06-15&PolicyQids.member.2.qid=p2"},
        {"lone empty entry writes nothing", with([](AssumeRoleInput& i) { i.policy_qids = {PolicyDescriptorType{}}; }),
         "Action=AssumeRole&Version=2011-06-15"},
        {"fixed member order", with([](AssumeRoleInput& i) {
             // The members are assigned out of order, but the body always follows RoleQid, Policy,
             // Tags, ExternalId, ProvidedContexts. The empty Policy is still written as "Policy=".
             i.provided_contexts = {ProvidedContext{"prov", "assert"}};
             i.external_id = "ext";
             i.tags = {Tag{"t", "v"}};
             i.policy = "";
             i.role_qid = "qid:role/r";
         }),
         "Action=AssumeRole&Version=2011-06-15&RoleQid=qid%3Arole%2Fr&Policy=&Tags.member.1.Key=t&Tags.member.1.Value="
         "v&ExternalId=ext&ProvidedContexts.member.1.ProviderQid=prov&ProvidedContexts.member.1.ContextAssertion="
         "assert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assume_role::ser_assume_role_input(c.input), c.body);
    }
}

TEST(QueryBody, WebIdentityMembersInTheirOrder) {
    // The members are again set out of order. The body places RoleQid, RoleSessionName,
    // WebIdentityToken, ProviderId, PolicyQids and DurationSeconds in that fixed order.
    AssumeRoleWithWebIdentityInput input;
    input.duration_seconds = 900;
    input.policy_qids = {PolicyDescriptorType{"p"}};
    input.web_identity_token.emplace("eyJ.a+b/c=");
    input.role_session_name = "s";
    input.role_qid = "r";
    input.provider_id = "idp";
    EXPECT_EQ(assume_role_with_web_identity::ser_assume_role_with_web_identity_input(input),
              "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleQid=r&RoleSessionName=s&WebIdentityToken=eyJ."
              "a%2Bb%2Fc%3D&ProviderId=idp&PolicyQids.member.1.qid=p&DurationSeconds=900");
    // The token is a secret: never in the rendering, set or not.
    EXPECT_EQ(debug_string(input).find("eyJ"), std::string::npos);
    // The debug rendering shows the redaction marker in place of the token.
    EXPECT_NE(debug_string(input).find("*** Sensitive Data Redacted ***"), std::string::npos);
}

TEST(QueryRequest, DefaultHeadersUnlessOmitted) {
    struct Case {
        std::optional<protocol::query::DefaultHeaderSettings> settings;
        bool type;
        bool length;
    };
    // With no settings, both headers are added. Settings of {false, true} drop only content-type,
    // and {true, true} drop both.
    const std::vector<Case> cases = {
        {std::nullopt, true, true},
        {protocol::query::DefaultHeaderSettings{false, true}, false, true},
        {protocol::query::DefaultHeaderSettings{true, true}, false, false},
    };
    for (const Case& c : cases) {
        auto bag = qel_wrenfold_types::config_bag::ConfigBag::base();
        if (c.settings) bag.store_put(*c.settings);
        auto request = protocol::query::query_request("Action=AssumeRole&Version=2011-06-15", bag);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method(), "POST");
        EXPECT_EQ(request->uri().as_string(), "/");
        EXPECT_EQ(request->headers().get("content-type").has_value(), c.type);
        EXPECT_EQ(request->headers().get("content-length").has_value(), c.length);
        if (c.length) {
            // The body "Action=AssumeRole" (17) + "&" (1) + "Version=2011-06-15" (18) is 36 bytes
            // long.
            EXPECT_EQ(request->headers().get("content-length"), "36");
        }
        if (c.type) {
            EXPECT_EQ(request->headers().get("content-type"), "application/x-www-form-urlencoded");
        }
        // No header other than these two is added.
        EXPECT_EQ(request->headers().size(), std::size_t{c.type} + std::size_t{c.length});
    }
}

TEST(EndpointParams, TakenFromTheBagNewestFirst) {
    namespace endpoint_config = qel_types::endpoint_config;
    auto bag = qel_wrenfold_types::config_bag::ConfigBag::base();
    // The older layer sets dual stack and a region. The newer layer sets FIPS and unsets both of
    // the older values, and the newer unset hides them.
    qel_wrenfold_types::config_bag::Layer older("older");
    older.store_put(endpoint_config::UseDualStack{true});
    older.store_put(qel_types::Region{"eu-west-1"});
    bag.push_layer(std::move(older));
    qel_wrenfold_types::config_bag::Layer newer("newer");
    newer.store_put(endpoint_config::UseFips{true});
    newer.unset<endpoint_config::UseDualStack>();
    newer.unset<qel_types::Region>();
    bag.push_layer(std::move(newer));
    ASSERT_TRUE(operation_frame::store_endpoint_params<config::endpoint::Rules>(bag));
    const auto* stored = bag.load<qel_wrenfold_runtime_api::client::EndpointResolverParams>();
    ASSERT_NE(stored, nullptr);
    const auto* params = stored->get<config::endpoint::Params>();
    ASSERT_NE(params, nullptr);
    EXPECT_TRUE(params->use_fips());
    EXPECT_FALSE(params->use_dual_stack());
    EXPECT_FALSE(params->region());
    // `use_global_endpoint` was never stored, so it reads false.
    EXPECT_FALSE(params->use_global_endpoint());

    // A region that is no host label is refused with the interceptor's text.
    bag.store_put(qel_types::Region{"not a region"});
    auto refused = operation_frame::store_endpoint_params<config::endpoint::Rules>(bag);
    ASSERT_FALSE(refused);
    EXPECT_EQ(display_string(refused.error().get()), "endpoint params could not be built");
}

Headers headers_of(std::vector<std::pair<std::string, std::string>> list) {
    // Headers are inserted in list order. The request-id cases rely on both names being present.
    Headers headers;
    for (const auto& [n, v] : list) headers.insert(n, v);
    return headers;
}

constexpr std::string_view CREDENTIALS =
    "<Credentials><AccessKeyId>AKID</AccessKeyId><SecretAccessKey>SECRET</SecretAccessKey>"
    "<SessionToken>TOKEN</SessionToken><Expiration>2030-01-02T03:04:05Z</Expiration></Credentials>";

// Wraps the result members in a full success envelope: XML declaration, a comment, a namespace,
// and `ResponseMetadata` after the result.
std::string assume_role_document(std::string_view result_members) {
    return "<?xml version=\"1.0\"?><!-- c --><AssumeRoleResponse xmlns=\"x\"><AssumeRoleResult>" +
           std::string(result_members) + "</AssumeRoleResult><ResponseMetadata/></AssumeRoleResponse>";
}

TEST(SuccessDocument, ReadsEveryMember) {
    // The body exercises several rules: an unknown element with children is skipped, "&amp;" is
    // unescaped, whitespace around the Qid text is kept, and the later SourceIdentity replaces the
    // earlier one.
    const std::string body = assume_role_document(
        std::string(CREDENTIALS) +
        "<Other><Nested>x</Nested></Other><AssumedRoleUser><AssumedRoleId>a&amp;b</AssumedRoleId><Qid>\n  q\n"
        "</Qid></AssumedRoleUser><PackedPolicySize>-5</PackedPolicySize><SourceIdentity>one</SourceIdentity>"
        "<SourceIdentity>two</SourceIdentity>");
    auto output = assume_role::decode_assume_role_output(body, headers_of({{"x-zorv-request-id", "second"}}));
    ASSERT_TRUE(output) << display_string(output.error());
    ASSERT_TRUE(output->credentials);
    EXPECT_EQ(output->credentials->access_key_id, "AKID");
    EXPECT_EQ(output->credentials->secret_access_key.expose(), "SECRET");
    EXPECT_EQ(output->credentials->session_token.expose(), "TOKEN");
    // The epoch seconds of the Expiration 2030-01-02T03:04:05Z.
    EXPECT_EQ(output->credentials->expiration.secs(), 1893553445);
    EXPECT_EQ(output->assumed_role_user->assumed_role_id, "a&b");
    EXPECT_EQ(output->assumed_role_user->qid, "\n  q\n");
    EXPECT_EQ(output->packed_policy_size, -5);
    EXPECT_EQ(output->source_identity, "two");
    // Only "x-zorv-request-id" is present here, so its value becomes the request id.
    EXPECT_EQ(output->_request_id, "second");
    // The credentials never render.
    const std::string rendered = debug_string(*output);
    EXPECT_EQ(rendered.find("SECRET"), std::string::npos);
    EXPECT_EQ(rendered.find("TOKEN"), std::string::npos);
    EXPECT_EQ(rendered.find("AKID"), std::string::npos);
}

TEST(SuccessDocument, Failures) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    };
    // Parsing is strict. A leading blank in an integer, 2147483648 (one past the 32-bit signed
    // maximum) and a space instead of "T" in a timestamp are each refused.
    const std::vector<Case> cases = {
        {"empty body", "", "error parsing XML: no root element"},
        {"not UTF-8", "<a>\xff</a>", "error parsing XML"},
        {"other root", "<AssumeRoleWithWebIdentityResponse/>",
         "error parsing XML: invalid root, expected AssumeRoleResponse got StartEl"},
        {"no result", "<AssumeRoleResponse></AssumeRoleResponse>", "error parsing XML: expected AssumeRoleResult tag"},
        {"metadata first", "<AssumeRoleResponse><ResponseMetadata/><AssumeRoleResult/></AssumeRoleResponse>",
         "error parsing XML: invalid result, expected AssumeRoleResult got StartEl"},
        {"policy size with a blank", assume_role_document("<PackedPolicySize> 6</PackedPolicySize>"),
         "error parsing XML: expected (integer: `com.quelloracloud.tokenry#nonNegativeIntegerType`)"},
        {"policy size out of range", assume_role_document("<PackedPolicySize>2147483648</PackedPolicySize>"),
         "error parsing XML: expected (integer: `com.quelloracloud.tokenry#nonNegativeIntegerType`)"},
        {"expiration with a blank",
         assume_role_document("<Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey>"
                              "<SessionToken>T</SessionToken><Expiration>2030-01-02 03:04:05Z</Expiration>"
                              "</Credentials>"),
         "error parsing XML: expected (timestamp: `com.quelloracloud.tokenry#dateType`)"},
        {"child where text belongs", assume_role_document("<SourceIdentity><b/></SourceIdentity>"),
         "error parsing XML: looking for a data element, found: "},
        // Credentials that lack a member cannot be used: refused, never handed on empty or at the epoch.
        {"no session token",
         assume_role_document("<Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey>"
                              "<Expiration>2030-01-02T03:04:05Z</Expiration></Credentials>"),
         "error parsing XML: missing field"},
        {"no expiration",
         assume_role_document("<Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey>"
                              "<SessionToken>T</SessionToken></Credentials>"),
         "error parsing XML: missing field"},
        {"empty credentials", assume_role_document("<Credentials/>"), "error parsing XML: missing field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = assume_role::decode_assume_role_output(c.body, Headers{});
        ASSERT_FALSE(output);
        // The comparison uses a prefix because the error display may go on with parser detail.
        EXPECT_TRUE(display_string(output.error()).starts_with(c.error)) << display_string(output.error());
    }
}

TEST(SuccessDocument, EmptyResultAndOffsetsAndPrefixes) {
    auto empty = assume_role::decode_assume_role_output("<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>",
                                                        Headers{});
    ASSERT_TRUE(empty);
    // An empty result element yields an output with every optional member absent.
    EXPECT_FALSE(empty->credentials);
    EXPECT_FALSE(empty->_request_id);

    const std::string prefixed =
        "<t:AssumeRoleWithWebIdentityResponse xmlns:t=\"x\"><t:AssumeRoleWithWebIdentityResult><t:Credentials>"
        "<t:AccessKeyId>A</t:AccessKeyId><t:SecretAccessKey>S</t:SecretAccessKey><t:SessionToken>T</t:SessionToken>"
        "<t:Expiration>2030-01-02T05:04:05+02:00</t:Expiration></t:Credentials><t:Provider>idp</t:Provider>"
        "<t:Audience>aud</t:Audience><t:SubjectFromWebIdentityToken>sub</t:SubjectFromWebIdentityToken>"
        "</t:AssumeRoleWithWebIdentityResult></t:AssumeRoleWithWebIdentityResponse>";
    auto web = assume_role_with_web_identity::decode_assume_role_with_web_identity_output(
        prefixed, headers_of({{"x-zorvn-requestid", "first"}, {"x-zorv-request-id", "second"}}));
    ASSERT_TRUE(web) << display_string(web.error());
    // 05:04:05+02:00 is 03:04:05Z, so the offset form gives the same seconds as in
    // `ReadsEveryMember`. Namespace prefixes on the tags are ignored.
    EXPECT_EQ(web->credentials->expiration.secs(), 1893553445);
    EXPECT_EQ(web->provider, "idp");
    EXPECT_EQ(web->audience, "aud");
    EXPECT_EQ(web->subject_from_web_identity_token, "sub");
    // When both headers are present, "x-zorvn-requestid" is preferred over "x-zorv-request-id".
    EXPECT_EQ(web->_request_id, "first");
    // The subject is not secret, so it appears quoted in the debug rendering.
    EXPECT_NE(debug_string(*web).find("\"sub\""), std::string::npos);
}

std::string error_body(std::string_view error_children, std::string_view root = "ErrorResponse") {
    // The RequestId in the body is never stored. The request id in the metadata comes from the
    // header, as the "rid" check shows.
    return "<" + std::string(root) + " xmlns=\"x\"><Error><Type>Sender</Type>" + std::string(error_children) +
           "</Error><RequestId>doc</RequestId></" + std::string(root) + ">";
}

TEST(ErrorAnswer, EveryShape) {
    struct Case {
        const char* name;
        std::string body;
        std::string display;
        std::optional<std::string> code;
        std::optional<std::string> source;  // display of the unhandled error's source
    };
    // A modeled code displays as "Code: message". A lowercase `<message>` beats the envelope's
    // `<Message>`, and without any message only the exception name is shown. Code matching is case
    // sensitive. A known code under another root is a parse failure, while an unknown code stays
    // unhandled and keeps its code. The later Error wins, and an Error nested one level deeper is
    // not found.
    const std::vector<Case> cases = {
        {"known code, envelope message",
         error_body("<Code>ExpiredTokenException</Code><Message>token expired</Message>"),
         "ExpiredTokenException: token expired", "ExpiredTokenException", std::nullopt},
        {"known code, own message",
         error_body("<Code>RegionDisabledException</Code><Message>env</Message><message>own</message>"),
         "RegionDisabledException: own", "RegionDisabledException", std::nullopt},
        {"known code without any message", error_body("<Code>PackedPolicyTooLarge</Code>"),
         "PackedPolicyTooLargeException", "PackedPolicyTooLarge", std::nullopt},
        {"code in lower case", error_body("<Code>expiredtokenexception</Code>"),
         "unhandled error (expiredtokenexception)", "expiredtokenexception", "Error"},
        {"empty code", error_body("<Code></Code>"), "unhandled error ()", "", "Error"},
        {"other operation's code", error_body("<Code>IDPCommunicationError</Code><Message>m</Message>"),
         "unhandled error (IDPCommunicationError)", "IDPCommunicationError", "Error"},
        {"no code", error_body("<Message>m</Message>"), "unhandled error", std::nullopt, "Error"},
        {"empty body", "", "unhandled error", std::nullopt, "error parsing XML: no root element"},
        {"not UTF-8", "<a>\xfe</a>", "unhandled error", std::nullopt, "error parsing XML"},
        {"known code under another root", error_body("<Code>RegionDisabledException</Code>", "Oops"), "unhandled error",
         std::nullopt, "error parsing XML: expected ErrorResponse as root"},
        {"unknown code under another root", error_body("<Code>Whatever</Code>", "Oops"), "unhandled error (Whatever)",
         "Whatever", "Error"},
        {"child in Code", error_body("<Code><b/></Code>"), "unhandled error", std::nullopt,
         "error parsing XML: looking for a data element, found: "},
        {"later Error wins",
         "<ErrorResponse><Error><Code>Throttling</Code></Error><Error><Code>SlowDown</Code></Error></ErrorResponse>",
         "unhandled error (SlowDown)", "SlowDown", "Error"},
        {"Error one level deeper", "<ErrorResponse><Wrap><Error><Code>SlowDown</Code></Error></Wrap></ErrorResponse>",
         "unhandled error", std::nullopt, "Error"},
        {"prefixed",
         "<p:ErrorResponse xmlns:p=\"x\"><p:Error><p:Code>MalformedPolicyDocument</p:Code><p:Message>bad"
         "</p:Message></p:Error></p:ErrorResponse>",
         "MalformedPolicyDocumentException: bad", "MalformedPolicyDocument", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error =
            assume_role::decode_assume_role_error(400, headers_of({{"x-zorvn-requestid", "rid"}}), c.body);
        EXPECT_EQ(display_string(error), c.display);
        EXPECT_EQ(error.meta().code(), c.code);
        // The request id from the header is attached only when a code was read.
        if (c.code) {
            EXPECT_EQ(error.meta().extra("qel_request_id"), "rid");
        }
        if (c.source) {
            ASSERT_TRUE(error.is_unhandled());
            ASSERT_NE(error.source(), nullptr);
            EXPECT_TRUE(display_string(*error.source()).starts_with(*c.source)) << display_string(*error.source());
        } else {
            EXPECT_FALSE(error.is_unhandled());
        }
    }
}

TEST(ErrorAnswer, WebIdentityKinds) {
    struct Case {
        const char* code;
        std::string display;
        bool retryable;
    };
    // The IDP kinds display their type name followed by the bracketed wire code. Of these codes,
    // only IDPCommunicationError is retryable.
    const std::vector<Case> cases = {
        {"IDPCommunicationError", "IdpCommunicationErrorException [IDPCommunicationErrorException]: m", true},
        {"IDPRejectedClaim", "IdpRejectedClaimException [IDPRejectedClaimException]: m", false},
        {"InvalidIdentityToken", "InvalidIdentityTokenException: m", false},
        {"ExpiredTokenException", "ExpiredTokenException: m", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const auto body = error_body("<Code>" + std::string(c.code) + "</Code><Message>m</Message>");
        const auto error =
            assume_role_with_web_identity::decode_assume_role_with_web_identity_error(400, Headers{}, body);
        EXPECT_EQ(display_string(error), c.display);
        EXPECT_EQ(error.retryable_error_kind().has_value(), c.retryable);
        // No header was given, so no request id is attached.
        EXPECT_FALSE(error.meta().extra("qel_request_id"));
        // In AssumeRole the same codes are not modeled.
        EXPECT_EQ(assume_role::decode_assume_role_error(400, Headers{}, body).is_unhandled(),
                  std::string_view(c.code) != "ExpiredTokenException");
    }
}

}  // namespace
}  // namespace qel_sdk_tokenry::operation
