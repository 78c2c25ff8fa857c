/*
 * Declares the AssumeRoleWithWebIdentity operation for the operation frame: input and output
 * records, the body serializer and answer decoders, and the descriptor the frame's serializer,
 * deserializer and plugin read. `SIGNED` is false, so the frame computes no body digest and stores
 * no signing configuration; the web identity token in the body is what the service checks. Its
 * error type lists seven modeled kinds plus `Unhandled`, and marks only
 * `IdpCommunicationErrorException` retryable, as a server error. A call is built by chaining
 * rvalue-only setters on the builder returned by `assume_role_with_web_identity(client)` and ends
 * with `send()`.
 */
#pragma once

// AssumeRoleWithWebIdentity: a web identity token traded for temporary credentials of a role; the
// request goes out unsigned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_sdk_tokenry/config.h"
#include "qel_sdk_tokenry/error.h"
#include "qel_sdk_tokenry/operation_frame.h"
#include "qel_sdk_tokenry/types.h"
#include "qel_wrenfold_types/http/headers.h"
#include "qel_wrenfold_types/secret.h"
#include "qel_wrenfold_xml/decode.h"

namespace qel_sdk_tokenry::operation::assume_role_with_web_identity {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = operation_frame::api;
using error::AssumeRoleWithWebIdentityError;
using operation_frame::BoxError;
using operation_frame::ConfigBag;
using types::PolicyDescriptorType;

/** The request's members; every one optional; the token never renders. */
struct AssumeRoleWithWebIdentityInput {
    std::optional<std::string> role_qid;
    std::optional<std::string> role_session_name;
    // Held as a secret string; the builder's setter fills it from a plain string.
    std::optional<qel_wrenfold_types::secret::SecretString> web_identity_token;
    std::optional<std::string> provider_id;
    std::optional<std::vector<PolicyDescriptorType>> policy_qids;
    std::optional<std::string> policy;
    std::optional<std::int32_t> duration_seconds;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The answer's members; `credentials` never renders. */
struct AssumeRoleWithWebIdentityOutput {
    std::optional<types::Credentials> credentials;
    std::optional<std::string> subject_from_web_identity_token;
    std::optional<types::AssumedRoleUser> assumed_role_user;
    std::optional<std::int32_t> packed_policy_size;
    std::optional<std::string> provider;
    std::optional<std::string> audience;
    std::optional<std::string> source_identity;
    std::optional<std::string> _request_id;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

std::string ser_assume_role_with_web_identity_input(const AssumeRoleWithWebIdentityInput& input);
tl::expected<AssumeRoleWithWebIdentityOutput, qel_wrenfold_xml::decode::XmlDecodeError>
decode_assume_role_with_web_identity_output(std::string_view body, const qel_wrenfold_types::http::Headers& headers);
// Besides the modeled codes, an answer without a code becomes `Unhandled` with the metadata as its
// source, and an unlisted code becomes the generic `Unhandled`.
AssumeRoleWithWebIdentityError decode_assume_role_with_web_identity_error(
    std::uint16_t status, const qel_wrenfold_types::http::Headers& headers, std::string_view body);

/** The operation's data for the operation frame. */
struct AssumeRoleWithWebIdentity {
    using Service = config::Service;
    using Input = AssumeRoleWithWebIdentityInput;
    using Output = AssumeRoleWithWebIdentityOutput;
    using Error = AssumeRoleWithWebIdentityError;
    static constexpr std::string_view NAME = "AssumeRoleWithWebIdentity";
    static constexpr std::string_view SERVICE = "TOKENRY";
    static constexpr std::string_view LOG_TARGET = "qel_sdk_tokenry::operation::assume_role_with_web_identity";
    // The frame's serializer skips the digest step and the layer gets no signing configuration,
    // while auth-option parameters are still stored under `NAME`.
    static constexpr bool SIGNED = false;
    static tl::expected<api::HttpRequest, BoxError> serialize(const Input& input, const ConfigBag& cfg);
    static tl::expected<Output, Error> deserialize(std::uint16_t status,
                                                   const qel_wrenfold_types::http::Headers& headers,
                                                   std::string_view body);
    // Runs each time the plugin builds its components, after the stalled-stream and
    // endpoint-params interceptors are pushed.
    static void add_retry_classifiers(api::RuntimeComponentsBuilder& components);
};

/** One AssumeRoleWithWebIdentity call being described; `send` runs it. */
class AssumeRoleWithWebIdentityFluentBuilder final
    : public operation_frame::FluentBuilder<AssumeRoleWithWebIdentity, AssumeRoleWithWebIdentityFluentBuilder> {
public:
    using FluentBuilder::FluentBuilder;
    AssumeRoleWithWebIdentityFluentBuilder&& role_qid(std::string_view v) && {
        return set(input().role_qid, std::string(v));
    }
    AssumeRoleWithWebIdentityFluentBuilder&& role_session_name(std::string_view v) && {
        return set(input().role_session_name, std::string(v));
    }
    /** The token text is taken over and wiped from `token`. */
    AssumeRoleWithWebIdentityFluentBuilder&& web_identity_token(std::string token) && {
        // The parameter is taken by value, so an lvalue argument is copied first and only that
        // copy is wiped; the caller's string still holds the token.
        return set(input().web_identity_token, qel_wrenfold_types::secret::SecretString::take(token));
    }
    // Passing `std::nullopt` clears an inline policy set earlier in the chain.
    AssumeRoleWithWebIdentityFluentBuilder&& set_policy(std::optional<std::string> v) && {
        return set(input().policy, std::move(v));
    }
    // Replaces the whole list at once rather than appending; `std::nullopt` removes it.
    AssumeRoleWithWebIdentityFluentBuilder&& set_policy_qids(std::optional<std::vector<PolicyDescriptorType>> v) && {
        return set(input().policy_qids, std::move(v));
    }
};

}  // namespace qel_sdk_tokenry::operation::assume_role_with_web_identity

namespace qel_sdk_tokenry {
/** Starts an AssumeRoleWithWebIdentity call on `client`. */
inline operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityFluentBuilder assume_role_with_web_identity(
    const Client& client) {
    // The builder starts with an empty input and no configuration override.
    return operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityFluentBuilder(client);
}
}  // namespace qel_sdk_tokenry
