/*
 * Reads named variables either from the process environment (`real`) or from a fixed map
 * (`from_map`). `get` returns the value, or `NotPresent` when the name is missing, or `NotUnicode`
 * when the value is not valid UTF-8. `render` shows only which of the two sources is used.
 */
#include "qel_runtime/env.h"

#include <cstdlib>

#include "qel_wrenfold_types/utf8.h"

namespace qel_runtime::env {

Env Env::real() { return Env(nullptr); }

Env Env::from_map(std::map<std::string, std::string> values) {
    // The map is held through a shared pointer to const, so copies of an `Env` share one
    // unchangeable map.
    return Env(std::make_shared<const std::map<std::string, std::string>>(std::move(values)));
}

tl::expected<std::string, EnvError> Env::get(std::string_view name) const {
    std::string value;
    if (m_fixed) {
        const auto it = m_fixed->find(std::string(name));
        if (it == m_fixed->end()) return tl::unexpected(EnvError::NotPresent);
        value = it->second;
    } else {
        const char* raw = std::getenv(std::string(name).c_str());
        if (raw == nullptr) return tl::unexpected(EnvError::NotPresent);
        value = raw;
    }
    // The UTF-8 check applies to both sources, so a fixed-map value with invalid bytes is also
    // refused.
    if (!qel_wrenfold_types::utf8::is_valid(value)) return tl::unexpected(EnvError::NotUnicode);
    return value;
}

qel_wrenfold_types::fmt::FmtResult Env::render(qel_wrenfold_types::fmt::Formatter& f) const {
    // Only the kind of source: values may be secrets.
    return f.debug_struct("Env").field_with("source", [&](auto& ff) {
        return ff.write_str(m_fixed ? "Fixed" : "Real");
    }).finish();
}

}  // namespace qel_runtime::env
