#pragma once

// The frame of one operation of a generated client: the operation's runtime plugin with its layer
// (serializer, deserializer, auth-option parameters, sensitive-output marker, metadata and, for a
// signed operation, the signing configuration) and its components (stalled-stream protection,
// the endpoint-parameter interceptor and the retry classifiers), and the typed send of one call. An operation supplies
// only its own data (`Op`):
//
//   using Service, Input, Output, Error       the client's data (client_frame.h) and the operation's types
//   static constexpr std::string_view NAME    the operation's name ("AssumeRole")
//   static constexpr std::string_view SERVICE the service name of the invocation ("TOKENRY")
//   static constexpr std::string_view LOG_TARGET  the target of the deserializer's request-id event
//   static constexpr bool SIGNED              whether the layer holds the signing configuration
//   static tl::expected<api::HttpRequest, BoxError> serialize(const Input&, const ConfigBag&)
//   static tl::expected<Output, Error> deserialize(std::uint16_t status, const Headers&, std::string_view body)
//   static void add_retry_classifiers(api::RuntimeComponentsBuilder&)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "qel_runtime/auth/sealwright.h"
#include "qel_sealwright/digest.h"
#include "qel_sdk_tokenry/client_frame.h"
#include "qel_sdk_tokenry/endpoint_lib/auth_options.h"
#include "qel_sdk_tokenry/endpoint_lib/rules.h"
#include "qel_wrenfold_runtime/client/stalled_stream_protection.h"
#include "qel_types/request_id.h"
#include "qel_wrenfold_runtime/client/orchestrator/http.h"
#include "qel_wrenfold_runtime/client/orchestrator/operation.h"
#include "qel_wrenfold_runtime_api/client/orchestrator.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/sdk_errors.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_sdk_tokenry::operation_frame {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::config_bag::ConfigBag;
using qel_wrenfold_types::config_bag::FrozenLayer;
using qel_wrenfold_types::error::BoxError;

/** "<operation><suffix>", the debug form and name of an operation's components. */
template <class Op>
fmt::FmtResult write_name(fmt::Formatter& f, std::string_view suffix) {
    QEL_FMT_TRY(f.write_str(Op::NAME));
    return f.write_str(suffix);
}

/** The text of an input of another operation's type. */
template <class Op>
std::string wrong_input_text() {
    return "failed to downcast to " + std::string(Op::NAME) + "Input";
}

/** Turns the call's input into its HTTP request through the operation's own serializer. */
template <class Op>
class RequestSerializer final : public api::RequestSerializer {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return write_name<Op>(f, "RequestSerializer"); }
    tl::expected<api::HttpRequest, BoxError> serialize_input(api::Input input, ConfigBag& cfg) const override {
        const auto* typed = input.template downcast_ref<typename Op::Input>();
        if (typed == nullptr) qel_wrenfold_types::fatal::fatal("correct type");
        auto request = Op::serialize(*typed, cfg);
        if constexpr (Op::SIGNED) {
            // The signer is handed the body's digest, never the body itself: the body carries secrets
            // and the signer's log would show it.
            if (request && request->body().bytes()) {
                qel_runtime::auth::sealwright::SealwrightOperationSigningConfig signing;
                signing.signing_options.payload_override = qel_runtime::auth::sealwright::SignableBody::precomputed(
                    qel_sealwright::digest::hex(qel_sealwright::digest::sha256(request->body().bytes()->as_text())));
                cfg.interceptor_state().store_put(std::move(signing));
            }
        }
        return request;
    }
};

/** Reads the whole answer into the operation's output or its error. */
template <class Op>
class ResponseDeserializer final : public api::ResponseDeserializer {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return write_name<Op>(f, "ResponseDeserializer"); }
    std::optional<api::OutputOrError> deserialize_streaming(api::HttpResponse&) const override { return std::nullopt; }
    std::optional<api::OutputOrError> deserialize_streaming_with_config(api::HttpResponse&,
                                                                        const ConfigBag&) const override {
        return std::nullopt;
    }
    api::OutputOrError deserialize_nonstreaming(const api::HttpResponse& response) const override {
        const ConfigBag cfg = ConfigBag::base();
        return deserialize_nonstreaming_with_config(response, cfg);
    }
    api::OutputOrError deserialize_nonstreaming_with_config(const api::HttpResponse& response,
                                                            const ConfigBag&) const override {
        const auto& bytes = response.body().bytes();
        // The orchestrator loads every body before it calls a non-streaming deserializer.
        if (!bytes) qel_wrenfold_types::fatal::fatal("body loaded");
        QEL_DEBUG(Op::LOG_TARGET, "",
                  qel_wrenfold_types::tracing::Field{
                      "request_id", [&] {
                          return fmt::debug_string(qel_types::request_id::extract_request_id(response.headers()));
                      }()});
        auto result = Op::deserialize(response.status().as_u16(), response.headers(), bytes->as_text());
        if (!result) {
            return tl::unexpected(api::OrchestratorError::operation(
                qel_wrenfold_types::type_erasure::TypeErasedError::make(std::move(result.error()))));
        }
        return qel_wrenfold_types::type_erasure::TypeErasedBox::make(std::move(*result));
    }
};

/** Builds the endpoint-rules parameters from the call's configuration before anything else runs. */
template <class Op>
class EndpointParamsInterceptor final : public api::Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return write_name<Op>(f, "EndpointParamsInterceptor"); }
    std::string_view name() const override { return m_name; }
    std::uint32_t hook_mask() const override { return api::hook_bit(api::Hook::ReadBeforeExecution); }
    api::Outcome read_before_execution(const api::InterceptorContext& context, ConfigBag& cfg) override;

private:
    std::string m_name = std::string(Op::NAME) + "EndpointParamsInterceptor";
};

/** Fills the endpoint-rules parameters of `Rules` from the bag; the operation's input is not read. */
template <class Rules>
api::Outcome store_endpoint_params(ConfigBag& cfg);

template <class Op>
api::Outcome EndpointParamsInterceptor<Op>::read_before_execution(const api::InterceptorContext& context,
                                                                  ConfigBag& cfg) {
    if (context.expect_input().template downcast_ref<typename Op::Input>() == nullptr)
        return tl::unexpected(BoxError::from_message(wrong_input_text<Op>()));
    return store_endpoint_params<typename Op::Service::Rules>(cfg);
}

template <class Rules>
api::Outcome store_endpoint_params(ConfigBag& cfg) {
    namespace endpoint_config = qel_types::endpoint_config;
    auto builder = qel_sdk_tokenry::endpoint_lib::rules::Params<Rules>::builder();
    if (const auto* region = cfg.load<qel_types::Region>()) builder.region(std::string(region->as_str()));
    if (const auto* dual = cfg.load<endpoint_config::UseDualStack>()) builder.use_dual_stack(dual->value);
    if (const auto* fips = cfg.load<endpoint_config::UseFips>()) builder.use_fips(fips->value);
    if (const auto* url = cfg.load<endpoint_config::EndpointUrl>()) builder.endpoint(url->url);
    auto params = builder.build();
    if (!params) {
        return tl::unexpected(BoxError(qel_wrenfold_types::error::ContextAttachedError(
            "endpoint params could not be built", BoxError(std::move(params.error())))));
    }
    cfg.interceptor_state().store_put(api::EndpointResolverParams::make(std::move(*params)));
    return {};
}

/** The operation's runtime plugin. */
template <class Op>
class OperationPlugin final : public api::RuntimePlugin {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str(Op::NAME); }
    api::Order order() const override { return api::Order::Overrides; }

    std::optional<FrozenLayer> config() const override {
        qel_wrenfold_types::config_bag::Layer layer{std::string(Op::NAME)};
        layer.store_put(api::SharedRequestSerializer::make(RequestSerializer<Op>()));
        layer.store_put(api::SharedResponseDeserializer::make(ResponseDeserializer<Op>()));
        layer.store_put(api::AuthSchemeOptionResolverParams::make(
            qel_sdk_tokenry::endpoint_lib::auth::Params<typename Op::Service::AuthOptions>{std::string(Op::NAME)}));
        layer.store_put(qel_wrenfold_runtime::client::orchestrator::SensitiveOutput{});
        layer.store_put(qel_wrenfold_runtime::client::orchestrator::SecretBodies{});
        layer.store_put(api::orchestrator::Metadata{std::string(Op::NAME), std::string(Op::SERVICE)});
        if constexpr (Op::SIGNED) layer.store_put(qel_runtime::auth::sealwright::SealwrightOperationSigningConfig{});
        return std::move(layer).freeze();
    }

    api::BuilderCow runtime_components(const api::RuntimeComponentsBuilder&) const override {
        api::RuntimeComponentsBuilder components(Op::NAME);
        components.push_interceptor(api::SharedInterceptor::permanent(
            qel_wrenfold_runtime::client::stalled_stream_protection::StalledStreamProtectionInterceptor()));
        components.push_interceptor(api::SharedInterceptor::permanent(EndpointParamsInterceptor<Op>()));
        Op::add_retry_classifiers(components);
        return api::BuilderCow::owned(std::move(components));
    }
};

/** One call: the operation's plugins over the client's, one orchestrator invocation, typed results. */
template <class Op>
qel_wrenfold_async::Task<
    tl::expected<typename Op::Output, qel_wrenfold_types::result::SdkError<typename Op::Error, api::HttpResponse>>>
send(client_frame::Client<typename Op::Service> client, typename Op::Input input,
     std::optional<client_frame::Builder<typename Op::Service>> overrides) {
    api::RuntimePlugins plugins = client_frame::operation_runtime_plugins<typename Op::Service>(
        client.runtime_plugins(), api::SharedRuntimePlugin::make(OperationPlugin<Op>()), std::move(overrides));
    co_return co_await qel_wrenfold_runtime::client::orchestrator::operation::send_typed<typename Op::Output,
                                                                                         typename Op::Error>(
        Op::SERVICE, Op::NAME, api::Input::make(std::move(input)), plugins,
        QEL_OPERATION_SPAN(Op::LOG_TARGET, Op::NAME, Op::SERVICE, Op::NAME));
}

/**
 * The builder of one call (`Self` adds the operation's named setters): the client, the input
 * being filled and an optional configuration override for this call alone.
 */
template <class Op, class Self>
class FluentBuilder {
public:
    using Result =
        tl::expected<typename Op::Output, qel_wrenfold_types::result::SdkError<typename Op::Error, api::HttpResponse>>;

    explicit FluentBuilder(client_frame::Client<typename Op::Service> client) : m_client(std::move(client)) {}

    /** The input as filled so far. */
    const typename Op::Input& as_input() const noexcept { return m_input; }
    /** Settings that replace the client's for this call. */
    Self&& config_override(client_frame::Builder<typename Op::Service> overrides) && {
        m_overrides.emplace(std::move(overrides));
        return static_cast<Self&&>(*this);
    }
    /** Runs the call; the builder is consumed. */
    qel_wrenfold_async::Task<Result> send() && {
        return operation_frame::send<Op>(std::move(m_client), std::move(m_input), std::move(m_overrides));
    }

protected:
    typename Op::Input& input() noexcept { return m_input; }
    template <class Field, class V>
    Self&& set(Field& field, V&& value) {
        field = std::forward<V>(value);
        return static_cast<Self&&>(*this);
    }

private:
    client_frame::Client<typename Op::Service> m_client;
    typename Op::Input m_input;
    std::optional<client_frame::Builder<typename Op::Service>> m_overrides;
};

}  // namespace qel_sdk_tokenry::operation_frame
