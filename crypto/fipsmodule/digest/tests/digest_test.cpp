/*
 * Tests the digest layer: the fixed facts of each descriptor, lookup by name, the older digests
 * against published and reference outputs, and the life of a digest context through init, update,
 * the fixed and extendable finals, copy and cleanup. Most checks hash through `digest_of` and
 * compare with the `oracle` results, which are dereferenced directly. Error checks clear the queue
 * first, then read and empty it with `take_error`. A key-operation context is modelled by
 * `fake_pkey_ctx` and the `FAKE_OPS` hooks, which move the shared counter `g_live_pctx`; each test
 * that uses it brings the counter back to 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/err/err.h"
#include "crypto/fipsmodule/md5/md5.h"
#include "crypto/test_support/oracle.h"
#include "crypto/test_support/test_vectors.h"
#include "qel_lc/digest.h"

namespace qel::lc {

namespace {

// The digest layer sees only an opaque key-operation context: this stand-in counts its copies.
struct fake_pkey_ctx {
    // Shared live-copy counter: `fake_dup` raises it and `fake_free` lowers it, and a duplicate
    // keeps the same pointer.
    int* live;
    // Raised only by `fake_hmac_init`; a duplicate starts from the source's count.
    int hmac_inits = 0;
};
// Valid only for pointers that `opaque` made from a `fake_pkey_ctx`.
fake_pkey_ctx* fake(EVP_PKEY_CTX* pctx) { return reinterpret_cast<fake_pkey_ctx*>(pctx); }
EVP_PKEY_CTX* opaque(fake_pkey_ctx* pctx) { return reinterpret_cast<EVP_PKEY_CTX*>(pctx); }

using test_vectors::bytes;

// Bytes of the characters only, with no terminator: text("abc") is 3 bytes.
bytes text(const std::string& s) { return {s.begin(), s.end()}; }

// Output buffer sized by the descriptor, so it is meant for fixed-length digests; a failed call is
// recorded but the buffer is still returned so the caller's comparison also fails.
bytes digest_of(const EVP_MD* md, const bytes& data) {
    bytes out(EVP_MD_size(md));
    EXPECT_EQ(evp_digest_oneshot(data.data(), data.size(), out.data(), nullptr, md, nullptr), 1);
    return out;
}

// Emptying the queue here keeps one test's record from being read by a later check.
std::uint32_t take_error() {
    const std::uint32_t code = err_peek_newest_code();
    err_clear_queue();
    return code;
}

// One row per descriptor: identifier, output size, block size and whether it is extendable-output.
TEST(Descriptors, CarryTheirIdentifiersSizesAndFlags) {
    struct row {
        const EVP_MD* md;
        int nid;
        std::size_t size, block;
        bool xof;
    };
    const row rows[] = {
        {evp_md4(), 257, 16, 64, false},         {evp_md5(), 4, 16, 64, false},
        {evp_ripemd160(), 117, 20, 64, false},   {evp_sha1(), 64, 20, 64, false},
        {evp_sha224(), 675, 28, 64, false},      {evp_sha256(), 672, 32, 64, false},
        {evp_sha384(), 673, 48, 128, false},     {evp_sha512(), 674, 64, 128, false},
        {evp_sha512_224(), 978, 28, 128, false}, {evp_sha512_256(), 962, 32, 128, false},
        {evp_sha3_224(), 965, 28, 144, false},   {evp_sha3_256(), 966, 32, 136, false},
        {evp_sha3_384(), 967, 48, 104, false},   {evp_sha3_512(), 968, 64, 72, false},
        {evp_shake128(), 979, 0, 168, true},     {evp_shake256(), 980, 0, 136, true},
        {evp_keccak256(), 0, 32, 136, false},    {evp_md5_sha1(), 114, 36, 64, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(evp_md_nid(r.md), r.nid);
        EXPECT_EQ(EVP_MD_size(r.md), r.size) << r.nid;
        EXPECT_EQ(evp_md_block_size(r.md), r.block) << r.nid;
        EXPECT_EQ((evp_md_flags(r.md) & EVP_MD_FLAG_XOF) != 0, r.xof) << r.nid;
        EXPECT_NE(r.md->ctx_size, 0u);
        EXPECT_LE(EVP_MD_size(r.md), EVP_MAX_MD_SIZE);
        // Only fixed-length digests are held to the block-size bound.
        if (!r.xof) {
            EXPECT_LE(evp_md_block_size(r.md), EVP_MAX_MD_BLOCK_SIZE);
        }
    }
    // Each getter returns the same descriptor, so tests compare descriptors by pointer.
    EXPECT_EQ(evp_sha256(), evp_sha256());
}

// Signature-algorithm aliases resolve to their digest; "sha-256", the empty name and NULL find
// nothing.
TEST(Descriptors, NamesFindTheirDigests) {
    EXPECT_EQ(evp_digest_by_name("sha256WithRSAEncryption"), evp_sha256());
    EXPECT_EQ(evp_digest_by_name("SHA256"), evp_sha256());
    EXPECT_EQ(evp_digest_by_name("sha512-224"), evp_sha512_224());
    EXPECT_EQ(evp_digest_by_name("ecdsa-with-SHA1"), evp_sha1());
    EXPECT_EQ(evp_digest_by_name("RSA-MD5"), evp_md5());
    EXPECT_EQ(evp_digest_by_name("md5-sha1"), evp_md5_sha1());
    const EVP_MD* keccak = evp_digest_by_name("KECCAK-256");
    ASSERT_EQ(keccak, evp_keccak256());
    // Found by name although it has no identifier.
    EXPECT_EQ(evp_md_nid(keccak), 0);
    EXPECT_EQ(evp_digest_by_name("sha-256"), nullptr);
    EXPECT_EQ(evp_digest_by_name(""), nullptr);
    EXPECT_EQ(evp_digest_by_name(nullptr), nullptr);
}

// ---- The older digests ----

TEST(OlderDigests, PublishedVectors) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    // The published files are optional, so the test skips rather than fails without them.
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const std::pair<const char*, const EVP_MD*> files[] = {{"hashes/MD5/rfc-1321.txt", evp_md5()},
                                                           {"hashes/ripemd160/ripevectors.txt", evp_ripemd160()}};
    for (const auto& [path, md] : files) {
        std::size_t checked = 0;
        for (const auto& rec : test_vectors::read_records(*dir / path)) {
            bytes msg = rec.hex("Msg");
            // Len counts bits, so Len 24 keeps the first 3 bytes and trims any extra hex.
            msg.resize(rec.number("Len") / 8);
            EXPECT_EQ(digest_of(md, msg), rec.hex("MD")) << path << " line " << rec.line;
            ++checked;
        }
        // A floor on records read, so a parse that finds none still fails.
        EXPECT_GE(checked, 7u) << path;
    }
}

TEST(OlderDigests, Md4Rfc1320Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& [msg, md] : cases) EXPECT_EQ(test_vectors::to_hex(digest_of(evp_md4(), text(msg))), md) << msg;
}

TEST(OlderDigests, PaddingBoundariesMatchTheReference) {
    // 55 bytes fit one padding block; 56 and 64 need the second one.
    for (std::size_t length : {55, 56, 63, 64, 65, 119, 120}) {
        // Each byte equals the length, so neighbouring cases differ in content as well as size.
        const bytes msg(length, static_cast<std::uint8_t>(length));
        EXPECT_EQ(digest_of(evp_md5(), msg), *oracle::digest("MD5", msg)) << length;
        EXPECT_EQ(digest_of(evp_ripemd160(), msg), *oracle::digest("RIPEMD160", msg)) << length;
    }
}

// The assembly and portable block functions must agree from the same random state.
TEST(OlderDigests, Md5AssemblyMatchesThePortableCode) {
    std::mt19937 rng(21);
    for (std::size_t blocks = 0; blocks <= 5; ++blocks) {
        // Offsets 1 and 7 hand the block functions unaligned input; zero blocks must leave the
        // state as it was.
        for (std::size_t offset : {0, 1, 7}) {
            bytes data(blocks * 64 + offset);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            std::uint32_t a[4], p[4];
            for (int i = 0; i < 4; ++i) a[i] = p[i] = static_cast<std::uint32_t>(rng());
            md5_block(a, data.data() + offset, blocks);
            md5_block_portable(p, data.data() + offset, blocks);
            EXPECT_EQ(std::memcmp(a, p, sizeof(a)), 0) << blocks << " blocks at offset " << offset;
        }
    }
}

TEST(OlderDigests, Md5Sha1IsMd5FollowedBySha1) {
    std::mt19937 rng(1);
    for (std::size_t length : {0, 1, 64, 1000}) {
        bytes msg(length);
        for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
        bytes expected = *oracle::digest("MD5", msg);
        const bytes sha1 = *oracle::digest("SHA1", msg);
        // 16 MD5 bytes then 20 SHA-1 bytes: the 36 in the descriptor table.
        expected.insert(expected.end(), sha1.begin(), sha1.end());
        EXPECT_EQ(digest_of(evp_md5_sha1(), msg), expected) << length;
    }
}

// ---- Contexts ----

TEST(DigestContext, SameDescriptorKeepsTheStateBlockAndAnotherReplacesIt) {
    EVP_MD_CTX ctx;
    evp_md_ctx_zero(&ctx);
    ASSERT_EQ(EVP_DigestInit_ex(&ctx, evp_sha256(), nullptr), 1);
    void* block = ctx.state;
    ASSERT_EQ(evp_digest_update(&ctx, "junk", 4), 1);
    // Re-initialising with the same descriptor keeps the block but resets it: the result below is
    // SHA-256 of "abc" alone, not of "junkabc".
    ASSERT_EQ(EVP_DigestInit_ex(&ctx, evp_sha256(), nullptr), 1);
    EXPECT_EQ(ctx.state, block);
    ASSERT_EQ(evp_digest_update(&ctx, "abc", 3), 1);
    std::uint8_t out[64];
    unsigned length = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(&ctx, out, &length), 1);
    EXPECT_EQ(bytes(out, out + length), *oracle::digest("SHA256", text("abc")));
    EXPECT_EQ(ctx.digest, evp_sha256());  // the binding stays after the _ex final

    ASSERT_EQ(EVP_DigestInit_ex(&ctx, evp_sha512(), nullptr), 1);
    EXPECT_EQ(ctx.digest, evp_sha512());
    // Unlike the _ex final, this one unbinds the digest and releases the state block.
    ASSERT_EQ(EVP_DigestFinal(&ctx, out, &length), 1);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(ctx.digest, nullptr);
    EXPECT_EQ(ctx.state, nullptr);
}

TEST(DigestContext, XofAndFixedFinalsRefuseTheWrongKind) {
    EVP_MD_CTX ctx;
    evp_md_ctx_zero(&ctx);
    ASSERT_EQ(EVP_DigestInit_ex(&ctx, evp_shake128(), nullptr), 1);
    ASSERT_EQ(evp_digest_update(&ctx, "abc", 3), 1);
    std::uint8_t out[40];
    err_clear_queue();
    // A fixed final on an extendable digest fails but leaves the context bound and intact.
    EXPECT_EQ(EVP_DigestFinal_ex(&ctx, out, nullptr), 0);
    EXPECT_EQ(take_error(), err_pack(lib::DIGEST, reason::WRONG_STATE));
    ASSERT_EQ(evp_digest_final_xof(&ctx, out, 40), 1);  // still usable
    EXPECT_EQ(bytes(out, out + 40), *oracle::xof("SHAKE128", text("abc"), 40));
    // The extendable final unbinds the context.
    EXPECT_EQ(ctx.digest, nullptr);

    ASSERT_EQ(EVP_DigestInit_ex(&ctx, evp_sha1(), nullptr), 1);
    EXPECT_EQ(evp_digest_final_xof(&ctx, out, 20), 0);
    EXPECT_EQ(take_error(), err_pack(lib::DIGEST, reason::WRONG_STATE));
    // The SHA-1 context is still bound after its refused final, so it needs a cleanup.
    EVP_MD_CTX_cleanup(&ctx);
}

TEST(DigestContext, OneShotXofWritesExactlyTheLengthAskedFor) {
    bytes out(110, 0xcc);
    // For an extendable digest `length` carries the requested size in: 100 here, with 10 guard
    // bytes after it.
    unsigned length = 100;
    ASSERT_EQ(evp_digest_oneshot("abc", 3, out.data(), &length, evp_shake256(), nullptr), 1);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 100), *oracle::xof("SHAKE256", text("abc"), 100));
    for (std::size_t i = 100; i < out.size(); ++i) EXPECT_EQ(out[i], 0xcc);

    err_clear_queue();
    // With no length pointer there is no size to produce.
    EXPECT_EQ(evp_digest_oneshot("abc", 3, out.data(), nullptr, evp_shake256(), nullptr), 0);
    EXPECT_EQ(take_error(), err_pack(lib::DIGEST, reason::NULL_ARGUMENT));
}

TEST(DigestContext, EmptyContextsFailQuietlyAndCleanUp) {
    EVP_MD_CTX ctx;
    evp_md_ctx_zero(&ctx);
    std::uint8_t out[32];
    err_clear_queue();
    // An unbound context fails these three calls without queuing any record.
    EXPECT_EQ(evp_digest_update(&ctx, "a", 1), 0);
    EXPECT_EQ(EVP_DigestFinal_ex(&ctx, out, nullptr), 0);
    EXPECT_EQ(evp_digest_final_xof(&ctx, out, 1), 0);
    EXPECT_EQ(err_peek_newest_code(), 0u);
    EXPECT_EQ(EVP_MD_CTX_cleanup(&ctx), 1);
    EXPECT_EQ(EVP_MD_CTX_cleanup(nullptr), 1);
    evp_md_ctx_cleanse(&ctx);  // no state: nothing happens
    EXPECT_EQ(evp_md_ctx_digest(nullptr), nullptr);

    EVP_MD_CTX copy;
    evp_md_ctx_zero(&copy);
    // Copying from an unbound context fails with a record, unlike the calls above.
    EXPECT_EQ(EVP_MD_CTX_copy_ex(&copy, &ctx), 0);
    EXPECT_EQ(take_error(), err_pack(lib::DIGEST, digest_reason::INPUT_NOT_INITIALIZED));
    EXPECT_EQ(EVP_MD_CTX_copy_ex(&copy, nullptr), 0);
    // Only the failure matters here; the record is discarded.
    take_error();
}

// Tests raise it by hand when they create a context directly, since only `fake_dup` raises it
// otherwise.
int g_live_pctx = 0;

void fake_free(EVP_PKEY_CTX* pctx) {
    --*fake(pctx)->live;
    delete fake(pctx);
}
// Copies the whole struct, so the duplicate shares the counter pointer.
EVP_PKEY_CTX* fake_dup(EVP_PKEY_CTX* pctx) {
    ++*fake(pctx)->live;
    return opaque(new fake_pkey_ctx(*fake(pctx)));
}
int fake_hmac_init(EVP_PKEY_CTX* pctx) {
    ++fake(pctx)->hmac_inits;
    return 1;
}
// The hooks the digest layer calls to free, duplicate and key a context.
constexpr evp_md_pctx_ops FAKE_OPS = {fake_free, fake_dup, fake_hmac_init};

TEST(DigestContext, CopiesAreIndependentAndOwnTheirKeyOperationContext) {
    EVP_MD_CTX in;
    evp_md_ctx_zero(&in);
    ASSERT_EQ(EVP_DigestInit_ex(&in, evp_sha384(), nullptr), 1);
    ++g_live_pctx;
    in.pctx = opaque(new fake_pkey_ctx{&g_live_pctx});
    in.pctx_ops = &FAKE_OPS;
    ASSERT_EQ(evp_digest_update(&in, "hello ", 6), 1);

    EVP_MD_CTX out;
    evp_md_ctx_zero(&out);
    ASSERT_EQ(EVP_DigestInit_ex(&out, evp_sha384(), nullptr), 1);
    void* reused = out.state;
    // The copy duplicates the key-operation context through the hook, making two live ones.
    ASSERT_EQ(EVP_MD_CTX_copy_ex(&out, &in), 1);
    EXPECT_EQ(out.state, reused);  // same descriptor: the destination's block is reused
    EXPECT_NE(out.pctx, in.pctx);
    EXPECT_EQ(g_live_pctx, 2);

    ASSERT_EQ(evp_digest_update(&out, "world", 5), 1);
    // Different suffixes after the copy show that the two states are independent.
    ASSERT_EQ(evp_digest_update(&in, "there", 5), 1);
    std::uint8_t a[48], b[48];
    ASSERT_EQ(EVP_DigestFinal(&out, a, nullptr), 1);
    // Each context frees only its own key-operation context when finalised.
    EXPECT_EQ(g_live_pctx, 1);  // the copy freed only its own duplicate
    ASSERT_EQ(EVP_DigestFinal(&in, b, nullptr), 1);
    EXPECT_EQ(g_live_pctx, 0);
    EXPECT_EQ(bytes(a, a + 48), *oracle::digest("SHA384", text("hello world")));
    EXPECT_EQ(bytes(b, b + 48), *oracle::digest("SHA384", text("hello there")));

    // EVP_MD_CTX_copy starts from a zeroed destination.
    EVP_MD_CTX src, dst;
    evp_md_ctx_zero(&src);
    ASSERT_EQ(EVP_DigestInit_ex(&src, evp_sha3_256(), nullptr), 1);
    ASSERT_EQ(evp_digest_update(&src, "abc", 3), 1);
    // Garbage fill: the plain copy must not read or free anything in the destination.
    std::memset(&dst, 0x5a, sizeof(dst));
    ASSERT_EQ(EVP_MD_CTX_copy(&dst, &src), 1);
    // The finalised destination holds nothing more to clean up; only the source still does.
    ASSERT_EQ(EVP_DigestFinal(&dst, a, nullptr), 1);
    EXPECT_EQ(bytes(a, a + 32), *oracle::digest("SHA3-256", text("abc")));
    EVP_MD_CTX_cleanup(&src);
}

TEST(DigestContext, HmacModeAllocatesNothingAndKeysThroughTheHook) {
    EVP_MD_CTX ctx;
    evp_md_ctx_zero(&ctx);
    ++g_live_pctx;
    ctx.pctx = opaque(new fake_pkey_ctx{&g_live_pctx});
    ctx.pctx_ops = &FAKE_OPS;
    // HMAC mode makes init bind the digest, allocate no state block and key through the hook.
    ctx.flags = EVP_MD_CTX_FLAG_HMAC;
    ASSERT_TRUE(evp_md_ctx_uses_hmac(&ctx));
    ASSERT_EQ(EVP_DigestInit_ex(&ctx, evp_sha256(), nullptr), 1);
    EXPECT_EQ(ctx.state, nullptr);
    EXPECT_EQ(ctx.digest, evp_sha256());
    EXPECT_EQ(fake(ctx.pctx)->hmac_inits, 1);
    // The output size of SHA-256, taken from the bound digest although there is no state.
    EXPECT_EQ(evp_md_ctx_size(&ctx), 32u);
    EVP_MD_CTX_cleanup(&ctx);
    // Cleanup released the key-operation context through `fake_free`.
    EXPECT_EQ(g_live_pctx, 0);
}

TEST(DigestOracle, EveryNamedDigestAgreesOnRandomInputs) {
    const std::pair<const char*, const EVP_MD*> digests[] = {
        {"MD5", evp_md5()},           {"RIPEMD160", evp_ripemd160()},   {"SHA1", evp_sha1()},
        {"SHA224", evp_sha224()},     {"SHA256", evp_sha256()},         {"SHA384", evp_sha384()},
        {"SHA512", evp_sha512()},     {"SHA512-224", evp_sha512_224()}, {"SHA512-256", evp_sha512_256()},
        {"SHA3-224", evp_sha3_224()}, {"SHA3-256", evp_sha3_256()},     {"SHA3-384", evp_sha3_384()},
        {"SHA3-512", evp_sha3_512()}};
    std::mt19937 rng(99);
    for (int i = 0; i < 25; ++i) {
        // Lengths 0 to 3999 cross many block boundaries; the fixed seed makes the inputs
        // repeatable.
        bytes msg(rng() % 4000);
        for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
        // ASSERT stops at the first digest that differs.
        for (const auto& [name, md] : digests) ASSERT_EQ(digest_of(md, msg), *oracle::digest(name, msg)) << name;
    }
}

}  // namespace
}  // namespace qel::lc
