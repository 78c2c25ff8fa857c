#pragma once

// The named credential sources a profile's `credential_source` may select, matched without regard
// to ASCII letter case.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qel_credential_types/credentials.h"

namespace qel_config::named_provider_factory {

using qel_credential_types::SharedCredentialsProvider;

class NamedProviderFactory final {
public:
    NamedProviderFactory() = default;
    /** Every name stored lower-cased; of two names that differ only in case, one survives. */
    explicit NamedProviderFactory(std::map<std::string, SharedCredentialsProvider> providers);

    /** The provider registered under the name's lower-cased form, if any. */
    std::optional<SharedCredentialsProvider> provider(std::string_view name) const;

    /** "NamedProviderFactory { providers: {..} }" */
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;

private:
    std::unordered_map<std::string, SharedCredentialsProvider> m_providers;
};

}  // namespace qel_config::named_provider_factory
