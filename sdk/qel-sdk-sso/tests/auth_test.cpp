/*
 * Checks the SSO client's default auth resolver through the downcasting adapter: the four portal
 * operations get noAuth only, while other names, a lower-cased one included, get sealwright, so
 * matching is exact. Parameters built by the token client, even naming a portal operation, yield
 * an error instead of options.
 */
#include "qel_sdk_sso/config/auth.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_check.h"
#include "qel_sdk_tokenry/config/auth.h"

namespace {

namespace auth = qel_sdk_sso::config::auth;
namespace api = qel_wrenfold_runtime_api::client;
using Ids = std::vector<std::string>;

TEST(SsoAuthOptions, EveryPortalOperationIsUnsigned) {
    const auto rc = auth_check::components_with(api::SharedAuthSchemeOptionResolver::make(
        auth::DowncastParams(auth::DefaultAuthSchemeResolver::make_default())));
    const std::pair<std::string, Ids> cases[] = {
        {"GetRoleCredentials", {"noAuth"}},     {"ListAccountRoles", {"noAuth"}},
        {"ListAccounts", {"noAuth"}},           {"Logout", {"noAuth"}},
        {"getrolecredentials", {"sealwright"}}, {"ListRoles", {"sealwright"}},
        {"CreateToken", {"sealwright"}},
    };
    for (const auto& [operation, expected] : cases) {
        // options_for yields the chosen scheme ids, or an error text, and the streamed name labels
        // any failing case.
        EXPECT_EQ(auth_check::options_for(rc, api::AuthSchemeOptionResolverParams::make(auth::Params{operation})),
                  expected)
            << operation;
    }
    // Another client's parameters, though they hold the same name, are refused.
    EXPECT_EQ(auth_check::options_for(rc, api::AuthSchemeOptionResolverParams::make(
                                              qel_sdk_tokenry::config::auth::Params{"GetRoleCredentials"})),
              Ids{"error: params of expected type was not present"});
}

}  // namespace
