/*
 * Tests auth scheme selection and endpoint handling in the orchestrator. They cover the text of
 * `NoMatchingAuthSchemeError`, preference ordering, and `select_auth_scheme` with and without the
 * V2 marker. They also cover `endpoint_auth_config`, URI, header and prefix merging in
 * `apply_endpoint_to_request`, and a fatal exit when V2 parameters are absent from the head layer.
 * A full two-attempt `invoke` closes the file. The `Selection` fixture assembles runtime
 * components around a `RecordingEndpointResolver`, whose shared `Seen` record shows how often
 * endpoints were resolved and with which identity.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_runtime/client/orchestrator/auth.h"
#include "qel_wrenfold_runtime/client/orchestrator/endpoints.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace orchestrator;
namespace tracing = qel_wrenfold_types::tracing;
using qel_wrenfold_types::document::Document;
using qel_wrenfold_types::endpoint::EndpointAuthScheme;

// Resolves to a fixed endpoint and remembers how often it was asked and which identity it saw.
class RecordingEndpointResolver final : public api::EndpointResolver {
public:
    // Shared through `shared_ptr` so the test can read it after the resolver has been moved into a
    // `SharedEndpointResolver`.
    struct Seen {
        int calls = 0;
        std::vector<std::string> identities;
    };
    RecordingEndpointResolver(Endpoint endpoint, std::shared_ptr<Seen> seen)
        : m_endpoint(std::move(endpoint)), m_seen(std::move(seen)) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("RecordingEndpointResolver");
    }
    api::EndpointFuture resolve_endpoint(const api::EndpointResolverParams& params) const override {
        ++m_seen->calls;
        const auto* who = params.identity() ? params.identity()->data<std::string>() : nullptr;
        m_seen->identities.push_back(who ? *who : "<none>");
        // Returns an already-ready future, so resolution never suspends.
        return api::EndpointFuture::ready(m_endpoint);
    }
    Outcome finalize_params(api::EndpointResolverParams&) const override { return {}; }

private:
    Endpoint m_endpoint;
    std::shared_ptr<Seen> m_seen;
};

// Renders a boxed error as its display string for assertions.
std::string display(const BoxError& e) { return qel_wrenfold_types::error::display_string(e.get()); }

// ---- the error text of a failed selection ----------------------------------------------------

struct TextCase {
    const char* name;
    std::vector<std::pair<std::string, ExplorationOutcome>> rejected;
    std::string expected;
};

// In the cases below, this hint follows only lists made entirely of missing-identity-resolver
// rejections whose scheme is not "noAuth".
const std::string UNAUTH_HINT =
    " If you intended to make an unauthenticated request, consider using `@optionalAuth` or `@auth([])` on the "
    "operation in "
    "the service model and regenerating the client SDK. If modifying the model is not possible, you can disable "
    "authentication at runtime as described in https://varnhold.example/docs/sdk/disable-auth.";
const std::string IDENTITY_HINT =
    " Be sure to set an identity, such as credentials, auth token, or other identity type that is required for this "
    "service.";

TEST(NoMatchingAuthScheme, DisplayExplainsEachRejection) {
    std::vector<std::pair<std::string, ExplorationOutcome>> nine;
    // Nine rejections are pushed, but the expected text names only s0 to s6 and then adds a note
    // that others were evaluated.
    for (int i = 0; i < 9; ++i) nine.emplace_back("s" + std::to_string(i), ExplorationOutcome::NoIdentityResolver);
    std::string seven;
    for (int i = 0; i < 7; ++i)
        seven += " \"s" + std::to_string(i) + "\" wasn't a valid option because there was no identity resolver for it.";
    // Each case pairs a rejection list with the exact display text. An empty list and an
    // all-`NoAuthScheme` list get their own fixed messages.
    const std::vector<TextCase> cases{
        {"no options",
         {},
         "no auth options are available. This can happen if there's a problem with the service model, or if there is a "
         "codegen bug."},
        {"none registered",
         {{"a", ExplorationOutcome::NoAuthScheme}, {"b", ExplorationOutcome::NoAuthScheme}},
         "no auth schemes are registered. This can happen if there's a problem with the service model, or if there is "
         "a codegen bug."},
        {"missing identity",
         {{"sealwright", ExplorationOutcome::NoIdentityResolver}},
         "failed to select an auth scheme to sign the request with. \"sealwright\" wasn't a valid option because there "
         "was no "
         "identity resolver for it." +
             IDENTITY_HINT + UNAUTH_HINT},
        {"missing identity for noAuth",
         {{"noAuth", ExplorationOutcome::NoIdentityResolver}},
         "failed to select an auth scheme to sign the request with. \"noAuth\" wasn't a valid option because there was "
         "no "
         "identity resolver for it." +
             IDENTITY_HINT},
        {"identity and bug hints",
         {{"a", ExplorationOutcome::NoAuthScheme}, {"b", ExplorationOutcome::NoIdentityResolver}},
         "failed to select an auth scheme to sign the request with. \"a\" wasn't a valid option because no auth scheme "
         "was "
         "registered for it. \"b\" wasn't a valid option because there was no identity resolver for it." +
             IDENTITY_HINT},
        {"endpoint does not list it",
         {{"b", ExplorationOutcome::NoIdentityResolver}, {"a", ExplorationOutcome::MissingEndpointConfig}},
         "failed to select an auth scheme to sign the request with. \"b\" wasn't a valid option because there was no "
         "identity "
         "resolver for it. \"a\" wasn't a valid option because there is auth config in the endpoint config, but this "
         "scheme "
         "wasn't listed in it (see https://varnhold.example/docs/sdk/endpoint-auth-config for more details)." +
             IDENTITY_HINT},
        {"bug only",
         {{"a", ExplorationOutcome::MissingEndpointConfig}},
         "failed to select an auth scheme to sign the request with. \"a\" wasn't a valid option because there is auth "
         "config in "
         "the endpoint config, but this scheme wasn't listed in it (see "
         "https://varnhold.example/docs/sdk/endpoint-auth-config "
         "for more details). This is likely a bug."},
        {"nine rejected", nine,
         "failed to select an auth scheme to sign the request with." + seven + IDENTITY_HINT + UNAUTH_HINT +
             " Note: there were other auth schemes that were evaluated that weren't listed here."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExploredList list;
        for (const auto& [id, outcome] : c.rejected) list.push(AuthSchemeId::owned(id), outcome);
        // Builds a fresh `ExploredList` per case in the case's order, since the expected text
        // lists rejections in push order.
        EXPECT_EQ(qel_wrenfold_types::error::display_string(NoMatchingAuthSchemeError(std::move(list))), c.expected);
    }
}

TEST(AuthSchemePreference, ReordersPreferredOptionsFirst) {
    struct Case {
        std::vector<std::string> options, preference, expected;
    };
    // Preferred options move first in preference order, and the rest keep their order. An unknown
    // preference changes nothing. With "a" repeated after "b", the expected order puts "a" after
    // "b". An empty preference keeps duplicate options as they are.
    const std::vector<Case> cases{
        {{"a", "x", "b"}, {"b", "a"}, {"b", "a", "x"}},
        {{"a", "x", "b"}, {"zz"}, {"a", "x", "b"}},
        {{"a", "x", "b"}, {"a", "b", "a"}, {"b", "a", "x"}},
        {{"a", "b", "a"}, {}, {"a", "b", "a"}},
    };
    for (const auto& c : cases) {
        std::vector<api::AuthSchemeOption> options;
        for (const auto& id : c.options) options.emplace_back(AuthSchemeId::owned(id));
        std::vector<AuthSchemeId> preference;
        for (const auto& id : c.preference) preference.push_back(AuthSchemeId::owned(id));
        std::vector<std::string> got;
        for (const auto& o : order_by_preference(std::move(options), preference))
            got.emplace_back(o.scheme_id().as_str());
        EXPECT_EQ(got, c.expected);
    }
}

// ---- selection over the components ------------------------------------------------------------

struct Selection {
    api::RuntimeComponentsBuilder builder{"test"};
    ConfigBag cfg = ConfigBag::base();
    std::shared_ptr<RecordingEndpointResolver::Seen> seen = std::make_shared<RecordingEndpointResolver::Seen>();

    // Baseline components: fixed options, the recording endpoint resolver, a pass-through identity
    // cache, no retries, and the "noAuth" scheme with its resolver. Both parameter objects are
    // stored in the bag so selection and endpoint resolution find them.
    Selection(std::vector<std::string> options, Endpoint endpoint) {
        builder.set_auth_scheme_option_resolver(
            api::SharedAuthSchemeOptionResolver::make(FixedOptions(std::move(options))));
        builder.set_endpoint_resolver(
            api::SharedEndpointResolver::make(RecordingEndpointResolver(std::move(endpoint), seen)));
        builder.set_identity_cache(api::SharedIdentityCache::make(PassThroughCache{}));
        builder.set_retry_strategy(api::SharedRetryStrategy::make(NeverRetryStrategy{}));
        builder.push_auth_scheme(api::SharedAuthScheme::make(NoAuthScheme{}));
        builder.push_identity_resolver(AuthSchemeId("noAuth"),
                                       api::SharedIdentityResolver::make(NoAuthIdentityResolver{}));
        cfg.store_put(api::AuthSchemeOptionResolverParams::make(std::string("p")));
        cfg.store_put(api::EndpointResolverParams::make(std::string("e")));
    }
    // Registers a test scheme. An identity resolver is added only when an identity is given, and
    // `identity_fails` makes that resolver fail.
    Selection& scheme(std::string id, bool offers_resolver, std::optional<std::string> identity,
                      bool identity_fails = false) {
        builder.push_auth_scheme(api::SharedAuthScheme::make(TestAuthScheme(id, offers_resolver)));
        if (identity)
            builder.push_identity_resolver(
                AuthSchemeId::owned(id),
                api::SharedIdentityResolver::make(TextIdentityResolver(*identity, identity_fails)));
        return *this;
    }
    tl::expected<AuthSelection, BoxError> run() {
        // Builds from a copy of the builder and dereferences the result directly, so the
        // components must build successfully.
        auto rc = *api::RuntimeComponentsBuilder(builder).build();
        return run_to_end(select_auth_scheme(rc, cfg));
    }
};

Endpoint plain_endpoint() { return Endpoint::builder().url("https://svc.example.com").build(); }

TEST(SelectAuthScheme, SkipsOptionsWithoutSchemeOrIdentityAndStopsAtAFailingIdentity) {
    // Trace: "unregistered" has no scheme and "no-resolver" has no identity resolver, so both are
    // skipped. "sealwright" resolves "akid" and is chosen, and "later" is never tried.
    Selection s({"unregistered", "no-resolver", "sealwright", "later"}, plain_endpoint());
    s.scheme("no-resolver", false, std::nullopt).scheme("sealwright", true, "akid").scheme("later", true, "other");
    auto chosen = s.run();
    ASSERT_TRUE(chosen) << display(chosen.error());
    EXPECT_EQ(chosen->scheme_id.as_str(), "sealwright");
    EXPECT_EQ(*chosen->identity.data<std::string>(), "akid");
    // Legacy mode: the endpoint was resolved for the option that reached that step only.
    EXPECT_EQ(s.seen->calls, 1);
    ASSERT_TRUE(chosen->endpoint);

    Selection failing({"sealwright", "later"}, plain_endpoint());
    // A failing identity resolver ends selection with its own error instead of moving on to
    // "later".
    failing.scheme("sealwright", true, "akid", true).scheme("later", true, "other");
    auto refused = failing.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(display(refused.error()), "no credentials for akid");
}

TEST(SelectAuthScheme, LegacyModeSkipsSchemesTheEndpointDoesNotList) {
    Endpoint endpoint =
        Endpoint::builder().url("https://svc.example.com").auth_scheme(EndpointAuthScheme("other", 0)).build();
    // The endpoint lists only "other", so "sealwright" is rejected after resolving an endpoint and
    // "noAuth" is chosen after a second resolution, hence two calls.
    Selection s({"sealwright", "noAuth"}, endpoint);
    s.scheme("sealwright", true, "akid");
    auto chosen = s.run();
    ASSERT_TRUE(chosen) << display(chosen.error());
    EXPECT_EQ(chosen->scheme_id.as_str(), "noAuth");
    EXPECT_EQ(s.seen->calls, 2);

    // An `authSchemes` property that is an object rather than an array makes selection fail.
    Selection bad(
        {"sealwright"},
        Endpoint::builder().url("https://svc.example.com").property("authSchemes", Document::object({})).build());
    bad.scheme("sealwright", true, "akid");
    auto refused = bad.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(display(refused.error()), "expected an array for `authSchemes` in endpoint config");
}

TEST(SelectAuthScheme, V2ModeResolvesNoEndpointDuringSelection) {
    Endpoint endpoint =
        Endpoint::builder().url("https://svc.example.com").auth_scheme(EndpointAuthScheme("other", 0)).build();
    Selection s({"sealwright"}, endpoint);
    s.scheme("sealwright", true, "akid");
    // The V2 marker in the bag makes selection skip endpoint resolution entirely.
    s.cfg.store_put(AuthSchemeAndEndpointOrchestrationV2{});
    auto chosen = s.run();
    ASSERT_TRUE(chosen) << display(chosen.error());
    EXPECT_EQ(s.seen->calls, 0);
    EXPECT_FALSE(chosen->endpoint);
}

TEST(EndpointAuthConfig, PicksTheSchemesOwnEntry) {
    Document::Object entry{{"name", Document::from_text("sealwright")}};
    // The array holds a string and an object without "name", which are passed over, and then the
    // entry named "sealwright".
    Endpoint by_property =
        Endpoint::builder()
            .url("https://svc.example.com")
            .property("authSchemes",
                      Document::array({Document::from_text("junk"), Document::object({}), Document::object(entry)}))
            .build();
    auto found = endpoint_auth_config(by_property, AuthSchemeId("sealwright"));
    ASSERT_TRUE(found);
    ASSERT_NE(found->config, nullptr);
    EXPECT_EQ(*found->config->as_object()->at("name").as_string(), "sealwright");
    // A scheme without an entry gets nothing back. "noAuth", and any scheme on an endpoint with no
    // auth config, still get a result.
    EXPECT_FALSE(endpoint_auth_config(by_property, AuthSchemeId("other")));
    // "noAuth" never needs the endpoint's say-so.
    EXPECT_TRUE(endpoint_auth_config(by_property, AuthSchemeId("noAuth")));
    EXPECT_TRUE(endpoint_auth_config(plain_endpoint(), AuthSchemeId("sealwright")));
}

// ---- endpoint application ---------------------------------------------------------------------

api::InterceptorContext context_with(std::string_view uri) {
    // The request starts with body "x", the given URI and header x-shard: z, so the tests can see
    // endpoint headers replace it.
    api::InterceptorContext context(api::Input::make(std::string("in")));
    api::HttpRequest request(SdkBody::from_slice("x"));
    EXPECT_TRUE(request.set_uri(uri));
    request.headers_mut().insert("x-shard", "z");
    context.set_request(std::move(request));
    return context;
}

TEST(ApplyEndpoint, MergesTheUriAndReplacesHeaders) {
    struct Case {
        const char* endpoint;
        const char* request;
        const char* expected;
    };
    // The endpoint path is joined in front of the request path and keeps the request query. The
    // endpoint's own query is dropped.
    const std::vector<Case> cases{
        {"https://svc.example.com/base/", "/op?x=1", "https://svc.example.com/base/op?x=1"},
        {"https://svc.example.com", "/op", "https://svc.example.com/op"},
        {"http://127.0.0.1:8080/a?dropped=1", "/op", "http://127.0.0.1:8080/a/op"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto context = context_with(c.request);
        ConfigBag cfg = ConfigBag::base();
        ASSERT_TRUE(apply_endpoint_to_request(Endpoint::builder().url(c.endpoint).build(), context, cfg));
        EXPECT_EQ(context.request()->uri().as_string(), c.expected);
    }

    auto context = context_with("/op");
    ConfigBag cfg = ConfigBag::base();
    // Both endpoint values for x-shard replace the request's "z". A non-ASCII UTF-8 value passes
    // through unchanged.
    Endpoint with_headers = Endpoint::builder()
                                .url("https://svc.example.com")
                                .header("x-shard", "a")
                                .header("x-shard", "b")
                                .header("x-high", "caf\xc3\xa9")
                                .build();
    ASSERT_TRUE(apply_endpoint_to_request(with_headers, context, cfg));
    EXPECT_EQ(context.request()->headers().get_all("x-shard"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(context.request()->headers().get("x-high"), "caf\xc3\xa9");

    auto broken = context_with("/op");
    auto refused = apply_endpoint_to_request(
        Endpoint::builder().url("https://svc.example.com").header("x-bad", "a\nb").build(), broken, cfg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(display(refused.error()), "invalid header value");
    // A URL without a scheme fails. Only the message prefix is checked, because the rest names the
    // request.
    auto no_scheme = apply_endpoint_to_request(Endpoint::builder().url("svc.example.com/x").build(), broken, cfg);
    ASSERT_FALSE(no_scheme);
    EXPECT_EQ(display(no_scheme.error()).rfind("failed to apply endpoint `svc.example.com/x` to request `", 0), 0u);
}

TEST(ApplyEndpoint, AnEndpointQueryIsDroppedWithAWarning) {
    // Captures warnings for the test's duration so the dropped-query warning can be counted.
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
    tracing::ScopedSubscriber scope(capture);
    auto context = context_with("/op");
    ConfigBag cfg = ConfigBag::base();
    ASSERT_TRUE(
        apply_endpoint_to_request(Endpoint::builder().url("https://svc.example.com/?q=1").build(), context, cfg));
    EXPECT_EQ(capture->count_containing("query specified in endpoint will be ignored during endpoint resolution"), 1u);
}

TEST(ApplyEndpoint, APrefixGoesInFrontOfTheHost) {
    auto context = context_with("/op");
    ConfigBag cfg = ConfigBag::base();
    // The stored `EndpointPrefix` is prepended to the host.
    cfg.store_put(EndpointPrefix{"acct-"});
    ASSERT_TRUE(apply_endpoint_to_request(Endpoint::builder().url("https://svc.example.com").build(), context, cfg));
    EXPECT_EQ(context.request()->uri().as_string(), "https://acct-svc.example.com/op");
}

// V2 resolution with the parameters only in a frozen layer, not in the head layer.
void resolve_without_head_parameters() {
    Selection s({"noAuth"}, plain_endpoint());
    ConfigBag cfg = ConfigBag::base();
    Layer frozen("client");
    frozen.store_put(api::EndpointResolverParams::make(std::string("e")));
    cfg.push_layer(std::move(frozen));
    auto rc = *api::RuntimeComponentsBuilder(s.builder).build();
    auto context = context_with("/op");
    // A finished selection of "noAuth" with an identity and no endpoint, as V2 selection leaves
    // it.
    AuthSelection chosen{AuthSchemeId("noAuth"), *api::Identity::builder().data(std::string("x")).build(),
                         std::nullopt};
    (void)run_to_end(orchestrate_endpoint_step(chosen, context, rc, cfg));
}

TEST(OrchestrateEndpointDeathTest, V2NeedsTheParametersInTheHeadLayer) {
    // Expects the process to exit with the fatal exit code and this message.
    EXPECT_EXIT(resolve_without_head_parameters(),
                ::testing::ExitedWithCode(qel_wrenfold_types::fatal::FATAL_EXIT_CODE),
                "endpoint resolver params must be set in the interceptor state");
}

// ---- both modes through the orchestrator ------------------------------------------------------

class EndpointOrchestration : public ::testing::Test, public LoopOnVirtualTime {};

// What a generated client's endpoint-parameter interceptor does: the operation's parameters go into
// the head layer before serialisation, where V2 resolution finds and finishes them.
class EndpointParamsInterceptor final : public api::Interceptor {
public:
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("EndpointParams");
    }
    std::string_view name() const override { return "EndpointParams"; }
    // Only the `ReadBeforeExecution` hook is requested, so the other hooks never run for this
    // interceptor.
    std::uint32_t hook_mask() const override { return api::hook_bit(Hook::ReadBeforeExecution); }
    Outcome read_before_execution(const Ctx&, ConfigBag& cfg) override {
        // Puts the parameters into the head layer where V2 endpoint resolution looks for them.
        cfg.store_put(api::EndpointResolverParams::make(std::string("region=test")));
        return {};
    }
};

TEST_F(EndpointOrchestration, V2ResolvesAfterTheIdentityOnEveryAttemptAndStoresTheLatest) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scope(capture);
    TestOperation op(*this);
    auto seen = std::make_shared<RecordingEndpointResolver::Seen>();
    op.components.set_endpoint_resolver(api::SharedEndpointResolver::make(RecordingEndpointResolver(
        Endpoint::builder().url("https://override.example.com/v2").header("x-route", "blue").build(), seen)));
    op.components.set_auth_scheme_option_resolver(
        api::SharedAuthSchemeOptionResolver::make(FixedOptions({"sealwright"})));
    op.components.push_auth_scheme(api::SharedAuthScheme::make(TestAuthScheme("sealwright")));
    op.components.push_identity_resolver(AuthSchemeId("sealwright"),
                                         api::SharedIdentityResolver::make(TextIdentityResolver("akid")));
    op.layer.store_put(AuthSchemeAndEndpointOrchestrationV2{});
    op.components.push_interceptor(api::SharedInterceptor::permanent(EndpointParamsInterceptor{}));
    // The first attempt gets a 500, and the retry strategy answers yes once, so a second attempt
    // gets the 200.
    op.serve({{.status = 500}, {.status = 200}});
    op.retry->retry = {api::ShouldAttempt::yes()};
    auto plugins = op.plugins();
    auto outcome = spawn(orchestrator::invoke("svc", "Op", api::Input::make(std::string("op")), plugins));
    ASSERT_TRUE(outcome->done);
    ASSERT_TRUE(outcome->value->has_value());
    // The endpoint is resolved once per attempt, and each time after the identity "akid" is
    // available.
    EXPECT_EQ(seen->identities, (std::vector<std::string>{"akid", "akid"}));
    // Each attempt resolves its endpoint inside its own endpoint orchestration span.
    std::vector<std::string> resolutions;
    for (const auto& e : capture->events()) {
        if (e.message != "resolving endpoint") continue;
        // Span 1 of each event carries the attempt number used to tag each resolution.
        resolutions.push_back(e.span_names() + " #" + std::string(e.spans.at(1).field("attempt").value_or("")));
    }
    EXPECT_EQ(resolutions, (std::vector<std::string>{"try_op:try_attempt:orchestrate_endpoint #1",
                                                     "try_op:try_attempt:orchestrate_endpoint #2"}));
    // Both attempts send to the resolved endpoint with the operation path appended.
    EXPECT_EQ(op.server->requests, (std::vector<std::string>{"POST https://override.example.com/v2/op",
                                                             "POST https://override.example.com/v2/op"}));
    for (const auto& headers : op.server->headers) {
        // Each request carries both the endpoint's header and the header added by the test scheme
        // when signing.
        EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"x-route", "blue"}),
                  headers.end());
        EXPECT_NE(
            std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"x-signed-by", "sealwright"}),
            headers.end());
    }
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
