/*
 * Resolves an endpoint from parameters by walking a table of rule nodes to a result, then builds
 * the URL and auth scheme from that result's text parts. evaluate builds a Scope over the
 * parameters and runs walk to pick a result index. It then renders that result through
 * Scope::append, which reads the partition that the PartitionFound condition stored during the
 * walk. CachedRulesResolver wraps evaluate with a one-entry cache keyed by the whole parameter
 * set, guarded by a mutex, and warns once per resolver when a custom endpoint uses plain http. The
 * render and display methods give debug and user text for the parameter and error types.
 */
#include "qel_sdk_tokenry/endpoint_lib/rules.h"

#include <cstdlib>

#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_sdk_tokenry::endpoint_lib::rules {

// Prints the optional source as Some(...) or None, so an error without a cause still shows the
// field.
fmt::FmtResult ResolveEndpointError::render(fmt::Formatter& f) const {
    return f.debug_struct("ResolveEndpointError")
        .field("message", m_message)
        .field_with("source",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        if (!m_source) return g.write_str("None");
                        return g.debug_tuple("Some").field(*m_source).finish();
                    })
        .finish();
}

// There are two message shapes. For field region, MissingField gives "a required field was
// missing: `region`", and an invalid value gives "invalid value for field: `region` - must be a
// valid host label".
fmt::FmtResult InvalidParams::display(fmt::Formatter& f) const {
    if (m_kind == Kind::MissingField) {
        QEL_FMT_TRY(f.write_str("a required field was missing: `"));
        QEL_FMT_TRY(f.write_str(m_field));
        return f.write_str("`");
    }
    QEL_FMT_TRY(f.write_str("invalid value for field: `"));
    QEL_FMT_TRY(f.write_str(m_field));
    QEL_FMT_TRY(f.write_str("` - "));
    return f.write_str(m_message);
}

// Mirrors the two kinds: MissingField prints as a bare name, and InvalidValue as a struct carrying
// its message.
fmt::FmtResult InvalidParams::render(fmt::Formatter& f) const {
    return f.debug_struct("InvalidParams")
        .field("field", m_field)
        .field_with("kind",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        if (m_kind == Kind::MissingField) return g.write_str("MissingField");
                        return g.debug_struct("InvalidValue").field("message", m_message).finish();
                    })
        .finish();
}

// The global-endpoint flag is printed only when with_global_endpoint is set, so resolvers that do
// not take that parameter show only the four shared fields.
fmt::FmtResult ParamValues::render(fmt::Formatter& f, bool with_global_endpoint) const {
    auto s = f.debug_struct("Params");
    s.field("region", region)
        .field("use_dual_stack", use_dual_stack)
        .field("use_fips", use_fips)
        .field("endpoint", endpoint);
    if (with_global_endpoint) s.field("use_global_endpoint", use_global_endpoint);
    return s.finish();
}

tl::expected<void, InvalidParams> validate_region(const ParamValues& values) {
    // An absent region is accepted here; whether a rule needs it is decided by the IsSet
    // conditions during the walk.
    if (!values.region) return {};
    // The reason the test gives is only for diagnostics; the caller sees the field's error.
    DiagnosticCollector collector;
    if (!host::is_valid_host_label(*values.region, true, collector)) {
        return tl::unexpected(InvalidParams::invalid_value("region", "must be a valid host label"));
    }
    return {};
}

namespace {

// What one walk reads: the parameters, and the partition once condition PartitionFound has run.
struct Scope {
    const ParamValues& params;
    const PartitionResolver& partitions;
    DiagnosticCollector& collector;
    // Empty until PartitionFound runs. Each run replaces it, and the value stays for the rest of
    // the walk and for rendering the result.
    std::optional<Partition> partition;

    // Only Region and Endpoint are text; asking for a flag parameter stops the program rather than
    // returning a value.
    const std::optional<std::string>& text(Param p) const {
        switch (p) {
        case Param::Region: return params.region;
        case Param::Endpoint: return params.endpoint;
        default: qel_wrenfold_types::fatal::fatal("rule reads a flag parameter as text");
        }
    }
    // The mirror of text: only the three boolean parameters are answered, and anything else is
    // fatal.
    bool flag(Param p) const {
        switch (p) {
        case Param::UseDualStack: return params.use_dual_stack;
        case Param::UseFips: return params.use_fips;
        case Param::UseGlobalEndpoint: return params.use_global_endpoint;
        default: qel_wrenfold_types::fatal::fatal("rule reads a text parameter as a flag");
        }
    }

    // Evaluates one condition against the parameters and the stored partition. The partition
    // conditions are false whenever no partition was found, instead of failing.
    bool holds(const Condition& c) {
        using K = Condition::Kind;
        switch (c.kind) {
        case K::IsSet: return text(c.param).has_value();
        case K::IsTrue: return flag(c.param);
        case K::Equals: {
            const auto& value = text(c.param);
            // An unset parameter never equals the literal.
            return value && *value == c.literal;
        }
        case K::PartitionFound:
            // Reset first, so a failed lookup or an absent region leaves no partition from an
            // earlier check visible to later conditions.
            partition.reset();
            if (params.region) partition = partitions.resolve_partition(*params.region, collector);
            return partition.has_value();
        case K::PartitionSupportsFips: return partition && partition->supports_fips;
        case K::PartitionSupportsDualStack: return partition && partition->supports_dual_stack;
        case K::PartitionNameEquals: return partition && partition->name == c.literal;
        }
        qel_wrenfold_types::fatal::fatal("unknown rule condition");
    }

    // Renders one part of a result onto out. An unset Param part adds nothing, so a URL built from
    // an unset endpoint can come out empty.
    void append(std::string& out, const TextPart& part) const {
        switch (part.kind) {
        case TextPart::Kind::Literal: out += part.literal; return;
        case TextPart::Kind::Param: {
            const auto& value = text(part.param);
            if (value) out += *value;
            return;
        }
        // Every path to a result that reads the partition passes PartitionFound as true.
        case TextPart::Kind::DnsSuffix:
            if (!partition) qel_wrenfold_types::fatal::fatal("rule result reads a partition that was not found");
            out += partition->dns_suffix;
            return;
        case TextPart::Kind::DualStackDnsSuffix:
            if (!partition) qel_wrenfold_types::fatal::fatal("rule result reads a partition that was not found");
            out += partition->dual_stack_dns_suffix;
            return;
        }
    }
};

// The result index that the walk from node 2 reaches; 0 when it ends at a terminal.
std::size_t walk(const RuleSet& rules, Scope& scope) {
    // Node references are 1-based and signed. Values at or above RESULT_BASE name a result, 1 and
    // -1 are the terminal, and other values name nodes[|ref| - 1].
    std::int32_t ref = 2;
    for (;;) {
        // For example, ref = RESULT_BASE + 3 returns result index 3.
        if (ref >= RESULT_BASE) return static_cast<std::size_t>(ref - RESULT_BASE);
        // Reaching the terminal means no rule matched; evaluate turns index 0 into
        // NO_RULE_MATCHED.
        if (ref == 1 || ref == -1) return 0;
        const std::int32_t index = std::abs(ref);
        // The tables are the program's own data: a reference outside them is a broken build.
        if (index < 1 || static_cast<std::size_t>(index) > rules.nodes.size()) {
            qel_wrenfold_types::fatal::fatal("endpoint rule reference out of range");
        }
        const RuleNode& node = rules.nodes[static_cast<std::size_t>(index) - 1];
        if (node.condition < 0 || static_cast<std::size_t>(node.condition) >= rules.conditions.size()) {
            qel_wrenfold_types::fatal::fatal("endpoint rule condition out of range");
        }
        // With ref = -5 and the condition true, holds != (ref < 0) is false, so the walk takes
        // node.low; with ref = 5 it takes node.high.
        const bool holds = scope.holds(rules.conditions[static_cast<std::size_t>(node.condition)]);
        // A negative reference names the node complemented: its branches are swapped.
        ref = (holds != (ref < 0)) ? node.high : node.low;
    }
}

bool starts_with_plain_http(std::string_view url) noexcept {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

}  // namespace

// Returns either an endpoint plus a flag telling whether it is a plain-http custom endpoint, or an
// error. The collector receives diagnostics from partition lookups during the walk.
Evaluation evaluate(const RuleSet& rules, const ParamValues& params, const PartitionResolver& partitions,
                    DiagnosticCollector& collector) {
    Scope scope{params, partitions, collector, std::nullopt};
    const std::size_t k = walk(rules, scope);
    // Index 0 is kept for the terminal, and an index past results is treated the same way, so both
    // report that no rule matched.
    if (k == 0 || k >= rules.results.size()) {
        return {tl::unexpected(ResolveEndpointError(std::string(NO_RULE_MATCHED)))};
    }
    const RuleResult& result = rules.results[k];
    // Error results carry their message text into ResolveEndpointError without building anything.
    if (result.kind == RuleResult::Kind::Error)
        return {tl::unexpected(ResolveEndpointError(std::string(result.error)))};

    std::string url;
    bool custom = false;
    for (const TextPart& part : result.url) {
        scope.append(url, part);
        // A URL counts as custom when any of its parts reads the Endpoint parameter; only such
        // URLs are checked for plain http.
        custom = custom || (part.kind == TextPart::Kind::Param && part.param == Param::Endpoint);
    }
    // Only a custom endpoint can be empty; an endpoint needs a URL, so this is the caller's
    // configuration error, not a broken program.
    if (url.empty()) return {tl::unexpected(ResolveEndpointError(std::string(EMPTY_CUSTOM_ENDPOINT)))};
    const bool plain_http = custom && starts_with_plain_http(url);

    auto builder = Endpoint::builder();
    builder.url(std::move(url));
    // Property values are rendered through the same append as the URL, so they can also read
    // parameters or the partition suffixes.
    if (!result.auth_scheme.empty()) {
        qel_wrenfold_types::endpoint::EndpointAuthScheme scheme{std::string(result.auth_scheme),
                                                                result.auth_properties.size()};
        for (const AuthSchemeProperty& property : result.auth_properties) {
            std::string value;
            scope.append(value, property.value);
            scheme.put(property.name, value);
        }
        builder.auth_scheme(std::move(scheme));
    }
    return {std::move(builder).build(), plain_http};
}

// The warning call site is built once here with level Warn and the given log target, so every
// resolve reuses it.
CachedRulesResolver::CachedRulesResolver(const RuleSet& rules, std::shared_ptr<const PartitionResolver> partitions,
                                         std::string_view log_target, bool with_global_endpoint)
    : m_rules(rules),
      m_partitions(std::move(partitions)),
      m_with_global_endpoint(with_global_endpoint),
      m_plain_http_site(qel_wrenfold_types::tracing::Level::Warn, log_target, __FILE__, __LINE__) {}

// Copies the shared pointer under the lock. The caller then reads the entry without the lock, and
// the entry stays alive even if remember replaces it.
std::shared_ptr<const CachedRulesResolver::Entry> CachedRulesResolver::cached() const {
    const std::lock_guard lock(m_cache_mutex);
    return m_cache;
}

void CachedRulesResolver::remember(std::shared_ptr<const Entry> entry) const {
    const std::lock_guard lock(m_cache_mutex);
    // The entry replaced is released after the lock, by `entry` going out of scope.
    m_cache.swap(entry);
}

tl::expected<Endpoint, ResolveEndpointError> CachedRulesResolver::resolve(const ParamValues& params) const {
    // A hit needs every parameter to compare equal to the single cached entry's; any difference
    // evaluates again.
    if (std::shared_ptr<const Entry> entry = cached(); entry && entry->params == params) {
        return entry->endpoint;
    }
    // Counts evaluations only, not cache hits. Relaxed ordering is used because nothing else is
    // synchronized through this counter.
    m_evaluations.fetch_add(1, std::memory_order_relaxed);
    DiagnosticCollector collector;
    // Evaluation runs outside the lock, so two threads that miss together both evaluate, and the
    // later remember replaces the earlier entry.
    Evaluation evaluation = evaluate(m_rules, params, *m_partitions, collector);
    // Errors return without touching the cache, so a failing parameter set is evaluated again on
    // every call.
    if (!evaluation.endpoint) return tl::unexpected(std::move(evaluation.endpoint.error()));
    // exchange(true) lets only the first plain-http resolve through. Later ones, on any thread,
    // see true and stay silent, even if that first dispatch was disabled.
    if (evaluation.plain_http_custom_endpoint && !m_warned_plain_http.exchange(true, std::memory_order_relaxed)) {
        namespace tracing = qel_wrenfold_types::tracing;
        // Accepted (a local test server, a proxy on the same host), but said once per resolver:
        // requests and their signatures travel unencrypted.
        if (m_plain_http_site.enabled()) {
            tracing::dispatch(m_plain_http_site, "the custom endpoint uses plain http; requests will not be encrypted",
                              {tracing::text("endpoint", evaluation.endpoint->url())});
        }
    }
    // The cache keeps its own copy of the endpoint, so the result can be moved out to the caller
    // next.
    remember(std::make_shared<const Entry>(Entry{params, *evaluation.endpoint}));
    return std::move(*evaluation.endpoint);
}

fmt::FmtResult CachedRulesResolver::render(fmt::Formatter& f) const {
    // Takes one snapshot of the cache so the printed params and endpoint come from the same entry.
    const std::shared_ptr<const Entry> entry = cached();
    return f.debug_struct("DefaultResolver")
        .field("partition_resolver", *m_partitions)
        .field_with(
            "endpoint_cache",
            [&](fmt::Formatter& g) -> fmt::FmtResult {
                if (!entry) return g.write_str("None");
                return g.debug_tuple("Some")
                    .field_with([&](fmt::Formatter& h) { return entry->params.render(h, m_with_global_endpoint); })
                    .field(entry->endpoint)
                    .finish();
            })
        .finish();
}

}  // namespace qel_sdk_tokenry::endpoint_lib::rules
