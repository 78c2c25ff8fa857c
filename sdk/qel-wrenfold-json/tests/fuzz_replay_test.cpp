#include "varnhold_test/fuzz_replay.h"

namespace {

// The JSON fuzz target (linked in from fuzz/) over its corpus and 20000 mutations of it.
TEST(JsonFuzzReplay, CorpusAndMutations) {
    varnhold_test::replay("sdk/qel-wrenfold-json/fuzz/corpus", 20000,
                          "{}[]\":,\\u0123456789-+.eEtrufalsn \n\x01\xc3\xa9");
}

}  // namespace
