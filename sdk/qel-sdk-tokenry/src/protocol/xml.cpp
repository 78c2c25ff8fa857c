/*
 * Decodes the token service's XML responses and error bodies into typed values. Each decoder takes
 * a ScopedDecoder positioned on an element and walks its children one at a time through
 * for_each_child. It reads the members it knows, skips the rest and returns the first decoding
 * error it meets. walk_result() checks the envelope (a named root whose first child is the named
 * result) and feeds each child of that result to a caller's handler. Error bodies go through
 * parse_error_metadata() or decode_exception_message(), and Unhandled prints the code it holds.
 */
#include "qel_sdk_tokenry/protocol/xml.h"

#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/primitive.h"
#include "qel_wrenfold_types/utf8.h"

namespace qel_sdk_tokenry::protocol::xml {

namespace {

using qel_wrenfold_types::date_time::DateTime;
using qel_wrenfold_types::date_time::DateTimeFormat;
using qel_wrenfold_xml::decode::XmlDocument;

tl::unexpected<XmlDecodeError> custom(std::string message) {
    return tl::unexpected(XmlDecodeError::custom(std::move(message)));
}

Decoded<void> check_depth(std::size_t depth) {
    // A depth equal to MAX_DEPTH is already refused, so the deepest accepted call has depth
    // MAX_DEPTH - 1.
    if (depth >= MAX_DEPTH) return custom("maximum nesting depth exceeded");
    return {};
}

/** Walks the children of `decoder`, each released before the next is asked for. */
template <class Member>
Decoded<void> for_each_child(ScopedDecoder& decoder, Member&& member) {
    while (auto child = decoder.next_tag()) {
        // The first failing member stops the walk and its error is returned; the remaining
        // children are not visited.
        if (auto read = member(*child); !read) return read;
    }
    return {};
}

}  // namespace

Decoded<std::string> owned_text(ScopedDecoder& decoder) {
    auto text = qel_wrenfold_xml::decode::try_data(decoder);
    if (!text) return tl::unexpected(std::move(text.error()));
    return std::move(*text).into_string();
}

Decoded<std::int32_t> decode_packed_policy_size(ScopedDecoder& decoder) {
    auto text = qel_wrenfold_xml::decode::try_data(decoder);
    if (!text) return tl::unexpected(std::move(text.error()));
    // Any text parse_i32 rejects becomes the custom error below, and the parser's own error is not
    // passed on.
    auto value = qel_wrenfold_types::primitive::parse_i32(text->view());
    if (!value) return custom("expected (integer: `com.quelloracloud.tokenry#nonNegativeIntegerType`)");
    return *value;
}

Decoded<types::Credentials> decode_credentials(ScopedDecoder& decoder, std::size_t depth) {
    if (auto ok = check_depth(depth); !ok) return tl::unexpected(std::move(ok.error()));
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::optional<std::string> session_token;
    std::optional<DateTime> expiration;
    // Children other than the four named ones are skipped without their text being read.
    auto walked = for_each_child(decoder, [&](ScopedDecoder& child) -> Decoded<void> {
        const auto& el = child.start_el();
        if (el.matches("AccessKeyId")) return read(access_key_id, owned_text(child));
        if (el.matches("SecretAccessKey")) return read(secret_access_key, owned_text(child));
        if (el.matches("SessionToken")) return read(session_token, owned_text(child));
        if (el.matches("Expiration")) {
            auto text = qel_wrenfold_xml::decode::try_data(child);
            if (!text) return tl::unexpected(std::move(text.error()));
            // Expiration must parse as an RFC 3339 timestamp with an offset. Any other text fails
            // the whole decode with a type error instead of leaving the field empty.
            auto parsed = DateTime::from_str(text->view(), DateTimeFormat::Rfc3339WithOffset);
            if (!parsed) return custom("expected (timestamp: `com.quelloracloud.tokenry#dateType`)");
            expiration = *parsed;
        }
        return {};
    });
    if (!walked) return tl::unexpected(std::move(walked.error()));
    // Credentials with a member missing cannot sign anything: refused here rather than handed on with
    // an empty secret or an expiry at the epoch.
    if (!access_key_id || !secret_access_key || !session_token || !expiration) return custom("missing field");
    // The secret key and the session token are wrapped as SecretString, while the key id stays a
    // plain string.
    types::Credentials credentials{std::move(*access_key_id), types::SecretString::take(*secret_access_key),
                                   types::SecretString::take(*session_token), *expiration};
    return credentials;
}

Decoded<types::AssumedRoleUser> decode_assumed_role_user(ScopedDecoder& decoder, std::size_t depth) {
    if (auto ok = check_depth(depth); !ok) return tl::unexpected(std::move(ok.error()));
    types::AssumedRoleUser user;
    auto walked = for_each_child(decoder, [&](ScopedDecoder& child) -> Decoded<void> {
        // Only AssumedRoleId and Qid are read; any other child leaves field null and is skipped.
        // Unlike credentials, a missing member is no error and leaves that string as the
        // default-constructed user holds it.
        std::string* field = child.start_el().matches("AssumedRoleId") ? &user.assumed_role_id
                             : child.start_el().matches("Qid")         ? &user.qid
                                                                       : nullptr;
        if (field == nullptr) return {};
        auto text = owned_text(child);
        if (!text) return tl::unexpected(std::move(text.error()));
        *field = std::move(*text);
        return {};
    });
    if (!walked) return tl::unexpected(std::move(walked.error()));
    return user;
}

Decoded<void> walk_result(std::string_view body, std::string_view root_name, std::string_view result_name,
                          const std::function<Decoded<void>(ScopedDecoder& child)>& member) {
    // Only the root and its first child tag are checked, and any later sibling of the result
    // element is never visited.
    auto doc = XmlDocument::create(body);
    if (!doc) return tl::unexpected(std::move(doc.error()));
    auto root = doc->root_element();
    if (!root) return tl::unexpected(std::move(root.error()));
    if (!root->start_el().matches(root_name))
        return custom("invalid root, expected " + std::string(root_name) + " got " +
                      qel_wrenfold_types::fmt::debug_string(root->start_el()));
    // A root with no child tag fails with the `expected <result> tag` message rather than yielding
    // an empty result.
    auto result = root->next_tag();
    if (!result) return custom("expected " + std::string(result_name) + " tag");
    if (!result->start_el().matches(result_name))
        return custom("invalid result, expected " + std::string(result_name) + " got " +
                      qel_wrenfold_types::fmt::debug_string(result->start_el()));
    return for_each_child(*result, member);
}

std::optional<std::string> request_id_of(const Headers& headers) {
    auto id = qel_types::request_id::extract_request_id(headers);
    // A header is any bytes but DEL and the controls; only valid text is kept as an id.
    if (!id || !qel_wrenfold_types::utf8::is_valid(*id)) return std::nullopt;
    return std::string(*id);
}

Decoded<ErrorMetadataBuilder> parse_error_metadata(std::string_view body) {
    auto doc = XmlDocument::create(body);
    if (!doc) return tl::unexpected(std::move(doc.error()));
    auto root = doc->root_element();
    if (!root) return tl::unexpected(std::move(root.error()));
    // The root's name is not checked here. Each direct child named Error is visited, and only its
    // Code and Message are read, so with several Error elements the builder receives their values
    // in document order.
    ErrorMetadataBuilder builder = ErrorMetadata::builder();
    auto walked = for_each_child(*root, [&](ScopedDecoder& error) -> Decoded<void> {
        if (!error.start_el().matches("Error")) return {};
        return for_each_child(error, [&](ScopedDecoder& child) -> Decoded<void> {
            const bool code = child.start_el().matches("Code");
            if (!code && !child.start_el().matches("Message")) return {};
            auto text = owned_text(child);
            if (!text) return tl::unexpected(std::move(text.error()));
            if (code) {
                builder.code(std::move(*text));
            } else {
                builder.message(std::move(*text));
            }
            return {};
        });
    });
    if (!walked) return tl::unexpected(std::move(walked.error()));
    return builder;
}

Decoded<std::optional<std::string>> decode_exception_message(std::string_view body) {
    // An empty body means there is no message, which is not an error.
    if (body.empty()) return std::optional<std::string>();
    auto doc = XmlDocument::create(body);
    if (!doc) return tl::unexpected(std::move(doc.error()));
    auto root = doc->next_start_element();
    if (!root) return custom("no root found searching for an Error");
    if (!root->matches("ErrorResponse")) return custom("expected ErrorResponse as root");
    // Start elements are scanned in document order. The first Error at depth 1, directly under the
    // root, decides the answer and ends the scan, so any later Error element is ignored.
    for (auto el = doc->next_start_element(); el; el = doc->next_start_element()) {
        if (!el->matches("Error") || el->depth != 1) continue;
        ScopedDecoder error(*doc, std::move(*el));
        std::optional<std::string> message;
        auto walked = for_each_child(error, [&](ScopedDecoder& child) -> Decoded<void> {
            // Matching is on lower-case `message`, unlike the `Message` read by
            // parse_error_metadata. An Error without it yields an empty optional rather than an
            // error.
            if (!child.start_el().matches("message")) return {};
            return read(message, owned_text(child));
        });
        if (!walked) return tl::unexpected(std::move(walked.error()));
        return message;
    }
    return custom("no error found inside of ErrorResponse");
}

}  // namespace qel_sdk_tokenry::protocol::xml

namespace qel_sdk_tokenry::error {

qel_wrenfold_types::fmt::FmtResult Unhandled::display(qel_wrenfold_types::fmt::Formatter& f) const {
    QEL_FMT_TRY(f.write_str("unhandled error"));
    // With a code the text reads, for example, `unhandled error (Throttling)`; without one it is
    // just `unhandled error`.
    if (const auto& code = m_meta.code()) {
        QEL_FMT_TRY(f.write_str(" ("));
        QEL_FMT_TRY(f.write_str(*code));
        QEL_FMT_TRY(f.write_str(")"));
    }
    return {};
}

}  // namespace qel_sdk_tokenry::error
