#pragma once

// Resolving one SDK setting from a service-specific or global environment variable, a services
// section of the config file, or a key of the selected profile, together with where it came from.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qel_runtime/env.h"
#include "qel_runtime/profile/section.h"

namespace qel_runtime::env_config {

namespace fmt = qel_wrenfold_types::fmt;

struct EnvConfigScope {
    /** Absent: global; present: the service id as the caller passed it. */
    std::optional<std::string> service_id;

    /** "global" or "service-specific (`ID`)" */
    fmt::FmtResult display(fmt::Formatter& f) const;
    fmt::FmtResult render(fmt::Formatter& f) const;
    friend bool operator==(const EnvConfigScope&, const EnvConfigScope&) = default;
};

struct EnvConfigLocation {
    /** Absent: the environment; present: the name of the selected profile. */
    std::optional<std::string> profile_name;

    /** "environment variable" or "profile (`NAME`)" */
    fmt::FmtResult display(fmt::Formatter& f) const;
    fmt::FmtResult render(fmt::Formatter& f) const;
    friend bool operator==(const EnvConfigLocation&, const EnvConfigLocation&) = default;
};

struct EnvConfigSource {
    std::string key;
    EnvConfigLocation location;
    EnvConfigScope scope;

    /** SCOPE + " " + LOCATION + " key: `KEY`" */
    fmt::FmtResult display(fmt::Formatter& f) const;
    fmt::FmtResult render(fmt::Formatter& f) const;
    friend bool operator==(const EnvConfigSource&, const EnvConfigSource&) = default;
};

using Resolved = std::pair<std::string, EnvConfigSource>;

/** `("VALUE", EnvConfigSource { ... })` */
std::string debug_resolved(const Resolved& resolved);

class EnvConfigValue final {
public:
    EnvConfigValue() = default;

    EnvConfigValue& env(std::string name) {
        m_env = std::move(name);
        return *this;
    }
    EnvConfigValue& profile(std::string key) {
        m_profile = std::move(key);
        return *this;
    }
    EnvConfigValue& service_id(std::string id) {
        m_service_id = std::move(id);
        return *this;
    }

    /** Any environment value wins over any profile value; within each, service-specific over global. */
    std::optional<Resolved> load(const env::Env& env, const profile::EnvConfigSections* profiles) const;

private:
    std::optional<std::string> m_env;
    std::optional<std::string> m_profile;
    std::optional<std::string> m_service_id;
};

/** Upper case, spaces as "_" (the service-specific variable's suffix). */
std::string service_id_env_form(std::string_view service_id);
/** Lower case, spaces as "-" (the property name in a services section). */
std::string service_id_profile_form(std::string_view service_id);

}  // namespace qel_runtime::env_config
