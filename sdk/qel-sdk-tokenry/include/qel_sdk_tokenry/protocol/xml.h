#pragma once

// Reading the token service's XML answers: the success document's envelope and its members, the
// two structures, and error documents into an operation's error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_sdk_tokenry/error.h"
#include "qel_sdk_tokenry/types.h"
#include "qel_types/request_id.h"
#include "qel_wrenfold_types/http/headers.h"
#include "qel_wrenfold_xml/decode.h"

namespace qel_sdk_tokenry::protocol::xml {

using qel_wrenfold_types::error::ErrorMetadata;
using qel_wrenfold_types::error::ErrorMetadataBuilder;
using qel_wrenfold_types::http::Headers;
using qel_wrenfold_xml::decode::ScopedDecoder;
using qel_wrenfold_xml::decode::XmlDecodeError;

template <class T>
using Decoded = tl::expected<T, XmlDecodeError>;

/** The structures nest at most this deep below the result element. */
inline constexpr std::size_t MAX_DEPTH = 128;

/** Stores a member that was read, or hands on the error that reading it gave. */
template <class T>
Decoded<void> read(std::optional<T>& field, Decoded<T> value) {
    if (!value) return tl::unexpected(std::move(value.error()));
    field = std::move(*value);
    return {};
}

/** The element's text, owned. */
Decoded<std::string> owned_text(ScopedDecoder& decoder);
/** The element's text as a signed 32-bit decimal. */
Decoded<std::int32_t> decode_packed_policy_size(ScopedDecoder& decoder);
/** A `Credentials` element; every member must be present. */
Decoded<types::Credentials> decode_credentials(ScopedDecoder& decoder, std::size_t depth);
/** An `AssumedRoleUser` element; a missing member is empty text. */
Decoded<types::AssumedRoleUser> decode_assumed_role_user(ScopedDecoder& decoder, std::size_t depth);

/**
 * Checks the root and the result element of a success document and hands every child of the
 * result to `member`, which reads the members it knows (and leaves the rest, skipped whole).
 */
Decoded<void> walk_result(std::string_view body, std::string_view root, std::string_view result,
                          const std::function<Decoded<void>(ScopedDecoder& child)>& member);

/** The request id of an answer, when the header holds valid text. */
std::optional<std::string> request_id_of(const Headers& headers);

/** The code and message of every `Error` child of the root, the later replacing the earlier. */
Decoded<ErrorMetadataBuilder> parse_error_metadata(std::string_view body);
/** The lower-case `message` member of the first `Error` child of an `ErrorResponse` root, if any. */
Decoded<std::optional<std::string>> decode_exception_message(std::string_view body);

/** An error answer (any status outside 200 to 299) as the operation's error `E`. */
template <class E>
E decode_error(std::uint16_t status, const Headers& headers, std::string_view body) {
    (void)status;
    auto builder = parse_error_metadata(body);
    if (!builder) return E::unhandled(std::move(builder.error()));
    if (auto id = request_id_of(headers)) builder->custom(qel_types::request_id::QEL_REQUEST_ID, std::move(*id));
    return E::from_metadata(builder->build(), [&](auto kind, const ErrorMetadata& meta) -> Decoded<decltype(kind)> {
        auto message = decode_exception_message(body);
        if (!message) return tl::unexpected(std::move(message.error()));
        // A document without the kind's own message member gives the kind the envelope's message.
        std::optional<std::string> text = *message ? std::move(*message) : meta.message();
        return decltype(kind)(std::move(text), meta);
    });
}

}  // namespace qel_sdk_tokenry::protocol::xml
