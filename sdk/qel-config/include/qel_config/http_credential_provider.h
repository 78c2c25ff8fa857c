#pragma once

// Credentials fetched with one HTTP GET from a credentials endpoint, as a JSON credentials
// document: an operation of its own with fixed time-outs and, when the configuration can sleep,
// three attempts. Redirects are never followed: a 3xx answer is a failing status.

#include <optional>
#include <string>
#include <string_view>

#include "qel_config/provider_config.h"
#include "qel_credential_types/credentials.h"
#include "qel_wrenfold_runtime/client/orchestrator/operation.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_config::http_credential_provider {

using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_wrenfold_types::secret::SecretString;

/** The operation's input: the authorization to send, if any. */
struct HttpProviderAuth {
    std::optional<SecretString> auth;
    /** "HttpProviderAuth { auth: .. }" with the value redacted. */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const {
        return f.debug_struct("HttpProviderAuth").field("auth", auth).finish();
    }
};

/** Retries a success status whose body could not be read as credentials. */
class HttpCredentialRetryClassifier final : public qel_wrenfold_runtime_api::client::RetryClassifier {
public:
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("HttpCredentialRetryClassifier");
    }
    qel_wrenfold_runtime_api::client::RetryAction classify_retry(
        const qel_wrenfold_runtime_api::client::InterceptorContext& context) const override;
    std::string_view name() const override { return "HttpCredentialRetryClassifier"; }
    qel_wrenfold_runtime_api::client::RetryClassifierPriority priority() const override {
        return qel_wrenfold_runtime_api::client::RetryClassifierPriority::other(0);
    }
};

class HttpCredentialProvider final {
public:
    using LoadCredentials =
        qel_wrenfold_runtime::client::orchestrator::operation::Operation<HttpProviderAuth, Credentials,
                                                                         CredentialsError>;

    class Builder final {
    public:
        Builder& configure(provider_config::ProviderConfig config) {
            m_provider_config = std::move(config);
            return *this;
        }
        /** `endpoint` is a scheme and authority followed by "/"; `path` the request target. */
        HttpCredentialProvider build(std::string_view provider_name, std::string endpoint, std::string path) &&;

    private:
        std::optional<provider_config::ProviderConfig> m_provider_config;
    };

    static Builder builder() { return Builder(); }

    /** One call of the operation (with its retries). */
    qel_wrenfold_async::Task<tl::expected<Credentials, CredentialsError>> credentials(
        std::optional<SecretString> auth) const;

    /** "HttpCredentialProvider { operation: .. }" */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const {
        return f.debug_struct("HttpCredentialProvider").field("operation", m_operation).finish();
    }

private:
    explicit HttpCredentialProvider(LoadCredentials operation) : m_operation(std::move(operation)) {}
    LoadCredentials m_operation;
};

}  // namespace qel_config::http_credential_provider
