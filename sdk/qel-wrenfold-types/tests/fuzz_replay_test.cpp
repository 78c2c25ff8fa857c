#include "fuzz_replay.h"

namespace {

// The date-time fuzz target (linked in from fuzz/) over its corpus and 20000 mutations of it.
TEST(DateTimeFuzzReplay, CorpusAndMutations) {
    qel_wrenfold_fuzz_replay::replay("sdk/qel-wrenfold-types/fuzz/corpus", 20000, "0123456789:-+.TtZz GMTNovSun,eE");
}

}  // namespace
