#pragma once

// CreateToken: a grant (a refresh token, a device code or an authorization code) traded for a new
// access token. A POST of "/token" with a JSON body, unsigned; the answer is a JSON document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_sdk_ssooidc/config.h"
#include "qel_sdk_ssooidc/error.h"
#include "qel_sdk_tokenry/operation_frame.h"
#include "qel_wrenfold_json/deserialize.h"
#include "qel_wrenfold_types/http/headers.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_sdk_ssooidc::operation::create_token {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_sdk_tokenry::operation_frame::api;
using error::CreateTokenError;
using qel_sdk_tokenry::operation_frame::BoxError;
using qel_sdk_tokenry::operation_frame::ConfigBag;
using qel_wrenfold_json::deserialize::DeserializeError;
using qel_wrenfold_types::secret::SecretString;

/** The request's members, none checked here (the service decides); the secrets never render. */
struct CreateTokenInput {
    std::optional<std::string> client_id;
    std::optional<SecretString> client_secret;
    std::optional<std::string> grant_type;
    std::optional<std::string> device_code;
    std::optional<std::string> code;
    std::optional<SecretString> refresh_token;
    std::optional<std::vector<std::string>> scope;
    std::optional<std::string> redirect_uri;
    std::optional<SecretString> code_verifier;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/**
 * The answer's members; the tokens never render. An answer without an access token is refused
 * rather than handed on: it would leave the caller nothing to sign in with.
 */
struct CreateTokenOutput {
    SecretString access_token;
    std::optional<std::string> token_type;
    std::int32_t expires_in = 0;
    std::optional<SecretString> refresh_token;
    std::optional<SecretString> id_token;
    std::optional<std::string> _request_id;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The JSON body: the set members in the order of their names, without white space. It holds the secrets. */
SecretString write_create_token_body(const CreateTokenInput& input);
/** A success document into the output. */
tl::expected<CreateTokenOutput, DeserializeError> read_create_token_output(
    std::string_view body, const qel_wrenfold_types::http::Headers& headers);

/** The operation's data for the operation frame. */
struct CreateToken {
    using Service = config::Service;
    using Input = CreateTokenInput;
    using Output = CreateTokenOutput;
    using Error = CreateTokenError;
    static constexpr std::string_view NAME = "CreateToken";
    static constexpr std::string_view SERVICE = "SSO OIDC";
    static constexpr std::string_view LOG_TARGET = "qel_sdk_ssooidc::operation::create_token";
    static constexpr bool SIGNED = false;
    static tl::expected<api::HttpRequest, BoxError> serialize(const Input& input, const ConfigBag& cfg);
    static tl::expected<Output, Error> deserialize(std::uint16_t status,
                                                   const qel_wrenfold_types::http::Headers& headers,
                                                   std::string_view body);
    static void add_retry_classifiers(api::RuntimeComponentsBuilder& components);
};

/** One CreateToken call being described; `send` runs it. */
class CreateTokenFluentBuilder final
    : public qel_sdk_tokenry::operation_frame::FluentBuilder<CreateToken, CreateTokenFluentBuilder> {
public:
    using FluentBuilder::FluentBuilder;
    CreateTokenFluentBuilder&& client_id(std::string_view v) && { return set(input().client_id, std::string(v)); }
    CreateTokenFluentBuilder&& client_secret(std::string_view v) && {
        return set(input().client_secret, SecretString(v));
    }
    CreateTokenFluentBuilder&& grant_type(std::string_view v) && { return set(input().grant_type, std::string(v)); }
    CreateTokenFluentBuilder&& device_code(std::string_view v) && { return set(input().device_code, std::string(v)); }
    CreateTokenFluentBuilder&& code(std::string_view v) && { return set(input().code, std::string(v)); }
    CreateTokenFluentBuilder&& refresh_token(std::string_view v) && {
        return set(input().refresh_token, SecretString(v));
    }
    CreateTokenFluentBuilder&& scope(std::vector<std::string> v) && { return set(input().scope, std::move(v)); }
    CreateTokenFluentBuilder&& redirect_uri(std::string_view v) && { return set(input().redirect_uri, std::string(v)); }
    CreateTokenFluentBuilder&& code_verifier(std::string_view v) && {
        return set(input().code_verifier, SecretString(v));
    }
};

}  // namespace qel_sdk_ssooidc::operation::create_token

namespace qel_sdk_ssooidc {
/** Starts a CreateToken call on `client`. */
inline operation::create_token::CreateTokenFluentBuilder create_token(const Client& client) {
    return operation::create_token::CreateTokenFluentBuilder(client);
}
}  // namespace qel_sdk_ssooidc
