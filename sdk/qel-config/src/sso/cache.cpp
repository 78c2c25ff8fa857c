/*
 * Reads and writes the on-disk SSO token cache: a JSON object stored under the home directory, at
 * a file named by the SHA-1 hex of an identifier. Loading reads the bytes, passes them through
 * parse_cached_token, and then wipes them. Parsing walks the object member by member into Members,
 * converts the RFC 3339 times and checks the two required fields. Saving formats the times first,
 * serializes into one pre-sized buffer, writes it and wipes it. Every failure is reported as a
 * CachedSsoTokenError, whose display and render switch on its kind. Rendering a token hides all
 * three secret fields.
 */
#include "qel_config/sso/cache.h"

#include <span>
#include <utility>

#include "qel_config/json_credentials.h"
#include "qel_lc/wrap/digest.h"
#include "qel_runtime/fs_util.h"
#include "qel_wrenfold_json/serialize.h"
#include "qel_wrenfold_types/date_time.h"
#include "../text_rules.h"

namespace qel_config::sso::cache {

namespace {

using qel_wrenfold_json::deserialize::JsonToken;
using qel_wrenfold_types::date_time::DateTime;
using qel_wrenfold_types::date_time::DateTimeFormat;
using Kind = CachedSsoTokenError::Kind;
using TokenResult = tl::expected<CachedSsoToken, CachedSsoTokenError>;

// Joined under the home directory by cached_token_path. This is also the path that
// save_cached_token writes to.
constexpr std::string_view CACHE_DIRECTORY = ".qel/sso/cache";

// The members as they are read; the secrets go straight into wiping texts.
struct Members {
    std::optional<SecretString> access_token;
    std::optional<std::string> expires_at;
    std::optional<SecretString> refresh_token;
    std::optional<std::string> client_id;
    std::optional<SecretString> client_secret;
    std::optional<std::string> registration_expires_at;
    std::optional<std::string> region;
    std::optional<std::string> start_url;
};

// Overloads let store_string stay generic: plain fields keep the text, and secret fields are
// chosen by the slot's type.
void store(std::optional<std::string>& slot, std::string text) { slot = std::move(text); }
void store(std::optional<SecretString>& slot, std::string text) {
    // Assigning over an earlier secret releases (and so wipes) its buffer.
    slot = SecretString::take(text);
}

// A string member's unescaped value into `slot`; other value kinds leave it as it was.
template <class Slot>
tl::expected<void, CachedSsoTokenError> store_string(const JsonToken& value, Slot& slot) {
    // A null, number or object value is skipped without error. For example, `"accessToken": 5`
    // leaves access_token empty, and the parse later fails with a missing-field error.
    if (value.kind() != JsonToken::Kind::ValueString) return {};
    auto unescaped = value.text().to_unescaped();
    // An escape that cannot be decoded fails the whole parse as a JSON error.
    if (!unescaped) return tl::unexpected(CachedSsoTokenError::json_error(std::move(unescaped.error())));
    // A borrowed view points into the input bytes, so it is copied. An owned result is moved, so
    // no second copy of a secret is made.
    std::string text = unescaped->is_borrowed() ? std::string(unescaped->view()) : std::move(*unescaped).into_owned();
    store(slot, std::move(text));
    return {};
}

// Keys match ASCII case-insensitively, so "AccessToken" fills access_token. When a key repeats,
// the later value replaces the earlier one. Unknown keys are ignored and the walk goes on.
tl::expected<void, CachedSsoTokenError> read_member(Members& m, std::string_view key, const JsonToken& value) {
    using text_rules::ascii_iequals;
    if (ascii_iequals(key, "accessToken")) return store_string(value, m.access_token);
    if (ascii_iequals(key, "expiresAt")) return store_string(value, m.expires_at);
    if (ascii_iequals(key, "refreshToken")) return store_string(value, m.refresh_token);
    if (ascii_iequals(key, "clientId")) return store_string(value, m.client_id);
    if (ascii_iequals(key, "clientSecret")) return store_string(value, m.client_secret);
    if (ascii_iequals(key, "registrationExpiresAt")) return store_string(value, m.registration_expires_at);
    if (ascii_iequals(key, "region")) return store_string(value, m.region);
    if (ascii_iequals(key, "startUrl")) return store_string(value, m.start_url);
    return {};
}

tl::expected<SystemTime, CachedSsoTokenError> read_time(const std::string& text, std::string_view member,
                                                        std::string_view unrepresentable) {
    // Two separate failures are possible. Text that is not RFC 3339 gives invalid_field, named by
    // its member. A valid date outside SystemTime's range gives `other` with the caller's message.
    auto parsed = DateTime::from_str(text, DateTimeFormat::Rfc3339);
    if (!parsed) return tl::unexpected(CachedSsoTokenError::invalid_field(member, std::move(parsed.error())));
    auto at = parsed->to_system_time();
    if (!at) return tl::unexpected(CachedSsoTokenError::other(std::string(unrepresentable)));
    return *at;
}

tl::expected<std::string, CachedSsoTokenError> write_time(SystemTime at) {
    auto text = DateTime::from_system_time(at).format(DateTimeFormat::Rfc3339);
    if (!text) return tl::unexpected(CachedSsoTokenError::failed_to_format_date_time(std::move(text.error())));
    return std::move(*text);
}

tl::expected<std::string, CachedSsoTokenError> path_for(const qel_types::env::Env& env, std::string_view identifier) {
    // The home directory is resolved with non-Windows rules on every platform, so the cache path
    // uses '/' separators.
    const auto home = qel_runtime::fs_util::home_dir(env, qel_runtime::fs_util::Os::NotWindows);
    if (!home) return tl::unexpected(CachedSsoTokenError::no_home_directory());
    return cached_token_path(identifier, *home);
}

// A secret field shows the redaction text whether or not it holds a value, so the rendering does
// not even tell whether a refresh token or client secret was cached.
fmt::FmtResult redacted(fmt::Formatter& f) { return fmt::write_quoted(f, qel_wrenfold_types::secret::REDACTED); }

}  // namespace

// ---- the token and its error ----------------------------------------------------------------

fmt::FmtResult CachedSsoToken::render(fmt::Formatter& f) const {
    // Only the secret fields are replaced. The client id, the times, the region and the start URL
    // are shown as they are.
    return f.debug_struct("CachedSsoToken")
        .field_with("access_token", redacted)
        .field("client_id", client_id)
        .field_with("client_secret", redacted)
        .field("expires_at", expires_at)
        .field_with("refresh_token", redacted)
        .field("region", region)
        .field("registration_expires_at", registration_expires_at)
        .field("start_url", start_url)
        .finish();
}

CachedSsoTokenError CachedSsoTokenError::failed_to_format_date_time(BoxError source) {
    // Each factory fills the kind, an optional field name, an optional text and an optional
    // source. display and render read back only the parts that fit the kind.
    return CachedSsoTokenError(Kind::FailedToFormatDateTime, {}, {}, std::move(source));
}
CachedSsoTokenError CachedSsoTokenError::invalid_field(std::string_view field, BoxError source) {
    return CachedSsoTokenError(Kind::InvalidField, field, {}, std::move(source));
}
CachedSsoTokenError CachedSsoTokenError::io_error(std::string_view what, std::string path,
                                                  qel_types::fs::IoError source) {
    // The operation name goes in the field slot and the path in the text slot. For example, "read"
    // with "/h/x.json" displays as "failed to read `/h/x.json`".
    return CachedSsoTokenError(Kind::IoError, what, std::move(path), BoxError(std::move(source)));
}
CachedSsoTokenError CachedSsoTokenError::json_error(BoxError source) {
    return CachedSsoTokenError(Kind::JsonError, {}, {}, std::move(source));
}
CachedSsoTokenError CachedSsoTokenError::missing_field(std::string_view field) {
    return CachedSsoTokenError(Kind::MissingField, field, {}, std::nullopt);
}
CachedSsoTokenError CachedSsoTokenError::no_home_directory() {
    return CachedSsoTokenError(Kind::NoHomeDirectory, {}, {}, std::nullopt);
}
CachedSsoTokenError CachedSsoTokenError::other(std::string message) {
    // The message is stored in the text slot and displayed verbatim, with no prefix.
    return CachedSsoTokenError(Kind::Other, {}, std::move(message), std::nullopt);
}

fmt::FmtResult CachedSsoTokenError::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::FailedToFormatDateTime: return f.write_str("failed to format date time");
    case Kind::InvalidField:
        return f.write_str("invalid value for the `" + std::string(m_field) + "` field in the cached SSO token file");
    case Kind::IoError: return f.write_str("failed to " + std::string(m_field) + " `" + m_text + "`");
    case Kind::JsonError: return f.write_str("invalid JSON in cached SSO token file");
    case Kind::MissingField:
        return f.write_str("missing field `" + std::string(m_field) + "` in cached SSO token file");
    case Kind::NoHomeDirectory: return f.write_str("couldn't resolve a home directory");
    case Kind::Other: return f.write_str(m_text);
    }
    return {};
}

fmt::FmtResult CachedSsoTokenError::render(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::FailedToFormatDateTime:
        // These kinds dereference m_source; their factories are the ones that always pass a
        // source.
        return f.debug_struct("FailedToFormatDateTime").field("source", *m_source).finish();
    case Kind::InvalidField:
        return f.debug_struct("InvalidField").field("field", m_field).field("source", *m_source).finish();
    case Kind::IoError:
        return f.debug_struct("IoError")
            .field("what", m_field)
            .field("path", m_text)
            .field("source", *m_source)
            .finish();
    case Kind::JsonError: return f.debug_tuple("JsonError").field(*m_source).finish();
    case Kind::MissingField: return f.debug_tuple("MissingField").field(m_field).finish();
    case Kind::NoHomeDirectory: return f.write_str("NoHomeDirectory");
    case Kind::Other: return f.debug_tuple("Other").field(m_text).finish();
    }
    return {};
}

const qel_wrenfold_types::error::Error* CachedSsoTokenError::source() const noexcept {
    // Returns null for the kinds built with std::nullopt, namely MissingField, NoHomeDirectory and
    // Other.
    return m_source ? &m_source->get() : nullptr;
}

// ---- the file -------------------------------------------------------------------------------

std::string cached_token_path(std::string_view identifier, std::string_view home) {
    // The identifier's raw bytes are hashed, so the same session name or start URL always maps to
    // the same file name.
    const qel::lc::wrap::Digest digest = qel::lc::wrap::digest_oneshot(
        qel::lc::wrap::SHA1, std::span(reinterpret_cast<const std::uint8_t*>(identifier.data()), identifier.size()));
    static constexpr std::string_view HEX = "0123456789abcdef";
    std::string path(home);
    // Adds a separator only when needed. "/home/u" and "/home/u/" both give
    // "/home/u/.qel/sso/cache/". An empty home gives "/.qel/sso/cache/".
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(CACHE_DIRECTORY).push_back('/');
    // Each digest byte becomes two lowercase hex digits, high nibble first; byte 0xAB gives "ab".
    // A SHA-1 digest yields a 40-character name.
    for (const std::uint8_t byte : digest.as_ref()) {
        path.push_back(HEX[byte >> 4]);
        path.push_back(HEX[byte & 0x0f]);
    }
    return path + ".json";
}

TokenResult parse_cached_token(std::string_view bytes) {
    Members m;
    std::optional<CachedSsoTokenError> refused;
    // The callback stops the walk by returning false. The error that caused the stop is kept in
    // `refused`, because the walk itself reports only that it was stopped.
    auto walked = json_credentials::walk_json_object(bytes, [&](std::string_view key, const JsonToken& value) {
        auto read = read_member(m, key, value);
        if (!read) refused.emplace(std::move(read.error()));
        return read.has_value();
    });
    if (!walked) {
        auto& failure = walked.error();
        using Walk = json_credentials::ObjectWalkError::Kind;
        switch (failure.kind) {
        // `refused` is always set here, because Stopped arises only from a callback that has just
        // emplaced it.
        case Walk::Stopped: return tl::unexpected(std::move(*refused));
        case Walk::Json: return tl::unexpected(CachedSsoTokenError::json_error(std::move(*failure.source)));
        case Walk::NotAnObject:
        case Walk::UnexpectedToken:
        case Walk::TrailingTokens: break;
        }
        // A document that is not a single object, or that holds stray tokens, is reported as
        // `other` with the walker's own message.
        return tl::unexpected(CachedSsoTokenError::other(std::move(failure.message)));
    }

    // The checks run in this order, so a file missing both fields reports accessToken first. The
    // optional members may stay absent.
    if (!m.access_token) return tl::unexpected(CachedSsoTokenError::missing_field("accessToken"));
    if (!m.expires_at) return tl::unexpected(CachedSsoTokenError::missing_field("expiresAt"));
    auto expires_at =
        read_time(*m.expires_at, "expiresAt", "SSO token expiration time cannot be represented by a SystemTime");
    if (!expires_at) return tl::unexpected(std::move(expires_at.error()));
    std::optional<SystemTime> registration_expires_at;
    // registrationExpiresAt is optional, but if it is present and invalid the whole parse fails.
    if (m.registration_expires_at) {
        auto at = read_time(*m.registration_expires_at, "registrationExpiresAt",
                            "SSO registration expiration time cannot be represented by a SystemTime");
        if (!at) return tl::unexpected(std::move(at.error()));
        registration_expires_at = *at;
    }
    // The positional order is access token, client id, client secret, expiry, refresh token,
    // region, registration expiry, start URL. A reordering of the struct's members would silently
    // mix the fields up.
    return CachedSsoToken{
        std::move(*m.access_token), std::move(m.client_id), std::move(m.client_secret), *expires_at,
        std::move(m.refresh_token), std::move(m.region),    registration_expires_at,    std::move(m.start_url)};
}

qel_wrenfold_async::Task<TokenResult> load_cached_token(qel_types::env::Env env, qel_types::fs::Fs fs,
                                                        std::string identifier) {
    // With no resolvable home directory, the load fails before any file access.
    auto path = path_for(env, identifier);
    if (!path) co_return tl::unexpected(std::move(path.error()));
    auto bytes = co_await fs.read_to_end(*path);
    if (!bytes)
        co_return tl::unexpected(CachedSsoTokenError::io_error("read", std::move(*path), std::move(bytes.error())));
    TokenResult token = parse_cached_token(*bytes);
    // The raw file text holds the secrets in plain form, so it is wiped whether or not parsing
    // succeeded. The parsed token keeps its own copies.
    qel_wrenfold_types::secret::wipe_string(*bytes);
    co_return token;
}

qel_wrenfold_async::Task<tl::expected<void, CachedSsoTokenError>> save_cached_token(qel_types::env::Env env,
                                                                                    qel_types::fs::Fs fs,
                                                                                    std::string identifier,
                                                                                    CachedSsoToken token) {
    // Both times are formatted before any secret enters the buffer. A format failure then returns
    // without having anything to wipe.
    auto expires_at = write_time(token.expires_at);
    if (!expires_at) co_return tl::unexpected(std::move(expires_at.error()));
    std::optional<std::string> registration_expires_at;
    if (token.registration_expires_at) {
        auto at = write_time(*token.registration_expires_at);
        if (!at) co_return tl::unexpected(std::move(at.error()));
        registration_expires_at = std::move(*at);
    }

    // Reserved for the worst escaping of every member up front, so no secret is left behind in a
    // buffer that a growing string would give back unwiped.
    std::size_t bound = 256 + token.access_token.size() + expires_at->size();
    // Absent optional members add nothing to the bound.
    for (const auto* secret : {&token.refresh_token, &token.client_secret}) bound += *secret ? (*secret)->size() : 0;
    for (const auto* text : {&token.client_id, &registration_expires_at, &token.region, &token.start_url}) {
        bound += *text ? (*text)->size() : 0;
    }
    std::string buffer;
    buffer.reserve(bound * 6);
    // The members are written in a fixed order, and absent optional members are left out. This
    // matches what parse_cached_token reads back.
    auto object = qel_wrenfold_json::serialize::JsonValueWriter(buffer).start_object();
    object.key("accessToken").string(token.access_token.expose());
    object.key("expiresAt").string(*expires_at);
    if (token.refresh_token) object.key("refreshToken").string(token.refresh_token->expose());
    if (token.client_id) object.key("clientId").string(*token.client_id);
    if (token.client_secret) object.key("clientSecret").string(token.client_secret->expose());
    if (registration_expires_at) object.key("registrationExpiresAt").string(*registration_expires_at);
    if (token.region) object.key("region").string(*token.region);
    if (token.start_url) object.key("startUrl").string(*token.start_url);
    object.finish();

    // The path is resolved after serializing, so a missing home directory must wipe the
    // already-filled buffer.
    auto path = path_for(env, identifier);
    if (!path) {
        qel_wrenfold_types::secret::wipe_string(buffer);
        co_return tl::unexpected(std::move(path.error()));
    }
    // The file system takes its own copy of the bytes and wipes it once written.
    auto written = co_await fs.write(*path, buffer);
    // The buffer is wiped whether or not the write succeeded, before the result is examined.
    qel_wrenfold_types::secret::wipe_string(buffer);
    if (!written)
        co_return tl::unexpected(CachedSsoTokenError::io_error("write", std::move(*path), std::move(written.error())));
    co_return tl::expected<void, CachedSsoTokenError>{};
}

}  // namespace qel_config::sso::cache
