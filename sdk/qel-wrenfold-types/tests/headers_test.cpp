/*
 * Tests the Headers multimap: names are lower-cased on entry and looked up in any case. append
 * keeps insertion order within a name, and insert replaces all of a name's values while returning
 * the old first one. try_insert and try_append check outside text and return HttpError values,
 * whereas insert and append end the process on invalid text. Debug rendering redacts a fixed set
 * of sensitive names, and HttpError's display and debug texts are pinned, including that a
 * non-UTF-8 value is never echoed.
 */
#include "qel_wrenfold_types/http/headers.h"

#include <gtest/gtest.h>

namespace qel_wrenfold_types::http {
namespace {

using error::display_string;
using fmt::debug_string;

TEST(Headers, NamesAreStoredInLowerCaseAndFoundInAnyCase) {
    Headers h;
    // insert returns no previous value when the name was not yet present.
    EXPECT_EQ(h.insert("Content-Type", "application/xml"), std::nullopt);
    EXPECT_EQ(h.get("content-type"), "application/xml");
    EXPECT_EQ(h.get("CONTENT-TYPE"), "application/xml");
    EXPECT_EQ(h.iter().front().first, "content-type");
}

TEST(Headers, InsertReplacesAndAppendKeepsOrder) {
    Headers h;
    // append reports false when the name had no values yet and true when it added to existing
    // ones; X-A below counts as the same name.
    EXPECT_FALSE(h.append("x-a", "1"));
    EXPECT_TRUE(h.append("x-a", "2"));
    h.append("x-b", "3");
    EXPECT_TRUE(h.append("X-A", "4"));
    // Values are grouped by name in order of first appearance: the third x-a value comes before
    // x-b even though x-b was appended earlier.
    const std::vector<std::pair<std::string_view, std::string_view>> want = {
        {"x-a", "1"}, {"x-a", "2"}, {"x-a", "4"}, {"x-b", "3"}};
    EXPECT_EQ(h.iter(), want);
    EXPECT_EQ(h.size(), 4u);
    // insert drops all three x-a values and returns the first of them, "1".
    EXPECT_EQ(h.insert("x-a", "5"), "1");  // the previous first value
    EXPECT_EQ(h.get_all("x-a"), (std::vector<std::string_view>{"5"}));
    EXPECT_EQ(h.remove("x-b"), "3");
    EXPECT_FALSE(h.contains("x-b"));
}

// Values from outside input are checked and refused as error values.
TEST(Headers, ValidationOfOutsideValues) {
    struct Case {
        std::string_view name;
        std::string_view value;
        std::optional<std::string_view> error;  // display text, none when accepted
    };
    // Values accept UTF-8 above 0x7f and tab but refuse CR, LF, NUL and DEL; names must be
    // non-empty ASCII token text, so spaces, colons, CR/LF and non-ASCII bytes fail.
    const Case cases[] = {
        // valid
        {"x-name", "caf\xC3\xA9", std::nullopt},  // bytes >= 0x80 that are UTF-8 pass
        {"x-name", "tab\there", std::nullopt},
        {"x-name", "", std::nullopt},
        {"x-zorv-sso_bearer_token", "tok", std::nullopt},
        // invalid values
        {"x-name", "line\nfeed", "invalid header value"},
        {"x-name", "cr\rhere", "invalid header value"},
        {"x-name", std::string_view("nul\0", 4), "invalid header value"},
        {"x-name", "del\x7f", "invalid header value"},
        {"x-name", "f\xff", "header `<unknown>` contains non-UTF8 octet at index 1"},
        // invalid names
        {"", "v", "invalid header name"},
        {"bad name", "v", "invalid header name"},
        {"x:y", "v", "invalid header name"},
        {"x-\xC3\xA9", "v", "invalid header name"},
        // hostile
        {"x-inject", "a\r\nSet-Cookie: evil=1", "invalid header value"},
        {"x-inject\r\nx-evil", "v", "invalid header name"},
    };
    for (const auto& c : cases) {
        Headers h;
        auto inserted = h.try_insert(c.name, c.value);
        // Both calls target the same Headers, so when the text is valid the append adds a second
        // value after the insert.
        auto appended = h.try_append(c.name, c.value);
        if (!c.error) {
            ASSERT_TRUE(inserted) << c.name << "=" << c.value;
            ASSERT_TRUE(appended);
            EXPECT_EQ(h.get_all(c.name).size(), 2u);
            continue;
        }
        ASSERT_FALSE(inserted) << c.name << "=" << c.value;
        ASSERT_FALSE(appended);
        EXPECT_EQ(display_string(inserted.error()), *c.error);
        // A refused name or value leaves the map empty: neither call applied anything.
        EXPECT_TRUE(h.empty());
    }
}

TEST(Headers, NonUtf8ErrorNeverEchoesTheValue) {
    // The readable prefix "secret-token-" is 13 bytes, giving valid_up_to 13, and the stored value
    // is shown only by its length, 14.
    auto e = HeaderValue::from_text("secret-token-\xff");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), HttpError::Kind::NonUtf8Header);
    const std::string shown = display_string(e.error()) + debug_string(e.error());
    EXPECT_EQ(shown.find("secret-token"), std::string::npos) << shown;
    EXPECT_EQ(
        debug_string(e.error()),
        "HttpError { kind: NonUtf8Header(NonUtf8Header { error: Utf8Error { valid_up_to: 13, error_len: Some(1) }, "
        "value: ** redacted (length=14) **, name: None }), source: None }");
    // With a name given, the display uses it instead of <unknown>; the error position {1, 1} gives
    // index 1.
    const HttpError named = HttpError::non_utf8_header(NonUtf8Header{{1, 1}, "f\xff", "x-a"});
    EXPECT_EQ(display_string(named), "header `x-a` contains non-UTF8 octet at index 1");
}

TEST(HeadersDeathTest, TrustedPathStopsOnInvalidText) {
    Headers h;
    // The untested path is stricter than try_insert: it refuses even valid UTF-8 such as café,
    // which try_insert accepted.
    EXPECT_DEATH(h.insert("x-name", "caf\xC3\xA9"), "header value must be visible ASCII text");
    EXPECT_DEATH(h.insert("x-name", "a\nb"), "header value must be visible ASCII text");
    EXPECT_DEATH(h.append("bad name", "v"), "header name must be valid");
}

TEST(Headers, RenderingRedactsSensitiveValues) {
    const std::string_view sensitive[] = {
        "authorization",
        "Proxy-Authorization",
        "x-zorv-security-token",
        "cookie",
        "set-cookie",
        "x-zorv-server-side-encryption-customer-key",
        "x-zorv-server-side-encryption-customer-key-md5",
        "x-zorv-copy-source-server-side-encryption-customer-key",
        "x-zorv-copy-source-server-side-encryption-customer-key-md5",
        "x-zorv-sso_bearer_token",
        "X-QEL-Nimbra-Metadata-Token",
    };
    // Each name is inserted in its given case; the expected text uses the lower-cased name from
    // header_name, shows only the length of "abc", and escapes the plain value's quotes.
    for (const auto name : sensitive) {
        Headers h;
        h.insert(name, "abc");
        h.insert("x-plain", "shown \"q\"");
        const std::string lower = *header_name(name);
        EXPECT_EQ(debug_string(h), "{\"" + lower + "\": ** redacted (length=3) **, \"x-plain\": \"shown \\\"q\\\"\"}");
        EXPECT_TRUE(is_sensitive_header(name));
    }
    // Matching is by exact name, ignoring case only: a dash spelling and an added suffix are not
    // sensitive.
    EXPECT_FALSE(is_sensitive_header("x-zorv-sso-bearer-token"));
    EXPECT_FALSE(is_sensitive_header("authorization2"));
}

TEST(HttpError, DisplayTexts) {
    struct Case {
        HttpError error;
        std::string_view text;
        std::string_view kind;
    };
    Case cases[] = {
        {HttpError::invalid_extensions(),
         "Extensions were provided during initialization. This prevents the request format from being converted.",
         "InvalidExtensions"},
        {HttpError::invalid_header_name(), "invalid header name", "InvalidHeaderName"},
        {HttpError::invalid_header_value(), "invalid header value", "InvalidHeaderValue"},
        {HttpError::invalid_method(), "invalid HTTP method", "InvalidMethod"},
        {HttpError::invalid_status_code(), "invalid HTTP status code", "InvalidStatusCode"},
        {HttpError::invalid_uri(), "endpoint is not a valid URI", "InvalidUri"},
        {HttpError::invalid_uri_parts(), "endpoint parts are not valid", "InvalidUriParts"},
        {HttpError::missing_authority(), "endpoint must contain authority", "MissingAuthority"},
        {HttpError::missing_scheme(), "endpoint must contain scheme", "MissingScheme"},
    };
    // Each kind's debug form is its kind name with source None.
    for (const auto& c : cases) {
        EXPECT_EQ(display_string(c.error), c.text);
        EXPECT_EQ(debug_string(c.error), "HttpError { kind: " + std::string(c.kind) + ", source: None }");
    }
    // With a source, the chain appends the cause's message after ": " and the render shows it as
    // Some.
    const HttpError with_source = HttpError::invalid_uri(error::BoxError::from_message("bad authority"));
    EXPECT_EQ(
        error::ErrorChainDisplay(with_source).to_string(),
        "endpoint is not a valid URI: bad authority (HttpError { kind: InvalidUri, source: Some(\"bad authority\") })");
}

}  // namespace
}  // namespace qel_wrenfold_types::http
