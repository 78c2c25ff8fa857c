#include "varnhold_test/fuzz_replay.h"

namespace {

// The single sign-on JSON readers' fuzz target (linked in from fuzz/) over its corpus and 20000 mutations of it.
TEST(SsoJsonFuzzReplay, CorpusAndMutations) {
    varnhold_test::replay("sdk/qel-sdk-ssooidc/fuzz/corpus", 20000,
                          "{}[]\":,\\u0123456789-+.eEtrufalsn \n#\x01\xc3\xa9"
                          "accessTokenroleCredentialsExceptionerror__type");
}

}  // namespace
