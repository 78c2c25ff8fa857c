/*
 * Checks which auth schemes the OIDC resolver gives each operation name. CreateToken,
 * RegisterClient and StartDeviceAuthorization get noAuth, while other names, including a
 * lower-cased createToken, get sealwright. Parameters of the SSO client's own type are refused
 * with an error.
 */
#include "qel_sdk_ssooidc/config/auth.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_check.h"
#include "qel_sdk_sso/config/auth.h"

namespace {

namespace auth = qel_sdk_ssooidc::config::auth;
namespace api = qel_wrenfold_runtime_api::client;
using Ids = std::vector<std::string>;

TEST(OidcAuthOptions, TokenOperationsAreUnsigned) {
    const auto rc = auth_check::components_with(api::SharedAuthSchemeOptionResolver::make(
        auth::DowncastParams(auth::DefaultAuthSchemeResolver::make_default())));
    const std::pair<std::string, Ids> cases[] = {
        {"CreateToken", {"noAuth"}},
        {"RegisterClient", {"noAuth"}},
        {"StartDeviceAuthorization", {"noAuth"}},
        {"createToken", {"sealwright"}},
        {"GetRoleCredentials", {"sealwright"}},
        {"CreateTokenWithIAM", {"sealwright"}},
    };
    for (const auto& [operation, expected] : cases) {
        // The operation name is streamed into any failure so the failing case can be identified.
        EXPECT_EQ(auth_check::options_for(rc, api::AuthSchemeOptionResolverParams::make(auth::Params{operation})),
                  expected)
            << operation;
    }
    EXPECT_EQ(auth_check::options_for(
                  rc, api::AuthSchemeOptionResolverParams::make(qel_sdk_sso::config::auth::Params{"CreateToken"})),
              Ids{"error: params of expected type was not present"});
}

}  // namespace
