#pragma once

// Which proxy, if any, a request goes through: the proxy configuration of the connector builder, the
// matcher it becomes, and the matcher's decision for one destination.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace qel_wrenfold_http_client::proxy {

/** Credentials for a configured proxy. */
struct ProxyAuth {
    std::string username;
    std::string password;
};

/** Reads one environment variable: none when it is not set (set but empty gives ""). */
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/** The process environment. */
std::optional<std::string> process_env(const char* name);

/** Credentials of an intercept that go into a "proxy-authorization" header (http and https proxies). */
struct BasicAuth {
    std::string header_value;
};

/** Credentials of an intercept kept as they are (socks proxies). */
struct RawAuth {
    std::string user;
    std::optional<std::string> password;
};

/** The proxy a request goes through. */
struct Intercept {
    /** Scheme and authority of the proxy, path "/". */
    boost::urls::url uri;
    std::variant<std::monostate, BasicAuth, RawAuth> auth;

    /** The "proxy-authorization" value, when the proxy has Basic credentials. */
    std::optional<std::string> basic_auth() const;
};

/** One parsed no-proxy list. */
class NoProxy final {
public:
    /** Splits at ",", trims each piece; IP networks and addresses are address entries, the rest domains. */
    static NoProxy parse(std::string_view text);
    /** Whether `host` (brackets already removed) goes direct. */
    bool matches(std::string_view host) const;

private:
    struct Network {
        std::vector<std::uint8_t> address;  // 4 or 16 bytes, host bits cleared
        unsigned prefix = 0;
    };
    bool m_all = false;
    std::vector<Network> m_networks;
    std::vector<std::string> m_domains;  // lower case
};

/** The texts a matcher is built from. */
struct ProxyTexts {
    std::string all;
    std::string http;
    std::string https;
    std::string no_proxy;
};

/** Decides, per destination, which proxy a request goes through. */
class Matcher final {
public:
    /** A matcher that intercepts nothing. */
    Matcher() = default;
    static Matcher from_texts(const ProxyTexts& texts);
    /** The environment's proxies; nothing at all when REQUEST_METHOD is set. */
    static Matcher from_environment(const EnvLookup& env);

    /** The proxy for `destination`, or none for a direct connection. */
    std::optional<Intercept> intercept(boost::urls::url_view destination) const;

    const std::optional<Intercept>& http() const noexcept { return m_http; }
    const std::optional<Intercept>& https() const noexcept { return m_https; }

private:
    std::optional<Intercept> m_http;
    std::optional<Intercept> m_https;
    NoProxy m_no_proxy;
};

/** One proxy text parsed into an intercept; none when it is not a usable proxy address. */
std::optional<Intercept> parse_proxy_text(std::string_view text);

/** The proxy configuration of a connector builder. */
class ProxyConfig final {
public:
    enum class Kind { FromEnvironment, Http, Https, All, Disabled };

    static ProxyConfig from_environment() { return ProxyConfig(Kind::FromEnvironment); }
    static ProxyConfig disabled() { return ProxyConfig(Kind::Disabled); }
    /** The proxy for http destinations only. */
    static ProxyConfig http(boost::urls::url uri, std::optional<ProxyAuth> auth = {},
                            std::optional<std::string> no_proxy = {});
    /** The proxy for https destinations only. */
    static ProxyConfig https(boost::urls::url uri, std::optional<ProxyAuth> auth = {},
                             std::optional<std::string> no_proxy = {});
    /** The proxy for both schemes. */
    static ProxyConfig all(boost::urls::url uri, std::optional<ProxyAuth> auth = {},
                           std::optional<std::string> no_proxy = {});

    Kind kind() const noexcept { return m_kind; }

    /** The matcher for this configuration, reading `env` for FromEnvironment. */
    Matcher into_matcher(const EnvLookup& env = process_env) const;

    /**
     * The proxy URL text with `auth` placed in it, percent-encoded. Used unchanged when it has no
     * "://" or already holds credentials.
     */
    static std::string uri_with_auth(boost::urls::url_view uri, const std::optional<ProxyAuth>& auth);

private:
    explicit ProxyConfig(Kind kind) : m_kind(kind) {}
    ProxyConfig(Kind kind, boost::urls::url uri, std::optional<ProxyAuth> auth, std::optional<std::string> no_proxy)
        : m_kind(kind), m_uri(std::move(uri)), m_auth(std::move(auth)), m_no_proxy(std::move(no_proxy)) {}

    Kind m_kind;
    boost::urls::url m_uri;
    std::optional<ProxyAuth> m_auth;
    std::optional<std::string> m_no_proxy;
};

}  // namespace qel_wrenfold_http_client::proxy
