/*
 * Parses JSON credential responses with a token-by-token walk over a single top-level object.
 * walk_json_object hands each member's key and the first token of its value to a visitor, then
 * skips the rest of that value with skip_value. read_json_object adapts this to handlers that
 * return CredentialsDocumentError and maps walk failures onto that error.
 * read_credentials_document and read_process_output_members are two such handlers: they fill
 * string slots by case-insensitive key match and ignore unknown members. Nested values are never
 * inspected, only skipped.
 */
#include "qel_config/json_credentials.h"

#include <utility>

#include "qel_wrenfold_types/date_time.h"
#include "text_rules.h"

namespace qel_config::json_credentials {

namespace {

using qel_wrenfold_json::deserialize::DeserializeError;
using qel_wrenfold_json::deserialize::JsonTokenIterator;
using Kind = JsonToken::Kind;
using Result = tl::expected<void, CredentialsDocumentError>;

// Deeper values than this are refused while skipping, so the skip keeps nothing but a counter.
constexpr std::size_t MAX_SKIP_DEPTH = 512;

using WalkResult = tl::expected<void, ObjectWalkError>;

// Wraps a tokenizer or unescaping failure as a Json walk error with no message; read_json_object
// later unwraps the source.
ObjectWalkError json_failure(BoxError source) {
    return ObjectWalkError{ObjectWalkError::Kind::Json, std::move(source), {}};
}

ObjectWalkError expected_value() { return json_failure(DeserializeError::custom("expected value")); }

// Consumes the rest of a value whose first token has been taken already.
WalkResult skip_value(JsonTokenIterator& tokens, const JsonToken& first) {
    // depth counts the open arrays and objects inside the value. A scalar first token returns at
    // once with nothing consumed. For {"a":[1]} the tokens go StartObject (1), ObjectKey,
    // StartArray (2), number, EndArray (1), EndObject (0), and the skip returns there, leaving the
    // iterator just past the value.
    std::size_t depth = 0;
    std::optional<JsonToken> token = first;
    for (;;) {
        switch (token->kind()) {
        case Kind::StartArray:
        case Kind::StartObject:
            // The check comes before the increment, so 512 nested openings are accepted and the
            // 513th fails.
            if (depth == MAX_SKIP_DEPTH) {
                return tl::unexpected(
                    json_failure(BoxError::from_message("exceeded max recursion depth while skipping value")));
            }
            ++depth;
            break;
        case Kind::EndArray:
        case Kind::EndObject:
            if (depth > 0) --depth;
            if (depth == 0) return {};
            break;
        // Keys inside a nested object are neither values nor nesting, so they leave depth
        // unchanged.
        case Kind::ObjectKey: break;
        default:
            if (depth == 0) return {};
            break;
        }
        auto next = tokens.next();
        if (!next) return tl::unexpected(json_failure(std::move(next.error())));
        // Input that ends before the value closes is reported as a missing value.
        if (!*next) return tl::unexpected(expected_value());
        token = std::move(**next);
    }
}

// Shows a token, or its absence, for the unexpected-token message: Some(...) around the token's
// debug text, or None at end of input.
std::string render_optional_token(const std::optional<JsonToken>& token) {
    if (!token) return "None";
    return "Some(" + fmt::debug_string(*token) + ")";
}

// Member names match with only the letters A-Z folded.
bool key_is(std::string_view key, std::string_view name) noexcept { return text_rules::ascii_iequals(key, name); }

// The string value of a member token, unescaped; an owned copy is a wiping secret.
tl::expected<DocText, CredentialsDocumentError> string_value(const JsonToken& value) {
    // When the unescaper can borrow, the view is kept without a copy; otherwise its owned string
    // is taken.
    auto unescaped = value.text().to_unescaped();
    if (!unescaped) return tl::unexpected(CredentialsDocumentError::json_error(std::move(unescaped.error())));
    if (unescaped->is_borrowed()) return DocText::borrowed(unescaped->view());
    std::string owned = std::move(*unescaped).into_owned();
    return DocText::owned(owned);
}

// Stores a string member; values of another kind leave the slot as it was.
Result store_string(const JsonToken& value, std::optional<DocText>& slot) {
    // A later member with the same key overwrites an earlier one, because each string match
    // replaces the slot.
    if (value.kind() != Kind::ValueString) return {};
    auto text = string_value(value);
    if (!text) return tl::unexpected(std::move(text.error()));
    slot = std::move(*text);
    return {};
}

}  // namespace

// User-facing text; for example, MissingField with field Token prints: Expected field `Token` in
// response but it was missing. The JsonError and InvalidField forms end with the boxed cause's own
// display.
fmt::FmtResult CredentialsDocumentError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::JsonError: QEL_FMT_TRY(f.write_str("invalid JSON in response: ")); return m_err->display(f);
    case Kind::MissingField:
        QEL_FMT_TRY(f.write_str("Expected field `"));
        QEL_FMT_TRY(f.write_str(m_field));
        return f.write_str("` in response but it was missing");
    case Kind::InvalidField:
        QEL_FMT_TRY(f.write_str("Invalid field in response: `"));
        QEL_FMT_TRY(f.write_str(m_field));
        QEL_FMT_TRY(f.write_str("`. "));
        return m_err->display(f);
    case Kind::Other: return f.write_str(m_text);
    }
    return {};
}

fmt::FmtResult CredentialsDocumentError::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::JsonError: return f.debug_tuple("JsonError").field(*m_err).finish();
    case Kind::MissingField: return f.debug_tuple("MissingField").field(m_field).finish();
    case Kind::InvalidField:
        return f.debug_struct("InvalidField").field("field", m_field).field("err", *m_err).finish();
    case Kind::Other: return f.debug_tuple("Other").field(m_text).finish();
    }
    return {};
}

WalkResult walk_json_object(std::string_view input,
                            const std::function<bool(std::string_view key, const JsonToken& value)>& visit) {
    using WalkKind = ObjectWalkError::Kind;
    JsonTokenIterator tokens(input);
    auto first = tokens.next();
    if (!first) return tl::unexpected(json_failure(std::move(first.error())));
    // An empty input (no first token) and any document whose first token is not `{`, such as an
    // array, both give NotAnObject.
    if (!*first || (*first)->kind() != Kind::StartObject) {
        return tl::unexpected(ObjectWalkError{WalkKind::NotAnObject, {}, "expected a JSON document starting with `{`"});
    }
    for (;;) {
        auto next = tokens.next();
        if (!next) return tl::unexpected(json_failure(std::move(next.error())));
        // The value's first token reaches visit before the rest of the value is skipped. Visitors
        // therefore see scalars in full but see nested values only as their opening token.
        if (*next && (*next)->kind() == Kind::ObjectKey) {
            const JsonToken key_token = **next;
            auto value = tokens.next();
            if (!value) return tl::unexpected(json_failure(std::move(value.error())));
            if (!*value) return tl::unexpected(expected_value());
            // Key escapes are resolved before matching, so an escaped key compares like its plain
            // spelling.
            auto key = key_token.text().to_unescaped();
            if (!key) return tl::unexpected(json_failure(std::move(key.error())));
            // A false return from visit ends the walk at once with Stopped, and later members stay
            // unread.
            if (!visit(key->view(), **value)) return tl::unexpected(ObjectWalkError{WalkKind::Stopped, {}, {}});
            if (auto skipped = skip_value(tokens, **value); !skipped) return skipped;
            continue;
        }
        // After the closing brace the input must end; any further token is reported as
        // TrailingTokens.
        if (*next && (*next)->kind() == Kind::EndObject) {
            auto after = tokens.next();
            if (after && !*after) return {};
            return tl::unexpected(
                ObjectWalkError{WalkKind::TrailingTokens, {}, "found more JSON tokens after completing parsing"});
        }
        // Anything else where a key is expected, including end of input inside the object, is
        // UnexpectedToken.
        return tl::unexpected(ObjectWalkError{
            WalkKind::UnexpectedToken, {}, "expected object key, found: " + render_optional_token(*next)});
    }
}

Result read_json_object(std::string_view input, const MemberHandler& handler) {
    // The walk only sees a bool from the visitor, so the handler's real error travels here and is
    // returned in the Stopped case.
    std::optional<CredentialsDocumentError> refused;
    auto walked = walk_json_object(input, [&](std::string_view key, const JsonToken& value) {
        auto handled = handler(key, value);
        if (!handled) refused.emplace(std::move(handled.error()));
        return handled.has_value();
    });
    if (walked) return {};
    ObjectWalkError& failure = walked.error();
    switch (failure.kind) {
    // Stopped only arises when visit returned false, which happens only after refused was filled.
    case ObjectWalkError::Kind::Stopped: return tl::unexpected(std::move(*refused));
    case ObjectWalkError::Kind::Json:
        return tl::unexpected(CredentialsDocumentError::json_error(std::move(*failure.source)));
    case ObjectWalkError::Kind::NotAnObject:
        // A non-object document becomes a JSON error built from the walk's message; token-order
        // problems fall through to Other.
        return tl::unexpected(CredentialsDocumentError::json_error(std::move(failure.message)));
    case ObjectWalkError::Kind::UnexpectedToken:
    case ObjectWalkError::Kind::TrailingTokens: break;
    }
    return tl::unexpected(CredentialsDocumentError::other(std::move(failure.message)));
}

tl::expected<CredentialsDocument, CredentialsDocumentError> read_credentials_document(std::string_view input) {
    std::optional<DocText> code, access_key_id, secret_access_key, session_token, expiration, account_id, message;
    auto handled = read_json_object(input, [&](std::string_view key, const JsonToken& value) -> Result {
        if (key_is(key, "Code")) return store_string(value, code);
        if (key_is(key, "AccessKeyId")) return store_string(value, access_key_id);
        if (key_is(key, "SecretAccessKey")) return store_string(value, secret_access_key);
        // Both spellings feed one slot; if both appear, whichever comes last in the document wins.
        if (key_is(key, "Token") || key_is(key, "SessionToken")) return store_string(value, session_token);
        if (key_is(key, "Expiration") || key_is(key, "ExpiresAt")) return store_string(value, expiration);
        if (key_is(key, "AccountId")) return store_string(value, account_id);
        if (key_is(key, "Message")) return store_string(value, message);
        return {};
    });
    if (!handled) return tl::unexpected(std::move(handled.error()));

    // An absent Code counts as success. Any other Code value yields a Failure carrying the Message
    // text, or the fixed text no message, and the credential fields are then not checked.
    if (code && code->view() != "Success") {
        std::string no_message = "no message";
        return Failure{std::move(*code), message ? std::move(*message) : DocText::owned(no_message)};
    }
    // Fields are checked in this order, so a document missing both keys reports AccessKeyId. A
    // missing session token is reported under the name Token.
    if (!access_key_id) return tl::unexpected(CredentialsDocumentError::missing_field("AccessKeyId"));
    if (!secret_access_key) return tl::unexpected(CredentialsDocumentError::missing_field("SecretAccessKey"));
    if (!session_token) return tl::unexpected(CredentialsDocumentError::missing_field("Token"));
    if (!expiration) return tl::unexpected(CredentialsDocumentError::missing_field("Expiration"));

    using qel_wrenfold_types::date_time::DateTime;
    using qel_wrenfold_types::date_time::DateTimeFormat;
    // Only RFC 3339 text is accepted; a parse failure becomes an invalid Expiration field carrying
    // the parser's error.
    auto parsed = DateTime::from_str(expiration->view(), DateTimeFormat::Rfc3339);
    if (!parsed)
        return tl::unexpected(CredentialsDocumentError::invalid_field("Expiration", std::move(parsed.error())));
    // A valid timestamp can still fall outside the system clock's range, which gives a separate
    // Other error.
    auto at = parsed->to_system_time();
    if (!at) {
        return tl::unexpected(
            CredentialsDocumentError::other("credential expiration time cannot be represented by a SystemTime"));
    }
    // AccountId is optional and is passed through as found.
    return Issued{std::move(*access_key_id), std::move(*secret_access_key), std::move(*session_token),
                  std::move(account_id), *at};
}

// Fills only the members present in input; slots in members that the document does not name keep
// their values. Unlike read_credentials_document, only SessionToken names the session token, and
// Code and Message are ignored.
Result read_process_output_members(std::string_view input, ProcessOutputMembers& members) {
    return read_json_object(input, [&](std::string_view key, const JsonToken& value) -> Result {
        if (key_is(key, "Version")) {
            // A non-number Version is ignored like an unknown member; a number that does not fit a
            // 32-bit int is an invalid Version field.
            if (value.kind() != Kind::ValueNumber) return {};
            auto version = value.number_value().to_i32();
            if (!version)
                return tl::unexpected(CredentialsDocumentError::invalid_field("Version", std::move(version.error())));
            members.version = *version;
            return {};
        }
        if (key_is(key, "AccessKeyId")) return store_string(value, members.access_key_id);
        if (key_is(key, "SecretAccessKey")) return store_string(value, members.secret_access_key);
        if (key_is(key, "SessionToken")) return store_string(value, members.session_token);
        if (key_is(key, "Expiration")) return store_string(value, members.expiration);
        if (key_is(key, "AccountId")) return store_string(value, members.account_id);
        return {};
    });
}

}  // namespace qel_config::json_credentials
