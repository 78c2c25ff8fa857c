#include "credentials.h"

#include <gtest/gtest.h>

namespace varnhold::credentials {
namespace {

constexpr std::string_view k_record =
    R"({"Version":1,"AccessKeyId":"AKIDEXAMPLE","SecretAccessKey":"s3cr3t/Key+","SessionToken":"tok\"en",)"
    R"("Expiration":"2024-05-01T08:00:00Z","AccessToken":"","IdToken":"id.token"})";

TEST(CredentialProcessOutput, RoundTripsTheCompactForm) {
    auto record = CredentialProcessOutput::from_json(k_record);
    ASSERT_TRUE(record.has_value()) << record.error().message;
    EXPECT_EQ(record->version, 1);
    EXPECT_EQ(record->access_key_id, "AKIDEXAMPLE");
    EXPECT_EQ(record->secret_access_key.expose(), "s3cr3t/Key+");
    EXPECT_EQ(record->session_token.expose(), "tok\"en");
    EXPECT_EQ(record->access_token.expose(), "");
    EXPECT_EQ(record->to_json().expose(), k_record);
}

TEST(CredentialProcessOutput, WritesAllSevenKeysWithUtcExpiration) {
    CredentialProcessOutput record;
    record.access_key_id = "AK";
    record.secret_access_key = utils::SecretString("SK");
    record.expiration = *utils::parse_rfc3339("2024-05-01T10:00:00.5+02:00");
    EXPECT_EQ(record.to_json().expose(), R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","SessionToken":"",)"
                                         R"("Expiration":"2024-05-01T08:00:00.500Z","AccessToken":"","IdToken":""})");
}

TEST(CredentialProcessOutput, ReadingRules) {
    struct Case {
        std::string input;
        const char* reason;  // nullptr: accepted
    };
    const std::string tail = R"("AccessToken":"a","IdToken":"i"})";
    const std::string head = R"({"Version":1,"AccessKeyId":"k","SecretAccessKey":"s","SessionToken":"t",)";
    const Case cases[] = {
        {head + R"("Expiration":"2024-05-01T10:00:00+02:00",)" + tail, nullptr},
        {head + R"("Expiration":"2024-05-01T10:00:00Z","extra":[1,{"x":null}],"version":"ignored",)" + tail, nullptr},
        {std::string(k_record) + " \n", nullptr},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `Version` at line 1 column 2"},
        {R"({"version":1})", "missing field `Version` at line 1 column 13"},
        {R"({"Version":1,"Version":1})", "duplicate field `Version` at line 1 column 22"},
        {R"({"Version":256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
        {head + R"("Expiration":"tomorrow",)" + tail, "premature end of input at line 1 column 95"},
        {head + R"("Expiration":"2024-05-01X10:00:00Z",)" + tail,
         "input contains invalid characters at line 1 column 107"},
        {head + R"("Expiration":17,)" + tail,
         "invalid type: integer `17`, expected a formatted date and time string or a unix timestamp at line 1 column "
         "87"},
        {std::string(k_record) + "x", "trailing characters at line 1 column 173"},
        {"[1]", "invalid length 1, expected struct CredentialProcessOutput with 7 elements at line 1 column 3"},
        {"null", "invalid type: null, expected struct CredentialProcessOutput at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = CredentialProcessOutput::from_json(c.input);
        if (c.reason == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.input << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value()) << c.input;
            EXPECT_EQ(r.error().message, c.reason) << c.input;
        }
    }
}

TEST(CredentialProcessOutput, FilePathUsesTheNameUnchanged) {
    EXPECT_EQ(credentials_file_path("/c", "dev"), "/c/credentials_dev.json");
    EXPECT_EQ(credentials_file_path("/c", ""), "/c/credentials_.json");
}

}  // namespace
}  // namespace varnhold::credentials
