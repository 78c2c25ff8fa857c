/*
 * Turns a token request input into a JSON POST body and reads the service's answer back. On the
 * way out, the input's set members are written in a fixed key order into a buffer reserved up
 * front. That text becomes a SecretString, and serialize copies it into the request body. On the
 * way back, deserialize sends any 2xx answer to the output reader and every other status to the
 * error reader. The output reader walks the answer object member by member. It keeps the token
 * members as SecretString, requires accessToken and takes the request id from the headers. Both
 * render methods print every secret field as REDACTED.
 */
#include "qel_sdk_ssooidc/operation/create_token.h"

#include <utility>

#include "qel_sdk_tokenry/protocol/json.h"
#include "qel_sdk_tokenry/protocol/query.h"
#include "qel_sdk_tokenry/types.h"
#include "qel_types/request_id.h"
#include "qel_wrenfold_json/serialize.h"

namespace qel_sdk_ssooidc::operation::create_token {

namespace {

namespace json = qel_sdk_tokenry::protocol::json;
using json::Read;
using json::Tokens;
using qel_sdk_tokenry::types::REDACTED;
using qel_wrenfold_json::serialize::JsonObjectWriter;

// Borrows the input's text instead of copying it, so the views in write_create_token_body stay
// valid only while the input does.
std::optional<std::string_view> view(const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}
// The same as above for a secret, read through expose, so its text is written without an extra
// plain string.
std::optional<std::string_view> view(const std::optional<SecretString>& value) {
    return value ? std::optional<std::string_view>(value->expose()) : std::nullopt;
}

// The longest a text can grow when escaped: a control byte becomes six.
constexpr std::size_t MAX_ESCAPED_PER_BYTE = 6;

/** A secret member read from the answer, its plain copy wiped as it moves into the secret. */
Read<bool> read_secret(Tokens& tokens, std::optional<SecretString>& slot) {
    std::optional<std::string> text;
    // The member may be a string or null, so text stays empty on null.
    auto read = json::read_text(tokens, text);
    // Clearing the slot first lets a later duplicate member override an earlier one: accessToken
    // "a" then null leaves no token, and the answer is refused.
    slot.reset();
    if (text) slot.emplace(SecretString::take(*text));
    return read;
}

}  // namespace

// The secret fields are redacted whether set or not, so the rendering never tells whether a secret
// was given.
fmt::FmtResult CreateTokenInput::render(fmt::Formatter& f) const {
    return f.debug_struct("CreateTokenInput")
        .field("client_id", client_id)
        .field("client_secret", REDACTED)
        .field("grant_type", grant_type)
        .field("device_code", device_code)
        .field("code", code)
        .field("refresh_token", REDACTED)
        .field("scope", scope)
        .field("redirect_uri", redirect_uri)
        .field("code_verifier", REDACTED)
        .finish();
}

// The access, refresh and id tokens always render redacted; token_type, expires_in and the request
// id are shown.
fmt::FmtResult CreateTokenOutput::render(fmt::Formatter& f) const {
    return f.debug_struct("CreateTokenOutput")
        .field("access_token", REDACTED)
        .field("token_type", token_type)
        .field("expires_in", expires_in)
        .field("refresh_token", REDACTED)
        .field("id_token", REDACTED)
        .field("_request_id", _request_id)
        .finish();
}

SecretString write_create_token_body(const CreateTokenInput& input) {
    // The body's keys come out in the order of this array, which is alphabetical, with scope added
    // last.
    const std::pair<std::string_view, std::optional<std::string_view>> members[] = {
        {"clientId", view(input.client_id)},
        {"clientSecret", view(input.client_secret)},
        {"code", view(input.code)},
        {"codeVerifier", view(input.code_verifier)},
        {"deviceCode", view(input.device_code)},
        {"grantType", view(input.grant_type)},
        {"redirectUri", view(input.redirect_uri)},
        {"refreshToken", view(input.refresh_token)},
    };
    // The buffer is reserved for the longest escaped form so it never regrows: each regrowth would
    // free a block holding the secrets written so far without wiping it.
    std::size_t bound = 16;
    // Each set member can take its key plus 6 bytes (two key quotes, colon, two value quotes,
    // comma) plus at most 6 per value byte. For example, clientId "client-1" adds 8 + 6 + 48 = 62,
    // so the bound becomes 78.
    for (const auto& [key, value] : members) {
        if (value) bound += key.size() + 6 + MAX_ESCAPED_PER_BYTE * value->size();
    }
    if (input.scope) {
        // Each entry needs its two quotes and a comma. The starting 16 already covers the braces
        // and `"scope":[]` with its comma.
        for (const auto& entry : *input.scope) bound += 3 + MAX_ESCAPED_PER_BYTE * entry.size();
    }
    std::string out;
    out.reserve(bound);
    // The writer appends into out, so reserving the buffer before this point is what keeps the
    // buffer from being reallocated.
    JsonObjectWriter object = qel_wrenfold_json::serialize::JsonValueWriter(out).start_object();
    for (const auto& [key, value] : members) {
        // An unset member is left out entirely, but a set empty text is still written as "".
        if (value) object.key(key).string(*value);
    }
    // A set but empty scope is still written, as an empty array.
    if (input.scope) {
        auto list = object.key("scope").start_array();
        for (const auto& entry : *input.scope) list.value().string(entry);
        list.finish();
    }
    // Finishing closes the object; it must come before take so the secret holds the whole body.
    object.finish();
    // Moves the finished buffer into the secret, the same way read_secret hands over answer
    // members.
    return SecretString::take(out);
}

tl::expected<CreateTokenOutput, DeserializeError> read_create_token_output(
    std::string_view body, const qel_wrenfold_types::http::Headers& headers) {
    // The access token is held apart from the output so its absence can be checked once the whole
    // object has been read.
    std::optional<SecretString> access_token;
    CreateTokenOutput output;
    // The callback returns true for a member it consumed, false for an unknown name so read_object
    // skips that value, or an error that stops the read.
    auto read = json::read_object(body, [&](std::string_view name, Tokens& tokens) -> Read<bool> {
        if (name == "accessToken") return read_secret(tokens, access_token);
        if (name == "tokenType") return json::read_text(tokens, output.token_type);
        if (name == "refreshToken") return read_secret(tokens, output.refresh_token);
        if (name == "idToken") return read_secret(tokens, output.id_token);
        // Names are compared exactly, so "AccessToken" is a different member and is skipped.
        if (name != "expiresIn") return false;
        // Accepts a number or null; a string other than the float words is refused here.
        auto number = qel_wrenfold_json::deserialize::expect_number_or_null(tokens.next());
        if (!number) return tl::unexpected(std::move(number.error()));
        // Resetting to zero first means a later null overrides an earlier number, so expiresIn 5
        // followed by null gives 0.
        output.expires_in = 0;
        if (*number) {
            // Only whole values in the 32-bit range convert. So 3600.0 gives 3600 and 1e3 gives
            // 1000, while 3600.5 or 2147483648 fail as an invalid number.
            auto seconds = (*number)->to_i32();
            if (!seconds) return tl::unexpected(DeserializeError::invalid_number());
            output.expires_in = *seconds;
        }
        return true;
    });
    // A parse error wins over a missing token.
    if (!read) return tl::unexpected(std::move(read.error()));
    // Reached for an empty body, for no accessToken member, or when the last accessToken member
    // was null.
    if (!access_token) return tl::unexpected(DeserializeError::custom("answer without `accessToken`"));
    output.access_token = std::move(*access_token);
    // The request id is set only when the headers carry one.
    if (auto id = qel_types::request_id::extract_request_id(headers)) output._request_id = std::string(*id);
    return output;
}

tl::expected<api::HttpRequest, BoxError> CreateToken::serialize(const Input& input, const ConfigBag& cfg) {
    // The body exists only as a secret here; the request gets its own copy of the bytes.
    const SecretString body = write_create_token_body(input);
    return qel_sdk_tokenry::protocol::query::post_request(
        "/token", "application/json", qel_wrenfold_types::bytes::Bytes::copy_wiped_on_release(body.expose()), cfg);
}

tl::expected<CreateTokenOutput, CreateTokenError> CreateToken::deserialize(
    std::uint16_t status, const qel_wrenfold_types::http::Headers& headers, std::string_view body) {
    // The status alone picks the branch: 204 with a token document is read as a success, and 400
    // with one goes to the error reader.
    if (status < 200 || status > 299) return tl::unexpected(error::read_create_token_error(headers, body));
    auto output = read_create_token_output(body, headers);
    // A 2xx answer that fails to read becomes an unhandled error wrapping the reader's error.
    if (!output) return tl::unexpected(CreateTokenError::unhandled(BoxError(std::move(output.error()))));
    return std::move(*output);
}

void CreateToken::add_retry_classifiers(api::RuntimeComponentsBuilder& components) {
    // The JSON protocol's classifiers for this error type decide which answers are retried.
    json::add_retry_classifiers<CreateTokenError>(components);
}

}  // namespace qel_sdk_ssooidc::operation::create_token
