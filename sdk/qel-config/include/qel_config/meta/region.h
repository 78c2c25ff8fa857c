#pragma once

// Region providers: the interface, a chain that answers the first region any provider finds, the
// environment provider (QEL_REGION, else QEL_DEFAULT_REGION) and the profile-file provider.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel_config/provider_config.h"
#include "qel_runtime/env.h"
#include "qel_types/sdk_config.h"
#include "qel_wrenfold_runtime_api/client/identity.h"

namespace qel_config::meta::region {

using qel_types::Region;
/** A region now or later; never an error. */
using FutureRegion = qel_wrenfold_runtime_api::client::NowOrLater<std::optional<Region>>;

class ProvideRegion {
public:
    virtual ~ProvideRegion() = default;
    virtual FutureRegion region() const = 0;
    virtual qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const = 0;
};

class RegionProviderChain final : public ProvideRegion {
public:
    static RegionProviderChain first_try(std::shared_ptr<const ProvideRegion> provider);
    RegionProviderChain or_else(std::shared_ptr<const ProvideRegion> provider) &&;

    /** The first region found, asking the providers one at a time in order. */
    FutureRegion region() const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    RegionProviderChain() = default;
    std::vector<std::shared_ptr<const ProvideRegion>> m_providers;
};

class EnvironmentVariableRegionProvider final : public ProvideRegion {
public:
    EnvironmentVariableRegionProvider() : m_env(qel_runtime::env::Env::real()) {}
    explicit EnvironmentVariableRegionProvider(qel_runtime::env::Env env) : m_env(std::move(env)) {}

    /** Ready at once; an empty value is an (empty) region, a value that is not text counts as unset. */
    FutureRegion region() const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    qel_runtime::env::Env m_env;
};

/** The `region` of the selected profile, or of the profile its `source_profile` names, and so on. */
class ProfileFileRegionProvider final : public ProvideRegion {
public:
    class Builder;
    static Builder builder();
    explicit ProfileFileRegionProvider(provider_config::ProviderConfig config) : m_config(std::move(config)) {}

    /** No region for every problem: unloadable files, a missing profile, a loop. */
    FutureRegion region() const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    provider_config::ProviderConfig m_config;
};

class ProfileFileRegionProvider::Builder final {
public:
    Builder& profile_name(std::string name) {
        m_profile_name = std::move(name);
        return *this;
    }
    /** The configuration to start from (the default one otherwise). */
    Builder& configure(const provider_config::ProviderConfig& config) {
        m_config = config;
        return *this;
    }
    ProfileFileRegionProvider build() &&;

private:
    std::optional<provider_config::ProviderConfig> m_config;
    std::optional<std::string> m_profile_name;
};

inline ProfileFileRegionProvider::Builder ProfileFileRegionProvider::builder() { return Builder(); }

}  // namespace qel_config::meta::region
