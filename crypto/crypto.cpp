/*
 * Gives the library's entry points fixed results: initialisation does nothing and both FIPS
 * queries report 0.
 */
#include "crypto/crypto.h"

namespace qel::lc {

void library_init_noop() {}

int fips_mode_query() { return 0; }

int fips_keygen_mode() { return 0; }

}  // namespace qel::lc
