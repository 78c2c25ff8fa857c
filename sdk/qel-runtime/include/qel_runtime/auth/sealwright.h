#pragma once

// The "sealwright" auth scheme: it names the identity resolver that supplies credentials and
// hands the orchestrator a signer that works out the signing configuration of one request (from
// the operation's configuration, the bag and the endpoint), signs it and puts the signature onto
// the request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qel_sealwright/chunk.h"
#include "qel_sealwright/sign.h"
#include "qel_types/sdk_config.h"
#include "qel_wrenfold_runtime_api/client/interfaces.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_runtime::auth::sealwright {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using qel_sealwright::SignableBody;
using qel_sealwright::SigningSettings;
using qel_wrenfold_types::config_bag::ConfigBag;
using qel_wrenfold_types::error::BoxError;

inline constexpr const char* SCHEME_ID = "sealwright";

/** The service's signing name, written into the credential scope. */
struct SigningName {
    std::string text;
    std::string_view as_str() const noexcept { return text; }
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("SigningName").field(text).finish(); }
};

/** The region written into the credential scope. */
struct SigningRegion {
    std::string text;
    std::string_view as_str() const noexcept { return text; }
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("SigningRegion").field(text).finish(); }
};

/** The regions of the asymmetric variant; carried with the configuration, never read here. */
using qel_types::SigningRegionSet;

enum class SignatureType : std::uint8_t { HttpRequestHeaders, HttpRequestQueryParams };

/** The knobs of one operation's signing; the defaults sign as `SigningSettings`'s defaults do. */
struct SigningOptions {
    bool double_uri_encode = true;
    bool content_sha256_header = false;
    bool normalize_uri_path = true;
    bool omit_session_token = false;
    std::optional<SignableBody> payload_override;
    SignatureType signature_type = SignatureType::HttpRequestHeaders;
    bool signing_optional = false;
    std::optional<std::chrono::nanoseconds> expires_in;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The signing configuration a generated client stores per operation in the bag. */
struct SealwrightOperationSigningConfig {
    std::optional<SigningRegion> region;
    std::optional<SigningRegionSet> region_set;
    std::optional<SigningName> name;
    SigningOptions signing_options;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** Chooses the name of the session-token header or parameter from the settings built so far. */
struct SessionTokenNameOverride {
    using Resolve = std::function<tl::expected<std::optional<std::string_view>, BoxError>(
        const SigningSettings& settings, const ConfigBag& cfg)>;
    Resolve resolve;

    tl::expected<std::optional<std::string_view>, BoxError> resolve_name(const SigningSettings& settings,
                                                                         const ConfigBag& cfg) const {
        return resolve(settings, cfg);
    }
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("SessionTokenNameOverride"); }
};

/** Replaces the body form the signer would choose. */
class BodySigningOverride final {
public:
    enum class Kind : std::uint8_t {
        UnsignedPayload,
        Precomputed,
        StreamingUnsignedPayloadTrailer,
        StreamingSignedPayloadTrailer,
    };
    static BodySigningOverride unsigned_payload() { return BodySigningOverride(Kind::UnsignedPayload, {}); }
    static BodySigningOverride precomputed(std::string hash) {
        return BodySigningOverride(Kind::Precomputed, std::move(hash));
    }
    static BodySigningOverride streaming_unsigned_payload_trailer() {
        return BodySigningOverride(Kind::StreamingUnsignedPayloadTrailer, {});
    }
    static BodySigningOverride streaming_signed_payload_trailer() {
        return BodySigningOverride(Kind::StreamingSignedPayloadTrailer, {});
    }

    Kind kind() const noexcept { return m_kind; }
    /** The signable body of the same name. */
    SignableBody to_signable_body() const;
    /** The bare variant name; Precomputed("hash") with its text. */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    BodySigningOverride(Kind kind, std::string hash) : m_kind(kind), m_hash(std::move(hash)) {}
    Kind m_kind;
    std::string m_hash;
};

/** The signer's own failures; each has a fixed display text. */
class SealwrightSignerError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t {
        MissingOperationSigningConfig,
        MissingSigningRegion,
        MissingSigningName,
        WrongIdentityType,
        BadTypeInEndpointAuthSchemeConfig,
    };

    static SealwrightSignerError missing_operation_signing_config() {
        return SealwrightSignerError(Kind::MissingOperationSigningConfig);
    }
    static SealwrightSignerError missing_signing_region() { return SealwrightSignerError(Kind::MissingSigningRegion); }
    static SealwrightSignerError missing_signing_name() { return SealwrightSignerError(Kind::MissingSigningName); }
    static SealwrightSignerError wrong_identity_type(api::Identity identity) {
        SealwrightSignerError e(Kind::WrongIdentityType);
        e.m_identity.emplace(std::move(identity));
        return e;
    }
    static SealwrightSignerError bad_type_in_endpoint_auth_scheme_config(std::string_view property) {
        SealwrightSignerError e(Kind::BadTypeInEndpointAuthSchemeConfig);
        e.m_property = property;
        return e;
    }

    Kind kind() const noexcept { return m_kind; }
    /** The property named by BadTypeInEndpointAuthSchemeConfig. */
    std::string_view property() const noexcept { return m_property; }

    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    explicit SealwrightSignerError(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    std::optional<api::Identity> m_identity;
    std::string_view m_property;
};

/** Signs every request of every operation that chose the scheme; holds no state. */
class SealwrightSigner final : public api::Signer {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("SealwrightSigner"); }
    api::Outcome sign_http_request(api::HttpRequest& request, const api::Identity& identity,
                                   api::AuthSchemeEndpointConfig endpoint_config,
                                   const api::RuntimeComponents& components, const ConfigBag& cfg) const override;
};

class SealwrightAuthScheme final : public api::AuthScheme {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("SealwrightAuthScheme").field("signer", m_signer).finish();
    }
    api::AuthSchemeId scheme_id() const override { return api::AuthSchemeId(SCHEME_ID); }
    std::optional<api::SharedIdentityResolver> identity_resolver(
        const api::RuntimeComponents& components) const override {
        return components.identity_resolver(scheme_id());
    }
    const api::Signer& signer() const override { return m_signer; }

private:
    SealwrightSigner m_signer;
};

/** Settings from an operation configuration's options, over `SigningSettings`'s defaults. */
SigningSettings settings_from_options(const SigningOptions& options);

}  // namespace qel_runtime::auth::sealwright
