// The signing auth scheme's signer: the configuration it works out for one request and what it puts
// onto the request, checked against the signing code run directly with the settings expected.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes.h"
#include "qel_credential_types/credentials.h"
#include "qel_runtime/auth/sealwright.h"
#include "qel_sealwright/digest.h"
#include "qel_wrenfold_types/body.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_runtime::auth::sealwright {
namespace {

using namespace std::chrono_literals;
using qel_credential_types::Credentials;
using qel_sealwright::PercentEncodingMode;
using qel_wrenfold_async::SystemTime;
using qel_wrenfold_types::document::Document;
using qel_wrenfold_types::endpoint::EndpointAuthScheme;
using qel_wrenfold_types::error::display_string;
namespace tracing = qel_wrenfold_types::tracing;

// Every component built below reads this fixed instant, so the date inside signing scopes and the
// x-zorv-date value are those of NOW.
const SystemTime NOW = SystemTime(std::chrono::seconds(1714979289));  // 2024-05-06T07:08:09Z
constexpr std::string_view KEY_ID = "QIDTESTKEY0001";
constexpr std::string_view SECRET = "vrnTestSecret/0123+abcdEFGH=ijkl";

// Complete test components plus a static time source at NOW. No identity resolver is registered,
// which the scheme test relies on when it expects none to be found.
api::RuntimeComponents components() {
    auto builder = api::testing::complete_builder();
    builder.set_time_source(api::SharedTimeSource::make(qel_wrenfold_async::time::StaticTimeSource(NOW)));
    auto built = std::move(builder).build();
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
}

// Wraps the fixed key id and secret into an identity. The expiry and session token are set only
// when given, and the presign tests use the expiry to compare the credential lifetime with
// expires_in.
api::Identity credentials_identity(std::optional<SystemTime> expiry = std::nullopt,
                                   std::optional<std::string> token = std::nullopt) {
    std::optional<qel_wrenfold_types::secret::SecretString> secret_token;
    // The token is wrapped as a secret only when one was passed; otherwise the credentials carry
    // none.
    if (token) secret_token.emplace(*token);
    return Credentials(KEY_ID, SECRET, std::move(secret_token), expiry, "test").into_identity();
}

// The default path holds both "//" and "..", so whether normalisation runs changes the canonical
// request. The body "hello" is in memory, so its hash can be computed.
api::HttpRequest request(std::string uri = "https://svc.example.com/a//b/../c", std::string body = "hello") {
    api::HttpRequest r(qel_wrenfold_types::body::SdkBody::from_slice(body));
    EXPECT_TRUE(r.set_method("POST"));
    // set_uri is checked so that a rejected URI fails here rather than as a puzzling signature
    // mismatch later.
    EXPECT_TRUE(r.set_uri(uri));
    return r;
}

// Passing nullopt for region or name leaves that field unset, which is how the missing-region and
// missing-name cases are produced.
SealwrightOperationSigningConfig operation_config(std::optional<std::string> region = "cfg-region",
                                                  std::optional<std::string> name = "cfg-name") {
    SealwrightOperationSigningConfig c;
    if (region) c.region = SigningRegion{*region};
    if (name) c.name = SigningName{*name};
    return c;
}

// The config goes into an "operation" layer. Values a test store_put()s on the bag afterwards sit
// on top of it, and that is how the bag-level precedence cases are built.
ConfigBag bag_with(SealwrightOperationSigningConfig config) {
    ConfigBag bag = ConfigBag::base();
    qel_wrenfold_types::config_bag::Layer layer("operation");
    layer.store_put(std::move(config));
    bag.push_layer(std::move(layer));
    return bag;
}

// What the signing code itself produces for the request under these region, name and settings.
qel_sealwright::SigningInstructions expected_instructions(const api::HttpRequest& original, std::string_view region,
                                                          std::string_view name, SigningSettings settings,
                                                          SignableBody body,
                                                          std::optional<std::string> token = std::nullopt) {
    // Mirrors credentials_identity: same key id and secret, and a token only when given, so both
    // signings use identical identity material.
    std::optional<qel_wrenfold_types::secret::SecretString> secret_token;
    if (token) secret_token.emplace(*token);
    const auto identity = qel_sealwright::Identity::credentials(qel_sealwright::Credentials{
        std::string(KEY_ID), qel_wrenfold_types::secret::SecretString(SECRET), std::move(secret_token)});
    std::vector<std::pair<std::string, std::string>> headers;
    // The signing code takes name/value pairs, so the request's headers are copied over one by
    // one.
    for (const auto& [n, v] : original.headers().iter()) headers.emplace_back(n, v);
    auto view = qel_sealwright::SignableRequest::create(original.method(), original.uri().as_string(),
                                                        std::move(headers), std::move(body));
    EXPECT_TRUE(view.has_value());
    // Region and name are passed explicitly, and the time is the same NOW, so any difference from
    // the signer's output comes from the settings alone.
    auto params = qel_sealwright::SigningParams::builder()
                      .identity(identity)
                      .region(std::string(region))
                      .name(std::string(name))
                      .time(qel_wrenfold_types::date_time::DateTime::from_system_time(NOW))
                      .settings(std::move(settings))
                      .build();
    EXPECT_TRUE(params.has_value());
    auto outcome = qel_sealwright::sign(std::move(*view), *params);
    EXPECT_TRUE(outcome.has_value());
    // Only the instructions are kept, because the tests compare the headers the signer applied.
    return std::move(outcome->instructions);
}

// A streamed body of one chunk.
class OneChunk final : public qel_wrenfold_types::body::ChunkBody {
public:
    using Context = qel_wrenfold_types::body::Context;
    template <class T>
    using Poll = qel_wrenfold_types::body::Poll<T>;
    // The first poll returns the five bytes and the second returns End, so the data matches the
    // exact size hint of 5.
    Poll<qel_wrenfold_types::bytes::Bytes> poll_data(Context&) override {
        if (m_sent) return qel_wrenfold_types::body::End{};
        m_sent = true;
        return qel_wrenfold_types::bytes::Bytes::copy_from("hello");
    }
    Poll<qel_wrenfold_types::http::Headers> poll_trailers(Context&) override { return qel_wrenfold_types::body::End{}; }
    // Reports end of stream only after the chunk has been handed out.
    bool is_end_stream() const override { return m_sent; }
    qel_wrenfold_types::body::SizeHint size_hint() const override {
        return qel_wrenfold_types::body::SizeHint::exact(5);
    }

private:
    bool m_sent = false;
};

std::string authorization(const api::HttpRequest& r) { return std::string(r.headers().get("authorization").value()); }

TEST(SealwrightAuthScheme, NamesItsIdAndTheResolverRegisteredUnderIt) {
    SealwrightAuthScheme scheme;
    // The scheme id is also the key under which identity resolvers are looked up.
    EXPECT_EQ(scheme.scheme_id().as_str(), "sealwright");
    EXPECT_EQ(fmt::debug_string(scheme), "SealwrightAuthScheme { signer: SealwrightSigner }");
    auto builder = api::testing::complete_builder();
    builder.push_identity_resolver(api::AuthSchemeId("sealwright"),
                                   api::SharedIdentityResolver::make(api::testing::FakeIdentityResolver{}));
    auto rc = std::move(builder).build();
    ASSERT_TRUE(rc);
    auto resolver = scheme.identity_resolver(*rc);
    ASSERT_TRUE(resolver);
    // same() checks that the scheme returns the resolver registered under "sealwright", not a
    // copy.
    EXPECT_TRUE(resolver->same(*rc->identity_resolver(api::AuthSchemeId("sealwright"))));
    // components() registers no resolver, so the lookup yields nothing rather than an error.
    EXPECT_FALSE(scheme.identity_resolver(components()).has_value());
}

TEST(SealwrightSigner, AnIdentityWithoutCredentialsIsRefusedBeforeTheConfigurationIsRead) {
    // The identity carries a plain string rather than credentials.
    auto identity = api::Identity::builder().data(std::string("token")).build();
    ASSERT_TRUE(identity);
    ConfigBag empty = ConfigBag::base();
    auto r = request();
    // The bag is empty, yet the error is about the identity type, not the missing config, so the
    // identity check runs first.
    auto signed_ = SealwrightSigner().sign_http_request(r, *identity, {}, components(), empty);
    ASSERT_FALSE(signed_);
    const auto* error = signed_.error().downcast_ref<SealwrightSignerError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), SealwrightSignerError::Kind::WrongIdentityType);
    EXPECT_EQ(display_string(signed_.error().get()),
              "wrong identity type for Sealwright/sealwrighta. Expected QEL credentials but got `" +
                  fmt::debug_string(*identity) + "`");
    // A refused signing leaves the request's headers untouched.
    EXPECT_FALSE(r.headers().contains("authorization"));
}

TEST(SealwrightSigner, MissingConfigurationRegionOrNameFailWithTheirTexts) {
    struct Case {
        std::optional<SealwrightOperationSigningConfig> config;
        std::string_view text;
    };
    // Each case removes one more basic input. With no config at all the first text appears, and
    // otherwise the missing field is named.
    const Case cases[] = {
        {std::nullopt, "missing operation signing config"},
        {operation_config(std::nullopt, "n"), "missing signing region"},
        {operation_config("r", std::nullopt), "missing signing name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ConfigBag bag = c.config ? bag_with(*c.config) : ConfigBag::base();
        auto r = request();
        auto signed_ = SealwrightSigner().sign_http_request(r, credentials_identity(), {}, components(), bag);
        ASSERT_FALSE(signed_);
        EXPECT_EQ(display_string(signed_.error().get()), c.text);
        // request() adds no headers, so empty() proves that signing wrote nothing before failing.
        EXPECT_TRUE(r.headers().empty());
    }
}

TEST(SealwrightSigner, EndpointPropertiesOfTheWrongKindAreNamed) {
    struct Case {
        std::string_view property;
        Document value;
    };
    // Each property has a kind its reader rejects. The text "true" is not a boolean, and null is
    // not accepted for a flag either.
    const Case cases[] = {
        {"signingName", Document::number(qel_wrenfold_types::number::Number::pos_int(5))},
        {"signingRegion", Document::boolean(true)},
        {"disableDoubleEncoding", Document::from_text("true")},
        {"disableNormalizePath", Document::null()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        ConfigBag bag = bag_with(operation_config());
        // A name of the bag's own never hides a malformed endpoint property.
        bag.store_put(SigningName{"bag-name"});
        const Document config = Document::object({{std::string(c.property), c.value}});
        auto r = request();
        // The document goes in the first slot of the endpoint pair and the second slot stays null.
        auto signed_ =
            SealwrightSigner().sign_http_request(r, credentials_identity(), {&config, nullptr}, components(), bag);
        ASSERT_FALSE(signed_);
        EXPECT_EQ(display_string(signed_.error().get()),
                  "unexpected type for `" + std::string(c.property) + "` in endpoint auth scheme config");
        // The debug form names the error variant with the property in quotes, so callers can match
        // on which property was wrong.
        EXPECT_EQ(fmt::debug_string(signed_.error()),
                  "BadTypeInEndpointAuthSchemeConfig(\"" + std::string(c.property) + "\")");
    }
}

TEST(SealwrightSigner, RegionAndNameComeFromTheEndpointThenTheBagThenTheConfiguration) {
    struct Case {
        bool endpoint;
        bool bag;
        std::string_view scope;
    };
    // Each case drops the highest source in turn: endpoint, then bag, then operation config. The
    // region and name appear in the credential scope after the date.
    const Case cases[] = {
        {true, true, "/20240506/ep-region/ep-name/qel4_request"},
        {false, true, "/20240506/bag-region/bag-name/qel4_request"},
        {false, false, "/20240506/cfg-region/cfg-name/qel4_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        ConfigBag bag = bag_with(operation_config());
        if (c.bag) {
            bag.store_put(SigningRegion{"bag-region"});
            bag.store_put(SigningName{"bag-name"});
        }
        // The second slot of the endpoint pair is an EndpointAuthScheme rather than a Document,
        // and it carries region and name the same way.
        EndpointAuthScheme scheme("sealwright", 2);
        if (c.endpoint) scheme.put("signingRegion", "ep-region").put("signingName", "ep-name");
        auto r = request();
        ASSERT_TRUE(
            SealwrightSigner().sign_http_request(r, credentials_identity(), {nullptr, &scheme}, components(), bag));
        // Searching for the whole "Credential=…," segment confirms both region and name, and that
        // the scope ends there.
        EXPECT_NE(authorization(r).find("Credential=QIDTESTKEY0001" + std::string(c.scope) + ","), std::string::npos)
            << authorization(r);
    }
}

TEST(SealwrightSigner, EndpointFlagsOverrideEncodingAndNormalisation) {
    struct Case {
        bool disable;
        PercentEncodingMode encoding;
        qel_sealwright::UriPathNormalizationMode normalization;
    };
    using qel_sealwright::UriPathNormalizationMode;
    // disable=true maps to single encoding and no path normalisation, and false to double encoding
    // and normalisation.
    const Case cases[] = {
        {true, PercentEncodingMode::Single, UriPathNormalizationMode::Disabled},
        {false, PercentEncodingMode::Double, UriPathNormalizationMode::Enabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disable);
        auto config = operation_config();
        // The configuration says the opposite of what the endpoint asks for.
        config.signing_options.double_uri_encode = c.disable;
        config.signing_options.normalize_uri_path = c.disable;
        ConfigBag bag = bag_with(config);
        const Document endpoint = Document::object({{"disableDoubleEncoding", Document::boolean(c.disable)},
                                                    {"disableNormalizePath", Document::boolean(c.disable)}});
        // "%2F" is affected by double encoding, and "//" and ".." by normalisation, so both
        // settings change the signature.
        const std::string uri = "https://svc.example.com/a%2Fb//c/../d";
        auto r = request(uri);
        // Cloned before signing because signing adds headers to r, and the expected signature must
        // come from the unsigned request.
        const auto original = *r.try_clone();
        ASSERT_TRUE(
            SealwrightSigner().sign_http_request(r, credentials_identity(), {&endpoint, nullptr}, components(), bag));
        SigningSettings settings;
        settings.percent_encoding_mode = c.encoding;
        settings.uri_path_normalization_mode = c.normalization;
        const auto expected =
            expected_instructions(original, "cfg-region", "cfg-name", settings, SignableBody::bytes("hello"));
        // Guards against an empty list that would let the loop below pass without checking
        // anything.
        ASSERT_FALSE(expected.headers.empty());
        for (const auto& header : expected.headers) EXPECT_EQ(r.headers().get(header.name), header.value);
    }
}

// Each option is set away from its default, so every mapped field is checked for a change.
TEST(SealwrightSigner, SettingsFollowTheOptions) {
    SigningOptions options;
    options.double_uri_encode = false;
    options.content_sha256_header = true;
    options.normalize_uri_path = false;
    options.omit_session_token = true;
    options.signature_type = SignatureType::HttpRequestQueryParams;
    options.expires_in = 90s;
    const SigningSettings s = settings_from_options(options);
    EXPECT_EQ(s.percent_encoding_mode, PercentEncodingMode::Single);
    EXPECT_EQ(s.payload_checksum_kind, qel_sealwright::PayloadChecksumKind::XZorvSha256);
    EXPECT_EQ(s.uri_path_normalization_mode, qel_sealwright::UriPathNormalizationMode::Disabled);
    EXPECT_EQ(s.session_token_mode, qel_sealwright::SessionTokenMode::Exclude);
    EXPECT_EQ(s.signature_location, qel_sealwright::SignatureLocation::QueryParams);
    EXPECT_EQ(s.expires_in, std::chrono::nanoseconds(90s));
    // No option touches excluded_headers, so it stays equal to the default settings' list.
    EXPECT_EQ(s.excluded_headers, SigningSettings().excluded_headers);

    const SigningSettings d = settings_from_options(SigningOptions{});
    // Default options give default settings, compared field by field through their debug text.
    EXPECT_EQ(fmt::debug_string(d), fmt::debug_string(SigningSettings{}));
}

TEST(SealwrightSigner, AStreamedBodyIsSignedUnsignedAndAnInMemoryOneIsHashed) {
    auto config = operation_config();
    // The content hash header is only written when this option is on, and every check below reads
    // that header.
    config.signing_options.content_sha256_header = true;
    ConfigBag bag = bag_with(config);

    auto in_memory = request();
    ASSERT_TRUE(SealwrightSigner().sign_http_request(in_memory, credentials_identity(), {}, components(), bag));
    // An in-memory body is hashed, so the header holds the SHA-256 hex of "hello".
    EXPECT_EQ(in_memory.headers().get("x-zorv-content-sha256"), qel_sealwright::digest::sha256_hex("hello"));

    auto streamed = request();
    streamed.set_body(qel_wrenfold_types::body::SdkBody::from_chunk_body(std::make_unique<OneChunk>()));
    ASSERT_TRUE(streamed.body().is_streaming());
    ASSERT_TRUE(SealwrightSigner().sign_http_request(streamed, credentials_identity(), {}, components(), bag));
    // The streamed body cannot be hashed before sending, so the header carries UNSIGNED-PAYLOAD
    // instead.
    EXPECT_EQ(streamed.headers().get("x-zorv-content-sha256"), "UNSIGNED-PAYLOAD");

    // The configuration's override wins over the body, and the bag's override over both.
    config.signing_options.payload_override = SignableBody::precomputed("abc123");
    ConfigBag overridden = bag_with(config);
    auto r = request();
    ASSERT_TRUE(SealwrightSigner().sign_http_request(r, credentials_identity(), {}, components(), overridden));
    EXPECT_EQ(r.headers().get("x-zorv-content-sha256"), "abc123");

    auto captured = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scope(captured);
    // A BodySigningOverride in the bag beats the config's precomputed value and is traced once
    // with the mode it switched to.
    overridden.store_put(BodySigningOverride::unsigned_payload());
    auto r2 = request();
    ASSERT_TRUE(SealwrightSigner().sign_http_request(r2, credentials_identity(), {}, components(), overridden));
    EXPECT_EQ(r2.headers().get("x-zorv-content-sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(captured->count_containing("payload signing was overridden, now set to UnsignedPayload"), 1u);
}

TEST(SealwrightSigner, APresignedLifetimeBeyondTheCredentialsWarnsAndStillSigns) {
    auto config = operation_config();
    // Query-parameter signing with a one-hour lifetime.
    config.signing_options.signature_type = SignatureType::HttpRequestQueryParams;
    config.signing_options.expires_in = 3600s;
    ConfigBag bag = bag_with(config);
    auto captured = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scope(captured);

    auto r = request("https://svc.example.com/p?z=1");
    // The credentials expire 60 s after NOW, which is before the 3600 s lifetime ends, so one
    // warning is expected and signing still succeeds.
    ASSERT_TRUE(SealwrightSigner().sign_http_request(r, credentials_identity(NOW + 60s), {}, components(), bag));
    const auto warnings = captured->events_at(tracing::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "qel_runtime::auth::sealwright");
    EXPECT_EQ(warnings[0].message,
              "Presigned request will expire before the given `expires_in` duration because the credentials used to "
              "sign it will expire first.");

    // Query mode leaves the headers alone and appends the parameters after the existing query.
    EXPECT_FALSE(r.headers().contains("authorization"));
    const std::string uri = r.uri().as_string();
    // The existing z=1 parameter stays first and the signing parameters follow after "&".
    EXPECT_EQ(uri.rfind("https://svc.example.com/p?z=1&", 0), 0u) << uri;
    EXPECT_NE(uri.find("X-Zorv-Signature="), std::string::npos) << uri;

    captured->clear();
    auto r2 = request();
    // Credentials valid for two hours outlast the 3600 s lifetime, so no warning is emitted.
    ASSERT_TRUE(SealwrightSigner().sign_http_request(r2, credentials_identity(NOW + 2h), {}, components(), bag));
    EXPECT_TRUE(captured->events_at(tracing::Level::Warn).empty());
}

TEST(SealwrightSigner, InstructionHeadersReplaceEveryEarlierValue) {
    ConfigBag bag = bag_with(operation_config());
    auto r = request();
    // Two stale date values and an old authorization header are set up to show that every earlier
    // value is dropped, not just the first.
    r.headers_mut().append("x-zorv-date", "stale-1");
    r.headers_mut().append("x-zorv-date", "stale-2");
    r.headers_mut().append("authorization", "old");
    ASSERT_TRUE(SealwrightSigner().sign_http_request(r, credentials_identity(std::nullopt, "the-token"), {},
                                                     components(), bag));
    // The single date value is NOW formatted as the signer writes it.
    EXPECT_EQ(r.headers().get_all("x-zorv-date"), std::vector<std::string_view>{"20240506T070809Z"});
    EXPECT_EQ(r.headers().get_all("authorization").size(), 1u);
    // With a session token in the identity and no override, it is sent under the default token
    // header.
    EXPECT_EQ(r.headers().get("x-zorv-security-token"), "the-token");
}

TEST(SealwrightSigner, ASessionTokenNameOverrideRenamesTheTokenHeaderAndItsErrorPassesThrough) {
    ConfigBag bag = bag_with(operation_config());
    // The callback receives the settings worked out for this request; default options mean double
    // encoding, which is what it checks.
    bag.store_put(SessionTokenNameOverride{[](const SigningSettings& settings, const ConfigBag&) {
        EXPECT_EQ(settings.percent_encoding_mode, PercentEncodingMode::Double);
        return tl::expected<std::optional<std::string_view>, BoxError>(std::string_view("x-custom-token"));
    }});
    auto r = request();
    ASSERT_TRUE(
        SealwrightSigner().sign_http_request(r, credentials_identity(std::nullopt, "tok"), {}, components(), bag));
    // The token moves to the returned header name and the default name is not written.
    EXPECT_EQ(r.headers().get("x-custom-token"), "tok");
    EXPECT_FALSE(r.headers().contains("x-zorv-security-token"));

    // A second store_put replaces the earlier override in the bag.
    bag.store_put(SessionTokenNameOverride{[](const SigningSettings&, const ConfigBag&) {
        return tl::expected<std::optional<std::string_view>, BoxError>(
            tl::unexpected(BoxError::from_message("no name today")));
    }});
    auto r2 = request();
    auto signed_ =
        SealwrightSigner().sign_http_request(r2, credentials_identity(std::nullopt, "tok"), {}, components(), bag);
    ASSERT_FALSE(signed_);
    // The callback's error is returned unchanged, and no authorization header is added.
    EXPECT_EQ(display_string(signed_.error().get()), "no name today");
    EXPECT_FALSE(r2.headers().contains("authorization"));
}

TEST(SealwrightSigner, AChunkSignerStartsFromTheRequestSignature) {
    ConfigBag bag = bag_with(operation_config());
    auto [sender, receiver] = qel_sealwright::ChunkSignerSender::channel();
    // Storing the sender in the bag asks the signer to hand over a chunk signer after signing the
    // request.
    bag.store_put(sender);
    auto r = request();
    ASSERT_TRUE(SealwrightSigner().sign_http_request(r, credentials_identity(), {}, components(), bag));
    // try_recv returns null if the signer sent nothing, hence the ASSERT.
    auto signer = receiver.try_recv();
    ASSERT_NE(signer, nullptr);
    const auto* message_signer = dynamic_cast<const qel_sealwright::SealwrightMessageSigner*>(signer.get());
    ASSERT_NE(message_signer, nullptr);
    const std::string auth = authorization(r);
    // Everything after "Signature=" (10 characters) must equal the chunk signer's starting
    // signature, so the chunk chain is seeded from the request's own signature.
    EXPECT_EQ(auth.substr(auth.find("Signature=") + 10), message_signer->running_signature());
}

}  // namespace
}  // namespace qel_runtime::auth::sealwright
