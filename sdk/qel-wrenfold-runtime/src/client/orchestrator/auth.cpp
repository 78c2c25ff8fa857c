/*
 * Picks the auth scheme for a request and later signs the request with it. select_auth_scheme
 * walks the resolved auth scheme options, reordered by any preference in the config bag, and
 * returns the first one that has a registered scheme, an identity resolver, a resolved identity
 * and, in legacy mode, matching endpoint auth config. Each rejected option is recorded in an
 * ExploredList, which NoMatchingAuthSchemeError turns into a message if no option succeeds.
 * sign_outgoing_request runs afterwards and expects the endpoint orchestrator to have stored an
 * Endpoint in the bag, whose auth config it passes to the scheme's signer.
 */
#include "qel_wrenfold_runtime/client/orchestrator/auth.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "qel_wrenfold_runtime/client/fixed_components.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::orchestrator {
namespace {

constexpr std::string_view AUTH_TARGET = "qel_wrenfold_runtime::client::orchestrator::auth";
constexpr std::string_view ENDPOINT_AUTH_DOCS = "https://varnhold.example/docs/sdk/endpoint-auth-config";
constexpr std::string_view DISABLE_AUTH_DOCS = "https://varnhold.example/docs/sdk/disable-auth";

namespace tracing = qel_wrenfold_types::tracing;
using qel_wrenfold_types::document::Document;
using qel_wrenfold_types::fatal::fatal;

// Debug name for each outcome, used by ExploredAuthOption::render; any value outside the enum
// falls back to "NotExplored".
std::string_view outcome_name(ExplorationOutcome outcome) noexcept {
    switch (outcome) {
    case ExplorationOutcome::NotExplored: return "NotExplored";
    case ExplorationOutcome::NoAuthScheme: return "NoAuthScheme";
    case ExplorationOutcome::NoIdentityResolver: return "NoIdentityResolver";
    case ExplorationOutcome::MissingEndpointConfig: return "MissingEndpointConfig";
    }
    return "NotExplored";
}

// Tail of the sentence that NoMatchingAuthSchemeError::display writes after "wasn't a valid option
// because". MissingEndpointConfig yields nothing here because display writes its own longer text
// for that case.
std::string_view reason_text(ExplorationOutcome outcome) noexcept {
    switch (outcome) {
    case ExplorationOutcome::NotExplored: return "<unknown>";
    case ExplorationOutcome::NoAuthScheme: return "no auth scheme was registered for it.";
    case ExplorationOutcome::NoIdentityResolver: return "there was no identity resolver for it.";
    case ExplorationOutcome::MissingEndpointConfig: return "";
    }
    return "<unknown>";
}

// Copies an id so the error owns it: a static id stays shared, an owned one is copied.
AuthSchemeId copy_id(const AuthSchemeId& id) { return AuthSchemeId::owned(std::string(id.as_str())); }

// Legacy mode is chosen when no AuthSchemeAndEndpointOrchestrationV2 entry is in the bag; in that
// mode the endpoint is resolved during auth selection rather than afterwards.
bool is_legacy_mode(const ConfigBag& cfg) { return cfg.load<AuthSchemeAndEndpointOrchestrationV2>() == nullptr; }

}  // namespace

fmt::FmtResult ExploredAuthOption::render(fmt::Formatter& f) const {
    return f.debug_struct("ExploredAuthOption")
        .field("scheme_id", scheme_id)
        .field_with("result", [&](fmt::Formatter& g) { return g.write_str(outcome_name(result)); })
        .finish();
}

// An item pushed when m_count + 1 would reach the array size is dropped and only sets m_truncated.
// With an array of 4, three items are kept and the fourth push marks the list truncated, which
// display reports at the end of the message.
void ExploredList::push(AuthSchemeId scheme_id, ExplorationOutcome result) {
    if (m_count + 1 >= m_items.size()) {
        m_truncated = true;
        return;
    }
    m_items[m_count++] = ExploredAuthOption{std::move(scheme_id), result};
}

fmt::FmtResult ExploredList::render(fmt::Formatter& f) const {
    return f.debug_struct("ExploredList")
        .field_with("items",
                    [&](fmt::Formatter& g) {
                        auto list = g.debug_list();
                        for (const auto& item : items()) list.entry(item);
                        return list.finish();
                    })
        .field("truncated", m_truncated)
        .finish();
}

// Chooses the message from the explored options. An empty list and a list where every option
// lacked a registered scheme each get one fixed sentence. Otherwise each option is explained in
// turn and hints are added at the end.
fmt::FmtResult NoMatchingAuthSchemeError::display(fmt::Formatter& f) const {
    const auto items = m_explored.items();
    if (items.empty()) {
        return f.write_str(
            "no auth options are available. This can happen if there's a problem with the service model, or if there "
            "is a codegen bug.");
    }
    if (std::all_of(items.begin(), items.end(),
                    [](const auto& i) { return i.result == ExplorationOutcome::NoAuthScheme; })) {
        return f.write_str(
            "no auth schemes are registered. This can happen if there's a problem with the service model, or if there "
            "is a codegen bug.");
    }
    QEL_FMT_TRY(f.write_str("failed to select an auth scheme to sign the request with."));
    bool identity_hint = false;
    bool bug_hint = false;
    bool no_auth_listed = false;
    for (const auto& item : items) {
        QEL_FMT_TRY(f.write_str(" \""));
        QEL_FMT_TRY(f.write_str(item.scheme_id.as_str()));
        QEL_FMT_TRY(f.write_str("\" wasn't a valid option because "));
        if (item.result == ExplorationOutcome::MissingEndpointConfig) {
            QEL_FMT_TRY(
                f.write_str("there is auth config in the endpoint config, but this scheme wasn't listed in it (see "));
            QEL_FMT_TRY(f.write_str(ENDPOINT_AUTH_DOCS));
            QEL_FMT_TRY(f.write_str(" for more details)."));
        } else {
            QEL_FMT_TRY(f.write_str(reason_text(item.result)));
        }
        // The hints accumulate over all items. For example, a single option that was rejected with
        // NoIdentityResolver sets only identity_hint, so the identity advice is written, and the
        // unauthenticated-request advice follows unless the no-auth scheme id was among the
        // options.
        identity_hint |= item.result == ExplorationOutcome::NoIdentityResolver;
        bug_hint |=
            item.result == ExplorationOutcome::NoAuthScheme || item.result == ExplorationOutcome::MissingEndpointConfig;
        no_auth_listed |= item.scheme_id.as_str() == api::NO_AUTH_SCHEME_ID;
    }
    if (identity_hint) {
        QEL_FMT_TRY(
            f.write_str(" Be sure to set an identity, such as credentials, auth token, or other identity type that is "
                        "required for this service."));
    } else if (bug_hint) {
        QEL_FMT_TRY(f.write_str(" This is likely a bug."));
    }
    // The unauthenticated-request hint is skipped when a bug is suspected.
    if (!bug_hint && !no_auth_listed) {
        QEL_FMT_TRY(f.write_str(
            " If you intended to make an unauthenticated request, consider using `@optionalAuth` or `@auth([])` on the "
            "operation in the service model and regenerating the client SDK. If modifying the model is not possible, "
            "you can disable authentication at runtime as described in "));
        QEL_FMT_TRY(f.write_str(DISABLE_AUTH_DOCS));
        QEL_FMT_TRY(f.write_str("."));
    }
    if (m_explored.truncated()) {
        QEL_FMT_TRY(f.write_str(" Note: there were other auth schemes that were evaluated that weren't listed here."));
    }
    return {};
}

// The source error is only dereferenced for FailedToResolveEndpoint, the one kind whose display
// and render read m_source.
fmt::FmtResult EndpointAuthConfigError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::MissingEndpointConfig: return f.write_str("missing endpoint config");
    case Kind::BadAuthSchemeEndpointConfig: return f.write_str(m_text);
    case Kind::FailedToResolveEndpoint:
        QEL_FMT_TRY(f.write_str("failed to resolve endpoint: "));
        return m_source->display(f);
    }
    return {};
}

fmt::FmtResult EndpointAuthConfigError::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::MissingEndpointConfig: return f.write_str("MissingEndpointConfig");
    case Kind::BadAuthSchemeEndpointConfig: return f.debug_tuple("BadAuthSchemeEndpointConfig").field(m_text).finish();
    case Kind::FailedToResolveEndpoint: return f.debug_tuple("FailedToResolveEndpoint").field(*m_source).finish();
    }
    return {};
}

// Finds the auth config for one scheme on a resolved endpoint. The no-auth scheme always gets an
// empty config. A non-empty typed auth scheme list takes priority over the "authSchemes" property.
// The returned config points into the endpoint, so the endpoint must outlive it.
tl::expected<api::AuthSchemeEndpointConfig, EndpointAuthConfigError> endpoint_auth_config(
    const Endpoint& endpoint, const AuthSchemeId& scheme_id) {
    if (scheme_id.as_str() == api::NO_AUTH_SCHEME_ID) return api::AuthSchemeEndpointConfig{};
    if (!endpoint.auth_schemes().empty()) {
        for (const auto& scheme : endpoint.auth_schemes()) {
            if (scheme.name() == scheme_id.as_str()) return api::AuthSchemeEndpointConfig{nullptr, &scheme};
        }
        // A typed list that is present but lacks this scheme counts as a missing config and is not
        // treated as an empty one.
        return tl::unexpected(EndpointAuthConfigError::missing_endpoint_config());
    }
    const auto it = endpoint.properties().find("authSchemes");
    // An endpoint with no "authSchemes" property places no limit on the scheme and yields an empty
    // config.
    if (it == endpoint.properties().end()) return api::AuthSchemeEndpointConfig{};
    const Document::Array* array = it->second.as_array();
    if (array == nullptr) {
        return tl::unexpected(EndpointAuthConfigError::bad_auth_scheme_endpoint_config(
            "expected an array for `authSchemes` in endpoint config"));
    }
    for (const Document& element : *array) {
        const Document::Object* object = element.as_object();
        // Elements that are not objects, have no "name" field, or have a non-string name are
        // skipped, so the loop matches only well-formed entries.
        if (object == nullptr) continue;
        const auto name = object->find("name");
        if (name == object->end()) continue;
        const std::string* text = name->second.as_string();
        if (text != nullptr && *text == scheme_id.as_str()) return api::AuthSchemeEndpointConfig{&element, nullptr};
    }
    return tl::unexpected(EndpointAuthConfigError::missing_endpoint_config());
}

// Moves options named in the preference list to the front, in preference order, and keeps the rest
// behind them in their original order. With options [a, b, c] and preference [c, a], the preferred
// options [a, c] are sorted to [c, a] and b is appended, giving [c, a, b].
std::vector<api::AuthSchemeOption> order_by_preference(std::vector<api::AuthSchemeOption> options,
                                                       const std::vector<AuthSchemeId>& preference) {
    if (preference.empty()) return options;
    // A repeated id ranks at its last place in the list.
    std::map<std::string, std::size_t, std::less<>> rank;
    for (std::size_t i = 0; i < preference.size(); ++i) rank[std::string(preference[i].as_str())] = i;
    std::vector<api::AuthSchemeOption> preferred;
    std::vector<api::AuthSchemeOption> rest;
    for (auto& option : options) {
        (rank.count(option.scheme_id().as_str()) ? preferred : rest).push_back(std::move(option));
    }
    // A stable sort keeps options that share an id in their original relative order.
    std::stable_sort(preferred.begin(), preferred.end(), [&](const auto& a, const auto& b) {
        return rank.find(a.scheme_id().as_str())->second < rank.find(b.scheme_id().as_str())->second;
    });
    for (auto& option : rest) preferred.push_back(std::move(option));
    return preferred;
}

// The AuthSchemeOptionResolverParams must already be in the bag, or the call is fatal. An error
// from the option resolver is returned unchanged. The first option that passes every check wins,
// and later options are not examined.
qel_wrenfold_async::Task<tl::expected<AuthSelection, BoxError>> select_auth_scheme(const RuntimeComponents& components,
                                                                                   ConfigBag& cfg) {
    const auto* params = cfg.load<api::AuthSchemeOptionResolverParams>();
    if (params == nullptr) fatal("auth scheme option resolver params must be set");
    auto resolved =
        components.auth_scheme_option_resolver()->resolve_auth_scheme_options_with_config(*params, cfg, components);
    if (!resolved) co_return tl::unexpected(std::move(resolved.error()));
    std::vector<api::AuthSchemeOption> options = std::move(*resolved);
    if (const auto* preference = cfg.load<AuthSchemePreference>()) {
        options = order_by_preference(std::move(options), preference->preference_list);
    }
    QEL_TRACE(AUTH_TARGET, "orchestrating auth", tracing::debug("auth_scheme_option_resolver_params", *params),
              tracing::debug("auth_scheme_options", options));

    const bool legacy = is_legacy_mode(cfg);
    ExploredList explored;
    for (const api::AuthSchemeOption& option : options) {
        const AuthSchemeId& id = option.scheme_id();
        std::optional<api::SharedAuthScheme> scheme = components.auth_scheme(id);
        if (!scheme) {
            explored.push(copy_id(id), ExplorationOutcome::NoAuthScheme);
            continue;
        }
        std::optional<api::SharedIdentityResolver> resolver = (*scheme)->identity_resolver(components);
        if (!resolver) {
            explored.push(copy_id(id), ExplorationOutcome::NoIdentityResolver);
            continue;
        }
        std::optional<Endpoint> endpoint;
        // In legacy mode the endpoint is resolved again for each candidate option. An option whose
        // scheme is absent from the endpoint's auth config is skipped, while any other endpoint or
        // config error ends the whole selection.
        if (legacy) {
            const auto* endpoint_params = cfg.load<api::EndpointResolverParams>();
            if (endpoint_params == nullptr) fatal("endpoint resolver params must be set");
            QEL_DEBUG(AUTH_TARGET,
                      "using legacy auth and endpoint orchestration, resolving endpoint for auth scheme selection",
                      tracing::debug("scheme_id", id), tracing::debug("endpoint_params", *endpoint_params));
            auto future = components.endpoint_resolver()->resolve_endpoint(*endpoint_params);
            auto pending = future.get();
            auto resolved_endpoint = co_await std::move(pending);
            if (!resolved_endpoint) {
                co_return tl::unexpected(BoxError(
                    EndpointAuthConfigError::failed_to_resolve_endpoint(std::move(resolved_endpoint.error()))));
            }
            auto config = endpoint_auth_config(*resolved_endpoint, id);
            if (!config) {
                if (config.error().kind() == EndpointAuthConfigError::Kind::MissingEndpointConfig) {
                    explored.push(copy_id(id), ExplorationOutcome::MissingEndpointConfig);
                    continue;
                }
                co_return tl::unexpected(BoxError(std::move(config.error())));
            }
            // The endpoint is kept in the selection so that orchestrate_endpoint_step can apply it
            // without resolving it a second time.
            endpoint.emplace(std::move(*resolved_endpoint));
        }

        QEL_TRACE(AUTH_TARGET, "resolving identity", tracing::debug("scheme_id", id));
        // A resolver that caches by itself is asked directly.
        const api::SharedIdentityCache cache =
            (*resolver)->cache_location() == api::IdentityCacheLocation::IdentityResolver
                ? api::SharedIdentityCache::make(NoCache{})
                : components.identity_cache();
        // The option's properties layer is pushed before identity resolution so that the cache and
        // resolver can read it. Any layer the identity carries is pushed after it resolves, so
        // later steps see it.
        if (option.properties()) cfg.push_shared_layer(*option.properties());
        auto future = cache->resolve_cached_identity(*resolver, components, cfg);
        auto pending = future.get();
        auto identity = co_await std::move(pending);
        // An identity failure ends selection with that error; the remaining options are not tried.
        if (!identity) co_return tl::unexpected(std::move(identity.error()));
        QEL_TRACE(AUTH_TARGET, "resolved identity", tracing::debug("identity", *identity));
        if (const auto* layer = identity->property<qel_wrenfold_types::config_bag::FrozenLayer>())
            cfg.push_shared_layer(*layer);
        co_return AuthSelection{copy_id(id), std::move(*identity), std::move(endpoint)};
    }
    // Reached only when every option was rejected, or when there were no options at all.
    co_return tl::unexpected(BoxError(NoMatchingAuthSchemeError(std::move(explored))));
}

// Runs after endpoint orchestration. The request and the stored Endpoint are required, and a
// missing one is fatal. A scheme id that is no longer registered, or that the endpoint's auth
// config does not list, is returned as an error instead of reaching the signer.
api::Outcome sign_outgoing_request(const AuthSchemeId& scheme_id, const Identity& identity, InterceptorContext& context,
                                   const RuntimeComponents& components, const ConfigBag& cfg) {
    QEL_TRACE(AUTH_TARGET, "signing request");
    api::HttpRequest* request = context.request_mut();
    if (request == nullptr) fatal("set during serialization");
    const Endpoint* endpoint = cfg.load<Endpoint>();
    if (endpoint == nullptr) fatal("endpoint added to config bag by endpoint orchestrator");
    std::optional<api::SharedAuthScheme> scheme = components.auth_scheme(scheme_id);
    if (!scheme) return tl::unexpected(BoxError::from_message("should be configured"));
    const api::Signer& signer = (*scheme)->signer();
    auto config = endpoint_auth_config(*endpoint, scheme_id);
    if (!config) return tl::unexpected(BoxError(std::move(config.error())));
    QEL_TRACE(AUTH_TARGET, "signing implementation", tracing::debug("signer", signer));
    return signer.sign_http_request(*request, identity, *config, components, cfg);
}

}  // namespace qel_wrenfold_runtime::client::orchestrator
