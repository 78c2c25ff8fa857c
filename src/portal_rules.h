#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "utils/url.h"

// The gate every portal address passes before it comes near the command bridge or the main window.
namespace varnhold::commands {

/** What the commands answer for any address they refuse. */
inline constexpr std::string_view INVALID_URL_MESSAGE = "Invalid Varnhold URL";

/** `validDomains` of the settings: absent (built-in rules) or the administrator's list. */
using ValidDomains = std::optional<std::vector<std::string>>;

/** Proves a domain answers; nothing on success, else the refusal message. */
using ReachabilityCheck = std::function<tl::expected<void, std::string>(std::string_view domain)>;

/**
 * Decides whether `url` names an acceptable portal or one of the application's own pages: yields
 * the URL's domain, or the message of the first rule that fails. Blocks for the reachability
 * check (at most a few seconds) unless an earlier rule decides.
 */
tl::expected<std::string, std::string> validate_portal_url(const utils::Url& url, const ValidDomains& valid_domains);
/** As above with the reachability check supplied (tests use a fake one). */
tl::expected<std::string, std::string> validate_portal_url(const utils::Url& url, const ValidDomains& valid_domains,
                                                           const ReachabilityCheck& check_reachable);

/** The built-in test of trusted portal hosts, used when the settings list no domains. */
bool is_trusted_domain(std::string_view domain);

/** Time allowed for resolving a portal's name and opening a TCP connection to it. */
inline constexpr std::chrono::milliseconds REACHABILITY_TIME_LIMIT{5000};

/**
 * Checks that the system's CA certificates load and that a TCP connection to port 443 of `domain`
 * opens (closed at once, nothing sent); nothing on success, else the refusal message.
 */
tl::expected<void, std::string> check_domain_reachable(std::string_view domain);
/** As above for any host and port and time limit; the public form uses port 443. */
tl::expected<void, std::string> check_domain_reachable(std::string_view host, std::uint16_t port,
                                                       std::chrono::milliseconds time_limit);

/** Logs why a portal address was refused, with the address stripped of user name, password and query values. */
void log_refused_address(const utils::Url& url, std::string_view reason);

/**
 * Body of the `is_url_trusted` command: nothing when the address is acceptable, else
 * INVALID_URL_MESSAGE. The caller reads `valid_domains` under the configuration lock, taken
 * without waiting, and holds it while this runs.
 */
tl::expected<void, std::string> is_url_trusted(std::string_view url, const ValidDomains& valid_domains);
tl::expected<void, std::string> is_url_trusted(std::string_view url, const ValidDomains& valid_domains,
                                               const ReachabilityCheck& check_reachable);

/**
 * Reachability answers kept per domain for a while, so that a window that asks on every navigation
 * does not wait on the network again. `fresh` always asks the network and keeps the answer (the
 * commands use it, so the guard later finds their answers); `remembered` asks only when it has no
 * answer younger than `keep_for`. `now` is the clock (tests fake it).
 */
class ReachabilityMemory final {
public:
    ReachabilityMemory(ReachabilityCheck check, std::chrono::seconds keep_for,
                       std::function<std::chrono::steady_clock::time_point()> now = {});
    tl::expected<void, std::string> fresh(std::string_view domain);
    tl::expected<void, std::string> remembered(std::string_view domain);

private:
    struct Answer {
        std::chrono::steady_clock::time_point at;
        tl::expected<void, std::string> outcome;
    };
    ReachabilityCheck m_check;
    std::chrono::seconds m_keep_for;
    std::function<std::chrono::steady_clock::time_point()> m_now;
    std::mutex m_mutex;
    std::map<std::string, Answer, std::less<>> m_answers;
};

/** True for names under the special-use TLD "invalid" (RFC 6761 §6.4), which never resolve. */
bool is_reserved_invalid_name(std::string_view host);

}  // namespace varnhold::commands
