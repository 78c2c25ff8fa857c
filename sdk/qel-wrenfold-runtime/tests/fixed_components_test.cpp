/*
 * Checks the fixed building blocks of a client: the never-retry strategy, the no-auth scheme,
 * signer and plugin, the static endpoint and auth-option resolvers, and the function-backed
 * serializer and deserializer. Most tests build a complete component set with `generic_components`
 * and then query or run one component against it. In that set the identity cache stub forwards
 * straight to its resolver, and the stub resolver fails every lookup. The plugin test builds its
 * own set from the plugin's builder, so the identity it resolves comes from the resolver the
 * plugin registers.
 */
#include <gtest/gtest.h>

#include <string>

#include "qel_wrenfold_runtime/client/fixed_components.h"
#include "qel_wrenfold_types/body.h"

namespace qel_wrenfold_runtime::client {
namespace {

using qel_wrenfold_types::body::SdkBody;
using qel_wrenfold_types::fmt::debug_string;
using qel_wrenfold_types::fmt::display_string;

// An error of the function a deserializer wraps.
class MissingTtl final : public qel_wrenfold_types::error::Error {
public:
    // `display` gives the human message, which the deserializer test reads back through
    // `as_operation_error`; `render` gives the debug name.
    fmt::FmtResult display(fmt::Formatter& f) const override { return f.write_str("missing time-to-live"); }
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("MissingTtl"); }
};

// The deserializer's output type; it is recovered from the type-erased output with
// `downcast_ref<Token>`.
struct Token {
    std::string value;
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_struct("Token").field("value", value).finish(); }
};

// A components set where the "noAuth" identity resolver is registered or not.
class StubResolver final : public api::IdentityResolver {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("StubResolver"); }
    api::IdentityFuture resolve_identity(const RuntimeComponents&, const ConfigBag&) const override {
        // Every lookup fails with "none"; the resolver is only registered so that lookups by
        // scheme id can find or miss it.
        return api::IdentityFuture::ready(tl::unexpected(BoxError::from_message("none")));
    }
};

class StubCache final : public api::IdentityCache {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("StubCache"); }
    // Forwards each lookup to the given resolver without storing anything.
    api::IdentityFuture resolve_cached_identity(api::SharedIdentityResolver r, const RuntimeComponents& rc,
                                                const ConfigBag& cfg) const override {
        return r->resolve_identity(rc, cfg);
    }
};

// `with_resolver` decides whether the stub resolver sits under "noAuth" or under "other", so tests
// can check that the no-auth scheme finds a resolver only under its own id.
RuntimeComponents generic_components(bool with_resolver) {
    api::RuntimeComponentsBuilder b("generic");
    b.set_auth_scheme_option_resolver(
        api::SharedAuthSchemeOptionResolver::make(StaticAuthSchemeOptionResolver({"noAuth"})));
    b.set_endpoint_resolver(api::SharedEndpointResolver::make(StaticUriEndpointResolver("http://127.0.0.1:1338")));
    b.push_auth_scheme(api::SharedAuthScheme::make(NoAuthScheme{}));
    b.set_identity_cache(api::SharedIdentityCache::make(StubCache{}));
    b.push_identity_resolver(with_resolver ? AuthSchemeId("noAuth") : AuthSchemeId("other"),
                             api::SharedIdentityResolver::make(StubResolver{}));
    b.set_retry_strategy(api::SharedRetryStrategy::make(NeverRetryStrategy{}));
    auto built = std::move(b).build();
    // A failed build aborts the test run instead of returning an unusable set.
    if (!built) qel_wrenfold_types::fatal::fatal("test components build");
    return std::move(*built);
}

TEST(FixedComponents, NeverRetryMakesOneAttempt) {
    const auto rc = generic_components(true);
    const ConfigBag cfg = ConfigBag::base();
    const NeverRetryStrategy strategy;
    // The initial request is allowed and any retry is refused, which makes one attempt in total.
    EXPECT_EQ(*strategy.should_attempt_initial_request(rc, cfg), api::ShouldAttempt::yes());
    alignas(std::max_align_t) unsigned char storage[8] = {};
    const auto& context = *reinterpret_cast<const api::InterceptorContext*>(storage);
    EXPECT_EQ(*strategy.should_attempt_retry(context, rc, cfg), api::ShouldAttempt::no());
}

TEST(FixedComponents, NoAuthSchemeSignsNothing) {
    const auto rc = generic_components(true);
    const ConfigBag cfg = ConfigBag::base();
    const auto scheme = rc.auth_scheme("noAuth");
    ASSERT_TRUE(scheme);
    EXPECT_EQ((*scheme)->scheme_id().as_str(), "noAuth");
    // `identity_resolver` looks in the components for the "noAuth" resolver; with the stub
    // registered under "other" it finds none.
    EXPECT_TRUE((*scheme)->identity_resolver(rc));
    EXPECT_FALSE(NoAuthScheme().identity_resolver(generic_components(false)));

    // The request has a body, URI, method and header, so any change made by signing would show in
    // its debug text.
    HttpRequest request(SdkBody::from_slice(std::string_view("payload")));
    ASSERT_TRUE(request.set_uri("http://127.0.0.1:1338/latest/api/token"));
    ASSERT_TRUE(request.set_method("PUT"));
    request.headers_mut().insert("x-qel-nimbra-metadata-token-ttl-seconds", "21600");
    const std::string before = debug_string(request);
    const auto identity = api::Identity::builder().data(std::string("anyone")).build();
    // Signing succeeds with an arbitrary identity and no auth scheme endpoint properties.
    ASSERT_TRUE((*scheme)->signer().sign_http_request(request, *identity, {}, rc, cfg));
    // Equal debug text before and after shows the signer left the request untouched.
    EXPECT_EQ(debug_string(request), before);
    EXPECT_EQ(debug_string(NoAuthScheme()), "NoAuthScheme { signer: NoAuthSigner }");
}

TEST(FixedComponents, TheNoAuthPluginRegistersTheSchemeAndAnUncachedIdentity) {
    const NoAuthRuntimePlugin plugin;
    const NoAuthRuntimePlugin second;
    EXPECT_EQ(plugin.order(), api::Order::Overrides);
    EXPECT_FALSE(plugin.config());
    // The plugin hands back its own builder, borrowed, rather than a changed copy of the empty
    // builder passed in.
    const api::BuilderCow cow = plugin.runtime_components(api::empty_runtime_components_builder());
    ASSERT_TRUE(cow.is_borrowed());
    EXPECT_EQ(cow.get().builder_name(), "NoAuthRuntimePlugin");
    // `rfind(prefix, 0) == 0` is a prefix test: the debug text starts with the plugin name
    // wrapping its builder.
    EXPECT_EQ(debug_string(plugin).rfind("NoAuthRuntimePlugin(RuntimeComponentsBuilder", 0), 0u);

    // Over the rest of a component set, "noAuth" resolves to the scheme and its resolver.
    api::RuntimeComponentsBuilder rest("generic");
    rest.set_auth_scheme_option_resolver(
        api::SharedAuthSchemeOptionResolver::make(StaticAuthSchemeOptionResolver({"noAuth"})));
    rest.set_endpoint_resolver(api::SharedEndpointResolver::make(StaticUriEndpointResolver("http://127.0.0.1:1338")));
    rest.set_identity_cache(api::SharedIdentityCache::make(StubCache{}));
    rest.set_retry_strategy(api::SharedRetryStrategy::make(NeverRetryStrategy{}));
    // Merging the plugin's builder supplies the no-auth scheme and the "noAuth" identity resolver,
    // which `rest` does not set itself.
    rest.merge_from(cow.get());
    auto built = std::move(rest).build();
    ASSERT_TRUE(built);
    const auto scheme = built->auth_scheme(AuthSchemeId("noAuth"));
    ASSERT_TRUE(scheme);
    EXPECT_EQ(debug_string(**scheme), "NoAuthScheme { signer: NoAuthSigner }");
    // Only registered ids are found; an unknown id yields empty.
    EXPECT_FALSE(built->auth_scheme(AuthSchemeId("sealwright")));
    const auto resolver = (*scheme)->identity_resolver(*built);
    ASSERT_TRUE(resolver);
    const ConfigBag cfg = ConfigBag::base();
    auto identity = (*resolver)->resolve_identity(*built, cfg);
    // The plugin's resolver answers at once with a ready future, so no loop is needed.
    ASSERT_TRUE(identity.is_ready());
    auto resolved = std::move(identity).take_ready();
    ASSERT_TRUE(resolved);
    // That identity carries no expiration.
    EXPECT_FALSE(resolved->expiration());

    // Each plugin's resolver takes the next identity-cache partition.
    const auto first_partition = plugin.runtime_components(api::empty_runtime_components_builder())
                                     .get()
                                     .identity_resolvers()
                                     ->at("noAuth")
                                     .value.partition();
    const auto second_partition = second.runtime_components(api::empty_runtime_components_builder())
                                      .get()
                                      .identity_resolvers()
                                      ->at("noAuth")
                                      .value.partition();
    EXPECT_EQ(second_partition.id(), first_partition.id() + 1);
}

TEST(FixedComponents, StaticEndpointAndOptions) {
    const StaticUriEndpointResolver resolver("http://169.254.169.254");
    // The params carry an arbitrary 0; the endpoint returned comes from the constructor's URL.
    auto params = api::EndpointResolverParams::make(0);
    auto future = resolver.resolve_endpoint(params);
    // The static resolver answers with a ready future.
    ASSERT_TRUE(future.is_ready());
    auto endpoint = future.take_ready();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->url(), "http://169.254.169.254");
    EXPECT_TRUE(endpoint->headers().empty());
    EXPECT_TRUE(endpoint->properties().empty());
    EXPECT_TRUE(resolver.finalize_params(params));
    EXPECT_EQ(debug_string(resolver), "StaticUriEndpointResolver { endpoint: \"http://169.254.169.254\" }");

    const StaticAuthSchemeOptionResolver options({"noAuth"});
    const auto option_params = api::AuthSchemeOptionResolverParams::make(0);
    // Without config, the ids come back borrowed from the resolver's own list.
    auto ids = options.resolve_auth_scheme_options(option_params);
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->is_borrowed());
    ASSERT_EQ(ids->ids().size(), 1u);
    const auto rc = generic_components(true);
    // With config, each id becomes an option whose properties are empty.
    auto with_config = options.resolve_auth_scheme_options_with_config(option_params, ConfigBag::base(), rc);
    ASSERT_TRUE(with_config);
    ASSERT_EQ(with_config->size(), 1u);
    EXPECT_EQ((*with_config)[0].scheme_id().as_str(), "noAuth");
    EXPECT_FALSE((*with_config)[0].properties());
    EXPECT_EQ(debug_string(options),
              "StaticAuthSchemeOptionResolver { auth_scheme_options: [AuthSchemeId { scheme_id: \"noAuth\" }] }");
}

TEST(FixedComponents, FnDeserializerReadsWholeResponsesOnly) {
    const FnDeserializer<Token, MissingTtl> deserializer(
        [](const HttpResponse& response) -> tl::expected<Token, MissingTtl> {
            if (!response.headers().get("x-ttl")) return tl::unexpected(MissingTtl{});
            return Token{"tok"};
        });
    // A response of 1 << 20 = 1,048,576 bytes with status 200 and no "x-ttl" header yet.
    HttpResponse big(*qel_wrenfold_runtime_api::http::StatusCode::try_from(200),
                     SdkBody::from_slice(std::string(1 << 20, 'x')));
    // Both streaming entry points return empty for this response; only the non-streaming ones run
    // the wrapped function.
    EXPECT_FALSE(deserializer.deserialize_streaming(big));
    EXPECT_FALSE(deserializer.deserialize_streaming_with_config(big, ConfigBag::base()));

    // Without "x-ttl" the function's `MissingTtl` comes back wrapped as an operation error, with
    // its display text kept.
    auto failed = deserializer.deserialize_nonstreaming(big);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), api::OrchestratorError::Kind::Operation);
    ASSERT_NE(failed.error().as_operation_error(), nullptr);
    EXPECT_EQ(display_string(*failed.error().as_operation_error()), "missing time-to-live");

    // With the header present the function succeeds, and its `Token` is returned as type-erased
    // output.
    big.headers_mut().insert("x-ttl", "21600");
    auto ok = deserializer.deserialize_nonstreaming_with_config(big, ConfigBag::base());
    ASSERT_TRUE(ok);
    ASSERT_NE(ok->downcast_ref<Token>(), nullptr);
    EXPECT_EQ(ok->downcast_ref<Token>()->value, "tok");
    EXPECT_EQ(debug_string(deserializer), "FnDeserializer");
}

TEST(FixedComponentsDeathTest, FnSerializerInsistsOnItsInputType) {
    // The wrapped function turns a path into a request and fails with "bad path" when `set_uri`
    // rejects it.
    const FnSerializer<std::string> serializer([](std::string path) -> tl::expected<HttpRequest, BoxError> {
        HttpRequest request(SdkBody::from_slice(std::string_view("")));
        if (!request.set_uri(path)) return tl::unexpected(BoxError::from_message("bad path"));
        return request;
    });
    ConfigBag cfg = ConfigBag::base();
    // The input goes in type-erased; a box holding a `std::string` matches the serializer's input
    // type.
    auto request = serializer.serialize_input(
        qel_wrenfold_types::type_erasure::TypeErasedBox::make(std::string("/latest/meta-data")), cfg);
    ASSERT_TRUE(request);
    EXPECT_EQ(debug_string(serializer), "FnSerializer");
    // A box holding an `int` does not match, and `serialize_input` aborts with a message
    // containing "correct type" rather than returning an error.
    EXPECT_DEATH((void)serializer.serialize_input(qel_wrenfold_types::type_erasure::TypeErasedBox::make(42), cfg),
                 "correct type");
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client
