/*
 * Three error types form a chain. Connectors fail with a ConnectorError: a kind, a boxed cause, an
 * optional retry opinion, and a connection status that can be set afterwards. Inside the
 * orchestrator each failure is an OrchestratorError. It holds either the operation's own error E
 * or a boxed cause, never both. into_sdk_error turns it into an SdkError, choosing the variant
 * from the error's kind and, for interceptor and other errors, from the phase it arose in.
 * SdkError is a std::variant of five context structs, and its display, render and source all
 * dispatch on the active alternative.
 */
#pragma once

// The errors of one operation: `ConnectorError` (the HTTP connector failed), `SdkError` (what an
// operation returns to its caller) and `OrchestratorError` (what moves between the orchestrator's
// phases), with the conversion from the second to the first by the phase the error arose in.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel_wrenfold_types/connection.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/sdk_errors.h"

namespace qel_wrenfold_types::result {

using error::BoxError;
using error::Error;
using error::InterceptorError;
using error::RetryErrorKind;

// ---- ConnectorError -------------------------------------------------------------------------

/** What is known of the connection a failed request used. */
class ConnectionStatus final {
public:
    // Only `connected` stores metadata, because the constructor is private and these three
    // factories are its only callers, so `metadata()` has a value exactly in the Connected state.
    static ConnectionStatus never_connected() { return ConnectionStatus(State::NeverConnected, std::nullopt); }
    static ConnectionStatus unknown() { return ConnectionStatus(State::Unknown, std::nullopt); }
    static ConnectionStatus connected(connection::ConnectionMetadata metadata) {
        return ConnectionStatus(State::Connected, std::move(metadata));
    }

    bool is_never_connected() const noexcept { return m_state == State::NeverConnected; }
    bool is_unknown() const noexcept { return m_state == State::Unknown; }
    const std::optional<connection::ConnectionMetadata>& metadata() const noexcept { return m_metadata; }

    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    // Connected has no predicate of its own; a status that is neither never-connected nor unknown
    // is the one whose metadata is present.
    enum class State : std::uint8_t { NeverConnected, Unknown, Connected };
    ConnectionStatus(State state, std::optional<connection::ConnectionMetadata> metadata)
        : m_state(state), m_metadata(std::move(metadata)) {}
    State m_state;
    std::optional<connection::ConnectionMetadata> m_metadata;
};

// Every factory requires a BoxError, so the source is always present and `source()` never returns
// null.
class ConnectorError final : public Error {
public:
    enum class Kind : std::uint8_t { Timeout, User, Io, Other };

    /** "timeout" */
    static ConnectorError timeout(BoxError source) {
        return ConnectorError(Kind::Timeout, std::move(source), std::nullopt);
    }
    /** "user error": the request itself was unacceptable to the connector. */
    static ConnectorError user(BoxError source) { return ConnectorError(Kind::User, std::move(source), std::nullopt); }
    /** "io error" */
    static ConnectorError io(BoxError source) { return ConnectorError(Kind::Io, std::move(source), std::nullopt); }
    /** "other", with the connector's own retry opinion if it has one. */
    static ConnectorError other(BoxError source, std::optional<RetryErrorKind> retry_kind) {
        return ConnectorError(Kind::Other, std::move(source), retry_kind);
    }

    ConnectorError(ConnectorError&&) noexcept = default;
    ConnectorError& operator=(ConnectorError&&) noexcept = default;

    /** Replaces the connection status (every constructor starts with Unknown). */
    ConnectorError&& with_connection(ConnectionStatus status) && {
        m_connection = std::move(status);
        return std::move(*this);
    }
    void set_connection(ConnectionStatus status) { m_connection = std::move(status); }

    Kind kind() const noexcept { return m_kind; }
    bool is_timeout() const noexcept { return m_kind == Kind::Timeout; }
    bool is_user() const noexcept { return m_kind == Kind::User; }
    bool is_io() const noexcept { return m_kind == Kind::Io; }
    /** For Other: the optional retry kind (outer optional empty for the other kinds). */
    std::optional<std::optional<RetryErrorKind>> as_other() const noexcept {
        if (m_kind != Kind::Other) return std::nullopt;
        return m_retry_kind;
    }
    const ConnectionStatus& connection() const noexcept { return m_connection; }

    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const Error* source() const noexcept override { return &m_source.get(); }

private:
    // The members are initialised in declaration order. `m_retry_kind` is always empty except
    // through `other`.
    ConnectorError(Kind kind, BoxError source, std::optional<RetryErrorKind> retry_kind)
        : m_kind(kind),
          m_retry_kind(retry_kind),
          m_source(std::move(source)),
          m_connection(ConnectionStatus::unknown()) {}

    Kind m_kind;
    std::optional<RetryErrorKind> m_retry_kind;
    BoxError m_source;
    ConnectionStatus m_connection;
};

// ---- SdkError -------------------------------------------------------------------------------

struct ConstructionFailure {
    BoxError source;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("ConstructionFailure").field("source", source).finish();
    }
};

struct TimeoutError {
    BoxError source;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("TimeoutError").field("source", source).finish();
    }
};

// Holds the ConnectorError by value, not boxed, so its render is called directly and
// `SdkError::source` can point at it.
struct DispatchFailure {
    ConnectorError source;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("DispatchFailure")
            .field_with("source", [&](fmt::Formatter& ff) { return source.render(ff); })
            .finish();
    }
};

template <class R>
struct ResponseError {
    BoxError source;
    R raw;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("ResponseError").field("source", source).field("raw", raw).finish();
    }
};

// E is held by value and must derive from error::Error, since `SdkError::source` returns its
// address as a `const Error*`.
template <class E, class R>
struct ServiceError {
    E source;
    R raw;

    const E& err() const noexcept { return source; }
    const R& raw_response() const noexcept { return raw; }
    /** The service error; the raw response is released. */
    E into_err() && { return std::move(source); }

    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("ServiceError")
            .field_with("source", [&](fmt::Formatter& ff) { return source.render(ff); })
            .field("raw", raw)
            .finish();
    }
};

/**
 * The error of an operation: E is the operation's service error (an error::Error), R the raw
 * response. Displays only its variant's fixed text; the cause is its source.
 */
template <class E, class R>
class SdkError final : public Error {
public:
    using Variant =
        std::variant<ConstructionFailure, TimeoutError, DispatchFailure, ResponseError<R>, ServiceError<E, R>>;

    static SdkError construction_failure(BoxError source) { return SdkError(ConstructionFailure{std::move(source)}); }
    static SdkError timeout_error(BoxError source) { return SdkError(TimeoutError{std::move(source)}); }
    static SdkError dispatch_failure(ConnectorError source) { return SdkError(DispatchFailure{std::move(source)}); }
    static SdkError response_error(BoxError source, R raw) {
        return SdkError(ResponseError<R>{std::move(source), std::move(raw)});
    }
    static SdkError service_error(E source, R raw) {
        return SdkError(ServiceError<E, R>{std::move(source), std::move(raw)});
    }

    SdkError(SdkError&&) noexcept = default;
    SdkError& operator=(SdkError&&) noexcept = default;

    const Variant& variant() const noexcept { return m_inner; }
    Variant into_variant() && { return std::move(m_inner); }
    // Returns null when another alternative is active; no exception is thrown, because get_if is
    // used.
    const ServiceError<E, R>* as_service_error() const noexcept { return std::get_if<ServiceError<E, R>>(&m_inner); }
    const DispatchFailure* as_dispatch_failure() const noexcept { return std::get_if<DispatchFailure>(&m_inner); }
    /** The raw response, for the variants that hold one. */
    const R* raw_response() const noexcept {
        if (const auto* r = std::get_if<ResponseError<R>>(&m_inner)) return &r->raw;
        if (const auto* s = std::get_if<ServiceError<E, R>>(&m_inner)) return &s->raw;
        return nullptr;
    }

    fmt::FmtResult display(fmt::Formatter& f) const override {
        // These texts are indexed by the variant index, so their order must follow the Variant's
        // alternatives. For example, TimeoutError is index 1, giving "request has timed out".
        // Reordering or adding an alternative means editing this array and NAMES below.
        static constexpr std::string_view TEXTS[] = {"failed to construct request", "request has timed out",
                                                     "dispatch failure", "response error", "service error"};
        return f.write_str(TEXTS[m_inner.index()]);
    }

    fmt::FmtResult render(fmt::Formatter& f) const override {
        static constexpr std::string_view NAMES[] = {"ConstructionFailure", "TimeoutError", "DispatchFailure",
                                                     "ResponseError", "ServiceError"};
        // The outer tuple name repeats the inner struct name, e.g. "TimeoutError(TimeoutError {
        // source: ... })".
        return f.debug_tuple(NAMES[m_inner.index()])
            .field_with([&](fmt::Formatter& ff) {
                return std::visit([&](const auto& ctx) { return ctx.render(ff); }, m_inner);
            })
            .finish();
    }

    const Error* source() const noexcept override {
        return std::visit(
            [](const auto& ctx) -> const Error* {
                using C = std::remove_cvref_t<decltype(ctx)>;
                // DispatchFailure and ServiceError store their error directly. The other three
                // hold a BoxError whose `get()` yields the boxed error, so no branch returns null.
                if constexpr (std::is_same_v<C, DispatchFailure>) {
                    return &ctx.source;
                } else if constexpr (std::is_same_v<C, ServiceError<E, R>>) {
                    return &ctx.source;
                } else {
                    return &ctx.source.get();
                }
            },
            m_inner);
    }

private:
    explicit SdkError(Variant inner) : m_inner(std::move(inner)) {}
    Variant m_inner;
};

// ---- OrchestratorError ----------------------------------------------------------------------

/** The orchestrator's phases, in order. */
enum class Phase : std::uint8_t {
    // The order matters to `into_sdk_error`, which groups the first two phases as construction and
    // the next two as transmission; every later phase is treated as having a response.
    BeforeSerialization,
    Serialization,
    BeforeTransmit,
    Transmit,
    BeforeDeserialization,
    Deserialization,
    AfterDeserialization,
};

std::string_view phase_name(Phase phase) noexcept;

/** An error inside the orchestrator; it leaves the operation only as an SdkError (`into_sdk_error`). */
template <class E>
class OrchestratorError final {
public:
    // The enumerator order is also the index into NAMES in `render`, so the two must change
    // together.
    enum class Kind : std::uint8_t { Interceptor, Operation, Timeout, Connector, Response, Other };

    // Interceptor and connector errors are boxed on entry. `into_sdk_error` later expects the
    // connector's box to hold a ConnectorError so it can downcast it back.
    static OrchestratorError interceptor(InterceptorError source) {
        return OrchestratorError(Kind::Interceptor, BoxError(std::move(source)));
    }
    // This is the only kind that fills `m_err`; every other factory fills `m_source`. Exactly one
    // of the two is engaged.
    static OrchestratorError operation(E err) { return OrchestratorError(std::move(err)); }
    static OrchestratorError timeout(BoxError source) { return OrchestratorError(Kind::Timeout, std::move(source)); }
    static OrchestratorError connector(ConnectorError source) {
        return OrchestratorError(Kind::Connector, BoxError(std::move(source)));
    }
    static OrchestratorError response(BoxError source) { return OrchestratorError(Kind::Response, std::move(source)); }
    static OrchestratorError other(BoxError source) { return OrchestratorError(Kind::Other, std::move(source)); }

    OrchestratorError(OrchestratorError&&) noexcept = default;
    OrchestratorError& operator=(OrchestratorError&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    /** The operation's modeled error (kind Operation). */
    const E* as_operation_error() const noexcept { return m_err ? &*m_err : nullptr; }
    /** The source of every other kind. */
    const BoxError* source_box() const noexcept { return m_source ? &*m_source : nullptr; }

    /**
     * The SdkError for the phase the error arose in; the response, when given, goes into the
     * variants that carry one and is released otherwise. A phase after transmission always has a
     * response (fatal "phase has a response" otherwise).
     */
    template <class R>
    SdkError<E, R> into_sdk_error(Phase phase, std::optional<R> response) && {
        using Out = SdkError<E, R>;
        // Moves the response out, so each path below calls it at most once. A missing response
        // ends the process instead of producing an SdkError.
        auto need_response = [&]() -> R {
            if (!response) fatal::fatal("phase has a response");
            return std::move(*response);
        };
        // Phases from BeforeDeserialization on are neither construction nor transmit, and fall
        // through to the response_error path.
        const bool construction = phase == Phase::BeforeSerialization || phase == Phase::Serialization;
        const bool transmit = phase == Phase::BeforeTransmit || phase == Phase::Transmit;
        switch (m_kind) {
        // A modeled operation error always becomes a service error paired with the response,
        // whatever the phase.
        case Kind::Operation: return Out::service_error(std::move(*m_err), need_response());
        case Kind::Timeout: return Out::timeout_error(std::move(*m_source));
        // A Connector kind is only ever made by `connector()`, which boxes a ConnectorError, so
        // the downcast recovers that exact error.
        case Kind::Connector: return Out::dispatch_failure(std::move(*m_source->template downcast<ConnectorError>()));
        case Kind::Response: return Out::response_error(std::move(*m_source), need_response());
        case Kind::Interceptor:
        case Kind::Other:
            // Any response supplied in these early phases is unused and is destroyed with the
            // optional when the function returns.
            if (construction) return Out::construction_failure(std::move(*m_source));
            if (transmit) {
                // Only the Other kind is checked for a wrapped ConnectorError. For example, an
                // Other error in Transmit boxing a ConnectorError becomes a dispatch failure with
                // that same connector error rather than a re-wrapped one.
                if (m_kind == Kind::Other && m_source->template is<ConnectorError>()) {
                    return Out::dispatch_failure(std::move(*m_source->template downcast<ConnectorError>()));
                }
                // In a transmit phase a response is optional. Without one, an Interceptor error
                // raised before transmission is wrapped as `ConnectorError::other` with no retry
                // opinion and an Unknown connection.
                if (response) return Out::response_error(std::move(*m_source), std::move(*response));
                return Out::dispatch_failure(ConnectorError::other(std::move(*m_source), std::nullopt));
            }
            return Out::response_error(std::move(*m_source), need_response());
        }
        // Reached only if `m_kind` holds a value outside the enumerators, since every case above
        // returns.
        fatal::fatal("unknown orchestrator error kind");
    }

    /** "OrchestratorError { kind: Kind { fields } }" */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("OrchestratorError")
            .field_with("kind",
                        [&](fmt::Formatter& ff) -> fmt::FmtResult {
                            static constexpr std::string_view NAMES[] = {"Interceptor", "Operation", "Timeout",
                                                                         "Connector",   "Response",  "Other"};
                            const auto name = NAMES[static_cast<std::size_t>(m_kind)];
                            // Operation is the only kind whose payload is `m_err`; every other
                            // kind dereferences `m_source`, which its factory always set.
                            if (m_kind == Kind::Operation) {
                                return ff.debug_struct(name)
                                    .field_with("err", [&](fmt::Formatter& g) { return m_err->render(g); })
                                    .finish();
                            }
                            return ff.debug_struct(name).field("source", *m_source).finish();
                        })
            .finish();
    }

private:
    // Leaves `m_err` empty, so `as_operation_error` returns null for these kinds.
    OrchestratorError(Kind kind, BoxError source) : m_kind(kind), m_source(std::move(source)) {}
    // Leaves `m_source` empty, so `source_box` returns null for an Operation error.
    explicit OrchestratorError(E err) : m_kind(Kind::Operation), m_err(std::move(err)) {}

    Kind m_kind;
    std::optional<BoxError> m_source;
    std::optional<E> m_err;
};

}  // namespace qel_wrenfold_types::result
