/*
 * Tests the JSON readers for credential documents and for process output.
 * read_credentials_document yields either an Issued set of keys or a Failure carrying the
 * service's code and message. Otherwise it returns a CredentialsDocumentError, whose kind and
 * display text are checked. read_process_output_members fills a ProcessOutputMembers structure
 * field by field and keeps values such as Expiration as unparsed strings. The cases cover
 * member-name spellings, repeated members, nesting depth and integer range.
 */
#include "qel_config/json_credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace qel_config::json_credentials {
namespace {

using Kind = CredentialsDocumentError::Kind;

// Renders an error's display text, both for comparison and for failure messages.
std::string text_of(const CredentialsDocumentError& e) { return fmt::display_string(e); }

// A complete issued document, used as the baseline spelling.
const std::string kIssued = R"({"Code":"Success","AccessKeyId":"AKID","SecretAccessKey":"SECRET",)"
                            R"("Token":"TOKEN","Expiration":"2024-05-01T10:20:30Z"})";

TEST(CredentialsDocument, IssuedWithEveryNameSpelling) {
    const std::string cases[] = {
        kIssued,
        R"({"code":"Success","accesskeyid":"AKID","secretaccesskey":"SECRET","token":"TOKEN","expiration":"2024-05-01T10:20:30Z"})",
        R"({"AccessKeyId":"AKID","SecretAccessKey":"SECRET","SessionToken":"TOKEN","ExpiresAt":"2024-05-01T10:20:30Z"})",
        R"({"AccessKeyId":"AK\u0049D","SecretAccessKey":"SECRET","Token":"TOKEN","Expiration":"2024-05-01T10:20:30Z"}  )",
    };
    for (const auto& input : cases) {
        auto doc = read_credentials_document(input);
        ASSERT_TRUE(doc) << input << ": " << text_of(doc.error());
        const auto& issued = std::get<Issued>(*doc);
        EXPECT_EQ(issued.access_key_id.view(), "AKID");
        EXPECT_EQ(issued.secret_access_key.view(), "SECRET");
        EXPECT_EQ(issued.session_token.view(), "TOKEN");
        EXPECT_FALSE(issued.account_id);
        // The Z-suffixed Expiration is read as UTC and compared as seconds since the system
        // clock's epoch.
        EXPECT_EQ(issued.expiration, std::chrono::system_clock::time_point(std::chrono::seconds(1714558830)));
    }
}

TEST(CredentialsDocument, AccountIdAndRepeatedMembersKeepTheLast) {
    // The first AccessKeyId is overwritten by the second, and the unknown Extra member is skipped
    // however deeply its value nests.
    auto doc = read_credentials_document(
        R"({"AccessKeyId":"first","AccessKeyId":"AKID","SecretAccessKey":"S","Token":"T",)"
        R"("Expiration":"2024-05-01T10:20:30Z","AccountId":"123456789012","Extra":{"a":[1,2,{"b":null}]}})");
    ASSERT_TRUE(doc) << text_of(doc.error());
    const auto& issued = std::get<Issued>(*doc);
    EXPECT_EQ(issued.access_key_id.view(), "AKID");
    ASSERT_TRUE(issued.account_id);
    EXPECT_EQ(issued.account_id->view(), "123456789012");
}

TEST(CredentialsDocument, FailureDocuments) {
    auto doc = read_credentials_document(R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"denied"})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(std::get<Failure>(*doc).code.view(), "AssumeRoleUnauthorizedAccess");
    EXPECT_EQ(std::get<Failure>(*doc).message.view(), "denied");

    // The Code value is compared with case, so "success" is not Success and the document is a
    // Failure. A missing Message becomes "no message".
    doc = read_credentials_document(R"({"Code":"success"})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(std::get<Failure>(*doc).code.view(), "success");
    EXPECT_EQ(std::get<Failure>(*doc).message.view(), "no message");
}

TEST(CredentialsDocument, ErrorsAndTheirTexts) {
    struct Case {
        std::string input;
        Kind kind;
        std::string text;  // whole display text, or its prefix when it ends in "*"
    };
    // Arrays nested 512 and 513 deep test the skipping depth limit from either side.
    const std::string depth512 = std::string(512, '[') + std::string(512, ']');
    const std::string depth513 = std::string(513, '[') + std::string(513, ']');
    // When both AccessKeyId and Token are absent, AccessKeyId is reported, and a member of the
    // wrong type counts as missing. An Expiration with a numeric offset is refused, and JSON after
    // the object is Other. A missing comma or a cut-off document is a JsonError.
    const Case cases[] = {
        {"", Kind::JsonError, "invalid JSON in response: expected a JSON document starting with `{`"},
        {"[]", Kind::JsonError, "invalid JSON in response: expected a JSON document starting with `{`"},
        {R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"2024-05-01T10:20:30Z"})", Kind::MissingField,
         "Expected field `Token` in response but it was missing"},
        {R"({"SecretAccessKey":"S","Expiration":"2024-05-01T10:20:30Z"})", Kind::MissingField,
         "Expected field `AccessKeyId` in response but it was missing"},
        {R"({"AccessKeyId":5,"SecretAccessKey":"S","Token":"T","Expiration":"2024-05-01T10:20:30Z"})",
         Kind::MissingField, "Expected field `AccessKeyId` in response but it was missing"},
        {R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2024-05-01T10:20:30+01:00"})",
         Kind::InvalidField, "Invalid field in response: `Expiration`. *"},
        {R"({"Code":"Success"} 1)", Kind::Other, "found more JSON tokens after completing parsing"},
        {R"({"Code":"Success"}{})", Kind::Other, "found more JSON tokens after completing parsing"},
        {R"({"Code":"A" "Message":"B"})", Kind::JsonError, "invalid JSON in response: *"},
        {R"({"Code":)", Kind::JsonError, "invalid JSON in response: *"},
        {R"({"Deep":)" + depth513 + "}", Kind::JsonError,
         "invalid JSON in response: exceeded max recursion depth while skipping value"},
    };
    for (const auto& c : cases) {
        auto doc = read_credentials_document(c.input);
        ASSERT_FALSE(doc) << c.input;
        EXPECT_EQ(doc.error().kind(), c.kind) << c.input;
        const std::string text = text_of(doc.error());
        // A trailing "*" in the expected text means only the part before it must match.
        if (!c.text.empty() && c.text.back() == '*') {
            EXPECT_EQ(text.substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1)) << c.input;
        } else {
            EXPECT_EQ(text, c.text) << c.input;
        }
    }
    // 512 levels are skipped: the document then only lacks its members.
    auto deep = read_credentials_document(R"({"Deep":)" + depth512 + "}");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), Kind::MissingField);
}

TEST(ProcessOutput, VersionNumbers) {
    struct Case {
        std::string version;
        std::optional<std::int32_t> expected;
        std::string error;
    };
    // Version must be an integer within 32-bit signed range, so 1.0 is accepted as 1 while 1.5 is
    // not. A quoted version is ignored rather than refused, which leaves version empty.
    const Case cases[] = {
        {"1", 1, ""},
        {"1.0", 1, ""},
        {"-2147483648", -2147483648, ""},
        {"2147483647", 2147483647, ""},
        {"1.5", std::nullopt,
         "Invalid field in response: `Version`. cannot convert floating point number 1.5 into an integer"},
        {"2147483648", std::nullopt, "Invalid field in response: `Version`. integer too large"},
        {"-2147483649", std::nullopt, "Invalid field in response: `Version`. integer too large"},
        {"\"1\"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        ProcessOutputMembers members;
        auto read = read_process_output_members(R"({"Version":)" + c.version + "}", members);
        if (!c.error.empty()) {
            ASSERT_FALSE(read) << c.version;
            EXPECT_EQ(text_of(read.error()), c.error);
            continue;
        }
        ASSERT_TRUE(read) << c.version;
        EXPECT_EQ(members.version, c.expected) << c.version;
    }
}

TEST(ProcessOutput, MembersAndNamesItDoesNotTake) {
    ProcessOutputMembers members;
    // VERSION and accesskeyid show that these names match regardless of case. The Expiration
    // string keeps its offset because it is stored unparsed. The ExpiresAt value is not taken as
    // the expiration here.
    auto read = read_process_output_members(
        R"({"VERSION":1,"accesskeyid":"A","SecretAccessKey":"S","Token":"T","ExpiresAt":"x",)"
        R"("SessionToken":"ST","Expiration":"2024-05-01T10:20:30+02:00","AccountId":"42"})",
        members);
    ASSERT_TRUE(read) << text_of(read.error());
    EXPECT_EQ(members.version, 1);
    EXPECT_EQ(members.access_key_id->view(), "A");
    EXPECT_EQ(members.session_token->view(), "ST");
    EXPECT_EQ(members.expiration->view(), "2024-05-01T10:20:30+02:00");
    EXPECT_EQ(members.account_id->view(), "42");
}

TEST(CredentialsDocumentError, Renderings) {
    EXPECT_EQ(fmt::debug_string(CredentialsDocumentError::missing_field("Token")), "MissingField(\"Token\")");
    EXPECT_EQ(fmt::debug_string(CredentialsDocumentError::other("x")), "Other(\"x\")");
    // An Other error has no source.
    EXPECT_EQ(CredentialsDocumentError::other("x").source(), nullptr);
}

}  // namespace
}  // namespace qel_config::json_credentials
