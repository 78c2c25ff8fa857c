/*
 * Declares the AssumeRole operation for the generic operation frame: the input and output records,
 * the body serializer and answer decoders, and the `AssumeRole` descriptor whose static members
 * the frame's serializer, deserializer and plugin call. A call starts at `assume_role(client)`,
 * fills the input through rvalue-only setters and ends with `std::move(builder).send()`, which
 * hands the client, input and any override to `operation_frame::send`. Because `SIGNED` is true,
 * the frame gives the signer the SHA-256 hex digest of the form body rather than the body.
 */
#pragma once

// AssumeRole: the caller's signed identity traded for temporary credentials of another role.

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
#include "qel_wrenfold_xml/decode.h"

namespace qel_sdk_tokenry::operation::assume_role {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = operation_frame::api;
using error::AssumeRoleError;
using operation_frame::BoxError;
using operation_frame::ConfigBag;
using types::PolicyDescriptorType;
using types::ProvidedContext;
using types::Tag;

/** The request's members; every one optional, none checked here (the service decides). */
struct AssumeRoleInput {
    std::optional<std::string> role_qid;
    std::optional<std::string> role_session_name;
    std::optional<std::vector<PolicyDescriptorType>> policy_qids;
    std::optional<std::string> policy;
    std::optional<std::int32_t> duration_seconds;
    std::optional<std::vector<Tag>> tags;
    std::optional<std::vector<std::string>> transitive_tag_keys;
    std::optional<std::string> external_id;
    std::optional<std::string> serial_number;
    std::optional<std::string> token_code;
    std::optional<std::string> source_identity;
    std::optional<std::vector<ProvidedContext>> provided_contexts;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The answer's members; `credentials` never renders. */
struct AssumeRoleOutput {
    std::optional<types::Credentials> credentials;
    std::optional<types::AssumedRoleUser> assumed_role_user;
    std::optional<std::int32_t> packed_policy_size;
    std::optional<std::string> source_identity;
    std::optional<std::string> _request_id;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The form-encoded body of the request. */
std::string ser_assume_role_input(const AssumeRoleInput& input);
/** A success document into the output. */
tl::expected<AssumeRoleOutput, qel_wrenfold_xml::decode::XmlDecodeError> decode_assume_role_output(
    std::string_view body, const qel_wrenfold_types::http::Headers& headers);
/** An error answer into the operation's error. */
AssumeRoleError decode_assume_role_error(std::uint16_t status, const qel_wrenfold_types::http::Headers& headers,
                                         std::string_view body);

/** The operation's data for the operation frame. */
struct AssumeRole {
    using Service = config::Service;
    using Input = AssumeRoleInput;
    using Output = AssumeRoleOutput;
    using Error = AssumeRoleError;
    // The plugin uses this to name its layer, metadata, auth-option parameters and components, and
    // to form the mismatch text "failed to downcast to AssumeRoleInput".
    static constexpr std::string_view NAME = "AssumeRole";
    static constexpr std::string_view SERVICE = "TOKENRY";
    // Target of the deserializer's request-id debug event and of the call's span.
    static constexpr std::string_view LOG_TARGET = "qel_sdk_tokenry::operation::assume_role";
    static constexpr bool SIGNED = true;
    // Called by the frame's serializer after the input is downcast; on failure the error passes
    // straight through and no body digest is stored.
    static tl::expected<api::HttpRequest, BoxError> serialize(const Input& input, const ConfigBag& cfg);
    // Receives the status as a 16-bit number and the fully loaded body as text; an error returned
    // here is type-erased into an operation error of the orchestrator.
    static tl::expected<Output, Error> deserialize(std::uint16_t status,
                                                   const qel_wrenfold_types::http::Headers& headers,
                                                   std::string_view body);
    // Runs each time the plugin builds its components, after the stalled-stream and
    // endpoint-params interceptors are pushed.
    static void add_retry_classifiers(api::RuntimeComponentsBuilder& components);
};

/** One AssumeRole call being described; `send` runs it. */
class AssumeRoleFluentBuilder final : public operation_frame::FluentBuilder<AssumeRole, AssumeRoleFluentBuilder> {
public:
    using FluentBuilder::FluentBuilder;
    // The setters bind only to rvalues, so a call is one chain, for example
    // `assume_role(client).role_qid(q).role_session_name(s).send()`; each view is copied into an
    // owned string.
    AssumeRoleFluentBuilder&& role_qid(std::string_view v) && { return set(input().role_qid, std::string(v)); }
    AssumeRoleFluentBuilder&& role_session_name(std::string_view v) && {
        return set(input().role_session_name, std::string(v));
    }
    // Passing `std::nullopt` clears a value set earlier in the chain.
    AssumeRoleFluentBuilder&& set_external_id(std::optional<std::string> v) && {
        return set(input().external_id, std::move(v));
    }
    AssumeRoleFluentBuilder&& set_duration_seconds(std::optional<std::int32_t> v) && {
        return set(input().duration_seconds, v);
    }
};

}  // namespace qel_sdk_tokenry::operation::assume_role

namespace qel_sdk_tokenry {
/** Starts an AssumeRole call on `client`. */
inline operation::assume_role::AssumeRoleFluentBuilder assume_role(const Client& client) {
    // The builder starts with an empty input and no configuration override.
    return operation::assume_role::AssumeRoleFluentBuilder(client);
}
}  // namespace qel_sdk_tokenry
