// The provider's algorithms seen through the system library's own interfaces, on a library context
// that loads nothing else, next to the same calls on a context with the library's default provider.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_lc/provider.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the provider's algorithms through the system library's EVP, MAC, KDF and key calls and
// compares each result with the same call on the reference context, or with a published value.
// Both library contexts live in one Contexts object that contexts() builds on first use and keeps
// for the whole process, so tests share it and must not free or unload anything in it. Helpers
// fetch an algorithm by name in the context they are given and run one operation; on a failed
// fetch or refused step most return an empty value, nullopt or null, so a comparison also catches
// failures. Tests that provoke refusals bracket them with ERR_set_mark and ERR_pop_to_mark.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Reproducible test bytes without a random source: byte i is seed + 7i, wrapped modulo 256, so
// pattern(3, 1) gives {1, 8, 15}. Different seeds give different inputs of the same length, which
// the tests use to tell keys, IVs and plaintexts apart.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// Owns both library contexts for the test process. ours gets the provider registered as a built-in
// and loaded, its random generator made the context's DRBG type, and the base provider; reference
// gets only the default provider. Every provider handle is kept in loaded so the destructor can
// unload them before the contexts they belong to are freed.
struct Contexts {
    OSSL_LIB_CTX* ours = OSSL_LIB_CTX_new();
    OSSL_LIB_CTX* reference = OSSL_LIB_CTX_new();
    // Provider handles in load order; a load that fails leaves a null entry here, which the
    // constructor's final check reports.
    std::vector<OSSL_PROVIDER*> loaded;

    Contexts() {
        // Registering a built-in only records the init function under NAME in this context; the
        // load on the next line is what starts the provider.
        EXPECT_EQ(OSSL_PROVIDER_add_builtin(ours, qel::lc::provider::NAME, &qel::lc::provider::init), 1);
        loaded.push_back(OSSL_PROVIDER_load(ours, qel::lc::provider::NAME));
        // Later random requests on ours go to the provider's generator; IsTheContextsRandomSource
        // checks that both the public and the private generator report this name.
        EXPECT_EQ(RAND_set_DRBG_type(ours, qel::lc::provider::RANDOM_GENERATOR, nullptr, nullptr, nullptr), 1);
        // The decoders of certificates and keys, and nothing else.
        loaded.push_back(OSSL_PROVIDER_load(ours, "base"));
        // The reference context holds only the library's default provider, so its results come
        // from the library's own implementations.
        loaded.push_back(OSSL_PROVIDER_load(reference, "default"));
        // Non-fatal checks after all loads, since a constructor cannot use fatal assertions; a
        // failed load is reported and construction still completes.
        for (OSSL_PROVIDER* provider : loaded) EXPECT_NE(provider, nullptr);
    }
    // Providers are unloaded first, while their contexts still exist, then both contexts are
    // freed.
    ~Contexts() {
        for (OSSL_PROVIDER* provider : loaded) OSSL_PROVIDER_unload(provider);
        OSSL_LIB_CTX_free(ours);
        OSSL_LIB_CTX_free(reference);
    }
};

// A function-local static, so the contexts are built once on the first call, shared by every test
// that follows, and destroyed at program exit.
Contexts& contexts() {
    static Contexts made;
    return made;
}

// Hashes message in two updates split at split, copying the context between them and finishing
// only on the copy. split must be at most message.size(): 0 puts the whole message after the copy,
// message.size() puts all of it before. Returns the digest, or an empty vector when the name
// cannot be fetched.
Bytes digest(OSSL_LIB_CTX* ctx, const char* name, const Bytes& message, std::size_t split) {
    EVP_MD* md = EVP_MD_fetch(ctx, name, nullptr);
    EXPECT_NE(md, nullptr) << name;
    // An empty result makes the caller's comparison fail instead of passing a null digest on to
    // the later calls.
    if (md == nullptr) return {};
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex2(c, md, nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(c, message.data(), split), 1);
    // Finish on a copy taken midway: the copy must carry the state on its own.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_MD_CTX_copy_ex(copy, c), 1);
    // The original is freed before the copy is used, so the result shows whether the copy carries
    // the hashing state on its own.
    EVP_MD_CTX_free(c);
    EXPECT_EQ(EVP_DigestUpdate(copy, message.data() + split, message.size() - split), 1);
    // EVP_MAX_MD_SIZE fits any digest; the buffer is then cut to the reported length, 32 bytes for
    // SHA256 and 64 for SHA-512.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(copy, out.data(), &len), 1);
    out.resize(len);
    EVP_MD_CTX_free(copy);
    EVP_MD_free(md);
    return out;
}

// Five split points per digest: 0 and 1000 put the whole message on one side of the copy, 64 falls
// on a SHA-1 and SHA-256 block boundary, 1 and 777 fall inside blocks. Both contexts get the same
// splits, so any difference lies in the provider.
TEST(Provider, DigestsMatchTheReferenceWithCopiedStateAndAnyUpdateSplit) {
    const Bytes message = pattern(1000, 3);
    // Mixed spellings of the digest names check that the provider answers to the same names the
    // reference does.
    for (const char* name : {"SHA1", "SHA256", "SHA2-384", "SHA-512"}) {
        for (const std::size_t split :
             {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{777}, message.size()}) {
            EXPECT_EQ(digest(contexts().ours, name, message, split), digest(contexts().reference, name, message, split))
                << name << " split " << split;
        }
    }
    // SHA-256("abc").
    const Bytes abc{'a', 'b', 'c'};
    // Checks the provider against a fixed value as well, independent of the reference; split 1
    // still sends this short message through the copy.
    EXPECT_EQ(digest(contexts().ours, "SHA256", abc, 1),
              from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// Fetching an algorithm the provider does not offer must give null on ours. The failed fetches
// leave errors on the thread's queue, which the mark and pop discard.
TEST(Provider, OffersNothingItDoesNotImplement) {
    ERR_set_mark();
    for (const char* name : {"MD5", "SHA3-256", "MD5-SHA1", "SHA2-224"}) {
        EVP_MD* md = EVP_MD_fetch(contexts().ours, name, nullptr);
        EXPECT_EQ(md, nullptr) << name;
        // Freed in case the fetch unexpectedly succeeded, so a failing expectation does not also
        // leak the method.
        EVP_MD_free(md);
    }
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(contexts().ours, "AES-128-CBC", nullptr);
    EXPECT_EQ(cbc, nullptr);
    EVP_CIPHER_free(cbc);
    ERR_pop_to_mark();
}

// HMAC over data fed in two updates split at size / 2; the 28-byte text below splits 14 and 14,
// and an odd size puts the extra byte in the second update. The 64-byte buffer fits the SHA-512
// tag, the largest asked for. Returns an empty vector when HMAC cannot be fetched.
Bytes hmac(OSSL_LIB_CTX* ctx, const char* digest_name, const Bytes& key, const Bytes& data) {
    EVP_MAC* mac = EVP_MAC_fetch(ctx, "HMAC", nullptr);
    EXPECT_NE(mac, nullptr);
    if (mac == nullptr) return {};
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    // The digest travels as a parameter of EVP_MAC_init; a size of 0 lets the parameter take its
    // length from the string.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(EVP_MAC_init(c, key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(c, data.data(), data.size() / 2), 1);
    EXPECT_EQ(EVP_MAC_update(c, data.data() + data.size() / 2, data.size() - data.size() / 2), 1);
    Bytes out(64);
    std::size_t len = 0;
    EXPECT_EQ(EVP_MAC_final(c, out.data(), &len, out.size()), 1);
    out.resize(len);
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
    return out;
}

TEST(Provider, HmacMatchesPublishedAndReferenceValues) {
    // RFC 4231 test case 2.
    const Bytes key{'J', 'e', 'f', 'e'};
    const std::string text = "what do ya want for nothing?";
    const Bytes data(text.begin(), text.end());
    EXPECT_EQ(hmac(contexts().ours, "SHA256", key, data),
              from_hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    EXPECT_EQ(hmac(contexts().ours, "SHA512", key, data),
              from_hex("164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6f"
                       "dcaeab1a34d4a6b4b636e070a38bce737"));
    // A key longer than the block is hashed first.
    for (const char* name : {"SHA256", "SHA384", "SHA512"}) {
        // 200 bytes exceeds the 64-byte block of SHA-256 and the 128-byte block of SHA-384 and
        // SHA-512, so each of the three goes through the key-hashing path.
        const Bytes long_key = pattern(200, 9);
        EXPECT_EQ(hmac(contexts().ours, name, long_key, pattern(300, 1)),
                  hmac(contexts().reference, name, long_key, pattern(300, 1)))
            << name;
    }
}

// One derivation. derive maps the fields onto parameters: key becomes the PRF's secret or the
// KDF's key, each info part a seed or info entry in order, and prefix, label and data keep their
// own names. Empty fields are left out rather than sent with length zero.
struct KdfCase {
    const char* kdf;
    const char* digest;
    int mode;  // -1: the derivation has no mode
    Bytes key;
    Bytes salt;
    std::vector<Bytes> info;  // HKDF info parts, or the PRF's seeds
    Bytes prefix, label, data;
    // The length requested from EVP_KDF_derive and the size the test expects back.
    std::size_t out_len;
};

// Builds a parameter list from k and derives k.out_len bytes in a single EVP_KDF_derive call,
// which also takes the parameters. Returns an empty vector on a failed fetch or a derive that does
// not return 1; the refusal test relies on that emptiness.
Bytes derive(OSSL_LIB_CTX* ctx, const KdfCase& k) {
    EVP_KDF* kdf = EVP_KDF_fetch(ctx, k.kdf, nullptr);
    EXPECT_NE(kdf, nullptr) << k.kdf;
    if (kdf == nullptr) return {};
    EVP_KDF_CTX* c = EVP_KDF_CTX_new(kdf);
    // The parameters point into k's buffers and into the local mode, so both must stay alive until
    // EVP_KDF_derive returns; mode is copied because the int constructor takes a non-const
    // pointer.
    std::vector<OSSL_PARAM> params;
    int mode = k.mode;
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(k.digest), 0));
    // TLS1-PRF names its inputs secret and seed where the HKDF forms say key and info.
    const bool prf = std::string(k.kdf) == "TLS1-PRF";
    // Mode -1 leaves the parameter out entirely, as the TLS1-PRF cases need.
    if (mode >= 0) params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode));
    auto octets = [&](const char* name, const Bytes& b) {
        params.push_back(OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(b.data()), b.size()));
    };
    // Leaving empty fields out means the TLS 1.3 early-secret case and the no-secret refusal send
    // no key parameter at all.
    if (!k.key.empty()) octets(prf ? OSSL_KDF_PARAM_SECRET : OSSL_KDF_PARAM_KEY, k.key);
    if (!k.salt.empty()) octets(OSSL_KDF_PARAM_SALT, k.salt);
    // Each part becomes its own parameter in order, so the PRF cases pass label and randoms as
    // separate seeds; both contexts see the same list, whatever they do with repeats.
    for (const Bytes& part : k.info) octets(prf ? OSSL_KDF_PARAM_SEED : OSSL_KDF_PARAM_INFO, part);
    if (!k.prefix.empty()) octets(OSSL_KDF_PARAM_PREFIX, k.prefix);
    if (!k.label.empty()) octets(OSSL_KDF_PARAM_LABEL, k.label);
    if (!k.data.empty()) octets(OSSL_KDF_PARAM_DATA, k.data);
    params.push_back(OSSL_PARAM_construct_end());
    Bytes out(k.out_len);
    const int ok = EVP_KDF_derive(c, out.data(), out.size(), params.data());
    EVP_KDF_CTX_free(c);
    EVP_KDF_free(kdf);
    // On failure the buffer is dropped, so a partly written output never reaches the caller.
    if (ok != 1) return {};
    return out;
}

// The string's characters as bytes, without a terminator.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Provider, KeyDerivationsMatchTheReference) {
    // Lengths that are not hash sizes: a 22-byte input key, a 13-byte salt and a 48-byte TLS
    // secret. hash32 and hash48 are passed as the expand steps' data and match the SHA-256 and
    // SHA-384 output sizes.
    const Bytes ikm = pattern(22, 0x0b), salt = pattern(13, 0), secret = pattern(48, 0x42);
    const Bytes hash32 = pattern(32, 5), hash48 = pattern(48, 6);
    // Output lengths chosen off block boundaries: 42 bytes of SHA-256 takes two blocks, 100 of
    // SHA-384 three, 200 of SHA-512 four, and 136 of the SHA-384 PRF three. The 12-byte TLS 1.3
    // expansion is shorter than one block.
    const std::vector<KdfCase> cases = {
        {"HKDF", "SHA256", EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, {pattern(10, 0xf0)}, {}, {}, {}, 42},
        {"HKDF",
         "SHA384",
         EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND,
         ikm,
         {},
         {pattern(3, 1), pattern(4, 2)},
         {},
         {},
         {},
         100},
        {"HKDF", "SHA256", EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, {}, {}, {}, 32},
        {"HKDF", "SHA512", EVP_KDF_HKDF_MODE_EXPAND_ONLY, pattern(64, 3), {}, {pattern(10, 0xf0)}, {}, {}, {}, 200},
        // The TLS 1.3 key schedule's steps: the early secret, a stage secret from the previous one,
        // and traffic secrets, keys and IVs expanded with their labels.
        {"TLS13-KDF", "SHA256", EVP_KDF_HKDF_MODE_EXTRACT_ONLY, {}, {}, {}, text("tls13 "), text("derived"), {}, 32},
        {"TLS13-KDF",
         "SHA256",
         EVP_KDF_HKDF_MODE_EXTRACT_ONLY,
         pattern(32, 8),
         pattern(32, 9),
         {},
         text("tls13 "),
         text("derived"),
         {},
         32},
        {"TLS13-KDF",
         "SHA384",
         EVP_KDF_HKDF_MODE_EXTRACT_ONLY,
         {},
         pattern(48, 9),
         {},
         text("tls13 "),
         text("derived"),
         {},
         48},
        {"TLS13-KDF",
         "SHA256",
         EVP_KDF_HKDF_MODE_EXPAND_ONLY,
         pattern(32, 1),
         {},
         {},
         text("tls13 "),
         text("c hs traffic"),
         hash32,
         32},
        {"TLS13-KDF",
         "SHA384",
         EVP_KDF_HKDF_MODE_EXPAND_ONLY,
         pattern(48, 1),
         {},
         {},
         text("tls13 "),
         text("key"),
         {},
         32},
        {"TLS13-KDF",
         "SHA384",
         EVP_KDF_HKDF_MODE_EXPAND_ONLY,
         pattern(48, 1),
         {},
         {},
         text("tls13 "),
         text("iv"),
         hash48,
         12},
        {"TLS1-PRF", "SHA256", -1, secret, {}, {text("master secret"), pattern(32, 1), pattern(32, 2)}, {}, {}, {}, 48},
        {"TLS1-PRF", "SHA384", -1, secret, {}, {text("key expansion"), pattern(64, 3)}, {}, {}, {}, 136},
    };
    for (const KdfCase& k : cases) {
        const Bytes ours = derive(contexts().ours, k);
        // The length is checked on its own so that a refused derivation, which comes back empty,
        // reads differently from a wrong result.
        EXPECT_EQ(ours.size(), k.out_len) << k.kdf << " " << k.digest;
        EXPECT_EQ(ours, derive(contexts().reference, k)) << k.kdf << " " << k.digest << " mode " << k.mode;
    }
}

TEST(Provider, KeyDerivationsRefuseWhatTheyCannotDerive) {
    ERR_set_mark();
    const Bytes secret = pattern(32, 1);
    // The two HKDF lengths sit one past what is allowed: 31 is one short of SHA-256's 32-byte
    // extract, and 255 * 32 + 1 = 8161 is one past 255 SHA-256 blocks.
    const std::vector<KdfCase> refused = {
        // Extraction gives exactly one hash-long key.
        {"HKDF", "SHA256", EVP_KDF_HKDF_MODE_EXTRACT_ONLY, secret, {}, {}, {}, {}, {}, 31},
        // More than 255 blocks of the hash.
        {"HKDF", "SHA256", EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, {}, {}, {}, {}, 255 * 32 + 1},
        // A digest the provider does not have.
        {"TLS1-PRF", "MD5-SHA1", -1, secret, {}, {text("label")}, {}, {}, {}, 12},
        // No secret.
        {"TLS1-PRF", "SHA256", -1, {}, {}, {text("label")}, {}, {}, {}, 12},
        {"TLS13-KDF",
         "SHA256",
         EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND,
         secret,
         {},
         {},
         text("tls13 "),
         text("x"),
         {},
         32},
    };
    // derive also raises a failure when the KDF cannot be fetched, so each case passes only if the
    // fetch succeeds and the derivation itself is refused.
    for (const KdfCase& k : refused) EXPECT_TRUE(derive(contexts().ours, k).empty()) << k.kdf << " " << k.out_len;
    ERR_pop_to_mark();
}

// An AEAD result: the ciphertext, the same length as the plaintext here, and the 16-byte tag.
struct Sealed {
    Bytes ciphertext;
    Bytes tag;
};

// Encrypts pt with key and iv in the order AEAD calls need: the additional data through an update
// with no output buffer, then the plaintext, then final, and only then the tag is read. The
// 12-byte IVs passed in match the default IV length of all three ciphers. Returns an empty Sealed
// when the cipher cannot be fetched.
Sealed seal(OSSL_LIB_CTX* ctx, const char* name, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, name, nullptr);
    EXPECT_NE(cipher, nullptr) << name;
    if (cipher == nullptr) return {};
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0, final_len = 0;
    // 16 spare bytes beyond the plaintext so the final call has room to write.
    Bytes out(pt.size() + 16);
    EXPECT_EQ(EVP_EncryptInit_ex2(c, cipher, key.data(), iv.data(), nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &len, pt.data(), static_cast<int>(pt.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + len, &final_len), 1);
    // The output is whatever the update and final calls reported together, so bytes from either
    // step are kept.
    out.resize(static_cast<std::size_t>(len + final_len));
    Bytes tag(16);
    // The tag exists only after final, so it is read last.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()), 1);
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    return {out, tag};
}

/** The plaintext, or nothing when opening fails; `released` gets what the calls wrote out meanwhile. */
std::optional<Bytes> open(OSSL_LIB_CTX* ctx, const char* name, const Bytes& key, const Bytes& iv, const Bytes& aad,
                          const Sealed& sealed, Bytes* released = nullptr) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, name, nullptr);
    EXPECT_NE(cipher, nullptr) << name;
    if (cipher == nullptr) return std::nullopt;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0, final_len = 0;
    // Filled with 0xee first so that released shows which bytes the calls overwrote; 16 spare
    // bytes give final room.
    Bytes out(sealed.ciphertext.size() + 16, 0xee);
    EXPECT_EQ(EVP_DecryptInit_ex2(c, cipher, key.data(), iv.data(), nullptr), 1);
    // The expected tag is set before any data, since the check happens in final.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.tag.data())), 1);
    EXPECT_EQ(EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
    bool ok = EVP_DecryptUpdate(c, out.data(), &len, sealed.ciphertext.data(),
                                static_cast<int>(sealed.ciphertext.size())) == 1;
    // A failed update may leave len undefined; resetting it keeps the final call's offset inside
    // the buffer.
    if (!ok) len = 0;
    // After a failed update, final is not called at all.
    ok = ok && EVP_DecryptFinal_ex(c, out.data() + len, &final_len) == 1;
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    // Copied before the failure return, at full length including the untouched 0xee tail, so the
    // forged-message test can look for plaintext in what the calls left behind.
    if (released != nullptr) *released = out;
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(len + final_len));
    return out;
}

struct AeadCase {
    const char* name;
    std::size_t key_len;
};

// Key lengths follow the ciphers: 16 bytes for AES-128-GCM, 32 for AES-256-GCM and for
// ChaCha20-Poly1305.
constexpr AeadCase AEADS[] = {{"AES-128-GCM", 16}, {"AES-256-GCM", 32}, {"ChaCha20-Poly1305", 32}};

// Sizes 0, 1, 16 and 16385, one byte over the 16384-byte TLS record plaintext limit. Both contexts
// seal the same input, so ciphertext and tag must be byte for byte equal, and ours must open what
// the reference sealed.
TEST(Provider, AeadMessagesOpenOnTheOtherSide) {
    for (const AeadCase& a : AEADS) {
        for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{16384 + 1}}) {
            const Bytes key = pattern(a.key_len, 1), iv = pattern(12, 2), aad = pattern(13, 3), pt = pattern(size, 4);
            const Sealed ours = seal(contexts().ours, a.name, key, iv, aad, pt);
            const Sealed theirs = seal(contexts().reference, a.name, key, iv, aad, pt);
            EXPECT_EQ(ours.ciphertext, theirs.ciphertext) << a.name << " " << size;
            EXPECT_EQ(ours.tag, theirs.tag) << a.name << " " << size;
            EXPECT_EQ(open(contexts().ours, a.name, key, iv, aad, theirs), pt) << a.name << " " << size;
        }
    }
}

// Three forgeries of one good message per cipher: a bit flipped in the tag, one in the
// ciphertext's byte 50, and one in the additional data. Each must fail to open, and the buffer
// must not contain the plaintext's first 8 bytes.
TEST(Provider, AeadOpeningReleasesNothingOfAForgedMessage) {
    for (const AeadCase& a : AEADS) {
        const Bytes key = pattern(a.key_len, 1), iv = pattern(12, 2), aad = pattern(13, 3), pt = pattern(100, 4);
        const Sealed good = seal(contexts().reference, a.name, key, iv, aad, pt);
        Sealed bad_tag = good, bad_text = good;
        bad_tag.tag[15] ^= 1;
        bad_text.ciphertext[50] ^= 0x80;
        Bytes bad_aad = aad;
        bad_aad[0] ^= 1;
        // One mark covers all three forgeries, whose refusals push errors.
        ERR_set_mark();
        for (const auto& [sealed, ad] : {std::pair{bad_tag, aad}, std::pair{bad_text, aad}, std::pair{good, bad_aad}}) {
            Bytes released;
            // open fills released whether or not the message opens.
            EXPECT_EQ(open(contexts().ours, a.name, key, iv, ad, sealed, &released), std::nullopt) << a.name;
            // Nothing of the plaintext reaches the caller's buffer.
            EXPECT_EQ(std::search(released.begin(), released.end(), pt.begin(), pt.begin() + 8), released.end())
                << a.name;
        }
        ERR_pop_to_mark();
    }
}

// As the TLS 1.3 record layer opens records: one context for many messages, a new nonce for each,
// the message opened in place. Messages longer and shorter than the one before, and a forged one
// among them, leave nothing of one message in the next.
TEST(Provider, AeadContextOpensMessagesInARowInPlace) {
    // A message's plaintext length and whether its tag is flipped before opening.
    struct Message {
        std::size_t size;
        bool forged;
    };
    // Each size differs from the one before it, in both directions, and the genuine 300-byte
    // message follows a forged one of the same size, so leftovers from one message would show in
    // the next.
    const Message messages[] = {{16384 + 1, false}, {5, false}, {300, true}, {300, false}, {0, false}, {16384, false}};
    for (const AeadCase& a : AEADS) {
        const Bytes key = pattern(a.key_len, 1), aad = pattern(13, 3);
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(contexts().ours, a.name, nullptr);
        ASSERT_NE(cipher, nullptr) << a.name;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        // The key is set once with no IV; each message later sets only its own IV on this same
        // context.
        ASSERT_EQ(EVP_DecryptInit_ex2(c, cipher, key.data(), nullptr, nullptr), 1) << a.name;
        // Advances by 2 per message, so message k uses IV seed 10 + 2k and plaintext seed 11 + 2k:
        // the first gets 10 and 11, the second 12 and 13.
        std::uint8_t seed = 10;
        for (const Message& m : messages) {
            const Bytes iv = pattern(12, seed), pt = pattern(m.size, static_cast<std::uint8_t>(seed + 1));
            seed = static_cast<std::uint8_t>(seed + 2);
            Sealed sealed = seal(contexts().reference, a.name, key, iv, aad, pt);
            if (m.forged) sealed.tag[0] ^= 1;
            // The ciphertext is decrypted in the buffer it already sits in, as a record layer
            // does.
            Bytes buffer = sealed.ciphertext;
            buffer.resize(buffer.size() + 16);  // room, as the record's tag follows it
            int len = 0, final_len = 0;
            ERR_set_mark();
            // A null cipher and key keep the context's key and set only the new IV; the tag is
            // then set and the additional data fed, in that order, before the body.
            bool ok = EVP_DecryptInit_ex2(c, nullptr, nullptr, iv.data(), nullptr) == 1 &&
                      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, sealed.tag.data()) == 1 &&
                      EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
            // An empty message skips the body update altogether.
            ok = ok && (m.size == 0 ||
                        EVP_DecryptUpdate(c, buffer.data(), &len, buffer.data(), static_cast<int>(m.size)) == 1);
            // With no body update, len is set to 0 so final writes at the start of the buffer.
            if (m.size == 0) len = 0;
            ok = ok && EVP_DecryptFinal_ex(c, buffer.data() + len, &final_len) == 1;
            // Drops the errors the forged message raises.
            ERR_pop_to_mark();
            // Taken from the buffer whether or not opening succeeded, so for a forged message the
            // check sees what decryption left in place.
            const Bytes opened(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(m.size));
            if (m.forged) {
                EXPECT_FALSE(ok) << a.name;
                EXPECT_EQ(std::search(opened.begin(), opened.end(), pt.begin(), pt.begin() + 8), opened.end())
                    << a.name;
            } else {
                EXPECT_TRUE(ok) << a.name << " " << m.size;
                EXPECT_EQ(opened, pt) << a.name << " " << m.size;
            }
        }
        EVP_CIPHER_CTX_free(c);
        EVP_CIPHER_free(cipher);
    }
}

/** One TLS 1.2 record through the record form: the 13-byte additional data, then the record body in one call. */
std::optional<Bytes> tls12_record(OSSL_LIB_CTX* ctx, const char* name, bool sealing, const Bytes& key, const Bytes& iv,
                                  std::uint64_t sequence, const Bytes& body) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, name, nullptr);
    if (cipher == nullptr) return std::nullopt;
    // GCM takes a 4-byte fixed IV and keeps 8 explicit nonce bytes at the front of the body;
    // ChaCha20-Poly1305 gets its whole 12-byte IV at init and has no explicit part.
    const bool gcm = EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    bool ok = false;
    Bytes out = body;  // the record layer works in place
    if (gcm) {
        // Key without IV, then the 4 fixed IV bytes through the control; the other 8 nonce bytes
        // are the body's first 8 bytes.
        ok = EVP_CipherInit_ex(c, cipher, nullptr, key.data(), nullptr, sealing ? 1 : 0) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IV_FIXED, 4, const_cast<std::uint8_t*>(iv.data())) == 1;
    } else {
        ok = EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv.data(), sealing ? 1 : 0) == 1;
    }
    // The length the record layer writes: the plaintext with the explicit nonce, or the whole body when opening.
    std::size_t length = sealing ? body.size() - 16 : body.size();
    // The 13-byte additional data: the 8-byte sequence number big-endian, type 23, version bytes 3
    // and 3, and the 2-byte length. Sealing a GCM body of 8 + 300 + 16 = 324 bytes gives length
    // 308; ChaCha20-Poly1305's 316-byte body gives 300.
    Bytes aad(13);
    // Most significant byte first: sequence 0x0102030405060708 puts bytes 01 to 08 in aad[0] to
    // aad[7].
    for (int i = 0; i < 8; ++i) aad[i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    aad[8] = 23, aad[9] = 3, aad[10] = 3;
    aad[11] = static_cast<std::uint8_t>(length >> 8), aad[12] = static_cast<std::uint8_t>(length);
    // The record form answers the control with the tag length; anything other than 16 counts as
    // failure, and the control is skipped when init already failed.
    const int pad = ok ? EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_TLS1_AAD, 13, aad.data()) : 0;
    ok = ok && pad == 16;
    int outl = 0;
    // One update over the whole body, in place: in this record form the single call seals and
    // writes the tag, or opens and checks it, and outl is the resulting length.
    ok = ok && EVP_CipherUpdate(c, out.data(), &outl, out.data(), static_cast<int>(out.size())) == 1;
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    if (!ok) return std::nullopt;
    if (!sealing) {
        // An opened GCM record keeps its 8 explicit nonce bytes in front, so the plaintext is
        // copied from offset 8; outl counts the plaintext only.
        const std::size_t eiv = gcm ? 8 : 0;
        return Bytes(out.begin() + static_cast<std::ptrdiff_t>(eiv),
                     out.begin() + static_cast<std::ptrdiff_t>(eiv) + outl);
    }
    // A sealed record is cut to the reported length: 324 bytes for the GCM body above.
    out.resize(static_cast<std::size_t>(outl));
    return out;
}

TEST(Provider, Tls12RecordsOpenOnTheOtherSide) {
    for (const AeadCase& a : AEADS) {
        const bool gcm = std::string(a.name) != "ChaCha20-Poly1305";
        // GCM gets only the 4 fixed IV bytes; ChaCha20-Poly1305 gets a 12-byte IV.
        const Bytes key = pattern(a.key_len, 1), iv = pattern(gcm ? 4 : 12, 2), pt = pattern(300, 5);
        // The body the record layer hands over: room for the explicit nonce, the plaintext, room for the tag.
        Bytes body(gcm ? 8 : 0, 0);
        // For GCM this makes 8 + 300 + 16 = 324 bytes, for ChaCha20-Poly1305 300 + 16 = 316.
        body.insert(body.end(), pt.begin(), pt.end());
        body.resize(body.size() + 16);
        // Sequence 0, 1, and a value whose eight bytes all differ, so a byte-order error in the
        // additional data shows.
        for (const std::uint64_t sequence : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708}}) {
            // Sealed by ours and opened by the reference, then the other way round; the sealed
            // bytes themselves are not compared between contexts.
            const auto sealed = tls12_record(contexts().ours, a.name, true, key, iv, sequence, body);
            ASSERT_TRUE(sealed.has_value()) << a.name;
            EXPECT_EQ(tls12_record(contexts().reference, a.name, false, key, iv, sequence, *sealed), pt) << a.name;
            const auto theirs = tls12_record(contexts().reference, a.name, true, key, iv, sequence, body);
            ASSERT_TRUE(theirs.has_value()) << a.name;
            EXPECT_EQ(tls12_record(contexts().ours, a.name, false, key, iv, sequence, *theirs), pt) << a.name;
            // A record replayed under another sequence number does not open.
            ERR_set_mark();
            // sequence + 1 changes the additional data, so the tag no longer matches and opening
            // must fail.
            EXPECT_EQ(tls12_record(contexts().ours, a.name, false, key, iv, sequence + 1, *theirs), std::nullopt)
                << a.name;
            ERR_pop_to_mark();
        }
    }
}

// Two 100-byte draws, one from the public and one from the private generator, must differ; both
// generators must be the provider's, by name.
TEST(Provider, IsTheContextsRandomSource) {
    Bytes a(100), b(100);
    ASSERT_EQ(RAND_bytes_ex(contexts().ours, a.data(), a.size(), 0), 1);
    ASSERT_EQ(RAND_priv_bytes_ex(contexts().ours, b.data(), b.size(), 0), 1);
    EXPECT_NE(a, b);
    // get0 calls lend the generators without giving ownership, so they are not freed here.
    for (EVP_RAND_CTX* generator : {RAND_get0_public(contexts().ours), RAND_get0_private(contexts().ours)}) {
        ASSERT_NE(generator, nullptr);
        EXPECT_STREQ(EVP_RAND_get0_name(EVP_RAND_CTX_get0_rand(generator)), qel::lc::provider::RANDOM_GENERATOR);
    }
}

}  // namespace

namespace {

// Generates a key in the named group; returns null when any step fails, and frees the context in
// either case.
EVP_PKEY* generate(OSSL_LIB_CTX* ctx, const char* algorithm, const char* group) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(ctx, algorithm, nullptr);
    EVP_PKEY* key = nullptr;
    if (c != nullptr && EVP_PKEY_keygen_init(c) == 1 && EVP_PKEY_CTX_set_group_name(c, group) == 1) {
        EVP_PKEY_keygen(c, &key);
    }
    EVP_PKEY_CTX_free(c);
    return key;
}

/** A peer key as the TLS library makes one: the group's parameters, then the received encoding. */
EVP_PKEY* peer_key(OSSL_LIB_CTX* ctx, const char* algorithm, const char* group, const Bytes& encoded) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(ctx, algorithm, nullptr);
    EVP_PKEY* key = nullptr;
    // Parameter generation yields a key that carries only the group, which the encoded public
    // value then fills in.
    if (c != nullptr && EVP_PKEY_paramgen_init(c) == 1 && EVP_PKEY_CTX_set_group_name(c, group) == 1) {
        EVP_PKEY_paramgen(c, &key);
    }
    EVP_PKEY_CTX_free(c);
    // A refused encoding frees the key and returns null; this is where the refusal tests expect
    // malformed values to stop.
    if (key != nullptr && EVP_PKEY_set1_encoded_public_key(key, encoded.data(), encoded.size()) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

// The library allocates the encoding and it is freed here after copying; a length of 0 gives an
// empty vector.
Bytes encoded_public(EVP_PKEY* key) {
    unsigned char* data = nullptr;
    const std::size_t len = EVP_PKEY_get1_encoded_public_key(key, &data);
    Bytes out(data, data + len);
    OPENSSL_free(data);
    return out;
}

// Derives the shared secret of mine with peer. 200 bytes is more than the largest secret asked
// for: 32 for X25519, 66 for P-521, 64 for the hybrid group. len goes in as the buffer size and
// comes back as the secret's length; an empty vector means a refused step.
Bytes shared_secret(OSSL_LIB_CTX* ctx, EVP_PKEY* mine, EVP_PKEY* peer) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(ctx, mine, nullptr);
    Bytes out(200);
    std::size_t len = out.size();
    const bool ok = c != nullptr && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer) == 1 &&
                    EVP_PKEY_derive(c, out.data(), &len) == 1;
    EVP_PKEY_CTX_free(c);
    if (!ok) return {};
    out.resize(len);
    return out;
}

/**
 * X25519 public values of small order: 0, 1, p - 1, the two points of order 8, p and p + 1, each
 * also with the ignored top bit set.
 */
std::vector<Bytes> x25519_small_order_keys() {
    std::vector<Bytes> keys;
    for (const char* hex : {
             "0000000000000000000000000000000000000000000000000000000000000000",
             "0100000000000000000000000000000000000000000000000000000000000000",
             "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
             "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
             "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
             "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
             "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         }) {
        keys.push_back(from_hex(hex));
        // Each value is pushed twice, the copy with bit 7 of its last byte set, so the 7 values
        // give 14 keys.
        keys.push_back(keys.back());
        keys.back()[31] |= 0x80;
    }
    return keys;
}

struct GroupCase {
    const char* algorithm;
    const char* group;
    std::size_t secret_len;
};

// Secret lengths are the field sizes in bytes: 32 for x25519 and P-256, 48 for secp384r1, and 66
// for secp521r1, whose 521 bits round up to 66 bytes.
constexpr GroupCase GROUPS[] = {
    {"X25519", "x25519", 32}, {"EC", "P-256", 32}, {"EC", "secp384r1", 48}, {"EC", "secp521r1", 66}};

// Each side's public value is moved to the other context as encoded bytes and imported as a peer
// there; our private key with their public value must give the same secret as theirs with ours.
TEST(Provider, KeyExchangeAgreesWithTheReferenceBothWays) {
    for (const GroupCase& g : GROUPS) {
        EVP_PKEY* ours = generate(contexts().ours, g.algorithm, g.group);
        EVP_PKEY* theirs = generate(contexts().reference, g.algorithm, g.group);
        ASSERT_NE(ours, nullptr) << g.group;
        ASSERT_NE(theirs, nullptr) << g.group;
        EVP_PKEY* theirs_here = peer_key(contexts().ours, g.algorithm, g.group, encoded_public(theirs));
        EVP_PKEY* ours_there = peer_key(contexts().reference, g.algorithm, g.group, encoded_public(ours));
        ASSERT_NE(theirs_here, nullptr) << g.group;
        ASSERT_NE(ours_there, nullptr) << g.group;
        const Bytes secret = shared_secret(contexts().ours, ours, theirs_here);
        EXPECT_EQ(secret.size(), g.secret_len) << g.group;
        EXPECT_EQ(secret, shared_secret(contexts().reference, theirs, ours_there)) << g.group;
        // Frees all four keys, including the two imported peers.
        for (EVP_PKEY* key : {ours, theirs, theirs_here, ours_there}) EVP_PKEY_free(key);
    }
}

TEST(Provider, KeyExchangeRefusesPeerKeysTlsDoesNotAllow) {
    EVP_PKEY* p256 = generate(contexts().reference, "EC", "P-256");
    // An uncompressed P-256 point: byte 0 then 32 bytes of x and 32 of y, 65 in all.
    const Bytes point = encoded_public(p256);
    EVP_PKEY_free(p256);
    // The prefix and x alone, with prefix 2 for even y and 3 for odd, taking the parity from y's
    // last byte.
    Bytes compressed(point.begin(), point.begin() + 33);
    compressed[0] = static_cast<std::uint8_t>(2 + (point.back() & 1));
    Bytes off_curve = point;
    // Byte 40 lies in y, bytes 33 to 64, so flipping a bit there changes y and leaves x alone.
    off_curve[40] ^= 1;
    Bytes hybrid = point;
    // Prefix 6 or 7 with both coordinates present.
    hybrid[0] = static_cast<std::uint8_t>(6 + (point.back() & 1));
    struct Refused {
        const char* what;
        const char* algorithm;
        const char* group;
        Bytes encoded;
    };
    // Each entry must be refused on import into ours: wrong form, off the curve, a 65-byte P-256
    // point given to P-384, or an X25519 value of 31 or 33 bytes instead of 32.
    std::vector<Refused> refused = {
        {"compressed point", "EC", "P-256", compressed},
        {"hybrid point", "EC", "P-256", hybrid},
        {"point off the curve", "EC", "P-256", off_curve},
        {"point of another curve", "EC", "P-384", point},
        {"short X25519 key", "X25519", "x25519", pattern(31, 1)},
        {"long X25519 key", "X25519", "x25519", pattern(33, 1)},
    };
    // Adds the 14 small-order X25519 values, which must also be refused at import.
    for (const Bytes& small : x25519_small_order_keys())
        refused.push_back({"X25519 key of small order", "X25519", "x25519", small});
    ERR_set_mark();
    for (const Refused& r : refused) {
        EVP_PKEY* key = peer_key(contexts().ours, r.algorithm, r.group, r.encoded);
        EXPECT_EQ(key, nullptr) << r.what;
        EVP_PKEY_free(key);
    }
    ERR_pop_to_mark();
}

TEST(Provider, SmallOrderX25519KeysAreTheOnesWhoseSecretIsZero) {
    // The reference takes every such key in and then refuses the all-zero secret; a key one off is fine.
    EVP_PKEY* mine = generate(contexts().reference, "X25519", "x25519");
    ASSERT_NE(mine, nullptr);
    ERR_set_mark();
    for (const Bytes& small : x25519_small_order_keys()) {
        // The reference accepts each small-order value as a peer key.
        EVP_PKEY* peer = peer_key(contexts().reference, "X25519", "x25519", small);
        ASSERT_NE(peer, nullptr);
        // Only the derivation fails, which marks each listed value as one that yields no usable
        // secret on the reference.
        EXPECT_TRUE(shared_secret(contexts().reference, mine, peer).empty()) << "a secret with a small-order key";
        EVP_PKEY_free(peer);
    }
    ERR_pop_to_mark();
    // u = 9, the X25519 base point, which the provider must accept as a peer key.
    Bytes nine(32, 0);
    nine[0] = 9;
    EVP_PKEY* base = peer_key(contexts().ours, "X25519", "x25519", nine);
    EXPECT_NE(base, nullptr);
    EVP_PKEY_free(base);
    EVP_PKEY_free(mine);
}

/** The server's answer to a client's hybrid share, as the TLS library makes it: a key generated with the client's share
 * as its template. */
EVP_PKEY* server_answer(EVP_PKEY* client_share_at_server) {
    // Key generation on a context made from the client's share; the test then expects the new
    // key's encoding to be ciphertext plus X25519 value, 1088 + 32 bytes, and its derive against
    // the client share to give the secret.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(contexts().ours, client_share_at_server, nullptr);
    EVP_PKEY* key = nullptr;
    if (c != nullptr && EVP_PKEY_keygen_init(c) == 1) EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
    return key;
}

/** The server's share as the TLS client takes it in: a copy of its own key's parameters, then the encoding. */
EVP_PKEY* server_share_at_client(EVP_PKEY* client, const Bytes& encoded) {
    // An empty key that takes the group from the client's own key before the encoding is set.
    EVP_PKEY* key = EVP_PKEY_new();
    if (EVP_PKEY_copy_parameters(key, client) != 1 ||
        EVP_PKEY_set1_encoded_public_key(key, encoded.data(), encoded.size()) != 1) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

TEST(Provider, HybridGroupAgreesOnOneSecretAndRefusesMalformedServerShares) {
    EVP_PKEY* client = generate(contexts().ours, "X25519MLKEM768", "X25519MLKEM768");
    ASSERT_NE(client, nullptr);
    const Bytes share = encoded_public(client);
    // The client share: the 1184-byte ML-KEM-768 encapsulation key then the 32-byte X25519 value,
    // which is why later steps change the last 32 bytes.
    ASSERT_EQ(share.size(), 1184u + 32u);
    EVP_PKEY* at_server = peer_key(contexts().ours, "X25519MLKEM768", "X25519MLKEM768", share);
    ASSERT_NE(at_server, nullptr);
    EVP_PKEY* server = server_answer(at_server);
    ASSERT_NE(server, nullptr);
    const Bytes answer = encoded_public(server);
    // The server answer: the 1088-byte ML-KEM-768 ciphertext then the server's 32-byte X25519
    // value.
    ASSERT_EQ(answer.size(), 1088u + 32u);
    EVP_PKEY* at_client = server_share_at_client(client, answer);
    ASSERT_NE(at_client, nullptr);
    const Bytes server_secret = shared_secret(contexts().ours, server, at_server);
    // 64 bytes: the two 32-byte secrets together.
    ASSERT_EQ(server_secret.size(), 64u);
    // The client derives with its own key and the imported answer and must reach the same 64
    // bytes.
    EXPECT_EQ(shared_secret(contexts().ours, client, at_client), server_secret);
    // Each answer is new: another key generated from the same share encapsulates another secret.
    EVP_PKEY* again = server_answer(at_server);
    ASSERT_NE(again, nullptr);
    // The second key derives with the same client share, yet its secret must differ from the
    // first.
    EXPECT_NE(shared_secret(contexts().ours, again, at_server), server_secret);
    EVP_PKEY_free(again);

    ERR_set_mark();
    // A changed ciphertext or server X25519 key gives another secret (ML-KEM rejects implicitly).
    for (const std::size_t at : {std::size_t{5}, std::size_t{1088 + 5}}) {
        // Byte 5 lies in the ciphertext, byte 1093 in the X25519 part; a flipped bit keeps the
        // length, so import succeeds and only the secret changes.
        Bytes changed = answer;
        changed[at] ^= 1;
        EVP_PKEY* key = server_share_at_client(client, changed);
        ASSERT_NE(key, nullptr) << at;
        const Bytes secret = shared_secret(contexts().ours, client, key);
        EXPECT_EQ(secret.size(), 64u) << at;
        EXPECT_NE(secret, server_secret) << at;
        EVP_PKEY_free(key);
    }
    // Malformed server shares are refused when they are taken in, before any secret is derived.
    struct Refused {
        const char* what;
        Bytes encoded;
    };
    // Wrong lengths, a 1216-byte client share instead of a 1120-byte answer, and an empty encoding
    // must all fail at import.
    std::vector<Refused> refused = {
        {"one byte short", Bytes(answer.begin(), answer.end() - 1)},
        {"one byte long",
         [&] {
             Bytes longer = answer;
             longer.push_back(0);
             return longer;
         }()},
        {"a client's share", share},
        {"empty", Bytes{}},
    };
    for (const Bytes& small : x25519_small_order_keys()) {
        Bytes zeroed = answer;
        // Replaces the answer's last 32 bytes, its X25519 part, with each small-order value.
        std::copy(small.begin(), small.end(), zeroed.end() - 32);
        refused.push_back({"X25519 half of small order", zeroed});
    }
    for (const Refused& r : refused) {
        EVP_PKEY* key = server_share_at_client(client, r.encoded);
        EXPECT_EQ(key, nullptr) << r.what;
        EVP_PKEY_free(key);
    }
    // A client's share of the wrong length, or with a small-order X25519 half, is refused at the server.
    Bytes client_zeroed = share;
    // Zeroes the client share's X25519 part, the first small-order value.
    std::fill(client_zeroed.end() - 32, client_zeroed.end(), 0);
    // One byte short, the 1120-byte server answer in place of a 1216-byte share, and the zeroed
    // share.
    for (const Bytes& bad : {Bytes(share.begin(), share.end() - 1), answer, client_zeroed}) {
        EVP_PKEY* key = peer_key(contexts().ours, "X25519MLKEM768", "X25519MLKEM768", bad);
        EXPECT_EQ(key, nullptr) << bad.size();
        EVP_PKEY_free(key);
    }
    // Two keys of one side derive nothing together.
    EXPECT_TRUE(shared_secret(contexts().ours, client, at_server).empty());
    // server and at_client both belong to the server's side, as client and at_server both belong
    // to the client's.
    EXPECT_TRUE(shared_secret(contexts().ours, server, at_client).empty());
    ERR_pop_to_mark();
    // Frees the four main keys; the keys made in the loops were freed where they were made.
    for (EVP_PKEY* key : {client, at_server, server, at_client}) EVP_PKEY_free(key);
}

}  // namespace

namespace {

// The key as SubjectPublicKeyInfo DER; a failed encoding gives an empty vector.
Bytes public_key_der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// Decodes the DER in ctx, so on ours the resulting key comes from the algorithms loaded there;
// returns null on failure.
EVP_PKEY* public_key_from_der(OSSL_LIB_CTX* ctx, const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(der.size()), ctx, nullptr);
}

/** Sets PSS padding with a salt as long as the digest, when `pss`. */
bool pss_padding(EVP_PKEY_CTX* pctx, bool pss) {
    // Short-circuits: without pss nothing is set and the key's default padding is used.
    return !pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1);
}

// Signs message with digest and optional PSS padding and returns the signature, or an empty vector
// on any refused step. A null digest suits Ed25519's one-shot signing. The 1024-byte buffer
// exceeds the 384-byte signature of the largest key signed with here. pctx belongs to c and is
// freed with it.
Bytes sign(OSSL_LIB_CTX* ctx, EVP_PKEY* key, const char* digest, bool pss, const Bytes& message) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    Bytes out(1024);
    std::size_t len = out.size();
    const bool ok = EVP_DigestSignInit_ex(c, &pctx, digest, ctx, nullptr, key, nullptr) == 1 &&
                    pss_padding(pctx, pss) && EVP_DigestSign(c, out.data(), &len, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(c);
    if (!ok) return {};
    out.resize(len);
    return out;
}

// True only when init, padding and verification all succeed, so a key or digest refused at init
// counts the same as a bad signature.
bool verify(OSSL_LIB_CTX* ctx, EVP_PKEY* key, const char* digest, bool pss, const Bytes& message,
            const Bytes& signature) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    const bool ok = EVP_DigestVerifyInit_ex(c, &pctx, digest, ctx, nullptr, key, nullptr) == 1 &&
                    pss_padding(pctx, pss) &&
                    EVP_DigestVerify(c, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(c);
    return ok;
}

struct SignatureCase {
    const char* name;
    const char* algorithm;  // key generation
    const char* parameter;  // curve or modulus size
    const char* digest;     // null: none (Ed25519)
    bool pss;
};

// RSA takes its modulus size from parameter, so "2048" gives a 2048-bit key; EC takes parameter as
// the curve name; other algorithms, Ed25519 here, take no parameter.
EVP_PKEY* reference_key(const SignatureCase& s) {
    if (std::string(s.algorithm) == "RSA") {
        return EVP_PKEY_Q_keygen(contexts().reference, nullptr, "RSA",
                                 static_cast<std::size_t>(std::stoul(s.parameter)));
    }
    if (std::string(s.algorithm) == "EC") return EVP_PKEY_Q_keygen(contexts().reference, nullptr, "EC", s.parameter);
    return EVP_PKEY_Q_keygen(contexts().reference, nullptr, s.algorithm);
}

/** A self-signed certificate for `key`, made and signed on the reference context, in DER. */
Bytes self_signed_certificate_der(EVP_PKEY* key) {
    // Bound to the reference context so the certificate is built and signed by the library's own
    // implementations.
    X509* cert = X509_new_ex(contexts().reference, nullptr);
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // Valid from now for 3600 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("key test"), -1, -1, 0);
    // Issuer and subject share the one name, making the certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // Ed25519 signs with no separate digest; the other keys sign with SHA-256.
    const bool signed_ok = X509_sign(cert, key, EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256()) > 0;
    EXPECT_TRUE(signed_ok);
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

/** What the TLS library and the certificate code read of a certificate's key, by name. */
std::vector<std::pair<std::string, std::string>> key_answers(EVP_PKEY* key) {
    std::vector<std::pair<std::string, std::string>> out;
    // Each answer is turned into text under a name, so comparing two such lists shows which answer
    // differs.
    out.emplace_back("bits", std::to_string(EVP_PKEY_get_bits(key)));
    out.emplace_back("security bits", std::to_string(EVP_PKEY_get_security_bits(key)));
    out.emplace_back("max size", std::to_string(EVP_PKEY_get_size(key)));
    char text[80] = {};
    std::size_t len = 0;
    // A key that reports no group gets "-", so both sides must report none alike.
    out.emplace_back("group", EVP_PKEY_get_group_name(key, text, sizeof text, &len) == 1 ? text : "-");
    out.emplace_back("point format", std::to_string(EVP_PKEY_get_ec_point_conv_form(key)));
    text[0] = 0;
    // The name is only used when the call returns above 0; the return value itself is part of the
    // answer compared.
    const int digest = EVP_PKEY_get_default_digest_name(key, text, sizeof text);
    out.emplace_back("default digest", std::to_string(digest) + " " + (digest > 0 ? text : ""));
    Bytes encoded;
    // RSA keys are skipped, leaving "0 bytes, first -" for them on both sides.
    if (!EVP_PKEY_is_a(key, "RSA")) encoded = encoded_public(key);
    out.emplace_back("encoded public key", std::to_string(encoded.size()) + " bytes, first " +
                                               (encoded.empty() ? "-" : std::to_string(encoded.front())));
    // RSA keys are not exported from the provider, so the system library cannot encode them again.
    if (!EVP_PKEY_is_a(key, "RSA")) out.emplace_back("public key DER", std::to_string(public_key_der(key).size()));
    return out;
}

TEST(Provider, CertificateKeysAnswerWhatTheReferenceAnswers) {
    struct Case {
        const char* name;
        EVP_PKEY* key;
    };
    const Case cases[] = {
        {"ECDSA P-256", EVP_PKEY_Q_keygen(contexts().reference, nullptr, "EC", "P-256")},
        {"ECDSA P-384", EVP_PKEY_Q_keygen(contexts().reference, nullptr, "EC", "P-384")},
        {"ECDSA P-521", EVP_PKEY_Q_keygen(contexts().reference, nullptr, "EC", "P-521")},
        {"RSA 2048", EVP_PKEY_Q_keygen(contexts().reference, nullptr, "RSA", std::size_t{2048})},
        {"RSA 3072", EVP_PKEY_Q_keygen(contexts().reference, nullptr, "RSA", std::size_t{3072})},
        {"RSA 4096", EVP_PKEY_Q_keygen(contexts().reference, nullptr, "RSA", std::size_t{4096})},
        {"Ed25519", EVP_PKEY_Q_keygen(contexts().reference, nullptr, "ED25519")},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.key, nullptr) << c.name;
        const Bytes der = self_signed_certificate_der(c.key);
        X509* ours = nullptr;
        X509* theirs = nullptr;
        // The same DER decoded on both contexts; X509_new_ex binds each certificate to its
        // context, so the key inside is decoded there.
        for (auto [ctx, cert] : {std::pair{contexts().ours, &ours}, std::pair{contexts().reference, &theirs}}) {
            const unsigned char* p = der.data();
            *cert = X509_new_ex(ctx, nullptr);
            // d2i_X509 fills the certificate made just above in place rather than a fresh one.
            ASSERT_NE(d2i_X509(cert, &p, static_cast<long>(der.size())), nullptr) << c.name;
        }
        EVP_PKEY* our_key = X509_get0_pubkey(ours);
        ASSERT_NE(our_key, nullptr) << c.name;
        // The key in ours must come from the provider, by its name.
        EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(our_key)), "qel-lc") << c.name;
        // Some answers fail for some key types and push errors, which the pop discards.
        ERR_set_mark();
        EXPECT_EQ(key_answers(our_key), key_answers(X509_get0_pubkey(theirs))) << c.name;
        ERR_pop_to_mark();
        if (EVP_PKEY_is_a(our_key, "EC")) {
            EXPECT_EQ(EVP_PKEY_get_ec_point_conv_form(our_key), POINT_CONVERSION_UNCOMPRESSED) << c.name;
        }
        // The certificate's own signature checks with the key it carries.
        EXPECT_EQ(X509_verify(ours, our_key), 1) << c.name;
        X509_free(ours);
        X509_free(theirs);
        // The certificates own their keys; only the generated key is freed by itself.
        EVP_PKEY_free(c.key);
    }
}

TEST(Provider, VerifiesWhatTheReferenceSignsAndRefusesTamperedCopies) {
    const std::vector<SignatureCase> cases = {
        {"RSA 2048 PKCS#1 SHA-256", "RSA", "2048", "SHA256", false},
        {"RSA 3072 PKCS#1 SHA-384", "RSA", "3072", "SHA384", false},
        {"RSA 2048 PKCS#1 SHA-512", "RSA", "2048", "SHA512", false},
        {"RSA 2048 PSS SHA-256", "RSA", "2048", "SHA256", true},
        {"RSA 3072 PSS SHA-384", "RSA", "3072", "SHA384", true},
        {"RSA 2048 PSS SHA-512", "RSA", "2048", "SHA512", true},
        {"ECDSA P-256 SHA-256", "EC", "P-256", "SHA256", false},
        {"ECDSA P-384 SHA-384", "EC", "P-384", "SHA384", false},
        {"ECDSA P-521 SHA-512", "EC", "P-521", "SHA512", false},
        {"ECDSA P-256 SHA-384", "EC", "P-256", "SHA384", false},
        {"Ed25519", "ED25519", "", nullptr, false},
    };
    const Bytes message = pattern(300, 7);
    ERR_set_mark();
    for (const SignatureCase& s : cases) {
        EVP_PKEY* key = reference_key(s);
        ASSERT_NE(key, nullptr) << s.name;
        // The reference signs; ours must verify the signature and refuse the tampered ones.
        const Bytes signature = sign(contexts().reference, key, s.digest, s.pss, message);
        ASSERT_FALSE(signature.empty()) << s.name;
        // The certificate path: the public key arrives as a SubjectPublicKeyInfo.
        EVP_PKEY* ours = public_key_from_der(contexts().ours, public_key_der(key));
        ASSERT_NE(ours, nullptr) << s.name;
        EXPECT_TRUE(verify(contexts().ours, ours, s.digest, s.pss, message, signature)) << s.name;
        Bytes tampered = signature;
        // Flips a bit in the signature's middle byte.
        tampered[tampered.size() / 2] ^= 0x10;
        EXPECT_FALSE(verify(contexts().ours, ours, s.digest, s.pss, message, tampered)) << s.name;
        Bytes other_message = message;
        other_message[0] ^= 1;
        EXPECT_FALSE(verify(contexts().ours, ours, s.digest, s.pss, other_message, signature)) << s.name;
        // The padding is part of what is checked: PKCS#1 and PSS signatures do not stand in for each other.
        if (std::string(s.algorithm) == "RSA") {
            // The same signature checked under the other padding must fail.
            EXPECT_FALSE(verify(contexts().ours, ours, s.digest, !s.pss, message, signature)) << s.name;
        }
        EVP_PKEY_free(ours);
        EVP_PKEY_free(key);
    }
    ERR_pop_to_mark();
}

TEST(Provider, RefusesRsaKeysOutsideTheAcceptedSizesAndDigestsItDoesNotSignWith) {
    const Bytes message = pattern(100, 1);
    ERR_set_mark();
    // 1024 bits is the size ours must refuse; the reference still signs with it.
    EVP_PKEY* small = EVP_PKEY_Q_keygen(contexts().reference, nullptr, "RSA", std::size_t{1024});
    ASSERT_NE(small, nullptr);
    const Bytes signature = sign(contexts().reference, small, "SHA256", false, message);
    EVP_PKEY* ours = public_key_from_der(contexts().ours, public_key_der(small));
    ASSERT_NE(ours, nullptr);
    EXPECT_FALSE(verify(contexts().ours, ours, "SHA256", false, message, signature));
    EVP_PKEY_free(ours);
    EVP_PKEY_free(small);
    // SHA-1 serves fingerprints only: no signature is checked with it.
    EVP_PKEY* p256 = EVP_PKEY_Q_keygen(contexts().reference, nullptr, "EC", "P-256");
    // The result is not checked; if signing failed, the empty signature also fails to verify.
    const Bytes sha1_signature = sign(contexts().reference, p256, "SHA1", false, message);
    ours = public_key_from_der(contexts().ours, public_key_der(p256));
    EXPECT_FALSE(verify(contexts().ours, ours, "SHA1", false, message, sha1_signature));
    EVP_PKEY_free(ours);
    EVP_PKEY_free(p256);
    ERR_pop_to_mark();
}

TEST(Provider, EcdsaSigningKeyFromAKeyFileSignsWhatTheReferenceAccepts) {
    for (const auto& [curve, digest] :
         {std::pair{"P-256", "SHA256"}, std::pair{"P-384", "SHA384"}, std::pair{"P-521", "SHA512"}}) {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(contexts().reference, nullptr, "EC", curve);
        unsigned char* der = nullptr;
        // The private key as DER, then decoded in ours with the key type detected from the
        // encoding.
        const int len = i2d_PrivateKey(key, &der);
        const unsigned char* p = der;
        EVP_PKEY* ours = d2i_AutoPrivateKey_ex(nullptr, &p, len, contexts().ours, nullptr);
        OPENSSL_free(der);
        ASSERT_NE(ours, nullptr) << curve;
        const Bytes message = pattern(77, 3);
        // ECDSA signatures differ from one signing to the next, so the result is checked by
        // verifying on the reference rather than by comparing bytes.
        const Bytes signature = sign(contexts().ours, ours, digest, false, message);
        ASSERT_FALSE(signature.empty()) << curve;
        EXPECT_TRUE(verify(contexts().reference, key, digest, false, message, signature)) << curve;
        EVP_PKEY_free(ours);
        EVP_PKEY_free(key);
    }
}

}  // namespace

namespace {

/** An RSA-PSS public key over `rsa`'s modulus restricted by `restrictions` (none: unrestricted), as a
 * SubjectPublicKeyInfo. */
Bytes pss_public_key_der(EVP_PKEY* rsa, const std::vector<OSSL_PARAM>& restrictions) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // n and e are copied out of the plain key; the restrictions are added around them.
    EXPECT_EQ(EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    EXPECT_EQ(EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* numbers = OSSL_PARAM_BLD_to_param(build);
    std::vector<OSSL_PARAM> params = restrictions;
    // n and e go first, taken as the first two entries of the built array, then any restrictions,
    // then the end marker.
    params.insert(params.begin(), numbers, numbers + 2);
    params.push_back(OSSL_PARAM_construct_end());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(contexts().reference, "RSA-PSS", nullptr);
    EVP_PKEY* pss = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    // Made as a public RSA-PSS key on the reference, so its DER carries the restrictions as
    // parameters.
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &pss, EVP_PKEY_PUBLIC_KEY, params.data()), 1);
    Bytes der = pss != nullptr ? public_key_der(pss) : Bytes{};
    EVP_PKEY_free(pss);
    EVP_PKEY_CTX_free(ctx);
    // The numbers are freed only after the DER is made, since params points into them.
    OSSL_PARAM_free(numbers);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return der;
}

/** Verification with the padding set explicitly (0: the key's default padding). */
bool verify_padded(EVP_PKEY* key, const char* digest, int padding, const Bytes& message, const Bytes& signature) {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit_ex(c, &pctx, digest, contexts().ours, nullptr, key, nullptr) == 1;
    // 0 leaves the key's default padding in place.
    if (ok && padding != 0) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1;
    // PSS checks here expect a salt as long as the digest, matching what sign uses.
    if (ok && padding == RSA_PKCS1_PSS_PADDING)
        ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    ok = ok && EVP_DigestVerify(c, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(c);
    return ok;
}

TEST(Provider, PssOnlyKeysVerifyWithinTheirRestrictionsAlone) {
    ERR_set_mark();
    // The restricted key as `genpkey -algorithm RSA-PSS` makes it: SHA-256, MGF1 with SHA-256, salt of 32 or more.
    EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(contexts().reference, "RSA-PSS", nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(gen), 1);
    // Character arrays because the string parameter constructor takes a non-const pointer.
    char sha256[] = "SHA256";
    int bits = 2048;
    int salt = 32;
    const OSSL_PARAM keygen[] = {
        OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_RSA_BITS, &bits),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_RSA_DIGEST, sha256, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_RSA_MGF1_DIGEST, sha256, 0),
        OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_RSA_PSS_SALTLEN, &salt),
        OSSL_PARAM_construct_end(),
    };
    ASSERT_EQ(EVP_PKEY_CTX_set_params(gen, keygen), 1);
    EVP_PKEY* restricted = nullptr;
    ASSERT_EQ(EVP_PKEY_generate(gen, &restricted), 1);
    EVP_PKEY_CTX_free(gen);
    // The same key pair as a plain RSA key signs what the restricted one may not.
    OSSL_PARAM* pair = nullptr;
    // Exports the whole key pair, including its PSS restrictions, as parameters.
    ASSERT_EQ(EVP_PKEY_todata(restricted, EVP_PKEY_KEYPAIR, &pair), 1);
    EVP_PKEY_CTX* plain_ctx = EVP_PKEY_CTX_new_from_name(contexts().reference, "RSA", nullptr);
    EVP_PKEY* plain = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(plain_ctx), 1);
    // Its numbers only, without the restrictions.
    std::vector<OSSL_PARAM> numbers;
    // Keeps n, e, d and the entries whose names begin with rsa-; the other entries, which carry
    // the PSS restrictions, are dropped.
    for (const OSSL_PARAM* p = pair; p->key != nullptr; ++p) {
        const std::string key = p->key;
        if (key == "n" || key == "e" || key == "d" || key.rfind("rsa-", 0) == 0) numbers.push_back(*p);
    }
    numbers.push_back(OSSL_PARAM_construct_end());
    // The kept entries still point into pair's data, so pair is freed only after this import.
    ASSERT_EQ(EVP_PKEY_fromdata(plain_ctx, &plain, EVP_PKEY_KEYPAIR, numbers.data()), 1);
    OSSL_PARAM_free(pair);
    EVP_PKEY_CTX_free(plain_ctx);

    const Bytes message = pattern(200, 3);
    char sha384[] = "SHA384";
    char sha1[] = "SHA1";
    int salt48 = 48;
    int salt64 = 64;
    // Digest, MGF1 digest and minimum salt length, as parameters for pss_public_key_der.
    auto restriction = [](char* digest, char* mgf1, int* salt_len) {
        return std::vector<OSSL_PARAM>{OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_RSA_DIGEST, digest, 0),
                                       OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_RSA_MGF1_DIGEST, mgf1, 0),
                                       OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_RSA_PSS_SALTLEN, salt_len)};
    };
    struct Case {
        const char* name;
        Bytes key;  // SubjectPublicKeyInfo
        const char* digest;
        bool pss;     // how the signature was made
        int padding;  // what the verifier asks for (0: the key's default)
        bool expected;
    };
    // The generated key's own SubjectPublicKeyInfo, restricted to SHA-256, MGF1 with SHA-256 and a
    // salt of at least 32.
    const Bytes generated = public_key_der(restricted);
    // The same modulus as an RSA-PSS key without restrictions: it allows PSS with any digest but
    // not PKCS#1.
    const Bytes unrestricted = pss_public_key_der(plain, {});
    // Every signature comes from plain with a salt as long as its digest: 32 bytes for SHA-256,
    // below the 64 the stricter key demands, and MGF1 following the digest, so the MGF1-with-SHA-1
    // key refuses it. The SHA-384 key's 48-byte minimum is met by a 48-byte salt.
    const std::vector<Case> cases = {
        {"generated key, PSS SHA-256", generated, "SHA256", true, RSA_PKCS1_PSS_PADDING, true},
        {"generated key, PSS by default", generated, "SHA256", true, 0, true},
        {"generated key, PKCS#1 asked for", generated, "SHA256", false, RSA_PKCS1_PADDING, false},
        {"generated key, PKCS#1 by default", generated, "SHA256", false, 0, false},
        {"generated key, another digest", generated, "SHA384", true, RSA_PKCS1_PSS_PADDING, false},
        {"salt of 64 or more, SHA-256", pss_public_key_der(plain, restriction(sha256, sha256, &salt64)), "SHA256", true,
         RSA_PKCS1_PSS_PADDING, false},
        {"MGF1 with SHA-1", pss_public_key_der(plain, restriction(sha256, sha1, &salt)), "SHA256", true,
         RSA_PKCS1_PSS_PADDING, false},
        {"SHA-384 key, PSS SHA-384", pss_public_key_der(plain, restriction(sha384, sha384, &salt48)), "SHA384", true,
         RSA_PKCS1_PSS_PADDING, true},
        {"unrestricted, PSS SHA-512", unrestricted, "SHA512", true, RSA_PKCS1_PSS_PADDING, true},
        {"unrestricted, PKCS#1 SHA-512", unrestricted, "SHA512", false, RSA_PKCS1_PADDING, false},
        // The PKCS#1 signatures above are sound: the plain key verifies them.
        {"plain key, PKCS#1 SHA-256", public_key_der(plain), "SHA256", false, RSA_PKCS1_PADDING, true},
    };
    for (const Case& c : cases) {
        // Signed by the plain key with the case's digest and padding; only the public key and the
        // padding asked for differ between cases.
        const Bytes signature = sign(contexts().reference, plain, c.digest, c.pss, message);
        ASSERT_FALSE(signature.empty()) << c.name;
        EVP_PKEY* ours = public_key_from_der(contexts().ours, c.key);
        ASSERT_NE(ours, nullptr) << c.name;
        // Each case must match its expected result exactly, so acceptance where refusal is
        // expected fails as much as the reverse.
        EXPECT_EQ(verify_padded(ours, c.digest, c.padding, message, signature), c.expected) << c.name;
        EVP_PKEY_free(ours);
    }
    EVP_PKEY_free(plain);
    EVP_PKEY_free(restricted);
    ERR_pop_to_mark();
}

}  // namespace
