// The ML-DSA sets through their method records, per set: the records, key generation from a drawn
// and a given seed, sign-then-verify round trips on random messages and contexts, the context and
// mu limits, the shape of every produced signature, tampered signatures and keys refused, and
// signing on threads with the default stack and with the documented least stack.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "crypto/fipsmodule/mldsa/mldsa.h"
#include "crypto/fipsmodule/mldsa/pqdsa.h"
#include "crypto/fipsmodule/sha/sha.h"

namespace qel::lc {
namespace {

using bytes = std::vector<std::uint8_t>;

// Maps each parameter-set type to its method-record getter and to the values the record must
// publish. Only the three specializations below exist, so a set without one fails to compile
// rather than run unchecked.
template <class P>
struct set_of;
template <>
struct set_of<mldsa44_params> {
    static const pqdsa_params* get() { return pqdsa_params_mldsa44(); }
    // The three nids run consecutively. RecordDescribesTheSet derives the last OID byte as 0x11 +
    // nid - 994, so 994 gives 0x11, 995 gives 0x12 and 996 gives 0x13.
    static constexpr int nid = 994;
    static constexpr const char* name = "MLDSA44";
    static constexpr std::size_t public_key = 1312, private_key = 2560, signature = 2420;
};
template <>
struct set_of<mldsa65_params> {
    static const pqdsa_params* get() { return pqdsa_params_mldsa65(); }
    static constexpr int nid = 995;
    static constexpr const char* name = "MLDSA65";
    static constexpr std::size_t public_key = 1952, private_key = 4032, signature = 3309;
};
template <>
struct set_of<mldsa87_params> {
    static const pqdsa_params* get() { return pqdsa_params_mldsa87(); }
    static constexpr int nid = 996;
    static constexpr const char* name = "MLDSA87";
    static constexpr std::size_t public_key = 2592, private_key = 4896, signature = 4627;
};

// Each byte is the low eight bits of one mt19937 output. Tests draw from the fixture's shared
// generator, so reordering draws within a test changes every later value.
bytes random_bytes(std::mt19937& rng, std::size_t length) {
    bytes out(length);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

template <class P>
class MldsaSet : public ::testing::Test {
protected:
    using sizes = mldsa_sizes<P>;
    const pqdsa_params* params = set_of<P>::get();
    bytes public_key = bytes(sizes::PUBLIC_KEY), private_key = bytes(sizes::PRIVATE_KEY);
    // Seeds each set differently but reproducibly from K and L. For example, K = 6 and L = 5 gives
    // 605.
    std::mt19937 rng{static_cast<unsigned>(P::K * 100 + P::L)};

    // gtest builds a fresh fixture for every test, so this first draw always uses the same
    // generator state. The fixture key is therefore identical across the tests of one set. An
    // ASSERT failure here skips the test body.
    void SetUp() override {
        const bytes seed = random_bytes(rng, MLDSA_SEED_BYTES);
        ASSERT_EQ(params->method->keygen_from_seed(public_key.data(), private_key.data(), seed.data()), 1);
    }

    // EXPECT rather than ASSERT lets a failed signing still return its buffer, so the caller's
    // later checks report too. The method must also report the set's full signature length.
    bytes sign(const bytes& message, const bytes& context, const bytes& key) {
        bytes sig(sizes::SIGNATURE);
        std::size_t length = 0;
        EXPECT_EQ(params->method->sign_with_context(key.data(), sig.data(), &length, message.data(), message.size(),
                                                    context.data(), context.size()),
                  1);
        EXPECT_EQ(length, set_of<P>::signature);
        return sig;
    }
    // Signs with the fixture's private key.
    bytes sign(const bytes& message, const bytes& context) { return sign(message, context, private_key); }

    // Returns the method's raw result. The tests treat 1 as accepted and 0 as refused.
    int verify(const bytes& sig, const bytes& message, const bytes& context, const bytes& key) {
        return params->method->verify_with_context(key.data(), sig.data(), sig.size(), message.data(), message.size(),
                                                   context.data(), context.size());
    }
    int verify(const bytes& sig, const bytes& message, const bytes& context) {
        return verify(sig, message, context, public_key);
    }
};

using Sets = ::testing::Types<mldsa44_params, mldsa65_params, mldsa87_params>;
TYPED_TEST_SUITE(MldsaSet, Sets);

TYPED_TEST(MldsaSet, RecordDescribesTheSet) {
    using S = set_of<TypeParam>;
    const pqdsa_params* p = this->params;
    // The nid lookup must return the very record pointer the getter gives, not an equal copy.
    EXPECT_EQ(pqdsa_params_by_nid(S::nid), p);
    EXPECT_EQ(p->nid, S::nid);
    EXPECT_STREQ(p->name, S::name);
    // Only the final byte varies by set, derived from the nid as traced at the nid fields.
    const std::uint8_t oid[9] = {
        0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, static_cast<std::uint8_t>(0x11 + S::nid - 994)};
    ASSERT_EQ(p->oid_len, 9);
    EXPECT_EQ(std::memcmp(p->oid, oid, 9), 0);
    EXPECT_EQ(p->public_key_len, S::public_key);
    EXPECT_EQ(p->private_key_len, S::private_key);
    EXPECT_EQ(p->signature_len, S::signature);
    // Seed and mu lengths are the same for all three sets.
    EXPECT_EQ(p->keygen_seed_len, 32u);
    EXPECT_EQ(p->mu_len, 64u);
    // The nids just below and above the ML-DSA range must find no record.
    EXPECT_EQ(pqdsa_params_by_nid(993), nullptr);
    EXPECT_EQ(pqdsa_params_by_nid(997), nullptr);
}

TYPED_TEST(MldsaSet, DrawnSeedReproducesItsKeysAndThePrivateKeyRebuildsThePublicKey) {
    using sizes = mldsa_sizes<TypeParam>;
    bytes pk(sizes::PUBLIC_KEY), sk(sizes::PRIVATE_KEY), seed(MLDSA_SEED_BYTES);
    // keygen writes the seed it drew into the zeroed seed buffer. Feeding that seed to
    // keygen_from_seed must then reproduce both keys exactly.
    ASSERT_EQ(this->params->method->keygen(pk.data(), sk.data(), seed.data()), 1);
    bytes pk2(sizes::PUBLIC_KEY), sk2(sizes::PRIVATE_KEY), rebuilt(sizes::PUBLIC_KEY);
    ASSERT_EQ(this->params->method->keygen_from_seed(pk2.data(), sk2.data(), seed.data()), 1);
    EXPECT_EQ(pk, pk2);
    EXPECT_EQ(sk, sk2);
    // The drawn seed must not coincide with the one SetUp took from the fixture generator.
    EXPECT_NE(pk, this->public_key) << "a drawn seed gave the fixture's key";
    // The private key alone must recompute the public key byte for byte.
    ASSERT_EQ(this->params->method->public_from_private(rebuilt.data(), sk.data()), 1);
    EXPECT_EQ(rebuilt, pk);
}

TYPED_TEST(MldsaSet, RandomMessagesAndContextsRoundTrip) {
    // A key pair from a second seed. Its keygen result is not checked here; only the public half
    // is kept, for the wrong-key check.
    const bytes other_public = [&] {
        bytes pk(this->public_key.size()), sk(this->private_key.size());
        const bytes seed = random_bytes(this->rng, MLDSA_SEED_BYTES);
        this->params->method->keygen_from_seed(pk.data(), sk.data(), seed.data());
        return pk;
    }();
    // Rounds pair lengths index by index: 0/0, 1/1, 137/255 and 3000/17. This covers empty inputs
    // and the longest allowed context.
    const std::size_t message_lengths[] = {0, 1, 137, 3000};
    const std::size_t context_lengths[] = {0, 1, 255, 17};
    for (int round = 0; round < 4; ++round) {
        const bytes message = random_bytes(this->rng, message_lengths[round]);
        const bytes context = random_bytes(this->rng, context_lengths[round]);
        const bytes sig = this->sign(message, context);
        EXPECT_EQ(this->verify(sig, message, context), 1) << round;
        // Fresh randomness: a second signature differs and verifies too.
        const bytes again = this->sign(message, context);
        // Signing is randomized, so two signatures over the same input must differ and both
        // verify.
        EXPECT_NE(again, sig) << round;
        EXPECT_EQ(this->verify(again, message, context), 1) << round;

        // Appending a byte changes the message even when it is empty. The context is likewise
        // grown when empty and otherwise has its last bit flipped.
        bytes other_message = message;
        other_message.push_back(0);
        bytes other_context = context;
        if (other_context.empty()) {
            other_context.push_back(0);
        } else {
            other_context.back() ^= 1;
        }
        EXPECT_EQ(this->verify(sig, other_message, context), 0) << round;
        EXPECT_EQ(this->verify(sig, message, other_context), 0) << round;
        EXPECT_EQ(this->verify(sig, message, context, other_public), 0) << round;
    }
}

TYPED_TEST(MldsaSet, ContextLimit) {
    using sizes = mldsa_sizes<TypeParam>;
    const bytes message = random_bytes(this->rng, 40);
    const bytes longest = random_bytes(this->rng, 255);
    EXPECT_EQ(this->verify(this->sign(message, longest), message, longest), 1);

    const bytes too_long = random_bytes(this->rng, 256);
    // The 0xAA fill and the 12345 length are sentinels. They show that the refusal actively writes
    // zero length and zeroes the whole buffer.
    bytes sig(sizes::SIGNATURE, 0xAA);
    std::size_t length = 12345;
    EXPECT_EQ(this->params->method->sign_with_context(this->private_key.data(), sig.data(), &length, message.data(),
                                                      message.size(), too_long.data(), too_long.size()),
              0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(sig, bytes(sizes::SIGNATURE, 0)) << "a refused signing leaves its buffer zeroed";
    // A signature made under the first 255 bytes does not verify under all 256.
    const bytes prefix_sig = this->sign(message, bytes(too_long.begin(), too_long.begin() + 255));
    EXPECT_EQ(this->verify(prefix_sig, message, too_long), 0);
    // The typed entry point shows that the refusal comes from the context length check
    // (MLDSA_ERR_CONTEXT), not from a signature mismatch.
    EXPECT_EQ((mldsa_verify<TypeParam>(prefix_sig.data(), message.data(), message.size(), too_long.data(),
                                       too_long.size(), this->public_key.data())),
              MLDSA_ERR_CONTEXT);
}

TYPED_TEST(MldsaSet, ExternalMuMatchesTheMessageForm) {
    using sizes = mldsa_sizes<TypeParam>;
    const auto* method = this->params->method;
    const bytes message = random_bytes(this->rng, 77), context = random_bytes(this->rng, 9);
    // mu = SHAKE-256(tr || 0 || context length || context || message), tr stored in the key.
    bytes input(this->private_key.begin() + 64, this->private_key.begin() + 128);
    input.push_back(0);
    input.push_back(static_cast<std::uint8_t>(context.size()));
    input.insert(input.end(), context.begin(), context.end());
    input.insert(input.end(), message.begin(), message.end());
    bytes mu(64);
    shake256_oneshot(input.data(), input.size(), mu.data(), mu.size());

    bytes sig(sizes::SIGNATURE);
    std::size_t length = 0;
    // sign_with_mu skips hashing entirely. If the hand-built mu matches the library's, the message
    // form then accepts this signature.
    ASSERT_EQ(method->sign_with_mu(this->private_key.data(), sig.data(), &length, mu.data(), mu.size()), 1);
    EXPECT_EQ(length, sizes::SIGNATURE);
    EXPECT_EQ(this->verify(sig, message, context), 1);
    EXPECT_EQ(method->verify_with_mu(this->public_key.data(), sig.data(), sig.size(), mu.data(), mu.size()), 1);
    const bytes from_message = this->sign(message, context);
    EXPECT_EQ(
        method->verify_with_mu(this->public_key.data(), from_message.data(), from_message.size(), mu.data(), mu.size()),
        1);
    bytes other_mu = mu;
    // Flips the top bit of mu's last byte, so any change anywhere in mu must cause a refusal.
    other_mu[63] ^= 0x80;
    EXPECT_EQ(method->verify_with_mu(this->public_key.data(), sig.data(), sig.size(), other_mu.data(), 64), 0);

    // long_mu holds 65 bytes, so both wrong lengths read in bounds. Unlike the context refusal, a
    // bad mu length leaves the output buffer untouched (0x5C stays) while still zeroing the
    // length.
    for (const std::size_t wrong : {63u, 65u}) {
        bytes long_mu = mu;
        long_mu.push_back(0);
        bytes untouched(sizes::SIGNATURE, 0x5C);
        length = 999;
        EXPECT_EQ(method->sign_with_mu(this->private_key.data(), untouched.data(), &length, long_mu.data(), wrong), 0)
            << wrong;
        EXPECT_EQ(length, 0u) << wrong;
        EXPECT_EQ(untouched, bytes(sizes::SIGNATURE, 0x5C)) << wrong;
        EXPECT_EQ(method->verify_with_mu(this->public_key.data(), sig.data(), sig.size(), long_mu.data(), wrong), 0)
            << wrong;
    }
}

// Every signature produced keeps the encoding's rules: hint counts never decrease and stay within
// omega, positions ascend within a row, unused index bytes are zero, z lies inside gamma1 - beta.
TYPED_TEST(MldsaSet, ProducedSignaturesAreCanonical) {
    using P = TypeParam;
    using sizes = mldsa_sizes<P>;
    for (int round = 0; round < 8; ++round) {
        // Message lengths of 1, 32, 63 and so on up to 218 bytes, all signed with an empty
        // context.
        const bytes message = random_bytes(this->rng, 1 + static_cast<std::size_t>(round) * 31);
        const bytes sig = this->sign(message, {});
        // The hint section holds OMEGA index bytes followed by K count bytes. Each count is the
        // cumulative end of its row in the index area.
        const std::uint8_t* hints = sig.data() + sizes::HINT_OFFSET;
        int first = 0;
        for (int i = 0; i < P::K; ++i) {
            // For example, counts 2, 2, 5 mean row 0 owns indices 0 and 1, row 1 owns none, and
            // row 2 owns indices 2 to 4.
            const int last = hints[P::OMEGA + i];
            ASSERT_GE(last, first) << "row " << i;
            ASSERT_LE(last, P::OMEGA) << "row " << i;
            // Starting at first + 1 compares each index with its predecessor inside the same row
            // only. Indices may restart lower at a row boundary.
            for (int k = first + 1; k < last; ++k) ASSERT_LT(hints[k - 1], hints[k]) << "row " << i;
            first = last;
        }
        // Every index slot past the final row's end must be zero.
        for (int k = first; k < P::OMEGA; ++k) ASSERT_EQ(hints[k], 0) << k;
        for (int j = 0; j < P::L; ++j) {
            mldsa_poly z;
            const std::uint8_t* packed = sig.data() + sizes::Z_OFFSET + sizes::Z_POLY_BYTES * j;
            // A gamma1 of 2^17 packs z in 18 bits per coefficient; otherwise 20 bits are used.
            if constexpr (P::GAMMA1_BITS == 17) {
                mldsa_unpack_z18(&z, packed);
            } else {
                mldsa_unpack_z20(&z, packed);
            }
            // chknorm returns 0 only when every coefficient's magnitude is below the exclusive
            // bound gamma1 - beta.
            ASSERT_EQ(mldsa_poly_chknorm(&z, sizes::GAMMA1 - P::BETA), 0) << "z " << j;
        }
    }
}

TYPED_TEST(MldsaSet, TamperedSignaturesAreRefused) {
    using P = TypeParam;
    using sizes = mldsa_sizes<P>;
    const bytes message = random_bytes(this->rng, 64), context = random_bytes(this->rng, 3);
    const bytes sig = this->sign(message, context);
    ASSERT_EQ(this->verify(sig, message, context), 1);

    // One byte short or long is refused before anything is computed.
    bytes longer = sig;
    longer.push_back(0);
    // Length checks come before any decoding, so a trailing zero byte is enough to be refused.
    EXPECT_EQ(this->verify(longer, message, context), 0);
    EXPECT_EQ(this->verify(bytes(sig.begin(), sig.end() - 1), message, context), 0);

    // Every bit of c~, and bits spread over z and the hint section.
    for (std::size_t bit = 0; bit < 8 * P::CTILDE_BYTES; ++bit) {
        bytes bad = sig;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_EQ(this->verify(bad, message, context), 0) << "c~ bit " << bit;
    }
    // A stride of 61 walks z and the hint section, with the flipped bit rotating by position
    // modulo 8.
    for (std::size_t at = sizes::Z_OFFSET; at < sizes::SIGNATURE; at += 61) {
        bytes bad = sig;
        bad[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
        ASSERT_EQ(this->verify(bad, message, context), 0) << "byte " << at;
    }
    // The hint section: a count byte raised past the next, and a stray byte after the last index.
    bytes bad = sig;
    // Sets row 0's count one above row 1's, which breaks the non-decreasing count rule.
    bad[sizes::HINT_OFFSET + P::OMEGA] = static_cast<std::uint8_t>(bad[sizes::HINT_OFFSET + P::OMEGA + 1] + 1);
    EXPECT_EQ(this->verify(bad, message, context), 0);
    bad = sig;
    // Flips the last index slot. This either breaks the zero padding or alters a used hint; both
    // must be refused.
    bad[sizes::HINT_OFFSET + P::OMEGA - 1] ^= 1;
    EXPECT_EQ(this->verify(bad, message, context), 0);
    // A z coefficient at the bound: gamma1 - z stored as gamma1 - (gamma1 - beta).
    bad = sig;
    // Writes exactly gamma1 - beta into one coefficient. The bound is exclusive, so this must be
    // refused. The 18-bit sets test the positive end and the 20-bit sets the negative one.
    mldsa_poly z;
    std::uint8_t* packed = bad.data() + sizes::Z_OFFSET;
    if constexpr (P::GAMMA1_BITS == 17) {
        mldsa_unpack_z18(&z, packed);
        z.coeffs[100] = sizes::GAMMA1 - P::BETA;
        mldsa_pack_z18(packed, &z);
    } else {
        mldsa_unpack_z20(&z, packed);
        z.coeffs[100] = -(sizes::GAMMA1 - P::BETA);
        mldsa_pack_z20(packed, &z);
    }
    EXPECT_EQ((mldsa_verify_internal<P>(bad.data(), message.data(), message.size(), nullptr, 0, this->public_key.data(),
                                        false)),
              MLDSA_ERR_VERIFY);
}

TYPED_TEST(MldsaSet, TamperedPublicKeysAreRefused) {
    const bytes message = random_bytes(this->rng, 50);
    const bytes sig = this->sign(message, {});
    // Bytes 0 and 31 are the ends of the leading 32-byte field, 32 is the first byte after it, and
    // the last is the key's final byte.
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, this->public_key.size() - 1}) {
        bytes bad = this->public_key;
        bad[at] ^= 0x04;
        EXPECT_EQ(this->verify(sig, message, {}, bad), 0) << "byte " << at;
    }
}

TYPED_TEST(MldsaSet, InconsistentPrivateKeysAreRefused) {
    using P = TypeParam;
    using sizes = mldsa_sizes<P>;
    const auto* method = this->params->method;
    // Pre-filling with 0x77 makes it visible that a refusal zeroes the whole output.
    auto refused = [&](const bytes& key, const char* what) {
        bytes out(sizes::PUBLIC_KEY, 0x77);
        EXPECT_EQ(method->public_from_private(out.data(), key.data()), 0) << what;
        EXPECT_EQ(out, bytes(sizes::PUBLIC_KEY, 0)) << what << ": the output is zeroed";
    };
    // One s1 field (the first coefficient) and one s2 field (the last) out of [-eta, eta].
    const std::vector<int> bad_fields = P::ETA == 2 ? std::vector<int>{5, 6, 7} : std::vector<int>{9, 12, 15};
    for (const int v : bad_fields) {
        bytes key = this->private_key;
        const std::uint8_t mask = P::ETA == 2 ? 0x07 : 0x0F;
        // s1's first coefficient sits in the low bits of its first byte.
        key[sizes::S1_OFFSET] = static_cast<std::uint8_t>((key[sizes::S1_OFFSET] & ~mask) | v);
        refused(key, "s1 field");
        key = this->private_key;
        // A polynomial packs 256 fields, so s2's last field fills the top 3 bits (shift 5) or the
        // top 4 bits (shift 4) of the byte just before t0.
        std::uint8_t& last = key[sizes::T0_OFFSET - 1];
        last = P::ETA == 2 ? static_cast<std::uint8_t>((last & 0x1F) | (v << 5))
                           : static_cast<std::uint8_t>((last & 0x0F) | (v << 4));
        refused(key, "s2 field");
    }
    bytes key = this->private_key;
    key[sizes::T0_OFFSET + 200] ^= 0x10;
    refused(key, "t0 byte");
    key = this->private_key;
    // Flips the last byte of tr, which is byte 127.
    key[64 + 63] ^= 0x01;
    refused(key, "tr byte");
    key = this->private_key;
    key[0] ^= 0x01;
    refused(key, "rho byte");

    // K only seeds the signer's randomness: the key stays consistent and still signs validly.
    key = this->private_key;
    // Bytes 32 to 63 hold K. Changing them must leave the key consistent and its signatures valid.
    key[32] ^= 0xFF;
    bytes out(sizes::PUBLIC_KEY);
    EXPECT_EQ(method->public_from_private(out.data(), key.data()), 1);
    EXPECT_EQ(out, this->public_key);
    const bytes message = random_bytes(this->rng, 20);
    EXPECT_EQ(this->verify(this->sign(message, {}, key), message, {}), 1);
}

// Signing keeps its whole working set on the stack: it runs on a thread with the default stack and
// on one given only the documented least stack.
TYPED_TEST(MldsaSet, SignsOnThreadsWithDefaultAndLeastStacks) {
    const bytes message = random_bytes(this->rng, 100);
    // The job carries pointers to inputs owned by the test. Its sig vector is heap storage, so
    // only the signer's own working set uses the thread stack.
    struct job {
        const pqdsa_method* method;
        const bytes* key;
        const bytes* message;
        bytes sig;
        std::size_t length = 0;
        int ok = 0;
    };
    // A captureless lambda converts to the void* (*)(void*) that pthread_create needs.
    auto run = [](void* arg) -> void* {
        auto* j = static_cast<job*>(arg);
        j->sig.assign(mldsa_sizes<TypeParam>::SIGNATURE, 0);
        j->ok = j->method->sign_with_context(j->key->data(), j->sig.data(), &j->length, j->message->data(),
                                             j->message->size(), nullptr, 0);
        return nullptr;
    };

    job on_default{this->params->method, &this->private_key, &message, {}, 0, 0};
    // std::thread gives the platform's default stack size.
    std::thread([&] { run(&on_default); }).join();
    ASSERT_EQ(on_default.ok, 1);
    EXPECT_EQ(this->verify(on_default.sig, message, {}), 1);

    job on_least{this->params->method, &this->private_key, &message, {}, 0, 0};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // The platform may refuse a size below its own minimum, so the call's result is asserted
    // rather than assumed.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, MLDSA_MIN_SIGNING_STACK), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run, &on_least), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    // Results are read only after the join, which makes the thread's writes visible here.
    ASSERT_EQ(on_least.ok, 1);
    EXPECT_EQ(this->verify(on_least.sig, message, {}), 1);
}

}  // namespace
}  // namespace qel::lc
