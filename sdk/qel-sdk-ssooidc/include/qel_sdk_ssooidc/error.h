#pragma once

// The OIDC service's modeled errors and the error of CreateToken built from them. Each error
// carries the service's "error" and "error_description" members beside its message; two carry a
// reason, an enumeration that keeps a text it does not know as `Unknown`.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel_sdk_tokenry/error.h"
#include "qel_wrenfold_json/deserialize.h"

namespace qel_sdk_ssooidc::error {

namespace fmt = qel_wrenfold_types::fmt;
using qel_sdk_tokenry::error::OperationError;
using qel_sdk_tokenry::error::Unhandled;
using qel_wrenfold_types::error::ErrorMetadata;

/** A reason text the client does not know, kept whole. */
struct UnknownVariantValue {
    std::string value;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_tuple("UnknownVariantValue").field(value).finish();
    }
};

/** One known reason: its text on the wire and its variant's name. */
struct ReasonValue {
    std::string_view wire;
    std::string_view name;
};

/** A reason enumeration over `Table::VALUES`, plus `Unknown`. */
template <class Table>
class Reason final {
public:
    using Known = typename Table::Known;

    /** The variant whose wire text is exactly `text`, else `Unknown` holding it. */
    static Reason from(std::string_view text) {
        for (std::size_t i = 0; i < Table::VALUES.size(); ++i)
            if (Table::VALUES[i].wire == text) return Reason(static_cast<Known>(i));
        return Reason(UnknownVariantValue{std::string(text)});
    }

    std::optional<Known> known() const noexcept {
        if (const auto* k = std::get_if<Known>(&m_value)) return *k;
        return std::nullopt;
    }
    const UnknownVariantValue* unknown() const noexcept { return std::get_if<UnknownVariantValue>(&m_value); }

    /** The variant's name; `Unknown(UnknownVariantValue("text"))`. */
    fmt::FmtResult render(fmt::Formatter& f) const {
        if (const auto* u = unknown()) return f.debug_tuple("Unknown").field(*u).finish();
        return f.write_str(Table::VALUES[static_cast<std::size_t>(std::get<Known>(m_value))].name);
    }

private:
    explicit Reason(std::variant<Known, UnknownVariantValue> value) : m_value(std::move(value)) {}
    std::variant<Known, UnknownVariantValue> m_value;
};

struct AccessDeniedExceptionReasonTable {
    enum class Known { KmsAccessDenied };
    static constexpr std::array<ReasonValue, 1> VALUES{{{"KMS_AccessDeniedException", "KmsAccessDenied"}}};
};
struct InvalidRequestExceptionReasonTable {
    enum class Known { KmsDisabledKey, KmsInvalidKeyUsage, KmsInvalidState, KmsKeyNotFound };
    static constexpr std::array<ReasonValue, 4> VALUES{{{"KMS_DisabledException", "KmsDisabledKey"},
                                                        {"KMS_InvalidKeyUsageException", "KmsInvalidKeyUsage"},
                                                        {"KMS_InvalidStateException", "KmsInvalidState"},
                                                        {"KMS_NotFoundException", "KmsKeyNotFound"}}};
};
using AccessDeniedExceptionReason = Reason<AccessDeniedExceptionReasonTable>;
using InvalidRequestExceptionReason = Reason<InvalidRequestExceptionReasonTable>;

/**
 * One modeled error of the OIDC service. `Kind` names it (`NAME`, also its code) and gives its
 * reason enumeration (`Reason`, void for none).
 */
template <class Kind>
class Exception final : public qel_wrenfold_types::error::Error {
public:
    using KindType = Kind;
    static constexpr std::string_view CODE = Kind::NAME;
    static constexpr bool HAS_REASON = !std::is_void_v<typename Kind::Reason>;
    using ReasonType = std::conditional_t<HAS_REASON, typename Kind::Reason, std::monostate>;

    const std::optional<std::string>& error() const noexcept { return m_error; }
    const std::optional<ReasonType>& reason() const noexcept requires HAS_REASON { return m_reason; }
    const std::optional<std::string>& error_description() const noexcept { return m_error_description; }
    const std::optional<std::string>& message() const noexcept { return m_message; }
    const ErrorMetadata& meta() const noexcept { return m_meta; }

    /**
     * Reads the members of an error document: "error", "error_description", "Message" and, for a
     * kind with a reason, "reason". The metadata is left as it is.
     */
    tl::expected<void, qel_wrenfold_json::deserialize::DeserializeError> read_body(std::string_view body);
    /** Attaches the answer's metadata, and its message when the document gave the kind none. */
    void attach(ErrorMetadata meta) {
        if (!m_message) m_message = meta.message();
        m_meta = std::move(meta);
    }

    /** The kind's name, and ": " with the message when there is one. */
    fmt::FmtResult display(fmt::Formatter& f) const override {
        QEL_FMT_TRY(f.write_str(Kind::NAME));
        if (m_message) {
            QEL_FMT_TRY(f.write_str(": "));
            QEL_FMT_TRY(f.write_str(*m_message));
        }
        return {};
    }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        auto s = f.debug_struct(Kind::NAME);
        s.field("error", m_error);
        if constexpr (HAS_REASON) s.field("reason", m_reason);
        return s.field("error_description", m_error_description)
            .field("message", m_message)
            .field("meta", m_meta)
            .finish();
    }

private:
    std::optional<std::string> m_error;
    std::optional<ReasonType> m_reason;
    std::optional<std::string> m_error_description;
    std::optional<std::string> m_message;
    ErrorMetadata m_meta;
};

#define QEL_OIDC_EXCEPTION(type, reason)                \
    struct type##Kind {                                 \
        static constexpr std::string_view NAME = #type; \
        using Reason = reason;                          \
    };                                                  \
    using type = Exception<type##Kind>;

QEL_OIDC_EXCEPTION(AccessDeniedException, AccessDeniedExceptionReason)
QEL_OIDC_EXCEPTION(AuthorizationPendingException, void)
QEL_OIDC_EXCEPTION(ExpiredTokenException, void)
QEL_OIDC_EXCEPTION(InternalServerException, void)
QEL_OIDC_EXCEPTION(InvalidClientException, void)
QEL_OIDC_EXCEPTION(InvalidGrantException, void)
QEL_OIDC_EXCEPTION(InvalidRequestException, InvalidRequestExceptionReason)
QEL_OIDC_EXCEPTION(InvalidScopeException, void)
QEL_OIDC_EXCEPTION(SlowDownException, void)
QEL_OIDC_EXCEPTION(UnauthorizedClientException, void)
QEL_OIDC_EXCEPTION(UnsupportedGrantTypeException, void)

#undef QEL_OIDC_EXCEPTION

struct CreateTokenErrorName {};

/** No variant is modeled as retryable. */
using CreateTokenError =
    OperationError<CreateTokenErrorName, void, AccessDeniedException, AuthorizationPendingException,
                   ExpiredTokenException, InternalServerException, InvalidClientException, InvalidGrantException,
                   InvalidRequestException, InvalidScopeException, SlowDownException, UnauthorizedClientException,
                   UnsupportedGrantTypeException>;

/** The text of an answer that is not a success into the operation's error (the status plays no part). */
CreateTokenError read_create_token_error(const qel_wrenfold_types::http::Headers& headers, std::string_view body);

}  // namespace qel_sdk_ssooidc::error
