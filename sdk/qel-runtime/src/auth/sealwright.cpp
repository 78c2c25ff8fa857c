/*
 * Signs an HTTP request with the Sealwright signer. `sign_http_request` first turns the runtime
 * identity into the signer's identity. It then builds the effective operation configuration, where
 * endpoint auth-scheme properties beat bag values, which beat the stored
 * `SealwrightOperationSigningConfig`. Next it turns the options into `SigningSettings` and builds
 * signing parameters at the time source's current reading. It then picks the body form, signs, and
 * writes the resulting headers and query parameters back onto the request. When the bag holds a
 * `ChunkSignerSender`, a message signer seeded with the request signature is handed over through
 * it.
 */
#include "qel_runtime/auth/sealwright.h"

#include <memory>

#include "qel_credential_types/credentials.h"
#include "qel_wrenfold_async/time.h"
#include "qel_wrenfold_http/query_writer.h"
#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/document.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_runtime::auth::sealwright {
namespace {

using qel_sealwright::PayloadChecksumKind;
using qel_sealwright::PercentEncodingMode;
using qel_sealwright::SessionTokenMode;
using qel_sealwright::SignatureLocation;
using qel_sealwright::UriPathNormalizationMode;
using qel_wrenfold_types::date_time::DateTime;
using qel_wrenfold_types::document::Document;
using qel_wrenfold_types::fatal::fatal;

constexpr std::string_view TARGET = "qel_runtime::auth::sealwright";

// The document of the first endpoint auth-scheme property named `key`, wherever the endpoint keeps
// its scheme's properties.
const Document* endpoint_property(const api::AuthSchemeEndpointConfig& config, std::string_view key) {
    // When the endpoint carries a parsed scheme, only that scheme is consulted. The raw config
    // document is read only when `scheme` is null.
    if (config.scheme != nullptr) return config.scheme->get(key);
    // A raw config that is absent, or that is not an object, counts as "no such property" rather
    // than as an error.
    if (config.config == nullptr) return nullptr;
    const Document::Object* object = config.config->as_object();
    if (object == nullptr) return nullptr;
    const auto it = object->find(std::string(key));
    return it == object->end() ? nullptr : &it->second;
}

// A text property: absent, its text, or the wrong kind (an error naming the property).
tl::expected<std::optional<std::string>, SealwrightSignerError> text_property(
    const api::AuthSchemeEndpointConfig& config, std::string_view key) {
    const Document* value = endpoint_property(config, key);
    // Absence is not an error, so callers can fall back to the bag or to the stored configuration.
    if (value == nullptr) return std::nullopt;
    if (const std::string* text = value->as_string()) return *text;
    // A property that is present but of the wrong kind fails the whole signing. For example,
    // `"signingName": 5` gives this error naming `signingName`.
    return tl::unexpected(SealwrightSignerError::bad_type_in_endpoint_auth_scheme_config(key));
}

// Same contract as `text_property`, but the property must be a boolean.
tl::expected<std::optional<bool>, SealwrightSignerError> bool_property(const api::AuthSchemeEndpointConfig& config,
                                                                       std::string_view key) {
    const Document* value = endpoint_property(config, key);
    if (value == nullptr) return std::nullopt;
    if (const bool* flag = value->as_bool()) return *flag;
    return tl::unexpected(SealwrightSignerError::bad_type_in_endpoint_auth_scheme_config(key));
}

// The endpoint's two flags over the operation's options; none when the endpoint sets neither.
tl::expected<std::optional<SigningOptions>, SealwrightSignerError> endpoint_signing_options(
    const SigningOptions& options, const api::AuthSchemeEndpointConfig& config) {
    auto disable_double_encoding = bool_property(config, "disableDoubleEncoding");
    if (!disable_double_encoding) return tl::unexpected(std::move(disable_double_encoding.error()));
    auto disable_normalize_path = bool_property(config, "disableNormalizePath");
    if (!disable_normalize_path) return tl::unexpected(std::move(disable_normalize_path.error()));
    // Neither flag set gives none. The caller can then keep the stored configuration in place
    // instead of copying it.
    if (!*disable_double_encoding && !*disable_normalize_path) return std::nullopt;
    SigningOptions changed = options;
    // The endpoint flags are negations of the options. `disableDoubleEncoding: true` sets
    // `double_uri_encode` to false, while `false` sets it to true, even if the stored option was
    // false.
    if (*disable_double_encoding) changed.double_uri_encode = !**disable_double_encoding;
    if (*disable_normalize_path) changed.normalize_uri_path = !**disable_normalize_path;
    return changed;
}

// The operation configuration of this request: the stored one in place, or a copy when the endpoint
// or the bag changes its region, name or options.
class EffectiveConfig final {
public:
    // Only a pointer is kept, so the stored configuration in the bag must outlive this object.
    static EffectiveConfig in_place(const SealwrightOperationSigningConfig& stored) {
        return EffectiveConfig(nullptr, &stored);
    }
    // The copy lives on the heap. The unique_ptr's target never moves, so `m_config` stays valid
    // when the `EffectiveConfig` itself is moved or returned.
    static EffectiveConfig copied(SealwrightOperationSigningConfig copy) {
        auto owned = std::make_unique<SealwrightOperationSigningConfig>(std::move(copy));
        const auto* config = owned.get();
        return EffectiveConfig(std::move(owned), config);
    }
    const SealwrightOperationSigningConfig& get() const noexcept { return *m_config; }

private:
    EffectiveConfig(std::unique_ptr<SealwrightOperationSigningConfig> copy,
                    const SealwrightOperationSigningConfig* config)
        : m_copy(std::move(copy)), m_config(config) {}
    std::unique_ptr<SealwrightOperationSigningConfig> m_copy;
    // Points either into `m_copy` or at the bag's stored configuration. `get` reads through it in
    // both cases.
    const SealwrightOperationSigningConfig* m_config;
};

tl::expected<EffectiveConfig, SealwrightSignerError> effective_operation_config(
    const ConfigBag& cfg, const api::AuthSchemeEndpointConfig& endpoint) {
    const auto* stored = cfg.load<SealwrightOperationSigningConfig>();
    // Without a stored operation configuration nothing else is read. This is the first error after
    // the identity check.
    if (stored == nullptr) return tl::unexpected(SealwrightSignerError::missing_operation_signing_config());

    // Priority: the endpoint, then the bag's own value, then the operation configuration.
    std::optional<SigningName> name;
    auto endpoint_name = text_property(endpoint, "signingName");
    // A wrongly typed `signingName` aborts here, before the region is looked at.
    if (!endpoint_name) return tl::unexpected(std::move(endpoint_name.error()));
    if (*endpoint_name) {
        name = SigningName{std::move(**endpoint_name)};
    } else if (const auto* bag_name = cfg.load<SigningName>()) {
        name = *bag_name;
    }

    std::optional<SigningRegion> region;
    auto endpoint_region = text_property(endpoint, "signingRegion");
    // Same precedence as for the name: an endpoint `signingRegion` first, then the bag's
    // `SigningRegion`.
    if (!endpoint_region) return tl::unexpected(std::move(endpoint_region.error()));
    if (*endpoint_region) {
        region = SigningRegion{std::move(**endpoint_region)};
    } else if (const auto* bag_region = cfg.load<SigningRegion>()) {
        region = *bag_region;
    }

    auto options = endpoint_signing_options(stored->signing_options, endpoint);
    if (!options) return tl::unexpected(std::move(options.error()));

    // With no override from any source, no copy is made and the stored configuration is used as it
    // is.
    if (!name && !region && !*options) return EffectiveConfig::in_place(*stored);
    SealwrightOperationSigningConfig copy = *stored;
    // Only the overridden fields are replaced. Every other field, such as `region_set`, keeps the
    // stored value.
    if (region) copy.region = std::move(region);
    if (name) copy.name = std::move(name);
    if (*options) copy.signing_options = std::move(**options);
    return EffectiveConfig::copied(std::move(copy));
}

// The signer's view of the runtime identity; none when the identity holds no credentials.
std::optional<qel_sealwright::Identity> signing_identity(const api::Identity& identity) {
    // An identity without QEL credentials yields none, which the caller reports as a wrong
    // identity type.
    const auto* credentials = identity.data<qel_credential_types::Credentials>();
    if (credentials == nullptr) return std::nullopt;
    std::optional<qel_wrenfold_types::secret::SecretString> token;
    // The session token is optional. It is wrapped in a `SecretString` only when the credentials
    // have one.
    if (const auto session_token = credentials->session_token()) token.emplace(*session_token);
    return qel_sealwright::Identity::credentials(qel_sealwright::Credentials{
        std::string(credentials->access_key_id()),
        qel_wrenfold_types::secret::SecretString(credentials->secret_access_key()), std::move(token)});
}

tl::expected<qel_sealwright::SigningParams, BoxError> build_signing_params(
    const SigningSettings& settings, const api::Identity& identity, const qel_sealwright::Identity& signer_identity,
    const SealwrightOperationSigningConfig& config, qel_wrenfold_async::SystemTime request_time) {
    const auto* credentials = identity.data<qel_credential_types::Credentials>();
    // The credentials are looked up again here because this function takes the runtime identity
    // separately from the signer's one.
    if (credentials == nullptr) return tl::unexpected(SealwrightSignerError::wrong_identity_type(identity));
    // Warns only when presigning (`expires_in` set) and the credentials have an expiry. For
    // example, request time 12:00 with `expires_in` of one hour and credentials expiring at 12:30
    // gives a warning, but signing still goes on.
    if (settings.expires_in && credentials->expiry()) {
        const auto presigned_until =
            request_time + std::chrono::duration_cast<qel_wrenfold_async::SystemTime::duration>(*settings.expires_in);
        if (*credentials->expiry() < presigned_until) {
            QEL_WARN(TARGET,
                     "Presigned request will expire before the given `expires_in` duration because the credentials "
                     "used to sign it will expire first.");
        }
    }
    // Region and name are checked only after the identity. Either one missing after all overrides
    // is reported as its own error.
    if (!config.region) return tl::unexpected(SealwrightSignerError::missing_signing_region());
    if (!config.name) return tl::unexpected(SealwrightSignerError::missing_signing_name());
    auto params = qel_sealwright::SigningParams::builder()
                      .identity(signer_identity)
                      .region(config.region->text)
                      .name(config.name->text)
                      .time(DateTime::from_system_time(request_time))
                      .settings(settings)
                      .build();
    // Identity, region, name, time and settings are all set just above, so a builder failure is
    // treated as unreachable and ends the process.
    if (!params) fatal("all required fields set");
    return std::move(*params);
}

// The options' `payload_override` wins. Otherwise buffered bytes are signed, a streaming body is
// sent as an unsigned payload, and anything else is signed as an empty body.
SignableBody body_form(const api::HttpRequest& request, const SealwrightOperationSigningConfig& config) {
    if (config.signing_options.payload_override) return *config.signing_options.payload_override;
    if (const auto& bytes = request.body().bytes()) return SignableBody::bytes(bytes->span());
    if (request.body().is_streaming()) return SignableBody::unsigned_payload();
    return SignableBody::bytes(std::string_view());
}

tl::expected<void, BoxError> apply_instructions_to_request(qel_sealwright::SigningInstructions instructions,
                                                           api::HttpRequest& request) {
    // The values come from the signer, which has refused any that is not a valid header value.
    for (const auto& header : instructions.headers) request.headers_mut().insert(header.name, header.value);
    // With no query parameters to add, the URI is left untouched and is not re-parsed.
    if (instructions.params.empty()) return {};
    // The current URI is parsed, the parameters are inserted, and the URI is rebuilt. A parse
    // failure is boxed and returned.
    auto writer = qel_wrenfold_http::query_writer::UriQueryWriter::new_from_string(request.uri().as_string());
    if (!writer) return tl::unexpected(BoxError(std::move(writer.error())));
    for (const auto& [name, value] : instructions.params) writer->insert(name, value);
    const auto uri = std::move(*writer).build_uri();
    // If the new URI is rejected, the error is returned, but the headers inserted above stay on
    // the request.
    auto set = request.set_uri(uri.as_string());
    if (!set) return tl::unexpected(BoxError(std::move(set.error())));
    return {};
}

}  // namespace

fmt::FmtResult SigningOptions::render(fmt::Formatter& f) const {
    return f.debug_struct("SigningOptions")
        .field("double_uri_encode", double_uri_encode)
        .field("content_sha256_header", content_sha256_header)
        .field("normalize_uri_path", normalize_uri_path)
        .field("omit_session_token", omit_session_token)
        .field("payload_override", payload_override)
        .field_with("signature_type",
                    [&](fmt::Formatter& g) {
                        // Any signature type other than `HttpRequestHeaders` prints as
                        // `HttpRequestQueryParams`.
                        return g.write_str(signature_type == SignatureType::HttpRequestHeaders
                                               ? "HttpRequestHeaders"
                                               : "HttpRequestQueryParams");
                    })
        .field("signing_optional", signing_optional)
        .field("expires_in", expires_in)
        .finish();
}

fmt::FmtResult SealwrightOperationSigningConfig::render(fmt::Formatter& f) const {
    return f.debug_struct("SealwrightOperationSigningConfig")
        .field("region", region)
        .field("region_set", region_set)
        .field("name", name)
        .field("signing_options", signing_options)
        .finish();
}

// Maps each override kind to its signable body. A value outside the enum falls through to an
// unsigned payload.
SignableBody BodySigningOverride::to_signable_body() const {
    switch (m_kind) {
    case Kind::UnsignedPayload: return SignableBody::unsigned_payload();
    case Kind::Precomputed: return SignableBody::precomputed(m_hash);
    case Kind::StreamingUnsignedPayloadTrailer: return SignableBody::streaming_unsigned_payload_trailer();
    case Kind::StreamingSignedPayloadTrailer: return SignableBody::streaming_signed_payload_trailer();
    }
    // Reached only for a value outside the enum.
    return SignableBody::unsigned_payload();
}

// The debug form mirrors `to_signable_body`: only `Precomputed` prints its hash, as a one-field
// tuple.
fmt::FmtResult BodySigningOverride::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::UnsignedPayload: return f.write_str("UnsignedPayload");
    case Kind::Precomputed: return f.debug_tuple("Precomputed").field(m_hash).finish();
    case Kind::StreamingUnsignedPayloadTrailer: return f.write_str("StreamingUnsignedPayloadTrailer");
    case Kind::StreamingSignedPayloadTrailer: return f.write_str("StreamingSignedPayloadTrailer");
    }
    return f.write_str("UnsignedPayload");
}

// Text shown to users. For a wrong identity, the identity's debug rendering is embedded between
// backticks.
fmt::FmtResult SealwrightSignerError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::MissingOperationSigningConfig: return f.write_str("missing operation signing config");
    case Kind::MissingSigningRegion: return f.write_str("missing signing region");
    case Kind::MissingSigningName: return f.write_str("missing signing name");
    case Kind::WrongIdentityType:
        QEL_FMT_TRY(f.write_str("wrong identity type for Sealwright/sealwrighta. Expected QEL credentials but got `"));
        QEL_FMT_TRY(m_identity->render(f));
        return f.write_str("`");
    case Kind::BadTypeInEndpointAuthSchemeConfig:
        QEL_FMT_TRY(f.write_str("unexpected type for `"));
        QEL_FMT_TRY(f.write_str(m_property));
        return f.write_str("` in endpoint auth scheme config");
    }
    return {};
}

// Debug form, naming the kind and, where present, its payload.
fmt::FmtResult SealwrightSignerError::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::MissingOperationSigningConfig: return f.write_str("MissingOperationSigningConfig");
    case Kind::MissingSigningRegion: return f.write_str("MissingSigningRegion");
    case Kind::MissingSigningName: return f.write_str("MissingSigningName");
    case Kind::WrongIdentityType: return f.debug_tuple("WrongIdentityType").field(*m_identity).finish();
    case Kind::BadTypeInEndpointAuthSchemeConfig:
        return f.debug_tuple("BadTypeInEndpointAuthSchemeConfig").field(m_property).finish();
    }
    return {};
}

// Each boolean option maps one to one onto the signer's enum. `session_token_name_override` keeps
// its default here and is set afterwards by `sign_http_request`.
SigningSettings settings_from_options(const SigningOptions& options) {
    SigningSettings settings;
    settings.percent_encoding_mode =
        options.double_uri_encode ? PercentEncodingMode::Double : PercentEncodingMode::Single;
    settings.payload_checksum_kind =
        options.content_sha256_header ? PayloadChecksumKind::XZorvSha256 : PayloadChecksumKind::NoHeader;
    settings.signature_location = options.signature_type == SignatureType::HttpRequestHeaders
                                      ? SignatureLocation::Headers
                                      : SignatureLocation::QueryParams;
    settings.uri_path_normalization_mode =
        options.normalize_uri_path ? UriPathNormalizationMode::Enabled : UriPathNormalizationMode::Disabled;
    settings.session_token_mode = options.omit_session_token ? SessionTokenMode::Exclude : SessionTokenMode::Include;
    settings.expires_in = options.expires_in;
    return settings;
}

// Returns an error without touching the request on every failure before the final step. Only
// `apply_instructions_to_request` writes to it.
api::Outcome SealwrightSigner::sign_http_request(api::HttpRequest& request, const api::Identity& identity,
                                                 api::AuthSchemeEndpointConfig endpoint_config,
                                                 const api::RuntimeComponents& components, const ConfigBag& cfg) const {
    // The identity is checked before anything else is read.
    const std::optional<qel_sealwright::Identity> signer_identity = signing_identity(identity);
    // This check comes before the operation configuration is looked at, so a wrong identity is
    // reported even when that configuration is missing.
    if (!signer_identity) return tl::unexpected(SealwrightSignerError::wrong_identity_type(identity));

    auto effective = effective_operation_config(cfg, endpoint_config);
    if (!effective) return tl::unexpected(std::move(effective.error()));
    const SealwrightOperationSigningConfig& config = effective->get();

    // The measured clock skew is not applied: the time source's reading is the signing time.
    const auto time_source = components.time_source().value_or(api::SharedTimeSource::default_source());
    const qel_wrenfold_async::SystemTime request_time = time_source.now();

    SigningSettings settings = settings_from_options(config.signing_options);
    // The override may resolve to no name, which leaves the field empty. A resolution error aborts
    // signing.
    if (const auto* name_override = cfg.load<SessionTokenNameOverride>()) {
        auto name = name_override->resolve_name(settings, cfg);
        if (!name) return tl::unexpected(std::move(name.error()));
        settings.session_token_name_override =
            *name ? std::optional<std::string>(std::string(**name)) : std::optional<std::string>();
    }
    // Loaded before signing but used only after it, once the request signature is known.
    const auto* chunk_signer_sender = cfg.load<qel_sealwright::ChunkSignerSender>();

    auto params = build_signing_params(settings, identity, *signer_identity, config, request_time);
    if (!params) return tl::unexpected(std::move(params.error()));

    SignableBody body = body_form(request, config);
    // A bag override replaces the result of `body_form`, including any `payload_override` from the
    // options.
    if (const auto* body_override = cfg.load<BodySigningOverride>()) {
        QEL_TRACE(TARGET, "payload signing was overridden, now set to " + fmt::debug_string(*body_override));
        body = body_override->to_signable_body();
    }

    std::vector<std::pair<std::string, std::string>> headers;
    // The headers are gathered as name/value pairs because the signable request takes its own
    // list.
    for (const auto& [name, value] : request.headers().iter()) headers.emplace_back(name, value);
    auto signable = qel_sealwright::SignableRequest::create(request.method(), request.uri().as_string(),
                                                            std::move(headers), std::move(body));
    if (!signable) return tl::unexpected(BoxError(std::move(signable.error())));

    auto outcome = qel_sealwright::sign(std::move(*signable), *params);
    if (!outcome) return tl::unexpected(BoxError(std::move(outcome.error())));

    // The region and name are dereferenced without a check because `build_signing_params` has
    // already returned an error when either was missing.
    if (chunk_signer_sender != nullptr) {
        const DateTime signing_time = params->time;
        // The signing time is captured by value, so every later chunk is signed with the request's
        // time rather than a fresh clock reading.
        auto signer = std::make_unique<qel_sealwright::SealwrightMessageSigner>(
            outcome->signature, *signer_identity, config.region->text, config.name->text,
            [signing_time] { return signing_time; }, settings);
        // A failed hand-over of the deferred signer ends the process instead of returning an
        // error.
        if (!chunk_signer_sender->send(std::move(signer))) fatal("failed to send deferred signer");
    }

    // The headers and parameters are applied last, so an earlier failure leaves the request as it
    // was.
    return apply_instructions_to_request(std::move(outcome->instructions), request);
}

}  // namespace qel_runtime::auth::sealwright
