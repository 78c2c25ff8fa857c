// Ed25519, Ed25519ph and X25519 as key types: raw keys, SubjectPublicKeyInfo and PKCS#8 next to
// OpenSSL 3's encodings, and the operations through key-operation and digest contexts.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "crypto/asm/tests/openssl_oracle.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/test_support/test_vectors.h"
#include "test_key_type.h"

namespace qel::lc {
namespace {

using test_vectors::from_hex;
using testing::bytes;
using testing::ctx_ptr;
using testing::curve25519_key_type;
using testing::encode_with;
using testing::key_ptr;
using testing::md_ctx;

// Each byte keeps the low 8 bits of one 64-bit draw, so a fixed seed gives the same bytes on every
// run and a failure can be replayed.
bytes random_bytes(std::mt19937_64& rng, std::size_t length) {
    bytes out(length);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Copies at most 32 bytes into the fixed array the oracle takes. A shorter input is zero-padded
// and a longer one is cut, so callers check sizes before relying on it.
testing::bytes32 b32(const bytes& b) {
    testing::bytes32 out{};
    std::memcpy(out.data(), b.data(), std::min(b.size(), out.size()));
    return out;
}

/** A key of `row`'s type from a raw private key (and optionally the public key to check). */
key_ptr private_key(const evp_pkey_asn1_method& row, const bytes& raw, const bytes* pub = nullptr) {
    // The type is set first so that the row's setter works on a key of its own type. On any
    // failure the key_ptr frees the half-built key and null is returned. A given `pub` is handed
    // to the setter to check against the private key, and RawKeySlots expects a mismatch to fail.
    key_ptr key(evp_pkey_new());
    if (!evp_pkey_set_type(key.get(), row.key_type_id) ||
        !row.set_raw_private(key.get(), raw.data(), raw.size(), pub ? pub->data() : nullptr, pub ? pub->size() : 0)) {
        return nullptr;
    }
    return key;
}

key_ptr public_key(int type, const bytes& raw) {
    // Yields null when the raw key is refused. RawKeySlots expects a 31-byte X25519 key to be
    // refused this way with DECODE_ERROR.
    return key_ptr(evp_pkey_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
}

// Two passes: a null output asks only for the length, then the bytes are filled and the vector is
// cut to the length reported. Either failure gives an empty vector, which the tests tell apart
// from a key by checking its size.
bytes raw_of(int (*getter)(const EVP_PKEY*, std::uint8_t*, std::size_t*), const EVP_PKEY* key) {
    std::size_t length = 0;
    if (!getter(key, nullptr, &length)) return {};
    bytes out(length);
    if (!getter(key, out.data(), &length)) return {};
    out.resize(length);
    return out;
}

// On success the parser must have used up the whole input, so trailing bytes would show as a
// failure here. A refused input leaves the view unchecked.
key_ptr parse(const bytes& der, bool is_public) {
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    key_ptr key(is_public ? evp_parse_public_key_der(&cbs) : evp_parse_private_key_der(&cbs));
    if (key != nullptr) {
        EXPECT_EQ(cbs_remaining_len(&cbs), 0u);
    }
    return key;
}

key_ptr generate(int type) {
    // Short-circuits at the first failing step, leaving `key` null. On success the generated key
    // is owned by the returned key_ptr.
    ctx_ptr ctx(evp_pkey_ctx_new_id(type, nullptr));
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || !evp_pkey_keygen_init(ctx.get()) || !evp_pkey_keygen(ctx.get(), &key)) return nullptr;
    return key_ptr(key);
}

/** Signs in one call through a digest context; empty when it fails. */
bytes digest_sign(EVP_PKEY* key, const EVP_MD* md, const bytes& message) {
    // A null `md` gives plain Ed25519, and evp_sha512() gives the pre-hashed variant. The first
    // one-shot call has a null output and only reports the length, the second signs, and the
    // result is cut to the length written.
    md_ctx ctx;
    std::size_t length = 0;
    if (!evp_digest_sign_init(ctx.get(), nullptr, md, nullptr, key) ||
        !evp_digest_sign_oneshot(ctx.get(), nullptr, &length, message.data(), message.size())) {
        return {};
    }
    bytes sig(length);
    if (!evp_digest_sign_oneshot(ctx.get(), sig.data(), &length, message.data(), message.size())) return {};
    sig.resize(length);
    return sig;
}

// Only a result of exactly 1 counts as valid, so any other return, negative ones included, reads
// as a failed verification.
bool digest_verify(EVP_PKEY* key, const EVP_MD* md, const bytes& message, const bytes& sig) {
    md_ctx ctx;
    return evp_digest_verify_init(ctx.get(), nullptr, md, nullptr, key) &&
           evp_digest_verify_oneshot(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// ---------------------------------------------------------------------------------------------
// Encodings

struct curve {
    const char* name;
    const evp_pkey_asn1_method& row;
    curve25519_key_type oracle_type;
};
// Each row pairs a trace name with the key type's method table and the matching oracle key type,
// so one loop checks both curves.
const curve CURVES[] = {
    {"Ed25519", ed25519_asn1_meth, curve25519_key_type::ed25519},
    {"X25519", x25519_asn1_meth, curve25519_key_type::x25519},
};

// Random keys: our SubjectPublicKeyInfo and PrivateKeyInfo are OpenSSL's bytes, each side parses the
// other's, and the OneAsymmetricKey with the public key round-trips through both.
TEST(Curve25519Keys, ContainersMatchOpenSsl) {
    // A fixed seed keeps the eight random keys for each curve the same on every run.
    std::mt19937_64 rng(8410);
    for (const curve& c : CURVES) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 8; ++i) {
            const bytes raw = random_bytes(rng, 32);
            key_ptr key = private_key(c.row, raw);
            ASSERT_NE(key, nullptr);
            const bytes pub = raw_of(c.row.get_raw_public, key.get());
            ASSERT_EQ(pub.size(), 32u);

            // Our encodings must equal the oracle's bytes exactly, not merely parse to the same
            // key.
            const bytes spki = encode_with(c.row.encode_public_der, key.get());
            EXPECT_EQ(spki, testing::oracle_spki_der(c.oracle_type, b32(pub)));
            const bytes pkcs8 = encode_with(c.row.encode_private_der, key.get());
            const bytes theirs = testing::oracle_pkcs8_der(c.oracle_type, b32(raw));
            EXPECT_EQ(pkcs8, theirs);

            // Reading the oracle's SubjectPublicKeyInfo must give a key of this row's type, and
            // compare_public returns 1 when it matches the original key.
            key_ptr from_spki = parse(testing::oracle_spki_der(c.oracle_type, b32(pub)), true);
            ASSERT_NE(from_spki, nullptr);
            EXPECT_EQ(evp_pkey_id(from_spki.get()), c.row.key_type_id);
            EXPECT_EQ(c.row.compare_public(from_spki.get(), key.get()), 1);
            // The private key read from the oracle's PrivateKeyInfo must give back the raw private
            // key and also the public key derived from it.
            key_ptr from_pkcs8 = parse(theirs, false);
            ASSERT_NE(from_pkcs8, nullptr);
            EXPECT_EQ(raw_of(c.row.get_raw_private, from_pkcs8.get()), raw);
            EXPECT_EQ(raw_of(c.row.get_raw_public, from_pkcs8.get()), pub);

            // OpenSSL 3.0 writes and reads no OneAsymmetricKey with a public key; it is its
            // PrivateKeyInfo as version 1 with [1] { 0, public key } appended.
            const bytes with_public = encode_with(c.row.encode_private_der_with_public, key.get());
            // Splices the expected bytes: a new 5-byte header replaces the first 5 bytes of theirs
            // and keeps their remaining 43. The 3-byte element header and the 32-byte public key
            // then follow, 83 bytes in all. The 48-byte check keeps the splice offsets valid.
            ASSERT_EQ(theirs.size(), 48u);
            bytes expected = from_hex("3051020101");
            expected.insert(expected.end(), theirs.begin() + 5, theirs.end());
            const bytes element = from_hex("812100");
            expected.insert(expected.end(), element.begin(), element.end());
            expected.insert(expected.end(), pub.begin(), pub.end());
            EXPECT_EQ(with_public, expected);
            // The checks also run the other way: the oracle reads our PrivateKeyInfo and our
            // SubjectPublicKeyInfo back to the same raw keys.
            const auto back = testing::oracle_private_from_pkcs8(c.oracle_type, pkcs8);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(bytes(back->begin(), back->end()), raw);
            // Our parser must accept the form that carries the public key and keep the same
            // private key.
            key_ptr reparsed = parse(with_public, false);
            ASSERT_NE(reparsed, nullptr);
            EXPECT_EQ(raw_of(c.row.get_raw_private, reparsed.get()), raw);
            const auto their_pub = testing::oracle_public_from_spki(c.oracle_type, spki);
            ASSERT_TRUE(their_pub.has_value());
            EXPECT_EQ(bytes(their_pub->begin(), their_pub->end()), pub);
        }
    }
}

TEST(Curve25519Keys, PublishedDerFilesParse) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    // The published key files come from an optional package, so the test is skipped rather than
    // failed when it is absent.
    if (!dir) {
        GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    }
    // Reads the whole file. A missing file gives empty bytes, which the parser refuses, so the
    // test fails at the ASSERT instead of going on.
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    for (const char* name : {"Ed25519/ed25519", "X25519/x25519"}) {
        SCOPED_TRACE(name);
        const std::string base = (*dir / "asymmetric" / name).string();
        key_ptr priv = parse(read(base + "-pkcs8.der"), false);
        key_ptr pub = parse(read(base + "-pub.der"), true);
        ASSERT_NE(priv, nullptr);
        ASSERT_NE(pub, nullptr);
        // The private and public files must hold the same key pair.
        EXPECT_EQ(priv->key_type->compare_public(priv.get(), pub.get()), 1);
        // The files come from one key pair: a private key written back is byte for byte the file.
        EXPECT_EQ(encode_with(priv->key_type->encode_private_der, priv.get()), read(base + "-pkcs8.der"));
    }
}

TEST(Curve25519Keys, MalformedContainersAreRefused) {
    // Hex pieces spliced into the cases below. `private_key` wraps the seed, and `other_pub`
    // differs from `pub`, which is what makes the mismatched-key case.
    const bytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const std::string pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    const std::string other_pub = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    const std::string private_key = "04220420" + test_vectors::to_hex(seed);
    struct refused {
        const char* name;
        std::string der;
        bool is_public;
    };
    // Every case differs from a well-formed encoding in one way, the way its name gives, and each
    // must be refused with DECODE_ERROR.
    const refused cases[] = {
        {"SPKI with a NULL parameter", "302c300706032b65700500032100" + pub, true},
        {"SPKI with a 31-byte key", "3029300506032b6570032000" + pub.substr(0, 62), true},
        {"OneAsymmetricKey whose public key is another's",
         "3051020101300506032b6570" + private_key + "812100" + other_pub, false},
        {"public key element with unused bits", "3051020101300506032b6570" + private_key + "812101" + pub, false},
        {"CurvePrivateKey with trailing bytes",
         "3030020100300506032b657004240420" + test_vectors::to_hex(seed) + "0500", false},
        {"CurvePrivateKey of 31 bytes",
         "302d020100300506032b6570042104"
         "1f" +
             test_vectors::to_hex(seed).substr(0, 62),
         false},
        {"PrivateKeyInfo with a NULL parameter", "3030020100300706032b65700500" + private_key, false},
    };
    for (const refused& c : cases) {
        // The queue is cleared before each parse so that the newest error code belongs to this
        // case alone.
        err_clear_queue();
        EXPECT_EQ(parse(from_hex(c.der), c.is_public), nullptr) << c.name;
        EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::DECODE_ERROR)) << c.name;
    }
    // The well-formed neighbour of the first private case is accepted.
    EXPECT_NE(parse(from_hex("3051020101300506032b6570" + private_key + "812100" + pub), false), nullptr);
}

TEST(Curve25519Keys, RawKeySlots) {
    const bytes x_private = from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    // An X25519 private key set from raw bytes; its public key is checked below against a fixed
    // expected value.
    key_ptr x = private_key(x25519_asn1_meth, x_private);
    ASSERT_NE(x, nullptr);
    // Kept as given, unclamped.
    EXPECT_EQ(raw_of(x25519_asn1_meth.get_raw_private, x.get()), x_private);
    EXPECT_EQ(test_vectors::to_hex(raw_of(x25519_asn1_meth.get_raw_public, x.get())),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // A public key that does not match the private one makes the whole set fail, so no key is
    // returned.
    const bytes wrong_pub(32, 1);
    EXPECT_EQ(private_key(x25519_asn1_meth, x_private, &wrong_pub), nullptr);

    key_ptr public_only = public_key(evp_pkey_type::ED25519, bytes(32, 3));
    ASSERT_NE(public_only, nullptr);
    // `length` starts at the full 32 bytes, so the refusal comes from the key having no private
    // part and not from the buffer.
    std::size_t length = 32;
    std::uint8_t out[32];
    err_clear_queue();
    EXPECT_EQ(ed25519_asn1_meth.get_raw_private(public_only.get(), out, &length), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::NOT_A_PRIVATE_KEY));
    // Encoding a PrivateKeyInfo of a public-only key fails even for a size query, where the output
    // is null.
    EXPECT_EQ(ed25519_asn1_meth.encode_private_der(nullptr, public_only.get()), 0);
    // 31 bytes is one short of an Ed25519 public key, so the getter refuses with BUFFER_TOO_SMALL.
    length = 31;
    EXPECT_EQ(ed25519_asn1_meth.get_raw_public(public_only.get(), out, &length), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::BUFFER_TOO_SMALL));
    EXPECT_EQ(public_key(evp_pkey_type::X25519, bytes(31, 3)), nullptr);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::DECODE_ERROR));

    // A failed set keeps the key it would have replaced.
    const bytes short_seed(31, 5);
    EXPECT_EQ(ed25519_asn1_meth.set_raw_private(public_only.get(), short_seed.data(), 31, nullptr, 0), 0);
    EXPECT_EQ(raw_of(ed25519_asn1_meth.get_raw_public, public_only.get()), bytes(32, 3));

    // The pre-hashed variant reports the same sizes as plain Ed25519: 64-byte signatures. X25519
    // reports 32, the size of its shared secret.
    key_ptr ph = private_key(ed25519ph_asn1_meth, bytes(32, 7));
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(evp_pkey_size(ph.get()), 64);
    EXPECT_EQ(evp_pkey_bits(ph.get()), 253);
    EXPECT_EQ(evp_pkey_size(x.get()), 32);
}

// ---------------------------------------------------------------------------------------------
// Ed25519

// Generated keys, messages of 0 to 1000 bytes: our signatures verify in OpenSSL, its signatures
// of our keys verify here, and they are the same bytes.
TEST(Ed25519Operations, GeneratedKeysAgreeWithOpenSsl) {
    std::mt19937_64 rng(949);
    std::uniform_int_distribution<std::size_t> length(0, 1000);
    for (int i = 0; i < 16; ++i) {
        key_ptr key = generate(evp_pkey_type::ED25519);
        ASSERT_NE(key, nullptr);
        const bytes seed = raw_of(ed25519_asn1_meth.get_raw_private, key.get());
        const bytes pub = raw_of(ed25519_asn1_meth.get_raw_public, key.get());
        ASSERT_EQ(seed.size(), 32u);
        EXPECT_EQ(testing::oracle_ed25519_public_key(b32(seed)), b32(pub));
        const bytes message = random_bytes(rng, i == 0 ? 0 : i == 1 ? 1000 : length(rng));
        const bytes sig = digest_sign(key.get(), nullptr, message);
        ASSERT_EQ(sig.size(), 64u);
        EXPECT_TRUE(testing::oracle_ed25519_verify(b32(pub), message, sig));
        const auto theirs = testing::oracle_ed25519_sign(b32(seed), message);
        EXPECT_EQ(sig, bytes(theirs.begin(), theirs.end()));
        key_ptr verifier = public_key(evp_pkey_type::ED25519, pub);
        EXPECT_TRUE(digest_verify(verifier.get(), nullptr, message, bytes(theirs.begin(), theirs.end())));
        bytes forged = sig;
        forged[i % 64] ^= 0x10;
        EXPECT_FALSE(digest_verify(verifier.get(), nullptr, message, forged));
    }
}

TEST(Ed25519Operations, SlotFailures) {
    key_ptr key = private_key(ed25519_asn1_meth, bytes(32, 1));
    key_ptr public_only = public_key(evp_pkey_type::ED25519, raw_of(ed25519_asn1_meth.get_raw_public, key.get()));
    const bytes message = {'m'};
    const bytes sig = digest_sign(key.get(), nullptr, message);
    ASSERT_EQ(sig.size(), 64u);
    // Calls the method table's sign_message directly on a fresh context, so no init step comes
    // first. `capacity` is both the buffer size and the length passed in.
    const auto sign_into = [&](EVP_PKEY* k, std::size_t capacity) {
        ctx_ptr ctx(evp_pkey_ctx_for_key(k, nullptr));
        bytes out(capacity);
        std::size_t length = capacity;
        return ctx->methods->sign_message(ctx.get(), out.data(), &length, message.data(), message.size());
    };
    // Each verification gets a fresh context over the public-only key, so no state carries from
    // one case to the next.
    const auto verify_with = [&](const bytes& signature) {
        ctx_ptr ctx(evp_pkey_ctx_for_key(public_only.get(), nullptr));
        return ctx->methods->verify_message(ctx.get(), signature.data(), signature.size(), message.data(),
                                            message.size());
    };
    // A 65-byte signature: the valid one with one byte appended.
    bytes longer = sig;
    longer.push_back(0);
    struct failure {
        const char* name;
        std::function<int()> run;
        int reason;
    };
    // Each case must return 0 and leave its own reason as the newest error.
    const failure cases[] = {
        {"signing with a public key", [&] { return sign_into(public_only.get(), 64); }, evp_reason::NOT_A_PRIVATE_KEY},
        {"63-byte signature buffer", [&] { return sign_into(key.get(), 63); }, evp_reason::BUFFER_TOO_SMALL},
        {"63-byte signature", [&] { return verify_with(bytes(sig.begin(), sig.end() - 1)); },
         evp_reason::INVALID_SIGNATURE},
        {"65-byte signature", [&] { return verify_with(longer); }, evp_reason::INVALID_SIGNATURE},
        {"no control commands",
         [&] {
             // The context is initialised for signing first, so the refusal comes from the MD
             // command itself and not from a context with no operation.
             ctx_ptr ctx(evp_pkey_ctx_for_key(key.get(), nullptr));
             evp_pkey_sign_init(ctx.get());
             return evp_pkey_ctx_ctrl(ctx.get(), -1, -1, evp_pkey_ctrl::MD, 0, nullptr);
         },
         evp_reason::COMMAND_NOT_SUPPORTED},
    };
    for (const failure& c : cases) {
        err_clear_queue();
        EXPECT_EQ(c.run(), 0) << c.name;
        EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, c.reason)) << c.name;
    }
    // The same helpers succeed once given a valid signature and a full buffer, so the failures
    // above came from their inputs.
    EXPECT_EQ(verify_with(sig), 1);
    EXPECT_EQ(sign_into(key.get(), 64), 1);
}

// ---------------------------------------------------------------------------------------------
// Ed25519ph

/** A signing or verifying context of an Ed25519ph key with `context` set (none when empty). */
ctx_ptr ph_context(EVP_PKEY* key, bool sign, const std::string& context) {
    // The context is set only after init, and an empty string sets none. A refused SET_CONTEXT
    // makes the whole helper return null.
    ctx_ptr ctx(evp_pkey_ctx_for_key(key, nullptr));
    if (ctx == nullptr || !(sign ? evp_pkey_sign_init(ctx.get()) : evp_pkey_verify_init(ctx.get()))) return nullptr;
    if (!context.empty()) {
        CBS view;
        cbs_init_view(&view, reinterpret_cast<const std::uint8_t*>(context.data()), context.size());
        if (evp_pkey_ctx_ctrl(ctx.get(), -1, -1, evp_pkey_ctrl::SET_CONTEXT, 0, &view) != 1) return nullptr;
    }
    return ctx;
}

// The signature buffer is always 64 bytes and is not cut to the returned length. A failed sign
// gives an empty vector.
bytes ph_sign(EVP_PKEY_CTX* ctx, const bytes& digest) {
    bytes sig(64);
    std::size_t length = sig.size();
    if (!evp_pkey_sign(ctx, sig.data(), &length, digest.data(), digest.size())) return {};
    return sig;
}

// RFC 8032 section 7.3 through digest signing: the layer hashes "abc" with SHA-512.
TEST(Ed25519phOperations, Rfc8032VectorThroughDigestSigning) {
    key_ptr key =
        private_key(ed25519ph_asn1_meth, from_hex("833536428a98040dbef1fa00c60dfccac0b6d05da66217b5d9444327b5023ecd"));
    ASSERT_NE(key, nullptr);
    const bytes message = {'a', 'b', 'c'};
    // With SHA-512 as the digest, the layer hashes the message and signs the 64-byte digest.
    const bytes sig = digest_sign(key.get(), evp_sha512(), message);
    EXPECT_EQ(test_vectors::to_hex(sig),
              "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
              "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");
    EXPECT_TRUE(digest_verify(key.get(), evp_sha512(), message, sig));
    // One changed byte of the message must make the same signature fail.
    EXPECT_FALSE(digest_verify(key.get(), evp_sha512(), {'a', 'b', 'd'}, sig));
    // Only SHA-512 is a pre-hash.
    md_ctx ctx;
    err_clear_queue();
    // A digest other than SHA-512 is refused as soon as the context is initialised.
    EXPECT_EQ(evp_digest_sign_init(ctx.get(), nullptr, evp_sha256(), nullptr, key.get()), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED));
}

TEST(Ed25519phOperations, ContextStrings) {
    key_ptr key = private_key(ed25519ph_asn1_meth, bytes(32, 2));
    const bytes digest(64, 0x5a);
    const std::string context = "varnhold";
    ctx_ptr signer = ph_context(key.get(), true, context);
    ASSERT_NE(signer, nullptr);
    CBS read;
    // GET_CONTEXT fills the view with the stored string, so its bytes can be compared with what
    // was set.
    ASSERT_EQ(evp_pkey_ctx_ctrl(signer.get(), -1, -1, evp_pkey_ctrl::GET_CONTEXT, 0, &read), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cbs_data_ptr(&read)), cbs_remaining_len(&read)), context);
    const bytes sig = ph_sign(signer.get(), digest);
    ASSERT_EQ(sig.size(), 64u);

    // A copy of the context carries the string and signs alike.
    ctx_ptr copy(evp_pkey_ctx_dup(signer.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(ph_sign(copy.get(), digest), sig);

    // A verifier with the same context string accepts the signature.
    ctx_ptr same = ph_context(key.get(), false, context);
    EXPECT_EQ(evp_pkey_verify(same.get(), sig.data(), sig.size(), digest.data(), digest.size()), 1);
    // With no context set, GET_CONTEXT still succeeds but gives a null data pointer. The signature
    // made with a context must not verify without it.
    ctx_ptr none = ph_context(key.get(), false, "");
    ASSERT_EQ(evp_pkey_ctx_ctrl(none.get(), -1, -1, evp_pkey_ctrl::GET_CONTEXT, 0, &read), 1);
    EXPECT_EQ(cbs_data_ptr(&read), nullptr);
    EXPECT_EQ(evp_pkey_verify(none.get(), sig.data(), sig.size(), digest.data(), digest.size()), 0);

    // A 256-byte string is too long: it is refused with INVALID_CONTEXT.
    const std::string too_long(256, 'x');
    CBS view;
    cbs_init_view(&view, reinterpret_cast<const std::uint8_t*>(too_long.data()), too_long.size());
    err_clear_queue();
    EXPECT_EQ(evp_pkey_ctx_ctrl(signer.get(), -1, -1, evp_pkey_ctrl::SET_CONTEXT, 0, &view), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::INVALID_CONTEXT));
    // A null view is refused as well.
    EXPECT_EQ(evp_pkey_ctx_ctrl(signer.get(), -1, -1, evp_pkey_ctrl::SET_CONTEXT, 0, nullptr), 0);
    // The refused string left the old one in place.
    EXPECT_EQ(ph_sign(signer.get(), digest), sig);
}

// The pre-hash is one SHA-512 digest: shorter and longer inputs are refused, never truncated.
TEST(Ed25519phOperations, DigestLengths) {
    key_ptr key = private_key(ed25519ph_asn1_meth, bytes(32, 3));
    ctx_ptr signer = ph_context(key.get(), true, "");
    ctx_ptr verifier = ph_context(key.get(), false, "");
    const bytes digest(64, 1);
    const bytes sig = ph_sign(signer.get(), digest);
    ASSERT_EQ(sig.size(), 64u);
    // Lengths both below and above 64 are refused. Signing reports BUFFER_TOO_SMALL for every one
    // of them, and verification reports INVALID_SIGNATURE.
    for (std::size_t length : {48u, 63u, 65u, 72u}) {
        bytes other(length, 1);
        err_clear_queue();
        EXPECT_EQ(ph_sign(signer.get(), other), bytes()) << length;
        EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::BUFFER_TOO_SMALL)) << length;
        EXPECT_EQ(evp_pkey_verify(verifier.get(), sig.data(), 64, other.data(), other.size()), 0) << length;
        EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::INVALID_SIGNATURE)) << length;
    }
    // A null output asks only for the size, which is 64 whatever the digest.
    std::size_t size = 0;
    EXPECT_EQ(evp_pkey_sign(signer.get(), nullptr, &size, digest.data(), digest.size()), 1);
    EXPECT_EQ(size, 64u);
}

// ---------------------------------------------------------------------------------------------
// X25519

/** A derivation context of `own` with `peer` set. */
ctx_ptr derive_context(EVP_PKEY* own, EVP_PKEY* peer) {
    // A null peer is allowed, so the "no peer" case still gets a context and fails only when
    // deriving.
    ctx_ptr ctx(evp_pkey_ctx_for_key(own, nullptr));
    if (ctx == nullptr || !evp_pkey_derive_init(ctx.get())) return nullptr;
    if (peer != nullptr && !evp_pkey_derive_set_peer(ctx.get(), peer)) return nullptr;
    return ctx;
}

TEST(X25519Operations, GeneratedKeysAgreeWithEachOtherAndOpenSsl) {
    for (int i = 0; i < 8; ++i) {
        key_ptr a = generate(evp_pkey_type::X25519), b = generate(evp_pkey_type::X25519);
        ASSERT_NE(a, nullptr);
        const bytes priv = raw_of(x25519_asn1_meth.get_raw_private, a.get());
        ASSERT_EQ(priv.size(), 32u);
        EXPECT_EQ(priv[0] & 7, 7);
        EXPECT_EQ(priv[31] & 0xc0, 0x80);
        EXPECT_EQ(b32(raw_of(x25519_asn1_meth.get_raw_public, a.get())), testing::oracle_x25519_public_key(b32(priv)));

        // Each side derives with its own private key and the other's public key, and both must
        // reach the same secret. The oracle must agree as well.
        ctx_ptr ab = derive_context(a.get(), b.get()), ba = derive_context(b.get(), a.get());
        bytes s1(32), s2(32);
        std::size_t l1 = 32, l2 = 32;
        ASSERT_EQ(evp_pkey_derive(ab.get(), s1.data(), &l1), 1);
        ASSERT_EQ(evp_pkey_derive(ba.get(), s2.data(), &l2), 1);
        EXPECT_EQ(s1, s2);
        const auto theirs = testing::oracle_x25519(b32(priv), b32(raw_of(x25519_asn1_meth.get_raw_public, b.get())));
        ASSERT_TRUE(theirs.has_value());
        EXPECT_EQ(s1, bytes(theirs->begin(), theirs->end()));
    }
}

TEST(X25519Operations, DerivationFailures) {
    key_ptr own =
        private_key(x25519_asn1_meth, from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    key_ptr peer =
        public_key(evp_pkey_type::X25519, from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    key_ptr zero_peer = public_key(evp_pkey_type::X25519, bytes(32, 0));
    // A public-only key used as the own key, so deriving must fail with NOT_A_PRIVATE_KEY.
    key_ptr public_only = public_key(evp_pkey_type::X25519, bytes(32, 9));

    bytes out(32);
    std::size_t length = 32;
    // With a valid pair the derived secret must equal this fixed expected value.
    ctx_ptr good = derive_context(own.get(), peer.get());
    ASSERT_EQ(evp_pkey_derive(good.get(), out.data(), &length), 1);
    EXPECT_EQ(test_vectors::to_hex(out), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    // The size query is answered without computing anything, whatever the peer.
    ctx_ptr low_order = derive_context(own.get(), zero_peer.get());
    // Starting `length` at 0 shows the value is set by the call and not left over from a previous
    // one.
    length = 0;
    EXPECT_EQ(evp_pkey_derive(low_order.get(), nullptr, &length), 1);
    EXPECT_EQ(length, 32u);

    struct failure {
        const char* name;
        EVP_PKEY* own;
        EVP_PKEY* peer;
        std::size_t capacity;
        int reason;
    };
    // Each case must still build a context, as checked below, so the failure comes from
    // evp_pkey_derive alone.
    const failure cases[] = {
        {"low-order peer", own.get(), zero_peer.get(), 32, evp_reason::INVALID_PEER_KEY},
        {"31-byte buffer", own.get(), peer.get(), 31, evp_reason::BUFFER_TOO_SMALL},
        {"public key as own key", public_only.get(), peer.get(), 32, evp_reason::NOT_A_PRIVATE_KEY},
        {"no peer", own.get(), nullptr, 32, evp_reason::KEYS_NOT_SET},
    };
    for (const failure& c : cases) {
        ctx_ptr ctx = derive_context(c.own, c.peer);
        ASSERT_NE(ctx, nullptr) << c.name;
        length = c.capacity;
        err_clear_queue();
        EXPECT_EQ(evp_pkey_derive(ctx.get(), out.data(), &length), 0) << c.name;
        EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, c.reason)) << c.name;
    }
    ctx_ptr ctx = derive_context(own.get(), nullptr);
    err_clear_queue();
    // Here an unsupported command returns -2, while the Ed25519 case in SlotFailures expects 0.
    // Both leave COMMAND_NOT_SUPPORTED as the newest error.
    EXPECT_EQ(evp_pkey_ctx_ctrl(ctx.get(), -1, -1, evp_pkey_ctrl::MD, 0, nullptr), -2);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED));
}

}  // namespace
}  // namespace qel::lc
