#pragma once

// GetRoleCredentials: a single sign-on access token traded for temporary credentials of one role
// in one account. A GET of "/federation/credentials" with the role and the account in the query
// and the token in the `x-zorv-sso_bearer_token` header, unsigned; the answer is a JSON document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel_sdk_sso/config.h"
#include "qel_sdk_sso/error.h"
#include "qel_sdk_tokenry/operation_frame.h"
#include "qel_wrenfold_json/deserialize.h"
#include "qel_wrenfold_types/http/headers.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_sdk_sso::operation::get_role_credentials {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_sdk_tokenry::operation_frame::api;
using error::GetRoleCredentialsError;
using qel_sdk_tokenry::operation_frame::BoxError;
using qel_sdk_tokenry::operation_frame::ConfigBag;
using qel_wrenfold_json::deserialize::DeserializeError;
using qel_wrenfold_types::secret::SecretString;

/** The header that carries the access token. */
inline constexpr std::string_view BEARER_TOKEN_HEADER = "x-zorv-sso_bearer_token";

/** The request's members; the token never renders. */
struct GetRoleCredentialsInput {
    std::optional<std::string> role_name;
    std::optional<std::string> account_id;
    std::optional<SecretString> access_token;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/**
 * The role's temporary credentials. Every member is required: credentials with one missing could
 * sign nothing, so an answer lacking one is refused rather than handed on. `expiration` is in
 * milliseconds since the Unix epoch, as the portal states it.
 */
struct RoleCredentials {
    std::string access_key_id;
    SecretString secret_access_key;
    SecretString session_token;
    std::int64_t expiration = 0;
};

/** The answer's members; the credentials never render. */
struct GetRoleCredentialsOutput {
    RoleCredentials role_credentials;
    std::optional<std::string> _request_id;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The request: method, path and query, and the token header; nothing is sent for a refused input. */
tl::expected<api::HttpRequest, BoxError> ser_get_role_credentials_input(const GetRoleCredentialsInput& input);
/** A success document into the output. */
tl::expected<GetRoleCredentialsOutput, DeserializeError> de_get_role_credentials_output(
    std::string_view body, const qel_wrenfold_types::http::Headers& headers);
/** An error answer into the operation's error (the status plays no part). */
GetRoleCredentialsError de_get_role_credentials_error(const qel_wrenfold_types::http::Headers& headers,
                                                      std::string_view body);

/** The operation's data for the operation frame. */
struct GetRoleCredentials {
    using Service = config::Service;
    using Input = GetRoleCredentialsInput;
    using Output = GetRoleCredentialsOutput;
    using Error = GetRoleCredentialsError;
    static constexpr std::string_view NAME = "GetRoleCredentials";
    static constexpr std::string_view SERVICE = "SSO";
    static constexpr std::string_view LOG_TARGET = "qel_sdk_sso::operation::get_role_credentials";
    static constexpr bool SIGNED = false;
    static tl::expected<api::HttpRequest, BoxError> serialize(const Input& input, const ConfigBag& cfg);
    static tl::expected<Output, Error> deserialize(std::uint16_t status,
                                                   const qel_wrenfold_types::http::Headers& headers,
                                                   std::string_view body);
    static void add_retry_classifiers(api::RuntimeComponentsBuilder& components);
};

/** One GetRoleCredentials call being described; `send` runs it. */
class GetRoleCredentialsFluentBuilder final
    : public qel_sdk_tokenry::operation_frame::FluentBuilder<GetRoleCredentials, GetRoleCredentialsFluentBuilder> {
public:
    using FluentBuilder::FluentBuilder;
    GetRoleCredentialsFluentBuilder&& role_name(std::string_view v) && {
        return set(input().role_name, std::string(v));
    }
    GetRoleCredentialsFluentBuilder&& account_id(std::string_view v) && {
        return set(input().account_id, std::string(v));
    }
    GetRoleCredentialsFluentBuilder&& access_token(std::string_view v) && {
        return set(input().access_token, SecretString(v));
    }
};

}  // namespace qel_sdk_sso::operation::get_role_credentials

namespace qel_sdk_sso {
/** Starts a GetRoleCredentials call on `client`. */
inline operation::get_role_credentials::GetRoleCredentialsFluentBuilder get_role_credentials(const Client& client) {
    return operation::get_role_credentials::GetRoleCredentialsFluentBuilder(client);
}
}  // namespace qel_sdk_sso
