// The user-agent record, its text and interceptor, and the feature-metric codes.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "qel_runtime/user_agent.h"
#include "qel_wrenfold_types/body.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_runtime::user_agent {
namespace {

using metrics::BusinessMetric;
using qel_credential_types::CredentialFeature;
using qel_types::CowStr;
namespace tracing = qel_wrenfold_types::tracing;

// Checks the business-metric codes and their comma-joined "m/" text with its byte limit, the rules
// for metadata tokens, the order of parts in the user-agent text, and the interceptor that writes
// that text. The `Operation` fixture drives the interceptor in two steps: `serialize` runs the
// after-serialization hook, which stores a record in the config bag. Each `attempt` then runs the
// before-signing hook on a fresh request and reads back its user-agent headers. The language part
// comes from the compiler's GCC version macros, so the expected texts match whichever compiler
// built the test.
const std::string LANG_PART = " lang/cpp/" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                              std::to_string(__GNUC_PATCHLEVEL__);

TEST(FeatureMetrics, CodesByPosition) {
    // Positions 0 to 63 take one character each: upper case, lower case, digits, then "+" and "-".
    // From 64 on, two characters start again at "AA", so 65 is "AB" and 67 is "AD".
    const std::pair<int, std::string_view> cases[] = {{0, "A"},   {25, "Z"},  {26, "a"}, {51, "z"},
                                                      {52, "0"},  {61, "9"},  {62, "+"}, {63, "-"},
                                                      {64, "AA"}, {65, "AB"}, {67, "AD"}};
    for (const auto& [position, code] : cases) {
        EXPECT_EQ(metrics::metric_code(static_cast<BusinessMetric>(position)), code) << position;
    }
    // Pins the codes of named metrics, so a reordering of the enum shows up here as a changed
    // code.
    const std::pair<BusinessMetric, std::string_view> recorded[] = {
        {BusinessMetric::RetryModeStandard, "E"},
        {BusinessMetric::RetryModeAdaptive, "F"},
        {BusinessMetric::EndpointOverride, "N"},
        {BusinessMetric::ObservabilityOtelMetrics, "7"},
        {BusinessMetric::CredentialsEnvVars, "g"},
        {BusinessMetric::CredentialsProfile, "n"},
        {BusinessMetric::CredentialsProfileTokenryWebIdToken, "q"},
        {BusinessMetric::CredentialsSso, "s"},
        {BusinessMetric::CredentialsProcess, "w"},
        {BusinessMetric::CredentialsHttp, "z"},
        {BusinessMetric::CredentialsImds, "0"},
    };
    for (const auto& [metric, code] : recorded)
        EXPECT_EQ(metrics::metric_code(metric), code) << fmt::debug_string(metric);
    // With 68 metrics the last position is 67, whose code "AD" is the highest one checked above.
    EXPECT_EQ(metrics::BUSINESS_METRIC_COUNT, 68u);
}

TEST(FeatureMetrics, EveryCredentialFeatureMapsToTheMetricOfItsName) {
    // Walks every credential feature by position, from 0 through `CredentialsLogin`. Each must map
    // to the metric whose debug name equals the feature's name.
    for (int i = 0; i <= static_cast<int>(CredentialFeature::CredentialsLogin); ++i) {
        const auto feature = static_cast<CredentialFeature>(i);
        EXPECT_EQ(fmt::debug_string(metrics::to_metric(feature)),
                  qel_credential_types::credential_feature_name(feature));
    }
    EXPECT_EQ(metrics::to_metric(metrics::ToolkitFeature::RetryModeStandard), BusinessMetric::RetryModeStandard);
    EXPECT_EQ(metrics::to_metric(metrics::ToolkitFeature::ObservabilityOtelMetrics),
              BusinessMetric::ObservabilityOtelMetrics);
    EXPECT_EQ(metrics::to_metric(metrics::SdkFeature::EndpointOverride), BusinessMetric::EndpointOverride);
}

TEST(FeatureMetrics, TheTextIsCutAtTheCommaBeforeTheLimit) {
    metrics::BusinessMetrics two;
    two.push(BusinessMetric::CredentialsEnvVars);
    two.push(BusinessMetric::RetryModeStandard);
    // Codes appear in push order after the "m/" prefix.
    EXPECT_EQ(fmt::display_string(two), "m/g,E");
    two.push(BusinessMetric::CredentialsEnvVars);
    // The record itself keeps a repeated metric; only the interceptor drops repeats, as the "E"
    // appended twice further down shows.
    EXPECT_EQ(fmt::display_string(two), "m/g,E,g");
    // An empty record still renders its prefix, though the header text leaves the metrics part out
    // when there are none.
    EXPECT_EQ(fmt::display_string(metrics::BusinessMetrics{}), "m/");

    // "AA,AA,...": 342 codes make 1025 bytes; the limit cuts the last code, which is dropped whole.
    metrics::BusinessMetrics cut;
    // Worked: 2 + 341 × 3 = 1025 bytes of codes. The first 1024 end in ",A", so the cut falls at
    // the comma at byte 1022, leaving 341 codes.
    for (int i = 0; i < 342; ++i) cut.push(BusinessMetric::LoginSameDevice);
    std::string expected = "m/AA";
    for (int i = 1; i < 341; ++i) expected += ",AA";
    EXPECT_EQ(fmt::display_string(cut), expected);

    // "A" then ",AA" 342 times: byte 1024 (from 0) is a comma, so the complete code before it, which
    // ends exactly at the limit, is dropped as well.
    metrics::BusinessMetrics comma_at_limit;
    comma_at_limit.push(BusinessMetric::ResourceModel);
    // "A" plus 342 ",AA" is 1027 bytes. The first 1024 end with a complete ",AA", yet the cut
    // still falls at their last comma, byte 1021, leaving "A" and 340 ",AA".
    for (int i = 0; i < 342; ++i) comma_at_limit.push(BusinessMetric::LoginSameDevice);
    expected = "m/A";
    for (int i = 0; i < 340; ++i) expected += ",AA";
    EXPECT_EQ(fmt::display_string(comma_at_limit), expected);

    // Exactly 1024 bytes stay whole: "A" then 341 times ",AA".
    metrics::BusinessMetrics exact;
    exact.push(BusinessMetric::ResourceModel);
    for (int i = 0; i < 341; ++i) exact.push(BusinessMetric::LoginSameDevice);
    const std::string whole = fmt::display_string(exact);
    // The two extra bytes are the "m/" prefix; the limit counts only the codes after it.
    EXPECT_EQ(whole.size(), 2u + 1024u);
    // One more byte ("A" + 341 ",AA" + ",A") loses at least its last code.
    exact.push(BusinessMetric::ResourceModel);
    // The pushed ",A" makes 1026 bytes, so it and the last ",AA" both go; the result is `whole`
    // cut at its last comma.
    EXPECT_EQ(fmt::display_string(exact), whole.substr(0, whole.rfind(',')));
}

TEST(UserAgent, MetadataTokens) {
    // The empty string is accepted, and the punctuation allowed is exactly the set named in the
    // error text below.
    for (const auto* good : {"", "abcXYZ019", "!#$%&'*+-.^_`|~"}) EXPECT_TRUE(AdditionalMetadata::create(good)) << good;
    // Space, slash, non-ASCII bytes, double quote, comma, semicolon and parentheses are each
    // refused.
    for (const auto* bad : {"a b", "a/b", "caf\xc3\xa9", "a\"b", "a,b", "a;b", "(x)"}) {
        EXPECT_FALSE(AdditionalMetadata::create(bad)) << bad;
    }
    EXPECT_EQ(fmt::display_string(InvalidMetadataValue{}),
              "User agent metadata can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  '&' "
              "|  '\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'");
}

TEST(UserAgent, HeaderTextPartsInOrder) {
    struct Case {
        std::optional<std::string> exec_env;
        std::string exec_part;
    };
    // An unset variable leaves the exec-env part out, while a set but empty one still adds "
    // exec-env/". A value with a space is written as it stands.
    const Case cases[] = {{std::nullopt, ""}, {"", " exec-env/"}, {"my env", " exec-env/my env"}};
    for (const auto& c : cases) {
        env::Env::Map vars;
        // Only this variable is set; the fake environment keeps the real one from changing the
        // text.
        if (c.exec_env) vars["QEL_EXECUTION_ENV"] = *c.exec_env;
        auto ua = QelUserAgent::new_from_environment(env::Env::from_fake(vars), ApiMetadata{"tokenry", "0.9.1"});
        EXPECT_EQ(ua.header_text(), "qel-sdk-cpp/1.5.0 ua/2.1 api/tokenry/0.9.1 os/linux" + LANG_PART + c.exec_part);
    }
    auto ua = QelUserAgent::new_from_environment(env::Env::from_fake({}), ApiMetadata{"sso", "1"});
    ua.business_metrics.push(BusinessMetric::RetryModeStandard);
    ua.framework_metadata.push_back(qel_types::FrameworkMetadata{CowStr::from_static("fw"), CowStr::owned("2")});
    ua.additional_metadata.push_back(*AdditionalMetadata::create("http#kit-1.x"));
    ua.app_name = qel_types::AppName{CowStr::from_static("varnhold")};
    // The parts after the language part come in this order: metrics, frameworks as
    // "lib/name/version", additional metadata as "md/", then the app name.
    EXPECT_EQ(ua.header_text(),
              "qel-sdk-cpp/1.5.0 ua/2.1 api/sso/1 os/linux" + LANG_PART + " m/E lib/fw/2 md/http#kit-1.x app/varnhold");
}

// A client that only reports connector metadata, which the interceptor renders as
// "md/http#<name>-3.x". Asking it for a connector stops with a fatal error, since these tests send
// nothing.
class NamedClient final : public api::HttpClient {
public:
    explicit NamedClient(std::string name) : m_name(std::move(name)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("NamedClient"); }
    api::SharedHttpConnector http_connector(const api::HttpConnectorSettings&,
                                            const api::RuntimeComponents&) const override {
        qel_wrenfold_types::fatal::fatal("not used");
    }
    std::optional<api::ConnectorMetadata> connector_metadata() const override {
        return api::ConnectorMetadata(m_name, std::string("3.x"));
    }

private:
    std::string m_name;
};

struct Operation {
    api::ConfigBag cfg = api::ConfigBag::base();
    api::InterceptorContext context{api::Input::make(std::string("input"))};
    UserAgentInterceptor interceptor{env::Env::from_fake({})};
    // Tests that call `client.reset()` get components without an HTTP client, and so no "md/http#"
    // part.
    std::optional<api::SharedHttpClient> client = api::SharedHttpClient::make(NamedClient("kit"));

    // The components are built anew on each call, so the next hook sees any change made to
    // `client`.
    api::RuntimeComponents components() const {
        auto builder = api::testing::complete_builder();
        builder.set_http_client(client);
        return *std::move(builder).build();
    }
    // Must run before `attempt`, because the signing hook works from what this hook stored in
    // `cfg`.
    api::Outcome serialize() { return interceptor.read_after_serialization(context, components(), cfg); }
    // One attempt's headers after the signing hook; empty when the hook fails.
    std::vector<std::string_view> attempt(api::Outcome* outcome = nullptr) {
        // Each attempt starts from a request with no headers, so no user-agent value carries over
        // from an earlier attempt.
        context.set_request(api::HttpRequest(qel_wrenfold_types::body::SdkBody::empty()));
        auto result = interceptor.modify_before_signing(context, components(), cfg);
        const bool ok = result.has_value();
        if (outcome) *outcome = std::move(result);
        // A failed hook fails the test unless the caller passed `outcome` to inspect the failure.
        EXPECT_TRUE(ok || outcome);
        return context.request()->headers().get_all("user-agent");
    }
};

TEST(UserAgentInterceptor, BothHeadersCarryTheRecordWithFeaturesAndTheHttpStack) {
    Operation op;
    qel_wrenfold_types::config_bag::Layer client("client");
    client.store_put(ApiMetadata{"tokenry", "0.9.1"});
    // Appended twice, yet "E" appears once below. Toolkit features come before the credential
    // features, which keep their append order: "n", then "g".
    client.store_append(metrics::ToolkitFeature::RetryModeStandard);
    client.store_append(metrics::ToolkitFeature::RetryModeStandard);
    op.cfg.push_layer(std::move(client));
    qel_wrenfold_types::config_bag::Layer identity("identity");
    identity.store_append(CredentialFeature::CredentialsProfile);
    identity.store_append(CredentialFeature::CredentialsEnvVars);
    op.cfg.push_layer(std::move(identity));
    ASSERT_TRUE(op.serialize());

    const std::string expected =
        "qel-sdk-cpp/1.5.0 ua/2.1 api/tokenry/0.9.1 os/linux" + LANG_PART + " m/E,n,g md/http#kit-3.x";
    EXPECT_EQ(op.attempt(), std::vector<std::string_view>{expected});
    // The second header carries the same text as the user-agent value.
    EXPECT_EQ(op.context.request()->headers().get_all("x-zorv-user-agent"), std::vector<std::string_view>{expected});
    // The next attempt starts again from the stored record: nothing accumulates.
    EXPECT_EQ(op.attempt(), std::vector<std::string_view>{expected});
    // The features go only into each attempt's text; the stored record keeps no metrics.
    EXPECT_TRUE(op.cfg.load<QelUserAgent>()->business_metrics.empty());
}

TEST(UserAgentInterceptor, AnEarlierUserAgentHeaderStaysFirst) {
    Operation op;
    op.client.reset();
    op.cfg.store_put(ApiMetadata{"svc", "1"});
    ASSERT_TRUE(op.serialize());
    op.context.set_request(api::HttpRequest(qel_wrenfold_types::body::SdkBody::empty()));
    op.context.request_mut()->headers_mut().append("user-agent", "app/1");
    ASSERT_TRUE(op.interceptor.modify_before_signing(op.context, op.components(), op.cfg));
    const auto values = op.context.request()->headers().get_all("user-agent");
    // The interceptor appends rather than replaces, so the earlier value stays first and the
    // record follows it.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], "app/1");
    EXPECT_EQ(values[1], "qel-sdk-cpp/1.5.0 ua/2.1 api/svc/1 os/linux" + LANG_PART);
}

TEST(UserAgentInterceptor, TenDistinctFrameworksOldestFirstWithOneWarning) {
    Operation op;
    op.client.reset();
    qel_wrenfold_types::config_bag::Layer older("older");
    older.store_put(ApiMetadata{"svc", "1"});
    older.store_put(qel_types::AppName{CowStr::from_static("app")});
    for (int i = 1; i <= 6; ++i) {
        older.store_append(qel_types::FrameworkMetadata{CowStr::owned("e" + std::to_string(i)), std::nullopt});
    }
    // A repeat, and an entry that differs from e1 only by its version.
    older.store_append(qel_types::FrameworkMetadata{CowStr::from_static("e1"), std::nullopt});
    // The repeat of e1 is dropped, but e1 with version "v" counts as distinct. That gives 13
    // distinct entries: e1 to e6, e1/v, and e7 to e12.
    older.store_append(qel_types::FrameworkMetadata{CowStr::from_static("e1"), CowStr::from_static("v")});
    op.cfg.push_layer(std::move(older));
    // These go on the newer top layer, so they follow the older layer's entries in the text.
    for (int i = 7; i <= 12; ++i) {
        op.cfg.store_append(qel_types::FrameworkMetadata{CowStr::owned("e" + std::to_string(i)), std::nullopt});
    }
    auto captured = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scope(captured);
    ASSERT_TRUE(op.serialize());
    const auto values = op.attempt();
    ASSERT_EQ(values.size(), 1u);
    // The first ten distinct entries are kept, the older layer's first, so e10 to e12 are left
    // out; the app name still follows.
    EXPECT_NE(values[0].find(" lib/e1 lib/e2 lib/e3 lib/e4 lib/e5 lib/e6 lib/e1/v lib/e7 lib/e8 lib/e9 app/app"),
              std::string_view::npos)
        << values[0];
    const auto warnings = captured->events_at(tracing::Level::Warn);
    // Only one warning is logged, however many entries exceed the limit.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "qel_runtime::user_agent::interceptor");
    EXPECT_EQ(warnings[0].message,
              "More than 10 unique framework metadata entries were configured; only the first 10 will be included in "
              "the user agent.");
}

TEST(UserAgentInterceptor, AStoredRecordIsUsedAsItIs) {
    Operation op;
    op.client.reset();
    op.cfg.store_put(ApiMetadata{"ignored", "1"});
    op.cfg.store_append(qel_types::FrameworkMetadata{CowStr::from_static("fw"), std::nullopt});
    auto own = QelUserAgent::new_from_environment(env::Env::from_fake({}), ApiMetadata{"metadata", "2"});
    // A stored `QelUserAgent` is used instead of one built from `ApiMetadata`, so "ignored" and
    // the framework "fw" do not appear. The feature appended below is still added as "m/N".
    op.cfg.store_put(own);
    op.cfg.store_append(metrics::SdkFeature::EndpointOverride);
    ASSERT_TRUE(op.serialize());
    EXPECT_EQ(op.attempt(),
              std::vector<std::string_view>{"qel-sdk-cpp/1.5.0 ua/2.1 api/metadata/2 os/linux" + LANG_PART + " m/N"});
}

TEST(UserAgentInterceptor, FailuresNameThemselvesBugs) {
    Operation missing;
    // Without `ApiMetadata` in the bag, the serialization hook itself fails.
    auto refused = missing.serialize();
    ASSERT_FALSE(refused);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(refused.error().get()),
              "The UserAgentInterceptor requires ApiMetadata to be set before the request is made. This is a bug. "
              "Please file an issue.");

    Operation control;
    // A line feed in the execution environment passes into the text unchanged and makes it an
    // invalid header value, which only the signing hook detects.
    control.interceptor = UserAgentInterceptor(env::Env::from_fake({{"QEL_EXECUTION_ENV", "line\nfeed"}}));
    control.cfg.store_put(ApiMetadata{"svc", "1"});
    ASSERT_TRUE(control.serialize());
    api::Outcome outcome;
    // The failing attempt leaves no user-agent header at all, and the second header is not written
    // either.
    EXPECT_TRUE(control.attempt(&outcome).empty());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(qel_wrenfold_types::error::display_string(outcome.error().get()),
              "QelUserAgent generated an invalid HTTP header value. This is a bug. Please file an issue.");
    EXPECT_EQ(fmt::debug_string(outcome.error()), "InvalidHeaderValue(InvalidHeaderValue)");
    EXPECT_FALSE(control.context.request()->headers().contains("x-zorv-user-agent"));

    Operation bad_stack;
    // A connector name with a space breaks the metadata token rule, so the failure is an
    // `InvalidMetadataValue` rather than a header error.
    bad_stack.client = api::SharedHttpClient::make(NamedClient("with space"));
    bad_stack.cfg.store_put(ApiMetadata{"svc", "1"});
    ASSERT_TRUE(bad_stack.serialize());
    EXPECT_TRUE(bad_stack.attempt(&outcome).empty());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is<InvalidMetadataValue>());
}

TEST(UserAgentInterceptor, NameAndHooks) {
    EXPECT_EQ(UserAgentInterceptor().name(), "UserAgentInterceptor");
    EXPECT_EQ(UserAgentInterceptor().hook_mask(), 0x48u);
}

}  // namespace
}  // namespace qel_runtime::user_agent
