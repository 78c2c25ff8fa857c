/*
 * Supplies a region from an ordered chain of providers, from environment variables, or from the
 * profile file. RegionProviderChain asks each provider in turn inside a debug span and returns the
 * first region found, or none when all decline; there is no error path. The environment provider
 * answers at once. The profile provider loads the profile set when asked and follows
 * source_profile links from the selected profile.
 */
#include "qel_config/meta/region.h"

#include <algorithm>

#include "qel_wrenfold_async/instrument.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::meta::region {

namespace fmt = qel_wrenfold_types::fmt;
namespace tracing = qel_wrenfold_types::tracing;
using qel_wrenfold_async::Task;

namespace {
constexpr std::string_view TARGET = "qel_config::meta::region";
}  // namespace

RegionProviderChain RegionProviderChain::first_try(std::shared_ptr<const ProvideRegion> provider) {
    RegionProviderChain chain;
    chain.m_providers.push_back(std::move(provider));
    return chain;
}

RegionProviderChain RegionProviderChain::or_else(std::shared_ptr<const ProvideRegion> provider) && {
    // Rvalue-qualified like first_try; providers are tried in the order added.
    m_providers.push_back(std::move(provider));
    return std::move(*this);
}

namespace {

Task<std::optional<Region>> ask(std::shared_ptr<const ProvideRegion> provider) {
    FutureRegion pending = provider->region();
    std::optional<Region> region = co_await pending.get();
    co_return region;
}

}  // namespace

FutureRegion RegionProviderChain::region() const {
    // The providers are copied into the coroutine, so the chain may be released while the request
    // is pending.
    auto run = [](std::vector<std::shared_ptr<const ProvideRegion>> providers) -> Task<std::optional<Region>> {
        for (const auto& provider : providers) {
            auto span = QEL_DEBUG_SPAN(TARGET, "region_provider_chain", tracing::debug("provider", *provider));
            auto asking = ask(provider);
            // Plain instrument suffices here because an optional region can start empty.
            std::optional<Region> region = co_await qel_wrenfold_async::instrument(std::move(asking), std::move(span));
            if (region) co_return region;
        }
        co_return std::nullopt;
    };
    return FutureRegion::later(run(m_providers));
}

fmt::FmtResult RegionProviderChain::render(fmt::Formatter& f) const {
    return f.debug_struct("RegionProviderChain")
        .field_with("providers",
                    [&](fmt::Formatter& g) {
                        auto list = g.debug_list();
                        for (const auto& p : m_providers)
                            list.entry_with([&](fmt::Formatter& h) { return p->render(h); });
                        return list.finish();
                    })
        .finish();
}

FutureRegion EnvironmentVariableRegionProvider::region() const {
    // QEL_REGION is checked first, so it wins when both variables are set.
    for (const std::string_view name : {"QEL_REGION", "QEL_DEFAULT_REGION"}) {
        if (auto value = m_env.get(name))
            return FutureRegion::ready(Region{qel_types::CowStr::owned(std::move(*value))});
    }
    return FutureRegion::ready(std::nullopt);
}

fmt::FmtResult EnvironmentVariableRegionProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("EnvironmentVariableRegionProvider").field("env", m_env).finish();
}

ProfileFileRegionProvider ProfileFileRegionProvider::Builder::build() && {
    provider_config::ProviderConfig config =
        m_config ? std::move(*m_config) : provider_config::ProviderConfig::default_config();
    // Only the profile name is applied; the profile-files argument is left empty.
    return ProfileFileRegionProvider(std::move(config).with_profile_config(std::nullopt, std::move(m_profile_name)));
}

FutureRegion ProfileFileRegionProvider::region() const {
    auto run = [](provider_config::ProviderConfig config) -> Task<std::optional<Region>> {
        auto loading = config.profile_set();
        const auto set = co_await std::move(loading);
        // A profile set that failed to load yields no region rather than an error.
        if (!set->has_value()) co_return std::nullopt;
        const auto& profiles = **set;
        if (profiles.profiles().empty()) co_return std::nullopt;
        std::string_view name = profiles.selected_profile();
        // Holds the names already seen along the source_profile path; a repeat means a cycle. For
        // example, A sourcing B and B sourcing A ends with no region.
        std::vector<std::string_view> visited;
        for (;;) {
            const auto* profile = profiles.get_profile(name);
            if (profile == nullptr) co_return std::nullopt;
            if (std::find(visited.begin(), visited.end(), name) != visited.end()) co_return std::nullopt;
            visited.push_back(name);
            // The first profile on the path with a region wins. If A has source_profile B and B
            // has region r, the answer is r, unless A itself sets region.
            if (const auto region = profile->get("region")) {
                co_return Region{qel_types::CowStr::owned(std::string(*region))};
            }
            const auto source = profile->get("source_profile");
            // A profile without source_profile, or one naming itself, ends the search with no
            // region.
            if (!source || *source == name) co_return std::nullopt;
            name = *source;
        }
    };
    return FutureRegion::later(run(m_config));
}

fmt::FmtResult ProfileFileRegionProvider::render(fmt::Formatter& f) const {
    return f.debug_struct("ProfileFileRegionProvider").field("provider_config", m_config).finish();
}

}  // namespace qel_config::meta::region
