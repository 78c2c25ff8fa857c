/*
 * Looks up credential providers by name without regard to ASCII case, lowering each name at
 * construction and at lookup. When two names lower to the same key, the source map's sorted order
 * decides: uppercase letters sort first, so for ENV and env the provider under env is kept.
 */
#include "qel_config/named_provider_factory.h"

#include "qel_runtime/profile/parse.h"

namespace qel_config::named_provider_factory {

namespace fmt = qel_wrenfold_types::fmt;
using qel_runtime::profile::parse::ascii_lower;

NamedProviderFactory::NamedProviderFactory(std::map<std::string, SharedCredentialsProvider> providers) {
    m_providers.reserve(providers.size());
    for (auto& [name, provider] : providers) m_providers.insert_or_assign(ascii_lower(name), std::move(provider));
}

std::optional<SharedCredentialsProvider> NamedProviderFactory::provider(std::string_view name) const {
    const auto it = m_providers.find(ascii_lower(name));
    if (it == m_providers.end()) return std::nullopt;
    return it->second;
}

fmt::FmtResult NamedProviderFactory::render(fmt::Formatter& f) const {
    return f.debug_struct("NamedProviderFactory").field("providers", m_providers).finish();
}

}  // namespace qel_config::named_provider_factory
