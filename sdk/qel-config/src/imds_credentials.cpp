#include "qel_config/imds/credentials.h"

#include <cstdio>
#include <random>
#include <string>

#include "qel_wrenfold_types/tracing.h"

namespace qel_config::imds::credentials {

namespace {
constexpr const char* TARGET = "qel_config::imds::credentials";
}

SystemTime extend_stale_expiry(SystemTime expiration, SystemTime now) {
    if (now < expiration) return expiration;
    const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // Fast and not cryptographic: the extension only spreads refreshes out.
    std::mt19937_64 generator(static_cast<std::uint64_t>(whole_seconds));
    std::uniform_int_distribution<int> extra(0, 300);
    const int extension = 600 + extra(generator);
    char minutes[32];
    std::snprintf(minutes, sizeof minutes, "%.2f", extension / 60.0);
    QEL_WARN(TARGET,
             std::string("Attempting credential expiration extension due to a credential service availability issue. A "
                         "refresh of these credentials will be attempted again within the next ") +
                 minutes + " minutes.");
    return now + std::chrono::seconds(extension);
}

bool is_safe_role_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '=' || c == ',' || c == '.' || c == '@' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool may_serve_earlier(std::optional<SystemTime> earlier_expiry, SystemTime now, bool disabled) noexcept {
    return !disabled && earlier_expiry && now < *earlier_expiry;
}

}  // namespace qel_config::imds::credentials
