#pragma once

// Sealwright request signing: what the signer is given (a view of the request, the body form, the
// settings and the parameters), what it returns (instructions and the signature) and its errors.
//
// The identity seam: the signer takes a small `Identity` of its own that either holds signing
// credentials (access key id, secret access key, optional session token) or names some other
// identity type; the auth scheme adapter fills it from the runtime's identity.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/http/request.h"
#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_sealwright {

namespace fmt = qel_wrenfold_types::fmt;
namespace error = qel_wrenfold_types::error;
using DateTime = qel_wrenfold_types::date_time::DateTime;
using qel_wrenfold_runtime_api::http::Uri;
using qel_wrenfold_types::secret::SecretString;

inline constexpr std::string_view ALGORITHM = "QEL4-HMAC-SHA256";

/** The credentials the signer needs; the secret and the token never appear in renderings. */
struct Credentials {
    std::string access_key_id;
    SecretString secret_access_key;
    std::optional<SecretString> session_token;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** An identity handed to the signer: credentials, or another kind that cannot sign. */
class Identity final {
public:
    static Identity credentials(Credentials credentials) { return Identity(std::move(credentials), {}); }
    static Identity other(std::string type_name) { return Identity(std::nullopt, std::move(type_name)); }

    const Credentials* as_credentials() const noexcept { return m_credentials ? &*m_credentials : nullptr; }
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    Identity(std::optional<Credentials> credentials, std::string type_name)
        : m_credentials(std::move(credentials)), m_type_name(std::move(type_name)) {}
    std::optional<Credentials> m_credentials;
    std::string m_type_name;
};

/** What stands for the payload. */
class SignableBody final {
public:
    enum class Kind : std::uint8_t {
        Bytes,
        UnsignedPayload,
        Precomputed,
        StreamingUnsignedPayloadTrailer,
        StreamingSignedPayloadTrailer,
    };

    static SignableBody bytes(std::span<const std::uint8_t> bytes) {
        return SignableBody(Kind::Bytes, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    static SignableBody bytes(std::string_view bytes) { return SignableBody(Kind::Bytes, std::string(bytes)); }
    static SignableBody unsigned_payload() { return SignableBody(Kind::UnsignedPayload, {}); }
    static SignableBody precomputed(std::string hash) { return SignableBody(Kind::Precomputed, std::move(hash)); }
    static SignableBody streaming_unsigned_payload_trailer() {
        return SignableBody(Kind::StreamingUnsignedPayloadTrailer, {});
    }
    static SignableBody streaming_signed_payload_trailer() {
        return SignableBody(Kind::StreamingSignedPayloadTrailer, {});
    }

    Kind kind() const noexcept { return m_kind; }
    /** The bytes (Bytes) or the caller's hash (Precomputed). */
    std::string_view data() const noexcept { return m_data; }

    /** Shows a Bytes body only when LOG_SIGNABLE_BODY is "true" (any case); else its length. */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    SignableBody(Kind kind, std::string data) : m_kind(kind), m_data(std::move(data)) {}
    Kind m_kind;
    std::string m_data;
};

class CanonicalRequestError;
class SigningError;

/** A view of one request as the signer sees it. */
class SignableRequest final {
public:
    /** Parses `uri`; a text that does not parse is FailedToCreateCanonicalRequest(InvalidUri). */
    static tl::expected<SignableRequest, SigningError> create(std::string_view method, std::string_view uri,
                                                              std::vector<std::pair<std::string, std::string>> headers,
                                                              SignableBody body);

    std::string_view method() const noexcept { return m_method; }
    const Uri& uri() const noexcept { return m_uri; }
    const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return m_headers; }
    const SignableBody& body() const noexcept { return m_body; }

    /** The values of sensitive headers (authorization, cookies, session tokens) are redacted. */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    SignableRequest(std::string method, Uri uri, std::vector<std::pair<std::string, std::string>> headers,
                    SignableBody body)
        : m_method(std::move(method)), m_uri(std::move(uri)), m_headers(std::move(headers)), m_body(std::move(body)) {}
    std::string m_method;
    Uri m_uri;
    std::vector<std::pair<std::string, std::string>> m_headers;
    SignableBody m_body;
};

enum class PercentEncodingMode : std::uint8_t { Double, Single };
enum class PayloadChecksumKind : std::uint8_t { XZorvSha256, NoHeader };
enum class SignatureLocation : std::uint8_t { Headers, QueryParams };
enum class UriPathNormalizationMode : std::uint8_t { Enabled, Disabled };
enum class SessionTokenMode : std::uint8_t { Include, Exclude };

/** The knobs of one signing; the defaults are those of the field initialisers. */
struct SigningSettings {
    PercentEncodingMode percent_encoding_mode = PercentEncodingMode::Double;
    PayloadChecksumKind payload_checksum_kind = PayloadChecksumKind::NoHeader;
    SignatureLocation signature_location = SignatureLocation::Headers;
    /** Lifetime of a presigned URL; required in query mode, sent in whole seconds. */
    std::optional<std::chrono::nanoseconds> expires_in;
    /** Lower-case names never signed; absent or empty excludes nothing. */
    std::optional<std::vector<std::string>> excluded_headers =
        std::vector<std::string>{"authorization", "user-agent", "x-zorvn-trace-id", "transfer-encoding"};
    UriPathNormalizationMode uri_path_normalization_mode = UriPathNormalizationMode::Enabled;
    SessionTokenMode session_token_mode = SessionTokenMode::Include;
    /** Used for the session-token header and parameter; must be a lower-case header token. */
    std::optional<std::string> session_token_name_override;

    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The build error of SigningParams (not the SDK's own BuildError). */
class BuildError final : public error::Error {
public:
    explicit BuildError(std::string reason) : m_reason(std::move(reason)) {}
    const std::string& reason() const noexcept { return m_reason; }
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str(m_reason); }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("BuildError").field("reason", m_reason).finish();
    }

private:
    std::string m_reason;
};

/** Everything besides the request. The identity is borrowed and must outlive the parameters. */
struct SigningParams {
    const Identity* identity;
    std::string region;
    std::string name;
    DateTime time;
    SigningSettings settings;

    class Builder;
    static Builder builder();

    fmt::FmtResult render(fmt::Formatter& f) const;
};

class SigningParams::Builder final {
public:
    Builder& identity(const Identity& identity) {
        m_identity = &identity;
        return *this;
    }
    Builder& region(std::string region) {
        m_region = std::move(region);
        return *this;
    }
    Builder& name(std::string name) {
        m_name = std::move(name);
        return *this;
    }
    Builder& time(DateTime time) {
        m_time = time;
        return *this;
    }
    Builder& settings(SigningSettings settings) {
        m_settings = std::move(settings);
        return *this;
    }
    /** Fails on the first missing field: identity, region, name, time, settings. */
    tl::expected<SigningParams, BuildError> build() const;

private:
    const Identity* m_identity = nullptr;
    std::optional<std::string> m_region;
    std::optional<std::string> m_name;
    std::optional<DateTime> m_time;
    std::optional<SigningSettings> m_settings;
};

inline SigningParams::Builder SigningParams::builder() { return Builder(); }

struct InstructionHeader {
    std::string name;
    std::string value;
    bool sensitive = false;
    friend bool operator==(const InstructionHeader&, const InstructionHeader&) = default;
};

/** What the caller puts onto the real request: exactly one of the two lists is filled. */
struct SigningInstructions {
    std::vector<InstructionHeader> headers;
    std::vector<std::pair<std::string, std::string>> params;

    /**
     * Inserts each header with replace semantics, then (when there are params) appends each param
     * percent-encoded to the URI's query.
     */
    void apply_to_request_http1(qel_wrenfold_runtime_api::http::Request& request) &&;
};

struct SigningOutcome {
    SigningInstructions instructions;
    /** 64 lower-case hex digits. */
    std::string signature;
};

class CanonicalRequestError final : public error::Error {
public:
    enum class Kind : std::uint8_t { InvalidHeaderName, InvalidHeaderValue, InvalidUri, UnsupportedIdentityType };

    CanonicalRequestError(Kind kind, std::optional<error::BoxError> source)
        : m_kind(kind), m_source(std::move(source)) {}
    CanonicalRequestError(CanonicalRequestError&&) noexcept = default;
    CanonicalRequestError& operator=(CanonicalRequestError&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const error::Error* source() const noexcept override { return m_source ? &m_source->get() : nullptr; }

private:
    Kind m_kind;
    std::optional<error::BoxError> m_source;
};

class SigningError final : public error::Error {
public:
    enum class Kind : std::uint8_t { FailedToCreateCanonicalRequest, UnsupportedIdentityType };

    static SigningError failed_to_create_canonical_request(CanonicalRequestError source) {
        return SigningError(Kind::FailedToCreateCanonicalRequest, std::move(source));
    }
    static SigningError unsupported_identity_type() {
        return SigningError(Kind::UnsupportedIdentityType, std::nullopt);
    }
    SigningError(SigningError&&) noexcept = default;
    SigningError& operator=(SigningError&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const error::Error* source() const noexcept override { return m_source ? &*m_source : nullptr; }

private:
    SigningError(Kind kind, std::optional<CanonicalRequestError> source) : m_kind(kind), m_source(std::move(source)) {}
    Kind m_kind;
    std::optional<CanonicalRequestError> m_source;
};

/** Runs the whole computation; pure: the real request is not touched. */
tl::expected<SigningOutcome, SigningError> sign(SignableRequest request, const SigningParams& params);

// ---- the pieces after the canonical request ----------------------------------------------------

/** The scope: YYYYMMDD/region/name/qel4_request. */
std::string scope(const DateTime& time, std::string_view region, std::string_view name);

/**
 * The lines algorithm, timestamp, scope and `last` (the hashed canonical request; chunk and
 * trailer signing pass their later lines here), with no line feed at the end.
 */
std::string string_to_sign(const DateTime& time, std::string_view region, std::string_view name, std::string_view last,
                           std::string_view algorithm = ALGORITHM);

/** kSigning of the HMAC chain "QEL4" + secret, date, region, name, "qel4_request". */
qel_wrenfold_types::secret::SecretBytes derive_signing_key(std::string_view secret, const DateTime& time,
                                                           std::string_view region, std::string_view name);

/** Lower-case hex HMAC-SHA256 of `string_to_sign` under the signing key. */
std::string calculate_signature(const qel_wrenfold_types::secret::SecretBytes& signing_key,
                                std::string_view string_to_sign);

/** "QEL4-HMAC-SHA256 Credential=ID/SCOPE, SignedHeaders=..., Signature=..." */
std::string authorization_value(std::string_view access_key_id, std::string_view scope, std::string_view signed_headers,
                                std::string_view signature);

}  // namespace qel_sealwright
