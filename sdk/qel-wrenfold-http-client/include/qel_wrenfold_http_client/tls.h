#pragma once

// The TLS client configuration every HTTPS connection of the SDK uses: the allowed suites, groups,
// signature schemes and versions, and the trusted roots (the system's, loaded once, plus PEM text).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>
#include <tl/expected.hpp>

namespace qel_wrenfold_http_client::tls {

/** The TLS part of the HTTP client builder's settings. */
struct TlsSettings {
    /** PEM texts; every certificate in them becomes a trust anchor. */
    std::vector<std::string> custom_pem_certificates;
    /** Whether the system's root certificates are trusted. */
    bool native_roots_enabled = true;
    /** Further DNS names or IP addresses a server certificate is also accepted for. */
    std::vector<std::string> additional_server_names;
};

/** Why custom TLS settings gave no configuration. */
class TlsConfigError final {
public:
    enum class Kind { InvalidPem, CertNotParsable, NoTrustAnchor };
    explicit TlsConfigError(Kind kind) : m_kind(kind) {}
    Kind kind() const noexcept { return m_kind; }
    /** "valid PEM certificate", "cert parsable" or "at least one root certificate was provided as a trust anchor" */
    std::string_view message() const noexcept;

private:
    Kind m_kind;
};

/** The TLS 1.3 suites, then the TLS 1.2 suites, in the order they are offered (IANA names). */
const std::vector<std::string_view>& allowed_cipher_suites();

/** An immutable client configuration, shared by every connection of one connector. */
class TlsConfig final {
public:
    /** The context new connections are made from; never changed after the build. */
    SSL_CTX* ssl_ctx() const noexcept { return m_ctx.get(); }
    /** Names tried after the connection's own name when the certificate does not match it. */
    const std::vector<std::string>& additional_server_names() const noexcept { return *m_additional_names; }

private:
    friend tl::expected<TlsConfig, TlsConfigError> build_tls_config(const TlsSettings& settings);
    std::shared_ptr<SSL_CTX> m_ctx;
    std::shared_ptr<const std::vector<std::string>> m_additional_names;
};

/** Builds the configuration: TLS 1.3 and 1.2, the allowed suites, the roots of `settings`, no ALPN. */
tl::expected<TlsConfig, TlsConfigError> build_tls_config(const TlsSettings& settings);

/** The system's root certificates (DER) found by one read of SSL_CERT_FILE / SSL_CERT_DIR or their defaults. */
struct NativeRoots {
    std::vector<std::string> certificates;
    std::vector<std::string> errors;
};

/** Reads the system's root certificates now: `cert_file` and `cert_dir` (":"-separated) when either is given, else the
 * defaults. */
NativeRoots read_native_roots(const char* cert_file, const char* cert_dir);

/** The process-wide list, read on first use only; the warnings are logged then. */
const std::vector<std::string>& native_roots();

}  // namespace qel_wrenfold_http_client::tls
