// DSA and Diffie-Hellman through key objects and contexts: the published key files parse and
// write back byte for byte, Wycheproof's keys verify its signatures through digest verification,
// the rows refuse what they must, and the operation tables generate, sign, verify and derive.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/dh/dh.h"
#include "crypto/fipsmodule/dsa/dsa.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/mem/mem.h"
#include "crypto/test_support/bn_test_util.h"
#include "crypto/test_support/ffdh_oracle.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;
using test_vectors::from_hex;

// Lets key_ptr free an EVP_PKEY through evp_pkey_free when it leaves scope, so an early return
// from a failed ASSERT still releases every key a test made.
struct key_deleter {
    void operator()(EVP_PKEY* key) const { evp_pkey_free(key); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_deleter>;
// Does the same for contexts: ctx_ptr frees through evp_pkey_ctx_free, including contexts left
// half set up by a failing assertion.
struct ctx_deleter {
    void operator()(EVP_PKEY_CTX* ctx) const { evp_pkey_ctx_free(ctx); }
};
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ctx_deleter>;

// Packs a library and a reason into the single value that err_peek_oldest_code and
// err_peek_newest_code report, so expectations compare whole codes directly.
std::uint32_t code(int library, int reason_number) { return err_pack(library, reason_number); }

// Reads the whole file as raw bytes. A file that cannot be opened gives empty bytes rather than an
// error, so the caller's parse or its non-empty check is what fails.
bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Accepts a key only when the parse consumed every input byte. A valid SubjectPublicKeyInfo
// followed by extra bytes gives nullptr, and key_ptr frees the key that was parsed.
key_ptr parse_public(const bytes& der) {
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    key_ptr key(evp_parse_public_key_der(&cbs));
    return key != nullptr && cbs_remaining_len(&cbs) == 0 ? std::move(key) : nullptr;
}

// Applies the same whole-input rule to PKCS#8: trailing bytes after a well-formed private key make
// the result nullptr.
key_ptr parse_private(const bytes& der) {
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    key_ptr key(evp_parse_private_key_der(&cbs));
    return key != nullptr && cbs_remaining_len(&cbs) == 0 ? std::move(key) : nullptr;
}

// Runs one encoder slot of a key type into a growable buffer and copies the result out. Any
// failure gives empty bytes, which callers catch with a non-empty assertion or an equality check.
bytes encode(int (*slot)(CBB*, const EVP_PKEY*), const EVP_PKEY* key) {
    CBB cbb;
    // 256 is only the starting capacity; the buffer grows as the slot writes.
    cbb_init_growable(&cbb, 256);
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    // On failure the partial buffer is released with CBB_cleanup. On success cbb_finish_buffer
    // hands data to the caller, so it is copied and then freed with OPENSSL_free.
    if (!slot(&cbb, key) || !cbb_finish_buffer(&cbb, &data, &len)) {
        CBB_cleanup(&cbb);
        return {};
    }
    bytes out(data, data + len);
    OPENSSL_free(data);
    return out;
}

// Calls the key's own key_type table slots rather than a generic writer, so the round-trip checks
// exercise exactly those slots.
bytes encode_public(const EVP_PKEY* key) { return encode(key->key_type->encode_public_der, key); }
bytes encode_private(const EVP_PKEY* key) { return encode(key->key_type->encode_private_der, key); }

// Returns an empty path when the vectors directory is not found; every encoding test checks
// empty() first and skips.
std::filesystem::path der_dir() {
    const auto dir = test_vectors::cryptography_vectors_dir();
    return dir ? *dir / "asymmetric" : std::filesystem::path();
}

// ---------------------------------------------------------------------------------------------
// Encodings

TEST(DsaKeyEncodings, PublishedKeysRoundTrip) {
    if (der_dir().empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const bytes spki = read_file(der_dir() / "DER_Serialization/dsa_public_key.der");
    key_ptr pub = parse_public(spki);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(evp_pkey_type::DSA, evp_pkey_id(pub.get()));
    EXPECT_EQ(2048, evp_pkey_bits(pub.get()));
    // Re-encoding the parsed key must reproduce the published file byte for byte.
    EXPECT_EQ(encode_public(pub.get()), spki);

    const bytes pkcs8 = read_file(der_dir() / "DER_Serialization/unenc-dsa-pkcs8.der");
    const bytes pkcs8_pub = read_file(der_dir() / "DER_Serialization/unenc-dsa-pkcs8.pub.der");
    key_ptr priv = parse_private(pkcs8);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(encode_private(priv.get()), pkcs8);
    // The public value is computed from the private one: it matches the published public key.
    EXPECT_EQ(encode_public(priv.get()), pkcs8_pub);
    // Parses the separately published public half of the same PKCS#8 key, to compare against the
    // key parsed from the private file.
    key_ptr priv_pub = parse_public(pkcs8_pub);
    ASSERT_NE(priv_pub, nullptr);
    // compare_public returns 1 when the public values match. It returns 0 against the unrelated
    // published key, and cmp_parameters gives the same 1 and 0 split on the parameters.
    EXPECT_EQ(1, priv->key_type->compare_public(priv.get(), priv_pub.get()));
    EXPECT_EQ(0, priv->key_type->compare_public(priv.get(), pub.get()));
    EXPECT_EQ(1, evp_pkey_cmp_parameters(priv.get(), priv_pub.get()));
    EXPECT_EQ(0, evp_pkey_cmp_parameters(priv.get(), pub.get()));
    // The signature size follows q, not p: two DER INTEGERs of up to 20 bytes plus a sign byte
    // give 2 + 2 × (2 + 21) = 48.
    EXPECT_EQ(48, evp_pkey_size(priv.get()));  // 160-bit q

    // Both files must be refused. The queue is cleared first so each refusal starts from an empty
    // error queue.
    for (const char* refused : {"dsa_public_key_no_params.der", "dsa_public_key_invalid_bit_string.der"}) {
        err_clear_queue();
        EXPECT_EQ(parse_public(read_file(der_dir() / "DER_Serialization" / refused)), nullptr) << refused;
    }
}

TEST(DsaKeyEncodings, PrivateValueEqualToQIsRefused) {
    if (der_dir().empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    key_ptr priv = parse_private(read_file(der_dir() / "DER_Serialization/unenc-dsa-pkcs8.der"));
    ASSERT_NE(priv, nullptr);
    DSA* dsa = evp_pkey_get0_dsa(priv.get());
    // Sets x equal to q, outside the range 1 to q - 1. The encoder still writes such a key, which
    // produces the bad input for the parser.
    bn_copy(dsa->priv_key, dsa->q);
    const bytes bad = encode_private(priv.get());
    ASSERT_FALSE(bad.empty());
    err_clear_queue();
    EXPECT_EQ(parse_private(bad), nullptr);
    // The refusal leaves two entries: the DSA layer's INVALID_PARAMETERS is queued first, and the
    // EVP wrapper's DECODE_ERROR is queued last.
    EXPECT_EQ(code(lib::DSA, dsa_reason::INVALID_PARAMETERS), err_peek_oldest_code());
    EXPECT_EQ(code(lib::EVP, evp_reason::DECODE_ERROR), err_peek_newest_code());
}

TEST(DsaKeyEncodings, KeyWithoutParametersWritesNoneButIsNotReadBack) {
    if (der_dir().empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    key_ptr pub = parse_public(read_file(der_dir() / "DER_Serialization/dsa_public_key.der"));
    ASSERT_NE(pub, nullptr);
    DSA* dsa = evp_pkey_get0_dsa(pub.get());
    // Removing g leaves the key with incomplete parameters; evp_pkey_params_missing then reports
    // 1.
    bignum_free(dsa->g);
    dsa->g = nullptr;
    EXPECT_EQ(1, evp_pkey_params_missing(pub.get()));
    const bytes written = encode_public(pub.get());
    ASSERT_FALSE(written.empty());
    // Without g the encoder writes a SubjectPublicKeyInfo with no parameters, identical to the
    // published file of that form. The parser still refuses those same bytes.
    EXPECT_EQ(written, read_file(der_dir() / "DER_Serialization/dsa_public_key_no_params.der"));
    EXPECT_EQ(parse_public(written), nullptr);
    // Without q no signature size is known.
    bignum_free(dsa->q);
    dsa->q = nullptr;
    // With q gone as well, evp_pkey_size reports 0.
    EXPECT_EQ(0, evp_pkey_size(pub.get()));
}

TEST(DhKeyEncodings, PublishedKeysRoundTrip) {
    if (der_dir().empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const bytes spki = read_file(der_dir() / "DH/dhpub.der");
    key_ptr pub = parse_public(spki);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(evp_pkey_type::DH, evp_pkey_id(pub.get()));
    // For DH the size is the byte length of p: a 1024-bit p gives 1024 / 8 = 128.
    EXPECT_EQ(1024, evp_pkey_bits(pub.get()));
    EXPECT_EQ(128, evp_pkey_size(pub.get()));
    EXPECT_EQ(encode_public(pub.get()), spki);
    // X9.42 parameters under their own OID are another key type, which the library lacks.
    err_clear_queue();
    EXPECT_EQ(parse_public(read_file(der_dir() / "DH/dhpub_rfc5114_2.der")), nullptr);
    // The refusal is reported as UNSUPPORTED_ALGORITHM rather than a decode error.
    EXPECT_EQ(code(lib::EVP, evp_reason::UNSUPPORTED_ALGORITHM), err_peek_newest_code());
}

/** A DH SubjectPublicKeyInfo for the parameters of `dh` with the public value `value`. */
bytes dh_spki(const DH* dh, const bignum* value) {
    // Builds a throwaway key with copies of p and g, no q, the given public value and no private
    // value. It encodes that key, and key_ptr frees it on return.
    key_ptr key(evp_pkey_new());
    DH* copy = dh_new();
    dh_set0_pqg(copy, bn_dup(dh_get0_p(dh)), nullptr, bn_dup(dh_get0_g(dh)));
    dh_set0_key(copy, bn_dup(value), nullptr);
    // The key takes the DH object, so copy is never freed separately.
    evp_pkey_bind_dh(key.get(), copy);
    return encode_public(key.get());
}

TEST(DhKeyEncodings, PublicValueAndComparisons) {
    if (der_dir().empty()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    key_ptr pub = parse_public(read_file(der_dir() / "DH/dhpub.der"));
    ASSERT_NE(pub, nullptr);
    const DH* dh = evp_pkey_get0_dh(pub.get());
    // 1 and p - 1 are refused; 2 is accepted.
    bignum* p_minus_1 = bn_dup(dh_get0_p(dh));
    bn_sub_word(p_minus_1, 1);
    for (const bignum* value : {bn_value_one(), static_cast<const bignum*>(p_minus_1)}) {
        err_clear_queue();
        // Each out-of-range public value fails to parse with DECODE_ERROR as the newest error.
        EXPECT_EQ(parse_public(dh_spki(dh, value)), nullptr);
        EXPECT_EQ(code(lib::EVP, evp_reason::DECODE_ERROR), err_peek_newest_code());
    }
    bignum_free(p_minus_1);
    // 2 is the smallest public value accepted, so the lower bound is exactly 1 < y.
    EXPECT_NE(parse_public(dh_spki(dh, testing::bn_word_value(2).get())), nullptr);

    // Equal public values under another g are different keys.
    key_ptr other(evp_pkey_new());
    DH* copy = dh_new();
    // Same p and public value but g = 5. compare_public returning 0 shows that the public
    // comparison includes the parameters, not just the value.
    dh_set0_pqg(copy, bn_dup(dh_get0_p(dh)), nullptr, testing::bn_word_value(5).release());
    dh_set0_key(copy, bn_dup(dh_get0_pub_key(dh)), nullptr);
    evp_pkey_bind_dh(other.get(), copy);
    EXPECT_EQ(0, pub->key_type->compare_public(pub.get(), other.get()));
    EXPECT_EQ(0, evp_pkey_cmp_parameters(pub.get(), other.get()));
    key_ptr same = parse_public(read_file(der_dir() / "DH/dhpub.der"));
    EXPECT_EQ(1, pub->key_type->compare_public(pub.get(), same.get()));
    // A key without parameters cannot be compared.
    key_ptr empty(evp_pkey_new());
    evp_pkey_bind_dh(empty.get(), dh_new());
    // Comparing against a key without parameters gives -2, distinct from 0 (different) and 1
    // (equal).
    EXPECT_EQ(-2, evp_pkey_cmp_parameters(pub.get(), empty.get()));
    err_clear_queue();
    // Binding a null DH is refused with NULL_ARGUMENT and returns 0.
    EXPECT_EQ(0, evp_pkey_bind_dh(empty.get(), nullptr));
    EXPECT_EQ(code(lib::COMMON, reason::NULL_ARGUMENT), err_peek_newest_code());
}

// ---------------------------------------------------------------------------------------------
// DSA operations

TEST(DsaOperations, WycheproofThroughDigestVerification) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    // Both files use 2048-bit p. They differ in q size and hash, which is chosen per group below.
    for (const char* file : {"dsa_2048_224_sha224_test.json", "dsa_2048_256_sha256_test.json"}) {
        SCOPED_TRACE(file);
        std::ifstream in(*dir / file);
        const auto json = nlohmann::json::parse(in);
        for (const auto& group : json["testGroups"]) {
            // Each group's key must parse and re-encode to the same bytes before any signature in
            // the group is checked.
            const bytes der = from_hex(group["publicKeyDer"]);
            key_ptr key = parse_public(der);
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(encode_public(key.get()), der);
            // Any group whose sha field is not exactly "SHA-224" is verified with SHA-256.
            const EVP_MD* md = group["sha"] == "SHA-224" ? evp_sha224() : evp_sha256();
            for (const auto& t : group["tests"]) {
                const bytes msg = from_hex(t["msg"]);
                const bytes sig = from_hex(t["sig"]);
                // A fresh zeroed context for each case, so init starts clean and the cleanup at
                // the end is sound for every case.
                EVP_MD_CTX ctx;
                evp_md_ctx_zero(&ctx);
                ASSERT_EQ(1, evp_digest_verify_init(&ctx, nullptr, md, nullptr, key.get()));
                const int result = evp_digest_verify_oneshot(&ctx, sig.data(), sig.size(), msg.data(), msg.size());
                // Only "valid" expects 1. Both "invalid" and "acceptable" cases must return 0
                // through digest verification.
                EXPECT_EQ(t["result"] == "valid" ? 1 : 0, result) << t["tcId"] << " " << t["comment"];
                EVP_MD_CTX_cleanup(&ctx);
                // Clears errors left by rejected signatures so they do not build up across
                // thousands of cases.
                err_clear_queue();
            }
        }
    }
}

// Progress callback: it increments the int that user_pointer must point at and returns 1 each
// time.
int count_progress(EVP_PKEY_CTX* ctx) {
    ++*static_cast<int*>(ctx->user_pointer);
    return 1;
}

/** Parameters through the table's generation slot, as a new key. */
key_ptr generate_params(int type, const std::vector<std::pair<int, int>>& controls, int* reports) {
    ctx_ptr ctx(evp_pkey_ctx_new_id(type, nullptr));
    if (ctx == nullptr) return nullptr;
    // Sets the operation field directly instead of calling an init function, so the PARAMGEN-gated
    // controls below apply.
    ctx->operation = evp_pkey_op::PARAMGEN;
    ctx->user_pointer = reports;
    ctx->progress_callback = count_progress;
    for (const auto& [command, value] : controls) {
        // Any result other than 1 aborts, including -2 for an unsupported command or value.
        if (evp_pkey_ctx_ctrl(ctx.get(), type, evp_pkey_op::PARAMGEN, command, value, nullptr) != 1) return nullptr;
    }
    key_ptr key(evp_pkey_new());
    if (!ctx->methods->generate_params(ctx.get(), key.get())) return nullptr;
    return key;
}

// Creates a key with the same parameters as params. The returned key is owned by the caller and
// params is not changed.
key_ptr generate_key(EVP_PKEY* params) {
    ctx_ptr ctx(evp_pkey_ctx_for_key(params, nullptr));
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || evp_pkey_keygen_init(ctx.get()) != 1 || evp_pkey_keygen(ctx.get(), &key) != 1) return nullptr;
    return key_ptr(key);
}

TEST(DsaOperations, GenerateSignVerify) {
    int reports = 0;
    // reports counts callback invocations, so a positive value shows that generation reported
    // progress.
    key_ptr params = generate_params(evp_pkey_type::DSA, {{4119, 512}, {4120, 256}}, &reports);
    ASSERT_NE(params, nullptr);
    EXPECT_GT(reports, 0);
    EXPECT_EQ(512, evp_pkey_bits(params.get()));
    // 72 is the DER bound for two 32-byte INTEGERs: 2 + 2 × (2 + 33).
    EXPECT_EQ(72, evp_pkey_size(params.get()));
    key_ptr key = generate_key(params.get());
    ASSERT_NE(key, nullptr);
    // The generated key carries the same parameters as the key it came from.
    EXPECT_EQ(1, evp_pkey_cmp_parameters(key.get(), params.get()));
    // A context without key generates nothing.
    ctx_ptr keyless(evp_pkey_ctx_new_id(evp_pkey_type::DSA, nullptr));
    EVP_PKEY* none = nullptr;
    // Init succeeds on a context with no key. Generation fails only at evp_pkey_keygen, with
    // NULL_ARGUMENT.
    ASSERT_EQ(1, evp_pkey_keygen_init(keyless.get()));
    err_clear_queue();
    EXPECT_EQ(0, evp_pkey_keygen(keyless.get(), &none));
    EXPECT_EQ(code(lib::COMMON, reason::NULL_ARGUMENT), err_peek_newest_code());

    ctx_ptr sign(evp_pkey_ctx_for_key(key.get(), nullptr));
    ASSERT_EQ(1, evp_pkey_sign_init(sign.get()));
    ASSERT_EQ(1, evp_pkey_ctx_set_signature_digest(sign.get(), evp_sha256()));
    // 32 bytes matches the SHA-256 length set just above; the byte value is arbitrary.
    const bytes digest(32, 0x42);
    std::size_t size = 0;
    // A null output buffer asks only for the maximum size, which is the 72 computed for this q.
    ASSERT_EQ(1, evp_pkey_sign(sign.get(), nullptr, &size, digest.data(), digest.size()));
    EXPECT_EQ(72u, size);
    bytes sig(size);
    std::size_t short_len = size - 1;
    err_clear_queue();
    // One byte less than the maximum is refused with BUFFER_TOO_SMALL, before any signing.
    EXPECT_EQ(0, evp_pkey_sign(sign.get(), sig.data(), &short_len, digest.data(), digest.size()));
    EXPECT_EQ(code(lib::EVP, evp_reason::BUFFER_TOO_SMALL), err_peek_newest_code());
    // A 20-byte digest does not match the 32 bytes SHA-256 produces, so the context refuses it
    // with INVALID_CONTEXT.
    EXPECT_EQ(0, evp_pkey_sign(sign.get(), sig.data(), &size, digest.data(), 20));
    EXPECT_EQ(code(lib::EVP, evp_reason::INVALID_CONTEXT), err_peek_newest_code());
    ASSERT_EQ(1, evp_pkey_sign(sign.get(), sig.data(), &size, digest.data(), digest.size()));
    // The real signature can be shorter than 72, so size is updated and sig is trimmed to it.
    sig.resize(size);

    ctx_ptr verify(evp_pkey_ctx_for_key(key.get(), nullptr));
    ASSERT_EQ(1, evp_pkey_verify_init(verify.get()));
    EXPECT_EQ(1, evp_pkey_verify(verify.get(), sig.data(), sig.size(), digest.data(), digest.size()));
    bytes trailing = sig;
    trailing.push_back(0);
    // A zero byte appended after a valid signature must fail; verification needs exact DER.
    EXPECT_EQ(0, evp_pkey_verify(verify.get(), trailing.data(), trailing.size(), digest.data(), digest.size()));
    bytes other = digest;
    other[0] ^= 1;
    EXPECT_EQ(0, evp_pkey_verify(verify.get(), sig.data(), sig.size(), other.data(), other.size()));
    // A key with only parameters verifies nothing.
    ctx_ptr bare(evp_pkey_ctx_for_key(params.get(), nullptr));
    ASSERT_EQ(1, evp_pkey_verify_init(bare.get()));
    // The parameters-only key has no public value, so verification fails even on a good signature.
    EXPECT_EQ(0, evp_pkey_verify(bare.get(), sig.data(), sig.size(), digest.data(), digest.size()));
}

TEST(DsaOperations, Controls) {
    ctx_ptr ctx(evp_pkey_ctx_new_id(evp_pkey_type::DSA, nullptr));
    // Sets the operation directly so the paramgen controls below are accepted.
    ctx->operation = evp_pkey_op::PARAMGEN;
    // Passes -1 as key type and as operation; these calls accept that and go through to DSA's
    // handler.
    const auto ctrl = [&](int command, int value, const void* ptr = nullptr) {
        return evp_pkey_ctx_ctrl(ctx.get(), -1, -1, command, value, const_cast<void*>(ptr));
    };
    // Each pair marks a boundary. The first command refuses 192 and takes 224; the second refuses
    // 511 and takes 512. Out-of-range values return -2.
    EXPECT_EQ(-2, ctrl(4120, 192));
    EXPECT_EQ(1, ctrl(4120, 224));
    EXPECT_EQ(-2, ctrl(4119, 511));
    EXPECT_EQ(1, ctrl(4119, 512));
    err_clear_queue();
    EXPECT_EQ(0, ctrl(evp_pkey_ctrl::MD, 0, evp_md5()));
    EXPECT_EQ(code(lib::EVP, evp_reason::INVALID_DIGEST_TYPE), err_peek_newest_code());
    // This command refuses SHA-384 with 0, while MD below accepts SHA3-256.
    EXPECT_EQ(0, ctrl(4121, 0, evp_sha384()));
    EXPECT_EQ(1, ctrl(evp_pkey_ctrl::MD, 0, evp_sha3_256()));
    const EVP_MD* read = nullptr;
    // GET_MD writes the digest set last through the pointer passed as ptr.
    EXPECT_EQ(1, ctrl(evp_pkey_ctrl::GET_MD, 0, &read));
    EXPECT_EQ(evp_sha3_256(), read);
    // PEER_KEY has no meaning for parameter generation; it returns -2 and queues
    // OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE.
    EXPECT_EQ(-2, ctrl(evp_pkey_ctrl::PEER_KEY, 0));
    EXPECT_EQ(code(lib::EVP, evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE), err_peek_newest_code());

    struct text_row {
        const char* name;
        const char* value;
        int result;
        std::uint32_t error;  // 0: none expected
    };
    // Rows check the string controls. Non-numeric, empty and out-of-int-range bit counts return 0.
    // Names are case-sensitive, so the upper-case name and an unknown name both return -2.
    const text_row rows[] = {
        {"dsa_paramgen_bits", "1024", 1, 0},
        {"dsa_paramgen_bits", "10x", 0, code(lib::EVP, evp_reason::INVALID_OPERATION)},
        {"dsa_paramgen_bits", "", 0, code(lib::EVP, evp_reason::INVALID_OPERATION)},
        {"dsa_paramgen_bits", "2147483648", 0, code(lib::EVP, evp_reason::INVALID_OPERATION)},
        {"dsa_paramgen_q_bits", "192", 0, 0},  // refused by the control as unsupported
        {"dsa_paramgen_q_bits", "160", 1, 0},
        {"dsa_paramgen_md", "SHA224", 1, 0},
        {"dsa_paramgen_md", "no-such-digest", 0, code(lib::EVP, evp_reason::INVALID_DIGEST_TYPE)},
        {"DSA_PARAMGEN_BITS", "1024", -2, 0},
        {"dsa_paramgen_curve", "x", -2, 0},
    };
    for (const text_row& r : rows) {
        err_clear_queue();
        EXPECT_EQ(r.result, evp_pkey_ctx_ctrl_str(ctx.get(), r.name, r.value)) << r.name << "=" << r.value;
        // Only rows with a non-zero code check the queue; the others check just the return value.
        if (r.error != 0) {
            EXPECT_EQ(r.error, err_peek_newest_code()) << r.name << "=" << r.value;
        }
    }
    // Copies carry all four settings.
    ctx_ptr copy(evp_pkey_ctx_dup(ctx.get()));
    ASSERT_NE(copy, nullptr);
    read = nullptr;
    // The copy reports the SHA3-256 digest that was set on the original before duplication.
    EXPECT_EQ(1, evp_pkey_ctx_ctrl(copy.get(), -1, -1, evp_pkey_ctrl::GET_MD, 0, &read));
    EXPECT_EQ(evp_sha3_256(), read);
}

// ---------------------------------------------------------------------------------------------
// Diffie-Hellman operations

/** A key object holding only the parameters of an RFC 7919 group. */
key_ptr group_params(const char* group) {
    // The oracle supplies p, q and g for a named group. When it gives nothing, the helper returns
    // nullptr and callers assert on that.
    const auto pair = oracle::ffdh_generate(group);
    if (!pair) return nullptr;
    key_ptr key(evp_pkey_new());
    DH* dh = dh_new();
    // Unlike dh_spki, this key keeps q, which later checks compare against generated keys.
    dh_set0_pqg(dh, testing::bn_from_bytes(pair->p).release(), testing::bn_from_bytes(pair->q).release(),
                testing::bn_from_bytes(pair->g).release());
    evp_pkey_bind_dh(key.get(), dh);
    return key;
}

// Derives with own against peer, optionally padding through the "dh_pad" string control. Any
// failure returns empty bytes, so a mismatch shows up as an empty result.
bytes derive(EVP_PKEY* own, EVP_PKEY* peer, bool pad) {
    ctx_ptr ctx(evp_pkey_ctx_for_key(own, nullptr));
    if (evp_pkey_derive_init(ctx.get()) != 1 || evp_pkey_derive_set_peer(ctx.get(), peer) != 1) return {};
    if (pad && evp_pkey_ctx_ctrl_str(ctx.get(), "dh_pad", "1") != 1) return {};
    std::size_t size = 0;
    // The first call with a null buffer only fills size with the largest possible secret length.
    if (evp_pkey_derive(ctx.get(), nullptr, &size) != 1) return {};
    bytes out(size);
    if (evp_pkey_derive(ctx.get(), out.data(), &size) != 1) return {};
    // The second call can write fewer bytes than reserved when padding is off, so out is trimmed
    // to the reported size.
    out.resize(size);
    return out;
}

TEST(DhOperations, KeysFromParametersAgree) {
    key_ptr params = group_params("ffdhe2048");
    ASSERT_NE(params, nullptr);
    key_ptr alice = generate_key(params.get());
    key_ptr bob = generate_key(params.get());
    ASSERT_NE(alice, nullptr);
    ASSERT_NE(bob, nullptr);
    // The generated key inherits q from the parameters key; BN_cmp returning 0 means equal.
    EXPECT_EQ(0, BN_cmp(dh_get0_q(evp_pkey_get0_dh(alice.get())), dh_get0_q(evp_pkey_get0_dh(params.get()))));
    const bytes ab = derive(alice.get(), bob.get(), true);
    // A padded secret is exactly the byte length of p: 2048 / 8 = 256.
    ASSERT_EQ(256u, ab.size());
    EXPECT_EQ(ab, derive(bob.get(), alice.get(), true));
    const bytes unpadded = derive(alice.get(), bob.get(), false);
    std::size_t zeros = 0;
    while (zeros < ab.size() && ab[zeros] == 0) zeros++;
    // The unpadded secret is the padded one with its leading zero bytes removed. For example, one
    // leading 0x00 gives 255 bytes.
    EXPECT_EQ(unpadded, bytes(ab.begin() + static_cast<long>(zeros), ab.end()));

    // Through the SubjectPublicKeyInfo a peer keeps the same value.
    key_ptr bob_public = parse_public(encode_public(bob.get()));
    ASSERT_NE(bob_public, nullptr);
    // DHParameter carries no q, so the parsed key's parameters compare equal while its q is gone.
    EXPECT_EQ(1, bob->key_type->compare_public(bob.get(), bob_public.get()));
    // The re-parsed peer, which has lost its q, still yields the same padded secret.
    EXPECT_EQ(ab, derive(alice.get(), bob_public.get(), true));
}

TEST(DhOperations, DerivationRefusals) {
    key_ptr params = group_params("ffdhe2048");
    key_ptr alice = generate_key(params.get());
    ASSERT_NE(alice, nullptr);
    ctx_ptr ctx(evp_pkey_ctx_for_key(alice.get(), nullptr));
    ASSERT_EQ(1, evp_pkey_derive_init(ctx.get()));
    bytes out(256);
    std::size_t size = out.size();
    err_clear_queue();
    // Deriving before any peer is set fails with KEYS_NOT_SET.
    EXPECT_EQ(0, evp_pkey_derive(ctx.get(), out.data(), &size));
    EXPECT_EQ(code(lib::EVP, evp_reason::KEYS_NOT_SET), err_peek_newest_code());
    // A peer with parameters only.
    ASSERT_EQ(1, evp_pkey_derive_set_peer(ctx.get(), params.get()));
    EXPECT_EQ(0, evp_pkey_derive(ctx.get(), out.data(), &size));
    EXPECT_EQ(code(lib::EVP, evp_reason::KEYS_NOT_SET), err_peek_newest_code());
    key_ptr bob = generate_key(params.get());
    ASSERT_EQ(1, evp_pkey_derive_set_peer(ctx.get(), bob.get()));
    // 255 is one byte short of the 256-byte p, even though padding is off on this context.
    size = 255;
    EXPECT_EQ(0, evp_pkey_derive(ctx.get(), out.data(), &size));
    EXPECT_EQ(code(lib::EVP, evp_reason::BUFFER_TOO_SMALL), err_peek_newest_code());
    // A peer on another group differs in its parameters.
    key_ptr other = generate_key(group_params("ffdhe3072").get());
    // Parameters that differ are refused at set_peer with DIFFERENT_PARAMETERS, before any
    // derivation.
    EXPECT_EQ(0, evp_pkey_derive_set_peer(ctx.get(), other.get()));
    EXPECT_EQ(code(lib::EVP, evp_reason::DIFFERENT_PARAMETERS), err_peek_newest_code());
    // A peer value of 1 under the same parameters.
    key_ptr degenerate(evp_pkey_new());
    DH* dh = dh_new();
    const DH* own = evp_pkey_get0_dh(alice.get());
    dh_set0_pqg(dh, bn_dup(dh_get0_p(own)), nullptr, bn_dup(dh_get0_g(own)));
    // A public value of 1 passes set_peer, since the parameters match. It is refused only during
    // derivation, with INVALID_PUBKEY from the DH layer.
    dh_set0_key(dh, bn_dup(bn_value_one()), nullptr);
    evp_pkey_bind_dh(degenerate.get(), dh);
    ASSERT_EQ(1, evp_pkey_derive_set_peer(ctx.get(), degenerate.get()));
    size = out.size();
    EXPECT_EQ(0, evp_pkey_derive(ctx.get(), out.data(), &size));
    EXPECT_EQ(code(lib::DH, dh_reason::INVALID_PUBKEY), err_peek_newest_code());
}

TEST(DhOperations, ParameterGenerationAndControls) {
    int reports = 0;
    // reports is filled by count_progress through the context's user_pointer.
    key_ptr params = generate_params(evp_pkey_type::DH, {{4116, 256}, {4117, 2}}, &reports);
    ASSERT_NE(params, nullptr);
    EXPECT_GT(reports, 0);
    EXPECT_EQ(256, evp_pkey_bits(params.get()));
    const DH* dh = evp_pkey_get0_dh(params.get());
    {
        BN_CTX* bctx = bn_ctx_new();
        testing::bn_ptr rem(bn_new());
        // bn_div with a null quotient leaves only the remainder of p divided by 24, which must be
        // 11.
        ASSERT_TRUE(bn_div(nullptr, rem.get(), dh_get0_p(dh), testing::bn_word_value(24).get(), bctx));
        EXPECT_TRUE(bn_equals_word(rem.get(), 11));
        BN_CTX_free(bctx);
    }
    key_ptr a = generate_key(params.get());
    key_ptr b = generate_key(params.get());
    ASSERT_NE(a, nullptr);
    // Two keys from the generated parameters must agree in both directions.
    EXPECT_EQ(derive(a.get(), b.get(), true), derive(b.get(), a.get(), true));

    ctx_ptr ctx(evp_pkey_ctx_new_id(evp_pkey_type::DH, nullptr));
    ctx->operation = evp_pkey_op::PARAMGEN;
    // Each call shows a refused value: 255 for the first command and 1 for the second, both
    // returning -2.
    EXPECT_EQ(-2, evp_pkey_ctx_ctrl(ctx.get(), -1, -1, 4116, 255, nullptr));
    EXPECT_EQ(-2, evp_pkey_ctx_ctrl(ctx.get(), -1, -1, 4117, 1, nullptr));
    err_clear_queue();
    // A command this DH table does not handle returns -2 with COMMAND_NOT_SUPPORTED.
    EXPECT_EQ(-2, evp_pkey_ctx_ctrl(ctx.get(), -1, -1, 4119, 1024, nullptr));
    EXPECT_EQ(code(lib::EVP, evp_reason::COMMAND_NOT_SUPPORTED), err_peek_newest_code());
    // A negative length returns 0 with INVALID_OPERATION, unlike unknown names, which give -2.
    EXPECT_EQ(0, evp_pkey_ctx_ctrl_str(ctx.get(), "dh_paramgen_prime_len", "-5"));
    EXPECT_EQ(code(lib::EVP, evp_reason::INVALID_OPERATION), err_peek_newest_code());
    EXPECT_EQ(1, evp_pkey_ctx_ctrl_str(ctx.get(), "dh_paramgen_generator", "5"));
    EXPECT_EQ(-2, evp_pkey_ctx_ctrl_str(ctx.get(), "dh_paramgen_bits", "5"));
    // "dh_pad" belongs to derivation, not to parameter generation.
    EXPECT_EQ(0, evp_pkey_ctx_ctrl_str(ctx.get(), "dh_pad", "1"));
    EXPECT_EQ(code(lib::EVP, evp_reason::INVALID_OPERATION), err_peek_newest_code());
}

TEST(DhOperations, PaddingChoiceTravelsWithCopies) {
    key_ptr params = group_params("ffdhe2048");
    key_ptr own = generate_key(params.get());
    ASSERT_NE(own, nullptr);
    DH* dh = evp_pkey_get0_dh(own.get());
    // x = 1 makes the secret the peer's value: 2 has 255 leading zero bytes.
    bn_set_word(dh->priv_key, 1);
    key_ptr peer(evp_pkey_new());
    DH* peer_dh = dh_new();
    dh_set0_pqg(peer_dh, bn_dup(dh_get0_p(dh)), nullptr, bn_dup(dh_get0_g(dh)));
    // The peer's public value is 2. With x = 1 the secret is 2^1 mod p = 2.
    dh_set0_key(peer_dh, testing::bn_word_value(2).release(), nullptr);
    evp_pkey_bind_dh(peer.get(), peer_dh);
    ctx_ptr ctx(evp_pkey_ctx_for_key(own.get(), nullptr));
    ASSERT_EQ(1, evp_pkey_derive_init(ctx.get()));
    ASSERT_EQ(1, evp_pkey_derive_set_peer(ctx.get(), peer.get()));
    ASSERT_EQ(1, evp_pkey_ctx_ctrl_str(ctx.get(), "dh_pad", "1"));
    // The copy is made after padding was switched on.
    ctx_ptr copy(evp_pkey_ctx_dup(ctx.get()));
    ASSERT_NE(copy, nullptr);
    bytes out(256);
    std::size_t size = out.size();
    ASSERT_EQ(1, evp_pkey_derive(copy.get(), out.data(), &size));
    EXPECT_EQ(256u, size);
    // The padded secret is 255 zero bytes followed by 2.
    EXPECT_EQ(2, out[255]);
    // Setting this command to 0 changes only the original context. Its next derivation writes the
    // same secret as the single byte 2.
    ASSERT_EQ(1, evp_pkey_ctx_ctrl(ctx.get(), evp_pkey_type::DH, evp_pkey_op::DERIVE, 4115, 0, nullptr));
    size = out.size();
    ASSERT_EQ(1, evp_pkey_derive(ctx.get(), out.data(), &size));
    EXPECT_EQ(1u, size);
    EXPECT_EQ(2, out[0]);
}

}  // namespace
}  // namespace qel::lc
