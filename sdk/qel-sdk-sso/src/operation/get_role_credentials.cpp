/*
 * Turns a GetRoleCredentials input into a GET request and reads the service's answer into an
 * output or a typed error. ser_get_role_credentials_input builds the query through append_param,
 * which percent-encodes each required value, and carries the bearer token in its own header.
 * deserialize chooses by status: 2xx bodies go to de_get_role_credentials_output, which demands a
 * complete roleCredentials object read by read_role_credentials, and every other status goes to
 * de_get_role_credentials_error. The secret key and session token are moved into SecretString once
 * read, and both render methods print REDACTED in their place.
 */
#include "qel_sdk_sso/operation/get_role_credentials.h"

#include <utility>

#include "qel_sdk_tokenry/protocol/json.h"
#include "qel_sdk_tokenry/protocol/query.h"
#include "qel_sdk_tokenry/types.h"
#include "qel_types/request_id.h"
#include "qel_wrenfold_types/fatal.h"

namespace qel_sdk_sso::operation::get_role_credentials {

namespace {

namespace json = qel_sdk_tokenry::protocol::json;
using json::Read;
using json::Tokens;
using qel_sdk_tokenry::types::REDACTED;
using qel_wrenfold_types::error::BuildError;
using Kind = qel_wrenfold_json::deserialize::JsonToken::Kind;

/** Deeper than this, a credentials member is refused before it is read. */
constexpr int MAX_NESTING_DEPTH = 127;

/** Appends one query parameter; an absent or empty value refuses the input, naming the member. */
tl::expected<void, BoxError> append_param(std::string& target, char& separator, std::string_view name,
                                          const std::optional<std::string>& value) {
    if (!value || value->empty())
        return tl::unexpected(BoxError(BuildError::missing_field(name, "cannot be empty or unset")));
    // The first call writes '?' and then switches the shared separator to '&', so role_name then
    // account_id give "?role_name=...&account_id=...".
    target += separator;
    separator = '&';
    target += name;
    target += '=';
    // Only the value is percent-encoded; the name goes in as given, and the callers pass fixed
    // literals. A value of "Admin Role/x" becomes Admin%20Role%2Fx, as the tests expect.
    qel_sdk_tokenry::protocol::query::append_percent_encoded(target, *value);
    return {};
}

// Builds the refusal for an absent credentials member; missing("expiration") reads
// "`roleCredentials` without `expiration`".
DeserializeError missing(std::string_view member) {
    return DeserializeError::custom("`roleCredentials` without `" + std::string(member) + "`");
}

/** The credentials object at the tokens' position: every member must be there. */
Read<std::optional<RoleCredentials>> read_role_credentials(Tokens& tokens, int depth) {
    // The depth is checked before any token is taken, so an over-deep value is refused without
    // consuming the stream.
    if (depth > MAX_NESTING_DEPTH) return tl::unexpected(DeserializeError::custom("maximum nesting depth exceeded"));
    auto start = tokens.next();
    if (!start) return tl::unexpected(std::move(start.error()));
    // A JSON null is not an error here: it yields an empty optional, and
    // de_get_role_credentials_output then reports the answer as lacking roleCredentials.
    if (*start && (*start)->kind() == Kind::ValueNull) return std::optional<RoleCredentials>();
    // Both the end of the stream (no token) and any token other than StartObject are refused with
    // the same message.
    if (!*start || (*start)->kind() != Kind::StartObject)
        return tl::unexpected(DeserializeError::custom("expected start object or null"));

    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::optional<std::string> session_token;
    // Kept as a flag and a value rather than an optional, which g++ 12 takes for possibly uninitialised.
    bool has_expiration = false;
    std::int64_t expiration = 0;
    // The lambda runs once per member name; it reads the value itself for the four known names and
    // returns false for any other name, leaving that value unread here.
    auto read = json::read_members(tokens, [&](std::string_view name, Tokens& t) -> Read<bool> {
        if (name == "accessKeyId") return json::read_text(t, access_key_id);
        if (name == "secretAccessKey") return json::read_text(t, secret_access_key);
        if (name == "sessionToken") return json::read_text(t, session_token);
        if (name != "expiration") return false;
        auto number = qel_wrenfold_json::deserialize::expect_number_or_null(t.next());
        if (!number) return tl::unexpected(std::move(number.error()));
        // A null expiration clears the flag, so it counts as missing below even if an earlier
        // expiration member had set it.
        has_expiration = number->has_value();
        if (*number) {
            // to_i64 refuses numbers that are not whole or do not fit; in the tests 1.5 and
            // 18446744073709551615 both fail as invalid number, while 1.0e12 gives 1000000000000.
            auto whole = (*number)->to_i64();
            if (!whole) return tl::unexpected(DeserializeError::invalid_number());
            expiration = *whole;
        }
        return true;
    });
    // Texts of a refused answer are wiped as they go.
    SecretString secret = secret_access_key ? SecretString::take(*secret_access_key) : SecretString();
    SecretString token = session_token ? SecretString::take(*session_token) : SecretString();
    // Every return from here on runs after both secrets are wrapped. take leaves the optionals
    // engaged, so the presence checks below still count a wrapped secret as present.
    if (!read) return tl::unexpected(std::move(read.error()));
    // Members are checked in a fixed order and the first absent one is named: an empty object
    // reports accessKeyId.
    if (!access_key_id) return tl::unexpected(missing("accessKeyId"));
    if (!secret_access_key) return tl::unexpected(missing("secretAccessKey"));
    if (!session_token) return tl::unexpected(missing("sessionToken"));
    if (!has_expiration) return tl::unexpected(missing("expiration"));
    return RoleCredentials{std::move(*access_key_id), std::move(secret), std::move(token), expiration};
}

}  // namespace

// access_token is always printed as REDACTED, set or not, so the rendering never shows whether a
// token is held.
fmt::FmtResult GetRoleCredentialsInput::render(fmt::Formatter& f) const {
    return f.debug_struct("GetRoleCredentialsInput")
        .field("role_name", role_name)
        .field("account_id", account_id)
        .field("access_token", REDACTED)
        .finish();
}

// The whole credentials record is redacted, the access key id included; only the request id is
// shown.
fmt::FmtResult GetRoleCredentialsOutput::render(fmt::Formatter& f) const {
    return f.debug_struct("GetRoleCredentialsOutput")
        .field("role_credentials", REDACTED)
        .field("_request_id", _request_id)
        .finish();
}

tl::expected<api::HttpRequest, BoxError> ser_get_role_credentials_input(const GetRoleCredentialsInput& input) {
    std::string target = "/federation/credentials";
    // '?' opens the query; append_param swaps it for '&' after the first parameter.
    char separator = '?';
    if (auto added = append_param(target, separator, "role_name", input.role_name); !added)
        return tl::unexpected(std::move(added.error()));
    if (auto added = append_param(target, separator, "account_id", input.account_id); !added)
        return tl::unexpected(std::move(added.error()));

    // The request carries an empty body, and no content headers are added here.
    api::HttpRequest request(qel_wrenfold_types::body::SdkBody::empty());
    // Failing to set the constant method or the percent-encoded target is treated as fatal rather
    // than returned to the caller.
    if (!request.set_method("GET") || !request.set_uri(target)) qel_wrenfold_types::fatal::fatal("valid request");
    // Without a token no header is added; an empty token is still sent, as an empty header value.
    if (input.access_token) {
        // The header error names the token's bytes, so it is dropped here: nothing about the
        // token but its member's name reaches the caller's error.
        if (!request.headers_mut().try_insert(BEARER_TOKEN_HEADER, input.access_token->expose())) {
            return tl::unexpected(BoxError(BuildError::invalid_field(
                "access_token",
                "`" + std::string(REDACTED) + "` cannot be used as a header value: failed to parse header value")));
        }
    }
    return request;
}

tl::expected<GetRoleCredentialsOutput, DeserializeError> de_get_role_credentials_output(
    std::string_view body, const qel_wrenfold_types::http::Headers& headers) {
    std::optional<RoleCredentials> credentials;
    auto read = json::read_object(body, [&](std::string_view name, Tokens& tokens) -> Read<bool> {
        // Only a member named exactly roleCredentials is read; each repeat overwrites credentials,
        // so the last one wins.
        if (name != "roleCredentials") return false;
        // The answer's outer object counts as the first level of nesting.
        auto value = read_role_credentials(tokens, 1);
        if (!value) return tl::unexpected(std::move(value.error()));
        credentials = std::move(*value);
        return true;
    });
    if (!read) return tl::unexpected(std::move(read.error()));
    // A success without credentials would hand the caller nothing to sign with.
    if (!credentials) return tl::unexpected(DeserializeError::custom("answer without `roleCredentials`"));
    GetRoleCredentialsOutput output{std::move(*credentials), std::nullopt};
    // _request_id stays empty unless extract_request_id finds a request id header; the tests show
    // x-zorvn-requestid chosen over x-zorv-request-id when both are set.
    if (auto id = qel_types::request_id::extract_request_id(headers)) output._request_id = std::string(*id);
    return output;
}

GetRoleCredentialsError de_get_role_credentials_error(const qel_wrenfold_types::http::Headers& headers,
                                                      std::string_view body) {
    // decode_error hands the lambda the kind chosen from the error code, the body text and the
    // parsed envelope metadata; the lambda only fills in the kind's own message.
    return json::decode_error<GetRoleCredentialsError>(
        headers, body,
        [](auto kind, std::string_view text,
           const qel_wrenfold_types::error::ErrorMetadata& meta) -> Read<decltype(kind)> {
            std::optional<std::string> message;
            auto read = json::read_object(text, [&](std::string_view name, Tokens& tokens) -> Read<bool> {
                // Only the lower-case message member belongs to the kind; Message or errorMessage
                // reach it only through the metadata fallback below.
                if (name != "message") return false;
                return json::read_text(tokens, message);
            });
            // A body the kind's reader cannot read, such as a number for message, is passed back
            // as an error; the tests show the result then becoming unhandled.
            if (!read) return tl::unexpected(std::move(read.error()));
            // A document without the kind's own message member gives the kind the envelope's message.
            if (!message) message = meta.message();
            return decltype(kind)(std::move(message), meta);
        });
}

tl::expected<api::HttpRequest, BoxError> GetRoleCredentials::serialize(const Input& input, const ConfigBag&) {
    return ser_get_role_credentials_input(input);
}

tl::expected<GetRoleCredentialsOutput, GetRoleCredentialsError> GetRoleCredentials::deserialize(
    std::uint16_t status, const qel_wrenfold_types::http::Headers& headers, std::string_view body) {
    // Any status outside 200 to 299 takes the error branch whatever the body holds, so a 403
    // carrying a valid credentials document is still an error.
    if (status < 200 || status > 299) return tl::unexpected(de_get_role_credentials_error(headers, body));
    auto output = de_get_role_credentials_output(body, headers);
    // A 2xx body that cannot be read becomes an unhandled error with no code, with the deserialize
    // error boxed inside.
    if (!output) return tl::unexpected(GetRoleCredentialsError::unhandled(BoxError(std::move(output.error()))));
    return std::move(*output);
}

void GetRoleCredentials::add_retry_classifiers(api::RuntimeComponentsBuilder& components) {
    // The classifiers come from the JSON protocol helper, typed with this operation's error.
    json::add_retry_classifiers<GetRoleCredentialsError>(components);
}

}  // namespace qel_sdk_sso::operation::get_role_credentials
