#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

// URLs parsed the way a web browser parses them (the WHATWG URL Standard's basic URL parser and
// serialiser), so that the address rules judge an address exactly as the web view will load it.
namespace varnhold::utils {

/** What kind of host a URL carries. */
enum class HostKind {
    None,    // no host at all ("mailto:x", "varnhold:page")
    Empty,   // the empty host ("file:///etc", "foo:///x")
    Domain,  // a domain of a special scheme, in its ASCII (punycode) form
    Opaque,  // the host of a non-special scheme, kept as written (percent-encoded)
    Ipv4,    // printed in dotted-quad form
    Ipv6,    // printed in compressed form between "[" and "]"
};

/** Form-encoded name/value pairs, in order. */
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Url final {
public:
    /** Parses an absolute URL, or one relative to `base`; the error names the failure. */
    static tl::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

    /** Parses `input` relative to this URL. */
    tl::expected<Url, std::string> join(std::string_view input) const { return parse(input, this); }

    /** The whole URL, serialised. */
    std::string href() const;
    /** The URL without its username and password: the form to log or show. */
    std::string redacted() const;

    /** The scheme in lower case, without ":". */
    const std::string& scheme() const { return m_scheme; }
    /** http, https, ws, wss, ftp and file. */
    bool is_special() const;

    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }

    HostKind host_kind() const { return m_host_kind; }
    /** The host as serialised (IPv6 in brackets); none for HostKind::None. */
    std::optional<std::string_view> host() const;
    /** The host when it is a non-empty domain or opaque host; none for IP addresses and no host. */
    std::optional<std::string_view> domain() const;

    /** The port when one was written and differs from the scheme's default. */
    std::optional<std::uint16_t> port() const { return m_port; }

    /** The serialised path ("/a/b", or the opaque path of "mailto:x"). */
    std::string path() const;
    bool has_opaque_path() const { return m_opaque_path.has_value(); }

    /** The text after "?" (percent-encoded), none when the URL has no "?". */
    const std::optional<std::string>& query() const { return m_query; }
    /** The text after "#" (percent-encoded), none when the URL has no "#". */
    const std::optional<std::string>& fragment() const { return m_fragment; }

    /** The query parsed as application/x-www-form-urlencoded. */
    QueryPairs query_pairs() const;
    /** Replaces the query with the form-encoded pairs; no pairs leave no query at all. */
    void set_query_pairs(const QueryPairs& pairs);

    friend bool operator==(const Url&, const Url&) = default;

private:
    friend class UrlParser;
    Url() = default;  // only the parser makes URLs

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    HostKind m_host_kind = HostKind::None;
    std::string m_host;
    std::optional<std::uint16_t> m_port;
    std::vector<std::string> m_path;
    std::optional<std::string> m_opaque_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

/** The default port of a special scheme (none for file and for other schemes). */
std::optional<std::uint16_t> default_port(std::string_view scheme);

/** Percent-decodes `text`; a "%" not followed by two hex digits stays as it is. Bytes out, no UTF-8 check. */
std::string percent_decode(std::string_view text);

/** Parses application/x-www-form-urlencoded text ("a=1&b=x+y"); invalid UTF-8 becomes U+FFFD. */
QueryPairs parse_form_urlencoded(std::string_view text);
/** Serialises pairs as application/x-www-form-urlencoded. */
std::string serialize_form_urlencoded(const QueryPairs& pairs);

/** The host parsers on their own, for tests and callers that hold a bare host. */
tl::expected<std::string, std::string> domain_to_ascii(std::string_view domain);
tl::expected<std::uint32_t, std::string> parse_ipv4(std::string_view text);
std::string serialize_ipv4(std::uint32_t address);

}  // namespace varnhold::utils
