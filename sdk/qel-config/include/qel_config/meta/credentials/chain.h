#pragma once

// An ordered list of named credentials providers asked one after the other: the first credentials
// win, a provider with nothing to offer (CredentialsNotLoaded) passes the turn, any other failure
// ends the search.

#include <string>
#include <vector>

#include "qel_credential_types/credentials.h"

namespace qel_config::meta::credentials::chain {

using qel_credential_types::CredentialsError;
using qel_credential_types::SharedCredentialsProvider;

/** One provider that passed the turn, and why. */
struct ProviderAttempt {
    std::string name;
    CredentialsError error;

    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const;
};

/** Every provider of a run that found nothing, in trial order; the source of the final error. */
class ProviderChainError final : public qel_wrenfold_types::error::Error {
public:
    explicit ProviderChainError(std::vector<ProviderAttempt> attempts) : m_attempts(std::move(attempts)) {}

    const std::vector<ProviderAttempt>& attempts() const noexcept { return m_attempts; }

    /** "no credentials found in chain. Attempted:" and one indented line per provider with its
     *  error and every cause; "no providers were configured in the chain" when there were none. */
    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    std::vector<ProviderAttempt> m_attempts;
};

class CredentialsProviderChain final : public qel_credential_types::CredentialsProvider {
public:
    /** A chain of one provider. */
    static CredentialsProviderChain first_provider(std::string name, SharedCredentialsProvider provider);
    /** The chain with one more provider at its end. */
    CredentialsProviderChain next_provider(std::string name, SharedCredentialsProvider provider) &&;

    qel_credential_types::ProvideCredentials provide_credentials() const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    struct Entry {
        std::string name;
        SharedCredentialsProvider provider;
    };
    CredentialsProviderChain() = default;
    std::vector<Entry> m_entries;
};

}  // namespace qel_config::meta::credentials::chain
