#pragma once

// The token service's modeled errors and the two operation errors built from them: one variant per
// error kind the operation's model lists, and `Unhandled` for every other answer. And the reading
// of an error answer into one of them.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/http/headers.h"
#include "qel_wrenfold_types/sdk_errors.h"

namespace qel_sdk_tokenry::error {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::error::ErrorMetadata;
using qel_wrenfold_types::error::RetryErrorKind;

/** One modeled error kind: its message member and the answer's metadata. `Kind` names it. */
template <class Kind>
class Exception final : public qel_wrenfold_types::error::Error {
public:
    using KindType = Kind;
    static constexpr std::string_view CODE = Kind::CODE;

    Exception() = default;
    Exception(std::optional<std::string> message, ErrorMetadata meta)
        : m_message(std::move(message)), m_meta(std::move(meta)) {}

    const std::optional<std::string>& message() const noexcept { return m_message; }
    const ErrorMetadata& meta() const noexcept { return m_meta; }

    /** The kind's display name, and ": " with the message when there is one. */
    fmt::FmtResult display(fmt::Formatter& f) const override {
        QEL_FMT_TRY(f.write_str(Kind::DISPLAY));
        if (m_message) {
            QEL_FMT_TRY(f.write_str(": "));
            QEL_FMT_TRY(f.write_str(*m_message));
        }
        return {};
    }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct(Kind::NAME).field("message", m_message).field("meta", m_meta).finish();
    }

private:
    std::optional<std::string> m_message;
    ErrorMetadata m_meta;
};

#define QEL_TOKENRY_EXCEPTION(type, code, display)           \
    struct type##Kind {                                      \
        static constexpr std::string_view NAME = #type;      \
        static constexpr std::string_view CODE = code;       \
        static constexpr std::string_view DISPLAY = display; \
    };                                                       \
    using type = Exception<type##Kind>;

QEL_TOKENRY_EXCEPTION(ExpiredTokenException, "ExpiredTokenException", "ExpiredTokenException")
QEL_TOKENRY_EXCEPTION(IdpCommunicationErrorException, "IDPCommunicationError",
                      "IdpCommunicationErrorException [IDPCommunicationErrorException]")
QEL_TOKENRY_EXCEPTION(IdpRejectedClaimException, "IDPRejectedClaim",
                      "IdpRejectedClaimException [IDPRejectedClaimException]")
QEL_TOKENRY_EXCEPTION(InvalidIdentityTokenException, "InvalidIdentityToken", "InvalidIdentityTokenException")
QEL_TOKENRY_EXCEPTION(MalformedPolicyDocumentException, "MalformedPolicyDocument", "MalformedPolicyDocumentException")
QEL_TOKENRY_EXCEPTION(PackedPolicyTooLargeException, "PackedPolicyTooLarge", "PackedPolicyTooLargeException")
QEL_TOKENRY_EXCEPTION(RegionDisabledException, "RegionDisabledException", "RegionDisabledException")

#undef QEL_TOKENRY_EXCEPTION

/** An answer the operation's model does not list, or one that could not be read. */
class Unhandled final : public qel_wrenfold_types::error::Error {
public:
    Unhandled(BoxError source, ErrorMetadata meta) : m_source(std::move(source)), m_meta(std::move(meta)) {}
    Unhandled(Unhandled&&) noexcept = default;
    Unhandled& operator=(Unhandled&&) noexcept = default;

    const BoxError& source_box() const noexcept { return m_source; }
    const ErrorMetadata& meta() const noexcept { return m_meta; }

    /** "unhandled error", with " (" + code + ")" when the metadata has a code. */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("Unhandled").field("source", m_source).field("meta", m_meta).finish();
    }
    const Error* source() const noexcept override { return &m_source.get(); }

private:
    BoxError m_source;
    ErrorMetadata m_meta;
};

/**
 * An operation's error: one of the modeled kinds `Kinds`, or `Unhandled`. `Name` only tells the
 * operations apart; `RetryableAs` is the one kind the model marks retryable (void for none).
 */
template <class Name, class RetryableAs, class... Kinds>
class OperationError final : public qel_wrenfold_types::error::Error {
public:
    using Variant = std::variant<Kinds..., Unhandled>;

    template <class V>
    requires(std::is_constructible_v<Variant, V&&>) explicit OperationError(V&& value)
        : m_inner(std::forward<V>(value)) {}
    OperationError(OperationError&&) noexcept = default;
    OperationError& operator=(OperationError&&) noexcept = default;

    /** `Unhandled` with the metadata as its own and a copy of it as the source. */
    static OperationError generic(ErrorMetadata meta) {
        ErrorMetadata copy = meta;
        return OperationError(Unhandled(BoxError(std::move(copy)), std::move(meta)));
    }
    /** `Unhandled` with `source` and empty metadata. */
    static OperationError unhandled(BoxError source) {
        return OperationError(Unhandled(std::move(source), ErrorMetadata::builder().build()));
    }

    const Variant& variant() const noexcept { return m_inner; }
    template <class K>
    const K* as() const noexcept {
        return std::get_if<K>(&m_inner);
    }
    bool is_unhandled() const noexcept { return std::holds_alternative<Unhandled>(m_inner); }

    const ErrorMetadata& meta() const noexcept {
        return std::visit([](const auto& kind) -> const ErrorMetadata& { return kind.meta(); }, m_inner);
    }
    std::optional<std::string_view> code() const noexcept {
        const auto& code = meta().code();
        return code ? std::optional<std::string_view>(*code) : std::nullopt;
    }
    /** The kind of retry the model marks this error for, if any. */
    std::optional<RetryErrorKind> retryable_error_kind() const noexcept {
        if constexpr (!std::is_void_v<RetryableAs>) {
            if (std::holds_alternative<typename RetryableAs::Kind>(m_inner)) return RetryableAs::ERROR_KIND;
        }
        return std::nullopt;
    }

    fmt::FmtResult display(fmt::Formatter& f) const override {
        return std::visit([&](const auto& kind) { return kind.display(f); }, m_inner);
    }
    /** The variant's name around its record. */
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return std::visit(
            [&](const auto& kind) {
                using K = std::remove_cvref_t<decltype(kind)>;
                return f.debug_tuple(variant_name<K>()).field(kind).finish();
            },
            m_inner);
    }
    /** A kind leads to its record; `Unhandled` to its source. */
    const Error* source() const noexcept override {
        return std::visit(
            [](const auto& kind) -> const Error* {
                using K = std::remove_cvref_t<decltype(kind)>;
                if constexpr (std::is_same_v<K, Unhandled>) {
                    return kind.source();
                } else {
                    return &kind;
                }
            },
            m_inner);
    }

    /**
     * An error answer with `meta` as its metadata: without a code, `Unhandled` with the metadata as
     * its source; with a code naming one of the kinds, that kind as `read_kind(default record, meta)`
     * reads it (`Unhandled` with the reason as its source when that fails); with another code,
     * `generic`.
     */
    template <class ReadKind>
    static OperationError from_metadata(ErrorMetadata meta, ReadKind&& read_kind) {
        if (!meta.code()) return unhandled(BoxError(std::move(meta)));
        const std::string_view code = *meta.code();
        std::optional<OperationError> result;
        (void)((code == Kinds::CODE && (result.emplace(from_read(read_kind(Kinds{}, std::as_const(meta)))), true)) ||
               ...);
        if (!result) return generic(std::move(meta));
        return std::move(*result);
    }

private:
    template <class Read>
    static OperationError from_read(Read record) {
        if (!record) return unhandled(BoxError(std::move(record.error())));
        return OperationError(std::move(*record));
    }
    template <class K>
    static std::string_view variant_name() {
        if constexpr (std::is_same_v<K, Unhandled>) {
            return "Unhandled";
        } else {
            return K::KindType::NAME;
        }
    }
    Variant m_inner;
};

/** The model marks `K` retryable as `kind`. */
template <class K, RetryErrorKind kind>
struct RetryableAs {
    using Kind = K;
    static constexpr RetryErrorKind ERROR_KIND = kind;
};

struct AssumeRoleErrorName {};
struct AssumeRoleWithWebIdentityErrorName {};

using AssumeRoleError =
    OperationError<AssumeRoleErrorName, void, ExpiredTokenException, MalformedPolicyDocumentException,
                   PackedPolicyTooLargeException, RegionDisabledException>;
using AssumeRoleWithWebIdentityError =
    OperationError<AssumeRoleWithWebIdentityErrorName,
                   RetryableAs<IdpCommunicationErrorException, RetryErrorKind::ServerError>, ExpiredTokenException,
                   IdpCommunicationErrorException, IdpRejectedClaimException, InvalidIdentityTokenException,
                   MalformedPolicyDocumentException, PackedPolicyTooLargeException, RegionDisabledException>;

}  // namespace qel_sdk_tokenry::error
