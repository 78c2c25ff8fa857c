// DSA: the NIST signature vectors (signing with their nonces, verification with their verdicts),
// Wycheproof, parameter generation from the published seeds, the key check's refusals, the
// truncation of long digests, signature DER and its largest size. The program runs once per
// exponentiation kernel path (see CMakeLists.txt).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/dsa/dsa.h"
#include "crypto/mem/mem.h"
#include "crypto/test_support/bn_test_util.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;
using test_vectors::from_hex;
using testing::bn_bytes;
using testing::bn_from_bytes;
using testing::bn_from_hex;
using testing::bn_ptr;
using testing::bn_word_value;

// Lets unique_ptr free a DSA key through dsa_key_free, so each test releases its keys on every
// exit path, including a failed ASSERT.
struct dsa_deleter {
    void operator()(DSA* dsa) const { dsa_key_free(dsa); }
};
using dsa_ptr = std::unique_ptr<DSA, dsa_deleter>;
// Does the same for signatures, which are freed through dsa_sig_free.
struct sig_deleter {
    void operator()(DSA_SIG* sig) const { dsa_sig_free(sig); }
};
using sig_ptr = std::unique_ptr<DSA_SIG, sig_deleter>;

// Packs a library and a reason into the single code the error queue reports, so tests can compare
// it directly with err_peek_newest_code or err_peek_oldest_code.
std::uint32_t code(int library, int reason_number) { return err_pack(library, reason_number); }

/** A key from hexadecimal values; empty texts leave the field unset. */
dsa_ptr make_key(const std::string& p, const std::string& q, const std::string& g, const std::string& y = "",
                 const std::string& x = "") {
    // Any field whose text is empty stays null. The key-check rows use this to build keys that
    // lack g or a public value.
    dsa_ptr dsa(dsa_key_new());
    // release hands the parsed value to the DSA key, which then frees it along with the key.
    if (!p.empty()) dsa->p = bn_from_hex(p).release();
    if (!q.empty()) dsa->q = bn_from_hex(q).release();
    if (!g.empty()) dsa->g = bn_from_hex(g).release();
    if (!y.empty()) dsa->pub_key = bn_from_hex(y).release();
    if (!x.empty()) dsa->priv_key = bn_from_hex(x).release();
    return dsa;
}

// Maps the digest names used in the NIST section headers and in the Wycheproof "sha" fields. Any
// other name gives null, and every caller asserts against that.
const EVP_MD* digest_named(const std::string& name) {
    if (name == "SHA-1") return evp_sha1();
    if (name == "SHA-224") return evp_sha224();
    if (name == "SHA-256") return evp_sha256();
    if (name == "SHA-384") return evp_sha384();
    if (name == "SHA-512") return evp_sha512();
    return nullptr;
}

// The output is sized from the digest, so it holds exactly one digest of msg.
bytes hash(const EVP_MD* md, const bytes& msg) {
    bytes out(EVP_MD_size(md));
    evp_digest_oneshot(msg.data(), msg.size(), out.data(), nullptr, md, nullptr);
    return out;
}

/** The digest of a NIST section "[mod = L=2048, N=256, SHA-224]", or SHA-1 for "[mod = 1024]". */
const EVP_MD* section_digest(const test_vectors::record& r) {
    // A record outside any section with a "mod" header gives null, which for_each_signature_record
    // turns into a failed assertion.
    const auto it = r.section.find("mod");
    if (it == r.section.end()) return nullptr;
    // For "L=2048, N=256, SHA-224" the search finds "SHA-" at the start of "SHA-224", and substr
    // passes "SHA-224" to digest_named. "1024" contains no "SHA-", so it maps to SHA-1.
    const std::size_t at = it->second.find("SHA-");
    return at == std::string::npos ? evp_sha1() : digest_named(it->second.substr(at));
}

/** Walks a NIST file, carrying P, Q and G from their own records to the ones that follow. */
template <typename Fn>
void for_each_signature_record(const std::string& file, Fn fn) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    // GTEST_SKIP returns only from this helper. The test is marked skipped, and each later call
    // for the next file skips the same way.
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    // These values persist across records. A record carrying P sets all three, and every following
    // message record is checked under them until the next P.
    std::string p, q, g;
    int seen = 0;
    for (const auto& r : test_vectors::read_records(*dir / "asymmetric/DSA" / file)) {
        if (r.has("P")) {
            p = r.text("P");
            q = r.text("Q");
            g = r.text("G");
        }
        // Records without Msg, such as parameter headers, are not signature cases and are not
        // counted.
        if (!r.has("Msg")) continue;
        SCOPED_TRACE(file + ":" + std::to_string(r.line));
        const EVP_MD* md = section_digest(r);
        ASSERT_NE(md, nullptr);
        fn(r, p, q, g, md);
        seen++;
    }
    // Fails if a file yields no message records, since that would otherwise pass silently.
    EXPECT_GT(seen, 0);
}

TEST(Dsa, SignsWithPublishedNonces) {
    for (const char* file : {"FIPS_186-2/SigGen.txt", "FIPS_186-3/SigGen.txt"}) {
        for_each_signature_record(file, [](const test_vectors::record& r, const std::string& p, const std::string& q,
                                           const std::string& g, const EVP_MD* md) {
            dsa_ptr dsa = make_key(p, q, g, r.text("Y"), r.text("X"));
            const bytes digest = hash(md, r.hex("Msg"));
            bn_ptr k = bn_from_hex(r.text("K"));
            // Pads the published nonce to as many words as q before it is used for signing.
            ASSERT_TRUE(bn_adjust_width(k.get(), static_cast<std::size_t>(dsa->q->width)));
            BN_CTX* ctx = bn_ctx_new();
            // Because the file's own K is the nonce, signing is deterministic, so r and s must
            // equal the file's R and S exactly.
            sig_ptr sig(dsa_sign_with_nonce(digest.data(), digest.size(), dsa.get(), k.get(), ctx));
            BN_CTX_free(ctx);
            ASSERT_NE(sig, nullptr);
            EXPECT_EQ(0, BN_cmp(sig->r, bn_from_hex(r.text("R")).get()));
            EXPECT_EQ(0, BN_cmp(sig->s, bn_from_hex(r.text("S")).get()));
            // The fresh signature must also verify under the record's public key Y.
            EXPECT_EQ(1, dsa_verify_digest(digest.data(), digest.size(), sig.get(), dsa.get()));
        });
    }
}

TEST(Dsa, VerifiesWithPublishedVerdicts) {
    for (const char* file : {"FIPS_186-2/SigVer.rsp", "FIPS_186-3/SigVer.rsp"}) {
        for_each_signature_record(file, [](const test_vectors::record& r, const std::string& p, const std::string& q,
                                           const std::string& g, const EVP_MD* md) {
            dsa_ptr dsa = make_key(p, q, g, r.text("Y"));
            const bytes digest = hash(md, r.hex("Msg"));
            // Builds the signature from the raw R and S with no range check, so out-of-range
            // values reach dsa_verify_digest. This DSA_SIG is not held in a sig_ptr, so its two
            // values are freed by hand below.
            DSA_SIG sig{bn_from_hex(r.text("R")).release(), bn_from_hex(r.text("S")).release()};
            // A Result starting with 'P' expects acceptance; any other first letter expects
            // rejection.
            const int want = r.text("Result")[0] == 'P' ? 1 : 0;
            EXPECT_EQ(want, dsa_verify_digest(digest.data(), digest.size(), &sig, dsa.get()));
            bignum_free(sig.r);
            bignum_free(sig.s);
        });
    }
}

TEST(Dsa, Wycheproof) {
    const auto dir = test_vectors::wycheproof_dir();
    if (!dir) GTEST_SKIP() << "VARNHOLD_SOURCE_DIR is not set";
    for (const char* file : {"dsa_2048_224_sha224_test.json", "dsa_2048_256_sha256_test.json"}) {
        SCOPED_TRACE(file);
        std::ifstream in(*dir / file);
        ASSERT_TRUE(in);
        const auto json = nlohmann::json::parse(in);
        for (const auto& group : json["testGroups"]) {
            const auto& key = group["publicKey"];
            // The JSON fields convert to std::string for make_key. No private value is given, so
            // these keys can only verify.
            dsa_ptr dsa = make_key(key["p"], key["q"], key["g"], key["y"]);
            const EVP_MD* md = digest_named(group["sha"]);
            ASSERT_NE(md, nullptr);
            for (const auto& t : group["tests"]) {
                SCOPED_TRACE(t["tcId"].get<int>());
                const bytes digest = hash(md, from_hex(t["msg"]));
                const bytes der = from_hex(t["sig"]);
                CBS cbs;
                cbs_init_view(&cbs, der.data(), der.size());
                // Counts as accepted only if parsing succeeds, no bytes follow the SEQUENCE and
                // the signature verifies.
                sig_ptr sig(dsa_sig_from_der(&cbs));
                // dsa_sig_from_der leaves anything after the SEQUENCE in cbs, so this length check
                // is what refuses trailing data.
                const bool accepted = sig != nullptr && cbs_remaining_len(&cbs) == 0 &&
                                      dsa_verify_digest(digest.data(), digest.size(), sig.get(), dsa.get()) == 1;
                // "acceptable" marks BER leniency, which strict DER refuses.
                EXPECT_EQ(t["result"] == "valid", accepted) << t["comment"];
                // Clears errors left by a refused case so they cannot affect the next case.
                err_clear_queue();
            }
        }
    }
}

TEST(Dsa, ParametersFromPublishedSeeds) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const auto records = test_vectors::read_records(*dir / "asymmetric/DSA/FIPS_186-2/PQGGen.rsp");
    int checked = 0;
    for (const auto& r : records) {
        // Only the first three records with a Seed are checked; every later record is skipped once
        // checked reaches 3.
        if (!r.has("Seed") || checked == 3) continue;
        SCOPED_TRACE(r.line);
        const bytes seed = r.hex("Seed");
        // 1000 bits is raised to the next multiple of 64: the same 1024-bit result.
        for (const unsigned bits : {1024u, 1000u}) {
            dsa_ptr dsa(dsa_key_new());
            // Starts at -1 so that a generator which never writes the counter fails the comparison
            // with c.
            int counter = -1;
            unsigned long h = 0;
            ASSERT_EQ(1, dsa_generate_parameters(dsa.get(), bits, evp_sha1(), seed.data(), seed.size(), &counter, &h,
                                                 nullptr));
            EXPECT_EQ(0, BN_cmp(dsa->p, bn_from_hex(r.text("P")).get()));
            EXPECT_EQ(0, BN_cmp(dsa->q, bn_from_hex(r.text("Q")).get()));
            EXPECT_EQ(0, BN_cmp(dsa->g, bn_from_hex(r.text("G")).get()));
            // Besides p, q and g, the counter and h the generator reports must match the file's c
            // and H.
            EXPECT_EQ(static_cast<int>(r.number("c")), counter);
            EXPECT_EQ(r.number("H"), h);
        }
        checked++;
    }
    EXPECT_EQ(3, checked);

    // A 19-byte seed must be refused without any error code being pushed, as the next check
    // confirms.
    const bytes short_seed(19, 0x5a);
    dsa_ptr dsa(dsa_key_new());
    err_clear_queue();
    EXPECT_EQ(0, dsa_generate_parameters(dsa.get(), 1024, evp_sha1(), short_seed.data(), short_seed.size(), nullptr,
                                         nullptr, nullptr));
    EXPECT_EQ(0u, err_peek_newest_code());
    // A request for 10001 bits is refused with INVALID_PARAMETERS.
    EXPECT_EQ(0, dsa_generate_parameters(dsa.get(), 10001, evp_sha1(), nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(code(lib::DSA, dsa_reason::INVALID_PARAMETERS), err_peek_newest_code());
}

// Random parameters (small, SHA-256 for a 256-bit q), then keys, signatures and verification.
TEST(Dsa, GeneratedParametersAndKeysSign) {
    dsa_ptr params(dsa_key_new());
    int reports = 0;
    // The callback counts its calls in the int passed as its argument and returns 1 to let
    // generation go on.
    bn_progress_cb cb{};
    bn_progress_cb_set(
        &cb, [](int, int, bn_progress_cb* self) { return ++*static_cast<int*>(bn_progress_cb_arg(self)), 1; },
        &reports);
    // No seed is given, so the result is checked only for its properties, not for set values.
    ASSERT_EQ(1, dsa_generate_parameters(params.get(), 512, evp_sha256(), nullptr, 0, nullptr, nullptr, &cb));
    EXPECT_GT(reports, 0);
    EXPECT_EQ(512u, BN_num_bits(params->p));
    // With SHA-256, q has 256 bits even though p has only 512.
    EXPECT_EQ(256u, BN_num_bits(params->q));
    ASSERT_EQ(1, dsa_validate_components(params.get()));

    dsa_ptr key(dsa_key_new());
    // bn_dup gives the key its own copies, so freeing params and key separately never frees a
    // value twice.
    key->p = bn_dup(params->p);
    key->q = bn_dup(params->q);
    key->g = bn_dup(params->g);
    ASSERT_EQ(1, dsa_generate_key(key.get()));
    EXPECT_LT(BN_cmp(key->priv_key, key->q), 0);
    const bytes digest = hash(evp_sha256(), {1, 2, 3});
    for (int i = 0; i < 4; i++) {
        sig_ptr sig(dsa_sign_digest(digest.data(), digest.size(), key.get()));
        ASSERT_NE(sig, nullptr);
        EXPECT_EQ(1, dsa_verify_digest(digest.data(), digest.size(), sig.get(), key.get()));
        bytes other = digest;
        // Flipping a single bit of the digest must make the same signature fail.
        other[5] ^= 1;
        EXPECT_EQ(0, dsa_verify_digest(other.data(), other.size(), sig.get(), key.get()));
    }
    // A progress callback that says stop ends generation.
    bn_progress_cb_set(
        &cb, [](int, int, bn_progress_cb*) { return 0; }, nullptr);
    dsa_ptr stopped(dsa_key_new());
    EXPECT_EQ(0, dsa_generate_parameters(stopped.get(), 512, evp_sha256(), nullptr, 0, nullptr, nullptr, &cb));
    // A stopped generation leaves p unset rather than partly built.
    EXPECT_EQ(nullptr, stopped->p);
}

// The first SigGen key with a q of the given size, for the tests below.
struct fixture_key {
    std::string p, q, g, x, y;
};

// Callers check that the vectors directory exists before calling, because this dereferences it
// without checking.
fixture_key first_key_of(int q_bits) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    std::string p, q, g;
    for (const auto& r : test_vectors::read_records(*dir / "asymmetric/DSA/FIPS_186-3/SigGen.txt")) {
        if (r.has("P")) {
            p = r.text("P");
            q = r.text("Q");
            g = r.text("G");
        }
        // The hex length of Q times four gives its bit size, e.g. 64 digits for 256 bits. The
        // first record carrying X under such a Q supplies the private and public values.
        if (r.has("X") && q.size() * 4 == static_cast<std::size_t>(q_bits)) return {p, q, g, r.text("X"), r.text("Y")};
    }
    // With no match, the fixture is empty and make_key leaves every field unset.
    return {};
}

TEST(Dsa, LongDigestsAreCutToQ) {
    if (!test_vectors::cryptography_vectors_dir()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const fixture_key k = first_key_of(256);
    dsa_ptr dsa = make_key(k.p, k.q, k.g, k.y, k.x);
    // At 64 bytes, the digest is twice the 32 bytes of a 256-bit q.
    bytes digest(64);
    // The bytes run 0xc0, 0xc1 and so on up to 0xff, so every position holds a distinct, nonzero
    // value.
    for (std::size_t i = 0; i < digest.size(); i++) digest[i] = static_cast<std::uint8_t>(0xc0 + i);
    sig_ptr sig(dsa_sign_digest(digest.data(), digest.size(), dsa.get()));
    ASSERT_NE(sig, nullptr);
    // Only the first 32 bytes count, for signing and verification alike.
    EXPECT_EQ(1, dsa_verify_digest(digest.data(), 32, sig.get(), dsa.get()));
    bytes tail_changed = digest;
    // Byte 40 lies beyond the first 32, so the change is ignored and the signature still verifies.
    tail_changed[40] ^= 0xff;
    EXPECT_EQ(1, dsa_verify_digest(tail_changed.data(), tail_changed.size(), sig.get(), dsa.get()));
    bytes head_changed = digest;
    // Byte 31 is the last byte kept, so flipping its low bit changes the value that is signed, and
    // verification fails.
    head_changed[31] ^= 0x01;
    EXPECT_EQ(0, dsa_verify_digest(head_changed.data(), head_changed.size(), sig.get(), dsa.get()));
}

// A fresh key's cached contexts are created by whichever thread comes first; every thread signs
// and verifies with them at once.
TEST(Dsa, SignsAndVerifiesOnSeveralThreads) {
    if (!test_vectors::cryptography_vectors_dir()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const fixture_key k = first_key_of(256);
    dsa_ptr dsa = make_key(k.p, k.q, k.g, k.y, k.x);
    // The flag is atomic so several threads can clear it at once without a data race.
    std::atomic<bool> all_verified{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            // Each thread signs a digest whose bytes all equal its index, so the threads share the
            // key but not the message.
            const bytes digest(32, static_cast<std::uint8_t>(t));
            for (int i = 0; i < 3; i++) {
                sig_ptr sig(dsa_sign_digest(digest.data(), digest.size(), dsa.get()));
                if (sig == nullptr || dsa_verify_digest(digest.data(), digest.size(), sig.get(), dsa.get()) != 1) {
                    all_verified = false;
                }
            }
        });
    }
    // All threads are joined before the flag is read and before dsa is freed, since each thread
    // captures dsa by reference.
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(all_verified.load());
}

TEST(Dsa, OutOfRangeSignaturesAreInvalidWithoutRecord) {
    if (!test_vectors::cryptography_vectors_dir()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    // Uses a key with a 224-bit q, which matches the 28-byte digest below.
    const fixture_key k = first_key_of(224);
    dsa_ptr dsa = make_key(k.p, k.q, k.g, k.y);
    const bytes digest(28, 0x11);
    bn_ptr q_plus_1(bn_dup(dsa->q));
    bn_add_word(q_plus_1.get(), 1);
    bn_ptr minus_one = bn_word_value(1);
    // Setting the sign flag makes the value -1.
    bn_set_sign(minus_one.get(), 1);
    const struct {
        const char* name;
        const bignum* r;
        const bignum* s;
    } rows[] = {
        {"s zero", bn_word_value(5).release(), bn_word_value(0).release()},
        {"r zero", bn_word_value(0).release(), bn_word_value(5).release()},
        {"s = q", bn_word_value(5).release(), bn_dup(dsa->q)},
        {"r = q + 1", bn_dup(q_plus_1.get()), bn_word_value(5).release()},
        {"r negative", bn_dup(minus_one.get()), bn_word_value(5).release()},
    };
    for (const auto& row : rows) {
        // const_cast is needed only to fit DSA_SIG's fields. The values released into the table
        // are freed at the end of each iteration, once per row.
        DSA_SIG sig{const_cast<bignum*>(row.r), const_cast<bignum*>(row.s)};
        int valid = -1;
        err_clear_queue();
        // An out-of-range r or s is an ordinary outcome: the check returns 1 because it ran, sets
        // valid to 0 and pushes no error.
        EXPECT_EQ(1, dsa_check_signature(&valid, digest.data(), digest.size(), &sig, dsa.get())) << row.name;
        EXPECT_EQ(0, valid) << row.name;
        EXPECT_EQ(0u, err_peek_newest_code()) << row.name;
        bignum_free(sig.r);
        bignum_free(sig.s);
    }
}

TEST(Dsa, KeyCheckRefusals) {
    if (!test_vectors::cryptography_vectors_dir()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const fixture_key k = first_key_of(224);
    bn_ptr p = bn_from_hex(k.p);
    // Hexadecimal texts of the changed values.
    auto hex = [](const bignum* bn) { return test_vectors::to_hex(bn_bytes(bn)); };
    bn_ptr even(bn_dup(p.get()));
    // Subtracting one from the odd modulus gives an even p.
    bn_sub_word(even.get(), 1);
    bn_ptr q_192(bn_new());
    // 2^191 + 1 has exactly 192 bits, a q size the check refuses.
    bn_set_one_bit(q_192.get(), 191);
    bn_add_word(q_192.get(), 1);
    bn_ptr big_p(bn_new());
    // 2^10000 + 1 has 10001 bits, one more than p may have before the check reports
    // MODULUS_TOO_LARGE.
    bn_set_one_bit(big_p.get(), 10000);
    bn_add_word(big_p.get(), 1);
    const struct {
        const char* name;
        fixture_key key;
        int reason;
    } rows[] = {
        {"no g", {k.p, k.q, "", "", ""}, dsa_reason::MISSING_PARAMETERS},
        {"even p", {hex(even.get()), k.q, k.g, "", ""}, dsa_reason::INVALID_PARAMETERS},
        {"q above p", {k.q, k.p, k.g, "", ""}, dsa_reason::INVALID_PARAMETERS},
        {"g = p", {k.p, k.q, k.p, "", ""}, dsa_reason::INVALID_PARAMETERS},
        {"q of 192 bits", {k.p, hex(q_192.get()), k.g, "", ""}, dsa_reason::BAD_Q_VALUE},
        {"p of 10001 bits", {hex(big_p.get()), k.q, k.g, "", ""}, dsa_reason::MODULUS_TOO_LARGE},
        {"private value q", {k.p, k.q, k.g, k.q, ""}, dsa_reason::INVALID_PARAMETERS},
        {"private value 0", {k.p, k.q, k.g, "0", ""}, dsa_reason::INVALID_PARAMETERS},
        {"public value p", {k.p, k.q, k.g, "", k.p}, dsa_reason::INVALID_PARAMETERS},
        {"public value 0", {k.p, k.q, k.g, "", "0"}, dsa_reason::INVALID_PARAMETERS},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // fixture_key lists x before y, while make_key takes y before x, so the fields are passed
        // by name.
        dsa_ptr dsa = make_key(row.key.p, row.key.q, row.key.g, row.key.y, row.key.x);
        err_clear_queue();
        // The queue is cleared just before, so the code read here is the one this check pushed.
        EXPECT_EQ(0, dsa_validate_components(dsa.get()));
        EXPECT_EQ(code(lib::DSA, row.reason), err_peek_newest_code());
        // Every operation runs the check first.
        const bytes digest(28, 1);
        // Signing and key generation must also fail on each of these keys.
        EXPECT_EQ(nullptr, sig_ptr(dsa_sign_digest(digest.data(), digest.size(), dsa.get())));
        EXPECT_EQ(0, dsa_generate_key(dsa.get()));
    }
    dsa_ptr good = make_key(k.p, k.q, k.g, k.y, k.x);
    // The unchanged key passes, so each refusal above comes from the single value that row
    // changes.
    EXPECT_EQ(1, dsa_validate_components(good.get()));
}

TEST(Dsa, SignatureDer) {
    struct row {
        int q_bits;
        std::size_t max;
    };
    // Worked sizes: for a 160-bit q, each integer takes up to 20 bytes plus a leading zero, plus a
    // 2-byte header, which is 23. Two integers give 46, and the SEQUENCE header makes 48. The same
    // steps give 64 for 224 bits and 72 for 256 bits.
    for (const row& r : {row{160, 48}, row{224, 64}, row{256, 72}}) {
        DSA dsa{};
        bn_ptr q(bn_new());
        // Only q's top bit is set, so BN_num_bits of q is exactly q_bits.
        bn_set_one_bit(q.get(), r.q_bits - 1);
        dsa.q = q.get();
        EXPECT_EQ(r.max, dsa_max_der_signature_len(&dsa)) << r.q_bits;
    }
    DSA no_q{};
    // A zero-initialised DSA has no q, and its maximum size is 0.
    EXPECT_EQ(0u, dsa_max_der_signature_len(&no_q));

    // r with its top bit set takes a leading zero.
    DSA_SIG sig{bn_from_hex("80").release(), bn_from_hex("7f").release()};
    CBB cbb;
    cbb_init_growable(&cbb, 16);
    ASSERT_EQ(1, dsa_sig_to_der(&cbb, &sig));
    // Reads as 30 07, a SEQUENCE of 7 bytes; then 02 02 00 80, r with its leading zero; then 02 01
    // 7f, s.
    EXPECT_EQ(test_vectors::to_hex(bytes(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb))), "30070202008002017f");
    CBB_cleanup(&cbb);
    bignum_free(sig.r);
    bignum_free(sig.s);

    // A missing value writes nothing.
    DSA_SIG half{bn_from_hex("80").release(), nullptr};
    DSA no_g{};
    // no_g borrows half.r for both p and q and is never freed itself; half.r is freed once below.
    no_g.p = half.r;
    no_g.q = half.r;
    for (const bool params : {false, true}) {
        cbb_init_growable(&cbb, 16);
        err_clear_queue();
        EXPECT_EQ(0, params ? dsa_params_to_der(&cbb, &no_g) : dsa_sig_to_der(&cbb, &half));
        // marshal_sequence pushes NULL_ARGUMENT and then ENCODE_ERROR, so the oldest and newest
        // codes in the queue tell the two apart.
        EXPECT_EQ(code(lib::DSA, reason::NULL_ARGUMENT), err_peek_oldest_code());
        EXPECT_EQ(code(lib::DSA, dsa_reason::ENCODE_ERROR), err_peek_newest_code());
        CBB_cleanup(&cbb);
    }
    bignum_free(half.r);

    for (const char* hex : {
             "3007020200800201ff",     // s negative
             "3006020180020117",       // r negative: its leading zero is missing
             "30080202008002017f",     // the SEQUENCE claims a byte more than there is
             "30080202008002017f00",   // a stray byte after s
             "300802030000800201 7f",  // r with a needless leading zero
             "3005020200800201",       // s cut short
         }) {
        // The spaces in a row are only for reading and are erased before hex decoding.
        std::string clean(hex);
        std::erase(clean, ' ');
        const bytes der = from_hex(clean);
        CBS cbs;
        cbs_init_view(&cbs, der.data(), der.size());
        err_clear_queue();
        EXPECT_EQ(nullptr, sig_ptr(dsa_sig_from_der(&cbs))) << hex;
        // Every refusal comes from parse_sequence failing, which dsa_sig_from_der reports as
        // DECODE_ERROR.
        EXPECT_EQ(code(lib::DSA, dsa_reason::DECODE_ERROR), err_peek_newest_code()) << hex;
    }
}

}  // namespace
}  // namespace qel::lc
