#pragma once

// The RSA code's own records: blinding records and the helpers shared between the private
// operation, padding and key generation.

#include <cstddef>
#include <cstdint>

#include "qel_lc/rsa.h"

namespace qel::lc {

/** One slot of a key's blinding cache, used by one thread at a time. */
struct blinding_record {
    bignum* blind_factor;    // x^e * R mod n
    bignum* unblind_factor;  // x^-1 * R mod n
    std::uint32_t uses;      // uses since the factors were drawn; 31 draws fresh ones next time
};

/** Uses after which a record draws fresh factors (the value 31 forces a draw on the next use). */
inline constexpr std::uint32_t BLINDING_REFRESH_USES = 31;

blinding_record* blinding_new();
void blinding_free(blinding_record* record);
void blinding_invalidate(blinding_record* record);
/** f = f * x^e mod n (Montgomery form of `mont`); refreshes or squares the factors first. */
int blinding_apply(bignum* f, blinding_record* record, const bignum* e, const bn_mont_ctx* mont, BN_CTX* ctx);
/** f = f * x^-1 mod n. */
int blinding_remove(bignum* f, const blinding_record* record, const bn_mont_ctx* mont, BN_CTX* ctx);

/** A record for the calling thread and its slot index (MAX_BLINDINGS_PER_RSA for a one-off one). */
blinding_record* rsa_blinding_get(RSA* key, std::size_t* index_used);
void rsa_blinding_release(RSA* key, blinding_record* record, std::size_t index);

/** The DigestInfo prefix of a digest, or NULL for a digest without one. */
struct pkcs1_prefix {
    int nid;
    std::uint8_t digest_len;
    std::uint8_t prefix_len;
    std::uint8_t prefix[19];
};
const pkcs1_prefix* pkcs1_prefix_for(int nid);

/** Writes 00 02 || PS || 00 || from with PS non-zero random bytes. */
int pkcs1_pad_type2(std::uint8_t* to, std::size_t to_len, const std::uint8_t* from, std::size_t from_len);

}  // namespace qel::lc
