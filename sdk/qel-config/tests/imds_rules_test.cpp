/*
 * Checks the IMDS client's rules directly, with no service involved. It covers parsing the
 * endpoint mode and mapping it to a base URI, and reading a token response from its status, body
 * and TTL header. It also covers extending a stale credential expiry by a random short lifetime,
 * judging which role names may be put in a path, and deciding when earlier credentials may still
 * be served. Warnings are captured to check the text the expiry extension logs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_config/imds/client.h"
#include "qel_config/imds/credentials.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_config::imds {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
namespace fmt = qel_wrenfold_types::fmt;
using client::TokenError;
using Kind = TokenError::Kind;

TEST(ImdsEndpointMode, ParsingAndUris) {
    // Matching ignores letter case but nothing else. Surrounding spaces, the empty string and
    // unknown names are refused, and the error quotes the input in backticks.
    EXPECT_EQ(client::endpoint_mode_from_str("IPv6"), client::EndpointMode::IpV6);
    EXPECT_EQ(client::endpoint_mode_from_str("ipv4"), client::EndpointMode::IpV4);
    for (const std::string bad : {"ipv5", "", " ipv4", "ipv4 ", "ip4"}) {
        auto mode = client::endpoint_mode_from_str(bad);
        ASSERT_FALSE(mode) << bad;
        EXPECT_EQ(fmt::display_string(mode.error()),
                  "`" + bad + "` is not a valid endpoint mode. Valid values are [`IPv4`, `IPv6`]");
    }
    // Base URIs carry no trailing slash, and the IPv6 address is bracketed.
    EXPECT_EQ(client::endpoint_uri(client::EndpointMode::IpV4), "http://169.254.169.254");
    EXPECT_EQ(client::endpoint_uri(client::EndpointMode::IpV6), "http://[fd00:0:169::254]");
    auto error = client::BuildError::invalid_endpoint_mode(client::InvalidEndpointMode("ipv5"));
    EXPECT_EQ(fmt::display_string(error), "failed to build IMDS client: invalid endpoint mode");
    // The build error's own text is generic. The rejected input appears only in its source, which
    // begins with the backticked value.
    EXPECT_EQ(qel_wrenfold_types::error::display_string(*error.source()).substr(0, 5), "`ipv5");
}

TEST(ImdsTokenResponse, Table) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<std::string> ttl;
        std::optional<Kind> error;
        std::int64_t seconds = 0;
    };
    // A null TTL pointer means the header is absent. Status 400 and 403 map to their own kinds
    // even with a valid TTL, while a 500 without a TTL reports NoTtl. A TTL may carry a leading
    // "+". Empty, non-numeric, negative and space-prefixed values are refused, as are the largest
    // 64-bit unsigned value and one beyond it. An empty body or well-formed multi-byte UTF-8 is a
    // valid token. A trailing line feed, or a tab with stray high bytes, is not.
    const Case cases[] = {
        {200, "token", "21600", std::nullopt, 21600},
        {200, "", "60", std::nullopt, 60},
        {200, "tok", "+60", std::nullopt, 60},
        {200, "tok\tvalue\x80\xc3\xa9", "1", Kind::InvalidToken},
        {200, "t\xc3\xa9", "1", std::nullopt, 1},
        {200, "tok\n", "60", Kind::InvalidToken},
        {200, "tok", std::nullopt, Kind::NoTtl},
        {200, "tok", "", Kind::InvalidTtl},
        {200, "tok", "abc", Kind::InvalidTtl},
        {200, "tok", "-1", Kind::InvalidTtl},
        {200, "tok", " 60", Kind::InvalidTtl},
        {200, "tok", "18446744073709551616", Kind::InvalidTtl},
        {200, "tok", "18446744073709551615", Kind::InvalidTtl},
        {400, "tok", "60", Kind::InvalidParameters},
        {403, "tok", "60", Kind::Forbidden},
        {500, "tok", std::nullopt, Kind::NoTtl},
    };
    for (const auto& c : cases) {
        auto parsed = client::parse_token_response(c.status, c.body, c.ttl ? &*c.ttl : nullptr);
        if (c.error) {
            ASSERT_FALSE(parsed) << c.body << " " << c.ttl.value_or("none");
            EXPECT_EQ(parsed.error().kind(), *c.error) << c.body << " " << c.ttl.value_or("none");
            continue;
        }
        ASSERT_TRUE(parsed) << c.body;
        EXPECT_EQ(parsed->value.expose(), c.body);
        EXPECT_EQ(parsed->ttl.count(), c.seconds);
    }
    EXPECT_EQ(fmt::debug_string(TokenError(Kind::NoTtl)), "TokenError { kind: NoTtl }");
    EXPECT_EQ(fmt::display_string(TokenError(Kind::Forbidden)),
              "request forbidden: IMDS is disabled or the caller has insufficient permissions.");
}

TEST(ImdsStaleExpiry, ExtendsOnlyWhatHasExpired) {
    using namespace std::chrono;
    const credentials::SystemTime now{seconds(1767225600) + milliseconds(250)};
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    tracing::ScopedSubscriber scope(capture);
    // An expiry still in the future, even by one second, comes back unchanged and logs nothing.
    EXPECT_EQ(credentials::extend_stale_expiry(now + seconds(1), now), now + seconds(1));
    EXPECT_TRUE(capture->events().empty());
    // An expiry equal to now and one an hour past both get a new expiry 600 to 900 seconds after
    // now.
    for (const auto expiration : {now, now - hours(1)}) {
        const auto extended = credentials::extend_stale_expiry(expiration, now);
        EXPECT_GE(extended - now, seconds(600));
        EXPECT_LE(extended - now, seconds(900));
        // The added offset is a whole number of seconds, so now's 250 ms fraction survives.
        EXPECT_EQ((extended - now) % seconds(1), nanoseconds(0));  // now's fraction is kept
    }
    // Seeded with the whole second alone: the same draw within one second.
    EXPECT_EQ(
        credentials::extend_stale_expiry(now, now) - now,
        credentials::extend_stale_expiry(now - milliseconds(200), now - milliseconds(200)) - (now - milliseconds(200)));
    const auto warnings = capture->events();
    // There are four warnings: one for each loop iteration and one for each call in the comparison
    // above. The unchanged case logged none.
    ASSERT_EQ(warnings.size(), 4u);
    const std::string& text = warnings[0].message;
    const std::string prefix =
        "Attempting credential expiration extension due to a credential service availability "
        "issue. A refresh of these credentials will be attempted again within the next ";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    // The minutes figure follows the prefix directly and must lie between 10 and 15, matching the
    // 600 to 900 second range.
    const double minutes = std::stod(text.substr(prefix.size()));
    EXPECT_GE(minutes, 10.0);
    EXPECT_LE(minutes, 15.0);
    EXPECT_EQ(text.substr(text.size() - 9), " minutes.");
}

TEST(ImdsRoleName, SafeCharacterSet) {
    // Letters, digits and the characters _+=,.@- are accepted, up to 64 characters.
    for (const std::string& ok : {std::string("my-role"), std::string("Role_1+=,.@"), std::string(64, 'a')}) {
        EXPECT_TRUE(credentials::is_safe_role_name(ok)) << ok;
    }
    for (const std::string& bad :
         std::vector<std::string>{"", "role\n", "../meta-data", "a/b", "role name", "r%2e", std::string(65, 'a')}) {
        // The empty name, a line feed, any slash, a space, a percent sign and a 65-character name
        // are all refused.
        EXPECT_FALSE(credentials::is_safe_role_name(bad)) << bad;
    }
}

TEST(ImdsEarlierCredentials, ServedOnlyWhileUnexpiredAndEnabled) {
    using namespace std::chrono;
    const credentials::SystemTime now{seconds(1767225600)};
    // The result is true only when the expiry is strictly after now and the third argument is
    // false. An expiry equal to now, a past one, no expiry at all, or a true third argument each
    // give false.
    EXPECT_TRUE(credentials::may_serve_earlier(now + seconds(1), now, false));
    EXPECT_FALSE(credentials::may_serve_earlier(now, now, false));
    EXPECT_FALSE(credentials::may_serve_earlier(now - hours(1), now, false));
    EXPECT_FALSE(credentials::may_serve_earlier(now + hours(1), now, true));
    EXPECT_FALSE(credentials::may_serve_earlier(std::nullopt, now, false));
}

}  // namespace
}  // namespace qel_config::imds
