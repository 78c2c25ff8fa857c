// The KEM records and their slots over each ML-KEM set: the record values, output capacity
// checks, round trips, implicit rejection of tampered ciphertexts, and refused keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/fipsmodule/kem/kem.h"
#include "crypto/fipsmodule/sha/sha.h"

namespace qel::lc {
namespace {

using bytes = std::vector<std::uint8_t>;

// One ML-KEM set's expected record values: its getter, number, last OID byte, name, and key and
// ciphertext sizes in bytes.
struct set_row {
    const char* label;
    const kem_params* (*get)();
    int nid;
    std::uint8_t oid_last;
    const char* name;
    std::size_t ek, dk, ct;
};

// Sizes follow FIPS 203; e.g. ML-KEM-768 has a 1184-byte encapsulation key, a 2400-byte
// decapsulation key and a 1088-byte ciphertext.
const set_row SETS[] = {
    {"512", kem_params_mlkem512, 988, 0x01, "MLKEM512 ", 800, 1632, 768},
    {"768", kem_params_mlkem768, 989, 0x02, "MLKEM768 ", 1184, 2400, 1088},
    {"1024", kem_params_mlkem1024, 990, 0x03, "MLKEM1024 ", 1568, 3168, 1568},
};

// Deterministic bytes start, start+7, start+14 and so on, wrapping mod 256; e.g. start 1 gives 1,
// 8, 15.
bytes pattern(std::size_t n, std::uint8_t start) {
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + 7 * i);
    return out;
}

struct key_pair {
    bytes ek, dk;
};

// Derives a key pair from the 64-byte pattern seed; equal seed_start values give equal seeds,
// which the determinism test relies on.
key_pair keypair(const kem_params* p, std::uint8_t seed_start = 1) {
    key_pair keys{bytes(p->encaps_key_len), bytes(p->decaps_key_len)};
    std::size_t ek_size = keys.ek.size(), dk_size = keys.dk.size();
    const bytes seed = pattern(64, seed_start);
    EXPECT_EQ(p->method->keypair_from_seed(keys.ek.data(), &ek_size, keys.dk.data(), &dk_size, seed.data()), 1);
    return keys;
}

struct encapsulation {
    bytes ct, secret;
    int ok = 0;
};

// Seeded encapsulation with m as the 32-byte message; ok keeps the slot's result so callers can
// test refusals.
encapsulation encaps_seeded(const kem_params* p, const bytes& ek, const bytes& m) {
    encapsulation out{bytes(p->ciphertext_len), bytes(32)};
    std::size_t ct_size = out.ct.size(), ss_size = 32;
    out.ok =
        p->method->encapsulate_with_seed(out.ct.data(), &ct_size, out.secret.data(), &ss_size, ek.data(), m.data());
    return out;
}

// The output starts as 32 bytes of 0xAA so that a refused decapsulation can be seen to leave it
// untouched.
bytes decaps(const kem_params* p, const bytes& ct, const bytes& dk, int* ok = nullptr) {
    bytes secret(32, 0xAA);
    std::size_t size = 32;
    const int result = p->method->decapsulate(secret.data(), &size, ct.data(), dk.data());
    if (ok != nullptr) *ok = result;
    return secret;
}

// The implicit-rejection key: SHAKE-256(z || c), 32 bytes.
bytes rejection_key(const bytes& dk, const bytes& ct) {
    // z is the last 32 bytes of the decapsulation key, e.g. bytes 2368 to 2399 of ML-KEM-768's
    // 2400.
    bytes in(dk.end() - 32, dk.end());
    in.insert(in.end(), ct.begin(), ct.end());
    bytes out(32);
    shake256_oneshot(in.data(), in.size(), out.data(), out.size());
    return out;
}

class KemSet : public ::testing::TestWithParam<set_row> {
protected:
    // Each call goes through the getter, so the tests also exercise the run-once path.
    const kem_params* p() const { return GetParam().get(); }
};

TEST_P(KemSet, RecordHoldsTheSetsValues) {
    const set_row& row = GetParam();
    const kem_params* params = p();
    EXPECT_EQ(params->nid, row.nid);
    EXPECT_EQ(kem_params_by_nid(row.nid), params);
    ASSERT_EQ(params->oid_len, 9);
    // The first eight bytes are the same for all three sets; only the last byte differs.
    const std::uint8_t oid[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, row.oid_last};
    EXPECT_EQ(std::memcmp(params->oid, oid, 9), 0);
    EXPECT_STREQ(params->name, row.name);  // the trailing blank is part of the name
    EXPECT_EQ(params->encaps_key_len, row.ek);
    EXPECT_EQ(params->decaps_key_len, row.dk);
    EXPECT_EQ(params->ciphertext_len, row.ct);
    EXPECT_EQ(params->shared_secret_len, 32u);
    EXPECT_EQ(params->keypair_seed_len, 64u);
    EXPECT_EQ(params->encapsulation_seed_len, 32u);
    ASSERT_NE(params->method, nullptr);
    EXPECT_NE(params->method->keypair_from_seed, nullptr);
    EXPECT_NE(params->method->encapsulate_with_seed, nullptr);
    EXPECT_NE(params->method->encapsulate, nullptr);
    EXPECT_NE(params->method->decapsulate, nullptr);
}

TEST_P(KemSet, RandomEncapsulationRoundTrips) {
    const key_pair keys = keypair(p());
    bytes first_ct;
    for (int round = 0; round < 3; ++round) {
        bytes ct(p()->ciphertext_len), secret(32);
        std::size_t ct_size = ct.size(), ss_size = 32;
        ASSERT_EQ(p()->method->encapsulate(ct.data(), &ct_size, secret.data(), &ss_size, keys.ek.data()), 1);
        int ok = 0;
        EXPECT_EQ(decaps(p(), ct, keys.dk, &ok), secret);
        EXPECT_EQ(ok, 1);
        // Compared with the previous round's ciphertext; the first round compares with an empty
        // vector.
        EXPECT_NE(ct, first_ct);  // fresh randomness every call
        first_ct = ct;
    }
}

TEST_P(KemSet, SeededOperationsAreDeterministic) {
    const key_pair a = keypair(p(), 5), b = keypair(p(), 5);
    EXPECT_EQ(a.ek, b.ek);
    EXPECT_EQ(a.dk, b.dk);
    // A different seed start must change the key.
    EXPECT_NE(keypair(p(), 6).ek, a.ek);
    const bytes m = pattern(32, 9);
    const encapsulation e1 = encaps_seeded(p(), a.ek, m), e2 = encaps_seeded(p(), a.ek, m);
    ASSERT_EQ(e1.ok, 1);
    EXPECT_EQ(e1.ct, e2.ct);
    EXPECT_EQ(e1.secret, e2.secret);
    EXPECT_EQ(decaps(p(), e1.ct, a.dk), e1.secret);
}

// A changed bit anywhere, in the first byte (a u coefficient) or the last (a v coefficient),
// gives SHAKE-256(z || c) for the changed c, not an error, and the same on every call.
TEST_P(KemSet, TamperedCiphertextYieldsTheRejectionSecret) {
    const key_pair keys = keypair(p());
    const encapsulation e = encaps_seeded(p(), keys.ek, pattern(32, 3));
    ASSERT_EQ(e.ok, 1);
    const std::size_t n = e.ct.size();
    // Position 0, the middle and the last byte, each flipped at its lowest and highest bit: six
    // ciphertexts in all.
    for (const std::size_t position : {std::size_t{0}, n / 2, n - 1}) {
        for (const std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            bytes ct = e.ct;
            ct[position] ^= bit;
            int ok = 0;
            const bytes secret = decaps(p(), ct, keys.dk, &ok);
            EXPECT_EQ(ok, 1) << position;
            // Decapsulation succeeds and returns the rejection secret rather than failing.
            EXPECT_EQ(secret, rejection_key(keys.dk, ct)) << position << " bit " << int(bit);
            EXPECT_NE(secret, e.secret);
            // Repeating the call gives the same rejection secret.
            EXPECT_EQ(decaps(p(), ct, keys.dk), secret);
        }
    }
}

TEST_P(KemSet, ChangedZOnlyChangesTheRejectionSecret) {
    key_pair keys = keypair(p());
    // Flips a bit in z, the key's last byte. The valid ciphertext still decapsulates to the real
    // secret, while the tampered one yields SHAKE-256 over the new z.
    keys.dk.back() ^= 0x40;
    const encapsulation e = encaps_seeded(p(), keys.ek, pattern(32, 4));
    EXPECT_EQ(decaps(p(), e.ct, keys.dk), e.secret);
    bytes ct = e.ct;
    ct[1] ^= 1;
    EXPECT_EQ(decaps(p(), ct, keys.dk), rejection_key(keys.dk, ct));
}

// A decapsulation key whose embedded encapsulation key or stored hash was changed is refused with
// the output untouched; trailing bytes are refused by the key check.
TEST_P(KemSet, DecapsulationKeyFailingTheHashCheckIsRefused) {
    const key_pair keys = keypair(p());
    const encapsulation e = encaps_seeded(p(), keys.ek, pattern(32, 8));
    // 384 bytes per vector element times the set's rank; for ML-KEM-768 that is 1184 - 32 = 1152.
    const std::size_t k384 = p()->encaps_key_len - 32;
    const struct {
        const char* what;
        std::size_t offset;
    } changes[] = {{"embedded t", k384 + 10}, {"embedded rho", k384 + k384 + 5}, {"stored hash", 2 * k384 + 32 + 31}};
    for (const auto& change : changes) {
        bytes dk = keys.dk;
        dk[change.offset] ^= 0x01;
        int ok = -1;
        // The output is still 0xAA, because the slot refuses before anything is written.
        EXPECT_EQ(decaps(p(), e.ct, dk, &ok), bytes(32, 0xAA)) << change.what;
        EXPECT_EQ(ok, 0) << change.what;
        EXPECT_EQ(kem_check_decaps_key(p(), dk.data(), dk.size()), 0) << change.what;
    }
    EXPECT_EQ(kem_check_decaps_key(p(), keys.dk.data(), keys.dk.size()), 1);
    bytes longer = keys.dk;
    longer.push_back(0);
    // One trailing byte is refused, and so is one byte short.
    EXPECT_EQ(kem_check_decaps_key(p(), longer.data(), longer.size()), 0);
    EXPECT_EQ(kem_check_decaps_key(p(), keys.dk.data(), keys.dk.size() - 1), 0);
}

// Any 12-bit value of 3329 or more in the vector part refuses the key; 3328 passes; rho is not
// examined, and changing it changes the ciphertext.
TEST_P(KemSet, EncapsulationKeyModulusCheck) {
    const key_pair keys = keypair(p());
    const bytes m = pattern(32, 2);
    const encapsulation base = encaps_seeded(p(), keys.ek, m);
    const std::size_t vector_bytes = p()->encaps_key_len - 32;
    // Set the 12-bit value at an even (low) or odd (high) position of a byte triple.
    auto with_value = [&](std::size_t triple, bool high, unsigned value) {
        bytes ek = keys.ek;
        std::uint8_t* t = &ek[3 * triple];
        if (!high) {
            t[0] = static_cast<std::uint8_t>(value);
            t[1] = static_cast<std::uint8_t>((t[1] & 0xF0) | (value >> 8));
        } else {
            t[1] = static_cast<std::uint8_t>((t[1] & 0x0F) | ((value & 0x0F) << 4));
            t[2] = static_cast<std::uint8_t>(value >> 4);
        }
        return ek;
    };
    // The last triple of the vector part, before the 32-byte rho; e.g. ML-KEM-512 has 768 vector
    // bytes, so triples 0 to 255.
    const std::size_t last_triple = vector_bytes / 3 - 1;
    for (const std::size_t triple : {std::size_t{0}, last_triple}) {
        for (const bool high : {false, true}) {
            // 3329 is q itself, the smallest refused value, and 4095 is the 12-bit maximum.
            for (const unsigned value : {3329u, 3500u, 4095u}) {
                bytes ek = with_value(triple, high, value);
                encapsulation refused{bytes(p()->ciphertext_len, 0x55), bytes(32, 0x66)};
                std::size_t ct_size = refused.ct.size(), ss_size = 32;
                EXPECT_EQ(p()->method->encapsulate_with_seed(refused.ct.data(), &ct_size, refused.secret.data(),
                                                             &ss_size, ek.data(), m.data()),
                          0);
                // The refusal leaves both buffers at their fill bytes and the size at its
                // capacity.
                EXPECT_EQ(refused.ct, bytes(p()->ciphertext_len, 0x55));
                EXPECT_EQ(refused.secret, bytes(32, 0x66));
                EXPECT_EQ(ct_size, p()->ciphertext_len);
                EXPECT_EQ(
                    p()->method->encapsulate(refused.ct.data(), &ct_size, refused.secret.data(), &ss_size, ek.data()),
                    0);
                EXPECT_EQ(kem_check_encaps_key(p(), ek.data(), ek.size()), 0) << triple << high << value;
            }
            // 3328, which is q - 1, is the largest value accepted.
            const bytes ek = with_value(triple, high, 3328);
            EXPECT_EQ(encaps_seeded(p(), ek, m).ok, 1);
            EXPECT_EQ(kem_check_encaps_key(p(), ek.data(), ek.size()), 1);
        }
    }
    bytes other_rho = keys.ek;
    // The last byte lies in rho, which the check does not examine; only the ciphertext changes.
    other_rho.back() ^= 0xFF;
    const encapsulation changed = encaps_seeded(p(), other_rho, m);
    EXPECT_EQ(changed.ok, 1);
    EXPECT_NE(changed.ct, base.ct);
    EXPECT_EQ(kem_check_encaps_key(p(), other_rho.data(), other_rho.size()), 1);
    // One extra byte refuses the key on length alone.
    EXPECT_EQ(kem_check_encaps_key(p(), keys.ek.data(), keys.ek.size() + 1), 0);
}

// Capacities: exact succeeds, one byte less fails with nothing written and the size unchanged,
// more succeeds and is replaced by the exact size; a null output fails whatever the capacity.
TEST_P(KemSet, SlotsCheckTheirOutputs) {
    const kem_params* params = p();
    const key_pair keys = keypair(params);
    const bytes seed = pattern(64, 1), m = pattern(32, 1);
    const encapsulation good = encaps_seeded(params, keys.ek, m);
    const std::size_t ek_len = params->encaps_key_len, dk_len = params->decaps_key_len, ct_len = params->ciphertext_len;

    struct capacities {
        std::size_t a, b;
        bool a_null, b_null;
        bool ok;
    };
    // Six cases per slot: exact capacities, 5 more for each, one byte short in either output, and
    // either output null. Each buffer has 5 spare bytes of fill, so any write into it shows up.
    auto run_all = [&](std::size_t need_a, std::size_t need_b, auto call) {
        const capacities cases[] = {
            {need_a, need_b, false, false, true},      {need_a + 5, need_b + 5, false, false, true},
            {need_a - 1, need_b, false, false, false}, {need_a, need_b - 1, false, false, false},
            {need_a, need_b, true, false, false},      {need_a, need_b, false, true, false},
        };
        for (const capacities& c : cases) {
            bytes a(need_a + 5, 0x11), b(need_b + 5, 0x22);
            std::size_t a_size = c.a, b_size = c.b;
            // The capacity passed can differ from the real buffer size, which always has room, so
            // only the size value decides.
            const int result = call(c.a_null ? nullptr : a.data(), &a_size, c.b_null ? nullptr : b.data(), &b_size);
            EXPECT_EQ(result, c.ok ? 1 : 0) << c.a << " " << c.b << " " << c.a_null << c.b_null;
            if (c.ok) {
                EXPECT_EQ(a_size, need_a);
                EXPECT_EQ(b_size, need_b);
            } else {
                // A failure must leave the sizes as passed and the buffers at their fill bytes.
                EXPECT_EQ(a_size, c.a);
                EXPECT_EQ(b_size, c.b);
                EXPECT_EQ(a, bytes(need_a + 5, 0x11));
                EXPECT_EQ(b, bytes(need_b + 5, 0x22));
            }
        }
    };
    // keypair_from_seed does its checks inside the scheme, but it must follow the same rules.
    run_all(ek_len, dk_len, [&](std::uint8_t* ek, std::size_t* ek_size, std::uint8_t* dk, std::size_t* dk_size) {
        return params->method->keypair_from_seed(ek, ek_size, dk, dk_size, seed.data());
    });
    run_all(ct_len, 32, [&](std::uint8_t* ct, std::size_t* ct_size, std::uint8_t* ss, std::size_t* ss_size) {
        return params->method->encapsulate_with_seed(ct, ct_size, ss, ss_size, keys.ek.data(), m.data());
    });
    run_all(ct_len, 32, [&](std::uint8_t* ct, std::size_t* ct_size, std::uint8_t* ss, std::size_t* ss_size) {
        return params->method->encapsulate(ct, ct_size, ss, ss_size, keys.ek.data());
    });
    const struct {
        std::size_t capacity;
        bool null_out;
        bool ok;
    } decaps_cases[] = {{32, false, true}, {40, false, true}, {31, false, false}, {32, true, false}};
    for (const auto& c : decaps_cases) {
        bytes secret(40, 0x33);
        std::size_t size = c.capacity;
        EXPECT_EQ(
            params->method->decapsulate(c.null_out ? nullptr : secret.data(), &size, good.ct.data(), keys.dk.data()),
            c.ok ? 1 : 0);
        // A success rewrites the size to 32 and leaves bytes 32 to 39 of the buffer at 0x33.
        EXPECT_EQ(size, c.ok ? 32 : c.capacity);
        bytes expected(40, 0x33);
        if (c.ok) std::copy(good.secret.begin(), good.secret.end(), expected.begin());
        EXPECT_EQ(secret, expected);
    }
}

// The instances are named Mlkem512, Mlkem768 and Mlkem1024.
INSTANTIATE_TEST_SUITE_P(Sets, KemSet, ::testing::ValuesIn(SETS), [](const ::testing::TestParamInfo<set_row>& info) {
    return std::string("Mlkem") + info.param.label;
});

TEST(KemRecords, UnknownNidHasNoRecord) {
    // 987 and 991 lie just outside the known numbers, and -988 checks that the sign matters.
    for (const int nid : {0, 987, 991, -988}) EXPECT_EQ(kem_params_by_nid(nid), nullptr) << nid;
    EXPECT_EQ(kem_check_encaps_key(nullptr, nullptr, 0), 0);
    EXPECT_EQ(kem_check_decaps_key(nullptr, nullptr, 0), 0);
}

// A key of one set is refused by another set's checks: the lengths differ.
TEST(KemRecords, KeysDoNotCrossSets) {
    const key_pair keys = keypair(kem_params_mlkem768());
    // The 1184-byte ML-KEM-768 key fails ML-KEM-512's 800-byte length check.
    EXPECT_EQ(kem_check_encaps_key(kem_params_mlkem512(), keys.ek.data(), keys.ek.size()), 0);
    EXPECT_EQ(kem_check_decaps_key(kem_params_mlkem1024(), keys.dk.data(), keys.dk.size()), 0);
}

// Racing first uses all see one filled record.
TEST(KemRecords, FirstUseFromManyThreads) {
    std::vector<const kem_params*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Eight threads cycle through 988, 989 and 990 by index, so each record gets two or three
        // racing first uses.
        threads.emplace_back([&seen, i] { seen[i] = kem_params_by_nid(988 + static_cast<int>(i % 3)); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_NE(seen[i], nullptr);
        EXPECT_EQ(seen[i]->nid, 988 + static_cast<int>(i % 3));
        // A non-null slot shows that the method record was filled before the params record was
        // returned.
        EXPECT_NE(seen[i]->method->decapsulate, nullptr);
    }
}

}  // namespace
}  // namespace qel::lc
