/*
 * Helpers for tests against fake sign-on services. They build canned JSON reply bodies for role
 * credentials and tokens, plus a generic object whose members are all strings. They also produce
 * an SDK configuration aimed at a loopback endpoint with fast retries, and identifier-safe case
 * names. Each JSON helper writes into a local string through the serializer. write_number appends
 * raw digits to that same buffer right after emitting the key, so it must be called in document
 * order between the other members.
 */
#include "qel_sdk_tokenry_test/fake_sso_services.h"

#include <cctype>
#include <chrono>

#include "qel_credential_types/credentials.h"
#include "qel_wrenfold_json/serialize.h"

namespace qel_sdk_tokenry::test {

namespace {

using qel_wrenfold_json::serialize::JsonObjectWriter;

/** A number member: the writer has no numbers, so the digits are appended after the key. */
void write_number(JsonObjectWriter& object, std::string& out, std::string_view key, std::int64_t value) {
    // This works only because the writer and out are one buffer: the key is written first, and the
    // digits land immediately after it.
    object.key(key);
    out += std::to_string(value);
}

}  // namespace

Reply json_reply(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    // The JSON content-type header always comes first. Extra headers are appended after it in the
    // given order, so a caller's own content-type is added alongside it rather than replacing it.
    Reply reply{status, {{"content-type", "application/json"}}, std::move(body)};
    for (auto& header : headers) reply.headers.push_back(std::move(header));
    return reply;
}

std::string role_credentials_document(const IssuedCredentials& credentials, std::int64_t expiration_ms) {
    std::string out;
    auto document = qel_wrenfold_json::serialize::JsonValueWriter(out).start_object();
    auto role = document.key("roleCredentials").start_object();
    role.key("accessKeyId").string(credentials.access_key_id);
    role.key("secretAccessKey").string(credentials.secret_access_key);
    role.key("sessionToken").string(credentials.session_token);
    write_number(role, out, "expiration", expiration_ms);
    role.finish();
    document.finish();
    return out;
}

// Each optional field is written only when set, so a test can omit any member. A token with only
// access_token set yields an object holding just accessToken.
std::string token_document(const IssuedToken& token) {
    std::string out;
    auto document = qel_wrenfold_json::serialize::JsonValueWriter(out).start_object();
    if (token.access_token) document.key("accessToken").string(*token.access_token);
    if (token.token_type) document.key("tokenType").string(*token.token_type);
    if (token.expires_in) write_number(document, out, "expiresIn", *token.expires_in);
    if (token.refresh_token) document.key("refreshToken").string(*token.refresh_token);
    if (token.id_token) document.key("idToken").string(*token.id_token);
    document.finish();
    return out;
}

std::string json_object(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out;
    auto document = qel_wrenfold_json::serialize::JsonValueWriter(out).start_object();
    for (const auto& [key, value] : members) document.key(key).string(value);
    document.finish();
    return out;
}

// Region na-east-1 and the given endpoint. endpoint_url's origin is marked as shared
// configuration. Backoff of 1 to 5 milliseconds keeps retries quick, and max_attempts bounds them.
// Static keys stand in as the credentials provider.
qel_types::SdkConfig loopback_sdk_config(const std::string& endpoint, std::uint32_t max_attempts) {
    auto sdk = qel_types::SdkConfig::builder()
                   .behavior_version(qel_wrenfold_runtime_api::client::BehaviorVersion::V2026_01_12)
                   .region(qel_types::Region{"na-east-1"})
                   .endpoint_url(endpoint)
                   .http_client(loopback_http_client());
    sdk.insert_origin("endpoint_url", qel_types::Origin::shared_config());
    qel_wrenfold_types::retry::RetryConfig retry;
    retry.max_attempts = max_attempts;
    retry.initial_backoff = std::chrono::milliseconds(1);
    retry.max_backoff = std::chrono::milliseconds(5);
    sdk.set_retry_config(retry);
    sdk.set_credentials_provider(qel_credential_types::SharedCredentialsProvider::make(
        qel_credential_types::Credentials::from_keys("QIDCLIENT", "client-secret", std::nullopt)));
    return std::move(sdk).build();
}

// Replaces every byte that is not alphanumeric with an underscore, so "fips + dual" becomes
// fips___dual. The unsigned char cast keeps isalnum defined for bytes above 127.
std::string case_name(std::string_view description) {
    std::string name;
    for (const char c : description) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

}  // namespace qel_sdk_tokenry::test
