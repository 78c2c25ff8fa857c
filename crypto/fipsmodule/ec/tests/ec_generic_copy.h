#pragma once

// A copy of a group that runs on the generic Montgomery method, for tests and probes that reach
// the generic arithmetic on curves whose own method is specialised. A method that keeps the
// generic representation (P-256's) leaves the constants as they are; one that keeps plain
// residues (P-224's) has its generator, a and b moved into Montgomery form in the copy, so points
// of the two groups agree only through their encodings.

#include "crypto/fipsmodule/ec/ec.h"

namespace qel::lc::ec_test {

inline bool holds_plain_residues(const EC_GROUP* group) {
    return group->method->felem_from_bytes == ec_felem_from_bytes_plain;
}

inline EC_GROUP ec_generic_copy(const EC_GROUP* group) {
    EC_GROUP copy = *group;
    copy.method = ec_mont_method();
    if (holds_plain_residues(group)) {
        const auto width = static_cast<std::size_t>(group->field.N.width);
        for (ec_felem* f : {&copy.generator.raw.X, &copy.generator.raw.Y, &copy.generator.raw.Z, &copy.a, &copy.b}) {
            bn_mont_encode_words(f->words, f->words, width, &copy.field);
        }
    }
    return copy;
}

}  // namespace qel::lc::ec_test
