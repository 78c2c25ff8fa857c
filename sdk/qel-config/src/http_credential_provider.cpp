/*
 * Loads credentials from an HTTP endpoint as one runtime operation. Builder::build sets time-outs
 * and optional retries, and adds a serializer that requests the path with an accept header and an
 * optional authorization header. It also adds a deserializer that turns the JSON body into
 * Credentials through parse_response. credentials() invokes the operation and maps its errors onto
 * CredentialsError, and HttpCredentialRetryClassifier marks a successful response with an unusable
 * body as retryable.
 */
#include "qel_config/http_credential_provider.h"

#include <utility>

#include "qel_config/json_credentials.h"
#include "qel_wrenfold_json/escape.h"
#include "qel_wrenfold_runtime/client/retries/classifiers.h"

namespace qel_config::http_credential_provider {

namespace {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::retry::RetryConfig;
using qel_wrenfold_types::timeout::TimeoutConfig;
using qel_wrenfold_types::timeout::TimeoutSetting;

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(2);
constexpr auto READ_TIMEOUT = std::chrono::seconds(5);

// A non-2xx status becomes provider_error. A missing body is read as empty text, and a body that
// is not UTF-8 or is not a credentials document becomes unhandled, which the classifier below
// retries. A Failure document becomes provider_error with its code and message, e.g. "failed to
// load credentials [Code]: text".
tl::expected<Credentials, CredentialsError> parse_response(std::string_view provider_name,
                                                           const api::HttpResponse& response) {
    if (!response.status().is_success()) {
        return tl::unexpected(CredentialsError::provider_error(BoxError::from_message(
            "Non-success status from HTTP credential provider: " + fmt::debug_string(response.status()))));
    }
    const auto& bytes = response.body().bytes();
    const std::string_view body = bytes ? bytes->as_text() : std::string_view();
    if (!qel_wrenfold_json::escape::is_valid_utf8(body)) {
        return tl::unexpected(CredentialsError::unhandled(BoxError::from_message("invalid utf-8 sequence")));
    }
    auto document = json_credentials::read_credentials_document(body);
    if (!document) return tl::unexpected(CredentialsError::unhandled(std::move(document.error())));
    if (const auto* failure = std::get_if<json_credentials::Failure>(&*document)) {
        return tl::unexpected(CredentialsError::provider_error(
            BoxError::from_message("failed to load credentials [" + std::string(failure->code.view()) +
                                   "]: " + std::string(failure->message.view()))));
    }
    const auto& issued = std::get<json_credentials::Issued>(*document);
    auto builder = Credentials::builder();
    builder.access_key_id(issued.access_key_id.view())
        .secret_access_key(issued.secret_access_key.view())
        .session_token(issued.session_token.view())
        .expiry(issued.expiration)
        .provider_name(provider_name);
    if (issued.account_id) builder.account_id(issued.account_id->view());
    return builder.build();
}

}  // namespace

// Only a successful status combined with a failed parse counts: the error must be a
// CredentialsError of kind Unhandled, which parse_response returns for bad UTF-8 or an unreadable
// document. Every other case, including a non-success status, is left to the other classifiers.
api::RetryAction HttpCredentialRetryClassifier::classify_retry(const api::InterceptorContext& context) const {
    const auto* error = context.error();
    const auto* response = context.response();
    if (error == nullptr || response == nullptr || !response->status().is_success()) {
        return api::RetryAction::no_action_indicated();
    }
    const auto* erased = error->as_operation_error();
    const auto* typed = erased ? erased->downcast_ref<CredentialsError>() : nullptr;
    if (typed != nullptr && typed->kind() == CredentialsError::Kind::Unhandled) return api::RetryAction::server_error();
    return api::RetryAction::no_action_indicated();
}

HttpCredentialProvider HttpCredentialProvider::Builder::build(std::string_view provider_name, std::string endpoint,
                                                              std::string path) && {
    // Connect and read time-outs are fixed at 2 and 5 seconds. Retries require a sleep
    // implementation, and without one the operation never retries. With one, it makes up to 3
    // attempts with backoff from 1 to 20 seconds. Those attempts are judged by this file's
    // classifier together with the transient-error and status-code classifiers.
    const auto config =
        m_provider_config ? std::move(*m_provider_config) : provider_config::ProviderConfig::default_config();
    TimeoutConfig timeouts;
    timeouts.connect_timeout = TimeoutSetting::set(CONNECT_TIMEOUT);
    timeouts.read_timeout = TimeoutSetting::set(READ_TIMEOUT);

    using qel_wrenfold_runtime::client::orchestrator::operation::OperationBuilder;
    OperationBuilder<HttpProviderAuth, Credentials, CredentialsError> operation;
    std::move(operation)
        .service_name("HttpCredentialProvider")
        .operation_name("LoadCredentials")
        .connection_poisoning()
        .endpoint_url(endpoint)
        .no_auth()
        .timeout_config(timeouts);
    if (config.http_client()) std::move(operation).http_client(*config.http_client());
    if (config.sleep_impl()) {
        RetryConfig retry;
        retry.max_attempts = 3;
        retry.initial_backoff = std::chrono::seconds(1);
        retry.max_backoff = std::chrono::seconds(20);
        std::move(operation)
            .standard_retry(retry)
            .retry_classifier(api::SharedRetryClassifier::make(HttpCredentialRetryClassifier{}))
            .retry_classifier(api::SharedRetryClassifier::make(
                qel_wrenfold_runtime::client::retries::classifiers::TransientErrorClassifier{}))
            .retry_classifier(api::SharedRetryClassifier::make(
                qel_wrenfold_runtime::client::retries::classifiers::HttpStatusCodeClassifier{}))
            .sleep_impl(*config.sleep_impl());
    } else {
        std::move(operation).never_retry();
    }
    std::move(operation)
        .serializer([path](HttpProviderAuth input) -> tl::expected<api::HttpRequest, BoxError> {
            api::HttpRequest request(qel_wrenfold_runtime_api::http::SdkBody::empty());
            if (auto set = request.set_uri(path); !set) return tl::unexpected(BoxError(std::move(set.error())));
            request.headers_mut().insert("accept", "application/json");
            if (input.auth) {
                auto inserted = request.headers_mut().try_insert("authorization", input.auth->expose());
                if (!inserted) return tl::unexpected(BoxError(std::move(inserted.error())));
            }
            return request;
        })
        .deserializer(
            [provider_name](const api::HttpResponse& response) { return parse_response(provider_name, response); });
    return HttpCredentialProvider(std::move(operation).build());
}

// Errors from the deserializer arrive as service errors and are returned as the CredentialsError
// they carry. Anything else, such as a time-out, dispatch failure or construction failure, is
// wrapped as unhandled.
qel_wrenfold_async::Task<tl::expected<Credentials, CredentialsError>> HttpCredentialProvider::credentials(
    std::optional<SecretString> auth) const {
    // Built first: a temporary in a co_await expression can be destroyed twice by this compiler.
    HttpProviderAuth input{std::move(auth)};
    auto outcome = co_await m_operation.invoke(std::move(input));
    if (outcome) co_return std::move(*outcome);
    auto error = std::move(outcome.error());
    if (error.as_service_error() != nullptr) {
        auto variant = std::move(error).into_variant();
        co_return tl::unexpected(
            std::move(std::get<qel_wrenfold_types::result::ServiceError<CredentialsError, api::HttpResponse>>(variant))
                .into_err());
    }
    co_return tl::unexpected(CredentialsError::unhandled(std::move(error)));
}

}  // namespace qel_config::http_credential_provider
