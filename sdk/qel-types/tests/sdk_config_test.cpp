/*
 * Tests request-id extraction and its recording in error metadata. Tests the Env reader in real
 * and fake modes, including how the raw value of a non-UTF-8 variable is wiped and redacted. Tests
 * SdkConfig building, origins, rendering and copying. Several tests set and unset process
 * environment variables, so they change the process's environment while they run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qel_types/env.h"
#include "qel_types/origin.h"
#include "qel_types/request_id.h"
#include "qel_types/sdk_config.h"
#include "varnhold_test/freed_blocks.h"

namespace qel_types {
namespace {

using qel_types::env::Env;
using qel_types::env::EnvVarError;
using qel_types::origin::Origin;
using qel_wrenfold_types::fmt::debug_string;
using qel_wrenfold_types::fmt::display_string;
using qel_wrenfold_types::http::Headers;

TEST(RequestId, HeaderPreference) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> expected;
    };
    // Cases: both headers, where the preferred one wins although inserted second; only the
    // fallback header; an unrelated header; no headers.
    const std::vector<Case> cases = {
        {{{"x-zorv-request-id", "second"}, {"x-zorvn-requestid", "first"}}, "first"},
        {{{"x-zorv-request-id", "second"}}, "second"},
        {{{"x-request-id", "other"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        Headers headers;
        for (const auto& [name, value] : c.headers) headers.insert(name, value);
        const auto id = request_id::extract_request_id(headers);
        EXPECT_EQ(id ? std::optional<std::string>(*id) : std::nullopt, c.expected);

        auto builder = qel_wrenfold_types::error::ErrorMetadata::builder();
        request_id::apply_request_id(builder, headers);
        const auto metadata = builder.build();
        if (c.expected) {
            ASSERT_TRUE(metadata.extras());
            // The request id is the only extra entry added.
            EXPECT_EQ(metadata.extras()->size(), 1u);
            EXPECT_EQ(metadata.extra("qel_request_id"), std::optional<std::string_view>(*c.expected));
        } else {
            // Without an id, the builder gets no extras at all.
            EXPECT_FALSE(metadata.extras());
        }
    }
}

TEST(RequestId, ReplacesAnEarlierId) {
    Headers headers;
    headers.insert("x-zorvn-requestid", "new");
    auto builder = qel_wrenfold_types::error::ErrorMetadata::builder();
    // Entries already present: the old id must be replaced, and the unrelated entry kept.
    builder.custom("qel_request_id", "old").custom("other", "kept");
    request_id::apply_request_id(builder, headers);
    const auto metadata = builder.build();
    EXPECT_EQ(metadata.extra("qel_request_id"), std::optional<std::string_view>("new"));
    EXPECT_EQ(metadata.extra("other"), std::optional<std::string_view>("kept"));
}

TEST(Env, FakeMapNeverFallsBackToTheProcess) {
    ::setenv("QEL_TYPES_TEST_VAR", "from-process", 1);
    const Env fake = Env::from_fake({{"QEL_REGION", "eu-north-7"}});
    ASSERT_TRUE(fake.get("QEL_REGION"));
    EXPECT_EQ(*fake.get("QEL_REGION"), "eu-north-7");
    // The variable is set in the process but missing from the fake, which must not fall back to
    // the process.
    auto absent = fake.get("QEL_TYPES_TEST_VAR");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind(), EnvVarError::Kind::NotPresent);
    EXPECT_EQ(debug_string(fake), "Env(Fake({\"QEL_REGION\": \"eu-north-7\"}))");

    const Env real = Env::real();
    ASSERT_TRUE(real.get("QEL_TYPES_TEST_VAR"));
    EXPECT_EQ(*real.get("QEL_TYPES_TEST_VAR"), "from-process");
    EXPECT_FALSE(real.get("QEL_TYPES_TEST_VAR_ABSENT"));
    ::setenv("QEL_TYPES_TEST_VAR", "bad\xff", 1);
    auto bad = real.get("QEL_TYPES_TEST_VAR");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), EnvVarError::Kind::NotUnicode);
    EXPECT_EQ(bad.error().raw(), "bad\xff");
    // A name with an embedded NUL is refused as not present.
    EXPECT_FALSE(real.get(std::string_view("A\0B", 3)));
    EXPECT_EQ(debug_string(real), "Env(Real)");
    ::unsetenv("QEL_TYPES_TEST_VAR");
}

// A value that is not valid text may still be a key: the error that carries it wipes it when it
// goes, from the real environment and from a fake one, and never shows it in its renderings.
TEST(Env, RawValueOfANotUnicodeErrorIsWipedAndNeverShown) {
    // Without freed-block scanning available, the wiping cannot be checked.
    if (!varnhold_test::freed_blocks::available()) GTEST_SKIP() << "the allocator is the sanitizer's";
    // The trailing byte makes the value invalid UTF-8, so the read fails and the error carries the
    // raw text.
    constexpr std::string_view SENTINEL = "SENTINEL-not-unicode-secret-wJalrXUtnFEMI\xff";
    ::setenv("QEL_TYPES_TEST_SECRET", std::string(SENTINEL).c_str(), 1);
    const Env fake = Env::from_fake({{"QEL_SECRET", std::string(SENTINEL)}});
    for (const Env& env : {Env::real(), fake}) {
        const char* name = env.is_real() ? "QEL_TYPES_TEST_SECRET" : "QEL_SECRET";
        // Watches the first 30 characters of the sentinel in memory freed while the scan runs.
        varnhold_test::freed_blocks::Scan scan({SENTINEL.substr(0, 30)});
        {
            auto value = env.get(name);
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error().kind(), EnvVarError::Kind::NotUnicode);
            EXPECT_EQ(value.error().raw(), SENTINEL);
            // The debug form shows a redaction marker in place of the raw value.
            EXPECT_EQ(debug_string(value.error()), R"(NotUnicode("** redacted **"))");
            EXPECT_EQ(display_string(value.error()), "environment variable was not valid unicode");
        }
        scan.stop();
        EXPECT_FALSE(scan.found()) << name;
    }
    ::unsetenv("QEL_TYPES_TEST_SECRET");

    // The scan sees a plain copy freed unwiped.
    varnhold_test::freed_blocks::Scan control({SENTINEL.substr(0, 30)});
    { const std::string copy(SENTINEL); }
    control.stop();
    EXPECT_TRUE(control.found());
}

TEST(SdkConfig, OriginsAndFrameworkMetadata) {
    // A record with no origins reports unknown for any setting.
    const SdkConfig empty = SdkConfig::builder().build();
    EXPECT_TRUE(empty.get_origin("endpoint_url").is_unknown());

    // The by-value setter chains on the temporary builder returned by builder().
    const SdkConfig config = SdkConfig::builder().endpoint_url("https://127.0.0.1:8443").build();
    SdkConfigBuilder builder = config.to_builder();
    builder.insert_origin("endpoint_url", Origin::shared_environment_variable());
    // build() works only on an rvalue builder, so a named builder must be moved.
    const SdkConfig with_origin = std::move(builder).build();
    EXPECT_EQ(with_origin.get_origin("endpoint_url"), Origin::shared_environment_variable());
    // Recording one setting's origin leaves the others unknown.
    EXPECT_TRUE(with_origin.get_origin("region").is_unknown());
    EXPECT_EQ(debug_string(Origin::service_profile_file()), "Origin { inner: ProfileFile(Service) }");
    EXPECT_EQ(debug_string(Origin::imds()), "Origin { inner: Imds }");

    // The literal converts to a static CowStr, and a missing version leaves the "/version" part
    // off.
    EXPECT_EQ(display_string(FrameworkMetadata{"varnhold", std::nullopt}), "lib/varnhold");
    EXPECT_EQ(display_string(FrameworkMetadata{"varnhold", CowStr::owned("1.2")}), "lib/varnhold/1.2");
}

TEST(SdkConfig, FreshBuilderLeavesEverythingUnset) {
    const SdkConfig config = SdkConfig::builder().build();
    EXPECT_FALSE(config.app_name());
    EXPECT_TRUE(config.framework_metadata().empty());
    EXPECT_FALSE(config.credentials_provider());
    EXPECT_FALSE(config.region());
    EXPECT_FALSE(config.behavior_version());
    EXPECT_TRUE(config.config_origins().empty());
    EXPECT_FALSE(config.protocol());
    // All 26 fields appear in the order of the field list macro, each unset optional as None and
    // the empty containers as [] and {}.
    EXPECT_EQ(debug_string(config),
              "SdkConfig { app_name: None, framework_metadata: [], auth_scheme_preference: None, "
              "sealwrighta_signing_region_set: None, identity_cache: None, credentials_provider: None, "
              "token_provider: None, region: None, account_id_endpoint_mode: None, endpoint_url: None, "
              "retry_config: None, sleep_impl: None, time_source: None, timeout_config: None, "
              "stalled_stream_protection_config: None, http_client: None, use_fips: None, use_dual_stack: None, "
              "behavior_version: None, service_config: None, config_origins: {}, disable_request_compression: None, "
              "request_min_compression_size_bytes: None, request_checksum_calculation: None, "
              "response_checksum_validation: None, protocol: None }");
}

// An HTTP client stub: asking it for a connector is fatal, and this test never asks.
class NullClient final : public qel_wrenfold_runtime_api::client::HttpClient {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NullClient"); }
    qel_wrenfold_runtime_api::client::SharedHttpConnector http_connector(
        const qel_wrenfold_runtime_api::client::HttpConnectorSettings&,
        const qel_wrenfold_runtime_api::client::RuntimeComponents&) const override {
        qel_wrenfold_types::fatal::fatal("not used");
    }
};

TEST(SdkConfig, CopiesShareComponentsAndOwnTheirTexts) {
    const auto client = SharedHttpClient::make(NullClient{});
    const auto sleep = qel_wrenfold_async::rt::sleep::default_async_sleep();
    const auto provider =
        SharedCredentialsProvider::make(qel_credential_types::Credentials::from_keys("AKID", "s", std::nullopt));
    std::string region_text = "eu-north-7";
    const SdkConfig original = SdkConfig::builder()
                                   .http_client(client)
                                   .sleep_impl(sleep)
                                   .credentials_provider(provider)
                                   .region(Region{CowStr::owned(region_text)})
                                   .app_name(AppName{"varnhold-desktop"})
                                   .behavior_version(BehaviorVersion::V2025_08_07)
                                   .build();
    const SdkConfig copy = original;
    EXPECT_TRUE(copy.http_client()->same(client));
    EXPECT_TRUE(copy.sleep_impl()->same(sleep));
    EXPECT_TRUE(copy.credentials_provider()->same(provider));
    // Three holders of the client handle: the local variable, the original record and its copy.
    EXPECT_EQ(client.use_count(), 3);
    // The owned region text is copied into a separate buffer rather than shared.
    EXPECT_NE(copy.region()->as_str().data(), original.region()->as_str().data());
    EXPECT_EQ(copy.region()->as_str(), "eu-north-7");
    // A text built from a literal is still static after the copy.
    EXPECT_TRUE(copy.app_name()->name.is_static());

    // Replacing a component in a record built from the copy leaves the original alone.
    SdkConfigBuilder changed = copy.to_builder();
    changed.set_http_client(SharedHttpClient::make(NullClient{}));
    // Replacing values in a builder made from the copy must leave both the copy and the original
    // unchanged.
    changed.set_region(Region{"us-west-9"});
    const SdkConfig other = std::move(changed).build();
    EXPECT_FALSE(other.http_client()->same(client));
    EXPECT_TRUE(original.http_client()->same(client));
    EXPECT_EQ(original.region()->as_str(), "eu-north-7");
    EXPECT_EQ(display_string(*other.region()), "us-west-9");
    // The debug form quotes the text and escapes the embedded quote.
    EXPECT_EQ(debug_string(Region{"a\"b"}), "Region(\"a\\\"b\")");
}

}  // namespace
}  // namespace qel_types
