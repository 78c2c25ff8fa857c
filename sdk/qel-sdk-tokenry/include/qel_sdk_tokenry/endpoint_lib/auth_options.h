#pragma once

// The auth-scheme option resolver every generated client shares: a service default and a table of
// per-operation overrides, each an ordered list of scheme ids. A client's table is data; its
// `Client` type keeps its parameters and resolver apart from every other client's.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/client/interfaces.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/fmt.h"

namespace qel_sdk_tokenry::endpoint_lib::auth {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_wrenfold_runtime_api::client;

/** The two option lists the clients' tables use: signed requests, and unsigned ones. */
inline constexpr const char* SEALWRIGHT_ONLY[] = {"sealwright"};
inline constexpr const char* NO_AUTH_ONLY[] = {"noAuth"};

/** One operation's options in a client's table. */
struct OperationOverride {
    std::string_view operation_name;
    std::span<const char* const> scheme_ids;
};

/** A client's table is `Client::operation_overrides()`; every other operation is signed. */
template <class Client>
struct Params {
    std::string operation_name;

    /** "Params { operation_name: \"..\" }" */
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Params").field("operation_name", operation_name).finish();
    }
};

/** The options of each operation: the override of its name, else the service default. */
template <class Client>
class DefaultAuthSchemeResolver final {
public:
    static DefaultAuthSchemeResolver make_default() {
        DefaultAuthSchemeResolver resolver;
        for (const char* id : SEALWRIGHT_ONLY) {
            // The id is always given, so the builder cannot fail.
            resolver.m_service_defaults.push_back(
                api::AuthSchemeOption::builder().scheme_id(api::AuthSchemeId(id)).build_or_fatal());
        }
        for (const OperationOverride& entry : Client::operation_overrides()) {
            auto& options = resolver.m_operation_overrides[entry.operation_name];
            for (const char* id : entry.scheme_ids) options.emplace_back(api::AuthSchemeId(id));
        }
        return resolver;
    }

    /** A fresh copy of the operation's list (matched byte for byte). */
    std::vector<api::AuthSchemeOption> resolve(std::string_view operation_name) const {
        if (auto it = m_operation_overrides.find(operation_name); it != m_operation_overrides.end()) return it->second;
        return m_service_defaults;
    }

    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("DefaultAuthSchemeResolver")
            .field("service_defaults", m_service_defaults)
            .field("operation_overrides", m_operation_overrides)
            .finish();
    }

private:
    DefaultAuthSchemeResolver() = default;
    std::vector<api::AuthSchemeOption> m_service_defaults;
    std::unordered_map<std::string_view, std::vector<api::AuthSchemeOption>> m_operation_overrides;
};

/** The text of parameters of another client or type. */
inline constexpr std::string_view AUTH_PARAMS_OF_WRONG_TYPE = "params of expected type was not present";

/** The client's table behind the auth-scheme option resolver interface. */
template <class Client>
class DowncastParams final : public api::AuthSchemeOptionResolver {
public:
    explicit DowncastParams(DefaultAuthSchemeResolver<Client> resolver) : m_resolver(std::move(resolver)) {}

    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_tuple("DowncastParams").field(m_resolver).finish();
    }

    /** Superseded by the form with configuration; nothing in the program calls it. */
    tl::expected<api::AuthSchemeIds, api::BoxError> resolve_auth_scheme_options(
        const api::AuthSchemeOptionResolverParams&) const override {
        qel_wrenfold_types::fatal::fatal(
            "not implemented: This method is deprecated, use `resolve_auth_scheme_options_v2` instead.");
    }

    /** Only the parameters decide: a configured scheme preference does not change the answer. */
    tl::expected<std::vector<api::AuthSchemeOption>, api::BoxError> resolve_auth_scheme_options_with_config(
        const api::AuthSchemeOptionResolverParams& params, const api::ConfigBag&,
        const api::RuntimeComponents&) const override {
        const auto* typed = params.get<Params<Client>>();
        if (typed == nullptr)
            return tl::unexpected(api::BoxError::from_message(std::string(AUTH_PARAMS_OF_WRONG_TYPE)));
        return m_resolver.resolve(typed->operation_name);
    }

private:
    DefaultAuthSchemeResolver<Client> m_resolver;
};

}  // namespace qel_sdk_tokenry::endpoint_lib::auth
