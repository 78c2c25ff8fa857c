/*
 * Builds, displays and debug-renders the SDK's error values: serialization, request-build, shape
 * codec, error metadata and interceptor errors, plus names and texts for retry error kinds. Each
 * error keeps a kind and a few strings or a boxed cause. display() writes a sentence for users,
 * while render() writes a struct-like debug form through fmt::Formatter. Interceptor errors look
 * up both their name and their text in one table indexed by the kind's numeric value, so that
 * table must follow the enum's order.
 */
#include "qel_wrenfold_types/sdk_errors.h"

#include "qel_wrenfold_types/fatal.h"

namespace qel_wrenfold_types::error {
namespace {

// Pairs a kind's debug name with the sentence display() writes after the optional interceptor
// name. Hook texts start with a space so that a name and its text join into one sentence.
struct InterceptorKindInfo {
    std::string_view name;
    std::string_view text;
};

// Texts as the interceptor hooks name themselves; "read_Before_attempt" keeps its capital B.
constexpr std::array<InterceptorKindInfo, InterceptorError::KIND_COUNT> INTERCEPTOR_KINDS = {{
    {"ReadBeforeExecution", " read_before_execution interceptor encountered an error"},
    {"ModifyBeforeSerialization", " modify_before_serialization interceptor encountered an error"},
    {"ReadBeforeSerialization", " read_before_serialization interceptor encountered an error"},
    {"ReadAfterSerialization", " read_after_serialization interceptor encountered an error"},
    {"ModifyBeforeRetryLoop", " modify_before_retry_loop interceptor encountered an error"},
    {"ReadBeforeAttempt", " read_Before_attempt interceptor encountered an error"},
    {"ModifyBeforeSigning", " modify_before_signing interceptor encountered an error"},
    {"ReadBeforeSigning", " read_before_signing interceptor encountered an error"},
    {"ReadAfterSigning", " read_after_signing interceptor encountered an error"},
    {"ModifyBeforeTransmit", " modify_before_transmit interceptor encountered an error"},
    {"ReadBeforeTransmit", " read_before_transmit interceptor encountered an error"},
    {"ReadAfterTransmit", " read_after_transmit interceptor encountered an error"},
    {"ModifyBeforeDeserialization", " modify_before_deserialization interceptor encountered an error"},
    {"ReadBeforeDeserialization", " read_before_deserialization interceptor encountered an error"},
    {"ReadAfterDeserialization", " read_after_deserialization interceptor encountered an error"},
    {"ModifyBeforeAttemptCompletion", " modify_before_attempt_completion interceptor encountered an error"},
    {"ReadAfterAttempt", " read_after_attempt interceptor encountered an error"},
    {"ModifyBeforeCompletion", " modify_before_completion interceptor encountered an error"},
    {"ReadAfterExecution", " read_after_execution interceptor encountered an error"},
    {"InvalidRequestAccess", "tried to access the request before request serialization"},
    {"InvalidResponseAccess", "tried to access the response before transmitting a request"},
    {"InvalidInputAccess", "tried to access the input after request serialization"},
    {"InvalidOutputAccess", "tried to access the output before response deserialization"},
}};

// Relies on the four access kinds being the last enumerators, from InvalidRequestAccess on; any
// kind added after them would also count as an access kind here.
bool is_access_kind(InterceptorError::Kind kind) noexcept {
    return kind >= InterceptorError::Kind::InvalidRequestAccess;
}

}  // namespace

// A value outside the four enumerators matches no case and gets an empty string.
std::string_view retry_error_kind_text(RetryErrorKind kind) noexcept {
    switch (kind) {
    case RetryErrorKind::TransientError: return "transient error";
    case RetryErrorKind::ThrottlingError: return "throttling error";
    case RetryErrorKind::ServerError: return "server error";
    case RetryErrorKind::ClientError: return "client error";
    }
    return "";
}

// Returns the enumerator's own spelling, for debug output, with the same empty fallback.
std::string_view retry_error_kind_name(RetryErrorKind kind) noexcept {
    switch (kind) {
    case RetryErrorKind::TransientError: return "TransientError";
    case RetryErrorKind::ThrottlingError: return "ThrottlingError";
    case RetryErrorKind::ServerError: return "ServerError";
    case RetryErrorKind::ClientError: return "ClientError";
    }
    return "";
}

// ---- SerializationError ---------------------------------------------------------------------

SerializationError SerializationError::cannot_serialize_unknown_variant(std::string_view union_name) {
    // Holds no cause; display() and render() both treat an absent cause as the unknown-variant
    // kind.
    return SerializationError(std::string(union_name), std::nullopt);
}

SerializationError SerializationError::date_time_format_error(BoxError cause) {
    // The union name is left empty, since the presence of the cause alone marks this kind.
    return SerializationError({}, std::move(cause));
}

fmt::FmtResult SerializationError::display(fmt::Formatter& f) const {
    // With a cause only the timestamp sentence is written; the cause itself shows up in render().
    if (m_cause) return f.write_str("failed to serialize timestamp");
    // Example: union name "Shape" gives "Cannot serialize `Shape::Unknown`. Unknown union variants
    // cannot be serialized..." with the rest of the sentence fixed.
    const std::string text = "Cannot serialize `" + m_union +
                             "::Unknown`. Unknown union variants cannot be serialized. This can occur when "
                             "round-tripping a response from the server that was not recognized by the SDK. "
                             "Consider upgrading to the latest version of the SDK.";
    return f.write_str(text);
}

fmt::FmtResult SerializationError::render(fmt::Formatter& f) const {
    return f.debug_struct("SerializationError")
        .field_with("kind",
                    [&](fmt::Formatter& ff) -> fmt::FmtResult {
                        if (m_cause) return ff.debug_struct("DateTimeFormatError").field("cause", *m_cause).finish();
                        return ff.debug_struct("CannotSerializeUnknownVariant").field("union", m_union).finish();
                    })
        .finish();
}

// ---- BuildError -----------------------------------------------------------------------------

BuildError BuildError::invalid_field(std::string_view field, std::string details) {
    // Only InvalidField and MissingField fill field and details; serialization() and other() leave
    // them empty and set the source instead.
    return BuildError(Kind::InvalidField, std::string(field), std::move(details), std::nullopt);
}

BuildError BuildError::missing_field(std::string_view field, std::string_view details) {
    return BuildError(Kind::MissingField, std::string(field), std::string(details), std::nullopt);
}

BuildError BuildError::serialization(SerializationError error) {
    return BuildError(Kind::SerializationError, {}, {}, BoxError(std::move(error)));
}

BuildError BuildError::other(BoxError source) { return BuildError(Kind::Other, {}, {}, std::move(source)); }

fmt::FmtResult BuildError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::InvalidField: {
        // Example: field "bucket" with details "too long" gives "invalid field in input: bucket
        // (details: too long)".
        const std::string text = "invalid field in input: " + m_field + " (details: " + m_details + ")";
        return f.write_str(text);
    }
    case Kind::MissingField: {
        // Example: field "key" with details "required" gives "key was missing: required".
        const std::string text = m_field + " was missing: " + m_details;
        return f.write_str(text);
    }
    case Kind::SerializationError: return f.write_str("failed to serialize input");
    case Kind::Other: return f.write_str("error during request construction");
    }
    // Reached only for a value outside the four kinds, and returns a default FmtResult.
    return {};
}

fmt::FmtResult BuildError::render(fmt::Formatter& f) const {
    return f.debug_struct("BuildError")
        .field_with(
            "kind",
            [&](fmt::Formatter& ff) -> fmt::FmtResult {
                switch (m_kind) {
                case Kind::InvalidField:
                    return ff.debug_struct("InvalidField").field("field", m_field).field("details", m_details).finish();
                case Kind::MissingField:
                    return ff.debug_struct("MissingField").field("field", m_field).field("details", m_details).finish();
                // Dereferences m_source, which serialization() and other() always set for these
                // two kinds.
                case Kind::SerializationError: return ff.debug_tuple("SerializationError").field(*m_source).finish();
                case Kind::Other: return ff.debug_tuple("Other").field(*m_source).finish();
                }
                return {};
            })
        .finish();
}

// ---- ShapeCodecError ------------------------------------------------------------------------

fmt::FmtResult ShapeCodecError::display(fmt::Formatter& f) const {
    // Custom leaves the lead empty, so only the stored text is written.
    std::string_view lead;
    switch (m_kind) {
    case Kind::TypeMismatch: lead = "type mismatch: "; break;
    case Kind::MissingMember: lead = "missing required member: "; break;
    case Kind::UnknownMember: lead = "unknown member: "; break;
    case Kind::InvalidInput: lead = "invalid input: "; break;
    case Kind::UnsupportedOperation: lead = "unsupported operation: "; break;
    case Kind::WriteFailed: lead = "write failed: "; break;
    case Kind::Custom: break;
    }
    QEL_FMT_TRY(f.write_str(lead));
    return f.write_str(m_text);
}

fmt::FmtResult ShapeCodecError::render(fmt::Formatter& f) const {
    // Indexed by the kind's numeric value, so this order must match the Kind enum exactly.
    static constexpr std::array<std::string_view, 7> NAMES = {
        "TypeMismatch",         "MissingMember", "UnknownMember", "InvalidInput",
        "UnsupportedOperation", "WriteFailed",   "Custom",
    };
    // The two member kinds label their text as member_name, and every other kind labels it as
    // message.
    const bool member = m_kind == Kind::MissingMember || m_kind == Kind::UnknownMember;
    return f.debug_struct(NAMES[static_cast<std::size_t>(m_kind)])
        .field(member ? "member_name" : "message", m_text)
        .finish();
}

// ---- ErrorMetadata --------------------------------------------------------------------------

ErrorMetadataBuilder ErrorMetadata::builder() { return ErrorMetadataBuilder(); }

// Returns nullopt both when there is no extras map and when the key is absent. On a hit the view
// points into the map's stored value.
std::optional<std::string_view> ErrorMetadata::extra(std::string_view key) const {
    if (!m_extras) return std::nullopt;
    const auto it = m_extras->find(key);
    if (it == m_extras->end()) return std::nullopt;
    return std::string_view(it->second);
}

fmt::FmtResult ErrorMetadata::display(fmt::Formatter& f) const {
    // An absent code or message is left out rather than shown as empty. Each extra becomes its own
    // field, in the map's iteration order.
    auto s = f.debug_struct("Error");
    if (m_code) s.field("code", *m_code);
    if (m_message) s.field("message", *m_message);
    if (m_extras) {
        for (const auto& [key, value] : *m_extras) s.field(key, value);
    }
    return s.finish();
}

fmt::FmtResult ErrorMetadata::render(fmt::Formatter& f) const {
    // Unlike display(), this always lists all three fields, including absent ones.
    return f.debug_struct("ErrorMetadata")
        .field("code", m_code)
        .field("message", m_message)
        .field("extras", m_extras)
        .finish();
}

// ---- InterceptorError -----------------------------------------------------------------------

InterceptorError InterceptorError::hook(Kind kind, std::optional<std::string> interceptor_name, BoxError source) {
    // hook() accepts only hook kinds; an access kind passed here goes to fatal::fatal instead of
    // building an error.
    if (is_access_kind(kind)) fatal::fatal("an access error carries no interceptor");
    return InterceptorError(kind, std::move(interceptor_name), std::move(source));
}

std::string_view interceptor_error_kind_name(InterceptorError::Kind kind) noexcept {
    // There is no range check, so kind must be one of the KIND_COUNT enumerators.
    return INTERCEPTOR_KINDS[static_cast<std::size_t>(kind)].name;
}

fmt::FmtResult InterceptorError::display(fmt::Formatter& f) const {
    const auto& info = INTERCEPTOR_KINDS[static_cast<std::size_t>(m_kind)];
    // The interceptor name is written only for hook kinds. For example, name "Signer" with
    // ReadBeforeSigning gives "Signer read_before_signing interceptor encountered an error".
    // Without a name, the text keeps its leading space.
    if (!is_access_kind(m_kind) && m_name) QEL_FMT_TRY(f.write_str(*m_name));
    return f.write_str(info.text);
}

fmt::FmtResult InterceptorError::render(fmt::Formatter& f) const {
    return f.debug_struct("InterceptorError")
        .field_with("kind", [&](fmt::Formatter& ff) { return ff.write_str(interceptor_error_kind_name(m_kind)); })
        .field("interceptor_name", m_name)
        .field("source", m_source)
        .finish();
}

}  // namespace qel_wrenfold_types::error
