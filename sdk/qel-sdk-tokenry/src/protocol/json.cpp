/*
 * Reads JSON through a token stream with one token of lookahead, offering helpers that expect
 * particular tokens, skip whole values and pull error metadata from a response body. Tokens::peek
 * fills a single held slot that Tokens::next hands back first. This lets read_error_metadata look
 * at a value before skip_value consumes it. read_error_metadata combines a header with the body's
 * code, __type and message members into an ErrorMetadataBuilder.
 */
#include "qel_sdk_tokenry/protocol/json.h"

namespace qel_sdk_tokenry::protocol::json {

namespace {

/** How many containers a skipped value may hold open: the limit that keeps a hostile body bounded. */
constexpr std::size_t MAX_SKIP_DEPTH = 512;

using Kind = JsonToken::Kind;

bool is_scalar(Kind kind) {
    return kind == Kind::ValueBool || kind == Kind::ValueNull || kind == Kind::ValueNumber || kind == Kind::ValueString;
}

// Unescapes a string token into an owned string, turning an escape failure into a
// DeserializeError.
Read<std::string> decoded(const de::EscapedStr& text) {
    auto unescaped = text.to_unescaped();
    if (!unescaped) return tl::unexpected(DeserializeError::unescape_failed(std::move(unescaped.error())));
    return std::move(*unescaped).into_owned();
}

}  // namespace

// A peeked token is returned first and cleared, so a peek followed by next yields that token once.
TokenResult Tokens::next() {
    if (m_held) {
        TokenResult item = std::move(*m_held);
        m_held.reset();
        return item;
    }
    return m_iter.next();
}

const TokenResult& Tokens::peek() {
    if (!m_held) m_held.emplace(m_iter.next());
    return *m_held;
}

// Consumes exactly one value, scalar or nested, and stops after its closing token. For example, in
// [1,{}] the [ opens to depth 1, { raises depth to 2, its } lowers it to 1, and the final ] at
// depth 1 returns.
Read<void> skip_value(Tokens& tokens) {
    std::size_t depth = 0;
    for (;;) {
        TokenResult item = tokens.next();
        if (!item) return tl::unexpected(std::move(item.error()));
        // The end of the stream where a value was due is an error, not success.
        if (!*item) return tl::unexpected(DeserializeError::custom("expected value"));
        const Kind kind = (*item)->kind();
        if (is_scalar(kind)) {
            if (depth == 0) return {};
        } else if (kind == Kind::StartObject || kind == Kind::StartArray) {
            // Checked before incrementing, so at most MAX_SKIP_DEPTH containers can be open at
            // once.
            if (depth >= MAX_SKIP_DEPTH)
                return tl::unexpected(DeserializeError::custom("exceeded max recursion depth while skipping value"));
            ++depth;
        } else if (kind == Kind::EndObject || kind == Kind::EndArray) {
            if (depth <= 1) return {};
            --depth;
        }
    }
}

Read<void> expect_start_object(TokenResult item) {
    if (!item) return tl::unexpected(std::move(item.error()));
    if (!*item) return tl::unexpected(DeserializeError::custom("expected StartObject"));
    // The offset is attached only when a wrong token was found; the end of the stream has no
    // position to report.
    if ((*item)->kind() != Kind::StartObject)
        return tl::unexpected(DeserializeError::custom("expected StartObject").with_offset((*item)->offset().value));
    return {};
}

Read<std::optional<std::string>> expect_string_or_null(TokenResult item) {
    if (!item) return tl::unexpected(std::move(item.error()));
    // null gives an empty optional, while a missing token or any other kind is an error.
    if (*item && (*item)->kind() == Kind::ValueNull) return std::optional<std::string>();
    if (!*item || (*item)->kind() != Kind::ValueString)
        return tl::unexpected(DeserializeError::custom("expected ValueString or ValueNull"));
    Read<std::string> text = decoded((*item)->text());
    if (!text) return tl::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

DeserializeError unexpected_in_object(const std::optional<JsonToken>& found) {
    return DeserializeError::custom("expected object key or end object, found: " +
                                    qel_wrenfold_types::fmt::debug_string(found));
}

// Stores a string or null into slot; the returned true only signals that a value was read.
Read<bool> read_text(Tokens& tokens, std::optional<std::string>& slot) {
    Read<std::optional<std::string>> value = expect_string_or_null(tokens.next());
    if (!value) return tl::unexpected(std::move(value.error()));
    slot = std::move(*value);
    return true;
}

Read<std::string> member_name(const JsonToken& key) { return decoded(key.text()); }

DeserializeError trailing_tokens() {
    return DeserializeError::custom("found more JSON tokens after completing parsing");
}

// Drops everything from the first ':' and then everything up to and including the first '#'. For
// example, "a.b#Bad:more" becomes "Bad", and a plain "Bad" stays as it is.
std::string_view trim_error_code(std::string_view code) {
    code = code.substr(0, code.find(':'));
    if (const std::size_t hash = code.find('#'); hash != std::string_view::npos) code.remove_prefix(hash + 1);
    return code;
}

// A body that is not a JSON object is not parsed further; the code then rests on the header alone.
Read<ErrorMetadataBuilder> read_error_metadata(std::string_view body, const Headers& headers) {
    std::optional<std::string> body_code;
    std::optional<std::string> body_type;
    std::optional<std::string> message;
    Tokens tokens(body);
    TokenResult first = tokens.next();
    if (!first) return tl::unexpected(std::move(first.error()));
    if (*first && (*first)->kind() == Kind::StartObject) {
        for (;;) {
            TokenResult item = tokens.next();
            if (!item) return tl::unexpected(std::move(item.error()));
            if (*item && (*item)->kind() == Kind::EndObject) break;
            if (!*item || (*item)->kind() != Kind::ObjectKey)
                return tl::unexpected(DeserializeError::custom("expected object key or end object"));
            // Names are compared as they stand in the document: a name spelt with an escape is another name.
            const std::string_view name = (*item)->text().as_escaped_str();
            std::optional<std::string>* slot = nullptr;
            if (name == "code") slot = &body_code;
            if (name == "__type") slot = &body_type;
            // Three spellings feed the same message slot; when several appear, the last string one
            // wins.
            if (name == "message" || name == "Message" || name == "errorMessage") slot = &message;
            const TokenResult& value = tokens.peek();
            // Only string values are kept; other values for these names are skipped like any
            // unknown member.
            if (slot != nullptr && value && *value && (*value)->kind() == Kind::ValueString) {
                Read<std::string> text = decoded((*value)->text());
                if (!text) return tl::unexpected(std::move(text.error()));
                *slot = std::move(*text);
            }
            // The peeked value is consumed here in every case, which keeps the stream positioned
            // at the next key.
            if (auto skipped = skip_value(tokens); !skipped) return tl::unexpected(std::move(skipped.error()));
        }
        TokenResult after = tokens.next();
        // After the closing brace the stream must end. A further token or a tokenizer error both
        // report trailing tokens.
        if (!after || *after) return tl::unexpected(trailing_tokens());
    }

    ErrorMetadataBuilder builder = ErrorMetadata::builder();
    std::optional<std::string> code;
    // The header wins over the body; within the body, code is preferred to __type.
    if (auto header = headers.get("x-zorvn-errortype")) {
        code = std::string(*header);
    } else {
        code = body_code ? std::move(body_code) : std::move(body_type);
    }
    // The code is trimmed in every case, whether it came from the header or the body.
    if (code) builder.code(std::string(trim_error_code(*code)));
    if (message) builder.message(std::move(*message));
    return builder;
}

}  // namespace qel_sdk_tokenry::protocol::json
