#pragma once

// What the token service's operations share: the writers of their body members and the retry
// classifiers of every call.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_sdk_tokenry/protocol/query.h"
#include "qel_sdk_tokenry/types.h"
#include "qel_runtime/retries/classifiers.h"
#include "qel_wrenfold_runtime/client/retries/classifiers.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_sdk_tokenry::operation::common {

using protocol::query::QueryValueWriter;
using protocol::query::QueryWriter;

/** The API version every request names. */
inline constexpr std::string_view VERSION = "2011-06-15";

inline void write_text(const QueryWriter& writer, std::string_view key, const std::optional<std::string>& value) {
    if (value) writer.prefix(key).string(*value);
}
inline void write_integer(const QueryWriter& writer, std::string_view key, const std::optional<std::int32_t>& value) {
    if (value) writer.prefix(key).number(qel_wrenfold_types::number::Number::neg_int(*value));
}

inline void write_string(QueryValueWriter entry, const std::string& value) { entry.string(value); }
inline void write_policy_descriptor(QueryValueWriter entry, const types::PolicyDescriptorType& value) {
    if (value.qid) entry.prefix("qid").string(*value.qid);
}
inline void write_tag(QueryValueWriter entry, const types::Tag& value) {
    entry.prefix("Key").string(value.key);
    entry.prefix("Value").string(value.value);
}
inline void write_provided_context(QueryValueWriter entry, const types::ProvidedContext& value) {
    if (value.provider_qid) entry.prefix("ProviderQid").string(*value.provider_qid);
    if (value.context_assertion) entry.prefix("ContextAssertion").string(*value.context_assertion);
}

/** A set list: one entry per element (each takes its index, even one that writes nothing). */
template <class T, class Write>
void write_list(const QueryWriter& writer, std::string_view key, const std::optional<std::vector<T>>& list,
                Write&& write) {
    if (!list) return;
    auto list_writer = writer.prefix(key).start_list(false, std::nullopt);
    for (const T& element : *list) write(list_writer.entry(), element);
    list_writer.finish();
}

/** The runtime's transient codes and the identity provider's communication failure. */
inline constexpr std::array<std::string_view, 3> TRANSIENT_ERRORS = {"RequestTimeout", "RequestTimeoutException",
                                                                     "IDPCommunicationError"};

/**
 * An operation's own classifiers: transient failures, modeled retryable kinds and error codes (the
 * runtime's throttling codes and `transient_errors`).
 */
template <class E>
void add_retry_classifiers(qel_wrenfold_runtime_api::client::RuntimeComponentsBuilder& components,
                           qel_runtime::retries::classifiers::ErrorCodes transient_errors) {
    namespace classifiers = qel_wrenfold_runtime::client::retries::classifiers;
    using qel_wrenfold_runtime_api::client::SharedRetryClassifier;
    components.push_retry_classifier(SharedRetryClassifier::make(classifiers::TransientErrorClassifier()));
    components.push_retry_classifier(SharedRetryClassifier::make(classifiers::ModeledAsRetryableClassifier<E>()));
    components.push_retry_classifier(
        SharedRetryClassifier::make(qel_runtime::retries::classifiers::QelErrorCodeClassifier<E>(
            qel_runtime::retries::classifiers::THROTTLING_ERRORS, std::move(transient_errors))));
}

/** The token service operation's classifiers, with its own transient codes. */
template <class E>
void add_retry_classifiers(qel_wrenfold_runtime_api::client::RuntimeComponentsBuilder& components) {
    add_retry_classifiers<E>(components, qel_runtime::retries::classifiers::ErrorCodes(TRANSIENT_ERRORS));
}

}  // namespace qel_sdk_tokenry::operation::common
