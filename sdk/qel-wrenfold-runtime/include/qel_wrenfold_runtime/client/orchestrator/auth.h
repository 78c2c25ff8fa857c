#pragma once

// Choosing the auth scheme and identity of one attempt, and signing with them. The operation lists
// candidate schemes; the user's preference reorders them; the first whose scheme is registered,
// offers an identity resolver and (in the legacy mode) is listed by the endpoint wins. When none
// fits, the error explains option by option why each was passed over.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_wrenfold_runtime::client::orchestrator {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using api::AuthSchemeId;
using api::ConfigBag;
using api::Endpoint;
using api::Identity;
using api::InterceptorContext;
using api::RuntimeComponents;
using qel_wrenfold_types::error::BoxError;

/** Marker stored by generated clients: the endpoint is resolved after the identity, not during selection. */
struct AuthSchemeAndEndpointOrchestrationV2 {
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("AuthSchemeAndEndpointOrchestrationV2"); }
};

/** The schemes the user prefers, most preferred first. */
struct AuthSchemePreference {
    std::vector<AuthSchemeId> preference_list;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("AuthSchemePreference").field("preference_list", preference_list).finish();
    }
};

enum class ExplorationOutcome : std::uint8_t { NotExplored, NoAuthScheme, NoIdentityResolver, MissingEndpointConfig };

struct ExploredAuthOption {
    AuthSchemeId scheme_id = AuthSchemeId("");
    ExplorationOutcome result = ExplorationOutcome::NotExplored;
    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The rejected candidates of one selection: at most seven are kept, the rest only counted as truncated. */
class ExploredList final {
public:
    void push(AuthSchemeId scheme_id, ExplorationOutcome result);
    std::span<const ExploredAuthOption> items() const noexcept { return {m_items.data(), m_count}; }
    bool truncated() const noexcept { return m_truncated; }
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    std::array<ExploredAuthOption, 8> m_items{};
    std::size_t m_count = 0;
    bool m_truncated = false;
};

class NoMatchingAuthSchemeError final : public qel_wrenfold_types::error::Error {
public:
    explicit NoMatchingAuthSchemeError(ExploredList explored) : m_explored(std::move(explored)) {}
    const ExploredList& explored() const noexcept { return m_explored; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_tuple("NoMatchingAuthSchemeError").field(m_explored).finish();
    }

private:
    ExploredList m_explored;
};

/** Why the endpoint's auth configuration for a scheme cannot be given to its signer. */
class EndpointAuthConfigError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t { MissingEndpointConfig, BadAuthSchemeEndpointConfig, FailedToResolveEndpoint };
    static EndpointAuthConfigError missing_endpoint_config() {
        return EndpointAuthConfigError(Kind::MissingEndpointConfig, {}, {});
    }
    static EndpointAuthConfigError bad_auth_scheme_endpoint_config(std::string text) {
        return EndpointAuthConfigError(Kind::BadAuthSchemeEndpointConfig, std::move(text), {});
    }
    static EndpointAuthConfigError failed_to_resolve_endpoint(BoxError source) {
        return EndpointAuthConfigError(Kind::FailedToResolveEndpoint, {}, std::move(source));
    }
    EndpointAuthConfigError(EndpointAuthConfigError&&) noexcept = default;
    EndpointAuthConfigError& operator=(EndpointAuthConfigError&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    const qel_wrenfold_types::error::Error* source() const noexcept override {
        return m_source ? &m_source->get() : nullptr;
    }

private:
    EndpointAuthConfigError(Kind kind, std::string text, std::optional<BoxError> source)
        : m_kind(kind), m_text(std::move(text)) {
        if (source) m_source.emplace(std::move(*source));
    }
    Kind m_kind;
    std::string m_text;
    std::optional<BoxError> m_source;
};

/** The scheme's slice of the endpoint's auth configuration (empty for "noAuth" or an endpoint without any). */
tl::expected<api::AuthSchemeEndpointConfig, EndpointAuthConfigError> endpoint_auth_config(
    const Endpoint& endpoint, const AuthSchemeId& scheme_id);

/** What the selection chose; the endpoint only in the legacy mode, where selection resolved it. */
struct AuthSelection {
    AuthSchemeId scheme_id;
    Identity identity;
    std::optional<Endpoint> endpoint;
};

/** Options in the order of the user's preference (`preference` may be empty), the rest after them. */
std::vector<api::AuthSchemeOption> order_by_preference(std::vector<api::AuthSchemeOption> options,
                                                       const std::vector<AuthSchemeId>& preference);

/** Selects the scheme and resolves its identity; may push the option's and the identity's layers onto `cfg`. */
qel_wrenfold_async::Task<tl::expected<AuthSelection, BoxError>> select_auth_scheme(const RuntimeComponents& components,
                                                                                   ConfigBag& cfg);

/** Signs the context's request with the scheme's signer and the identity. */
api::Outcome sign_outgoing_request(const AuthSchemeId& scheme_id, const Identity& identity, InterceptorContext& context,
                                   const RuntimeComponents& components, const ConfigBag& cfg);

}  // namespace qel_wrenfold_runtime::client::orchestrator
