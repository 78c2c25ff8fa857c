// Matrix expansion (SampleNTT on SHAKE-128) and noise sampling (SamplePolyCBD on PRF =
// SHAKE-256), hashing four independent streams at a time on the four-lane Keccak.

#include <cstring>

#include "crypto/fipsmodule/mlkem/mlkem.h"
#include "crypto/fipsmodule/sha/sha.h"
#include "crypto/mem/mem.h"

namespace qel::lc {

namespace {

constexpr std::size_t SEED_SLOT = 64;          // four slots side by side, each rho or sigma then index bytes
constexpr std::size_t MATRIX_SEED_BYTES = 34;  // rho || column || row
constexpr std::size_t NOISE_SEED_BYTES = 33;   // sigma || nonce
constexpr std::size_t FIRST_SQUEEZE = 3 * SHAKE128_BLOCKSIZE;  // 504 bytes: 256 coefficients nearly always

// e2 of ML-KEM-512 and ML-KEM-1024: one PRF lane outside the four-lane batches.
void sample_single_cbd2(mlkem_poly* p, const std::uint8_t sigma[MLKEM_SYM_BYTES], std::uint8_t nonce) {
    std::uint8_t in[NOISE_SEED_BYTES];
    std::uint8_t buf[128];
    std::memcpy(in, sigma, MLKEM_SYM_BYTES);
    in[MLKEM_SYM_BYTES] = nonce;
    shake256_oneshot(in, sizeof(in), buf, sizeof(buf));
    mlkem_poly_cbd2(p, buf);
    mem_cleanse(buf, sizeof(buf));
    mem_cleanse(in, sizeof(in));
}

// PRF(sigma, nonce_i) on four lanes, lane i squeezed into out[i].
template <std::size_t N>
void noise_prf_x4(std::uint8_t (&out)[4][N], const std::uint8_t sigma[MLKEM_SYM_BYTES], const std::uint8_t nonces[4]) {
    alignas(32) std::uint8_t seeds[4 * SEED_SLOT];
    std::memset(seeds, 0, sizeof(seeds));
    for (int lane = 0; lane < 4; ++lane) {
        std::memcpy(seeds + SEED_SLOT * lane, sigma, MLKEM_SYM_BYTES);
        seeds[SEED_SLOT * lane + MLKEM_SYM_BYTES] = nonces[lane];
    }
    mlkem_prf_x4(seeds, seeds + SEED_SLOT, seeds + 2 * SEED_SLOT, seeds + 3 * SEED_SLOT, NOISE_SEED_BYTES, out[0],
                 out[1], out[2], out[3], N);
    mem_cleanse(seeds, sizeof(seeds));
}

constexpr std::uint8_t FIRST_FOUR_NONCES[4] = {0, 1, 2, 3};

}  // namespace

int shake128x4_init(mlkem_keccak_x4* state) {
    std::memset(state, 0, sizeof(*state));
    return 1;
}

int shake128x4_absorb_once(mlkem_keccak_x4* state, const std::uint8_t* in0, const std::uint8_t* in1,
                           const std::uint8_t* in2, const std::uint8_t* in3, std::size_t length) {
    Keccak1600_Absorb_once_x4(state->A, in0, in1, in2, in3, length, SHAKE128_BLOCKSIZE, SHAKE_PAD_CHAR);
    return 1;
}

int shake128x4_squeeze_blocks(std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3,
                              mlkem_keccak_x4* state, std::size_t blocks) {
    keccak1600_squeeze_blocks_x4(state->A, out0, out1, out2, out3, blocks, SHAKE128_BLOCKSIZE);
    return 1;
}

void mlkem_sample_ntt_x4(mlkem_poly* p0, mlkem_poly* p1, mlkem_poly* p2, mlkem_poly* p3,
                         const std::uint8_t seeds[4 * SEED_SLOT]) {
    mlkem_poly* polys[4] = {p0, p1, p2, p3};
    alignas(32) std::uint8_t buf[4][512];
    mlkem_keccak_x4 state;
    shake128x4_init(&state);
    shake128x4_absorb_once(&state, seeds, seeds + SEED_SLOT, seeds + 2 * SEED_SLOT, seeds + 3 * SEED_SLOT,
                           MATRIX_SEED_BYTES);
    shake128x4_squeeze_blocks(buf[0], buf[1], buf[2], buf[3], &state, 3);
    unsigned count[4];
    for (int lane = 0; lane < 4; ++lane)
        count[lane] = mlkem_rej_uniform(polys[lane]->coeffs, 0, buf[lane], FIRST_SQUEEZE);
    // A short lane continues from its own stream, one block at a time; full lanes squeeze along.
    while (count[0] < MLKEM_N || count[1] < MLKEM_N || count[2] < MLKEM_N || count[3] < MLKEM_N) {
        shake128x4_squeeze_blocks(buf[0], buf[1], buf[2], buf[3], &state, 1);
        for (int lane = 0; lane < 4; ++lane) {
            count[lane] = mlkem_rej_uniform(polys[lane]->coeffs, count[lane], buf[lane], SHAKE128_BLOCKSIZE);
        }
    }
    mem_cleanse(buf, sizeof(buf));
}

void mlkem_sample_ntt(mlkem_poly* p, const std::uint8_t seed[MATRIX_SEED_BYTES]) {
    std::uint8_t buf[FIRST_SQUEEZE];
    sha3_ctx ctx;
    shake_init(&ctx, SHAKE128_BLOCKSIZE);
    shake_absorb(&ctx, seed, MATRIX_SEED_BYTES);
    shake_squeeze(buf, &ctx, FIRST_SQUEEZE);
    unsigned count = mlkem_rej_uniform(p->coeffs, 0, buf, FIRST_SQUEEZE);
    while (count < MLKEM_N) {
        shake_squeeze(buf, &ctx, SHAKE128_BLOCKSIZE);
        count = mlkem_rej_uniform(p->coeffs, count, buf, SHAKE128_BLOCKSIZE);
    }
    mem_cleanse(buf, sizeof(buf));
}

// Entry (i, j) of A_hat is SampleNTT(rho || j || i); of A_hat^T, SampleNTT(rho || i || j). Entries
// are filled in row-major order, four per batch; ML-KEM-768's ninth entry takes a single lane.
template <int K>
void mlkem_expand_matrix(mlkem_matrix<K>* a, const std::uint8_t rho[MLKEM_SYM_BYTES], bool transposed) {
    alignas(32) std::uint8_t seeds[4 * SEED_SLOT];
    std::memset(seeds, 0, sizeof(seeds));
    for (int lane = 0; lane < 4; ++lane) std::memcpy(seeds + SEED_SLOT * lane, rho, MLKEM_SYM_BYTES);
    auto set_index = [&](std::uint8_t* slot, int entry) {
        const int i = entry / K, j = entry % K;
        slot[32] = static_cast<std::uint8_t>(transposed ? i : j);
        slot[33] = static_cast<std::uint8_t>(transposed ? j : i);
    };
    auto entry_at = [a](int entry) { return &a->rows[entry / K].vec[entry % K]; };
    int entry = 0;
    for (; entry + 4 <= K * K; entry += 4) {
        for (int lane = 0; lane < 4; ++lane) set_index(seeds + SEED_SLOT * lane, entry + lane);
        mlkem_sample_ntt_x4(entry_at(entry), entry_at(entry + 1), entry_at(entry + 2), entry_at(entry + 3), seeds);
    }
    for (; entry < K * K; ++entry) {
        set_index(seeds, entry);
        mlkem_sample_ntt(entry_at(entry), seeds);
    }
    // Sampled entries come in the standard order; the vector path keeps NTT-domain polynomials in
    // its own, entered here once per entry.
    for (auto& row : a->rows) {
        for (auto& p : row.vec) mlkem_poly_to_vector_order(&p);
    }
    mem_cleanse(seeds, sizeof(seeds));
}

template void mlkem_expand_matrix<2>(mlkem_matrix<2>*, const std::uint8_t*, bool);
template void mlkem_expand_matrix<3>(mlkem_matrix<3>*, const std::uint8_t*, bool);
template void mlkem_expand_matrix<4>(mlkem_matrix<4>*, const std::uint8_t*, bool);

int mlkem_prf_x4(const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* in2, const std::uint8_t* in3,
                 std::size_t in_length, std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3,
                 std::size_t out_length) {
    mlkem_keccak_x4 state;
    std::memset(&state, 0, sizeof(state));
    Keccak1600_Absorb_once_x4(state.A, in0, in1, in2, in3, in_length, SHAKE256_BLOCKSIZE, SHAKE_PAD_CHAR);
    const std::size_t blocks = out_length / SHAKE256_BLOCKSIZE;
    keccak1600_squeeze_blocks_x4(state.A, out0, out1, out2, out3, blocks, SHAKE256_BLOCKSIZE);
    std::uint8_t tail[4][SHAKE256_BLOCKSIZE];
    const std::size_t done = blocks * SHAKE256_BLOCKSIZE;
    const std::size_t rest = out_length - done;
    if (rest != 0) {
        keccak1600_squeeze_blocks_x4(state.A, tail[0], tail[1], tail[2], tail[3], 1, SHAKE256_BLOCKSIZE);
        std::uint8_t* outs[4] = {out0, out1, out2, out3};
        for (int lane = 0; lane < 4; ++lane) std::memcpy(outs[lane] + done, tail[lane], rest);
    }
    mem_cleanse(tail, sizeof(tail));
    mem_cleanse(&state, sizeof(state));
    return 1;
}

void mlkem_sample_noise_eta2_x4(mlkem_poly* p0, mlkem_poly* p1, mlkem_poly* p2, mlkem_poly* p3,
                                const std::uint8_t sigma[MLKEM_SYM_BYTES], std::uint8_t nonce0, std::uint8_t nonce1,
                                std::uint8_t nonce2, std::uint8_t nonce3) {
    std::uint8_t out[4][128];
    const std::uint8_t nonces[4] = {nonce0, nonce1, nonce2, nonce3};
    noise_prf_x4(out, sigma, nonces);
    mlkem_poly_cbd2(p0, out[0]);
    mlkem_poly_cbd2(p1, out[1]);
    mlkem_poly_cbd2(p2, out[2]);
    if (p3 != nullptr) mlkem_poly_cbd2(p3, out[3]);
    mem_cleanse(out, sizeof(out));
}

// The nonce schedule of FIPS 203: key generation draws s then e from sigma with nonces counting up
// from 0; encryption draws r, then e1, then e2 from the coins, again from 0.
template <>
void mlkem_sample_keygen_noise<mlkem512_params>(mlkem_polyvec<2>* s, mlkem_polyvec<2>* e,
                                                const std::uint8_t sigma[MLKEM_SYM_BYTES]) {
    std::uint8_t out[4][192];
    noise_prf_x4(out, sigma, FIRST_FOUR_NONCES);
    mlkem_poly_cbd3(&s->vec[0], out[0]);
    mlkem_poly_cbd3(&s->vec[1], out[1]);
    mlkem_poly_cbd3(&e->vec[0], out[2]);
    mlkem_poly_cbd3(&e->vec[1], out[3]);
    mem_cleanse(out, sizeof(out));
}

template <>
void mlkem_sample_keygen_noise<mlkem768_params>(mlkem_polyvec<3>* s, mlkem_polyvec<3>* e,
                                                const std::uint8_t sigma[MLKEM_SYM_BYTES]) {
    mlkem_sample_noise_eta2_x4(&s->vec[0], &s->vec[1], &s->vec[2], nullptr, sigma, 0, 1, 2, 255);
    mlkem_sample_noise_eta2_x4(&e->vec[0], &e->vec[1], &e->vec[2], nullptr, sigma, 3, 4, 5, 255);
}

template <>
void mlkem_sample_keygen_noise<mlkem1024_params>(mlkem_polyvec<4>* s, mlkem_polyvec<4>* e,
                                                 const std::uint8_t sigma[MLKEM_SYM_BYTES]) {
    mlkem_sample_noise_eta2_x4(&s->vec[0], &s->vec[1], &s->vec[2], &s->vec[3], sigma, 0, 1, 2, 3);
    mlkem_sample_noise_eta2_x4(&e->vec[0], &e->vec[1], &e->vec[2], &e->vec[3], sigma, 4, 5, 6, 7);
}

template <>
void mlkem_sample_encrypt_noise<mlkem512_params>(mlkem_polyvec<2>* r, mlkem_polyvec<2>* e1, mlkem_poly* e2,
                                                 const std::uint8_t coins[MLKEM_SYM_BYTES]) {
    std::uint8_t out[4][192];
    noise_prf_x4(out, coins, FIRST_FOUR_NONCES);
    // eta1 = 3 for r, eta2 = 2 for e1: the first 128 bytes of the 192-byte lanes are exactly
    // PRF_2's output, since a SHAKE stream's prefix does not depend on the length asked.
    mlkem_poly_cbd3(&r->vec[0], out[0]);
    mlkem_poly_cbd3(&r->vec[1], out[1]);
    mlkem_poly_cbd2(&e1->vec[0], out[2]);
    mlkem_poly_cbd2(&e1->vec[1], out[3]);
    mem_cleanse(out, sizeof(out));
    sample_single_cbd2(e2, coins, 4);
}

template <>
void mlkem_sample_encrypt_noise<mlkem768_params>(mlkem_polyvec<3>* r, mlkem_polyvec<3>* e1, mlkem_poly* e2,
                                                 const std::uint8_t coins[MLKEM_SYM_BYTES]) {
    mlkem_sample_noise_eta2_x4(&r->vec[0], &r->vec[1], &r->vec[2], nullptr, coins, 0, 1, 2, 255);
    mlkem_sample_noise_eta2_x4(&e1->vec[0], &e1->vec[1], &e1->vec[2], e2, coins, 3, 4, 5, 6);
}

template <>
void mlkem_sample_encrypt_noise<mlkem1024_params>(mlkem_polyvec<4>* r, mlkem_polyvec<4>* e1, mlkem_poly* e2,
                                                  const std::uint8_t coins[MLKEM_SYM_BYTES]) {
    mlkem_sample_noise_eta2_x4(&r->vec[0], &r->vec[1], &r->vec[2], &r->vec[3], coins, 0, 1, 2, 3);
    mlkem_sample_noise_eta2_x4(&e1->vec[0], &e1->vec[1], &e1->vec[2], &e1->vec[3], coins, 4, 5, 6, 7);
    sample_single_cbd2(e2, coins, 8);
}

}  // namespace qel::lc
