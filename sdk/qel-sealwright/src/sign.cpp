/*
 * Turns a SignableRequest plus SigningParams into signing instructions. sign checks that the
 * identity holds credentials and has CanonicalRequest::build produce the canonical text, which it
 * then hashes. It derives a key scoped to date, region and name by chained HMACs and signs the
 * string to sign with it. Depending on signature_location, the result becomes headers or query
 * parameters in SigningInstructions, which apply_to_request_http1 later writes onto an outgoing
 * request. The render and display methods give debug and user text for these types, redacting body
 * bytes and sensitive header values where the code says so.
 */
#include "qel_sealwright/sign.h"

#include <cstdlib>

#include "qel_sealwright/canonical_request.h"
#include "qel_sealwright/digest.h"
#include "qel_sealwright/text.h"
#include "qel_wrenfold_http/query_writer.h"
#include "qel_wrenfold_types/body.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/http/headers.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_sealwright {
namespace {

using qel_wrenfold_types::fatal::fatal;
namespace tracing = qel_wrenfold_types::tracing;

// This is the trace target shared by every trace event in sign.
constexpr std::string_view SIGN_TARGET = "qel_sealwright::http_request::sign";

// These are names for the body variants that render prints without payload, and "?" covers values
// outside the enum.
const char* variant_name(SignableBody::Kind kind) {
    switch (kind) {
    case SignableBody::Kind::Bytes: return "Bytes";
    case SignableBody::Kind::UnsignedPayload: return "UnsignedPayload";
    case SignableBody::Kind::Precomputed: return "Precomputed";
    case SignableBody::Kind::StreamingUnsignedPayloadTrailer: return "StreamingUnsignedPayloadTrailer";
    case SignableBody::Kind::StreamingSignedPayloadTrailer: return "StreamingSignedPayloadTrailer";
    }
    return "?";
}

// Prints a when the enumerator's underlying value is 0 and b for anything else, so it only fits
// two-valued enums whose first enumerator is the one named a.
template <class E>
fmt::FmtResult write_enum(fmt::Formatter& f, E value, std::string_view a, std::string_view b) {
    return f.write_str(static_cast<int>(value) == 0 ? a : b);
}

}  // namespace

// ---- renderings ---------------------------------------------------------------------------------

fmt::FmtResult Credentials::render(fmt::Formatter& f) const {
    return f.debug_struct("Credentials")
        .field("access_key_id", access_key_id)
        .field("secret_access_key", secret_access_key)
        .field("session_token", session_token)
        .finish();
}

fmt::FmtResult Identity::render(fmt::Formatter& f) const {
    // Shows the credentials when the identity holds them, and otherwise only the stored type name.
    if (m_credentials) return f.debug_tuple("Identity").field(*m_credentials).finish();
    return f.debug_tuple("Identity").field(m_type_name).finish();
}

fmt::FmtResult SignableBody::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::Bytes:
        // Raw bytes are printed, as unsigned numbers, only when body logging is switched on at the
        // moment of rendering. Otherwise only the length appears, so a 3-byte body renders as the
        // redaction notice mentioning "3 bytes".
        if (qel_wrenfold_types::body::signable_body_logging_enabled_now()) {
            return f.debug_tuple("Bytes")
                .field_with([&](fmt::Formatter& ff) {
                    auto list = ff.debug_list();
                    for (const char c : m_data) list.entry(static_cast<unsigned>(static_cast<unsigned char>(c)));
                    return list.finish();
                })
                .finish();
        }
        return f.debug_tuple("Bytes")
            .field("** REDACTED **. To print " + std::to_string(m_data.size()) +
                   " bytes of raw data, set environment variable `LOG_SIGNABLE_BODY=true`")
            .finish();
    // A precomputed body carries its caller-given hash, printed as is, while the remaining kinds
    // carry no data and print only their variant name.
    case Kind::Precomputed: return f.debug_tuple("Precomputed").field(m_data).finish();
    default: return f.write_str(variant_name(m_kind));
    }
}

fmt::FmtResult SignableRequest::render(fmt::Formatter& f) const {
    return f.debug_struct("SignableRequest")
        .field("method", m_method)
        .field_with("uri", [&](fmt::Formatter& ff) { return fmt::write_quoted(ff, m_uri.as_string()); })
        .field_with("headers",
                    [&](fmt::Formatter& ff) {
                        auto list = ff.debug_list();
                        for (const auto& [name, value] : m_headers) {
                            list.entry_with([&](fmt::Formatter& fff) {
                                auto t = fff.debug_tuple("");
                                t.field(name);
                                // Values of sensitive header names are replaced by their byte
                                // length, so a 3-byte authorization value shows "** redacted
                                // (length=3) **".
                                if (qel_wrenfold_types::http::is_sensitive_header(name)) {
                                    t.field("** redacted (length=" + std::to_string(value.size()) + ") **");
                                } else {
                                    t.field(value);
                                }
                                return t.finish();
                            });
                        }
                        return list.finish();
                    })
        .field("body", m_body)
        .finish();
}

fmt::FmtResult SigningSettings::render(fmt::Formatter& f) const {
    return f.debug_struct("SigningSettings")
        .field_with("percent_encoding_mode",
                    [&](fmt::Formatter& ff) { return write_enum(ff, percent_encoding_mode, "Double", "Single"); })
        .field_with(
            "payload_checksum_kind",
            [&](fmt::Formatter& ff) { return write_enum(ff, payload_checksum_kind, "XZorvSha256", "NoHeader"); })
        .field_with("signature_location",
                    [&](fmt::Formatter& ff) { return write_enum(ff, signature_location, "Headers", "QueryParams"); })
        .field("expires_in", expires_in)
        .field("excluded_headers", excluded_headers)
        .field_with(
            "uri_path_normalization_mode",
            [&](fmt::Formatter& ff) { return write_enum(ff, uri_path_normalization_mode, "Enabled", "Disabled"); })
        .field_with("session_token_mode",
                    [&](fmt::Formatter& ff) { return write_enum(ff, session_token_mode, "Include", "Exclude"); })
        .field("session_token_name_override", session_token_name_override)
        .finish();
}

fmt::FmtResult SigningParams::render(fmt::Formatter& f) const {
    // Everything is wrapped in a "V4" tuple, and a null identity prints as None rather than being
    // dereferenced.
    return f.debug_tuple("V4")
        .field_with([&](fmt::Formatter& ff) {
            return ff.debug_struct("SigningParams")
                .field_with(
                    "identity",
                    [&](fmt::Formatter& fff) { return identity ? identity->render(fff) : fff.write_str("None"); })
                .field("region", region)
                .field("name", name)
                .field("time", time)
                .field("settings", settings)
                .finish();
        })
        .finish();
}

tl::expected<SigningParams, BuildError> SigningParams::Builder::build() const {
    // Checks run in this order and only the first missing field is reported, so missing both
    // region and name yields "region is required".
    if (m_identity == nullptr) return tl::unexpected(BuildError("identity is required"));
    if (!m_region) return tl::unexpected(BuildError("region is required"));
    if (!m_name) return tl::unexpected(BuildError("name is required"));
    if (!m_time) return tl::unexpected(BuildError("time is required"));
    if (!m_settings) return tl::unexpected(BuildError("settings are required"));
    // The identity is kept by pointer, so the Identity object must outlive the returned params.
    return SigningParams{m_identity, *m_region, *m_name, *m_time, *m_settings};
}

// ---- errors -------------------------------------------------------------------------------------

fmt::FmtResult CanonicalRequestError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::InvalidHeaderName: return f.write_str("invalid header name");
    case Kind::InvalidHeaderValue: return f.write_str("invalid header value");
    case Kind::InvalidUri: return f.write_str("the uri was invalid");
    case Kind::UnsupportedIdentityType: return f.write_str("only QEL credentials are supported for signing");
    }
    return f.write_str("?");
}

fmt::FmtResult CanonicalRequestError::render(fmt::Formatter& f) const {
    // The array is indexed by the enum's underlying value, so this order must match the Kind
    // enumerators.
    static constexpr std::string_view NAMES[] = {"InvalidHeaderName", "InvalidHeaderValue", "InvalidUri",
                                                 "UnsupportedIdentityType"};
    return f.debug_struct("CanonicalRequestError")
        .field_with("kind",
                    [&](fmt::Formatter& ff) {
                        if (!m_source) return ff.write_str(NAMES[static_cast<int>(m_kind)]);
                        return ff.debug_struct(NAMES[static_cast<int>(m_kind)])
                            .field_with("source", [&](fmt::Formatter& fff) { return m_source->render(fff); })
                            .finish();
                    })
        .finish();
}

fmt::FmtResult SigningError::display(fmt::Formatter& f) const {
    // Every kind other than UnsupportedIdentityType is shown as a canonical-request failure.
    if (m_kind == Kind::UnsupportedIdentityType) return f.write_str("only 'QEL credentials' are supported for signing");
    return f.write_str("failed to create canonical request");
}

fmt::FmtResult SigningError::render(fmt::Formatter& f) const {
    return f.debug_struct("SigningError")
        .field_with("kind",
                    [&](fmt::Formatter& ff) {
                        if (m_kind == Kind::UnsupportedIdentityType) return ff.write_str("UnsupportedIdentityType");
                        return ff.debug_struct("FailedToCreateCanonicalRequest").field("source", *m_source).finish();
                    })
        .finish();
}

// ---- the request view -------------------------------------------------------------------------

tl::expected<SignableRequest, SigningError> SignableRequest::create(
    std::string_view method, std::string_view uri, std::vector<std::pair<std::string, std::string>> headers,
    SignableBody body) {
    // Only the URI is validated here. Header names and values are checked later by
    // CanonicalRequest::build, so create can succeed with headers that signing will reject.
    auto parsed = Uri::parse(uri);
    if (!parsed) {
        // A parse failure is boxed as the source of an InvalidUri canonical-request error, wrapped
        // in a SigningError.
        return tl::unexpected(SigningError::failed_to_create_canonical_request(CanonicalRequestError(
            CanonicalRequestError::Kind::InvalidUri, error::BoxError(std::move(parsed.error())))));
    }
    return SignableRequest(std::string(method), std::move(*parsed), std::move(headers), std::move(body));
}

// ---- string to sign, key, signature -----------------------------------------------------------

std::string scope(const DateTime& time, std::string_view region, std::string_view name) {
    // Builds "<date>/<region>/<name>/qel4_request". For example, region north-1 and name svc give
    // "YYYYMMDD/north-1/svc/qel4_request", with the UTC day of time as YYYYMMDD.
    std::string out = text::format_date(time);
    out.push_back('/');
    out.append(region);
    out.push_back('/');
    out.append(name);
    out.append("/qel4_request");
    return out;
}

std::string string_to_sign(const DateTime& time, std::string_view region, std::string_view name, std::string_view last,
                           std::string_view algorithm) {
    // The result is four newline-separated lines with no trailing newline: algorithm, full UTC
    // timestamp, scope, and last, which sign passes as the hex hash of the canonical request.
    std::string out(algorithm);
    out.push_back('\n');
    out.append(text::format_date_time(time));
    out.push_back('\n');
    out.append(scope(time, region, name));
    out.push_back('\n');
    out.append(last);
    return out;
}

qel_wrenfold_types::secret::SecretBytes derive_signing_key(std::string_view secret, const DateTime& time,
                                                           std::string_view region, std::string_view name) {
    qel_wrenfold_types::secret::SecretBytes k0;
    constexpr std::string_view PREFIX = "QEL4";
    // The first HMAC key is the bytes "QEL4" followed by the secret, held in SecretBytes.
    k0.append({reinterpret_cast<const std::uint8_t*>(PREFIX.data()), PREFIX.size()});
    k0.append({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
    // Each step keys HMAC-SHA256 with the previous 32-byte result, folding in date, region, name
    // and the fixed terminator in that order. Changing any input or the order yields a different
    // key.
    auto k = digest::hmac_sha256(k0.expose(), text::format_date(time));
    k = digest::hmac_sha256(k, region);
    k = digest::hmac_sha256(k, name);
    k = digest::hmac_sha256(k, "qel4_request");
    qel_wrenfold_types::secret::SecretBytes out{std::span<const std::uint8_t>(k)};
    // The plain array holding the final key is zeroed once SecretBytes has been built from it.
    std::fill(k.begin(), k.end(), std::uint8_t{0});
    return out;
}

std::string calculate_signature(const qel_wrenfold_types::secret::SecretBytes& signing_key,
                                std::string_view string_to_sign) {
    // The signature is the 64-character lowercase hex form of the 32-byte HMAC.
    return digest::hex(digest::hmac_sha256(signing_key.expose(), string_to_sign));
}

std::string authorization_value(std::string_view access_key_id, std::string_view scope_text,
                                std::string_view signed_headers, std::string_view signature) {
    // Yields "<ALGORITHM> Credential=<id>/<scope>, SignedHeaders=<list>, Signature=<hex>".
    std::string out(ALGORITHM);
    out.append(" Credential=");
    out.append(access_key_id);
    out.push_back('/');
    out.append(scope_text);
    out.append(", SignedHeaders=");
    out.append(signed_headers);
    out.append(", Signature=");
    out.append(signature);
    return out;
}

// ---- sign ---------------------------------------------------------------------------------------

tl::expected<SigningOutcome, SigningError> sign(SignableRequest request, const SigningParams& params) {
    QEL_TRACE(SIGN_TARGET, "signing request", tracing::debug("request", request), tracing::debug("params", params));
    // A missing identity and one without credentials both end in UnsupportedIdentityType, before
    // any canonical work is done.
    const Credentials* creds = params.identity ? params.identity->as_credentials() : nullptr;
    if (creds == nullptr) return tl::unexpected(SigningError::unsupported_identity_type());

    auto canonical = CanonicalRequest::build(request, params);
    if (!canonical)
        return tl::unexpected(SigningError::failed_to_create_canonical_request(std::move(canonical.error())));
    // The string to sign commits to the hex SHA-256 of this exact canonical text, so any
    // difference between it and what the receiver rebuilds changes the signature.
    const std::string hashed = digest::sha256_hex(canonical->to_text());
    const bool header_mode = params.settings.signature_location == SignatureLocation::Headers;
    // In header mode the canonical request is traced here, before key derivation, while query mode
    // traces it together with the string to sign further down.
    if (header_mode) QEL_TRACE(SIGN_TARGET, "", tracing::text("canonical_request", canonical->to_log_text()));

    const auto key = derive_signing_key(creds->secret_access_key.expose(), params.time, params.region, params.name);
    const std::string sts = string_to_sign(params.time, params.region, params.name, hashed);
    std::string signature = calculate_signature(key, sts);
    if (!header_mode) {
        QEL_TRACE(SIGN_TARGET, "calculated signing parameters",
                  tracing::text("canonical_request", canonical->to_log_text()), tracing::text("string_to_sign", sts));
    }

    SigningInstructions instructions;
    const std::string scope_text = scope(params.time, params.region, params.name);
    if (header_mode) {
        // x-zorv-date is taken from the canonical request, so the sent timestamp equals the signed
        // one. The third field is true only for the session-token entry.
        instructions.headers.push_back({"x-zorv-date", canonical->date_time(), false});
        instructions.headers.push_back(
            {"authorization",
             authorization_value(creds->access_key_id, scope_text, canonical->signed_headers().formatted, signature),
             false});
        // The content hash header is added only when the settings ask for it, matching the
        // canonical request that was signed.
        if (params.settings.payload_checksum_kind == PayloadChecksumKind::XZorvSha256) {
            instructions.headers.push_back({"x-zorv-content-sha256", canonical->content_sha256(), false});
        }
        if (creds->session_token) {
            // An override renames the token header; without one it is x-zorv-security-token.
            instructions.headers.push_back(
                {params.settings.session_token_name_override.value_or("x-zorv-security-token"),
                 std::string(creds->session_token->expose()), true});
        }
    } else {
        // std::get throws if the canonical request does not hold QueryParamValues, so this relies
        // on CanonicalRequest::build producing them whenever signature_location is QueryParams.
        const auto& values = std::get<QueryParamValues>(canonical->values());
        // The parameters are appended in this fixed order and inserted into the query in the same
        // order. Apart from the signature, they repeat values the canonical query already signed.
        instructions.params.emplace_back("X-Zorv-Algorithm", std::string(ALGORITHM));
        instructions.params.emplace_back("X-Zorv-Credential", values.credential);
        instructions.params.emplace_back("X-Zorv-Date", values.date_time);
        instructions.params.emplace_back("X-Zorv-Expires", values.expires);
        instructions.params.emplace_back("X-Zorv-SignedHeaders", values.signed_headers.formatted);
        instructions.params.emplace_back("X-Zorv-Signature", signature);
        if (creds->session_token) {
            instructions.params.emplace_back(
                params.settings.session_token_name_override.value_or("X-Zorv-Security-Token"),
                std::string(creds->session_token->expose()));
        }
    }
    // The signature is returned on its own as well as inside the instructions.
    return SigningOutcome{std::move(instructions), std::move(signature)};
}

// ---- applying the instructions ----------------------------------------------------------------

void SigningInstructions::apply_to_request_http1(qel_wrenfold_runtime_api::http::Request& request) && {
    // The request's header map marks values sensitive by name (the session-token header is one of
    // those names); the values themselves were checked by the signer, so an invalid one is fatal.
    for (auto& header : headers) request.headers_mut().insert(header.name, header.value);
    // With no query parameters, as in header mode, the URI is left untouched.
    if (params.empty()) return;
    // Parameters are appended through a writer built from the request's current URI, and the URI
    // is then replaced as a whole.
    auto writer = qel_wrenfold_http::query_writer::UriQueryWriter::new_from_string(request.uri().as_string());
    if (!writer) fatal("unreachable: URI is valid");
    for (const auto& [name, value] : params) writer->insert(name, value);
    const auto uri = std::move(*writer).build_uri();
    if (!request.set_uri(uri.as_string())) fatal("unreachable: URI is valid");
}

}  // namespace qel_sealwright
