/*
 * Checks HMAC against published vectors, a reference oracle and the context's state rules. mac
 * runs one Init_ex, Update and Final on a zeroed context and checks that the reported length
 * equals the digest size. Most tests compare its output with the RFC 2202 and RFC 4231 files, the
 * Wycheproof JSON or oracle::hmac. The rest drive the state machine directly: re-arming after
 * Final, a null key mid-message, a copy taken mid-message, and refused digests and arguments
 * together with the error queue they leave.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "crypto/err/err.h"
#include "crypto/test_support/oracle.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/hmac.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;

// The bytes of s, without a terminating zero.
bytes text(const std::string& s) { return {s.begin(), s.end()}; }

bytes mac(const EVP_MD* md, const bytes& key, const bytes& msg) {
    HMAC_CTX ctx;
    hmac_ctx_zero(&ctx);
    bytes out(EVP_MD_size(md));
    unsigned length = 0;
    EXPECT_EQ(HMAC_Init_ex(&ctx, key.data(), key.size(), md, nullptr), 1);
    EXPECT_EQ(HMAC_Update(&ctx, msg.data(), msg.size()), 1);
    EXPECT_EQ(HMAC_Final(&ctx, out.data(), &length), 1);
    EXPECT_EQ(length, out.size());
    hmac_ctx_cleanse(&ctx);
    return out;
}

TEST(Hmac, RfcVectors) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    // The test is skipped, not failed, when the vector package is absent.
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const std::pair<const char*, const EVP_MD*> files[] = {
        {"rfc-2202-md5.txt", evp_md5()},       {"rfc-2202-sha1.txt", evp_sha1()},
        {"rfc-4231-sha224.txt", evp_sha224()}, {"rfc-4231-sha256.txt", evp_sha256()},
        {"rfc-4231-sha384.txt", evp_sha384()}, {"rfc-4231-sha512.txt", evp_sha512()}};
    for (const auto& [file, md] : files) {
        std::size_t checked = 0;
        for (const auto& rec : test_vectors::read_records(*dir / "HMAC" / file)) {
            // RFC 4231 case 5 truncates its output; the files list the full MAC's prefix.
            const bytes expected = rec.hex("MD");
            bytes got = mac(md, rec.hex("Key"), rec.hex("Msg"));
            // Cutting the MAC to the expected length compares only the listed prefix, e.g. 16 of
            // SHA-256's 32 bytes for the truncated case.
            got.resize(expected.size());
            EXPECT_EQ(got, expected) << file << " line " << rec.line;
            ++checked;
        }
        // Guards against a file that parses to too few records, which would otherwise pass
        // silently.
        EXPECT_GE(checked, 6u) << file;
    }
}

TEST(Hmac, WycheproofVectors) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    const std::pair<const char*, const EVP_MD*> files[] = {
        {"hmac_sha1_test.json", evp_sha1()},     {"hmac_sha224_test.json", evp_sha224()},
        {"hmac_sha256_test.json", evp_sha256()}, {"hmac_sha384_test.json", evp_sha384()},
        {"hmac_sha512_test.json", evp_sha512()}, {"hmac_sha3_256_test.json", evp_sha3_256()}};
    for (const auto& [file, md] : files) {
        std::ifstream in(*dir / file);
        ASSERT_TRUE(in) << file;
        const auto doc = nlohmann::json::parse(in);
        for (const auto& group : doc["testGroups"]) {
            // tagSize is in bits, so 128 gives 16 bytes, and the MAC is truncated to that length
            // before comparing.
            const std::size_t tag_bytes = group["tagSize"].get<std::size_t>() / 8;
            for (const auto& t : group["tests"]) {
                bytes got = mac(md, test_vectors::from_hex(t["key"]), test_vectors::from_hex(t["msg"]));
                got.resize(tag_bytes);
                const bool match = got == test_vectors::from_hex(t["tag"]);
                // A match is expected exactly when the case is valid, so an invalid tag must not
                // match.
                EXPECT_EQ(match, t["result"] == "valid") << file << " tcId " << t["tcId"];
            }
        }
    }
}

TEST(Hmac, FinishedContextNeedsReArming) {
    HMAC_CTX ctx;
    hmac_ctx_zero(&ctx);
    const bytes key = text("key");
    ASSERT_EQ(HMAC_Init_ex(&ctx, key.data(), key.size(), evp_sha256(), nullptr), 1);
    ASSERT_EQ(HMAC_Update(&ctx, reinterpret_cast<const std::uint8_t*>("msg"), 3), 1);
    std::uint8_t first[32], second[32];
    ASSERT_EQ(HMAC_Final(&ctx, first, nullptr), 1);
    // A FINISHED context refuses both Final and Update until Init_ex re-arms it.
    EXPECT_EQ(HMAC_Final(&ctx, second, nullptr), 0);
    EXPECT_EQ(HMAC_Update(&ctx, reinterpret_cast<const std::uint8_t*>("x"), 1), 0);

    // No key and no digest re-arm the context with the previous key, so the same message must give
    // the same MAC.
    ASSERT_EQ(HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr), 1);
    ASSERT_EQ(HMAC_Update(&ctx, reinterpret_cast<const std::uint8_t*>("msg"), 3), 1);
    ASSERT_EQ(HMAC_Final(&ctx, second, nullptr), 1);
    EXPECT_EQ(std::memcmp(first, second, 32), 0);
    EXPECT_EQ(bytes(first, first + 32), *oracle::hmac("SHA256", key, text("msg")));
}

TEST(Hmac, NullKeyMidMessageDiscardsTheMessage) {
    HMAC_CTX ctx;
    hmac_ctx_zero(&ctx);
    // 200 bytes exceeds SHA-512's 128-byte block, which takes hmac_key's hashing path.
    const bytes key(200, 0x0b);  // longer than the block: hashed first
    ASSERT_EQ(HMAC_Init_ex(&ctx, key.data(), key.size(), evp_sha512(), nullptr), 1);
    ASSERT_EQ(HMAC_Update(&ctx, reinterpret_cast<const std::uint8_t*>("discarded"), 9), 1);
    // The same digest with a null key rewinds to the keyed state, so only "kept" reaches the MAC.
    ASSERT_EQ(HMAC_Init_ex(&ctx, nullptr, 0, evp_sha512(), nullptr), 1);
    ASSERT_EQ(HMAC_Update(&ctx, reinterpret_cast<const std::uint8_t*>("kept"), 4), 1);
    std::uint8_t out[64];
    ASSERT_EQ(HMAC_Final(&ctx, out, nullptr), 1);
    EXPECT_EQ(bytes(out, out + 64), *oracle::hmac("SHA512", key, text("kept")));
}

TEST(Hmac, CopyTakenMidMessageFinishesToTheSameMac) {
    HMAC_CTX ctx, copy;
    hmac_ctx_zero(&ctx);
    ASSERT_EQ(HMAC_Init_ex(&ctx, "k", 1, evp_sha3_256(), nullptr), 1);
    ASSERT_EQ(HMAC_Update(&ctx, reinterpret_cast<const std::uint8_t*>("part one "), 9), 1);
    // The copy is taken in the IN_PROGRESS state, and both contexts then absorb the same tail.
    ASSERT_EQ(hmac_ctx_copy(&copy, &ctx), 1);
    for (HMAC_CTX* c : {&ctx, &copy}) ASSERT_EQ(HMAC_Update(c, reinterpret_cast<const std::uint8_t*>("two"), 3), 1);
    std::uint8_t a[32], b[32];
    ASSERT_EQ(HMAC_Final(&ctx, a, nullptr), 1);
    ASSERT_EQ(HMAC_Final(&copy, b, nullptr), 1);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
    // Both MACs must equal the MAC of the joined message "part one two".
    EXPECT_EQ(bytes(a, a + 32), *oracle::hmac("SHA3-256", text("k"), text("part one two")));
}

TEST(Hmac, RefusedDigestsAndArguments) {
    HMAC_CTX ctx;
    hmac_ctx_zero(&ctx);
    err_clear_queue();
    // RIPEMD-160 has no table row. It is refused with nothing pushed to the error queue, like a
    // missing digest on an unkeyed context.
    EXPECT_EQ(HMAC_Init_ex(&ctx, "k", 1, evp_ripemd160(), nullptr), 0);  // no method row
    EXPECT_EQ(err_peek_newest_code(), 0u);
    EXPECT_EQ(HMAC_Init_ex(&ctx, "k", 1, nullptr, nullptr), 0);  // unkeyed and no digest
    EXPECT_EQ(err_peek_newest_code(), 0u);
    // Only the XOF check and the null-context check push errors.
    EXPECT_EQ(HMAC_Init_ex(&ctx, "k", 1, evp_shake128(), nullptr), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::HMAC, hmac_reason::XOF_DIGEST));
    err_clear_queue();
    EXPECT_EQ(HMAC_Init_ex(nullptr, "k", 1, evp_sha1(), nullptr), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::COMMON, reason::NULL_ARGUMENT));
    err_clear_queue();

    // A keyed context re-keyed for a digest without a row refuses to go on.
    ASSERT_EQ(HMAC_Init_ex(&ctx, "k", 1, evp_sha1(), nullptr), 1);
    // MD4 has no row, so the row is cleared and the context stays unusable even though it was
    // keyed before.
    EXPECT_EQ(HMAC_Init_ex(&ctx, "k", 1, evp_md4(), nullptr), 0);
    std::uint8_t out[64];
    EXPECT_EQ(HMAC_Update(&ctx, out, 1), 0);
    EXPECT_EQ(HMAC_Final(&ctx, out, nullptr), 0);
    // A null output buffer is refused before the state is examined.
    EXPECT_EQ(HMAC_Final(&ctx, nullptr, nullptr), 0);
}

TEST(Hmac, EveryRowAgreesWithTheReference) {
    const std::pair<const char*, const EVP_MD*> rows[] = {{"SHA256", evp_sha256()},
                                                          {"SHA1", evp_sha1()},
                                                          {"SHA384", evp_sha384()},
                                                          {"SHA512", evp_sha512()},
                                                          {"MD5", evp_md5()},
                                                          {"SHA224", evp_sha224()},
                                                          {"SHA512-224", evp_sha512_224()},
                                                          {"SHA512-256", evp_sha512_256()},
                                                          {"SHA3-224", evp_sha3_224()},
                                                          {"SHA3-256", evp_sha3_256()},
                                                          {"SHA3-384", evp_sha3_384()},
                                                          {"SHA3-512", evp_sha3_512()}};
    // The fixed seed keeps the random keys and the message lengths (below 2000) repeatable.
    std::mt19937 rng(31);
    for (const auto& [name, md] : rows) {
        // Keys around the block size, which is the sponge rate for SHA-3 (136 for SHA3-256).
        const std::size_t block = evp_md_block_size(md);
        // The lengths straddle the block so that each of hmac_key's paths runs: zero-padded copy
        // at or below the block, hashing above it.
        for (std::size_t key_length : {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, std::size_t{300}}) {
            bytes key(key_length), msg(rng() % 2000);
            for (auto& b : key) b = static_cast<std::uint8_t>(rng());
            for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
            ASSERT_EQ(mac(md, key, msg), *oracle::hmac(name, key, msg)) << name << " key " << key_length;
        }
    }
}

}  // namespace
}  // namespace qel::lc
