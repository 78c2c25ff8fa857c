/*
 * Resolves one configuration value from environment variables and from the selected profile, and
 * records where the value came from. Within each of the two sources, a service-specific key beats
 * the global one. A value from the environment beats any profile value. The scope, location and
 * source types format that origin for both display and debug output.
 */
#include "qel_runtime/env_config.h"

#include "qel_wrenfold_types/tracing.h"

namespace qel_runtime::env_config {
namespace {

constexpr std::string_view TARGET = "qel_runtime::env_config";

// Wraps text in backticks for the messages below.
std::string backticked(std::string_view text) { return "`" + std::string(text) + "`"; }

}  // namespace

// Display form, e.g. "service-specific (`my service`)" or "global".
fmt::FmtResult EnvConfigScope::display(fmt::Formatter& f) const {
    if (!service_id) return f.write_str("global");
    return f.write_str("service-specific (" + backticked(*service_id) + ")");
}

fmt::FmtResult EnvConfigScope::render(fmt::Formatter& f) const {
    if (!service_id) return f.write_str("Global");
    return f.debug_struct("Service").field("service_id", *service_id).finish();
}

fmt::FmtResult EnvConfigLocation::display(fmt::Formatter& f) const {
    if (!profile_name) return f.write_str("environment variable");
    return f.write_str("profile (" + backticked(*profile_name) + ")");
}

fmt::FmtResult EnvConfigLocation::render(fmt::Formatter& f) const {
    if (!profile_name) return f.write_str("Environment");
    return f.debug_struct("Profile").field("name", *profile_name).finish();
}

// Composes scope, location and key, e.g. "global environment variable key: `FOO`".
fmt::FmtResult EnvConfigSource::display(fmt::Formatter& f) const {
    return f.write_str(fmt::display_string(scope) + " " + fmt::display_string(location) + " key: " + backticked(key));
}

fmt::FmtResult EnvConfigSource::render(fmt::Formatter& f) const {
    return f.debug_struct("EnvConfigSource")
        .field("key", key)
        .field("location", location)
        .field("scope", scope)
        .finish();
}

std::string debug_resolved(const Resolved& resolved) {
    return "(" + fmt::debug_string(resolved.first) + ", " + fmt::debug_string(resolved.second) + ")";
}

// Service ids are ASCII words; only ASCII letters have a case mapping here.
std::string service_id_env_form(std::string_view service_id) {
    std::string out(service_id);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == ' ') c = '_';
    }
    return out;
}

// Example: "My Service" becomes "my-service", the form used inside a services section.
std::string service_id_profile_form(std::string_view service_id) {
    std::string out(service_id);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == ' ') c = '-';
    }
    return out;
}

// Returns none only when neither the environment nor the profile has a value. An environment
// variable that fails to read, for example because it is not UTF-8, counts as unset.
std::optional<Resolved> EnvConfigValue::load(const env::Env& env, const profile::EnvConfigSections* profiles) const {
    std::optional<Resolved> from_env;
    if (m_env) {
        const std::string& name = *m_env;
        std::optional<Resolved> service;
        if (m_service_id) {
            // Example: variable `FOO` with service id "my service" is looked up as
            // `FOO_MY_SERVICE`.
            const std::string service_name = name + "_" + service_id_env_form(*m_service_id);
            if (auto value = env.get(service_name)) {
                service = Resolved{std::move(*value), EnvConfigSource{service_name, {}, {*m_service_id}}};
            }
        }
        std::optional<Resolved> global;
        if (auto value = env.get(name)) global = Resolved{std::move(*value), EnvConfigSource{name, {}, {}}};
        if (service) {
            QEL_TRACE(TARGET, "(service env) " + name + " = " + debug_resolved(*service));
            from_env = std::move(service);
        } else if (global) {
            QEL_TRACE(TARGET, "(global env) " + name + " = " + debug_resolved(*global));
            from_env = std::move(global);
        } else {
            QEL_TRACE(TARGET, "(env) no value set for " + name);
        }
    }

    std::optional<Resolved> from_profile;
    if (profiles != nullptr && m_profile) {
        const std::string& key = *m_profile;
        const std::string& selected = profiles->selected_profile();
        std::optional<Resolved> service;
        if (m_service_id) {
            // The selected profile's `services` property names the services section. Without it,
            // service-specific profile values are not looked for.
            if (const auto services = profiles->get("services")) {
                const profile::PropertiesKey lookup{"services", std::string(*services),
                                                    service_id_profile_form(*m_service_id), key};
                if (const auto value = profiles->other_sections().get(lookup)) {
                    // The source records the selected profile's name, not the services section
                    // where the value was found.
                    service = Resolved{std::string(*value), EnvConfigSource{key, {selected}, {*m_service_id}}};
                }
            }
        }
        std::optional<Resolved> global;
        if (const auto value = profiles->get(key)) {
            global = Resolved{std::string(*value), EnvConfigSource{key, {selected}, {}}};
        }
        if (service) {
            QEL_TRACE(TARGET, "(service profile) " + key + " = " + debug_resolved(*service));
            from_profile = std::move(service);
        } else if (global) {
            QEL_TRACE(TARGET, "(global profile) " + key + " = " + debug_resolved(*global));
            from_profile = std::move(global);
        } else {
            QEL_TRACE(TARGET, "(service profile) no value set for " + key);
        }
    }
    // The environment wins outright, so even a global environment variable beats a
    // service-specific profile value.
    return from_env ? std::move(from_env) : std::move(from_profile);
}

}  // namespace qel_runtime::env_config
