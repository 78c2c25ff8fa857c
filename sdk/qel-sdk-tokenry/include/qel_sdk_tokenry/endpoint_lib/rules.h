#pragma once

// The endpoint-rules engine every generated client shares. A client's rules are data: a binary
// decision diagram (node records of condition, high and low reference), its conditions over the
// parameters and the partition of the region, and its results (an error text, or a URL template
// with an optional auth-scheme entry). The engine walks the diagram; `DefaultResolver` keeps the
// last successful answer in a one-entry cache: an immutable entry behind a shared pointer, copied
// and replaced whole under a lock held for nothing else, so a resolution never waits for another
// one's walk.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "qel_sdk_tokenry/endpoint_lib/diagnostic.h"
#include "qel_sdk_tokenry/endpoint_lib/host.h"
#include "qel_sdk_tokenry/endpoint_lib/partition.h"
#include "qel_wrenfold_runtime_api/client/interfaces.h"
#include "qel_wrenfold_types/endpoint.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_sdk_tokenry::endpoint_lib::rules {

namespace fmt = qel_wrenfold_types::fmt;
namespace error = qel_wrenfold_types::error;
namespace api = qel_wrenfold_runtime_api::client;
using partition::Partition;
using partition::PartitionResolver;
using partition::PartitionTableError;
using partition::PartitionTableInstance;
using qel_wrenfold_types::endpoint::Endpoint;

// ---- errors ---------------------------------------------------------------------------------

/** A failed endpoint resolution: the rule's text, and a cause when there is one. */
class ResolveEndpointError final : public error::Error {
public:
    explicit ResolveEndpointError(std::string message) : m_message(std::move(message)) {}
    ResolveEndpointError(std::string message, error::BoxError source)
        : m_message(std::move(message)), m_source(std::move(source)) {}

    const std::string& message() const noexcept { return m_message; }

    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str(m_message); }
    /** "ResolveEndpointError { message: \"..\", source: None }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const error::Error* source() const noexcept override { return m_source ? &m_source->get() : nullptr; }

private:
    std::string m_message;
    std::optional<error::BoxError> m_source;
};

/** The parameter builder's error: which field, and whether it was missing or held a bad value. */
class InvalidParams final : public error::Error {
public:
    enum class Kind : std::uint8_t { MissingField, InvalidValue };

    static InvalidParams missing_field(std::string field) {
        return InvalidParams(std::move(field), Kind::MissingField, {});
    }
    static InvalidParams invalid_value(std::string field, std::string_view message) {
        return InvalidParams(std::move(field), Kind::InvalidValue, message);
    }

    const std::string& field() const noexcept { return m_field; }
    Kind kind() const noexcept { return m_kind; }
    std::string_view message() const noexcept { return m_message; }

    /** "a required field was missing: `f`" / "invalid value for field: `f` - message" */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    /** "InvalidParams { field: \"region\", kind: InvalidValue { message: \"..\" } }" */
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    InvalidParams(std::string field, Kind kind, std::string_view message)
        : m_field(std::move(field)), m_kind(kind), m_message(message) {}
    std::string m_field;
    Kind m_kind;
    std::string_view m_message;  // always a fixed text
};

// ---- parameters -----------------------------------------------------------------------------

/** The parameters a rule set may read. */
enum class Param : std::uint8_t { Region, UseDualStack, UseFips, Endpoint, UseGlobalEndpoint };

/** The values of every parameter; a client without a parameter leaves it at its default. */
struct ParamValues {
    std::optional<std::string> region;
    bool use_dual_stack = false;
    bool use_fips = false;
    std::optional<std::string> endpoint;
    bool use_global_endpoint = false;

    /** Flags first, then the texts: the cheap comparisons decide most cache misses. */
    friend bool operator==(const ParamValues& a, const ParamValues& b) noexcept {
        return a.use_dual_stack == b.use_dual_stack && a.use_fips == b.use_fips &&
               a.use_global_endpoint == b.use_global_endpoint && a.region == b.region && a.endpoint == b.endpoint;
    }

    /** "Params { region, use_dual_stack, use_fips, endpoint[, use_global_endpoint] }" */
    fmt::FmtResult render(fmt::Formatter& f, bool with_global_endpoint) const;
};

// ---- rule data ------------------------------------------------------------------------------

/** A node of the diagram: condition index, then the references taken when it holds and when not. */
struct RuleNode {
    std::int32_t condition;
    std::int32_t high;
    std::int32_t low;
};

/** A reference of RESULT_BASE + k names result k. */
inline constexpr std::int32_t RESULT_BASE = 100000000;
constexpr std::int32_t result_ref(std::int32_t k) noexcept { return RESULT_BASE + k; }

struct Condition {
    enum class Kind : std::uint8_t {
        IsSet,                  // the text parameter is present
        IsTrue,                 // the flag parameter is true
        Equals,                 // the text parameter is present and equals `literal`
        PartitionFound,         // the region is present and has a partition, which is kept
        PartitionSupportsFips,  // false while no partition is kept
        PartitionSupportsDualStack,
        PartitionNameEquals,  // the kept partition's name equals `literal`
    };
    Kind kind;
    Param param = Param::Region;
    std::string_view literal = {};
};

/** One piece of a URL or property text. */
struct TextPart {
    enum class Kind : std::uint8_t { Literal, Param, DnsSuffix, DualStackDnsSuffix };
    Kind kind;
    std::string_view literal = {};
    Param param = Param::Region;
};

struct AuthSchemeProperty {
    std::string_view name;
    TextPart value;
};

struct RuleResult {
    enum class Kind : std::uint8_t { Error, Endpoint };
    Kind kind;
    /** The error's text. */
    std::string_view error = {};
    /** The endpoint's URL, concatenated in order. */
    std::span<const TextPart> url = {};
    /** An auth-scheme entry attached to the endpoint: its name (empty: none) and properties. */
    std::string_view auth_scheme = {};
    std::span<const AuthSchemeProperty> auth_properties = {};
};

struct RuleSet {
    /** Node 1 is the terminal record; the walk starts at node 2. */
    std::span<const RuleNode> nodes;
    std::span<const Condition> conditions;
    /** Result 0 is the no-match error. */
    std::span<const RuleResult> results;
};

/** The error of a walk that reaches no result. */
inline constexpr std::string_view NO_RULE_MATCHED = "No endpoint rule matched";
/** A custom endpoint given as an empty text: there is no URL to send to. */
inline constexpr std::string_view EMPTY_CUSTOM_ENDPOINT = "Invalid Configuration: Custom endpoint is empty";

/** The answer of one evaluation, and whether its URL is a plain-http custom endpoint. */
struct Evaluation {
    tl::expected<Endpoint, ResolveEndpointError> endpoint;
    bool plain_http_custom_endpoint = false;
};

/** Walks `rules` for `params`; the partition of the region comes from `partitions`. */
Evaluation evaluate(const RuleSet& rules, const ParamValues& params, const PartitionResolver& partitions,
                    DiagnosticCollector& collector);

/** Checks the region of `values` as a host label (dots allowed). */
tl::expected<void, InvalidParams> validate_region(const ParamValues& values);

// ---- resolver -------------------------------------------------------------------------------

/**
 * A rule set over a partition table with a one-entry cache of the last successful answer. The
 * entry is immutable and swapped whole; a reader keeps the entry it loaded alive while it compares
 * and copies, however often it is replaced meanwhile.
 */
class CachedRulesResolver final {
public:
    CachedRulesResolver(const RuleSet& rules, std::shared_ptr<const PartitionResolver> partitions,
                        std::string_view log_target, bool with_global_endpoint);
    CachedRulesResolver(const CachedRulesResolver&) = delete;
    CachedRulesResolver& operator=(const CachedRulesResolver&) = delete;

    tl::expected<Endpoint, ResolveEndpointError> resolve(const ParamValues& params) const;

    /** How many resolutions walked the rules (the rest were cache hits); for tests and benchmarks. */
    std::uint64_t evaluations() const noexcept { return m_evaluations.load(std::memory_order_relaxed); }

    /** "DefaultResolver { partition_resolver: .., endpoint_cache: .. }" */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    struct Entry {
        ParamValues params;
        Endpoint endpoint;
    };

    const RuleSet& m_rules;
    std::shared_ptr<const PartitionResolver> m_partitions;
    bool m_with_global_endpoint;
    std::shared_ptr<const Entry> cached() const;
    void remember(std::shared_ptr<const Entry> entry) const;

    // Not std::atomic<std::shared_ptr>: g++ 12's releases its inner lock after a load without
    // ordering the load's read of the pointer before the next store's write of it.
    mutable std::mutex m_cache_mutex;
    mutable std::shared_ptr<const Entry> m_cache;
    mutable std::atomic<bool> m_warned_plain_http{false};
    mutable std::atomic<std::uint64_t> m_evaluations{0};
    // Under the client's own log target, so the warning names the client it concerns.
    mutable qel_wrenfold_types::tracing::CallSite m_plain_http_site;
};

// ---- a client's typed parameters and resolver ------------------------------------------------
//
// `Client` names one client's rules: `static const RuleSet& rules()`, `static PartitionTableInstance&
// partition_table()`, `static constexpr std::string_view LOG_TARGET` and `static constexpr bool
// HAS_GLOBAL_ENDPOINT`. Each client's types are distinct, so one client's resolver never takes
// another client's parameters.

template <class Client>
class ParamsBuilder;

/** A client's endpoint parameters; the region, when present, is a valid host label. */
template <class Client>
class Params final {
public:
    static ParamsBuilder<Client> builder();

    const std::optional<std::string>& region() const noexcept { return m_values.region; }
    bool use_dual_stack() const noexcept { return m_values.use_dual_stack; }
    bool use_fips() const noexcept { return m_values.use_fips; }
    const std::optional<std::string>& endpoint() const noexcept { return m_values.endpoint; }
    bool use_global_endpoint() const noexcept requires Client::HAS_GLOBAL_ENDPOINT {
        return m_values.use_global_endpoint;
    }
    const ParamValues& values() const noexcept { return m_values; }

    friend bool operator==(const Params& a, const Params& b) noexcept { return a.m_values == b.m_values; }
    fmt::FmtResult render(fmt::Formatter& f) const { return m_values.render(f, Client::HAS_GLOBAL_ENDPOINT); }

private:
    friend class ParamsBuilder<Client>;
    explicit Params(ParamValues values) : m_values(std::move(values)) {}
    ParamValues m_values;
};

template <class Client>
class ParamsBuilder final {
public:
    ParamsBuilder& region(std::optional<std::string> v) {
        m_region = std::move(v);
        return *this;
    }
    ParamsBuilder& use_dual_stack(std::optional<bool> v) {
        m_use_dual_stack = v;
        return *this;
    }
    ParamsBuilder& use_fips(std::optional<bool> v) {
        m_use_fips = v;
        return *this;
    }
    ParamsBuilder& endpoint(std::optional<std::string> v) {
        m_endpoint = std::move(v);
        return *this;
    }
    ParamsBuilder& use_global_endpoint(std::optional<bool> v) requires Client::HAS_GLOBAL_ENDPOINT {
        m_use_global_endpoint = v;
        return *this;
    }

    /** The parameters (the builder's texts move into them), an unset flag false; a region that is
     *  not a host label is refused. */
    tl::expected<Params<Client>, InvalidParams> build() {
        ParamValues values{std::move(m_region), m_use_dual_stack.value_or(false), m_use_fips.value_or(false),
                           std::move(m_endpoint), m_use_global_endpoint.value_or(false)};
        if (auto ok = validate_region(values); !ok) return tl::unexpected(std::move(ok.error()));
        return Params<Client>(std::move(values));
    }

private:
    std::optional<std::string> m_region;
    std::optional<bool> m_use_dual_stack;
    std::optional<bool> m_use_fips;
    std::optional<std::string> m_endpoint;
    std::optional<bool> m_use_global_endpoint;
};

template <class Client>
ParamsBuilder<Client> Params<Client>::builder() {
    return ParamsBuilder<Client>();
}

/** A client's resolver over its process-wide partition table. */
template <class Client>
class DefaultResolver final {
public:
    /** Builds the client's partition table on first use; a table that cannot be had is the error
     *  (C++ spells the `new` constructor `make`). */
    static tl::expected<DefaultResolver, PartitionTableError> make() {
        auto table = Client::partition_table().get();
        if (!table) return tl::unexpected(std::move(table.error()));
        return DefaultResolver(std::move(*table));
    }

    tl::expected<Endpoint, ResolveEndpointError> resolve_endpoint(const Params<Client>& params) const {
        return m_inner->resolve(params.values());
    }

    /** How many resolutions walked the rules; for tests and benchmarks. */
    std::uint64_t evaluations() const noexcept { return m_inner->evaluations(); }

    fmt::FmtResult render(fmt::Formatter& f) const { return m_inner->render(f); }

private:
    explicit DefaultResolver(std::shared_ptr<const PartitionResolver> table)
        : m_inner(std::make_shared<const CachedRulesResolver>(Client::rules(), std::move(table), Client::LOG_TARGET,
                                                              Client::HAS_GLOBAL_ENDPOINT)) {}
    std::shared_ptr<const CachedRulesResolver> m_inner;
};

/** The text of parameters of another client or type. */
inline constexpr std::string_view PARAMS_OF_WRONG_TYPE = "params of expected type was not present";

/** The client's resolver behind the type-erased endpoint-resolver interface. */
template <class Client>
class DowncastParams final : public api::EndpointResolver {
public:
    explicit DowncastParams(DefaultResolver<Client> resolver) : m_resolver(std::move(resolver)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_tuple("DowncastParams").field(m_resolver).finish();
    }

    api::EndpointFuture resolve_endpoint(const api::EndpointResolverParams& params) const override {
        const auto* typed = params.get<Params<Client>>();
        if (typed == nullptr) {
            return api::EndpointFuture::ready(
                tl::unexpected(error::BoxError::from_message(std::string(PARAMS_OF_WRONG_TYPE))));
        }
        auto endpoint = m_resolver.resolve_endpoint(*typed);
        if (!endpoint) return api::EndpointFuture::ready(tl::unexpected(error::BoxError(std::move(endpoint.error()))));
        return api::EndpointFuture::ready(std::move(*endpoint));
    }

    api::Outcome finalize_params(api::EndpointResolverParams&) const override { return {}; }

private:
    DefaultResolver<Client> m_resolver;
};

}  // namespace qel_sdk_tokenry::endpoint_lib::rules
