#include "varnhold_test/fuzz_replay.h"

namespace {

// The date-time fuzz target (linked in from fuzz/) over its corpus and 20000 mutations of it.
TEST(DateTimeFuzzReplay, CorpusAndMutations) {
    varnhold_test::replay("sdk/qel-wrenfold-types/fuzz/corpus", 20000, "0123456789:-+.TtZz GMTNovSun,eE");
}

}  // namespace
