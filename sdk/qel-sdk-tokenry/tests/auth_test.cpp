/*
 * Checks which auth schemes the token service's default resolver offers for each operation, both
 * through the component interface and by calling the resolver directly. The resolver is wrapped in
 * DowncastParams, which must find auth::Params inside the generic parameter object before the
 * resolver is asked.
 */
#include "qel_sdk_tokenry/config/auth.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_check.h"

namespace {

namespace auth = qel_sdk_tokenry::config::auth;
namespace api = qel_wrenfold_runtime_api::client;
using Ids = std::vector<std::string>;

api::RuntimeComponents tokenry_components() {
    return auth_check::components_with(api::SharedAuthSchemeOptionResolver::make(
        auth::DowncastParams(auth::DefaultAuthSchemeResolver::make_default())));
}

Ids options(const api::RuntimeComponents& rc, std::string operation) {
    // The operation name is wrapped in auth::Params, the type DowncastParams looks for inside the
    // generic parameters.
    return auth_check::options_for(rc, api::AuthSchemeOptionResolverParams::make(auth::Params{std::move(operation)}));
}

TEST(TokenryAuthOptions, EachOperationGetsItsSchemes) {
    const auto rc = tokenry_components();
    const std::pair<std::string, Ids> cases[] = {
        {"AssumeRole", {"sealwright"}},
        {"AssumeRoleWithWebIdentity", {"noAuth"}},
        {"AssumeRoleWithSAML", {"noAuth"}},
        // names are matched exactly; anything else gets the service default
        {"assumerolewithwebidentity", {"sealwright"}},
        {"AssumeRoleWithWebIdentity ", {"sealwright"}},
        {"", {"sealwright"}},
        {"GetCallerIdentity", {"sealwright"}},
    };
    for (const auto& [operation, expected] : cases) EXPECT_EQ(options(rc, operation), expected) << operation;
}

TEST(TokenryAuthOptions, ParametersOfAnotherTypeAreRefused) {
    const auto rc = tokenry_components();
    struct Other {
        qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const {
            return f.write_str("Other");
        }
    };
    // A parameter object holding any other type yields an error, which options_for reports as a
    // single text entry.
    EXPECT_EQ(auth_check::options_for(rc, api::AuthSchemeOptionResolverParams::make(Other{})),
              Ids{"error: params of expected type was not present"});
}

TEST(TokenryAuthOptions, EachAnswerIsAFreshList) {
    const auto resolver = auth::DefaultAuthSchemeResolver::make_default();
    auto first = resolver.resolve("AssumeRole");
    // Growing and overwriting the first answer must leave the second unchanged, so each resolve()
    // call must return its own list.
    first.emplace_back(api::AuthSchemeId("noAuth"));
    first.front() = api::AuthSchemeOption(api::AuthSchemeId("changed"));
    auto second = resolver.resolve("AssumeRole");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].scheme_id().as_str(), "sealwright");
}

TEST(TokenryAuthOptionsDeathTest, TheSupersededFormEndsTheProgram) {
    const auth::DowncastParams adapter(auth::DefaultAuthSchemeResolver::make_default());
    const auto params = api::AuthSchemeOptionResolverParams::make(auth::Params{"AssumeRole"});
    // The form without a configuration bag must end the process with the fatal exit code and the
    // deprecation text, never returning options.
    EXPECT_EXIT((void)adapter.resolve_auth_scheme_options(params),
                testing::ExitedWithCode(qel_wrenfold_types::fatal::FATAL_EXIT_CODE),
                "not implemented: This method is deprecated");
}

}  // namespace
