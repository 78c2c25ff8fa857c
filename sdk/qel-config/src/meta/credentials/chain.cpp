/*
 * Tries a named, ordered list of credential providers and returns the first credentials any of
 * them yields. Entries are added with first_provider and then next_provider, and that order is the
 * order of attempts. A provider that reports NotLoaded is recorded and the next one is tried; any
 * other error ends the run and is returned as is. If every provider declines, the recorded
 * attempts become a ProviderChainError inside a NotLoaded error.
 */
#include "qel_config/meta/credentials/chain.h"

#include <utility>

#include "../../instrument_any.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::meta::credentials::chain {

namespace fmt = qel_wrenfold_types::fmt;
namespace tracing = qel_wrenfold_types::tracing;
using qel_credential_types::Credentials;
using qel_credential_types::ProvideCredentials;
using qel_wrenfold_async::Task;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::error::ErrorChainDisplay;

namespace {
constexpr std::string_view TARGET = "qel_config::meta::credentials::chain";
using Result = tl::expected<Credentials, CredentialsError>;
}  // namespace

fmt::FmtResult ProviderAttempt::render(fmt::Formatter& f) const {
    return f.debug_struct("ProviderAttempt").field("name", name).field("error", error).finish();
}

fmt::FmtResult ProviderChainError::display(fmt::Formatter& f) const {
    // Each attempt prints on its own line as its name, its error and then every cause, each after
    // a colon. For example, two declined providers A and B give a header line followed by lines
    // beginning A: and B:.
    if (m_attempts.empty()) return f.write_str("no providers were configured in the chain");
    QEL_FMT_TRY(f.write_str("no credentials found in chain. Attempted:"));
    for (const auto& attempt : m_attempts) {
        QEL_FMT_TRY(f.write_str("\n  "));
        QEL_FMT_TRY(f.write_str(attempt.name));
        QEL_FMT_TRY(f.write_str(": "));
        QEL_FMT_TRY(attempt.error.display(f));
        for (const auto* cause = attempt.error.source(); cause != nullptr; cause = cause->source()) {
            QEL_FMT_TRY(f.write_str(": "));
            QEL_FMT_TRY(cause->display(f));
        }
    }
    return {};
}

fmt::FmtResult ProviderChainError::render(fmt::Formatter& f) const {
    return f.debug_struct("ProviderChainError").field("attempts", m_attempts).finish();
}

CredentialsProviderChain CredentialsProviderChain::first_provider(std::string name,
                                                                  SharedCredentialsProvider provider) {
    CredentialsProviderChain chain;
    chain.m_entries.push_back(Entry{std::move(name), std::move(provider)});
    return chain;
}

CredentialsProviderChain CredentialsProviderChain::next_provider(std::string name,
                                                                 SharedCredentialsProvider provider) && {
    // Rvalue-qualified so calls chain on a temporary; the entry list is moved into the returned
    // chain.
    m_entries.push_back(Entry{std::move(name), std::move(provider)});
    return std::move(*this);
}

namespace {

Task<Result> ask(SharedCredentialsProvider provider) {
    // The provider is taken by value, so it stays alive while its pending result is awaited.
    ProvideCredentials pending = provider.provide_credentials();
    Result result = co_await pending.get();
    co_return result;
}

}  // namespace

ProvideCredentials CredentialsProviderChain::provide_credentials() const {
    // The run owns copies of the entries: the chain may be released while a request is pending.
    auto run = [](std::vector<Entry> entries) -> Task<Result> {
        std::vector<ProviderAttempt> attempts;
        // At most one attempt is recorded per entry, so the reserve avoids regrowth.
        attempts.reserve(entries.size());
        for (const Entry& entry : entries) {
            auto span = QEL_DEBUG_SPAN(TARGET, "credentials_provider_chain", tracing::text("provider", entry.name));
            auto asking = ask(entry.provider);
            // The span names the provider being asked, so each provider's work is traced
            // separately.
            Result result = co_await detail::instrument_any(std::move(asking), std::move(span));
            if (result) {
                QEL_DEBUG(TARGET, "loaded credentials", tracing::text("provider", entry.name));
                co_return result;
            }
            // Only NotLoaded lets the chain move on; after any other failure, no later provider is
            // asked.
            if (result.error().kind() != CredentialsError::Kind::NotLoaded) {
                QEL_WARN(TARGET, "provider failed to provide credentials", tracing::text("provider", entry.name),
                         tracing::text("error", ErrorChainDisplay(result.error()).to_string()));
                co_return result;
            }
            QEL_DEBUG(TARGET, "provider in chain did not provide credentials", tracing::text("provider", entry.name),
                      tracing::text("context", ErrorChainDisplay(result.error()).to_string()));
            // The name is copied because the entry is still owned by the run's vector.
            attempts.push_back(ProviderAttempt{entry.name, std::move(result.error())});
        }
        // With no entries the attempts list is empty, and the error displays as no providers
        // configured.
        co_return tl::unexpected(CredentialsError::not_loaded(BoxError(ProviderChainError(std::move(attempts)))));
    };
    return ProvideCredentials::later(run(m_entries));
}

fmt::FmtResult CredentialsProviderChain::render(fmt::Formatter& f) const {
    // The debug form lists each entry as an unnamed tuple of name and provider.
    return f.debug_struct("CredentialsProviderChain")
        .field_with("providers",
                    [&](fmt::Formatter& g) -> fmt::FmtResult {
                        auto list = g.debug_list();
                        for (const auto& entry : m_entries) {
                            list.entry_with([&](fmt::Formatter& h) {
                                return h.debug_tuple("").field(entry.name).field(entry.provider).finish();
                            });
                        }
                        return list.finish();
                    })
        .finish();
}

}  // namespace qel_config::meta::credentials::chain
