/*
 * Decides whether a portal address is acceptable. validate_portal_url applies its rules to a
 * parsed URL in a fixed order: syntax first, then a reachability check, then either the
 * administrator's allowed-domain list or the built-in trusted-host test. is_url_trusted wraps it
 * for raw text; it logs the specific reason, but its caller gets INVALID_URL_MESSAGE on both
 * failure paths. check_domain_reachable requires a non-empty system CA bundle before it tries a
 * TCP connection. ReachabilityMemory keeps outcomes per domain under one mutex, stamped by an
 * injectable clock.
 */
#include "portal_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "app_config.h"
#include "logging.h"
#include "protocol/mod.h"
#include "utils/net.h"
#include "utils/text.h"

namespace varnhold::commands {

namespace {

constexpr std::string_view IP_NOT_ALLOWED = "IP addresses not allowed";
constexpr std::string_view MISSING_DOMAIN = "Missing domain";
constexpr std::string_view ONLY_HTTPS = "Only HTTPS allowed for remote domains";
constexpr std::string_view NO_CUSTOM_PORTS = "Custom ports not allowed for remote domains";
constexpr std::string_view NOT_FULLY_QUALIFIED = "Domain must be fully qualified";
constexpr std::string_view BAD_DOMAIN_CHARACTERS = "Invalid domain characters";
constexpr std::string_view BAD_DOMAIN_FORMAT = "Invalid domain format";
constexpr std::string_view BAD_FRAGMENT_CHARACTERS = "Invalid characters in URL fragment";
constexpr std::string_view FRAGMENT_TOO_LONG = "URL fragment too long";
constexpr std::string_view CA_LOAD_FAILED = "Failed to load system CA certificates";
constexpr std::string_view NO_CA_CERTIFICATES = "No system CA certificates found";
constexpr std::string_view CONNECT_FAILED = "Failed to connect to domain";
constexpr std::string_view NOT_IN_ALLOWED_LIST = "Domain not in allowed list";
constexpr std::string_view NOT_ALLOWED = "Domain not allowed";

// Checked after the character rule: a 100-byte fragment passes and a 101-byte one is refused.
constexpr size_t MAX_FRAGMENT_BYTES = 100;

tl::unexpected<std::string> refuse(std::string_view message) { return tl::unexpected(std::string(message)); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool looks_like_ip(std::string_view host) {
    if (host.starts_with('[')) return true;
    const bool digits_and_dots =
        std::all_of(host.begin(), host.end(), [](char c) { return is_ascii_digit(c) || c == '.'; });
    return digits_and_dots && std::count(host.begin(), host.end(), '.') == 3;
}

// Strictly below the parent, never equal to it. For "a.example.com" and "example.com", 13 > 12 and
// index 13-11-1=1 holds '.', so it is true. ".example.com" (12 characters) fails the size test.
bool ends_with_subdomain_of(std::string_view domain, std::string_view parent) {
    return domain.size() > parent.size() + 1 && domain.ends_with(parent) &&
           domain[domain.size() - parent.size() - 1] == '.';
}

// An allowed-domain entry admits itself and every host below it, and nothing that merely ends
// with the same letters: "example.com" admits "a.example.com" but never "badexample.com".
// A leading "." on the entry changes nothing; an empty entry admits nothing.
bool matches_allowed_entry(std::string_view domain, std::string_view entry) {
    // Only one leading dot is removed.
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) return false;
    return domain == entry || ends_with_subdomain_of(domain, entry);
}

// Counts the trusted roots the way the platform's loader finds them: SSL_CERT_FILE when set, else
// the library's default bundle, else the Debian bundle path.
tl::expected<size_t, std::string> count_system_ca_certificates() {
    std::string path;
    // A set variable is used as it stands, even if it names a missing file; BIO_new_file then
    // fails and the result is CA_LOAD_FAILED.
    if (const char* file = std::getenv(X509_get_default_cert_file_env())) {
        path = file;
    } else {
        path = X509_get_default_cert_file();
        struct stat st {};
        // Only the library default is probed with stat; when it does not exist the configured
        // bundle path replaces it.
        if (::stat(path.c_str(), &st) != 0) path = app_config::CA_BUNDLE_PATH;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio) {
        // Clears OpenSSL's per-thread error queue so this failure is not reported by a later,
        // unrelated OpenSSL call.
        ERR_clear_error();
        return refuse(CA_LOAD_FAILED);
    }
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    // Cleared unconditionally, because reading to the end of the bundle may leave errors queued
    // even when a stack is returned.
    ERR_clear_error();
    if (!infos) return refuse(CA_LOAD_FAILED);
    size_t count = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        // Entries without a certificate, such as CRLs or keys, are not counted.
        if (sk_X509_INFO_value(infos, i)->x509) ++count;
    }
    // Frees each entry and then the stack itself.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return count;
}

}  // namespace

// One trailing dot is removed and the name is lowercased: "Foo.INVALID." becomes "foo.invalid",
// which is true. "notinvalid" is false because the suffix must be ".invalid".
bool is_reserved_invalid_name(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "invalid" || lower.ends_with(".invalid");
}

tl::expected<void, std::string> check_domain_reachable(std::string_view host, std::uint16_t port,
                                                       std::chrono::milliseconds time_limit) {
    // The CA check runs first, so a system with no usable bundle refuses every host, reserved
    // names included, with the CA message.
    const auto certificates = count_system_ca_certificates();
    if (!certificates) return tl::unexpected(certificates.error());
    if (*certificates == 0) return refuse(NO_CA_CERTIFICATES);

    // RFC 6761 §6.4: names under "invalid" get an immediate negative answer, without asking DNS.
    if (is_reserved_invalid_name(host)) return refuse(CONNECT_FAILED);
    if (!utils::tcp_connects(host, port, time_limit)) return refuse(CONNECT_FAILED);
    return {};
}

tl::expected<void, std::string> check_domain_reachable(std::string_view domain) {
    // The port is 443 with REACHABILITY_TIME_LIMIT.
    return check_domain_reachable(domain, 443, REACHABILITY_TIME_LIMIT);
}

bool is_trusted_domain(std::string_view domain) {
    const auto labels = utils::split_any(domain, ".");
    // CDN route: exactly three labels, lying below PORTAL_CDN_DOMAIN, with a first label of 3 to
    // 63 ASCII letters or digits.
    if (ends_with_subdomain_of(domain, app_config::PORTAL_CDN_DOMAIN) && labels.size() == 3) {
        const std::string& first = labels[0];
        if (first.size() >= 3 && first.size() <= 63 && std::all_of(first.begin(), first.end(), is_ascii_alnum)) {
            return true;
        }
    }
    // Any depth below the sign-in domain is accepted.
    if (ends_with_subdomain_of(domain, app_config::SIGN_IN_SERVICE_DOMAIN)) return true;
    const size_t n = labels.size();
    // Accepts "portal" as the third- or fourth-from-last label. For "x.portal.example.com", n=4
    // and labels[1] is "portal".
    return (n >= 4 && labels[n - 3] == "portal") || (n >= 5 && labels[n - 4] == "portal");
}

tl::expected<std::string, std::string> validate_portal_url(const utils::Url& url, const ValidDomains& valid_domains,
                                                           const ReachabilityCheck& check_reachable) {
    // Address hosts are refused before a domain is extracted, so they never reach the local-page
    // exceptions.
    if (const auto host = url.host(); host && looks_like_ip(*host)) return refuse(IP_NOT_ALLOWED);
    const auto found = url.domain();
    if (!found || found->empty()) return refuse(MISSING_DOMAIN);
    const std::string_view domain = *found;

    // The application's own pages return before the https, port and character rules.
    if (url.scheme() == app_config::LOCAL_PAGE_SCHEME) return std::string(domain);
    if (domain == app_config::LOCAL_PAGE_HOST) return std::string(domain);

    // localhost skips the https, port and fully-qualified rules, but still meets the character,
    // format and fragment rules; it then returns before reachability and the allow list.
    const bool localhost = domain == "localhost";
    if (url.scheme() != "https" && !localhost) return refuse(ONLY_HTTPS);
    if (url.port() && !localhost) return refuse(NO_CUSTOM_PORTS);
    // A single-label name such as "intranet" is refused.
    if (domain.find('.') == std::string_view::npos && !localhost) return refuse(NOT_FULLY_QUALIFIED);
    if (!std::all_of(domain.begin(), domain.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; })) {
        return refuse(BAD_DOMAIN_CHARACTERS);
    }
    // Refuses ".a.com", "-a.com", "a.com-", "a.com." and "a..com".
    if (domain.starts_with('.') || domain.starts_with('-') || domain.ends_with('-') || domain.ends_with('.') ||
        domain.find("..") != std::string_view::npos) {
        return refuse(BAD_DOMAIN_FORMAT);
    }
    // Characters are checked before length, so a long fragment with a bad character reports
    // BAD_FRAGMENT_CHARACTERS. An empty fragment passes.
    if (const auto& fragment = url.fragment()) {
        const auto allowed = [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '=' || c == '&'; };
        if (!std::all_of(fragment->begin(), fragment->end(), allowed)) return refuse(BAD_FRAGMENT_CHARACTERS);
        if (fragment->size() > MAX_FRAGMENT_BYTES) return refuse(FRAGMENT_TOO_LONG);
    }
    if (localhost) return std::string(domain);

    // Reachability comes before the allow list, so a listed but unreachable domain is refused with
    // the reachability message.
    if (auto reachable = check_reachable(domain); !reachable) return tl::unexpected(reachable.error());

    // A present list replaces the built-in test entirely; an empty list refuses every remote
    // domain.
    if (valid_domains) {
        for (const auto& entry : *valid_domains) {
            if (matches_allowed_entry(domain, entry)) return std::string(domain);
        }
        return refuse(NOT_IN_ALLOWED_LIST);
    }
    if (!is_trusted_domain(domain)) return refuse(NOT_ALLOWED);
    return std::string(domain);
}

tl::expected<std::string, std::string> validate_portal_url(const utils::Url& url, const ValidDomains& valid_domains) {
    return validate_portal_url(url, valid_domains,
                               [](std::string_view domain) { return check_domain_reachable(domain); });
}

ReachabilityMemory::ReachabilityMemory(ReachabilityCheck check, std::chrono::seconds keep_for,
                                       std::function<std::chrono::steady_clock::time_point()> now)
    : m_check(std::move(check)), m_keep_for(keep_for), m_now(std::move(now)) {
    // An empty clock function is replaced by the steady clock, so m_now is always callable.
    if (!m_now) m_now = [] { return std::chrono::steady_clock::now(); };
}

// The check's outcome, failures included, is stored with a timestamp taken after the check
// returns. With concurrent callers, the last writer's answer is kept.
tl::expected<void, std::string> ReachabilityMemory::fresh(std::string_view domain) {
    // Asked outside the lock: two callers may test one domain at once, which costs only time.
    auto outcome = m_check(domain);
    std::lock_guard lock(m_mutex);
    m_answers.insert_or_assign(std::string(domain), Answer{m_now(), outcome});
    return outcome;
}

// An answer is reused only while its age is strictly below keep_for; a keep_for of zero always
// asks again.
tl::expected<void, std::string> ReachabilityMemory::remembered(std::string_view domain) {
    {
        std::lock_guard lock(m_mutex);
        // The transparent std::less<> comparator lets the string_view be looked up without
        // building a std::string.
        const auto it = m_answers.find(domain);
        if (it != m_answers.end() && m_now() - it->second.at < m_keep_for) return it->second.outcome;
    }
    // Called after the scope ends, because fresh locks the same non-recursive mutex and would
    // deadlock if the lock were still held.
    return fresh(domain);
}

void log_refused_address(const utils::Url& url, std::string_view reason) {
    // The address as the log shows every address: no user name, password or query values.
    logging::warn("varnhold::commands",
                  "Refused the portal address " + protocol::redacted_for_log(url) + ": " + std::string(reason));
}

tl::expected<void, std::string> is_url_trusted(std::string_view url, const ValidDomains& valid_domains,
                                               const ReachabilityCheck& check_reachable) {
    const auto parsed = utils::Url::parse(url);
    if (!parsed) {
        // The text itself is not logged: it may carry a password that no parser has separated.
        logging::warn("varnhold::commands", "Refused a portal address that does not parse: " + parsed.error());
        return refuse(INVALID_URL_MESSAGE);
    }
    // Only the log receives the specific reason.
    if (auto valid = validate_portal_url(*parsed, valid_domains, check_reachable); !valid) {
        log_refused_address(*parsed, valid.error());
        return refuse(INVALID_URL_MESSAGE);
    }
    return {};
}

tl::expected<void, std::string> is_url_trusted(std::string_view url, const ValidDomains& valid_domains) {
    return is_url_trusted(url, valid_domains, [](std::string_view domain) { return check_domain_reachable(domain); });
}

}  // namespace varnhold::commands
