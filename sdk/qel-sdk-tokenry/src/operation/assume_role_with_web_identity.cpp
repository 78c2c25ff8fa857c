/*
 * Serializes AssumeRoleWithWebIdentity requests as query bodies and decodes their XML responses,
 * keeping the web identity token and the returned credentials out of debug output. serialize
 * renders the input with ser_assume_role_with_web_identity_input and passes it to query_request.
 * deserialize routes 2xx bodies to the output decoder and all others to the error decoder. The
 * output decoder fills fields as matching child elements of the result element appear, and it
 * takes the request id from the headers.
 */
#include "qel_sdk_tokenry/operation/assume_role_with_web_identity.h"

#include "qel_sdk_tokenry/operation/common.h"
#include "qel_sdk_tokenry/protocol/query.h"
#include "qel_sdk_tokenry/protocol/xml.h"

namespace qel_sdk_tokenry::operation::assume_role_with_web_identity {

namespace {

using protocol::query::QueryWriter;
namespace xml = protocol::xml;

}  // namespace

// The token is printed as the redaction marker whether or not it is set; the other fields print as
// they are.
fmt::FmtResult AssumeRoleWithWebIdentityInput::render(fmt::Formatter& f) const {
    return f.debug_struct("AssumeRoleWithWebIdentityInput")
        .field("role_qid", role_qid)
        .field("role_session_name", role_session_name)
        .field_with("web_identity_token", [](fmt::Formatter& g) { return g.write_str(types::REDACTED); })
        .field("provider_id", provider_id)
        .field("policy_qids", policy_qids)
        .field("policy", policy)
        .field("duration_seconds", duration_seconds)
        .finish();
}

// Credentials always print as the redaction marker, so logging this output never shows their
// values.
fmt::FmtResult AssumeRoleWithWebIdentityOutput::render(fmt::Formatter& f) const {
    return f.debug_struct("AssumeRoleWithWebIdentityOutput")
        .field_with("credentials", [](fmt::Formatter& g) { return g.write_str(types::REDACTED); })
        .field("subject_from_web_identity_token", subject_from_web_identity_token)
        .field("assumed_role_user", assumed_role_user)
        .field("packed_policy_size", packed_policy_size)
        .field("provider", provider)
        .field("audience", audience)
        .field("source_identity", source_identity)
        .field("_request_id", _request_id)
        .finish();
}

// Fields are written in this fixed order after the action name and common::VERSION.
std::string ser_assume_role_with_web_identity_input(const AssumeRoleWithWebIdentityInput& input) {
    std::string out;
    QueryWriter writer(out, "AssumeRoleWithWebIdentity", common::VERSION);
    common::write_text(writer, "RoleQid", input.role_qid);
    common::write_text(writer, "RoleSessionName", input.role_session_name);
    // The token is the one field written directly. It is written only when present, and expose()
    // hands over the secret text that render hides.
    if (input.web_identity_token) writer.prefix("WebIdentityToken").string(input.web_identity_token->expose());
    common::write_text(writer, "ProviderId", input.provider_id);
    common::write_list(writer, "PolicyQids", input.policy_qids, common::write_policy_descriptor);
    common::write_text(writer, "Policy", input.policy);
    common::write_integer(writer, "DurationSeconds", input.duration_seconds);
    return out;
}

tl::expected<AssumeRoleWithWebIdentityOutput, xml::XmlDecodeError> decode_assume_role_with_web_identity_output(
    std::string_view body, const qel_wrenfold_types::http::Headers& headers) {
    AssumeRoleWithWebIdentityOutput output;
    auto walked =
        xml::walk_result(body, "AssumeRoleWithWebIdentityResponse", "AssumeRoleWithWebIdentityResult",
                         [&](xml::ScopedDecoder& child) -> xml::Decoded<void> {
                             const auto& el = child.start_el();
                             if (el.matches("Credentials"))
                                 return xml::read(output.credentials, xml::decode_credentials(child, 1));
                             if (el.matches("SubjectFromWebIdentityToken"))
                                 return xml::read(output.subject_from_web_identity_token, xml::owned_text(child));
                             if (el.matches("AssumedRoleUser"))
                                 return xml::read(output.assumed_role_user, xml::decode_assumed_role_user(child, 1));
                             if (el.matches("PackedPolicySize"))
                                 return xml::read(output.packed_policy_size, xml::decode_packed_policy_size(child));
                             if (el.matches("Provider")) return xml::read(output.provider, xml::owned_text(child));
                             if (el.matches("Audience")) return xml::read(output.audience, xml::owned_text(child));
                             if (el.matches("SourceIdentity"))
                                 return xml::read(output.source_identity, xml::owned_text(child));
                             // Elements not listed here are not an error.
                             return {};
                         });
    if (!walked) return tl::unexpected(std::move(walked.error()));
    // Set only after a successful walk, from the response headers.
    output._request_id = xml::request_id_of(headers);
    return output;
}

AssumeRoleWithWebIdentityError decode_assume_role_with_web_identity_error(
    std::uint16_t status, const qel_wrenfold_types::http::Headers& headers, std::string_view body) {
    return xml::decode_error<AssumeRoleWithWebIdentityError>(status, headers, body);
}

tl::expected<api::HttpRequest, BoxError> AssumeRoleWithWebIdentity::serialize(const Input& input,
                                                                              const ConfigBag& cfg) {
    return protocol::query::query_request(ser_assume_role_with_web_identity_input(input), cfg);
}

tl::expected<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentityError> AssumeRoleWithWebIdentity::deserialize(
    std::uint16_t status, const qel_wrenfold_types::http::Headers& headers, std::string_view body) {
    // Statuses 200 to 299 count as success; for example, 400 goes to the error decoder and 204 to
    // the output decoder.
    if (status < 200 || status > 299)
        return tl::unexpected(decode_assume_role_with_web_identity_error(status, headers, body));
    auto output = decode_assume_role_with_web_identity_output(body, headers);
    // A success body that will not decode surfaces as an unhandled error carrying the XML decode
    // error.
    if (!output) return tl::unexpected(AssumeRoleWithWebIdentityError::unhandled(std::move(output.error())));
    return std::move(*output);
}

// Uses the shared classifiers from common, typed on this operation's error.
void AssumeRoleWithWebIdentity::add_retry_classifiers(api::RuntimeComponentsBuilder& components) {
    common::add_retry_classifiers<AssumeRoleWithWebIdentityError>(components);
}

}  // namespace qel_sdk_tokenry::operation::assume_role_with_web_identity
