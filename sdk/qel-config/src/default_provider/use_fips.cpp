/*
 * Resolves the FIPS and dual-stack endpoint flags, each from an environment variable or a profile
 * key. Both public functions load the profile set asynchronously and pass it, with the
 * environment, to one lookup. A value equal to "true" or "false", ignoring ASCII case, becomes the
 * flag. Any other value is logged as a warning and treated as unset, so a bad setting never fails
 * the caller.
 */
#include "qel_config/default_provider/use_fips.h"

#include <string>

#include "qel_runtime/env_config.h"
#include "qel_wrenfold_types/tracing.h"
#include "../text_rules.h"

namespace qel_config::default_provider {

namespace fmt = qel_wrenfold_types::fmt;
namespace tracing = qel_wrenfold_types::tracing;
using qel_wrenfold_async::Task;

namespace {

// "VALUE is not a valid boolean. source: ORIGIN"
class InvalidBooleanSetting final : public qel_wrenfold_types::error::Error {
public:
    InvalidBooleanSetting(std::string value, std::string property_source)
        : m_value(std::move(value)), m_property_source(std::move(property_source)) {}
    fmt::FmtResult display(fmt::Formatter& f) const override {
        return f.write_str(m_value + " is not a valid boolean. source: " + m_property_source);
    }
    // The debug form nests the bad value in an InvalidBooleanValue entry under err, while display
    // gives only the one-line sentence.
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("EnvConfigError")
            .field("property_source", m_property_source)
            .field_with("err",
                        [&](fmt::Formatter& g) {
                            return g.debug_struct("InvalidBooleanValue").field("value", m_value).finish();
                        })
            .finish();
    }

private:
    std::string m_value;
    std::string m_property_source;
};

// set may be null when no profile sections were loaded. Example: "TRUE" gives true, "False" gives
// false, "yes" logs a warning and gives nullopt, and an unset variable and key give nullopt with
// no warning.
std::optional<bool> resolve_flag(const qel_runtime::env::Env& env, const qel_runtime::profile::EnvConfigSections* set,
                                 std::string_view variable, std::string_view key) {
    qel_runtime::env_config::EnvConfigValue lookup;
    lookup.env(std::string(variable)).profile(std::string(key));
    const auto found = lookup.load(env, set);
    if (!found) return std::nullopt;
    if (text_rules::ascii_iequals(found->first, "true")) return true;
    if (text_rules::ascii_iequals(found->first, "false")) return false;
    // found->second is where the value came from; its display form follows "source:" in the
    // message.
    const InvalidBooleanSetting error(found->first, fmt::display_string(found->second));
    const std::string text = qel_wrenfold_types::error::ErrorChainDisplay(error).to_string();
    // The log target is chosen by comparing the variable name, so any variable other than the FIPS
    // one is reported under the dual-stack target.
    if (variable == "QEL_USE_FIPS_ENDPOINT") {
        QEL_WARN("qel_config::default_provider::use_fips", "invalid value for FIPS setting",
                 tracing::text("err", text));
    } else {
        QEL_WARN("qel_config::default_provider::use_dual_stack", "invalid value for dual-stack setting",
                 tracing::text("err", text));
    }
    return std::nullopt;
}

Task<std::optional<bool>> resolve(provider_config::ProviderConfig config, std::string_view variable,
                                  std::string_view key) {
    auto loading = config.profile_set();
    const auto set = co_await std::move(loading);
    // When the loaded profile set holds no sections, a null pointer is passed in their place.
    const qel_runtime::profile::EnvConfigSections* sections = set->has_value() ? &**set : nullptr;
    co_return resolve_flag(config.env(), sections, variable, key);
}

}  // namespace

Task<std::optional<bool>> resolve_use_fips(provider_config::ProviderConfig config) {
    // The name arguments are string literals, so the string_views that the coroutine keeps stay
    // valid for its whole run.
    return resolve(std::move(config), "QEL_USE_FIPS_ENDPOINT", "use_fips_endpoint");
}

Task<std::optional<bool>> resolve_use_dual_stack(provider_config::ProviderConfig config) {
    return resolve(std::move(config), "QEL_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint");
}

}  // namespace qel_config::default_provider
