// Diffie-Hellman: the published shared values (RFC 5114 groups with their subgroup order, and
// groups without one), OpenSSL 3 on the RFC 7919 groups in both directions, the refusals of bad
// parameters and peer values, the private-value ranges, padding, safe-prime generation and the
// DHParameter encoding.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/bytestring/bytestring.h"
#include "crypto/err/err.h"
#include "crypto/fipsmodule/dh/dh.h"
#include "crypto/mem/mem.h"
#include "crypto/test_support/bn_test_util.h"
#include "crypto/test_support/ffdh_oracle.h"
#include "crypto/test_support/test_vectors.h"

namespace qel::lc {
namespace {

using test_vectors::bytes;
using testing::bn_bytes;
using testing::bn_from_bytes;
using testing::bn_from_decimal;
using testing::bn_from_hex;
using testing::bn_ptr;
using testing::bn_word_value;

// Lets dh_ptr drop its reference through dh_free.
struct dh_deleter {
    void operator()(DH* dh) const { dh_free(dh); }
};
using dh_ptr = std::unique_ptr<DH, dh_deleter>;

// The key receives copies, so the caller keeps its own bignums; a null q gives a group without a
// known subgroup order.
dh_ptr make_dh(const bignum* p, const bignum* g, const bignum* q) {
    dh_ptr dh(dh_new());
    EXPECT_EQ(1, dh_set0_pqg(dh.get(), bn_dup(p), q != nullptr ? bn_dup(q) : nullptr, bn_dup(g)));
    return dh;
}

// Because priv_key is already set, dh_generate_key keeps it and computes only the matching public
// value.
void set_private(DH* dh, const bignum* x) {
    dh->priv_key = bn_dup(x);
    ASSERT_EQ(1, dh_generate_key(dh));
}

// Packs a library and reason in the form the error queue reports, for comparison with
// err_peek_newest_code and err_peek_oldest_code.
std::uint32_t code(int library, int reason_number) { return err_pack(library, reason_number); }

// Sizes the buffer at dh_size and trims it to the returned length; a refused derivation yields an
// empty result.
bytes padded_secret(DH* dh, const bignum* peer) {
    bytes out(static_cast<std::size_t>(dh_size(dh)));
    const int n = dh_compute_key_padded(out.data(), peer, dh);
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bytes unpadded_secret(DH* dh, const bignum* peer) {
    bytes out(static_cast<std::size_t>(dh_size(dh)));
    const int n = dh_compute_key(out.data(), peer, dh);
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Each record supplies p, g, a private value X, the peer's public value Y and the expected shared
// value K.
TEST(DiffieHellman, PublishedSharedValuesWithoutSubgroup) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const auto records = test_vectors::read_records(*dir / "asymmetric/DH/vec.txt");
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
        SCOPED_TRACE(r.line);
        const bn_ptr p = bn_from_decimal(r.text("P"));
        const bn_ptr g = bn_from_decimal(r.text("G"));
        const bn_ptr x = bn_from_decimal(r.text("X"));
        const bn_ptr y = bn_from_decimal(r.text("Y"));
        dh_ptr dh = make_dh(p.get(), g.get(), nullptr);
        set_private(dh.get(), x.get());
        // K is the value itself; the unpadded form drops the leading zeros the padded one keeps.
        const bytes want = r.hex("K");
        const bytes padded = padded_secret(dh.get(), y.get());
        ASSERT_EQ(padded.size(), static_cast<std::size_t>(dh_size(dh.get())));
        // Compares the values as numbers, so the test holds whatever leading zeros the file's K
        // carries.
        EXPECT_EQ(bn_bytes(bn_from_bytes(padded).get()), bn_bytes(bn_from_bytes(want).get()));
        EXPECT_EQ(unpadded_secret(dh.get(), y.get()), bn_bytes(bn_from_bytes(want).get()));
    }
}

TEST(DiffieHellman, PublishedSharedValuesWithSubgroup) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const auto records = test_vectors::read_records(*dir / "asymmetric/DH/RFC5114.txt");
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
        SCOPED_TRACE(r.line);
        const bn_ptr p = bn_from_hex(r.text("P"));
        const bn_ptr q = bn_from_hex(r.text("Q"));
        const bn_ptr g = bn_from_hex(r.text("G"));
        // Both sides: each private value with the other's public value gives Z.
        for (const auto& [priv, peer, own_pub] :
             {std::tuple{"XstatCAVS", "YstatIUT", "YstatCAVS"}, std::tuple{"XstatIUT", "YstatCAVS", "YstatIUT"}}) {
            dh_ptr dh = make_dh(p.get(), g.get(), q.get());
            set_private(dh.get(), bn_from_hex(r.text(priv)).get());
            // Checks the public value derived from the given private value, not only the shared
            // value.
            EXPECT_EQ(0, BN_cmp(dh_get0_pub_key(dh.get()), bn_from_hex(r.text(own_pub)).get())) << priv;
            EXPECT_EQ(padded_secret(dh.get(), bn_from_hex(r.text(peer)).get()), r.hex("Z")) << priv;
        }
    }
}

// Random keys on the RFC 7919 groups, ours against OpenSSL's, each side deriving with the other's
// public value; our keys also carry q, so the subgroup check runs on OpenSSL's public values.
TEST(DiffieHellman, AgreesWithOpenSslOnNamedGroups) {
    for (const char* group : {"ffdhe2048", "ffdhe3072", "ffdhe4096"}) {
        SCOPED_TRACE(group);
        for (int round = 0; round < 2; round++) {
            const auto theirs = oracle::ffdh_generate(group);
            ASSERT_TRUE(theirs.has_value());
            const bn_ptr p = bn_from_bytes(theirs->p);
            dh_ptr ours = make_dh(p.get(), bn_from_bytes(theirs->g).get(), bn_from_bytes(theirs->q).get());
            ASSERT_EQ(1, dh_generate_key(ours.get()));
            // With q present, the private value must be drawn below q.
            EXPECT_LT(BN_cmp(dh_get0_priv_key(ours.get()), dh_get0_q(ours.get())), 0);

            const bytes mine = padded_secret(ours.get(), bn_from_bytes(theirs->pub).get());
            // The reference side derives with our public value, so matching outputs confirm the
            // exchange in both directions.
            const auto reference = oracle::ffdh_derive(group, *theirs, bn_bytes(dh_get0_pub_key(ours.get())));
            ASSERT_TRUE(reference.has_value());
            EXPECT_EQ(mine, *reference);
            EXPECT_EQ(mine.size(), static_cast<std::size_t>(dh_size(ours.get())));
        }
    }
}

TEST(DiffieHellman, PeerValuesOutsideTheGroupAreRefused) {
    const auto theirs = oracle::ffdh_generate("ffdhe2048");
    ASSERT_TRUE(theirs.has_value());
    const bn_ptr p = bn_from_bytes(theirs->p);
    const bn_ptr q = bn_from_bytes(theirs->q);
    const bn_ptr g = bn_from_bytes(theirs->g);
    // Returns a fresh copy of p + delta; a negative delta subtracts.
    auto p_plus = [&](long delta) {
        bn_ptr v(bn_dup(p.get()));
        if (delta >= 0) {
            bn_add_word(v.get(), static_cast<bn_word>(delta));
        } else {
            bn_sub_word(v.get(), static_cast<bn_word>(-delta));
        }
        return v;
    };
    bn_ptr minus_two = bn_word_value(2);
    bn_set_sign(minus_two.get(), 1);
    struct refusal {
        const char* name;
        bn_ptr value;
        int flags;
        bool with_q_only;  // accepted when q is unknown
    };
    std::vector<refusal> cases;
    cases.push_back({"zero", bn_word_value(0), dh_check::PUB_KEY_TOO_SMALL, false});
    cases.push_back({"one", bn_word_value(1), dh_check::PUB_KEY_TOO_SMALL, false});
    cases.push_back({"negative", std::move(minus_two), dh_check::PUB_KEY_TOO_SMALL, false});
    cases.push_back({"p - 1", p_plus(-1), dh_check::PUB_KEY_TOO_LARGE, false});
    cases.push_back({"p", p_plus(0), dh_check::PUB_KEY_TOO_LARGE, false});
    cases.push_back({"p + 2", p_plus(2), dh_check::PUB_KEY_TOO_LARGE, false});
    // p = 2q + 1 with p = 3 mod 4: -2 is a non-residue, so p - 2 lies outside the subgroup of order q.
    cases.push_back({"p - 2", p_plus(-2), dh_check::PUB_KEY_INVALID, true});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool with_q : {true, false}) {
            dh_ptr dh = make_dh(p.get(), g.get(), with_q ? q.get() : nullptr);
            ASSERT_EQ(1, dh_generate_key(dh.get()));
            // Every case is refused when q is known. Without q, only the range cases are refused,
            // because p - 2 lies in range and only the subgroup test catches it.
            const bool refused = with_q || !c.with_q_only;
            int flags = -1;
            // The check itself succeeds in every case; a refusal shows only in the flags.
            ASSERT_EQ(1, dh_check_pub_key(dh.get(), c.value.get(), &flags));
            EXPECT_EQ(refused ? c.flags : 0, flags) << "with q: " << with_q;
            // Clearing first makes the newest queued code the one from this derivation.
            err_clear_queue();
            std::vector<std::uint8_t> out(static_cast<std::size_t>(dh_size(dh.get())));
            const int result = dh_compute_key(out.data(), c.value.get(), dh.get());
            if (refused) {
                EXPECT_EQ(-1, result);
                EXPECT_EQ(code(lib::DH, dh_reason::INVALID_PUBKEY), err_peek_newest_code());
            } else {
                EXPECT_GT(result, 0);
            }
        }
    }
}

// Each row breaks exactly one rule of dh_check_params_fast.
TEST(DiffieHellman, UnusableParametersAreRefused) {
    const bn_ptr p = bn_from_bytes(oracle::ffdh_generate("ffdhe2048")->p);
    bn_ptr big(bn_new());
    // 2^10000 + 1 is odd, so only its size breaks the rule.
    ASSERT_TRUE(bn_set_one_bit(big.get(), 10000));  // 10001 bits
    ASSERT_TRUE(bn_add_word(big.get(), 1));
    bn_ptr negative(bn_dup(p.get()));
    bn_set_sign(negative.get(), 1);
    bn_ptr p_plus_2(bn_dup(p.get()));
    bn_add_word(p_plus_2.get(), 2);
    struct row {
        const char* name;
        const bignum* p;
        const bignum* g;
        const bignum* q;
    };
    const bn_ptr two = bn_word_value(2);
    const bn_ptr zero = bn_word_value(0);
    // 2^20 is even but otherwise acceptable next to g = 2.
    const bn_ptr even = bn_word_value(1u << 20);
    bn_ptr minus_g = bn_word_value(2);
    bn_set_sign(minus_g.get(), 1);
    const row rows[] = {
        {"even p", even.get(), two.get(), nullptr},         {"negative p", negative.get(), two.get(), nullptr},
        {"p of 10001 bits", big.get(), two.get(), nullptr}, {"q above p", p.get(), two.get(), p_plus_2.get()},
        {"g zero", p.get(), zero.get(), nullptr},           {"g negative", p.get(), minus_g.get(), nullptr},
        {"g equal to p", p.get(), p.get(), nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        dh_ptr dh = make_dh(r.p, r.g, r.q);
        err_clear_queue();
        // The check, key generation and the public-value check must all refuse the same
        // parameters.
        EXPECT_EQ(0, dh_check_params_fast(dh.get()));
        EXPECT_EQ(code(lib::DH, dh_reason::INVALID_PARAMETERS), err_peek_newest_code());
        EXPECT_EQ(0, dh_generate_key(dh.get()));
        int flags = 0;
        EXPECT_EQ(0, dh_check_pub_key(dh.get(), two.get(), &flags));
    }
}

// q256 is a random 256-bit value, and only the range of the drawn private values is tested. The
// eight rounds repeat the draws because they are random.
TEST(DiffieHellman, PrivateValueRanges) {
    const auto group = oracle::ffdh_generate("ffdhe2048");
    const bn_ptr p = bn_from_bytes(group->p);
    const bn_ptr g = bn_from_bytes(group->g);
    bn_ptr q256(bn_new());
    ASSERT_TRUE(bn_rand_bits(q256.get(), 256, 0, 1));
    bn_ptr half(bn_new());
    // half = p >> 1, the default bound when there is no q.
    ASSERT_TRUE(bn_shift_right_one(half.get(), p.get()));
    for (int i = 0; i < 8; i++) {
        dh_ptr with_q = make_dh(p.get(), g.get(), q256.get());
        ASSERT_EQ(1, dh_generate_key(with_q.get()));
        EXPECT_LT(BN_cmp(dh_get0_priv_key(with_q.get()), q256.get()), 0);

        dh_ptr plain = make_dh(p.get(), g.get(), nullptr);
        ASSERT_EQ(1, dh_generate_key(plain.get()));
        EXPECT_LT(BN_cmp(dh_get0_priv_key(plain.get()), half.get()), 0);
        EXPECT_FALSE(BN_is_zero(dh_get0_priv_key(plain.get())));

        dh_ptr short_value = make_dh(p.get(), g.get(), nullptr);
        short_value->priv_length = 160;
        ASSERT_EQ(1, dh_generate_key(short_value.get()));
        // 160 is below p_bits - 1 = 2047, so the bound is 2^160.
        EXPECT_LE(BN_num_bits(dh_get0_priv_key(short_value.get())), 160u);

        // A length beyond p's bits falls back to p / 2 rather than a value above p.
        dh_ptr long_value = make_dh(p.get(), g.get(), nullptr);
        long_value->priv_length = 0xffffffffU;
        ASSERT_EQ(1, dh_generate_key(long_value.get()));
        EXPECT_LT(BN_cmp(dh_get0_priv_key(long_value.get()), half.get()), 0);
    }
}

TEST(DiffieHellman, PaddingKeepsLeadingZeros) {
    const auto group = oracle::ffdh_generate("ffdhe2048");
    const bn_ptr p = bn_from_bytes(group->p);
    dh_ptr dh = make_dh(p.get(), bn_from_bytes(group->g).get(), nullptr);
    // With x = 1 the secret is the peer value itself: a small peer value gives leading zeros.
    set_private(dh.get(), bn_word_value(1).get());
    const bn_ptr peer = bn_word_value(0x0102);
    const bytes padded = padded_secret(dh.get(), peer.get());
    // A 2048-bit p gives 256 bytes: 254 zeros, then 01 02.
    ASSERT_EQ(padded.size(), 256u);
    EXPECT_EQ(padded[0], 0);
    EXPECT_EQ(padded[254], 0x01);
    EXPECT_EQ(padded[255], 0x02);
    EXPECT_EQ(unpadded_secret(dh.get(), peer.get()), (bytes{0x01, 0x02}));
    // No private value at all.
    dh_ptr empty = make_dh(p.get(), bn_from_bytes(group->g).get(), nullptr);
    err_clear_queue();
    std::vector<std::uint8_t> out(256);
    // A key without a private value fails with -1 and NO_PRIVATE_VALUE.
    EXPECT_EQ(-1, dh_compute_key(out.data(), peer.get(), empty.get()));
    EXPECT_EQ(code(lib::DH, dh_reason::NO_PRIVATE_VALUE), err_peek_newest_code());
}

TEST(DiffieHellman, SetParametersNeedsPAndG) {
    dh_ptr dh(dh_new());
    bignum* p = bn_word_value(23).release();
    bignum* q = bn_word_value(11).release();
    // g is missing, so the call refuses and takes neither p nor q.
    EXPECT_EQ(0, dh_set0_pqg(dh.get(), p, q, nullptr));
    EXPECT_EQ(nullptr, dh_get0_p(dh.get()));
    EXPECT_EQ(nullptr, dh_get0_q(dh.get()));
    // Nothing was taken: the caller still owns both.
    EXPECT_EQ(1, dh_set0_pqg(dh.get(), p, q, bn_word_value(2).release()));
    // Later calls may give only what changes.
    EXPECT_EQ(1, dh_set0_pqg(dh.get(), nullptr, nullptr, bn_word_value(5).release()));
    // Only g changed; p is still 23.
    EXPECT_TRUE(bn_equals_word(dh_get0_g(dh.get()), 5));
    EXPECT_TRUE(bn_equals_word(dh_get0_p(dh.get()), 23));
}

// Each row repeats the add and rem chosen in dh_generate_parameters; generator 3 falls back to 2
// and 1, which only means an odd p.
TEST(DiffieHellman, SafePrimeGeneration) {
    struct row {
        int generator;
        bn_word add, rem;
    };
    for (const row& r : {row{2, 24, 11}, row{5, 10, 3}, row{3, 2, 1}}) {
        dh_ptr dh(dh_new());
        // 96 bits keeps the safe-prime search short.
        ASSERT_EQ(1, dh_generate_parameters(dh.get(), 96, r.generator, nullptr)) << r.generator;
        EXPECT_EQ(96u, dh_bits(dh.get()));
        bn_ptr m(bn_new());
        BN_CTX* ctx = bn_ctx_new();
        ASSERT_TRUE(bn_div(nullptr, m.get(), dh_get0_p(dh.get()), bn_word_value(r.add).get(), ctx));
        EXPECT_TRUE(bn_equals_word(m.get(), r.rem)) << r.generator;
        // Safe: (p - 1) / 2 is prime too.
        bn_ptr half(bn_new());
        bn_shift_right_one(half.get(), dh_get0_p(dh.get()));
        EXPECT_EQ(1, bn_is_probable_prime(half.get(), 30, ctx, 1, nullptr));
        BN_CTX_free(ctx);
        EXPECT_TRUE(bn_equals_word(dh_get0_g(dh.get()), static_cast<bn_word>(r.generator)));
        // The generated parameters work for an exchange.
        ASSERT_EQ(1, dh_generate_key(dh.get()));
    }
    struct refusal {
        int bits, generator, reason;
    };
    // 0 and 10001 bits are refused before any allocation. Generator 1 pushes BAD_GENERATOR and
    // then PASSED_ON_BN, so the newest code is PASSED_ON_BN.
    for (const refusal& r :
         {refusal{0, 2, dh_reason::MODULUS_TOO_LARGE}, refusal{10001, 2, dh_reason::MODULUS_TOO_LARGE},
          refusal{96, 1, dh_reason::PASSED_ON_BN}}) {
        dh_ptr dh(dh_new());
        err_clear_queue();
        EXPECT_EQ(0, dh_generate_parameters(dh.get(), r.bits, r.generator, nullptr));
        EXPECT_EQ(code(lib::DH, r.reason), err_peek_newest_code()) << r.bits << " " << r.generator;
    }
    dh_ptr dh(dh_new());
    err_clear_queue();
    dh_generate_parameters(dh.get(), 96, 1, nullptr);
    // The oldest code from the same call is BAD_GENERATOR.
    EXPECT_EQ(code(lib::DH, dh_reason::BAD_GENERATOR), err_peek_oldest_code());
}

// ---------------------------------------------------------------------------------------------
// DHParameter

bytes encode_params(const DH* dh) {
    // Starts a growable buffer of 64 bytes; on failure the buffer is cleaned up and the result is
    // empty.
    CBB cbb;
    cbb_init_growable(&cbb, 64);
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    if (!dh_params_to_der(&cbb, dh) || !cbb_finish_buffer(&cbb, &data, &len)) {
        CBB_cleanup(&cbb);
        return {};
    }
    bytes out(data, data + len);
    OPENSSL_free(data);
    return out;
}

// left reports the input bytes remaining after parsing, so a caller can confirm the whole encoding
// was read.
dh_ptr parse_params(const bytes& der, std::size_t* left = nullptr) {
    CBS cbs;
    cbs_init_view(&cbs, der.data(), der.size());
    dh_ptr dh(dh_params_from_der(&cbs));
    if (left != nullptr) *left = cbs_remaining_len(&cbs);
    return dh;
}

TEST(DhParameter, PublishedFilesRoundTrip) {
    const auto dir = test_vectors::cryptography_vectors_dir();
    if (!dir) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    for (const char* name : {"dhp.der", "dhp_rfc5114_2.der"}) {
        SCOPED_TRACE(name);
        std::ifstream in(*dir / "asymmetric/DH" / name, std::ios::binary);
        const bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(der.empty());
        // Starts at 1 so that a reading of 0 proves the parser consumed every byte.
        std::size_t left = 1;
        dh_ptr dh = parse_params(der, &left);
        if (std::string(name) == "dhp.der") {
            ASSERT_NE(dh, nullptr);
            EXPECT_EQ(0u, left);
            // Re-encoding must reproduce the file byte for byte, so the writer emits the same
            // strict DER the reader accepts.
            EXPECT_EQ(encode_params(dh.get()), der);
            EXPECT_EQ(1024u, dh_bits(dh.get()));
        } else {
            // The X9.42 form carries q as its third INTEGER, which DHParameter reads as the
            // private-value length: far above 2^32 - 1, so it is refused.
            EXPECT_EQ(dh, nullptr);
        }
    }
}

TEST(DhParameter, PrivateValueLength) {
    const auto group = oracle::ffdh_generate("ffdhe2048");
    const bn_ptr p = bn_from_bytes(group->p);
    // Builds DHParameter with p and g = 2, adding a third INTEGER only when with_length is set.
    // This feeds in lengths the writer would never emit, such as 0.
    auto encode = [&](std::uint64_t length, bool with_length) {
        CBB cbb, seq;
        cbb_init_growable(&cbb, 300);
        cbb_add_child(&cbb, &seq, CBS_ASN1_SEQUENCE);
        bn_marshal_der_unsigned(&seq, p.get());
        cbb_add_der_integer_u64(&seq, 2);
        if (with_length) cbb_add_der_integer_u64(&seq, length);
        std::uint8_t* data = nullptr;
        std::size_t len = 0;
        cbb_finish_buffer(&cbb, &data, &len);
        bytes out(data, data + len);
        OPENSSL_free(data);
        return out;
    };
    const bytes with_224 = encode(224, true);
    dh_ptr dh = parse_params(with_224);
    ASSERT_NE(dh, nullptr);
    EXPECT_EQ(224u, dh->priv_length);
    // 224 is nonzero, so it survives the round trip.
    EXPECT_EQ(encode_params(dh.get()), with_224);
    // 0 is accepted and not written back.
    dh = parse_params(encode(0, true));
    ASSERT_NE(dh, nullptr);
    EXPECT_EQ(encode_params(dh.get()), encode(0, false));
    // 2^32 - 1 is the largest length priv_length can hold; one more is refused below.
    dh = parse_params(encode(0xffffffffU, true));
    ASSERT_NE(dh, nullptr);
    EXPECT_EQ(0xffffffffU, dh->priv_length);
    err_clear_queue();
    EXPECT_EQ(parse_params(encode(0x100000000ULL, true)), nullptr);
    EXPECT_EQ(code(lib::DH, dh_reason::DECODE_ERROR), err_peek_newest_code());

    dh_ptr no_g(dh_new());
    // p is set directly and g left null, so the encoder must refuse.
    no_g->p = bn_dup(p.get());
    err_clear_queue();
    EXPECT_TRUE(encode_params(no_g.get()).empty());
    // The encoder pushes NULL_ARGUMENT, then ENCODE_ERROR.
    EXPECT_EQ(code(lib::DH, reason::NULL_ARGUMENT), err_peek_oldest_code());
    EXPECT_EQ(code(lib::DH, dh_reason::ENCODE_ERROR), err_peek_newest_code());
}

TEST(DhParameter, MalformedAndUnacceptableAreRefused) {
    const bytes good = test_vectors::from_hex("3006020117020102");  // p = 23, g = 2
    ASSERT_NE(parse_params(good), nullptr);
    const char* refused[] = {
        "3006020116020102",         // p even
        "30060201170201ff",         // g negative
        "3006020117020100",         // g zero
        "3006020117020117",         // g = p
        "3007020117020102 00",      // a stray byte after g
        "3008020117020102 0500",    // a NULL where the length belongs
        "3009020117020102 0201ff",  // a negative length
        "3007 02020017 020102",     // non-minimal p
        "3003020117",               // no g
        "300602817f020102",         // long-form length for a short value
    };
    // Spaces in the table only group fields and are removed before decoding.
    for (const char* hex : refused) {
        std::string clean(hex);
        std::erase(clean, ' ');
        err_clear_queue();
        EXPECT_EQ(parse_params(test_vectors::from_hex(clean)), nullptr) << hex;
        // Every malformed or unacceptable form is reported with the same DECODE_ERROR.
        EXPECT_EQ(code(lib::DH, dh_reason::DECODE_ERROR), err_peek_newest_code()) << hex;
    }
}

}  // namespace
}  // namespace qel::lc
