#pragma once

// The standard region lookup: the environment, then the shared profile files, then the
// instance-metadata service.

#include <optional>
#include <string>

#include "qel_config/imds/credentials.h"
#include "qel_config/meta/region.h"

namespace qel_config::default_provider::region {

class DefaultRegionChain final : public meta::region::ProvideRegion {
public:
    class Builder;
    static Builder builder();

    meta::region::FutureRegion region() const override { return m_chain.region(); }
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.debug_tuple("DefaultRegionChain").field(m_chain).finish();
    }

private:
    explicit DefaultRegionChain(meta::region::RegionProviderChain chain) : m_chain(std::move(chain)) {}
    meta::region::RegionProviderChain m_chain;
};

class DefaultRegionChain::Builder final {
public:
    /** The profile whose `region` is read (over QEL_PROFILE). */
    Builder& profile_name(std::string name) {
        m_profile.profile_name(std::move(name));
        return *this;
    }
    /** The configuration the providers read (the default one otherwise). */
    Builder& configure(const provider_config::ProviderConfig& config) {
        m_env = config.env();
        m_profile.configure(config);
        m_imds.configure = config;
        return *this;
    }
    DefaultRegionChain build() &&;

private:
    qel_runtime::env::Env m_env = qel_runtime::env::Env::real();
    meta::region::ProfileFileRegionProvider::Builder m_profile;
    imds::credentials::ImdsRegionProvider::Builder m_imds;
};

inline DefaultRegionChain::Builder DefaultRegionChain::builder() { return Builder(); }

}  // namespace qel_config::default_provider::region
