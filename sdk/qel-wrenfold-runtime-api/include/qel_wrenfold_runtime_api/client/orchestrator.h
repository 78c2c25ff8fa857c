#pragma once

// How an orchestrator error reaches the caller: `to_sdk_error` by the phase it arose in,
// `map_service_error` to give the service error its concrete type, and `into_source` to take the
// cause out of an SdkError.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/client/interceptors/context.h"

namespace qel_wrenfold_runtime_api::client::orchestrator {

using qel_wrenfold_types::result::SdkError;

/** The names of the operation being invoked, for interceptors and metrics. */
struct Metadata {
    std::string operation;
    std::string service;
    /** "Metadata { operation: \"..\", service: \"..\" }" */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Metadata").field("operation", operation).field("service", service).finish();
    }
};

/** The caller's error for an orchestrator error recorded in `phase`; the response goes where a variant carries one. */
inline ErasedSdkError to_sdk_error(OrchestratorError error, Phase phase, std::optional<HttpResponse> response) {
    return std::move(error).into_sdk_error<HttpResponse>(phase, std::move(response));
}

/** The same error with the service error converted by `convert`; every other variant passes through. */
template <class E2, class E1, class R, class Convert>
SdkError<E2, R> map_service_error(SdkError<E1, R> error, Convert&& convert) {
    namespace r = qel_wrenfold_types::result;
    auto variant = std::move(error).into_variant();
    return std::visit(
        [&](auto&& inner) -> SdkError<E2, R> {
            using V = std::remove_cvref_t<decltype(inner)>;
            if constexpr (std::is_same_v<V, r::ConstructionFailure>) {
                return SdkError<E2, R>::construction_failure(std::move(inner.source));
            } else if constexpr (std::is_same_v<V, r::TimeoutError>) {
                return SdkError<E2, R>::timeout_error(std::move(inner.source));
            } else if constexpr (std::is_same_v<V, r::DispatchFailure>) {
                return SdkError<E2, R>::dispatch_failure(std::move(inner.source));
            } else if constexpr (std::is_same_v<V, r::ResponseError<R>>) {
                return SdkError<E2, R>::response_error(std::move(inner.source), std::move(inner.raw));
            } else {
                return SdkError<E2, R>::service_error(convert(std::move(inner.source)), std::move(inner.raw));
            }
        },
        std::move(variant));
}

/**
 * The concrete service error E out of a type-erased one; any other type means the operation's own
 * deserializer broke its contract, which ends the program with `assertion`.
 */
template <class E>
E downcast_service_error(TypeErasedError error, std::string_view assertion) {
    auto typed = std::move(error).downcast<E>();
    if (!typed) qel_wrenfold_types::fatal::fatal(assertion);
    return std::move(*typed);
}

/** The error's cause as a boxed error; the raw response, if any, is released. Never fails. */
template <class E, class R>
tl::expected<BoxError, SdkError<E, R>> into_source(SdkError<E, R> error) {
    namespace r = qel_wrenfold_types::result;
    auto variant = std::move(error).into_variant();
    return std::visit(
        [](auto&& inner) -> BoxError {
            using V = std::remove_cvref_t<decltype(inner)>;
            if constexpr (std::is_same_v<V, r::DispatchFailure> || std::is_same_v<V, r::ServiceError<E, R>>) {
                return BoxError(std::move(inner.source));
            } else {
                return std::move(inner.source);
            }
        },
        std::move(variant));
}

}  // namespace qel_wrenfold_runtime_api::client::orchestrator
