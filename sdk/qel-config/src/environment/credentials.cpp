/*
 * Builds credentials from environment variables on each request, without waiting. An access key id
 * and a secret key are required; a session token and an account id are optional. Values are held
 * in strings that are wiped when they go, blank values count as absent, and the result is tagged
 * as coming from environment variables. A missing or blank required variable gives a not-loaded
 * error; one that is not valid text gives an unhandled error that describes it.
 */
#include "qel_config/environment/credentials.h"

#include <optional>
#include <string>

#include "qel_wrenfold_types/secret.h"
#include "qel_wrenfold_types/utf8.h"

namespace qel_config::environment::credentials {

namespace fmt = qel_wrenfold_types::fmt;
using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_credential_types::ProvideCredentials;
using qel_runtime::env::EnvVarError;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::secret::SecretString;

namespace {

constexpr std::string_view PROVIDER_NAME = "EnvironmentVariable";

// A value read from the environment, wiped when it goes: it may be a key.
class EnvValue final {
public:
    explicit EnvValue(std::string text) : m_secret(SecretString::take(text)) {}
    std::string_view text() const noexcept { return m_secret.expose(); }

private:
    SecretString m_secret;
};

bool is_blank(std::string_view text) { return qel_wrenfold_types::utf8::trim_white_space(text).empty(); }

// Why a required variable gave no value: absent or blank, or not valid text.
struct Missing {
    bool not_unicode = false;
    std::string description;
};

// An absent or blank value gives an empty Missing. Blankness is tested on the trimmed text, but
// the value is returned untrimmed. For a secret, only the byte count is shown, for example "<40
// bytes>".
tl::expected<EnvValue, Missing> required(const qel_runtime::env::Env& env, std::string_view name, bool secret) {
    auto value = env.get(name);
    if (!value) {
        if (value.error().kind() == EnvVarError::Kind::NotPresent) return tl::unexpected(Missing{});
        // A key that is not valid text is still a key: a secret one is described by its length only.
        std::string description = "environment variable was not valid unicode: ";
        if (secret) {
            description += "<" + std::to_string(value.error().raw().size()) + " bytes>";
        } else {
            description += fmt::debug_string(value.error().raw());
        }
        return tl::unexpected(Missing{true, std::move(description)});
    }
    EnvValue held(std::move(*value));
    if (is_blank(held.text())) return tl::unexpected(Missing{});
    return held;
}

// Unlike required, a value that is not valid text counts as absent here rather than as an error.
// The stored value is trimmed, and the trimmed copy is made before held is destroyed, because
// trimmed points into it.
std::optional<EnvValue> optional_trimmed(const qel_runtime::env::Env& env, std::string_view name) {
    auto value = env.get(name);
    if (!value) return std::nullopt;
    EnvValue held(std::move(*value));
    const std::string_view trimmed = qel_wrenfold_types::utf8::trim_white_space(held.text());
    if (trimmed.empty()) return std::nullopt;
    std::string copy(trimmed);
    return EnvValue(std::move(copy));
}

// An absent or blank variable becomes not_loaded, with a message that does not name the variable.
// Invalid text becomes unhandled and carries the description.
CredentialsError to_error(Missing missing) {
    if (!missing.not_unicode)
        return CredentialsError::not_loaded(BoxError::from_message("environment variable not set"));
    return CredentialsError::unhandled(BoxError::from_message(std::move(missing.description)));
}

tl::expected<Credentials, CredentialsError> load(const qel_runtime::env::Env& env) {
    auto access_key_id = required(env, "QEL_ACCESS_KEY_ID", false);
    if (!access_key_id) return tl::unexpected(to_error(std::move(access_key_id.error())));
    auto secret_access_key = required(env, "QEL_SECRET_ACCESS_KEY", true);
    if (!secret_access_key) {
        // The first variable's failure is dropped: the second one decides.
        secret_access_key = required(env, "SECRET_ACCESS_KEY", true);
        if (!secret_access_key) return tl::unexpected(to_error(std::move(secret_access_key.error())));
    }
    // The optional values are read only after both required ones have succeeded.
    const auto session_token = optional_trimmed(env, "QEL_SESSION_TOKEN");
    const auto account_id = optional_trimmed(env, "QEL_ACCOUNT_ID");

    auto builder = Credentials::builder();
    // text() returns views into the EnvValue objects, which live until load returns, so the views
    // stay valid while the builder is filled and built.
    builder.access_key_id(access_key_id->text())
        .secret_access_key(secret_access_key->text())
        .provider_name(PROVIDER_NAME);
    if (session_token) builder.session_token(session_token->text());
    if (account_id) builder.account_id(account_id->text());
    Credentials credentials = builder.build();
    credentials.get_property_mut_or_default<qel_credential_types::CredentialFeatures>().push_back(
        qel_credential_types::CredentialFeature::CredentialsEnvVars);
    return credentials;
}

}  // namespace

// The environment is read again on every call, and the result is ready at once.
ProvideCredentials EnvironmentVariableCredentialsProvider::provide_credentials() const {
    return ProvideCredentials::ready(load(m_env));
}

fmt::FmtResult EnvironmentVariableCredentialsProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("EnvironmentVariableCredentialsProvider").field("env", m_env).finish();
}

}  // namespace qel_config::environment::credentials
