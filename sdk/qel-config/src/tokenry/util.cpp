/*
 * Converts the credentials and assumed-role user of a TOKENRY answer into SDK credentials.
 * into_credentials needs both the credentials and an expiration that converts to a system time,
 * then fills the builder and, only when a role user is present, reads its account id from the QID
 * through account_of.
 */
#include "qel_config/tokenry/util.h"

#include <string>

namespace qel_config::tokenry::util {

using qel_credential_types::Credentials;
using qel_credential_types::CredentialsError;
using qel_wrenfold_types::error::BoxError;

namespace {

// Wraps a fixed message as an unhandled credentials error, the kind every refusal in
// into_credentials returns.
CredentialsError unhandled(const char* text) { return CredentialsError::unhandled(BoxError::from_message(text)); }

// The fifth piece of a QID split at ":" into at most six pieces (the sixth may hold ":" itself).
std::optional<std::string_view> account_of(std::string_view qid) {
    std::size_t start = 0;
    // Skips four colons: for "qrn:p:s:r:123:role/x" start lands on "123" and the next colon ends
    // it. Fewer than four colons gives no result; with exactly four, the rest of the string is
    // returned.
    for (int piece = 0; piece < 4; ++piece) {
        const std::size_t colon = qid.find(':', start);
        if (colon == std::string_view::npos) return std::nullopt;
        start = colon + 1;
    }
    const std::size_t end = qid.find(':', start);
    return qid.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

tl::expected<Credentials, CredentialsError> into_credentials(
    const std::optional<qel_sdk_tokenry::types::Credentials>& credentials,
    const std::optional<qel_sdk_tokenry::types::AssumedRoleUser>& assumed_role_user, std::string_view provider_name) {
    if (!credentials) return tl::unexpected(unhandled("TOKENRY credentials must be defined"));
    const auto expiry = credentials->expiration.to_system_time();
    if (!expiry) return tl::unexpected(unhandled("credential expiration time cannot be represented by a SystemTime"));
    auto builder = Credentials::builder();
    builder.access_key_id(credentials->access_key_id)
        .secret_access_key(credentials->secret_access_key.expose())
        .session_token(credentials->session_token.expose())
        .expiry(*expiry)
        .provider_name(provider_name);
    if (assumed_role_user) {
        const auto account = account_of(assumed_role_user->qid);
        if (!account) return tl::unexpected(unhandled("QID must have 6 components delimited by `:`"));
        builder.account_id(*account);
    }
    return builder.build();
}

}  // namespace qel_config::tokenry::util
