// libFuzzer target: the wrapper's readers of outside input over arbitrary bytes. The first byte
// chooses the entry point, the rest is its input. Every input must give a value or an error,
// never a crash, and an accepted peer key must be the bytes that were sent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <utility>
#include <span>

#include "qel_lc/wrap/agreement.h"
#include "qel_lc/wrap/signature.h"

namespace {

using namespace qel::lc::wrap;

const AgreementAlgorithm* const AGREEMENTS[] = {&ECDH_P256, &ECDH_P384, &ECDH_P521, &X25519};
const EcdsaAlgorithm* const ECDSA[] = {&ECDSA_P256_SHA256_ASN1, &ECDSA_P384_SHA384_ASN1, &ECDSA_P521_SHA512_ASN1};
const RsaParameters* const RSA[] = {&RSA_PKCS1_2048_8192_SHA256, &RSA_PSS_2048_8192_SHA256};

/** A key and a signature: the first two bytes give the key's length (big-endian), the signature follows it. */
std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> split(std::span<const std::uint8_t> in) {
    if (in.size() < 2) return {in, {}};
    const std::size_t at = std::min<std::size_t>((std::size_t{in[0]} << 8) | in[1], in.size() - 2);
    return {in.subspan(2, at), in.subspan(2 + at)};
}

void peer_key(const AgreementAlgorithm& algorithm, std::span<const std::uint8_t> in) {
    auto peer = agreement_parse_peer_key(algorithm, in);
    if (!peer) return;
    if (peer->bytes().size() != in.size() || !std::equal(in.begin(), in.end(), peer->bytes().begin())) std::abort();
    if (&peer->algorithm() != &algorithm) std::abort();
    // The same peer key twice: nothing of the first parse may be left to the second.
    if (!agreement_parse_peer_key(algorithm, in)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    static constexpr std::uint8_t MESSAGE[] = {'m'};
    switch (data[0] % 12) {
    case 0:
    case 1:
    case 2:
    case 3: peer_key(*AGREEMENTS[data[0] % 4], in); break;
    case 4: (void)rsa_key_pair_from_pkcs8(in); break;
    case 5: (void)rsa_key_pair_from_der(in); break;
    case 6:
        for (const EcdsaAlgorithm* algorithm : ECDSA) (void)ecdsa_key_pair_from_private_key_der(*algorithm, in);
        break;
    case 7: (void)ed25519_key_pair_from_pkcs8(in); break;
    case 8:
        for (const int type : {6, 408, 912, 948, 949}) (void)public_key_from_spki(in, type);
        break;
    case 9: {
        const auto [key, signature] = split(in);
        for (const RsaParameters* parameters : RSA) (void)rsa_verify(*parameters, key, MESSAGE, signature);
        break;
    }
    case 10: {
        const auto [key, signature] = split(in);
        for (const EcdsaAlgorithm* algorithm : ECDSA) (void)ecdsa_verify(*algorithm, key, MESSAGE, signature);
        (void)ed25519_public_key_verify(key, MESSAGE, signature);
        break;
    }
    default: (void)kem_encapsulate(ML_KEM_768, in); break;
    }
    return 0;
}
