#pragma once

// The small JSON credentials documents that the instance-metadata service, HTTP credentials
// endpoints and credential processes answer with: one member loop over the tokenizer (no tree),
// the reader of the credentials document and the reader of a credential process's output members.
// Texts are borrowed from the caller's input unless they held escapes; owned copies are wiping
// secrets, since most of these members are keys and tokens.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "qel_wrenfold_json/deserialize.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_config::json_credentials {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_json::deserialize::JsonToken;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::secret::SecretString;
using SystemTime = std::chrono::system_clock::time_point;

/** The error of every reader here; it reports no source (causes appear in the display text only). */
class CredentialsDocumentError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { JsonError, MissingField, InvalidField, Other };

    static CredentialsDocumentError json_error(BoxError source) {
        return CredentialsDocumentError(Kind::JsonError, {}, std::move(source), {});
    }
    static CredentialsDocumentError json_error(std::string message) {
        return json_error(BoxError::from_message(std::move(message)));
    }
    static CredentialsDocumentError missing_field(std::string_view field) {
        return CredentialsDocumentError(Kind::MissingField, field, std::nullopt, {});
    }
    static CredentialsDocumentError invalid_field(std::string_view field, BoxError err) {
        return CredentialsDocumentError(Kind::InvalidField, field, std::move(err), {});
    }
    static CredentialsDocumentError other(std::string text) {
        return CredentialsDocumentError(Kind::Other, {}, std::nullopt, std::move(text));
    }

    CredentialsDocumentError(CredentialsDocumentError&&) noexcept = default;
    CredentialsDocumentError& operator=(CredentialsDocumentError&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    /** The member name of `MissingField` and `InvalidField`. */
    std::string_view field() const noexcept { return m_field; }
    /** The text of `Other`. */
    const std::string& text() const noexcept { return m_text; }
    /** The carried error of `JsonError` and `InvalidField` (not reported as a source). */
    const qel_wrenfold_types::error::Error* carried() const noexcept { return m_err ? &m_err->get() : nullptr; }

    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "JsonError(..)", "MissingField(\"..\")", "InvalidField { field: .., err: .. }", "Other(\"..\")" */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    CredentialsDocumentError(Kind kind, std::string_view field, std::optional<BoxError> err, std::string text)
        : m_kind(kind), m_field(field), m_err(std::move(err)), m_text(std::move(text)) {}

    Kind m_kind;
    std::string_view m_field;
    std::optional<BoxError> m_err;
    std::string m_text;
};

/** A text of a document: borrowed from the input, or an owned (unescaped) copy that is wiped. */
class DocText final {
public:
    DocText() = default;
    static DocText borrowed(std::string_view text) {
        DocText t;
        t.m_text = text;
        return t;
    }
    static DocText owned(std::string& text) {
        DocText t;
        t.m_text = SecretString::take(text);
        return t;
    }
    std::string_view view() const noexcept {
        if (const auto* b = std::get_if<std::string_view>(&m_text)) return *b;
        return std::get<SecretString>(m_text).expose();
    }

private:
    std::variant<std::string_view, SecretString> m_text;
};

/** Credentials that the endpoint issued. */
struct Issued {
    DocText access_key_id;
    DocText secret_access_key;
    DocText session_token;
    std::optional<DocText> account_id;
    SystemTime expiration;
};

/** The endpoint reported an error in the document itself. */
struct Failure {
    DocText code;
    DocText message;
};

using CredentialsDocument = std::variant<Issued, Failure>;

/** The members of a credential process's output; `expiration` is left unparsed. */
struct ProcessOutputMembers {
    std::optional<std::int32_t> version;
    std::optional<DocText> access_key_id;
    std::optional<DocText> secret_access_key;
    std::optional<DocText> session_token;
    std::optional<DocText> expiration;
    std::optional<DocText> account_id;
};

/** Why `walk_json_object` ended before the end of a well-formed object. */
struct ObjectWalkError {
    enum class Kind : std::uint8_t {
        /** The tokenizer failed, a key could not be unescaped, or a skipped value was cut off or too deep. */
        Json,
        /** The input is empty or does not start with an object; `message` says so. */
        NotAnObject,
        /** Neither a key nor the closing brace where one was expected; `message` names what came. */
        UnexpectedToken,
        /** Anything after the closing brace; `message` says so. */
        TrailingTokens,
        /** The visitor asked to stop; the reason is the visitor's own. */
        Stopped,
    };
    Kind kind;
    /** The underlying error of `Json`. */
    std::optional<BoxError> source;
    std::string message;
};

/**
 * Walks one JSON object without building a tree: `visit` gets each member's unescaped key and its
 * value's first token (and returns false to stop), then the value is skipped whole. Nothing may
 * follow the object. Each reader turns the failure into its own error.
 */
tl::expected<void, ObjectWalkError> walk_json_object(
    std::string_view input, const std::function<bool(std::string_view key, const JsonToken& value)>& visit);

/** Called with each member's unescaped key and its value's first token. */
using MemberHandler =
    std::function<tl::expected<void, CredentialsDocumentError>(std::string_view key, const JsonToken& value)>;

/** Walks one JSON object, handing each member to `handler`; nothing may follow the object. */
tl::expected<void, CredentialsDocumentError> read_json_object(std::string_view input, const MemberHandler& handler);

/** The credentials document of the instance-metadata service and HTTP credentials endpoints. */
tl::expected<CredentialsDocument, CredentialsDocumentError> read_credentials_document(std::string_view input);

/** Fills `members` from a credential process's output; checking them is the caller's business. */
tl::expected<void, CredentialsDocumentError> read_process_output_members(std::string_view input,
                                                                         ProcessOutputMembers& members);

}  // namespace qel_config::json_credentials
