#include "varnhold_test/fuzz_replay.h"

namespace {

// The profile-file fuzz target (linked in from fuzz/) over its corpus and mutations of it.
TEST(ProfileFileFuzzReplay, CorpusAndMutations) {
    varnhold_test::replay("sdk/qel-runtime/fuzz/corpus", 20000, "[]=#; \t\n\r\\profile sso-session services");
}

}  // namespace
