#include "qel_config/imds/client.h"

#include <limits>

#include "text_rules.h"

namespace qel_config::imds::client {

namespace {

// The largest lifetime whose expiry a wall-clock time can still hold; a larger grant is refused.
constexpr std::uint64_t MAX_TTL_SECONDS = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() / 2);

}  // namespace

fmt::FmtResult InvalidEndpointMode::display(fmt::Formatter& f) const {
    QEL_FMT_TRY(f.write_str("`"));
    QEL_FMT_TRY(f.write_str(m_mode));
    return f.write_str("` is not a valid endpoint mode. Valid values are [`IPv4`, `IPv6`]");
}

tl::expected<EndpointMode, InvalidEndpointMode> endpoint_mode_from_str(std::string_view text) {
    if (text_rules::ascii_iequals(text, "ipv4")) return EndpointMode::IpV4;
    if (text_rules::ascii_iequals(text, "ipv6")) return EndpointMode::IpV6;
    return tl::unexpected(InvalidEndpointMode(std::string(text)));
}

std::string endpoint_uri(EndpointMode mode) {
    if (mode == EndpointMode::IpV6) return "http://[" + std::string(SERVICE_ADDRESS_V6) + "]";
    return "http://" + std::string(SERVICE_ADDRESS_V4);
}

fmt::FmtResult BuildError::display(fmt::Formatter& f) const {
    QEL_FMT_TRY(f.write_str("failed to build IMDS client: "));
    return f.write_str(m_kind == Kind::InvalidEndpointMode ? "invalid endpoint mode" : "invalid URI");
}

fmt::FmtResult BuildError::render(fmt::Formatter& f) const {
    return f.debug_struct("BuildError")
        .field_with(
            "kind",
            [&](fmt::Formatter& g) {
                return g.debug_tuple(m_kind == Kind::InvalidEndpointMode ? "InvalidEndpointMode" : "InvalidEndpointUri")
                    .field(m_source)
                    .finish();
            })
        .finish();
}

fmt::FmtResult TokenError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::InvalidToken: return f.write_str("invalid token");
    case Kind::NoTtl: return f.write_str("token response did not contain a TTL header");
    case Kind::InvalidTtl: return f.write_str("the returned TTL was invalid");
    case Kind::InvalidParameters: return f.write_str("invalid request parameters. This indicates an SDK bug.");
    case Kind::Forbidden:
        return f.write_str("request forbidden: IMDS is disabled or the caller has insufficient permissions.");
    }
    return {};
}

fmt::FmtResult TokenError::render(fmt::Formatter& f) const {
    static constexpr std::string_view NAMES[] = {"InvalidToken", "NoTtl", "InvalidTtl", "InvalidParameters",
                                                 "Forbidden"};
    return f.debug_struct("TokenError")
        .field_with("kind", [&](fmt::Formatter& g) { return g.write_str(NAMES[static_cast<int>(m_kind)]); })
        .finish();
}

tl::expected<TtlToken, TokenError> parse_token_response(std::uint16_t status, std::string_view body,
                                                        const std::string* ttl_header) {
    if (status == 400) return tl::unexpected(TokenError(TokenError::Kind::InvalidParameters));
    if (status == 403) return tl::unexpected(TokenError(TokenError::Kind::Forbidden));
    if (!text_rules::is_header_text(body)) return tl::unexpected(TokenError(TokenError::Kind::InvalidToken));
    if (ttl_header == nullptr) return tl::unexpected(TokenError(TokenError::Kind::NoTtl));
    std::string_view digits = *ttl_header;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return tl::unexpected(TokenError(TokenError::Kind::InvalidTtl));
    std::uint64_t ttl = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return tl::unexpected(TokenError(TokenError::Kind::InvalidTtl));
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (ttl > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return tl::unexpected(TokenError(TokenError::Kind::InvalidTtl));
        }
        ttl = ttl * 10 + digit;
    }
    if (ttl > MAX_TTL_SECONDS) return tl::unexpected(TokenError(TokenError::Kind::InvalidTtl));
    return TtlToken{qel_wrenfold_types::secret::SecretString(body),
                    std::chrono::seconds(static_cast<std::int64_t>(ttl))};
}

}  // namespace qel_config::imds::client
