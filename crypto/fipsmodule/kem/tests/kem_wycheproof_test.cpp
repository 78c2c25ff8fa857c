// The ML-KEM sets against Wycheproof's vectors, every case: key generation from the 64-byte seed
// gives the published keys, and decapsulation of the published ciphertext gives the published
// secret (an honest one or the implicit-rejection one). Cases marked invalid carry a seed or a
// ciphertext of the wrong length, which the key layer refuses by the record's lengths.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "crypto/fipsmodule/kem/kem.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;
using test_vectors::from_hex;

// Maps a group's parameterSet name to its parameter table; any other name gives null, which the
// ASSERT_NE after the call turns into a fatal failure of the whole test.
const kem_params* params_named(const std::string& name) {
    if (name == "ML-KEM-512") return kem_params_mlkem512();
    if (name == "ML-KEM-768") return kem_params_mlkem768();
    if (name == "ML-KEM-1024") return kem_params_mlkem1024();
    return nullptr;
}

// Gives a null document when the vector directory is unknown or the file won't open, and both
// callers skip on that; a file that opens but is not valid JSON makes parse throw instead.
nlohmann::json load(const char* file) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) return nullptr;
    std::ifstream in(*dir / file);
    if (!in) return nullptr;
    return nlohmann::json::parse(in);
}

struct key_pair {
    bytes ek, dk;
};

// Both key buffers are sized from params and their sizes passed by pointer, but only the return
// value of 1 is checked, not the sizes written back. The seed must already be keypair_seed_len
// bytes long.
key_pair keypair(const kem_params* params, const bytes& seed) {
    key_pair keys{bytes(params->encaps_key_len), bytes(params->decaps_key_len)};
    std::size_t ek_size = keys.ek.size(), dk_size = keys.dk.size();
    EXPECT_EQ(params->method->keypair_from_seed(keys.ek.data(), &ek_size, keys.dk.data(), &dk_size, seed.data()), 1);
    return keys;
}

class KemWycheproof : public ::testing::TestWithParam<const char*> {};

TEST_P(KemWycheproof, DecapsulationTests) {
    const auto doc = load(GetParam());
    if (doc.is_null()) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    for (const auto& group : doc["testGroups"]) {
        const kem_params* params = params_named(group["parameterSet"]);
        ASSERT_NE(params, nullptr) << group["parameterSet"];
        for (const auto& t : group["tests"]) {
            const std::string id = std::string(GetParam()) + " tcId " + std::to_string(t["tcId"].get<int>());
            const bytes seed = from_hex(t["seed"]);
            const bytes c = from_hex(t["c"]);
            // A record counts as well-formed only when both lengths match, so an invalid record is
            // recognised here by length alone and never reaches key generation or decapsulation.
            const bool lengths_ok = seed.size() == params->keypair_seed_len && c.size() == params->ciphertext_len;
            if (!lengths_ok) {
                EXPECT_EQ(t["result"], "invalid") << id;
                continue;
            }
            EXPECT_EQ(t["result"], "valid") << id;
            const key_pair keys = keypair(params, seed);
            EXPECT_EQ(keys.ek, from_hex(t["ek"])) << id;
            // Both generated keys must also pass the key layer's own checks; dk is not compared
            // with the record here, only ek and the secret.
            EXPECT_EQ(kem_check_encaps_key(params, keys.ek.data(), keys.ek.size()), 1) << id;
            EXPECT_EQ(kem_check_decaps_key(params, keys.dk.data(), keys.dk.size()), 1) << id;
            bytes secret(params->shared_secret_len);
            std::size_t secret_size = secret.size();
            // ASSERT rather than EXPECT, so a failed decapsulation ends the test at once instead
            // of comparing an unwritten secret; the remaining records of the file are then not
            // run.
            ASSERT_EQ(params->method->decapsulate(secret.data(), &secret_size, c.data(), keys.dk.data()), 1) << id;
            EXPECT_EQ(secret, from_hex(t["K"])) << id;
        }
    }
}

// Each vector file runs as its own test instance, and one file may hold several groups.
INSTANTIATE_TEST_SUITE_P(Sets, KemWycheproof,
                         ::testing::Values("mlkem_512_test.json", "mlkem_768_test.json", "mlkem_1024_test.json"));

TEST(KemWycheproofKeyGen, Mlkem768FromSeed) {
    const auto doc = load("mlkem_768_keygen_seed_test.json");
    if (doc.is_null()) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    for (const auto& group : doc["testGroups"]) {
        const kem_params* params = params_named(group["parameterSet"]);
        ASSERT_NE(params, nullptr);
        for (const auto& t : group["tests"]) {
            const std::string id = "tcId " + std::to_string(t["tcId"].get<int>());
            // Every record in this file must be valid; the first that isn't stops the test.
            ASSERT_EQ(t["result"], "valid") << id;
            const key_pair keys = keypair(params, from_hex(t["seed"]));
            EXPECT_EQ(keys.ek, from_hex(t["ek"])) << id;
            EXPECT_EQ(keys.dk, from_hex(t["dk"])) << id;
        }
    }
}

}  // namespace
}  // namespace qel::lc
