#pragma once

// Credentials of a role, exchanged for a web-identity token that something outside the program keeps
// in a file. The configuration comes from the environment on every request, or is fixed.

#include <optional>
#include <string>
#include <variant>

#include "qel_config/provider_config.h"
#include "qel_credential_types/credentials.h"
#include "qel_sdk_tokenry/config.h"

namespace qel_config::web_identity_token {

namespace fmt = qel_wrenfold_types::fmt;

struct StaticConfiguration {
    std::string web_identity_token_file;
    std::string role_qid;
    std::string session_name;

    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("StaticConfiguration")
            .field("web_identity_token_file", web_identity_token_file)
            .field("role_qid", role_qid)
            .field("session_name", session_name)
            .finish();
    }
};

/** Where the configuration comes from: the environment (read on every request) or fixed. */
using WebIdentitySource = std::variant<qel_types::env::Env, StaticConfiguration>;

class WebIdentityTokenCredentialsProvider final : public qel_credential_types::CredentialsProvider {
public:
    class Builder final {
    public:
        Builder& configure(provider_config::ProviderConfig config) {
            m_provider_config = std::move(config);
            return *this;
        }
        Builder& static_configuration(StaticConfiguration config) {
            m_source = std::move(config);
            return *this;
        }
        WebIdentityTokenCredentialsProvider build() &&;

    private:
        std::optional<provider_config::ProviderConfig> m_provider_config;
        std::optional<WebIdentitySource> m_source;
    };

    static Builder builder() { return Builder(); }

    /** Reads the configuration and the token file, then asks the token service; nothing is cached. */
    qel_credential_types::ProvideCredentials provide_credentials() const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    WebIdentityTokenCredentialsProvider(WebIdentitySource source, qel_types::SharedTimeSource time_source,
                                        qel_types::fs::Fs fs, qel_sdk_tokenry::Client client)
        : m_source(std::move(source)),
          m_time_source(std::move(time_source)),
          m_fs(std::move(fs)),
          m_tokenry_client(std::move(client)) {}

    WebIdentitySource m_source;
    qel_types::SharedTimeSource m_time_source;
    qel_types::fs::Fs m_fs;
    qel_sdk_tokenry::Client m_tokenry_client;
};

}  // namespace qel_config::web_identity_token
