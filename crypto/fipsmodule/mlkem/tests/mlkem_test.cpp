// Matrix expansion and noise sampling against SampleNTT and SamplePolyCBD written out on the
// single-lane SHAKE functions: every entry of A_hat and A_hat^T, the four-lane PRF at several
// lengths, and the nonce schedule of each set.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/fipsmodule/mlkem/mlkem.h"
#include "crypto/fipsmodule/sha/sha.h"

namespace qel::lc {
namespace {

using bytes = std::vector<std::uint8_t>;

// FIPS 203 Algorithm 7 read straight off one SHAKE-128 stream, three bytes at a time. Reports how
// many stream bytes it read.
mlkem_poly sample_ntt_reference(const bytes& seed34, std::size_t* bytes_read = nullptr) {
    sha3_ctx ctx;
    shake_init(&ctx, SHAKE128_BLOCKSIZE);
    shake_absorb(&ctx, seed34.data(), seed34.size());
    mlkem_poly p{};
    int j = 0;
    std::size_t read = 0;
    while (j < MLKEM_N) {
        std::uint8_t c[3];
        shake_squeeze(c, &ctx, 3);
        read += 3;
        const int d1 = c[0] + 256 * (c[1] % 16);
        const int d2 = c[1] / 16 + 16 * c[2];
        if (d1 < MLKEM_Q) p.coeffs[j++] = static_cast<std::int16_t>(d1);
        if (d2 < MLKEM_Q && j < MLKEM_N) p.coeffs[j++] = static_cast<std::int16_t>(d2);
    }
    if (bytes_read != nullptr) *bytes_read = read;
    return p;
}

bytes matrix_seed(const bytes& rho, int first, int second) {
    bytes seed = rho;
    seed.push_back(static_cast<std::uint8_t>(first));
    seed.push_back(static_cast<std::uint8_t>(second));
    return seed;
}

void expect_same(const mlkem_poly& a, const mlkem_poly& b, const std::string& what) {
    EXPECT_EQ(std::memcmp(a.coeffs, b.coeffs, sizeof(a.coeffs)), 0) << what;
}

bytes rho_from(std::uint8_t start) {
    bytes rho(32);
    for (int i = 0; i < 32; ++i) rho[i] = static_cast<std::uint8_t>(start * 31 + i);
    return rho;
}

// A_hat[i][j] = SampleNTT(rho || j || i); the transposed expansion is its transpose.
template <int K>
void check_matrix() {
    const bytes rho = rho_from(K);
    mlkem_matrix<K> plain, transposed;
    mlkem_expand_matrix<K>(&plain, rho.data(), false);
    mlkem_expand_matrix<K>(&transposed, rho.data(), true);
    for (int i = 0; i < K; ++i) {
        for (int j = 0; j < K; ++j) {
            const std::string where =
                "K " + std::to_string(K) + " (" + std::to_string(i) + "," + std::to_string(j) + ")";
            // Entries are NTT-domain polynomials: in the vector order on the vector path.
            mlkem_poly expected = sample_ntt_reference(matrix_seed(rho, j, i));
            mlkem_poly_to_vector_order(&expected);
            expect_same(plain.rows[i].vec[j], expected, where);
            expect_same(transposed.rows[i].vec[j], plain.rows[j].vec[i], where + " transposed");
        }
    }
}

TEST(MlkemSample, MatrixEntriesAreSampleNtt) {
    check_matrix<2>();
    check_matrix<3>();
    check_matrix<4>();
}

// Seeds whose first 504 stream bytes give fewer than 256 coefficients continue from the same
// stream, one block at a time, in every lane of the four-way sampler and on the single lane.
TEST(MlkemSample, ShortEntriesContinueFromTheirOwnStream) {
    std::vector<bytes> short_seeds;
    bytes rho = rho_from(0);
    for (int attempt = 0; attempt < 5000 && short_seeds.size() < 2; ++attempt) {
        rho[0] = static_cast<std::uint8_t>(attempt);
        rho[1] = static_cast<std::uint8_t>(attempt >> 8);
        std::size_t read = 0;
        sample_ntt_reference(matrix_seed(rho, 0, 0), &read);
        if (read > 504) short_seeds.push_back(matrix_seed(rho, 0, 0));
    }
    ASSERT_EQ(short_seeds.size(), 2u) << "no seed needing a fourth block among the attempts";
    const bytes ordinary = matrix_seed(rho_from(9), 1, 2);
    for (int lane = 0; lane < 4; ++lane) {
        for (const bytes& short_seed : short_seeds) {
            std::uint8_t slots[4 * 64] = {};
            for (int s = 0; s < 4; ++s) std::memcpy(slots + 64 * s, (s == lane ? short_seed : ordinary).data(), 34);
            mlkem_poly out[4];
            mlkem_sample_ntt_x4(&out[0], &out[1], &out[2], &out[3], slots);
            const mlkem_poly expected = sample_ntt_reference(short_seed);
            const mlkem_poly expected_ordinary = sample_ntt_reference(ordinary);
            for (int s = 0; s < 4; ++s) {
                expect_same(out[s], s == lane ? expected : expected_ordinary, "lane " + std::to_string(s));
            }
            mlkem_poly single;
            mlkem_sample_ntt(&single, short_seed.data());
            expect_same(single, expected, "single lane");
        }
    }
}

// Each lane of the four-lane PRF is the prefix of that lane's SHAKE-256 stream, for lengths below,
// at and beyond one 136-byte block.
TEST(MlkemSample, FourLanePrfIsShake256PerLane) {
    bytes in[4];
    for (int lane = 0; lane < 4; ++lane) in[lane] = bytes(33, static_cast<std::uint8_t>(0x10 * lane + 1));
    for (const std::size_t length :
         {std::size_t{1}, std::size_t{128}, std::size_t{136}, std::size_t{192}, std::size_t{300}}) {
        bytes out[4];
        for (auto& o : out) o = bytes(length + 8, 0xEE);
        EXPECT_EQ(mlkem_prf_x4(in[0].data(), in[1].data(), in[2].data(), in[3].data(), 33, out[0].data(), out[1].data(),
                               out[2].data(), out[3].data(), length),
                  1);
        for (int lane = 0; lane < 4; ++lane) {
            bytes expected(length);
            shake256_oneshot(in[lane].data(), 33, expected.data(), length);
            expected.resize(length + 8, 0xEE);  // nothing written past the length
            EXPECT_EQ(out[lane], expected) << "length " << length << " lane " << lane;
        }
    }
}

mlkem_poly cbd_reference(const std::uint8_t sigma[32], std::uint8_t nonce, int eta) {
    std::uint8_t in[33];
    std::memcpy(in, sigma, 32);
    in[32] = nonce;
    std::uint8_t buf[192];
    shake256_oneshot(in, sizeof(in), buf, 64 * static_cast<std::size_t>(eta));
    mlkem_poly p;
    if (eta == 3) {
        mlkem_poly_cbd3(&p, buf);
    } else {
        mlkem_poly_cbd2(&p, buf);
    }
    return p;
}

// Key generation draws s then e with eta1 and nonces from 0; encryption draws r with eta1, then
// e1 and e2 with eta2, nonces again from 0.
template <class P>
void check_noise_schedule() {
    constexpr int K = P::K;
    std::uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(0xA0 + i + K);
    mlkem_polyvec<K> s, e;
    mlkem_sample_keygen_noise<P>(&s, &e, seed);
    for (int i = 0; i < K; ++i) {
        expect_same(s.vec[i], cbd_reference(seed, static_cast<std::uint8_t>(i), P::ETA1), "s " + std::to_string(i));
        expect_same(e.vec[i], cbd_reference(seed, static_cast<std::uint8_t>(K + i), P::ETA1), "e " + std::to_string(i));
    }
    mlkem_polyvec<K> r, e1;
    mlkem_poly e2;
    mlkem_sample_encrypt_noise<P>(&r, &e1, &e2, seed);
    for (int i = 0; i < K; ++i) {
        expect_same(r.vec[i], cbd_reference(seed, static_cast<std::uint8_t>(i), P::ETA1), "r " + std::to_string(i));
        expect_same(e1.vec[i], cbd_reference(seed, static_cast<std::uint8_t>(K + i), P::ETA2),
                    "e1 " + std::to_string(i));
    }
    expect_same(e2, cbd_reference(seed, static_cast<std::uint8_t>(2 * K), P::ETA2), "e2");
}

TEST(MlkemSample, NoiseFollowsTheNonceSchedule) {
    check_noise_schedule<mlkem512_params>();
    check_noise_schedule<mlkem768_params>();
    check_noise_schedule<mlkem1024_params>();
}

// The three-polynomial batch still runs its fourth lane and drops it.
TEST(MlkemSample, AbsentFourthLaneIsDropped) {
    std::uint8_t sigma[32];
    for (int i = 0; i < 32; ++i) sigma[i] = static_cast<std::uint8_t>(i * 3);
    mlkem_poly p[4];
    mlkem_sample_noise_eta2_x4(&p[0], &p[1], &p[2], nullptr, sigma, 9, 200, 3, 255);
    expect_same(p[0], cbd_reference(sigma, 9, 2), "lane 0");
    expect_same(p[1], cbd_reference(sigma, 200, 2), "lane 1");
    expect_same(p[2], cbd_reference(sigma, 3, 2), "lane 2");
    mlkem_sample_noise_eta2_x4(&p[0], &p[1], &p[2], &p[3], sigma, 9, 200, 3, 255);
    expect_same(p[3], cbd_reference(sigma, 255, 2), "lane 3");
}

// K-PKE round trip at the scheme level: what encryption hides, decapsulation's decryption finds,
// for each set, and a decapsulation key's hash check passes on a generated key.
template <class P>
void check_round_trip() {
    using sizes = mlkem_sizes<P>;
    std::uint8_t seed[64], m[32];
    for (int i = 0; i < 64; ++i) seed[i] = static_cast<std::uint8_t>(i * 5 + P::K);
    for (int i = 0; i < 32; ++i) m[i] = static_cast<std::uint8_t>(0xF0 ^ i);
    std::vector<std::uint8_t> ek(sizes::ENCAPS_KEY), dk(sizes::DECAPS_KEY), ct(sizes::CIPHERTEXT);
    std::size_t ek_size = ek.size(), dk_size = dk.size();
    ASSERT_EQ(mlkem_keypair_from_seed<P>(ek.data(), &ek_size, dk.data(), &dk_size, seed), 0);
    EXPECT_EQ(mlkem_decaps_key_hash_check<P>(dk.data()), 0);
    std::uint8_t k1[32], k2[32];
    ASSERT_EQ(mlkem_encapsulate_with_seed<P>(ct.data(), k1, ek.data(), m), 0);
    ASSERT_EQ(mlkem_decapsulate<P>(k2, ct.data(), dk.data()), 0);
    EXPECT_EQ(std::memcmp(k1, k2, 32), 0) << P::K;
    // The z half of the seed lands at the end of the decapsulation key, and ek inside it.
    EXPECT_EQ(std::memcmp(dk.data() + sizes::DK_Z_OFFSET, seed + 32, 32), 0);
    EXPECT_EQ(std::memcmp(dk.data() + sizes::DK_EK_OFFSET, ek.data(), ek.size()), 0);
}

TEST(MlkemScheme, RoundTripEverySet) {
    check_round_trip<mlkem512_params>();
    check_round_trip<mlkem768_params>();
    check_round_trip<mlkem1024_params>();
}

}  // namespace
}  // namespace qel::lc
