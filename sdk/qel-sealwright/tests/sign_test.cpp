/*
 * Tests the signer end to end against fixed expected values. Most tests build the same GET
 * request, signing parameters and identity through the helpers below. They then check the
 * canonical request text or its SHA-256, the signature, and the header or query instructions, in
 * header and query mode, with and without a session token. Later tests cover the chunk and trailer
 * signing chain, handing a signer over a channel, the string-to-sign shapes, key derivation across
 * a UTC day boundary, error causes, the params builder, redacted body debug output, tracing, and
 * applying instructions to an HTTP request.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qel_sealwright/canonical_request.h"
#include "qel_sealwright/chunk.h"
#include "qel_sealwright/digest.h"
#include "qel_sealwright/sign.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_sealwright {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The expected values below were computed once by tests/signing_oracle.py, an independent Python
// reckoning of the same requests (hashlib/hmac only, written from the signing rules), and pasted here.
constexpr std::string_view SCOPE_CREDENTIAL = "QIDTESTKEY0001/20240506/north-1/svc/qel4_request";
// Each *_CREQ_SHA is the SHA-256 hex of a canonical request's text and each *_SIG is a final
// signature, so changing URI, HEADERS, SIGNED_AT, the credentials or the settings invalidates all
// of them together.
constexpr std::string_view HEADER_PLAIN_CREQ_SHA = "db77808a32fea62ff83e351068b8873af6e2004b1b4c486adb9ab8d569e0a5f6";
constexpr std::string_view HEADER_PLAIN_SIG = "5d0406d3261b3d7d6faa6cf88b8bea9d349ab19fd1f40c93bbe8f597f164412b";
constexpr std::string_view HEADER_TOKEN_CREQ_SHA = "7f38a3504cd061a2dcc2eca93809bca8b62c81374173c16ced2d65634a89e291";
constexpr std::string_view HEADER_TOKEN_SIG = "27aef8494dde8115cdc200edcbcb390755dc8643608680aa758af69f0cd21ea1";
constexpr std::string_view QUERY_PLAIN_CREQ_SHA = "9f898f4af2631ea36fed6a192aeb71c16a9756a058638caa538291b5f24756f2";
constexpr std::string_view QUERY_PLAIN_SIG = "56bcdf8bc8287dc3d98183ecf3e202431f5b32c77f51905a8557d5969ca3fcf3";
constexpr std::string_view QUERY_TOKEN_CREQ_SHA = "e0570fe4f0ab6b0f369a2e678ec48f7f5c7abfdea8e62fe3d1ac485d0be432b9";
constexpr std::string_view QUERY_TOKEN_SIG = "055ccf6b3498c95edce42854b5ce5022b350fb924da683840676f32f6c7b2c58";
// These four are one chain seeded with HEADER_TOKEN_SIG: each signature covers the one before it,
// so they only match when signed in exactly this order.
constexpr std::string_view CHUNK1_SIG = "133035493f91c60c29fd276da54cc7058da94059b0d151f15ad9b03dd62dd545";
constexpr std::string_view CHUNK2_SIG = "3622078d661e2e6d0e8902ccb9ccc70baaf754dd781b371cf6a857ec779387de";
constexpr std::string_view CHUNK3_SIG = "5690b00dbe66b34cd0cec7d26d7cb30a4292e6455cc176232902926dcd2416c7";
constexpr std::string_view TRAILER_SIG = "ae318f5ebc1b3c9a32ce89ffcb5fdf740f86b8ad2a2fd9ee9b3f86285470cbb8";

// Every expected date and time string in this file is this instant formatted; key derivation uses
// only its UTC day.
const DateTime SIGNED_AT = DateTime::from_secs(1714979289);  // 2024-05-06T07:08:09Z
// The path normalizes to "/p/c", the query sorts by key then value ("a=0&a=1"), "+" ends up as
// "%20", and the default port is dropped from the host header.
const std::string URI = "https://svc.example.com:443/p/./a%20b/../c?b=2&a=1&a=0&x=a+b";
// Names are lowercased, so "x-a" and "X-A" merge into "x-a:1,2" in append order; the padded value
// is trimmed and its inner runs collapse to "a b"; user-agent never appears in SignedHeaders.
const Headers HEADERS = {{"X-Custom", "  a   b  "}, {"user-agent", "ua/1"}, {"x-a", "1"}, {"X-A", "2"}};

// The token holds '/', '+' and '=', so query mode must percent-encode it; the tracing test
// searches for it in both raw and encoded forms.
Identity identity(bool token) {
    Credentials c{"QIDTESTKEY0001", SecretString("vrnTestSecret/0123+abcdEFGH=ijkl"), std::nullopt};
    if (token) c.session_token = SecretString("tok/en+with=chars");
    return Identity::credentials(std::move(c));
}

// SignableRequest::create returns an expected; the URI and headers are always the shared ones.
SignableRequest request(SignableBody body) {
    auto req = SignableRequest::create("GET", URI, HEADERS, std::move(body));
    EXPECT_TRUE(req.has_value());
    return std::move(*req);
}

// All five builder fields are set because build() fails on the first missing one, as
// BuilderReportsFirstMissingField shows.
SigningParams params(const Identity& id, SigningSettings settings) {
    auto p =
        SigningParams::builder().identity(id).region("north-1").name("svc").time(SIGNED_AT).settings(settings).build();
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
}

SigningSettings query_settings() {
    SigningSettings s;
    s.signature_location = SignatureLocation::QueryParams;
    // 3600900 ms is 3600.9 s; X-Zorv-Expires later shows "3600", so the fraction is dropped.
    s.expires_in = std::chrono::milliseconds(3600900);  // 3600.9 seconds are sent as 3600
    return s;
}

// Comparing this hash separately from the signature shows whether a mismatch comes from
// canonicalization or from the signing steps after it.
std::string creq_sha(const SignableRequest& req, const SigningParams& p) {
    auto cr = CanonicalRequest::build(req, p);
    EXPECT_TRUE(cr.has_value());
    return digest::sha256_hex(cr->to_text());
}

TEST(Sign, HeaderModeWithoutToken) {
    const Identity id = identity(false);
    const auto p = params(id, {});
    EXPECT_EQ(creq_sha(request(SignableBody::bytes("hello")), p), HEADER_PLAIN_CREQ_SHA);
    const auto cr = CanonicalRequest::build(request(SignableBody::bytes("hello")), p);
    ASSERT_TRUE(cr);
    // Lines in order: method, normalized path, sorted query, each canonical header ending in "\n",
    // a blank line, the signed header list, then the payload hash of "hello".
    EXPECT_EQ(cr->to_text(),
              "GET\n/p/c\na=0&a=1&b=2&x=a%20b\nhost:svc.example.com\nx-a:1,2\nx-custom:a b\n"
              "x-zorv-date:20240506T070809Z\n\nhost;x-a;x-custom;x-zorv-date\n" +
                  digest::sha256_hex("hello"));
    auto out = sign(request(SignableBody::bytes("hello")), p);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->signature, HEADER_PLAIN_SIG);
    // Without a token or content hash, only the date header and authorization are emitted, in that
    // order. The third field is false here; it is true for the token header below.
    const std::vector<InstructionHeader> expected = {
        {"x-zorv-date", "20240506T070809Z", false},
        {"authorization",
         "QEL4-HMAC-SHA256 Credential=" + std::string(SCOPE_CREDENTIAL) +
             ", SignedHeaders=host;x-a;x-custom;x-zorv-date, Signature=" + std::string(HEADER_PLAIN_SIG),
         false},
    };
    EXPECT_EQ(out->instructions.headers, expected);
    EXPECT_TRUE(out->instructions.params.empty());
}

TEST(Sign, HeaderModeWithTokenAndContentHash) {
    const Identity id = identity(true);
    SigningSettings s;
    // This setting adds x-zorv-content-sha256 both to SignedHeaders and to the emitted headers.
    s.payload_checksum_kind = PayloadChecksumKind::XZorvSha256;
    const auto p = params(id, s);
    EXPECT_EQ(creq_sha(request(SignableBody::bytes("hello")), p), HEADER_TOKEN_CREQ_SHA);
    auto out = sign(request(SignableBody::bytes("hello")), p);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->signature, HEADER_TOKEN_SIG);
    // SignedHeaders sorts all six names, token included; the emitted order is date, authorization,
    // content hash, token. Only the token is flagged true.
    const std::vector<InstructionHeader> expected = {
        {"x-zorv-date", "20240506T070809Z", false},
        {"authorization",
         "QEL4-HMAC-SHA256 Credential=" + std::string(SCOPE_CREDENTIAL) +
             ", SignedHeaders=host;x-a;x-custom;x-zorv-content-sha256;x-zorv-date;x-zorv-security-token, Signature=" +
             std::string(HEADER_TOKEN_SIG),
         false},
        {"x-zorv-content-sha256", digest::sha256_hex("hello"), false},
        {"x-zorv-security-token", "tok/en+with=chars", true},
    };
    EXPECT_EQ(out->instructions.headers, expected);
}

TEST(Sign, QueryModeWithoutToken) {
    const Identity id = identity(false);
    const auto p = params(id, query_settings());
    // Query mode is tested with an unsigned payload body.
    EXPECT_EQ(creq_sha(request(SignableBody::unsigned_payload()), p), QUERY_PLAIN_CREQ_SHA);
    auto out = sign(request(SignableBody::unsigned_payload()), p);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->signature, QUERY_PLAIN_SIG);
    // The params come in this fixed order. SignedHeaders lacks x-zorv-date because in query mode
    // the date travels as X-Zorv-Date.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"X-Zorv-Algorithm", "QEL4-HMAC-SHA256"},      {"X-Zorv-Credential", std::string(SCOPE_CREDENTIAL)},
        {"X-Zorv-Date", "20240506T070809Z"},           {"X-Zorv-Expires", "3600"},
        {"X-Zorv-SignedHeaders", "host;x-a;x-custom"}, {"X-Zorv-Signature", std::string(QUERY_PLAIN_SIG)},
    };
    EXPECT_EQ(out->instructions.params, expected);
    EXPECT_TRUE(out->instructions.headers.empty());
}

TEST(Sign, QueryModeWithToken) {
    const Identity id = identity(true);
    auto s = query_settings();
    s.payload_checksum_kind = PayloadChecksumKind::XZorvSha256;  // no effect in query mode
    const auto p = params(id, s);
    EXPECT_EQ(creq_sha(request(SignableBody::unsigned_payload()), p), QUERY_TOKEN_CREQ_SHA);
    auto out = sign(request(SignableBody::unsigned_payload()), p);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->signature, QUERY_TOKEN_SIG);
    // Seven params are the six of the tokenless case plus the token appended last, which leaves
    // the signature at index 5.
    ASSERT_EQ(out->instructions.params.size(), 7u);
    EXPECT_EQ(out->instructions.params[5].second, QUERY_TOKEN_SIG);
    EXPECT_EQ(out->instructions.params[6],
              std::make_pair(std::string("X-Zorv-Security-Token"), std::string("tok/en+with=chars")));
    EXPECT_TRUE(out->instructions.headers.empty());
}

// With Exclude, the token is still emitted as header index 2 but is absent from SignedHeaders, so
// the signature does not cover it.
TEST(Sign, ExcludedTokenIsStillSentButNotSigned) {
    const Identity id = identity(true);
    SigningSettings s;
    s.session_token_mode = SessionTokenMode::Exclude;
    auto out = sign(request(SignableBody::bytes("hello")), params(id, s));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->instructions.headers.size(), 3u);
    EXPECT_NE(out->instructions.headers[1].value.find("SignedHeaders=host;x-a;x-custom;x-zorv-date,"),
              std::string::npos);
    EXPECT_EQ(out->instructions.headers[2], (InstructionHeader{"x-zorv-security-token", "tok/en+with=chars", true}));

    auto q = query_settings();
    q.session_token_mode = SessionTokenMode::Exclude;
    // The override only renames the query parameter that carries the token.
    q.session_token_name_override = "x-custom-token";
    auto qout = sign(request(SignableBody::unsigned_payload()), params(id, q));
    ASSERT_TRUE(qout);
    ASSERT_EQ(qout->instructions.params.size(), 7u);
    EXPECT_EQ(qout->instructions.params[6].first, "x-custom-token");
    // Without the token in the canonical query the signature is the tokenless one.
    EXPECT_EQ(qout->signature, QUERY_PLAIN_SIG);
}

// The signer starts with HEADER_TOKEN_SIG as its running signature and gets a fixed clock. Each
// sign_chunk chains on the previous result, so the two identical "abc" chunks sign differently.
// The empty third chunk and the trailers continue the same chain.
TEST(Sign, ChunkAndTrailerChain) {
    const Identity id = identity(true);
    const DateTime pinned = SIGNED_AT;
    SealwrightMessageSigner signer(
        std::string(HEADER_TOKEN_SIG), identity(true), "north-1", "svc", [pinned] { return pinned; },
        SigningSettings{});
    const std::string abc = "abc";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
    EXPECT_EQ(*signer.sign_chunk(bytes), CHUNK1_SIG);
    EXPECT_EQ(*signer.sign_chunk(bytes), CHUNK2_SIG);
    // A zero-length chunk is still signed and advances the chain.
    EXPECT_EQ(*signer.sign_chunk({}), CHUNK3_SIG);
    qel_wrenfold_types::http::Headers trailers;
    // The trailers are canonicalized as in text_test: names lowercased and sorted, values trimmed.
    trailers.append("X-Total", " 12 ");
    trailers.append("a-sum", "x");
    EXPECT_EQ(*signer.sign_trailer(trailers), TRAILER_SIG);
    // After the trailer, the running signature is the trailer signature, ready for any further
    // link.
    EXPECT_EQ(signer.running_signature(), TRAILER_SIG);
    // The signer's debug form must not expose the secret key.
    EXPECT_EQ(fmt::debug_string(signer).find("vrnTestSecret"), std::string::npos);
}

TEST(ChunkSignerSender, HandsOverAndReturnsWhenReceiverIsGone) {
    auto make = [] {
        return std::make_unique<SealwrightMessageSigner>(
            "seed", identity(false), "r", "s", [] { return SIGNED_AT; }, SigningSettings{});
    };
    // send passes ownership to the receiver; try_recv returns it once, then null when nothing is
    // queued.
    auto [sender, receiver] = ChunkSignerSender::channel();
    ASSERT_TRUE(sender.send(make()));
    auto got = receiver.try_recv();
    ASSERT_NE(got, nullptr);
    EXPECT_NE(fmt::debug_string(*got).find("running_signature: \"seed\""), std::string::npos);
    EXPECT_EQ(receiver.try_recv(), nullptr);

    // Once the receiver is destroyed, send fails and returns the signer in its error, so the
    // caller keeps it.
    auto [lonely, gone] = ChunkSignerSender::channel();
    { auto dropped = std::move(gone); }
    auto back = lonely.send(make());
    ASSERT_FALSE(back);
    EXPECT_NE(back.error(), nullptr);
}

// A chained string has five lines: the algorithm, the date-time, the scope
// "day/region/name/qel4_request", the previous signature, then the caller's hash text. Region and
// name keep their case ("R", "S").
TEST(Sign, ChainedStringToSignShapes) {
    const std::string empty = digest::sha256_hex("");
    const std::string chunk =
        chained_string_to_sign("QEL4-HMAC-SHA256-PAYLOAD", SIGNED_AT, "r", "s", "prev", empty + "\n" + empty);
    EXPECT_EQ(chunk,
              "QEL4-HMAC-SHA256-PAYLOAD\n20240506T070809Z\n20240506/r/s/qel4_request\nprev\n" + empty + "\n" + empty);
    EXPECT_EQ(string_to_sign(SIGNED_AT, "R", "S", "h"),
              "QEL4-HMAC-SHA256\n20240506T070809Z\n20240506/R/S/qel4_request\nh");
}

// 1715040000 is 19850 × 86400, an exact UTC midnight. Keys for seconds within one day match, and
// the key changes at that boundary.
TEST(Sign, SigningKeyFollowsTheUtcDay) {
    const auto a = derive_signing_key("k", DateTime::from_secs(1714979289), "r", "s");
    const auto b = derive_signing_key("k", DateTime::from_secs(1714979290), "r", "s");
    const auto before_midnight = derive_signing_key("k", DateTime::from_secs(1715039999), "r", "s");
    const auto after_midnight = derive_signing_key("k", DateTime::from_secs(1715040000), "r", "s");
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == before_midnight);
    EXPECT_FALSE(before_midnight == after_midnight);
}

// A secret longer than 60 characters makes "QEL4" + secret longer than the HMAC block; the first
// step must hash it first (RFC 2104). Checked against the same chain written with that rule spelled out.
TEST(Sign, LongSecretIsHashedFirst) {
    // "QEL4" plus 100 bytes is 104 bytes, longer than SHA-256's 64-byte block, so the first HMAC
    // must use the 32-byte digest as its key.
    const std::string secret(100, 'z');
    const auto key = derive_signing_key(secret, SIGNED_AT, "r", "s");
    const auto hashed_k0 = digest::sha256("QEL4" + secret);
    auto k = digest::hmac_sha256(hashed_k0, "20240506");
    k = digest::hmac_sha256(k, "r");
    k = digest::hmac_sha256(k, "s");
    k = digest::hmac_sha256(k, "qel4_request");
    // The derived key is compared byte by byte through expose().
    EXPECT_TRUE(std::equal(k.begin(), k.end(), key.expose().begin(), key.expose().end()));
}

TEST(Sign, UnsupportedIdentity) {
    // Only credential identities can sign; any other identity fails with UnsupportedIdentityType
    // and the fixed message below.
    const Identity other = Identity::other("Token");
    auto out = sign(request(SignableBody::bytes("")), params(other, {}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), SigningError::Kind::UnsupportedIdentityType);
    EXPECT_EQ(error::display_string(out.error()), "only 'QEL credentials' are supported for signing");
}

TEST(Sign, InvalidUriAndHeaderErrorsCarryTheirCause) {
    // The unclosed "[" makes the URI invalid at create time; the outer error wraps the cause,
    // which source() returns.
    auto bad = SignableRequest::create("GET", "http://[bad", {}, SignableBody::bytes(""));
    ASSERT_FALSE(bad);
    EXPECT_EQ(error::display_string(bad.error()), "failed to create canonical request");
    ASSERT_NE(bad.error().source(), nullptr);
    EXPECT_EQ(error::display_string(*bad.error().source()), "the uri was invalid");

    const Identity id = identity(false);
    // A header name containing a space passes create, but the failure surfaces when signing, again
    // as the error's source.
    auto req = SignableRequest::create("GET", "https://h/", {{"a b", "v"}}, SignableBody::bytes(""));
    auto out = sign(std::move(*req), params(id, {}));
    ASSERT_FALSE(out);
    ASSERT_NE(out.error().source(), nullptr);
    EXPECT_EQ(error::display_string(*out.error().source()), "invalid header name");
}

// Checks run in the order identity, region, name, time, settings, and only the first missing one
// is reported.
TEST(SigningParams, BuilderReportsFirstMissingField) {
    const Identity id = identity(false);
    EXPECT_EQ(SigningParams::builder().build().error().reason(), "identity is required");
    EXPECT_EQ(SigningParams::builder().identity(id).build().error().reason(), "region is required");
    EXPECT_EQ(SigningParams::builder().identity(id).region("r").build().error().reason(), "name is required");
    EXPECT_EQ(SigningParams::builder().identity(id).region("r").name("n").build().error().reason(), "time is required");
    EXPECT_EQ(SigningParams::builder().identity(id).region("r").name("n").time(SIGNED_AT).build().error().reason(),
              "settings are required");
}

// This test sets and unsets a process-wide variable, so it restores the unset state at the end for
// the tests after it.
TEST(SignableBody, DebugFormFollowsLogSignableBody) {
    const auto body = SignableBody::bytes("hi");
    ::unsetenv("LOG_SIGNABLE_BODY");
    const std::string redacted =
        "Bytes(\"** REDACTED **. To print 2 bytes of raw data, set environment variable `LOG_SIGNABLE_BODY=true`\")";
    EXPECT_EQ(fmt::debug_string(body), redacted);
    ::setenv("LOG_SIGNABLE_BODY", "TRUE", 1);
    // "TRUE" enables raw output, so the check ignores case; the bytes print as decimal values ('h'
    // is 104, 'i' is 105). "yes" stays redacted.
    EXPECT_EQ(fmt::debug_string(body), "Bytes([104, 105])");
    ::setenv("LOG_SIGNABLE_BODY", "yes", 1);
    EXPECT_EQ(fmt::debug_string(body), redacted);
    ::unsetenv("LOG_SIGNABLE_BODY");
    EXPECT_EQ(fmt::debug_string(SignableBody::precomputed("h")), "Precomputed(\"h\")");
    EXPECT_EQ(fmt::debug_string(SignableBody::unsigned_payload()), "UnsignedPayload");
}

// The subscriber captures every trace event during both signings. The token is checked raw and in
// its encoded form (where '/' becomes %2F), and the secret is checked too.
TEST(Sign, TraceEventsNeverCarrySecrets) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scoped(capture);
    const Identity id = identity(true);
    ASSERT_TRUE(sign(request(SignableBody::bytes("hello")), params(id, {})));
    ASSERT_TRUE(sign(request(SignableBody::unsigned_payload()), params(id, query_settings())));
    const std::string all = capture->all_text();
    EXPECT_NE(all.find("signing request"), std::string::npos);
    EXPECT_NE(all.find("calculated signing parameters"), std::string::npos);
    EXPECT_EQ(all.find("tok/en"), std::string::npos);
    EXPECT_EQ(all.find("tok%2Fen"), std::string::npos);
    EXPECT_EQ(all.find("vrnTestSecret"), std::string::npos);
}

// Applying header instructions replaces every existing header of the same name, case-insensitively
// ("Authorization" and "authorization" both go), and keeps others. The token value stays out of
// the headers' debug output, and the URI is left unchanged.
TEST(ApplyInstructions, HeadersReplaceAndParamsAreEncoded) {
    qel_wrenfold_runtime_api::http::Request req(qel_wrenfold_types::body::SdkBody::empty());
    ASSERT_TRUE(req.set_uri("https://h.example/p"));
    req.headers_mut().append("x-zorv-date", "old");
    req.headers_mut().append("Authorization", "a1");
    req.headers_mut().append("authorization", "a2");
    req.headers_mut().append("x-other", "keep");
    SigningInstructions headers;
    headers.headers = {{"x-zorv-date", "20240506T070809Z", false},
                       {"authorization", "sig", false},
                       {"x-zorv-security-token", "tok", true}};
    std::move(headers).apply_to_request_http1(req);
    EXPECT_EQ(req.headers().get_all("x-zorv-date"), std::vector<std::string_view>{"20240506T070809Z"});
    EXPECT_EQ(req.headers().get_all("authorization"), std::vector<std::string_view>{"sig"});
    EXPECT_EQ(req.headers().get("x-other"), "keep");
    EXPECT_EQ(fmt::debug_string(req.headers()).find("tok\""), std::string::npos);
    EXPECT_EQ(req.uri().as_string(), "https://h.example/p");

    struct Case {
        std::string uri;
        std::string expected;
    };
    // Params go after any existing query with "&"; a bare trailing "?" gets no extra separator.
    const Case cases[] = {
        {"https://h.example/p", "https://h.example/p?X-Zorv-Algorithm=QEL4-HMAC-SHA256&X-Zorv-Date=20240506T070809Z"},
        {"https://h.example/p?a=1",
         "https://h.example/p?a=1&X-Zorv-Algorithm=QEL4-HMAC-SHA256&X-Zorv-Date=20240506T070809Z"},
        {"https://h.example/p?", "https://h.example/p?X-Zorv-Algorithm=QEL4-HMAC-SHA256&X-Zorv-Date=20240506T070809Z"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(req.set_uri(c.uri));
        SigningInstructions q;
        q.params = {{"X-Zorv-Algorithm", "QEL4-HMAC-SHA256"}, {"X-Zorv-Date", "20240506T070809Z"}};
        std::move(q).apply_to_request_http1(req);
        EXPECT_EQ(req.uri().as_string(), c.expected);
    }
    ASSERT_TRUE(req.set_uri("https://h.example/p"));
    SigningInstructions enc;
    // Values use the query encode set: '/', ' ', '+', '=' and ';' are escaped, and "~-._" is kept.
    enc.params = {{"X-Zorv-Credential", "a/b c+d=e"}, {"X-Zorv-SignedHeaders", "host;x-a"}, {"k", "~-._"}};
    std::move(enc).apply_to_request_http1(req);
    EXPECT_EQ(req.uri().as_string(),
              "https://h.example/p?X-Zorv-Credential=a%2Fb%20c%2Bd%3De&X-Zorv-SignedHeaders=host%3Bx-a&k=~-._");
}

}  // namespace
}  // namespace qel_sealwright
