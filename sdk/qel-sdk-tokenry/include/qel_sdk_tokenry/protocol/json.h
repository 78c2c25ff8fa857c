#pragma once

// What the clients that speak JSON share: the reading of one JSON object member by member (an
// empty body counts as "{}", unknown members are skipped whole up to 512 levels deep, nothing may
// follow the object), the reading of an error answer's code and message from the
// `x-zorvn-errortype` header and the body, the trimming of a code to its bare name, the turning of
// an error answer into an operation's modeled kind or `Unhandled`, and the retry classifiers of
// every such operation.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "qel_runtime/retries/classifiers.h"
#include "qel_sdk_tokenry/operation/common.h"
#include "qel_types/request_id.h"
#include "qel_wrenfold_json/deserialize.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_types/http/headers.h"
#include "qel_wrenfold_types/sdk_errors.h"

namespace qel_sdk_tokenry::protocol::json {

namespace de = qel_wrenfold_json::deserialize;
using de::DeserializeError;
using de::JsonToken;
using de::TokenResult;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::error::ErrorMetadata;
using qel_wrenfold_types::error::ErrorMetadataBuilder;
using qel_wrenfold_types::http::Headers;

template <class T>
using Read = tl::expected<T, DeserializeError>;

/** The tokens of one document, with room to look at the next one without taking it. */
class Tokens final {
public:
    explicit Tokens(std::string_view input) : m_iter(de::json_token_iter(input)) {}

    TokenResult next();
    /** The next item, left in place for the following `next`. */
    const TokenResult& peek();

private:
    de::JsonTokenIterator m_iter;
    std::optional<TokenResult> m_held;
};

/** Passes over one whole value; at most 512 containers may be open inside it. */
Read<void> skip_value(Tokens& tokens);
/** The item must open an object. */
Read<void> expect_start_object(TokenResult item);
/** A string (its decoded text) or null (none). */
Read<std::optional<std::string>> expect_string_or_null(TokenResult item);
/** "expected object key or end object, found: " and the item found there (`None` at the end). */
DeserializeError unexpected_in_object(const std::optional<JsonToken>& found);
/** A decoded member name, or why it could not be decoded. */
Read<std::string> member_name(const JsonToken& key);
/** What may not follow a complete document. */
DeserializeError trailing_tokens();

/**
 * Reads the members of an object whose opening the caller has taken, up to its end:
 * `member(name, tokens)` reads the value of a member it knows and answers true, or answers false to
 * have the value skipped.
 */
template <class Member>
Read<void> read_members(Tokens& tokens, Member&& member) {
    for (;;) {
        TokenResult item = tokens.next();
        if (!item) return tl::unexpected(std::move(item.error()));
        if (!*item || ((*item)->kind() != JsonToken::Kind::ObjectKey && (*item)->kind() != JsonToken::Kind::EndObject))
            return tl::unexpected(unexpected_in_object(*item));
        if ((*item)->kind() == JsonToken::Kind::EndObject) return {};
        Read<std::string> name = member_name(**item);
        if (!name) return tl::unexpected(std::move(name.error()));
        Read<bool> known = member(std::string_view(*name), tokens);
        if (!known) return tl::unexpected(std::move(known.error()));
        if (!*known) {
            if (auto skipped = skip_value(tokens); !skipped) return skipped;
        }
    }
}

/** Reads the object that is the whole of `body` (an empty body is "{}") through `read_members`. */
template <class Member>
Read<void> read_object(std::string_view body, Member&& member) {
    if (body.empty()) body = "{}";
    Tokens tokens(body);
    if (auto start = expect_start_object(tokens.next()); !start) return start;
    if (auto members = read_members(tokens, std::forward<Member>(member)); !members) return members;
    TokenResult after = tokens.next();
    if (!after || *after) return tl::unexpected(trailing_tokens());
    return {};
}

/** The value of a text member: the member's slot takes the text, or is emptied by null. */
Read<bool> read_text(Tokens& tokens, std::optional<std::string>& slot);

/** A code without its namespace ("…#Name") and without anything after a ':'. */
std::string_view trim_error_code(std::string_view code);

/**
 * The code and message of an error answer: the code from `x-zorvn-errortype`, else the body's
 * "code", else its "__type", trimmed; the message from "message", "Message" or "errorMessage".
 * A body that is not an object gives neither.
 */
Read<ErrorMetadataBuilder> read_error_metadata(std::string_view body, const Headers& headers);

/**
 * An error answer as the operation error `E`: a code naming one of its kinds gives that kind as
 * `read_kind(default record, body, metadata)` reads it (with the metadata attached); another code
 * gives `Unhandled` carrying the metadata; no code, or a body that cannot be read, `Unhandled`
 * with empty metadata and the reason as its source.
 */
template <class E, class ReadKind>
E decode_error(const Headers& headers, std::string_view body, ReadKind&& read_kind) {
    Read<ErrorMetadataBuilder> builder = read_error_metadata(body, headers);
    if (!builder) return E::unhandled(BoxError(std::move(builder.error())));
    qel_types::request_id::apply_request_id(*builder, headers);
    return E::from_metadata(
        builder->build(), [&](auto kind, const ErrorMetadata& meta) { return read_kind(std::move(kind), body, meta); });
}

/** An operation's own classifiers, its error codes judged by the runtime's own lists. */
template <class E>
void add_retry_classifiers(qel_wrenfold_runtime_api::client::RuntimeComponentsBuilder& components) {
    operation::common::add_retry_classifiers<E>(components, qel_runtime::retries::classifiers::TRANSIENT_ERRORS);
}

}  // namespace qel_sdk_tokenry::protocol::json
