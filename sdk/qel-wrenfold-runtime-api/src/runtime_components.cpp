/*
 * Collects the pluggable pieces a client runs with in a builder, then checks them and moves them
 * into RuntimeComponents. Those pieces are resolvers, the HTTP client, auth schemes, interceptors,
 * retry classifiers and strategy, time and sleep sources, and config validators. Each stored piece
 * is wrapped in Tracked with the name of the builder that supplied it. Builders are layered with
 * merge_from, and build then requires the mandatory pieces and sorts retry classifiers by
 * priority. Config validation runs the validators, then the HTTP client, then the identity cache,
 * first on the builder and later on the built components; runtime plugins are kept ordered by
 * their Order value.
 */
#include "qel_wrenfold_runtime_api/client/runtime_components.h"

#include <algorithm>

#include "qel_wrenfold_runtime_api/client/runtime_plugin.h"

namespace qel_wrenfold_runtime_api::client {

// ---- retries --------------------------------------------------------------------------------

fmt::FmtResult RetryReason::display(fmt::Formatter& f) const {
    // Produces "<kind text> error", followed by " after <duration>" when retry_after is set.
    QEL_FMT_TRY(f.write_str(qel_wrenfold_types::error::retry_error_kind_text(kind)));
    QEL_FMT_TRY(f.write_str(" error"));
    if (retry_after) {
        QEL_FMT_TRY(f.write_str(" after "));
        QEL_FMT_TRY(fmt::write_duration(f, *retry_after));
    }
    return {};
}

fmt::FmtResult RetryReason::render(fmt::Formatter& f) const {
    return f.debug_struct("RetryableError").field("kind", kind).field("retry_after", retry_after).finish();
}

fmt::FmtResult RetryAction::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::NoActionIndicated: return f.write_str("no action indicated");
    case Kind::RetryForbidden: return f.write_str("retry forbidden");
    // RetryIndicated expects m_reason to be set; the output is "retry " followed by the reason's
    // own display text.
    case Kind::RetryIndicated: QEL_FMT_TRY(f.write_str("retry ")); return m_reason->display(f);
    }
    // Reached only for a kind outside the enumerators, and then nothing is written.
    return {};
}

fmt::FmtResult RetryAction::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::NoActionIndicated: return f.write_str("NoActionIndicated");
    case Kind::RetryForbidden: return f.write_str("RetryForbidden");
    case Kind::RetryIndicated: return f.debug_tuple("RetryIndicated").field(*m_reason).finish();
    }
    return {};
}

fmt::FmtResult RetryClassifierPriority::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::HttpStatusCode: return f.write_str("HttpStatusCodeClassifier");
    case Kind::ModeledAsRetryable: return f.write_str("ModeledAsRetryableClassifier");
    case Kind::TransientError: return f.write_str("TransientErrorClassifier");
    // Other shows its raw priority number as Other(n).
    case Kind::Other: return f.debug_tuple("Other").field(static_cast<int>(m_value)).finish();
    }
    return {};
}

namespace {

template <class T, class Key>
void stable_sort_by_key(std::vector<T>& items, Key key) {
    if (items.size() < 2) return;
    // Straight insertion for short lists: each entry moves left past every strictly greater key.
    if (items.size() <= 20) {
        for (std::size_t i = 1; i < items.size(); ++i) {
            const auto k = key(items[i]);
            // Example with keys [2, 1a, 1b]: at i=1, j stops at 0 and the rotate gives [1a, 2,
            // 1b]; at i=2, j stops at 1 because 1a is not greater than 1b, giving [1a, 1b, 2].
            std::size_t j = i;
            while (j > 0 && key(items[j - 1]) > k) --j;
            // The rotate moves items[i] down to position j and shifts items j through i-1 one
            // place right.
            if (j != i)
                std::rotate(items.begin() + static_cast<std::ptrdiff_t>(j),
                            items.begin() + static_cast<std::ptrdiff_t>(i),
                            items.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
        return;
    }
    // Lists longer than 20 use std::stable_sort, which keeps the same rule for ties.
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

}  // namespace

void sort_retry_classifiers(std::vector<SharedRetryClassifier>& classifiers) {
    // Lower priority values come first, and classifiers with equal values keep their push order.
    stable_sort_by_key(classifiers, [](const SharedRetryClassifier& c) { return c->priority().value(); });
}

// ---- SharedConfigValidator ------------------------------------------------------------------

Outcome SharedConfigValidator::validate_base_client_config(const RuntimeComponentsBuilder& components,
                                                           const ConfigBag& cfg) const {
    // The variant holds either a plain function, which is called directly, or a shared validator
    // at index 0.
    if (const auto* fn = std::get_if<StaticFn>(&m_inner)) return (*fn)(components, cfg);
    // An extra reference keeps the validator alive for the length of its call.
    const std::shared_ptr<ConfigValidator> held = std::get<0>(m_inner);
    return held->validate_base_client_config(components, cfg);
}

Outcome SharedConfigValidator::validate_final_config(const RuntimeComponents& components, const ConfigBag& cfg) const {
    // A plain function only takes part in base client validation, so final validation of it always
    // succeeds.
    if (is_static_fn()) return {};
    const std::shared_ptr<ConfigValidator> held = std::get<0>(m_inner);
    return held->validate_final_config(components, cfg);
}

fmt::FmtResult SharedConfigValidator::render(fmt::Formatter& f) const {
    return f.debug_struct("SharedConfigValidator")
        .field_with("inner",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        // A function has no debug form, so it is printed as StaticFn(<fn>).
                        if (is_static_fn())
                            return g.debug_tuple("StaticFn")
                                .field_with([](fmt::Formatter& h) { return h.write_str("<fn>"); })
                                .finish();
                        return g.debug_tuple("Shared")
                            .field_with([&](fmt::Formatter& h) { return std::get<0>(m_inner)->render(h); })
                            .finish();
                    })
        .finish();
}

// ---- BehaviorVersion ------------------------------------------------------------------------

std::string_view behavior_version_name(BehaviorVersion version) noexcept {
    switch (version) {
    case BehaviorVersion::V2023_11_09: return "V2023_11_09";
    case BehaviorVersion::V2024_03_28: return "V2024_03_28";
    case BehaviorVersion::V2025_01_17: return "V2025_01_17";
    case BehaviorVersion::V2025_08_07: return "V2025_08_07";
    case BehaviorVersion::V2026_01_12: return "V2026_01_12";
    }
    // An out-of-range value falls back to the newest name.
    return "V2026_01_12";
}

// ---- RuntimeComponentsBuilder ---------------------------------------------------------------

RuntimeComponentsBuilder& RuntimeComponentsBuilder::push_auth_scheme(SharedAuthScheme scheme) {
    // The map is created on the first push, and its presence is what build checks for.
    if (!m_auth_schemes) m_auth_schemes.emplace();
    std::string id(scheme->scheme_id().as_str());
    // Schemes are keyed by their id, so a second scheme with the same id replaces the first and
    // carries this builder's name.
    m_auth_schemes->insert_or_assign(std::move(id), Tracked<SharedAuthScheme>{m_builder_name, std::move(scheme)});
    return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::push_identity_resolver(const AuthSchemeId& scheme_id,
                                                                           SharedIdentityResolver resolver) {
    if (!m_identity_resolvers) m_identity_resolvers.emplace();
    // Holds one resolver per scheme id, so a repeated id replaces the earlier resolver.
    m_identity_resolvers->insert_or_assign(std::string(scheme_id.as_str()),
                                           Tracked<SharedIdentityResolver>{m_builder_name, std::move(resolver)});
    return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::push_interceptor(SharedInterceptor interceptor) {
    // Lists keep every push in order, duplicates included.
    m_interceptors.push_back({m_builder_name, std::move(interceptor)});
    return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::push_retry_classifier(SharedRetryClassifier classifier) {
    m_retry_classifiers.push_back({m_builder_name, std::move(classifier)});
    return *this;
}

RuntimeComponentsBuilder& RuntimeComponentsBuilder::push_config_validator(SharedConfigValidator validator) {
    m_config_validators.push_back({m_builder_name, std::move(validator)});
    return *this;
}

namespace {

template <class T>
void merge_single(std::optional<Tracked<T>>& mine, const std::optional<Tracked<T>>& theirs) {
    // A set value in theirs replaces mine, including its builder name; an unset value in theirs
    // leaves mine as it is.
    if (theirs) mine = theirs;
}

template <class T>
void merge_map(std::optional<TrackedMap<T>>& mine, const std::optional<TrackedMap<T>>& theirs) {
    if (!theirs) return;
    // Entries from theirs win when ids are equal, and mine's other entries stay.
    if (!mine) mine.emplace();
    for (const auto& [id, entry] : *theirs) mine->insert_or_assign(id, entry);
}

template <class T>
void merge_list(std::vector<Tracked<T>>& mine, const std::vector<Tracked<T>>& theirs) {
    // Their entries follow mine, so the order of merge_from calls decides the final list order.
    mine.insert(mine.end(), theirs.begin(), theirs.end());
}

}  // namespace

RuntimeComponentsBuilder& RuntimeComponentsBuilder::merge_from(const RuntimeComponentsBuilder& other) {
    // Example: merging A and then B keeps B's retry_strategy if B sets one and A's otherwise,
    // while interceptors end up as A's followed by B's.
    merge_single(m_auth_scheme_option_resolver, other.m_auth_scheme_option_resolver);
    merge_single(m_http_client, other.m_http_client);
    merge_single(m_endpoint_resolver, other.m_endpoint_resolver);
    merge_map(m_auth_schemes, other.m_auth_schemes);
    merge_single(m_identity_cache, other.m_identity_cache);
    merge_map(m_identity_resolvers, other.m_identity_resolvers);
    merge_list(m_interceptors, other.m_interceptors);
    merge_list(m_retry_classifiers, other.m_retry_classifiers);
    merge_single(m_retry_strategy, other.m_retry_strategy);
    merge_single(m_time_source, other.m_time_source);
    merge_single(m_sleep_impl, other.m_sleep_impl);
    merge_list(m_config_validators, other.m_config_validators);
    return *this;
}

// Rvalue-qualified, because the builder's pieces are moved into the result and the builder is left
// moved-from.
tl::expected<RuntimeComponents, RuntimeComponentsBuildError> RuntimeComponentsBuilder::build() && {
    using E = RuntimeComponentsBuildError;
    // Required pieces are checked in this order and only the first missing one is reported;
    // http_client, time_source and sleep_impl may stay unset.
    if (!m_auth_scheme_option_resolver)
        return tl::unexpected(E("the `auth_scheme_option_resolver` runtime component is required"));
    if (!m_endpoint_resolver) return tl::unexpected(E("the `endpoint_resolver` runtime component is required"));
    if (!m_auth_schemes) return tl::unexpected(E("at least one `auth_schemes` runtime component is required"));
    if (!m_identity_cache) return tl::unexpected(E("the `identity_cache` runtime component is required"));
    if (!m_identity_resolvers)
        return tl::unexpected(E("at least one `identity_resolvers` runtime component is required"));
    if (!m_retry_strategy) return tl::unexpected(E("the `retry_strategy` runtime component is required"));

    // The four required singles go to the constructor, and the rest are assigned afterwards.
    RuntimeComponents out(std::move(*m_auth_scheme_option_resolver), std::move(*m_endpoint_resolver),
                          std::move(*m_identity_cache), std::move(*m_retry_strategy));
    out.m_http_client = std::move(m_http_client);
    out.m_auth_schemes = std::move(*m_auth_schemes);
    out.m_identity_resolvers = std::move(*m_identity_resolvers);
    out.m_interceptors = std::move(m_interceptors);
    out.m_retry_classifiers = std::move(m_retry_classifiers);
    // Sorted here too, so classifiers gathered from several builders run in priority order, with
    // ties left in insertion order.
    stable_sort_by_key(out.m_retry_classifiers,
                       [](const Tracked<SharedRetryClassifier>& c) { return c.value->priority().value(); });
    out.m_time_source = std::move(m_time_source);
    out.m_sleep_impl = std::move(m_sleep_impl);
    out.m_config_validators = std::move(m_config_validators);
    return out;
}

Outcome RuntimeComponentsBuilder::validate_base_client_config(const ConfigBag& cfg) const {
    // Validators run first in push order, then the HTTP client, then the identity cache; the first
    // failure is returned and the remaining checks are skipped.
    for (const auto& validator : m_config_validators) {
        const SharedConfigValidator held = validator.value;
        if (auto r = held.validate_base_client_config(*this, cfg); !r) return r;
    }
    if (m_http_client) {
        const SharedHttpClient held = m_http_client->value;
        if (auto r = held->validate_base_client_config(*this, cfg); !r) return r;
    }
    if (m_identity_cache) {
        const SharedIdentityCache held = m_identity_cache->value;
        if (auto r = held->validate_base_client_config(*this, cfg); !r) return r;
    }
    return {};
}

namespace {

// Map entries in id order, so renderings do not depend on the hash table's iteration order.
template <class T>
fmt::FmtResult render_map(fmt::Formatter& f, const TrackedMap<T>& map) {
    // Pointers to the entries are sorted rather than the entries themselves, so the map's values
    // are not copied.
    std::vector<const typename TrackedMap<T>::value_type*> entries;
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    auto m = f.debug_map();
    for (const auto* entry : entries) m.entry(entry->first, entry->second);
    return m.finish();
}

template <class T>
fmt::FmtResult render_optional_map(fmt::Formatter& f, const std::optional<TrackedMap<T>>& map) {
    // An absent map prints as None, and a present one as Some({...}) with its ids in sorted order.
    if (!map) return f.write_str("None");
    return f.debug_tuple("Some").field_with([&](fmt::Formatter& g) { return render_map(g, *map); }).finish();
}

}  // namespace

fmt::FmtResult RuntimeComponentsBuilder::render(fmt::Formatter& f) const {
    return f.debug_struct("RuntimeComponentsBuilder")
        .field("builder_name", m_builder_name)
        .field("auth_scheme_option_resolver", m_auth_scheme_option_resolver)
        .field("http_client", m_http_client)
        .field("endpoint_resolver", m_endpoint_resolver)
        .field_with("auth_schemes", [&](fmt::Formatter& g) { return render_optional_map(g, m_auth_schemes); })
        .field("identity_cache", m_identity_cache)
        .field_with("identity_resolvers",
                    [&](fmt::Formatter& g) { return render_optional_map(g, m_identity_resolvers); })
        .field("interceptors", m_interceptors)
        .field("retry_classifiers", m_retry_classifiers)
        .field("retry_strategy", m_retry_strategy)
        .field("time_source", m_time_source)
        .field("sleep_impl", m_sleep_impl)
        .field("config_validators", m_config_validators)
        .finish();
}

// ---- RuntimeComponents ----------------------------------------------------------------------

std::optional<SharedAuthScheme> RuntimeComponents::auth_scheme(const AuthSchemeId& scheme_id) const {
    // Looked up by the id's text; a missing id gives nullopt rather than an error.
    const auto it = m_auth_schemes.find(std::string(scheme_id.as_str()));
    if (it == m_auth_schemes.end()) return std::nullopt;
    return it->second.value;
}

std::optional<SharedIdentityResolver> RuntimeComponents::identity_resolver(const AuthSchemeId& scheme_id) const {
    const auto it = m_identity_resolvers.find(std::string(scheme_id.as_str()));
    if (it == m_identity_resolvers.end()) return std::nullopt;
    return it->second.value;
}

Outcome RuntimeComponents::validate_final_config(const ConfigBag& cfg) const {
    for (const auto& validator : m_config_validators) {
        // Plain-function validators are skipped here, since their final validation would succeed
        // anyway.
        if (validator.value.is_static_fn()) continue;
        const SharedConfigValidator held = validator.value;
        if (auto r = held.validate_final_config(*this, cfg); !r) return r;
    }
    if (m_http_client) {
        const SharedHttpClient held = m_http_client->value;
        if (auto r = held->validate_final_config(*this, cfg); !r) return r;
    }
    // build always sets the identity cache, so it is called without a presence check.
    const SharedIdentityCache cache = m_identity_cache.value;
    return cache->validate_final_config(*this, cfg);
}

fmt::FmtResult RuntimeComponents::render(fmt::Formatter& f) const {
    return f.debug_struct("RuntimeComponents")
        .field("auth_scheme_option_resolver", m_auth_scheme_option_resolver)
        .field("http_client", m_http_client)
        .field("endpoint_resolver", m_endpoint_resolver)
        .field_with("auth_schemes", [&](fmt::Formatter& g) { return render_map(g, m_auth_schemes); })
        .field("identity_cache", m_identity_cache)
        .field_with("identity_resolvers", [&](fmt::Formatter& g) { return render_map(g, m_identity_resolvers); })
        .field("interceptors", m_interceptors)
        .field("retry_classifiers", m_retry_classifiers)
        .field("retry_strategy", m_retry_strategy)
        .field("time_source", m_time_source)
        .field("sleep_impl", m_sleep_impl)
        .field("config_validators", m_config_validators)
        .finish();
}

// ---- plugins --------------------------------------------------------------------------------

std::string_view order_name(Order order) noexcept {
    switch (order) {
    case Order::Defaults: return "Defaults";
    case Order::Overrides: return "Overrides";
    case Order::NestedComponents: return "NestedComponents";
    }
    // An out-of-range value prints as Overrides.
    return "Overrides";
}

const RuntimeComponentsBuilder& empty_runtime_components_builder() noexcept {
    // A function-local static built once on first call, so the returned reference stays valid for
    // the rest of the program.
    static const RuntimeComponentsBuilder empty("empty");
    return empty;
}

BuilderCow StaticRuntimePlugin::runtime_components(const RuntimeComponentsBuilder& current) const {
    (void)current;
    // The plugin's own builder is lent out rather than copied, and current is ignored; without its
    // own builder the plugin lends the shared empty one.
    if (m_runtime_components) return BuilderCow::borrowed(*m_runtime_components);
    return BuilderCow::borrowed(empty_runtime_components_builder());
}

fmt::FmtResult StaticRuntimePlugin::render(fmt::Formatter& f) const {
    return f.debug_struct("StaticRuntimePlugin")
        .field("config", m_config)
        .field("runtime_components", m_runtime_components)
        .field("order", m_order)
        .finish();
}

void RuntimePlugins::insert(std::vector<SharedRuntimePlugin>& list, SharedRuntimePlugin plugin) {
    const Order order = plugin->order();
    // Finds the first stored plugin with a strictly greater order, so plugins with equal order
    // stay in insertion order; with stored values [0, 0, 1], a new plugin of value 0 lands at
    // index 2.
    auto at = std::find_if(list.begin(), list.end(), [&](const SharedRuntimePlugin& stored) {
        return static_cast<std::uint8_t>(stored->order()) > static_cast<std::uint8_t>(order);
    });
    list.insert(at, std::move(plugin));
}

}  // namespace qel_wrenfold_runtime_api::client
