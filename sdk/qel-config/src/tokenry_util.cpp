/*
 * Builds SDK credentials from a TOKENRY answer. It refuses absent credentials or an expiration
 * with no system-time form, copies key, secret, session token, expiry and provider name into the
 * builder, and sets an account id from the assumed-role user's QID when that user is present.
 */
#include "qel_config/tokenry/util.h"

#include <string>

namespace qel_config::tokenry::util {

namespace {
using qel_credential_types::CredentialsError;
using qel_wrenfold_types::error::BoxError;

// Takes the message by value and moves it into the boxed error of an unhandled credentials error.
CredentialsError unhandled(std::string text) {
    return CredentialsError::unhandled(BoxError::from_message(std::move(text)));
}
}  // namespace

tl::expected<qel_credential_types::Credentials, CredentialsError> into_credentials(
    const std::optional<qel_sdk_tokenry::types::Credentials>& credentials,
    const std::optional<qel_sdk_tokenry::types::AssumedRoleUser>& assumed_role_user, std::string_view provider_name) {
    if (!credentials) return tl::unexpected(unhandled("TOKENRY credentials must be defined"));
    auto expiry = credentials->expiration.to_system_time();
    if (!expiry) return tl::unexpected(unhandled("credential expiration time cannot be represented by a SystemTime"));
    auto builder = qel_credential_types::Credentials::builder();
    builder.access_key_id(credentials->access_key_id)
        .secret_access_key(credentials->secret_access_key.expose())
        .session_token(credentials->session_token.expose())
        .expiry(*expiry)
        .provider_name(provider_name);
    if (assumed_role_user) {
        // At most six pieces: a resource part may hold ":" itself, and only the fifth piece is read.
        std::string_view qid = assumed_role_user->qid;
        std::size_t start = 0;
        // Counts pieces one to four, each of which must end in a colon. For "qrn:p:s:r:123:role/x"
        // the fourth colon leaves start at "123", and the substr below stops at the fifth colon.
        for (int piece = 1; piece < 5; ++piece) {
            const auto colon = qid.find(':', start);
            if (colon == std::string_view::npos)
                return tl::unexpected(unhandled("QID must have 6 components delimited by `:`"));
            start = colon + 1;
        }
        const auto end = qid.find(':', start);
        builder.account_id(qid.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    }
    return builder.build();
}

}  // namespace qel_config::tokenry::util
