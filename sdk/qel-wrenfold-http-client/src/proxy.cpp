/*
 * Turns proxy settings, either environment variables or an explicit ProxyConfig, into a Matcher
 * that picks the proxy for a destination URL or sends it direct. Each proxy text is parsed into an
 * Intercept with a URI reduced to scheme, host and port, plus credentials: a ready Basic header
 * value for http and https proxies, and the raw user and password for SOCKS ones. A NO_PROXY list
 * becomes IP networks and domain suffixes, and it is checked before any proxy is chosen. Only http
 * and https destinations are ever proxied. Explicit configs are written back to text with their
 * credentials embedded and go through the same parsing as the environment.
 */
#include "qel_wrenfold_http_client/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>

#include "ascii.h"

namespace qel_wrenfold_http_client::proxy {

namespace {

// Trims ASCII whitespace only; other bytes, such as non-ASCII spaces, stay.
std::string_view trim(std::string_view text) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// RFC 4648 section 4 with padding. Written here because the only other copy in reach is a detail of
// the HTTP library.
std::string base64(std::string_view in) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exact output size: every started 3-byte group becomes 4 characters, e.g. 5 bytes give 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full 3-byte group is packed into 24 bits and split into four 6-bit alphabet indices.
    for (; i + 3 <= in.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One leftover byte gives two characters and "==", two give three and "="; e.g. "ab" packs to
    // 0x616200, giving indices 24, 22 and 8, i.e. "YWI=".
    if (const auto rest = in.size() - i; rest > 0) {
        auto n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
        if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Everything but the unreserved characters (RFC 3986 section 2.3) is encoded, so a ':' or '@' in a
// user name or password cannot change where the URL's parts end.
std::string percent_encode(std::string_view text) {
    // Each other byte becomes '%' and two uppercase hex digits, e.g. "p@ss:1" gives "p%40ss%3A1".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// An IPv4 or IPv6 address in its 4 or 16 network-order bytes.
std::optional<std::vector<std::uint8_t>> parse_ip(std::string_view text) {
    // Anything this long cannot be an address; the copy gives inet_pton the NUL-terminated string
    // it needs.
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string z(text);
    std::array<std::uint8_t, 16> buf{};
    if (inet_pton(AF_INET, z.c_str(), buf.data()) == 1) return std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4);
    if (inet_pton(AF_INET6, z.c_str(), buf.data()) == 1) return std::vector<std::uint8_t>(buf.begin(), buf.end());
    return std::nullopt;
}

void clear_host_bits(std::vector<std::uint8_t>& address, unsigned prefix) {
    for (std::size_t i = 0; i < address.size(); ++i) {
        const auto bit = i * 8;
        if (bit >= prefix) {
            address[i] = 0;
        } else if (prefix - bit < 8) {
            address[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix - bit)));
        }
    }
}

// Expects the scheme already lowercased.
bool is_supported_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
           scheme == "socks5h";
}

// The uppercase name wins even when set to an empty string, which then means no proxy, since an
// empty text is refused.
std::string env_text(const EnvLookup& env, const char* upper, const char* lower) {
    if (auto value = env(upper)) return std::move(*value);
    if (auto value = env(lower)) return std::move(*value);
    return {};
}

}  // namespace

// Unset gives none; set but empty gives an empty string.
std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// SOCKS credentials (RawAuth) and no credentials both give none.
std::optional<std::string> Intercept::basic_auth() const {
    if (const auto* basic = std::get_if<BasicAuth>(&auth)) return basic->header_value;
    return std::nullopt;
}

// Comma-separated entries are trimmed and empty ones skipped, so a trailing comma is harmless. A
// CIDR entry whose address or prefix is invalid is kept as a lowercased domain entry, slash
// included.
NoProxy NoProxy::parse(std::string_view text) {
    NoProxy out;
    while (true) {
        const auto comma = text.find(',');
        const auto piece = trim(text.substr(0, comma));
        if (piece == "*") {
            // Decided: "*" sends every destination direct, IP literals included.
            out.m_all = true;
        } else if (const auto slash = piece.find('/'); slash != std::string_view::npos) {
            auto address = parse_ip(piece.substr(0, slash));
            const auto prefix_text = piece.substr(slash + 1);
            unsigned prefix = 0;
            // At most three digits, so stoul cannot overflow; a prefix too long for the family,
            // like "/33" on IPv4, is refused by the next check.
            bool prefix_ok =
                !prefix_text.empty() && prefix_text.size() <= 3 &&
                std::all_of(prefix_text.begin(), prefix_text.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (prefix_ok) prefix = static_cast<unsigned>(std::stoul(std::string(prefix_text)));
            if (address && prefix_ok && prefix <= address->size() * 8) {
                clear_host_bits(*address, prefix);
                out.m_networks.push_back({std::move(*address), prefix});
            } else {
                out.m_domains.push_back(ascii::lower(piece));
            }
        } else if (auto address = parse_ip(piece)) {
            const auto bits = static_cast<unsigned>(address->size() * 8);
            out.m_networks.push_back({std::move(*address), bits});
        } else if (!piece.empty()) {
            // Stored lowercased with any leading dot kept; matches treats the dot as "this domain
            // and its subdomains".
            out.m_domains.push_back(ascii::lower(piece));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// An IP host is compared only with networks of its own family and never with domain entries; IPv6
// hosts must come without brackets.
bool NoProxy::matches(std::string_view host) const {
    if (m_all) return true;
    if (auto address = parse_ip(host)) {
        return std::any_of(m_networks.begin(), m_networks.end(), [&](const Network& net) {
            if (net.address.size() != address->size()) return false;
            auto masked = *address;
            clear_host_bits(masked, net.prefix);
            return masked == net.address;
        });
    }
    const auto lower = ascii::lower(host);
    const std::string_view h = lower;
    return std::any_of(m_domains.begin(), m_domains.end(), [&](const std::string& entry) {
        if (h == entry) return true;
        // Entry ".example.com" matches "example.com" and "a.example.com"; entry "example.com"
        // matches those too but not "badexample.com", because of the dot check. Entries are never
        // empty, so front() is defined.
        if (entry.front() == '.') return h == std::string_view(entry).substr(1) || h.ends_with(entry);
        return h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.';
    });
}

std::optional<Intercept> parse_proxy_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string full = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
    auto parsed = boost::urls::parse_uri(full);
    if (!parsed) return std::nullopt;
    const auto& view = *parsed;
    const auto scheme = ascii::lower(view.scheme());
    if (!is_supported_scheme(scheme)) return std::nullopt;
    if (!view.has_authority() || view.encoded_host().empty()) return std::nullopt;
    // After an authority the path is empty or starts with "/" (RFC 3986 section 3.3); the parser
    // lets "p:port" through as host "p", an empty port and the path "port".
    if (const auto path = view.encoded_path(); !path.empty() && path.front() != '/') return std::nullopt;
    if (view.has_port()) {
        // The port as written: the parser reports a non-numeric one as empty.
        const auto port = std::string_view(view.encoded_host_and_port()).substr(view.encoded_host().size() + 1);
        const bool numeric =
            port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!numeric || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
    }

    Intercept out;
    // Only scheme, host and port are kept, so userinfo and any path are dropped and the URI always
    // ends in "/".
    out.uri = boost::urls::url(scheme + "://" + std::string(view.encoded_host_and_port()) + "/");
    if (view.has_userinfo()) {
        std::string user = view.user();
        std::optional<std::string> password;
        if (view.has_password()) password = view.password();
        // A missing password counts as empty: user "u" alone gives base64 of "u:".
        if (scheme == "http" || scheme == "https") {
            // RFC 7617 section 2: user-id ":" password, Base64 encoded.
            out.auth = BasicAuth{"Basic " + base64(user + ":" + password.value_or(""))};
        } else {
            // SOCKS credentials are kept decoded, and the password stays absent when none was
            // written.
            out.auth = RawAuth{std::move(user), std::move(password)};
        }
    }
    return out;
}

// A scheme's own text wins; when it is empty or invalid, the ALL text is used instead.
Matcher Matcher::from_texts(const ProxyTexts& texts) {
    Matcher out;
    auto all = parse_proxy_text(texts.all);
    out.m_http = parse_proxy_text(texts.http);
    if (!out.m_http) out.m_http = all;
    out.m_https = parse_proxy_text(texts.https);
    if (!out.m_https) out.m_https = all;
    out.m_no_proxy = NoProxy::parse(texts.no_proxy);
    return out;
}

// REQUEST_METHOD being set at all, even empty, disables every proxy and ignores NO_PROXY.
Matcher Matcher::from_environment(const EnvLookup& env) {
    // A CGI script's environment can carry a client-chosen "Proxy:" header as HTTP_PROXY.
    if (env("REQUEST_METHOD")) return Matcher();
    ProxyTexts texts;
    texts.all = env_text(env, "ALL_PROXY", "all_proxy");
    texts.http = env_text(env, "HTTP_PROXY", "http_proxy");
    texts.https = env_text(env, "HTTPS_PROXY", "https_proxy");
    texts.no_proxy = env_text(env, "NO_PROXY", "no_proxy");
    return from_texts(texts);
}

// Destinations without an authority or with an empty host go direct. IPv6 brackets are stripped so
// NO_PROXY can compare the address. Schemes other than http and https, such as ws, are never
// proxied.
std::optional<Intercept> Matcher::intercept(boost::urls::url_view destination) const {
    if (!destination.has_authority()) return std::nullopt;
    std::string host = destination.host();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    if (m_no_proxy.matches(host)) return std::nullopt;
    const auto scheme = ascii::lower(destination.scheme());
    if (scheme == "http") return m_http;
    if (scheme == "https") return m_https;
    return std::nullopt;
}

// The factories differ only in which destination scheme the proxy is used for.
ProxyConfig ProxyConfig::http(boost::urls::url uri, std::optional<ProxyAuth> auth,
                              std::optional<std::string> no_proxy) {
    return ProxyConfig(Kind::Http, std::move(uri), std::move(auth), std::move(no_proxy));
}

ProxyConfig ProxyConfig::https(boost::urls::url uri, std::optional<ProxyAuth> auth,
                               std::optional<std::string> no_proxy) {
    return ProxyConfig(Kind::Https, std::move(uri), std::move(auth), std::move(no_proxy));
}

ProxyConfig ProxyConfig::all(boost::urls::url uri, std::optional<ProxyAuth> auth, std::optional<std::string> no_proxy) {
    return ProxyConfig(Kind::All, std::move(uri), std::move(auth), std::move(no_proxy));
}

std::string ProxyConfig::uri_with_auth(boost::urls::url_view uri, const std::optional<ProxyAuth>& auth) {
    std::string text(uri.buffer());
    if (!auth) return text;
    const auto sep = text.find("://");
    if (sep == std::string::npos) return text;
    const auto rest = std::string_view(text).substr(sep + 3);
    if (rest.find('@') != std::string_view::npos) return text;
    // Decided: the credentials are percent-encoded so that reserved characters in them stay data.
    return text.substr(0, sep + 3) + percent_encode(auth->username) + ":" + percent_encode(auth->password) + "@" +
           std::string(rest);
}

// FromEnvironment ignores m_no_proxy, and Disabled yields a matcher with no proxy at all. A URI
// that fails parse_proxy_text silently means no proxy.
Matcher ProxyConfig::into_matcher(const EnvLookup& env) const {
    ProxyTexts texts;
    switch (m_kind) {
    case Kind::FromEnvironment: return Matcher::from_environment(env);
    case Kind::Disabled: return Matcher::from_texts(texts);
    case Kind::Http: texts.http = uri_with_auth(m_uri, m_auth); break;
    case Kind::Https: texts.https = uri_with_auth(m_uri, m_auth); break;
    case Kind::All: texts.all = uri_with_auth(m_uri, m_auth); break;
    }
    texts.no_proxy = m_no_proxy.value_or("");
    return Matcher::from_texts(texts);
}

}  // namespace qel_wrenfold_http_client::proxy
