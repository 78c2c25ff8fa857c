// The single sign-on token cache file: its name, reading it in every shape, and writing it under a
// temporary home directory.

#include "qel_config/sso/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel_config/sso/token.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "temp_home.h"

namespace qel_config::sso::cache {
namespace {

using qel_types::fs::Fs;
using qel_wrenfold_async::rt::block_on;
using qel_wrenfold_types::error::display_string;
using qel_wrenfold_types::fmt::debug_string;
using test::read_file;
using test::TempHome;
using Kind = CachedSsoTokenError::Kind;

// The wrapper's single co_return always sets the optional, so the dereference below is sound.
template <class T>
T run(qel_wrenfold_async::Task<T> task) {
    auto wrapped = [](qel_wrenfold_async::Task<T> t) -> qel_wrenfold_async::Task<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(t));
    }(std::move(task));
    return std::move(*block_on(std::move(wrapped)));
}

SystemTime at_seconds(std::int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

TEST(SsoTokenCache, FileNameIsTheHexSha1OfTheIdentifierAsWritten) {
    struct Case {
        std::string identifier;
        std::string home;
        std::string path;
    };
    // SHA-1 known answers: FIPS 180's "abc" and the empty message.
    const std::vector<Case> cases = {
        {"abc", "/home/u", "/home/u/.qel/sso/cache/a9993e364706816aba3e25717850c26c9cd0d89d.json"},
        {"abc", "/home/u/", "/home/u/.qel/sso/cache/a9993e364706816aba3e25717850c26c9cd0d89d.json"},
        {"", "/h", "/h/.qel/sso/cache/da39a3ee5e6b4b0d3255bfef95601890afd80709.json"},
    };
    // Both homes for "abc" give the same path, so a trailing slash on the home is not doubled.
    for (const auto& c : cases) EXPECT_EQ(cached_token_path(c.identifier, c.home), c.path) << c.identifier;
    // No folding, trimming or normalising: another spelling is another file.
    EXPECT_NE(cached_token_path("ABC", "/h"), cached_token_path("abc", "/h"));
    // A trailing space changes the hash, so identifiers are hashed exactly as given.
    EXPECT_NE(cached_token_path("abc ", "/h"), cached_token_path("abc", "/h"));
}

TEST(SsoTokenCache, ReadsEveryMemberInAnyLetterCaseAndKeepsTheLast) {
    const auto token = parse_cached_token(R"({
        "ACCESSTOKEN": "first", "accesstoken": "access-\u0041",
        "expiresAt": "2030-01-02T03:04:05Z",
        "refreshToken": "refresh", "clientId": "client", "clientSecret": "secret",
        "registrationExpiresAt": "2031-01-01T00:00:00Z", "region": "na-east-1", "startUrl": "https://start",
        "nested": {"accessToken": "not me", "deep": [[{"a": [1, 2]}]]}, "list": [1, "two", null],
        "other": 12.5
    })");
    ASSERT_TRUE(token) << display_string(token.error());
    EXPECT_EQ(token->access_token.expose(), "access-A");
    // expiresAt becomes whole seconds since the epoch.
    EXPECT_EQ(token->expires_at, SystemTime(std::chrono::seconds(1893553445)));
    EXPECT_EQ(token->refresh_token->expose(), "refresh");
    EXPECT_EQ(token->client_id, "client");
    EXPECT_EQ(token->client_secret->expose(), "secret");
    EXPECT_EQ(token->registration_expires_at, at_seconds(1924992000));
    EXPECT_EQ(token->region, "na-east-1");
    EXPECT_EQ(token->start_url, "https://start");
    // The debug rendering hides the access token and client secret and shows the redaction marker
    // instead.
    const std::string shown = debug_string(*token);
    EXPECT_EQ(shown.find("access-A"), std::string::npos) << shown;
    // A closing quote after "secret" would mean the client secret was printed as a quoted string.
    EXPECT_EQ(shown.find("secret\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("** redacted **"), std::string::npos) << shown;
}

TEST(SsoTokenCache, RefusedFiles) {
    struct Case {
        std::string name;
        std::string text;
        Kind kind;
        std::string display;
        std::string source = {};
    };
    // 513 nested arrays under an unknown member, deeper than the parser allows when skipping a
    // value, so it fails with a recursion-depth error.
    const std::string deep = R"({"x":)" + std::string(513, '[') + std::string(513, ']') + "}";
    // Names must be camel case; a date of the wrong JSON type reads as missing rather than
    // invalid; dates must end in Z, so an equal +00:00 offset is refused; the top level must be an
    // object with nothing after it.
    const std::vector<Case> cases = {
        {"underscored name", R"({"access_token":"a","expiresAt":"2030-01-01T00:00:00Z"})", Kind::MissingField,
         "missing field `accessToken` in cached SSO token file"},
        {"number for a date", R"({"accessToken":"a","expiresAt":1})", Kind::MissingField,
         "missing field `expiresAt` in cached SSO token file"},
        {"zero offset", R"({"accessToken":"a","expiresAt":"2030-01-01T00:00:00+00:00"})", Kind::InvalidField,
         "invalid value for the `expiresAt` field in the cached SSO token file"},
        {"bad registration date",
         R"({"accessToken":"a","expiresAt":"2030-01-01T00:00:00Z","registrationExpiresAt":"x"})", Kind::InvalidField,
         "invalid value for the `registrationExpiresAt` field in the cached SSO token file"},
        {"array", "[1]", Kind::Other, "expected a JSON document starting with `{`"},
        {"empty", "", Kind::Other, "expected a JSON document starting with `{`"},
        {"trailing object", R"({"accessToken":"a","expiresAt":"2030-01-01T00:00:00Z"} {})", Kind::Other,
         "found more JSON tokens after completing parsing"},
        {"cut off", R"({"accessToken":"a")", Kind::JsonError, "invalid JSON in cached SSO token file",
         "unexpected end of stream"},
        {"not JSON", "accessToken=a", Kind::JsonError, "invalid JSON in cached SSO token file"},
        {"too deep", deep, Kind::JsonError, "invalid JSON in cached SSO token file",
         "exceeded max recursion depth while skipping value"},
        {"value cut off", R"({"x":[1,)", Kind::JsonError, "invalid JSON in cached SSO token file",
         "unexpected end of stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto token = parse_cached_token(c.text);
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error().kind(), c.kind);
        EXPECT_EQ(display_string(token.error()), c.display);
        // Only rows that name a source check it, and only as a substring of the source's display.
        if (!c.source.empty()) {
            ASSERT_NE(token.error().source(), nullptr);
            EXPECT_NE(display_string(*token.error().source()).find(c.source), std::string::npos)
                << display_string(*token.error().source());
        }
    }
    // The same instant written with "Z" loads.
    EXPECT_TRUE(parse_cached_token(R"({"accessToken":"a","expiresAt":"2030-01-01T00:00:00Z"})"));
}

// Sets the file-creation mask for the holder's lifetime.
struct Umask {
    // Installs the new mask and keeps the previous one, which the destructor restores even when an
    // assertion returns early.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST(SsoTokenCache, SavesOwnerOnlyInTableOrderAndLoadsItBack) {
    TempHome home;
    std::filesystem::create_directories(home.path() + "/.qel/sso/cache");
    const auto env = home.env();
    const std::string path = cached_token_path("my-session", home.path());

    // Only the required fields are set; the quote inside the token checks that JSON escaping is
    // applied on save.
    CachedSsoToken bare{SecretString("t\"1"), {}, {}, at_seconds(1893456000), {}, {}, {}, {}};
    {
        const Umask mask(0277);  // would leave the owner read-only on a plain create
        ASSERT_TRUE(run(save_cached_token(env, Fs::real(), "my-session", bare)));
    }
    EXPECT_EQ(read_file(path), R"({"accessToken":"t\"1","expiresAt":"2030-01-01T00:00:00Z"})");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Owner read and write, even under a mask that would strip the owner's write bit: the saved
    // mode does not follow the mask.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    CachedSsoToken full{SecretString("access"),  "client",    SecretString("client-secret"), at_seconds(1893456000),
                        SecretString("refresh"), "na-east-1", at_seconds(1924992000),        "https://start"};
    // Saving again under the same session replaces the earlier file.
    ASSERT_TRUE(run(save_cached_token(env, Fs::real(), "my-session", full)));
    // Members are written in a fixed order with the required ones first, and unset optional
    // members are left out, as the bare token showed.
    EXPECT_EQ(read_file(path),
              R"({"accessToken":"access","expiresAt":"2030-01-01T00:00:00Z","refreshToken":"refresh",)"
              R"("clientId":"client","clientSecret":"client-secret","registrationExpiresAt":"2031-01-01T00:00:00Z",)"
              R"("region":"na-east-1","startUrl":"https://start"})");
    const auto loaded = run(load_cached_token(env, Fs::real(), "my-session"));
    ASSERT_TRUE(loaded) << display_string(loaded.error());
    // Debug strings are compared because secrets render redacted; the refresh token's real value
    // is checked through expose.
    EXPECT_EQ(debug_string(*loaded), debug_string(full));
    EXPECT_EQ(loaded->refresh_token->expose(), "refresh");
    // Nothing but the file is left in the directory.
    for (const auto& entry : std::filesystem::directory_iterator(home.path() + "/.qel/sso/cache")) {
        EXPECT_EQ(entry.path().string(), path);
    }
}

TEST(SsoTokenCache, ALinkPlantedAtTheFileIsReplacedNotFollowed) {
    TempHome home;
    std::filesystem::create_directories(home.path() + "/.qel/sso/cache");
    const std::string elsewhere = home.write("elsewhere", "untouched");
    const std::string path = cached_token_path("s", home.path());
    // The cache path is made a link to a file outside the cache before saving.
    std::filesystem::create_symlink(elsewhere, path);
    CachedSsoToken token{SecretString("a"), {}, {}, at_seconds(0), {}, {}, {}, {}};
    ASSERT_TRUE(run(save_cached_token(home.env(), Fs::real(), "s", token)));
    // The link's target keeps its text, and the path is now a regular file holding the token.
    EXPECT_EQ(read_file(elsewhere), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_file(path), R"({"accessToken":"a","expiresAt":"1970-01-01T00:00:00Z"})");
}

TEST(SsoTokenCache, FileSystemAndHomeFailures) {
    TempHome home;
    const std::string path = cached_token_path("s", home.path());
    CachedSsoToken token{SecretString("a"), {}, {}, at_seconds(0), {}, {}, {}, {}};

    // No cache directory: the write fails and makes nothing.
    const auto saved = run(save_cached_token(home.env(), Fs::real(), "s", token));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), Kind::IoError);
    // The error names the path it tried to write, and its source is expected to carry the
    // underlying file-system error.
    EXPECT_EQ(display_string(saved.error()), "failed to write `" + path + "`");
    ASSERT_NE(saved.error().source(), nullptr);
    // Saving creates no missing directories.
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/.qel/sso"));

    const auto missing = run(load_cached_token(home.env(), Fs::real(), "s"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(display_string(missing.error()), "failed to read `" + path + "`");
    // The debug form shows the underlying not-found error kind, which the display string leaves
    // out.
    EXPECT_NE(debug_string(missing.error()).find("NotFound"), std::string::npos) << debug_string(missing.error());

    // An empty fake environment offers nothing to resolve a home from, so loading fails before any
    // file is touched.
    const auto homeless = run(load_cached_token(qel_types::env::Env::from_fake({}), Fs::real(), "s"));
    ASSERT_FALSE(homeless);
    EXPECT_EQ(homeless.error().kind(), Kind::NoHomeDirectory);
    EXPECT_EQ(display_string(homeless.error()), "couldn't resolve a home directory");
}

TEST(SsoTokenProviderError, TheCacheErrorIsACauseButNotASource) {
    // The cache error is kept as the cause only: the display shows just the outer message,
    // source() is null, and the debug form still names the inner MissingField.
    const auto error = token::SsoTokenProviderError::failed_to_load_token(CachedSsoTokenError::missing_field("x"));
    EXPECT_EQ(display_string(error), "failed to load the cached SSO token");
    EXPECT_EQ(error.source(), nullptr);
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_EQ(debug_string(error), "FailedToLoadToken { source: MissingField(\"x\") }");
}

}  // namespace
}  // namespace qel_config::sso::cache
