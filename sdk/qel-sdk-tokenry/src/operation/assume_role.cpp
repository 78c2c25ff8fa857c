/*
 * Serializes AssumeRole requests as query-string bodies and decodes their XML responses, with
 * debug printing that hides credentials. serialize builds the body through ser_assume_role_input
 * and hands it to query_request with the configuration. deserialize splits on the status code,
 * sending 2xx bodies to decode_assume_role_output and others to decode_assume_role_error. The
 * retry classifiers are the shared ones from common, keyed on AssumeRoleError.
 */
#include "qel_sdk_tokenry/operation/assume_role.h"

#include "qel_sdk_tokenry/operation/common.h"
#include "qel_sdk_tokenry/protocol/query.h"
#include "qel_sdk_tokenry/protocol/xml.h"

namespace qel_sdk_tokenry::operation::assume_role {

namespace {

using protocol::query::QueryWriter;
namespace xml = protocol::xml;

}  // namespace

fmt::FmtResult AssumeRoleInput::render(fmt::Formatter& f) const {
    return f.debug_struct("AssumeRoleInput")
        .field("role_qid", role_qid)
        .field("role_session_name", role_session_name)
        .field("policy_qids", policy_qids)
        .field("policy", policy)
        .field("duration_seconds", duration_seconds)
        .field("tags", tags)
        .field("transitive_tag_keys", transitive_tag_keys)
        .field("external_id", external_id)
        .field("serial_number", serial_number)
        .field("token_code", token_code)
        .field("source_identity", source_identity)
        .field("provided_contexts", provided_contexts)
        .finish();
}

// Credentials are always printed as the redaction marker and never as their values, so logging an
// output does not expose them.
fmt::FmtResult AssumeRoleOutput::render(fmt::Formatter& f) const {
    return f.debug_struct("AssumeRoleOutput")
        .field_with("credentials", [](fmt::Formatter& g) { return g.write_str(types::REDACTED); })
        .field("assumed_role_user", assumed_role_user)
        .field("packed_policy_size", packed_policy_size)
        .field("source_identity", source_identity)
        .field("_request_id", _request_id)
        .finish();
}

// Parameters are written in a fixed order after the action name and common::VERSION. The list
// writers take a per-element writer, so each list element is encoded by its own helper.
std::string ser_assume_role_input(const AssumeRoleInput& input) {
    std::string out;
    QueryWriter writer(out, "AssumeRole", common::VERSION);
    common::write_text(writer, "RoleQid", input.role_qid);
    common::write_text(writer, "RoleSessionName", input.role_session_name);
    common::write_list(writer, "PolicyQids", input.policy_qids, common::write_policy_descriptor);
    common::write_text(writer, "Policy", input.policy);
    common::write_integer(writer, "DurationSeconds", input.duration_seconds);
    common::write_list(writer, "Tags", input.tags, common::write_tag);
    common::write_list(writer, "TransitiveTagKeys", input.transitive_tag_keys, common::write_string);
    common::write_text(writer, "ExternalId", input.external_id);
    common::write_text(writer, "SerialNumber", input.serial_number);
    common::write_text(writer, "TokenCode", input.token_code);
    common::write_text(writer, "SourceIdentity", input.source_identity);
    common::write_list(writer, "ProvidedContexts", input.provided_contexts, common::write_provided_context);
    return out;
}

tl::expected<AssumeRoleOutput, xml::XmlDecodeError> decode_assume_role_output(
    std::string_view body, const qel_wrenfold_types::http::Headers& headers) {
    AssumeRoleOutput output;
    // walk_result enters AssumeRoleResponse, then AssumeRoleResult, and calls this callback for
    // each child element; each branch decodes into one field of output.
    auto walked = xml::walk_result(
        body, "AssumeRoleResponse", "AssumeRoleResult", [&](xml::ScopedDecoder& child) -> xml::Decoded<void> {
            const auto& el = child.start_el();
            if (el.matches("Credentials")) return xml::read(output.credentials, xml::decode_credentials(child, 1));
            if (el.matches("AssumedRoleUser"))
                return xml::read(output.assumed_role_user, xml::decode_assumed_role_user(child, 1));
            if (el.matches("PackedPolicySize"))
                return xml::read(output.packed_policy_size, xml::decode_packed_policy_size(child));
            if (el.matches("SourceIdentity")) return xml::read(output.source_identity, xml::owned_text(child));
            // Unrecognized elements are not an error here.
            return {};
        });
    // A decode failure discards the partly filled output.
    if (!walked) return tl::unexpected(std::move(walked.error()));
    // The request id comes from the response headers, not the XML body.
    output._request_id = xml::request_id_of(headers);
    return output;
}

AssumeRoleError decode_assume_role_error(std::uint16_t status, const qel_wrenfold_types::http::Headers& headers,
                                         std::string_view body) {
    return xml::decode_error<AssumeRoleError>(status, headers, body);
}

tl::expected<api::HttpRequest, BoxError> AssumeRole::serialize(const Input& input, const ConfigBag& cfg) {
    return protocol::query::query_request(ser_assume_role_input(input), cfg);
}

tl::expected<AssumeRoleOutput, AssumeRoleError> AssumeRole::deserialize(
    std::uint16_t status, const qel_wrenfold_types::http::Headers& headers, std::string_view body) {
    // Any status outside 200 to 299 is read as an error body; for example, 403 goes to
    // decode_assume_role_error.
    if (status < 200 || status > 299) return tl::unexpected(decode_assume_role_error(status, headers, body));
    auto output = decode_assume_role_output(body, headers);
    // A 2xx body that fails to decode becomes an unhandled AssumeRoleError wrapping the XML error,
    // rather than a modeled service error.
    if (!output) return tl::unexpected(AssumeRoleError::unhandled(std::move(output.error())));
    return std::move(*output);
}

void AssumeRole::add_retry_classifiers(api::RuntimeComponentsBuilder& components) {
    common::add_retry_classifiers<AssumeRoleError>(components);
}

}  // namespace qel_sdk_tokenry::operation::assume_role
