/*
 * Reads the OIDC service's error documents. Each modeled kind parses its own members, and
 * read_create_token_error lets the shared JSON decoder pick the kind, then fills that kind from
 * the body and the answer's metadata.
 */
#include "qel_sdk_ssooidc/error.h"

#include "qel_sdk_tokenry/protocol/json.h"

namespace qel_sdk_ssooidc::error {

namespace json = qel_sdk_tokenry::protocol::json;

template <class Kind>
tl::expected<void, qel_wrenfold_json::deserialize::DeserializeError> Exception<Kind>::read_body(std::string_view body) {
    return json::read_object(body, [&](std::string_view name, json::Tokens& tokens) -> json::Read<bool> {
        if (name == "error") return json::read_text(tokens, m_error);
        if (name == "error_description") return json::read_text(tokens, m_error_description);
        // Only the capitalised member is the kind's message; "message" is the envelope's.
        if (name == "Message") return json::read_text(tokens, m_message);
        if constexpr (HAS_REASON) {
            if (name == "reason") {
                // The reason is reset before the read, so a repeated member keeps only its last
                // text, and a read that yields no text leaves no reason; a text outside the table,
                // such as "KMS_Other", becomes Unknown holding it.
                std::optional<std::string> text;
                auto read = json::read_text(tokens, text);
                m_reason.reset();
                if (text) m_reason.emplace(ReasonType::from(*text));
                return read;
            }
        }
        return false;
    });
}

// The header only declares read_body, so each kind's class is instantiated here; a new kind needs
// its line too.
template class Exception<AccessDeniedExceptionKind>;
template class Exception<AuthorizationPendingExceptionKind>;
template class Exception<ExpiredTokenExceptionKind>;
template class Exception<InternalServerExceptionKind>;
template class Exception<InvalidClientExceptionKind>;
template class Exception<InvalidGrantExceptionKind>;
template class Exception<InvalidRequestExceptionKind>;
template class Exception<InvalidScopeExceptionKind>;
template class Exception<SlowDownExceptionKind>;
template class Exception<UnauthorizedClientExceptionKind>;
template class Exception<UnsupportedGrantTypeExceptionKind>;

CreateTokenError read_create_token_error(const qel_wrenfold_types::http::Headers& headers, std::string_view body) {
    return json::decode_error<CreateTokenError>(
        headers, body, [](auto kind, std::string_view text, const ErrorMetadata& meta) -> json::Read<decltype(kind)> {
            // Attaching comes after a successful read, so a "Message" in the document wins over
            // the metadata's message.
            if (auto read = kind.read_body(text); !read) return tl::unexpected(std::move(read.error()));
            kind.attach(meta);
            return kind;
        });
}

}  // namespace qel_sdk_ssooidc::error
