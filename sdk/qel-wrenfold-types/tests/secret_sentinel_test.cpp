// Every type that holds a secret is rendered, displayed, printed and logged here with a sentinel
// secret inside; none of those texts may contain the sentinel. Types that hold secrets are added to
// this file as they are written.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qel_wrenfold_types/error.h"
#include "qel_wrenfold_types/secret.h"
#include "qel_wrenfold_types/tracing.h"
#include "qel_wrenfold_types/type_erasure.h"

namespace qel_wrenfold_types {
namespace {

// The sentinel is planted inside every secret value below; expect_clean then searches each
// rendered text for it.
constexpr std::string_view SENTINEL = "SENTINEL-wJalrXUtnFEMI-K7MDENG";

// Builds the SecretBytes input from the same characters as the sentinel, so a byte secret that
// leaked would show the same searchable text.
std::vector<std::uint8_t> sentinel_bytes() { return {SENTINEL.begin(), SENTINEL.end()}; }

// An error that carries a secret (a rejected token, say) must not leak it either.
class RejectedTokenError final : public error::Error {
public:
    explicit RejectedTokenError(secret::SecretString token) : m_token(std::move(token)) {}
    // display writes fixed text and never reads m_token; only render passes the token through
    // debug_struct, so that path relies on SecretString's own redacting rendering.
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str("token was rejected"); }
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("RejectedTokenError").field("token", m_token).finish();
    }

private:
    secret::SecretString m_token;
};

// Three checks per text: the whole sentinel is absent, a fragment of it is absent (so a partial or
// cut-off leak still fails), and the redaction marker is present (so a rendering that silently
// drops the field does not pass); `what` and the text label any failure.
void expect_clean(const std::string& text, std::string_view what) {
    EXPECT_EQ(text.find(SENTINEL), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find("wJalrXUtnFEMI"), std::string::npos) << what << ": " << text;
    EXPECT_NE(text.find("** redacted **"), std::string::npos) << what << ": " << text;
}

TEST(SecretSentinel, NoRenderingShowsTheSecret) {
    const secret::SecretString s(SENTINEL);
    const secret::SecretBytes b(sentinel_bytes());

    expect_clean(fmt::debug_string(s), "SecretString");
    expect_clean(fmt::display_string(s), "SecretString display");
    expect_clean(fmt::debug_string(b), "SecretBytes");
    expect_clean(fmt::display_string(b), "SecretBytes display");
    // Containers render each element through that element's own renderer, so the optional, the
    // two-element list and the map must each still show only the marker.
    expect_clean(fmt::debug_string(std::optional<secret::SecretString>(s)), "optional");
    expect_clean(fmt::debug_string(std::vector<secret::SecretBytes>{b, b}), "list");
    expect_clean(fmt::debug_string(std::map<std::string, secret::SecretString>{{"secret_access_key", s}}), "map");

    // Boxes put a prefix before the held value's rendering; the secret has to stay redacted after
    // type erasure and after a clone made through the box's clone function.
    expect_clean(fmt::debug_string(type_erasure::TypeErasedBox::make(s)), "box");
    expect_clean(fmt::debug_string(type_erasure::TypeErasedBox::new_with_clone(b)), "cloneable box");
    auto cloned = type_erasure::TypeErasedBox::new_with_clone(s).try_clone();
    // ASSERT stops the test here, before the empty optional would be dereferenced.
    ASSERT_TRUE(cloned.has_value());
    expect_clean(fmt::debug_string(*cloned), "cloned box");

    const RejectedTokenError err{secret::SecretString(SENTINEL)};
    expect_clean(fmt::debug_string(err), "error rendering");
    // ErrorChainDisplay builds its text from display and render of the error, so both of
    // RejectedTokenError's paths are covered here.
    expect_clean(error::ErrorChainDisplay(err).to_string(), "error chain");
    expect_clean(fmt::debug_string(type_erasure::TypeErasedError::make(RejectedTokenError{s})), "error box");

    std::ostringstream os;
    // Stream insertion is a separate path from fmt; both values go into one stream, so a single
    // check covers the two.
    os << s << b;
    expect_clean(os.str(), "stream");
}

// Mixes a secret, an optional secret and a plain string, so the expected rendering shows that
// redaction keeps field names, prints None for an absent optional and leaves plain fields as they
// are.
struct CachedToken {
    secret::SecretString access_token;
    std::optional<secret::SecretString> refresh_token;
    std::string region;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("CachedToken")
            .field("access_token", access_token)
            .field("refresh_token", refresh_token)
            .field("region", region)
            .finish();
    }
};

TEST(SecretSentinel, RedactionKeepsTheShapeOfTheRendering) {
    const secret::SecretString s(SENTINEL);
    // Each pair is (actual, expected); the marker appears quoted, as a string would in debug
    // output, so the surrounding syntax of each container stays the same.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fmt::debug_string(s), R"("** redacted **")"},
        {fmt::debug_string(std::optional<secret::SecretString>(s)), R"(Some("** redacted **"))"},
        {fmt::debug_string(std::vector<secret::SecretString>{s}), R"(["** redacted **"])"},
        {fmt::debug_string(CachedToken{s, std::nullopt, "eu-north-1"}),
         R"(CachedToken { access_token: "** redacted **", refresh_token: None, region: "eu-north-1" })"},
        {fmt::debug_string(type_erasure::TypeErasedBox::make(s)), R"(TypeErasedBox[!Clone]:"** redacted **")"},
    };
    // EXPECT rather than ASSERT, so every mismatching case is reported in one run.
    for (const auto& [rendered, expected] : cases) EXPECT_EQ(rendered, expected);
}

TEST(SecretSentinel, LogsNeverCarryTheSecret) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>();
    // ScopedSubscriber installs the capture for the rest of this test; the single event carries
    // the secret in debug and display form, the error, and an already-built chain text.
    tracing::ScopedSubscriber scope(capture);
    const secret::SecretString s(SENTINEL);
    const RejectedTokenError err{secret::SecretString(SENTINEL)};
    QEL_WARN("qel_wrenfold_types::tests", "credentials loaded", tracing::debug("secret", s),
             tracing::display("display", s), tracing::debug("err", err),
             tracing::text("chain", error::ErrorChainDisplay(err).to_string()));
    // Exactly one event is required, so all_text holds only this log line.
    ASSERT_EQ(capture->events().size(), 1u);
    expect_clean(capture->all_text(), "captured log");
}

}  // namespace
}  // namespace qel_wrenfold_types
