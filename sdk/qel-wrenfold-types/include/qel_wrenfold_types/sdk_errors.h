#pragma once

// The SDK's shared error vocabulary below the operation level: input builder failures
// (`BuildError`, `SerializationError`), shape codec failures, service error metadata, context
// sentences, interceptor failures and the retry classes. Each shows a fixed text per kind that does
// not repeat its cause; the chain of causes is `ErrorChainDisplay`'s.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_wrenfold_types::error {

// ---- RetryErrorKind -------------------------------------------------------------------------

/** The retry class of a failure. */
enum class RetryErrorKind : std::uint8_t { TransientError, ThrottlingError, ServerError, ClientError };

/** "transient error", "throttling error", "server error", "client error" */
std::string_view retry_error_kind_text(RetryErrorKind kind) noexcept;
/** The variant's name, e.g. "ThrottlingError". */
std::string_view retry_error_kind_name(RetryErrorKind kind) noexcept;

// ---- SerializationError ---------------------------------------------------------------------

class SerializationError final : public Error {
public:
    /** A union's Unknown variant cannot be written. */
    static SerializationError cannot_serialize_unknown_variant(std::string_view union_name);
    /**
     * A date-time that cannot be formatted. Takes the date-time format error boxed, so this type
     * does not depend on the date-time module.
     */
    static SerializationError date_time_format_error(BoxError cause);

    SerializationError(SerializationError&&) noexcept = default;
    SerializationError& operator=(SerializationError&&) noexcept = default;

    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const Error* source() const noexcept override { return m_cause ? &m_cause->get() : nullptr; }

private:
    // Sources are emplaced rather than moved as optionals: g++ 12 misreads the latter under ASan.
    SerializationError(std::string union_name, std::optional<BoxError> cause) : m_union(std::move(union_name)) {
        if (cause) m_cause.emplace(std::move(*cause));
    }
    std::string m_union;
    std::optional<BoxError> m_cause;
};

// ---- BuildError -----------------------------------------------------------------------------

class BuildError final : public Error {
public:
    enum class Kind : std::uint8_t { InvalidField, MissingField, SerializationError, Other };

    /** "invalid field in input: FIELD (details: DETAILS)" */
    static BuildError invalid_field(std::string_view field, std::string details);
    /** "FIELD was missing: DETAILS" */
    static BuildError missing_field(std::string_view field, std::string_view details);
    /** "failed to serialize input" */
    static BuildError serialization(SerializationError error);
    /** "error during request construction" */
    static BuildError other(BoxError source);

    BuildError(BuildError&&) noexcept = default;
    BuildError& operator=(BuildError&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    const std::string& field() const noexcept { return m_field; }
    const std::string& details() const noexcept { return m_details; }

    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const Error* source() const noexcept override { return m_source ? &m_source->get() : nullptr; }

private:
    BuildError(Kind kind, std::string field, std::string details, std::optional<BoxError> source)
        : m_kind(kind), m_field(std::move(field)), m_details(std::move(details)) {
        if (source) m_source.emplace(std::move(*source));
    }
    Kind m_kind;
    std::string m_field;
    std::string m_details;
    std::optional<BoxError> m_source;  // the SerializationError or the Other error
};

// ---- ShapeCodecError ------------------------------------------------------------------------

class ShapeCodecError final : public Error {
public:
    enum class Kind : std::uint8_t {
        TypeMismatch,
        MissingMember,
        UnknownMember,
        InvalidInput,
        UnsupportedOperation,
        WriteFailed,
        Custom,
    };

    ShapeCodecError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    Kind kind() const noexcept { return m_kind; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    Kind m_kind;
    std::string m_text;  // the message or member name
};

// ---- ContextAttachedError -------------------------------------------------------------------

/** A sentence of context in front of another error; displays the context alone. */
class ContextAttachedError final : public Error {
public:
    ContextAttachedError(std::string context, BoxError source)
        : m_context(std::move(context)), m_source(std::move(source)) {}
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str(m_context); }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("ContextAttachedError").field("context", m_context).field("source", m_source).finish();
    }
    const Error* source() const noexcept override { return &m_source.get(); }

private:
    std::string m_context;
    BoxError m_source;
};

// ---- ErrorMetadata --------------------------------------------------------------------------

class ErrorMetadataBuilder;

/** A service error's code, message and extra values (the request id under "qel_request_id"). */
class ErrorMetadata final : public Error {
public:
    static ErrorMetadataBuilder builder();

    const std::optional<std::string>& code() const noexcept { return m_code; }
    const std::optional<std::string>& message() const noexcept { return m_message; }
    std::optional<std::string_view> extra(std::string_view key) const;
    const std::optional<std::map<std::string, std::string, std::less<>>>& extras() const noexcept { return m_extras; }

    /** The record "Error" with only what is present: code, message, then one field per extra. */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "ErrorMetadata { code, message, extras }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    friend class ErrorMetadataBuilder;
    std::optional<std::string> m_code;
    std::optional<std::string> m_message;
    std::optional<std::map<std::string, std::string, std::less<>>> m_extras;
};

class ErrorMetadataBuilder final {
public:
    ErrorMetadataBuilder& code(std::string code) {
        m_inner.m_code = std::move(code);
        return *this;
    }
    ErrorMetadataBuilder& message(std::string message) {
        m_inner.m_message = std::move(message);
        return *this;
    }
    /** Adds (or replaces) one extra value. */
    ErrorMetadataBuilder& custom(std::string_view key, std::string value) {
        if (!m_inner.m_extras) m_inner.m_extras.emplace();
        (*m_inner.m_extras)[std::string(key)] = std::move(value);
        return *this;
    }
    ErrorMetadata build() const { return m_inner; }

private:
    ErrorMetadata m_inner;
};

// ---- InterceptorError -----------------------------------------------------------------------

class InterceptorError final : public Error {
public:
    /** One kind per hook in hook order, then the four forbidden context accesses. */
    enum class Kind : std::uint8_t {
        ReadBeforeExecution,
        ModifyBeforeSerialization,
        ReadBeforeSerialization,
        ReadAfterSerialization,
        ModifyBeforeRetryLoop,
        ReadBeforeAttempt,
        ModifyBeforeSigning,
        ReadBeforeSigning,
        ReadAfterSigning,
        ModifyBeforeTransmit,
        ReadBeforeTransmit,
        ReadAfterTransmit,
        ModifyBeforeDeserialization,
        ReadBeforeDeserialization,
        ReadAfterDeserialization,
        ModifyBeforeAttemptCompletion,
        ReadAfterAttempt,
        ModifyBeforeCompletion,
        ReadAfterExecution,
        InvalidRequestAccess,
        InvalidResponseAccess,
        InvalidInputAccess,
        InvalidOutputAccess,
    };
    static constexpr std::size_t KIND_COUNT = 23;

    /** A hook's failure (the hook kinds only; an access kind here is fatal). */
    static InterceptorError hook(Kind kind, std::optional<std::string> interceptor_name, BoxError source);
    static InterceptorError invalid_request_access() { return InterceptorError(Kind::InvalidRequestAccess, {}, {}); }
    static InterceptorError invalid_response_access() { return InterceptorError(Kind::InvalidResponseAccess, {}, {}); }
    static InterceptorError invalid_input_access() { return InterceptorError(Kind::InvalidInputAccess, {}, {}); }
    static InterceptorError invalid_output_access() { return InterceptorError(Kind::InvalidOutputAccess, {}, {}); }

    InterceptorError(InterceptorError&&) noexcept = default;
    InterceptorError& operator=(InterceptorError&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    const std::optional<std::string>& interceptor_name() const noexcept { return m_name; }

    /** Hook kinds: the name (if any) then the kind's text, which starts with a blank; access kinds: the text alone. */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const Error* source() const noexcept override { return m_source ? &m_source->get() : nullptr; }

private:
    InterceptorError(Kind kind, std::optional<std::string> name, std::optional<BoxError> source)
        : m_kind(kind), m_name(std::move(name)) {
        if (source) m_source.emplace(std::move(*source));
    }
    Kind m_kind;
    std::optional<std::string> m_name;
    std::optional<BoxError> m_source;
};

/** The kind's variant name, e.g. "ReadBeforeAttempt". */
std::string_view interceptor_error_kind_name(InterceptorError::Kind kind) noexcept;

}  // namespace qel_wrenfold_types::error

namespace qel_wrenfold_types::fmt {
template <>
struct Debug<error::RetryErrorKind> {
    static FmtResult fmt(error::RetryErrorKind kind, Formatter& f) {
        return f.write_str(error::retry_error_kind_name(kind));
    }
};
}  // namespace qel_wrenfold_types::fmt
