// RSA against published vectors: Wycheproof's PKCS #1 v1.5 and PSS signatures and PKCS #1 v1.5
// and OAEP decryption through the key layer, and every RSA key file of the cryptography vectors
// package, parsed and (for DER files) written back byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "crypto/fipsmodule/rsa/tests/rsa_test_util.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc::testing {
namespace {

using test_vectors::from_hex;

// Gives a null JSON value when the Wycheproof directory is not set or the file cannot be opened,
// and the callers assert against that. Malformed JSON makes nlohmann's parse throw.
nlohmann::json load_wycheproof(const std::string& name) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) return {};
    std::ifstream in(*dir / name);
    if (!in) return {};
    return nlohmann::json::parse(in);
}

// Maps Wycheproof hash names to digests. Any other name gives nullptr.
const EVP_MD* md_for(const std::string& name) {
    if (name == "SHA-1") return evp_sha1();
    if (name == "SHA-224") return evp_sha224();
    if (name == "SHA-256") return evp_sha256();
    if (name == "SHA-384") return evp_sha384();
    if (name == "SHA-512") return evp_sha512();
    if (name == "SHA-512/224") return evp_sha512_224();
    if (name == "SHA-512/256") return evp_sha512_256();
    return nullptr;
}

struct signature_case {
    const char* file;
    bool pss;
};

class WycheproofSignatures : public ::testing::TestWithParam<signature_case> {};

// Valid signatures verify, invalid ones never do; "acceptable" ones (legacy encodings such as a
// missing NULL in the DigestInfo) are not required either way.
TEST_P(WycheproofSignatures, Verify) {
    const nlohmann::json doc = load_wycheproof(GetParam().file);
    ASSERT_FALSE(doc.is_null()) << GetParam().file;
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        // Each group carries one public key. parse_public refuses DER with trailing bytes, so such
        // a key fails the ASSERT.
        EVP_PKEY* key = parse_public(from_hex(group["publicKeyDer"].get<std::string>()));
        ASSERT_NE(key, nullptr);
        const EVP_MD* md = md_for(group["sha"].get<std::string>());
        ASSERT_NE(md, nullptr);
        for (const auto& test : group["tests"]) {
            const bytes msg = from_hex(test["msg"].get<std::string>());
            const bytes sig = from_hex(test["sig"].get<std::string>());
            const std::string result = test["result"].get<std::string>();
            // A fresh, zeroed digest context is used for each test case and cleaned up after it.
            // pctx receives the key context from init, so the PSS settings must be applied after
            // init and before the one-shot verify.
            EVP_MD_CTX md_ctx;
            evp_md_ctx_zero(&md_ctx);
            EVP_PKEY_CTX* pctx = nullptr;
            ASSERT_TRUE(evp_digest_verify_init(&md_ctx, &pctx, md, nullptr, key));
            if (GetParam().pss) {
                ASSERT_GT(evp_pkey_ctx_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 0);
                ASSERT_GT(evp_pkey_ctx_set_rsa_mgf1_md(pctx, md_for(group["mgfSha"].get<std::string>())), 0);
                // The salt length comes from the group, for example 32 in the mgf1_32 files.
                ASSERT_GT(evp_pkey_ctx_set_rsa_pss_saltlen(pctx, group["sLen"].get<int>()), 0);
            }
            const int verdict = evp_digest_verify_oneshot(&md_ctx, sig.data(), sig.size(), msg.data(), msg.size());
            EVP_MD_CTX_cleanup(&md_ctx);
            if (result == "valid") {
                EXPECT_EQ(verdict, 1) << "tcId " << test["tcId"];
            } else if (result == "invalid") {
                EXPECT_EQ(verdict, 0) << "tcId " << test["tcId"];
            }
            // Acceptable cases are counted too, although neither verdict fails them.
            checked++;
        }
        evp_pkey_free(key);
    }
    // Guards against a file that parsed but held no tests.
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofSignatures,
                         ::testing::Values(signature_case{"rsa_signature_2048_sha256_test.json", false},
                                           signature_case{"rsa_signature_3072_sha384_test.json", false},
                                           signature_case{"rsa_signature_4096_sha512_test.json", false},
                                           signature_case{"rsa_pss_2048_sha256_mgf1_32_test.json", true},
                                           signature_case{"rsa_pss_3072_sha256_mgf1_32_test.json", true},
                                           signature_case{"rsa_pss_4096_sha512_mgf1_64_test.json", true}),
                         [](const auto& info) {
                             // The instance name is the file name cut at "_test", for example
                             // "rsa_pss_2048_sha256_mgf1_32".
                             std::string name = info.param.file;
                             return name.substr(0, name.find("_test"));
                         });

struct decryption_case {
    const char* file;
    bool oaep;
};

class WycheproofDecryption : public ::testing::TestWithParam<decryption_case> {};

// Valid ciphertexts give their message; every invalid one fails with the scheme's single reason,
// whatever part of the padding was wrong, so that the failures cannot be told apart.
TEST_P(WycheproofDecryption, Decrypt) {
    const nlohmann::json doc = load_wycheproof(GetParam().file);
    ASSERT_FALSE(doc.is_null()) << GetParam().file;
    // The two packed error codes the invalid cases are compared against.
    const std::uint32_t padding_failure = rsa_error(rsa_reason::PADDING_CHECK_FAILED);
    const std::uint32_t scheme_failure =
        rsa_error(GetParam().oaep ? rsa_reason::OAEP_DECODING_ERROR : rsa_reason::PKCS_DECODING_ERROR);
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        EVP_PKEY* key = parse_private(from_hex(group["privateKeyPkcs8"].get<std::string>()));
        ASSERT_NE(key, nullptr);
        for (const auto& test : group["tests"]) {
            const bytes ct = from_hex(test["ct"].get<std::string>());
            // A new context per test case keeps one case's label and digests from carrying into
            // the next.
            EVP_PKEY_CTX* ctx = context_for(key, evp_pkey_op::DECRYPT);
            ASSERT_NE(ctx, nullptr);
            if (GetParam().oaep) {
                ASSERT_GT(evp_pkey_ctx_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 0);
                ASSERT_GT(evp_pkey_ctx_set_rsa_oaep_md(ctx, md_for(group["sha"].get<std::string>())), 0);
                ASSERT_GT(evp_pkey_ctx_set_rsa_mgf1_md(ctx, md_for(group["mgfSha"].get<std::string>())), 0);
                // The label is set only when the test case has a non-empty one. The context is
                // given a mem_dup copy rather than the vector's storage, which goes away at the
                // end of the iteration.
                bytes label = from_hex(test["label"].get<std::string>());
                if (!label.empty()) {
                    auto* copy = static_cast<std::uint8_t*>(mem_dup(label.data(), label.size()));
                    ASSERT_GT(evp_pkey_ctx_set0_rsa_oaep_label(ctx, copy, label.size()), 0);
                }
            }
            // 512 bytes covers a 4096-bit modulus, more than any message these 2048-bit files
            // decrypt to.
            bytes out(512);
            std::size_t out_len = out.size();
            // The error queue is cleared so that its oldest entry afterwards comes from this
            // decryption.
            err_clear_queue();
            const int ok = ctx->methods->decrypt(ctx, out.data(), &out_len, ct.data(), ct.size());
            evp_pkey_ctx_free(ctx);
            if (test["result"] == "valid") {
                ASSERT_EQ(ok, 1) << "tcId " << test["tcId"];
                out.resize(out_len);
                EXPECT_EQ(out, from_hex(test["msg"].get<std::string>())) << "tcId " << test["tcId"];
            } else {
                // The error reason is checked only when the ciphertext has exactly the modulus
                // length and the oldest record is an RSA error other than
                // DATA_TOO_LARGE_FOR_MODULUS. That excludes cases refused before any padding is
                // examined.
                EXPECT_EQ(ok, 0) << "tcId " << test["tcId"];
                // Ciphertexts of the wrong length fail before any decryption.
                if (ct.size() == static_cast<std::size_t>(evp_pkey_size(key)) && err_peek_oldest_code() != 0 &&
                    err_library(err_peek_oldest_code()) == lib::RSA &&
                    err_reason(err_peek_oldest_code()) != rsa_reason::DATA_TOO_LARGE_FOR_MODULUS) {
                    // The oldest record must be the scheme's own reason, PKCS_DECODING_ERROR or
                    // OAEP_DECODING_ERROR.
                    EXPECT_EQ(err_peek_oldest_code(), scheme_failure) << "tcId " << test["tcId"];
                    // Type-2 padding is removed inside the RSA decryption, which adds its own
                    // record; OAEP is decoded by the key operation after a raw decryption.
                    if (!GetParam().oaep) {
                        // For PKCS #1 v1.5, the newest record must be PADDING_CHECK_FAILED on top
                        // of the decoding error.
                        EXPECT_EQ(err_peek_newest_code(), padding_failure) << "tcId " << test["tcId"];
                    }
                }
            }
            checked++;
        }
        evp_pkey_free(key);
    }
    // Guards against a file with no test cases.
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofDecryption,
                         ::testing::Values(decryption_case{"rsa_pkcs1_2048_test.json", false},
                                           decryption_case{"rsa_oaep_2048_sha256_mgf1sha256_test.json", true}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             return name.substr(0, name.find("_test"));
                         });

// ---------------------------------------------------------------------------------------------
// The RSA key files of the cryptography vectors package

bytes read_file(const std::filesystem::path& path) {
    // A missing or unreadable file gives an empty vector, which the callers assert against.
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/** Every PEM block of a text file: its label and its decoded body. */
std::vector<std::pair<std::string, bytes>> pem_blocks(const std::string& text) {
    // Base64 body characters are decoded through this alphabet. Any other character, including
    // newlines and '=' padding, is skipped.
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::pair<std::string, bytes>> blocks;
    std::size_t pos = 0;
    // The 11 skipped characters are "-----BEGIN ". The label runs up to the next "-----".
    while ((pos = text.find("-----BEGIN ", pos)) != std::string::npos) {
        const std::size_t label_end = text.find("-----", pos + 11);
        const std::string label = text.substr(pos + 11, label_end - pos - 11);
        // Only an END line with the same label closes the block. A block with no end stops the
        // scan.
        const std::size_t end = text.find("-----END " + label + "-----", label_end);
        if (end == std::string::npos) break;
        // The body starts after the five dashes that close the BEGIN line.
        const std::string body = text.substr(label_end + 5, end - label_end - 5);
        if (body.find("Proc-Type") != std::string::npos) {
            // Encrypted PEM: not a key this library reads.
            pos = end;
            continue;
        }
        bytes decoded;
        unsigned acc = 0;
        int bits = 0;
        for (char c : body) {
            const std::size_t v = ALPHABET.find(c);
            if (v == std::string::npos) continue;
            // Each character adds 6 bits to the accumulator, and a byte is emitted as soon as 8
            // are available. "TWFu" gives 24 bits and so three bytes. Bits shifted out of the top
            // of `acc` are dropped, and they are never needed.
            acc = (acc << 6) | static_cast<unsigned>(v);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                decoded.push_back(static_cast<std::uint8_t>(acc >> bits));
            }
        }
        blocks.emplace_back(label, decoded);
        // The search resumes from the END line, so the next BEGIN is found after it.
        pos = end;
    }
    return blocks;
}

/** Parses `der` as the given kind; for DER files also writes it back. "" when all is well. */
std::string check_key(const std::string& kind, const bytes& der, bool reencode) {
    // The PEM label or the table entry chooses the parser: PKCS #1 private, PKCS #1 public, SPKI,
    // or PKCS#8 for anything else. Each parse must consume every byte.
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    bytes written;
    if (kind == "RSA PRIVATE KEY") {
        RSA* rsa = rsa_parse_private_key(&cbs);
        if (rsa == nullptr || cbs_remaining_len(&cbs) != 0) return "RSAPrivateKey refused";
        CBB cbb;
        cbb_zero(&cbb);
        std::uint8_t* data = nullptr;
        std::size_t len = 0;
        // If writing fails, `written` stays empty, so a later write-back comparison reports a
        // difference.
        if (cbb_init_growable(&cbb, 0) && rsa_private_key_to_der(&cbb, rsa) && cbb_finish_buffer(&cbb, &data, &len)) {
            written.assign(data, data + len);
            OPENSSL_free(data);
        } else {
            CBB_cleanup(&cbb);
        }
        rsa_free(rsa);
    } else if (kind == "RSA PUBLIC KEY") {
        RSA* rsa = rsa_parse_public_key(&cbs);
        if (rsa == nullptr || cbs_remaining_len(&cbs) != 0) return "RSAPublicKey refused";
        std::uint8_t* data = nullptr;
        std::size_t len = 0;
        if (rsa_public_key_to_der_bytes(&data, &len, rsa)) {
            written.assign(data, data + len);
            OPENSSL_free(data);
        }
        rsa_free(rsa);
    } else if (kind == "PUBLIC KEY") {
        EVP_PKEY* key = parse_public(der);
        if (key == nullptr) return "SubjectPublicKeyInfo refused";
        written = encode_with(key->key_type->encode_public_der, key);
        evp_pkey_free(key);
    } else {
        EVP_PKEY* key = parse_private(der);
        if (key == nullptr) return "PKCS#8 refused";
        written = encode_with(key->key_type->encode_private_der, key);
        evp_pkey_free(key);
    }
    // When reencode is false, a successful parse is enough.
    if (reencode && written != der) return "written back differently";
    return "";
}

// The RSA keys of the package; each names the form it holds. The RSA-PSS ones are read through
// the RSA-PSS row (no encoder exists for them, so they are compared only after parsing).
TEST(CryptographyVectorKeys, ParseAndWriteBack) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    // Without the vectors package the test is skipped, not failed.
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const std::filesystem::path asym = *dir / "asymmetric";
    struct der_file {
        const char* path;
        const char* kind;
    };
    // The DER files of the package and the form each one holds.
    const der_file der_files[] = {
        {"DER_Serialization/rsa_public_key.der", "PUBLIC KEY"},
        {"DER_Serialization/unenc-rsa-pkcs8.der", "PRIVATE KEY"},
        {"DER_Serialization/unenc-rsa-pkcs8.pub.der", "PUBLIC KEY"},
        {"DER_Serialization/testrsa.der", "RSA PRIVATE KEY"},
    };
    for (const der_file& f : der_files) {
        const bytes der = read_file(asym / f.path);
        ASSERT_FALSE(der.empty()) << f.path;
        EXPECT_EQ(check_key(f.kind, der, true), "") << f.path;
    }
    // Every unencrypted PEM RSA key of the package.
    int pem_keys = 0;
    // The walk is recursive. It keeps .pem files whose lower-cased names contain "rsa" and do not
    // contain "enc".
    for (const auto& entry : std::filesystem::recursive_directory_iterator(asym)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || entry.path().extension() != ".pem") continue;
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("rsa") == std::string::npos || lower.find("enc") != std::string::npos) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // Only the four key labels are checked. Other blocks in the same file are skipped.
        for (const auto& [label, der] : pem_blocks(text.str())) {
            if (label != "RSA PRIVATE KEY" && label != "RSA PUBLIC KEY" && label != "PUBLIC KEY" &&
                label != "PRIVATE KEY") {
                continue;
            }
            // Names containing "bad" must be refused. Neither bad keys nor PSS keys are compared
            // after writing back.
            const bool bad_key = lower.find("bad") != std::string::npos;
            const bool pss = lower.find("pss") != std::string::npos;
            const std::string verdict = check_key(label, der, !pss && !bad_key);
            if (bad_key) {
                EXPECT_NE(verdict, "") << entry.path() << " is a broken key";
            } else {
                EXPECT_EQ(verdict, "") << entry.path() << " " << label;
            }
            pem_keys++;
        }
    }
    // Guards against a walk that found no PEM keys at all.
    EXPECT_GT(pem_keys, 0);
}

// The RSA-PSS keys carry their restrictions into the key object.
TEST(CryptographyVectorKeys, PssRestrictions) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    struct pss_file {
        const char* name;
        const EVP_MD* md;
        const EVP_MD* mgf1;
        int salt_len;
        bool has_params;
    };
    // The expected restrictions per file. The bare rsa_pss_2048.pem carries none, so its key has
    // no parameter block.
    const pss_file files[] = {
        {"rsa_pss_2048.pem", nullptr, nullptr, 0, false},
        {"rsa_pss_2048_hash.pem", evp_sha256(), evp_sha1(), 20, true},
        {"rsa_pss_2048_hash_mask.pem", evp_sha256(), evp_sha256(), 20, true},
        {"rsa_pss_2048_hash_mask_diff.pem", evp_sha256(), evp_sha512(), 20, true},
        {"rsa_pss_2048_hash_mask_salt.pem", evp_sha256(), evp_sha256(), 32, true},
    };
    for (const pss_file& f : files) {
        std::ifstream in(*dir / "asymmetric" / "PKCS8" / f.name);
        // Files missing from the installed package are skipped one by one.
        if (!in) continue;
        std::stringstream text;
        text << in.rdbuf();
        const auto blocks = pem_blocks(text.str());
        ASSERT_FALSE(blocks.empty()) << f.name;
        // Only the first PEM block of each file is parsed.
        EVP_PKEY* key = parse_private(blocks[0].second);
        ASSERT_NE(key, nullptr) << f.name;
        EXPECT_EQ(evp_pkey_id(key), evp_pkey_type::RSA_PSS) << f.name;
        // pss_params is null exactly when the key has no restrictions, and the ASSERT compares
        // that against has_params.
        const rsa_pss_params* params = rsa_of(key)->pss_params;
        ASSERT_EQ(params != nullptr, f.has_params) << f.name;
        if (params != nullptr) {
            const EVP_MD* md = nullptr;
            const EVP_MD* mgf1 = nullptr;
            int salt_len = 0;
            ASSERT_TRUE(rsa_pss_params_get_digests(params, &md, &mgf1, &salt_len)) << f.name;
            EXPECT_EQ(md, f.md) << f.name;
            EXPECT_EQ(mgf1, f.mgf1) << f.name;
            EXPECT_EQ(salt_len, f.salt_len) << f.name;
        }
        evp_pkey_free(key);
    }
}

}  // namespace
}  // namespace qel::lc::testing
