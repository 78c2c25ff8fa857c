#pragma once

// Where an attempt's request really goes: the endpoint (resolved during auth selection in the
// legacy mode, or here after the identity in the V2 mode) is merged into the request's URI, its
// headers replace the request's of the same name, and it is stored in the bag for signing and the
// later hooks.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime/client/orchestrator/auth.h"

namespace qel_wrenfold_runtime::client::orchestrator {

/** A host-name prefix an operation declares; prepended to the endpoint's authority. */
struct EndpointPrefix {
    std::string prefix;
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("EndpointPrefix").field(prefix).finish(); }
};

class ResolveEndpointError final : public qel_wrenfold_types::error::Error {
public:
    explicit ResolveEndpointError(std::string message, std::optional<BoxError> source = std::nullopt)
        : m_message(std::move(message)) {
        if (source) m_source.emplace(std::move(*source));
    }
    ResolveEndpointError(ResolveEndpointError&&) noexcept = default;
    ResolveEndpointError& operator=(ResolveEndpointError&&) noexcept = default;
    const std::string& message() const noexcept { return m_message; }
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str(m_message); }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("ResolveEndpointError").field("message", m_message).field("source", m_source).finish();
    }
    const qel_wrenfold_types::error::Error* source() const noexcept override {
        return m_source ? &m_source->get() : nullptr;
    }

private:
    std::string m_message;
    std::optional<BoxError> m_source;
};

/** Rewrites the context's request for `endpoint`: URI, then headers. */
api::Outcome apply_endpoint_to_request(const Endpoint& endpoint, InterceptorContext& context, const ConfigBag& cfg);

/** The endpoint step of an attempt, after a successful selection. */
qel_wrenfold_async::Task<api::Outcome> orchestrate_endpoint_step(const AuthSelection& selection,
                                                                 InterceptorContext& context,
                                                                 const RuntimeComponents& components, ConfigBag& cfg);

}  // namespace qel_wrenfold_runtime::client::orchestrator
