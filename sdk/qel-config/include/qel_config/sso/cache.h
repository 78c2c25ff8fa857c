#pragma once

// The single sign-on token cache: one small JSON file per sign-on session (or per start URL) under
// "~/.qel/sso/cache", named by the SHA-1 of that identifier, holding an access token and what is
// needed to refresh it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_types/env.h"
#include "qel_types/fs.h"
#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/secret.h"

namespace qel_config::sso::cache {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::secret::SecretString;
using SystemTime = std::chrono::system_clock::time_point;

/** A cached token; the three secrets are wiping texts and print redacted. */
struct CachedSsoToken {
    SecretString access_token;
    std::optional<std::string> client_id;
    std::optional<SecretString> client_secret;
    SystemTime expires_at;
    std::optional<SecretString> refresh_token;
    std::optional<std::string> region;
    std::optional<SystemTime> registration_expires_at;
    std::optional<std::string> start_url;

    /** "CachedSsoToken { access_token, client_id, client_secret, expires_at, refresh_token, region,
     *  registration_expires_at, start_url }" */
    fmt::FmtResult render(fmt::Formatter& f) const;
};

/** The error of reading and writing the cache file. */
class CachedSsoTokenError final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind : std::uint8_t {
        FailedToFormatDateTime,
        InvalidField,
        IoError,
        JsonError,
        MissingField,
        NoHomeDirectory,
        Other,
    };

    static CachedSsoTokenError failed_to_format_date_time(BoxError source);
    static CachedSsoTokenError invalid_field(std::string_view field, BoxError source);
    /** `what` is "read" or "write". */
    static CachedSsoTokenError io_error(std::string_view what, std::string path, qel_types::fs::IoError source);
    static CachedSsoTokenError json_error(BoxError source);
    static CachedSsoTokenError missing_field(std::string_view field);
    static CachedSsoTokenError no_home_directory();
    static CachedSsoTokenError other(std::string message);

    CachedSsoTokenError(CachedSsoTokenError&&) noexcept = default;
    CachedSsoTokenError& operator=(CachedSsoTokenError&&) noexcept = default;

    Kind kind() const noexcept { return m_kind; }
    /** The member of InvalidField and MissingField, the operation of IoError. */
    std::string_view field() const noexcept { return m_field; }
    /** The path of IoError, the message of Other. */
    const std::string& text() const noexcept { return m_text; }

    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;
    /** The carried error of FailedToFormatDateTime, InvalidField, IoError and JsonError. */
    const qel_wrenfold_types::error::Error* source() const noexcept override;

private:
    CachedSsoTokenError(Kind kind, std::string_view field, std::string text, std::optional<BoxError> source)
        : m_kind(kind), m_field(field), m_text(std::move(text)), m_source(std::move(source)) {}

    Kind m_kind;
    std::string_view m_field;
    std::string m_text;
    std::optional<BoxError> m_source;
};

/** `home`/.qel/sso/cache/<lower-case hex SHA-1 of `identifier`>.json */
std::string cached_token_path(std::string_view identifier, std::string_view home);

/** The file's bytes read into a token. */
tl::expected<CachedSsoToken, CachedSsoTokenError> parse_cached_token(std::string_view bytes);

/** Reads the cache file of `identifier` under the home directory `env` names. */
qel_wrenfold_async::Task<tl::expected<CachedSsoToken, CachedSsoTokenError>> load_cached_token(qel_types::env::Env env,
                                                                                              qel_types::fs::Fs fs,
                                                                                              std::string identifier);

/**
 * Replaces the cache file of `identifier` with `token`, readable by its owner only, through the
 * file system's temporary-file-and-rename write. The cache directory is not created.
 */
qel_wrenfold_async::Task<tl::expected<void, CachedSsoTokenError>> save_cached_token(qel_types::env::Env env,
                                                                                    qel_types::fs::Fs fs,
                                                                                    std::string identifier,
                                                                                    CachedSsoToken token);

}  // namespace qel_config::sso::cache
