#include "fuzz_replay.h"

namespace {

// The wrapper's parser fuzz target (linked in from fuzz/) over its corpus and mutations of it.
TEST(WrapParsersFuzzReplay, CorpusAndMutations) {
    qel_wrenfold_fuzz_replay::replay("crypto/wrap/fuzz/corpus", 3000,
                                     std::string_view("\x00\x01\x02\x03\x04\x06\x30\x81\x82\xff", 10));
}

}  // namespace
