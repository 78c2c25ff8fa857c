/*
 * Tests HKDF extract, expand and one-shot HKDF, and the TLS PRF. Known-answer vectors are read
 * from two external vector sets on disk (text records and JSON files), and those tests skip when
 * the directory is not found. Other tests compare random inputs against an oracle, or check the
 * output-size limit and refused digests through the newest code on the error queue. Tests that
 * expect failures clear the queue afterwards, so later checks see only their own error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "crypto/err/err.h"
#include "crypto/fipsmodule/hkdf/hkdf.h"
#include "crypto/fipsmodule/tls/kdf.h"
#include "crypto/test_support/oracle.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;

// Maps the vector files' hash names to descriptors. Any other name gives nullptr, which the
// caller's ASSERT_NE turns into a test failure instead of a null dereference.
const EVP_MD* by_hash_name(const std::string& name) {
    if (name == "SHA-1") return evp_sha1();
    if (name == "SHA-256") return evp_sha256();
    return nullptr;
}

TEST(Hkdf, Rfc5869Vectors) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    std::size_t checked = 0;
    for (const char* file : {"rfc-5869-HKDF-SHA1.txt", "rfc-5869-HKDF-SHA256.txt"}) {
        for (const auto& rec : test_vectors::read_records(*dir / "KDF" / file)) {
            const EVP_MD* md = by_hash_name(rec.text("Hash"));
            ASSERT_NE(md, nullptr);
            const bytes ikm = rec.hex("IKM"), salt = rec.hex("salt"), info = rec.hex("info");
            const bytes expected_prk = rec.hex("PRK"), expected_okm = rec.hex("OKM");
            // 64 bytes covers the PRK of either digest these files use, since the PRK is one
            // digest long: 20 bytes for SHA-1, 32 for SHA-256.
            std::uint8_t prk[64];
            std::size_t prk_length = 0;
            ASSERT_EQ(HKDF_extract(prk, &prk_length, md, ikm.data(), ikm.size(), salt.data(), salt.size()), 1);
            EXPECT_EQ(bytes(prk, prk + prk_length), expected_prk) << file << " line " << rec.line;
            bytes okm(rec.number("L"));
            ASSERT_EQ(hkdf_expand(okm.data(), okm.size(), md, prk, prk_length, info.data(), info.size()), 1);
            EXPECT_EQ(okm, expected_okm);
            // Zeroing okm first means a one-shot hkdf that wrote nothing cannot pass by reusing
            // the bytes hkdf_expand left behind.
            std::fill(okm.begin(), okm.end(), 0);
            ASSERT_EQ(hkdf(okm.data(), okm.size(), md, ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(),
                           info.size()),
                      1);
            EXPECT_EQ(okm, expected_okm);
            ++checked;
        }
    }
    // Requires at least 7 records across both files, so missing or empty vector files fail instead
    // of passing with nothing checked.
    EXPECT_GE(checked, 7u);
}

TEST(Hkdf, WycheproofVectors) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    const std::pair<const char*, const EVP_MD*> files[] = {{"hkdf_sha1_test.json", evp_sha1()},
                                                           {"hkdf_sha256_test.json", evp_sha256()},
                                                           {"hkdf_sha384_test.json", evp_sha384()},
                                                           {"hkdf_sha512_test.json", evp_sha512()}};
    for (const auto& [file, md] : files) {
        std::ifstream in(*dir / file);
        ASSERT_TRUE(in) << file;
        const auto doc = nlohmann::json::parse(in);
        for (const auto& group : doc["testGroups"]) {
            for (const auto& t : group["tests"]) {
                const bytes ikm = test_vectors::from_hex(t["ikm"]), salt = test_vectors::from_hex(t["salt"]),
                            info = test_vectors::from_hex(t["info"]);
                bytes okm(t["size"].get<std::size_t>());
                const int ok = hkdf(okm.data(), okm.size(), md, ikm.data(), ikm.size(), salt.data(), salt.size(),
                                    info.data(), info.size());
                // Only valid cases check okm; for invalid ones the test checks only that hkdf
                // returns 0.
                if (t["result"] == "valid") {
                    ASSERT_EQ(ok, 1) << file << " tcId " << t["tcId"];
                    EXPECT_EQ(okm, test_vectors::from_hex(t["okm"])) << file << " tcId " << t["tcId"];
                } else {
                    EXPECT_EQ(ok, 0) << file << " tcId " << t["tcId"];
                }
                // Clears after every case so errors from invalid cases do not pile up in the
                // queue.
                err_clear_queue();
            }
        }
    }
}

TEST(Hkdf, ExpansionIsLimitedTo255Blocks) {
    const std::uint8_t prk[32] = {1};
    // The buffer is one byte past the SHA-256 limit of 255 * 32 = 8160 bytes. Asking for exactly
    // 8160 must leave the last byte at 0x77; asking for 8161 must fail and write nothing at all.
    bytes out(255 * 32 + 1, 0x77);
    ASSERT_EQ(hkdf_expand(out.data(), 255 * 32, evp_sha256(), prk, sizeof(prk), nullptr, 0), 1);
    EXPECT_EQ(out.back(), 0x77);
    std::fill(out.begin(), out.end(), 0x77);
    err_clear_queue();
    EXPECT_EQ(hkdf_expand(out.data(), out.size(), evp_sha256(), prk, sizeof(prk), nullptr, 0), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::HKDF, hkdf_reason::OUTPUT_TOO_LARGE));
    for (std::uint8_t b : out) ASSERT_EQ(b, 0x77);  // nothing written
    err_clear_queue();

    std::uint8_t sentinel = 0x33;
    // A zero-length output succeeds and must leave the pointed-to byte untouched.
    EXPECT_EQ(hkdf_expand(&sentinel, 0, evp_sha256(), prk, sizeof(prk), nullptr, 0), 1);
    EXPECT_EQ(sentinel, 0x33);
}

TEST(Hkdf, RefusesXofsAndDigestsWithoutHmac) {
    std::uint8_t out[64];
    std::size_t length = 0;
    err_clear_queue();
    // SHAKE digests are refused with XOF_DIGEST, both by extract and by the one-shot hkdf.
    EXPECT_EQ(HKDF_extract(out, &length, evp_shake256(), out, 1, nullptr, 0), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::HKDF, hkdf_reason::XOF_DIGEST));
    EXPECT_EQ(hkdf(out, 16, evp_shake128(), out, 1, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::HKDF, hkdf_reason::XOF_DIGEST));
    err_clear_queue();
    std::memset(out, 0x55, sizeof(out));
    // The PRK is read from out + 20, and the first 16 bytes are preset to 0x55. Finding zeros
    // there afterwards shows that the failed expand wiped its output. The reason recorded is the
    // HMAC library code.
    EXPECT_EQ(hkdf_expand(out, 16, evp_ripemd160(), out + 20, 20, nullptr, 0), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::HKDF, lib::HMAC));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0);  // the output is wiped
    err_clear_queue();
}

TEST(TlsPrf, AgreesWithTheReference) {
    // A fixed seed makes the random secrets and seeds the same on every run.
    std::mt19937 rng(12);
    const std::pair<const char*, const EVP_MD*> digests[] = {
        {"SHA256", evp_sha256()}, {"SHA384", evp_sha384()}, {"SHA512", evp_sha512()}, {"MD5-SHA1", evp_md5_sha1()}};
    for (const auto& [name, md] : digests) {
        // Odd secret lengths make the TLS 1.0 halves share their middle byte; output lengths that
        // are not multiples of the digest size take a partial last block.
        for (std::size_t secret_length : {std::size_t{0}, std::size_t{1}, std::size_t{47}, std::size_t{48}}) {
            for (std::size_t out_length : {std::size_t{1}, std::size_t{12}, std::size_t{48}, std::size_t{104}}) {
                bytes secret(secret_length), seed(64);
                for (auto& b : secret) b = static_cast<std::uint8_t>(rng());
                for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
                bytes out(out_length);
                const std::string label = "key expansion";
                // The 64-byte seed is passed as two 32-byte parts, while the oracle receives it
                // whole. So the check also confirms that seed 1 and seed 2 are joined in order.
                ASSERT_EQ(tls_prf(md, out.data(), out.size(), secret.data(), secret.size(), label.data(), label.size(),
                                  seed.data(), 32, seed.data() + 32, 32),
                          1);
                EXPECT_EQ(out, *oracle::tls1_prf(name, secret, label, seed, out_length))
                    << name << " secret " << secret_length << " out " << out_length;
            }
        }
    }
}

TEST(TlsPrf, ZeroLengthAndRefusedDigests) {
    std::uint8_t out[16];
    // With an output length of 0, null secret and seed pointers are accepted and the call returns
    // 1.
    EXPECT_EQ(tls_prf(evp_sha256(), out, 0, nullptr, 0, "l", 1, nullptr, 0, nullptr, 0), 1);
    // A digest without HMAC (RIPEMD-160) and an XOF (SHAKE256) both make tls_prf return 0.
    EXPECT_EQ(tls_prf(evp_ripemd160(), out, 16, out, 4, "l", 1, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(tls_prf(evp_shake256(), out, 16, out, 4, "l", 1, nullptr, 0, nullptr, 0), 0);
    err_clear_queue();
}

TEST(HkdfOracle, RandomInputsAgree) {
    std::mt19937 rng(8);
    const std::pair<const char*, const EVP_MD*> digests[] = {
        {"SHA256", evp_sha256()}, {"SHA384", evp_sha384()}, {"SHA3-256", evp_sha3_256()}};
    for (const auto& [name, md] : digests) {
        for (int i = 0; i < 10; ++i) {
            // Secret, salt and info are each 0 to 99 bytes long and the output 1 to 500 bytes, so
            // empty inputs and partial last blocks are covered.
            bytes secret(rng() % 100), salt(rng() % 100), info(rng() % 100), out(1 + rng() % 500);
            for (bytes* v : {&secret, &salt, &info})
                for (auto& b : *v) b = static_cast<std::uint8_t>(rng());
            ASSERT_EQ(hkdf(out.data(), out.size(), md, secret.data(), secret.size(), salt.data(), salt.size(),
                           info.data(), info.size()),
                      1);
            EXPECT_EQ(out, *oracle::hkdf(name, secret, salt, info, out.size())) << name;
        }
    }
}

}  // namespace
}  // namespace qel::lc
