// Runs the SHA-512 block kernels on a message marked undefined for valgrind: each branch or memory
// address that depends on the message is reported, and the test fails on any report. Secrets reach
// SHA-512 as Ed25519 seeds and HMAC keys. The digests, public once computed, are marked defined
// before they are compared. Every kernel the processor (as valgrind presents it) can run is called
// directly, over odd and even block counts, and once more through the update and final.

#include <cstdio>
#include <cstring>

#include "crypto/fipsmodule/sha/sha.h"
#include "qel_lc/bn.h"

using namespace qel::lc;

int main() {
    std::uint8_t message[5 * SHA512_CBLOCK + 17];
    for (std::size_t i = 0; i < sizeof(message); ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 7);
    QEL_LC_CT_POISON(message, sizeof(message));

    struct kernel {
        const char* name;
        bool runs;
        sha64_block_fn fn;
    };
    const kernel kernels[] = {
        {"plain", true, sha512_block_plain},
        {"avx", sha_avx_capable(), sha512_block_avx},
        {"avx2", sha512_avx2_capable(), sha512_block_avx2},
        {"avx2_asm", sha512_avx2_asm_capable(), qel_lc_sha512_block_avx2_asm},
    };
    int failures = 0;
    std::uint64_t expected[5][8];
    for (const kernel& k : kernels) {
        if (!k.runs) continue;
        std::printf("kernel %s\n", k.name);
        for (std::size_t blocks = 1; blocks <= 5; ++blocks) {
            sha512_state sha;
            sha512_init(&sha);
            k.fn(sha.h, message, blocks);
            QEL_LC_CT_UNPOISON(sha.h, sizeof(sha.h));
            if (k.fn == sha512_block_plain) std::memcpy(expected[blocks - 1], sha.h, sizeof(sha.h));
            failures += std::memcmp(expected[blocks - 1], sha.h, sizeof(sha.h)) == 0 ? 0 : 1;
        }
    }
    std::uint8_t a[SHA512_DIGEST_LENGTH], b[SHA384_DIGEST_LENGTH];
    sha512_oneshot(message, sizeof(message), a);
    sha384_oneshot(message, sizeof(message), b);
    QEL_LC_CT_UNPOISON(a, sizeof(a));
    QEL_LC_CT_UNPOISON(b, sizeof(b));
    if (failures != 0) std::printf("%d kernel results differ from the plain kernel\n", failures);
    return failures == 0 ? 0 : 1;
}
