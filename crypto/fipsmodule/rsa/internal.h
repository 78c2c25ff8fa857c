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
/** The digest length must be the digest's: 36 for MD5+SHA-1, the table's for the others (reason 142 when none). */
int pkcs1_check_digest(int hash_nid, std::size_t digest_len);

/** A method hook of the (length, in, out, key, padding) shape; a negative result is a failure. */
using rsa_hook = int (*)(int in_len, const std::uint8_t* in, std::uint8_t* out, RSA* key, int padding);
/** Runs such a hook: inputs above 2^31 - 1 bytes are refused (reason 69). */
int rsa_run_hook(rsa_hook hook, RSA* key, std::size_t* out_len, std::uint8_t* out, const std::uint8_t* in,
                 std::size_t in_len, int padding);

/** out = in^e mod n as k bytes (k the modulus length); the input must be below n. */
int rsa_public_exp(RSA* key, std::uint8_t* out, const std::uint8_t* in, std::size_t k);

/** Writes 00 02 || PS || 00 || from with PS non-zero random bytes. */
int pkcs1_pad_type2(std::uint8_t* to, std::size_t to_len, const std::uint8_t* from, std::size_t from_len);

}  // namespace qel::lc
