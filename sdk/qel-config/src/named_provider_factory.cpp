#include "qel_config/named_provider_factory.h"

namespace qel_config::named_provider_factory {

namespace fmt = qel_wrenfold_types::fmt;

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

NamedProviderFactory::NamedProviderFactory(std::map<std::string, SharedCredentialsProvider> providers) {
    m_providers.reserve(providers.size());
    for (auto& [name, provider] : providers) m_providers.insert_or_assign(lower_ascii(name), std::move(provider));
}

std::optional<SharedCredentialsProvider> NamedProviderFactory::provider(std::string_view name) const {
    const auto it = m_providers.find(lower_ascii(name));
    if (it == m_providers.end()) return std::nullopt;
    return it->second;
}

fmt::FmtResult NamedProviderFactory::render(fmt::Formatter& f) const {
    return f.debug_struct("NamedProviderFactory").field("providers", m_providers).finish();
}

}  // namespace qel_config::named_provider_factory
