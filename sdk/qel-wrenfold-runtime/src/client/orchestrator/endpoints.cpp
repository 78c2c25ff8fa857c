/*
 * Applies the resolved endpoint to the outgoing request after auth selection.
 * orchestrate_endpoint_step either reuses the endpoint that legacy auth selection already
 * resolved, or, inside a debug span, puts the selected identity into the head-layer resolver
 * params, finalizes and resolves them. In both paths apply_endpoint_to_request sets the URL, with
 * any EndpointPrefix put before the authority, and replaces endpoint headers. The endpoint is then
 * stored in the bag, where sign_outgoing_request reads it.
 */
#include "qel_wrenfold_runtime/client/orchestrator/endpoints.h"

#include <string>
#include <utility>

#include "qel_wrenfold_async/instrument.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::orchestrator {
namespace {

constexpr std::string_view ENDPOINTS_TARGET = "qel_wrenfold_runtime::client::orchestrator::endpoints";
constexpr std::string_view SPAN_TARGET = "qel_wrenfold_runtime::client::orchestrator";

namespace tracing = qel_wrenfold_types::tracing;
using qel_wrenfold_runtime_api::http::HttpError;
using qel_wrenfold_runtime_api::http::Uri;
using qel_wrenfold_types::fatal::fatal;

// The endpoint URL with the prefix in front of its authority.
tl::expected<std::string, HttpError> prefixed_url(const std::string& url, const EndpointPrefix& prefix) {
    auto parsed = Uri::parse(url);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    const auto& u = parsed->parsed();
    std::string text;
    if (u.has_scheme()) text += u.scheme();
    text += "://";
    text += prefix.prefix;
    if (u.has_authority()) text += u.encoded_authority();
    if (u.has_scheme() && u.encoded_path().empty()) {
        text += "/";
    } else {
        text += u.encoded_path();
    }
    if (u.has_query()) {
        text += "?";
        text += u.encoded_query();
    }
    return text;
}

// The endpoint's one store: in the head layer, replacing the endpoint of an earlier attempt.
void store_endpoint(ConfigBag& cfg, Endpoint endpoint) { cfg.store_put(std::move(endpoint)); }

}  // namespace

// A missing request is fatal. A failure to merge the URL, or an invalid header, is returned as a
// ResolveEndpointError that names the cause.
api::Outcome apply_endpoint_to_request(const Endpoint& endpoint, InterceptorContext& context, const ConfigBag& cfg) {
    const EndpointPrefix* prefix = cfg.load<EndpointPrefix>();
    QEL_DEBUG(
        ENDPOINTS_TARGET, "will apply endpoint " + fmt::debug_string(endpoint),
        tracing::Field{"endpoint_prefix", prefix ? "Some(" + fmt::debug_string(*prefix) + ")" : std::string("None")});
    api::HttpRequest* request = context.request_mut();
    if (request == nullptr) fatal("set during serialization");

    std::string url = endpoint.url();
    if (prefix != nullptr) {
        auto with_prefix = prefixed_url(endpoint.url(), *prefix);
        if (!with_prefix) return tl::unexpected(BoxError(std::move(with_prefix.error())));
        url = std::move(*with_prefix);
    }
    if (auto merged = request->uri_mut().set_endpoint(url); !merged) {
        return tl::unexpected(BoxError(ResolveEndpointError(
            "failed to apply endpoint `" + url + "` to request `" + fmt::debug_string(*request) + "`",
            BoxError(std::move(merged.error())))));
    }
    // Each endpoint header first removes every existing value under that name and then appends all
    // of its own values, so endpoint headers replace request headers rather than add to them.
    for (const auto& [name, values] : endpoint.headers()) {
        request->headers_mut().remove(name);
        for (const std::string& value : values) {
            auto appended = request->headers_mut().try_append(name, value);
            if (!appended) {
                const bool bad_name = appended.error().kind() == HttpError::Kind::InvalidHeaderName;
                return tl::unexpected(BoxError(ResolveEndpointError(
                    bad_name ? "invalid header name" : "invalid header value", BoxError(std::move(appended.error())))));
            }
        }
    }
    return {};
}

namespace {

// Resolves the endpoint with the selected identity at hand and applies it to the request.
qel_wrenfold_async::Task<api::Outcome> orchestrate_endpoint(const AuthSelection& selection, InterceptorContext& context,
                                                            const RuntimeComponents& components, ConfigBag& cfg) {
    QEL_TRACE(ENDPOINTS_TARGET, "orchestrating endpoint resolution");
    // Only the head layer counts: the parameters are this operation's own, changed in place below.
    const auto* stored = cfg.head().load<api::EndpointResolverParams>();
    if (stored == nullptr) fatal("endpoint resolver params must be set in the interceptor state");
    // The head layer is owned by this operation's mutable bag, so changing the entry in place is sound.
    auto& params = const_cast<api::EndpointResolverParams&>(*stored);
    params.set_identity(selection.identity);
    // Finalization runs after the identity is set, so it can take the identity into account; its
    // error is returned as is.
    if (auto finalized = components.endpoint_resolver()->finalize_params(params); !finalized)
        co_return std::move(finalized);
    QEL_DEBUG(ENDPOINTS_TARGET, "resolving endpoint", tracing::debug("endpoint_params", params));
    auto future = components.endpoint_resolver()->resolve_endpoint(params);
    auto pending = future.get();
    auto endpoint = co_await std::move(pending);
    if (!endpoint) co_return tl::unexpected(std::move(endpoint.error()));
    // The endpoint is stored only after it applies cleanly, so a failed apply leaves the bag's
    // earlier endpoint in place.
    if (auto applied = apply_endpoint_to_request(*endpoint, context, cfg); !applied) co_return std::move(applied);
    store_endpoint(cfg, std::move(*endpoint));
    co_return api::Outcome{};
}

}  // namespace

qel_wrenfold_async::Task<api::Outcome> orchestrate_endpoint_step(const AuthSelection& selection,
                                                                 InterceptorContext& context,
                                                                 const RuntimeComponents& components, ConfigBag& cfg) {
    if (selection.endpoint) {
        // Legacy mode: selection already resolved the endpoint.
        if (auto applied = apply_endpoint_to_request(*selection.endpoint, context, cfg); !applied)
            co_return std::move(applied);
        // The selection is const, so the endpoint is copied into the bag instead of moved.
        store_endpoint(cfg, *selection.endpoint);
        co_return api::Outcome{};
    }
    // The non-legacy path runs inside an "orchestrate_endpoint" debug span, which covers
    // finalization, resolution and application.
    auto orchestrating = qel_wrenfold_async::instrument(orchestrate_endpoint(selection, context, components, cfg),
                                                        QEL_DEBUG_SPAN(SPAN_TARGET, "orchestrate_endpoint"));
    co_return co_await std::move(orchestrating);
}

}  // namespace qel_wrenfold_runtime::client::orchestrator
