/*
 * Exercises the generic key object layer with toy and HMAC keys: reference counting, setting and
 * assigning types, operations that a type lacks, parameter comparison and copying, and the HMAC
 * raw private key slots. Keys come from the helpers in test_key_type.h. Where a call is expected
 * to fail, the test clears the error queue, makes the call, then compares the newest packed error
 * code with the expected reason, so that order matters in every table loop. Each test frees its
 * keys by hand at its end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "crypto/err/err.h"
#include "crypto/fipsmodule/evp/internal.h"
#include "crypto/mem/mem.h"
#include "test_key_type.h"

namespace qel::lc {
namespace {

using testing::bytes;
using testing::toy_of;

// Reads the data string of the entry at the top of the error queue by indexing entries with top
// directly, so it is meaningful only right after a failing call has pushed an entry.
const char* newest_error_text() {
    const err_state* state = err_get_state();
    return state->entries[state->top].data;
}

// Up-ref returns 1 and raises the count to two, so the first free only drops a reference: the toy
// material, its 2-byte public value (16 bits) and the reported size stay reachable until the
// second free.
TEST(KeyObjects, SharedKeyKeepsMaterialUntilLastReference) {
    EVP_PKEY* key = testing::new_toy_key({1, 2}, {3}, 1);
    EXPECT_EQ(evp_pkey_up_ref(key), 1);
    evp_pkey_free(key);
    ASSERT_NE(toy_of(key), nullptr);
    EXPECT_EQ(toy_of(key)->pub, (bytes{1, 2}));
    EXPECT_EQ(evp_pkey_bits(key), 16);
    EXPECT_EQ(evp_pkey_size(key), 32);
    evp_pkey_free(key);
}

TEST(KeyObjects, SetTypeByIdentifier) {
    // With a null key the call only answers whether the identifier names a key type: HMAC does and
    // 12345 does not, and that failure records its reason with the identifier as text.
    EXPECT_EQ(evp_pkey_set_type(nullptr, evp_pkey_type::HMAC), 1);
    // Cleared so that the newest code checked below comes from the 12345 call alone.
    err_clear_queue();
    EXPECT_EQ(evp_pkey_set_type(nullptr, 12345), 0);
    EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, evp_reason::UNSUPPORTED_ALGORITHM));
    ASSERT_NE(newest_error_text(), nullptr);
    EXPECT_STREQ(newest_error_text(), "algorithm 12345");

    // Setting a type releases the material the key held and leaves it empty.
    EVP_PKEY* key = testing::new_hmac_key({9, 9, 9});
    EXPECT_EQ(evp_pkey_set_type(key, evp_pkey_type::HMAC), 1);
    EXPECT_EQ(key->key_data, nullptr);
    EXPECT_EQ(evp_pkey_id(key), evp_pkey_type::HMAC);
    evp_pkey_free(key);
}

TEST(KeyObjects, AssignWithoutMaterialKeepsTheType) {
    EVP_PKEY* key = evp_pkey_new();
    // Assigning null material fails with 0 but still leaves the type set, as the next check shows.
    // A zeroed hmac_key record then succeeds, and the key holds that exact pointer. The record is
    // not freed here; freeing the key is left to release it.
    EXPECT_EQ(evp_pkey_assign(key, evp_pkey_type::HMAC, nullptr), 0);
    EXPECT_EQ(evp_pkey_id(key), evp_pkey_type::HMAC);
    auto* record = static_cast<hmac_key*>(mem_zalloc(sizeof(hmac_key)));
    EXPECT_EQ(evp_pkey_assign(key, evp_pkey_type::HMAC, record), 1);
    EXPECT_EQ(key->key_data, record);
    evp_pkey_free(key);
}

// An object number the library knows but has no key type for.
constexpr int ED448 = 960;

// Types whose rows do not exist and slots a type lacks fail with their reasons; none of them is
// answered by a stub that reports success. KEM keys come only from their own raw constructor.
TEST(KeyObjects, OperationsATypeLacksNeverSucceed) {
    EVP_PKEY* hmac = testing::new_hmac_key({1, 2, 3});
    // Its address is handed to assign as Ed448 material. The case counts as a success if the call
    // reports success or if the key kept that pointer.
    int sentinel = 0;
    // Each case makes one call, returns true if anything succeeded, and names the EVP reason that
    // must be the newest error afterwards.
    struct lacking {
        const char* name;
        std::function<bool()> succeeded;
        int reason;
    };
    const lacking cases[] = {
        {"Ed448 type", [] { return evp_pkey_set_type(nullptr, ED448) != 0; }, evp_reason::UNSUPPORTED_ALGORITHM},
        {"assign Ed448 material",
         [&] {
             EVP_PKEY* key = evp_pkey_new();
             const bool ok = evp_pkey_assign(key, ED448, &sentinel) != 0;
             const bool kept = key->key_data == &sentinel;
             evp_pkey_free(key);
             return ok || kept;
         },
         evp_reason::UNSUPPORTED_ALGORITHM},
        {"raw DSA key",
         [] {
             const std::uint8_t raw[32] = {9};
             // Only whether the returned pointer was null is read after the free.
             EVP_PKEY* key = evp_pkey_new_raw_public_key(evp_pkey_type::DSA, nullptr, raw, sizeof raw);
             evp_pkey_free(key);
             return key != nullptr;
         },
         evp_reason::UNSUPPORTED_ALGORITHM},
        {"raw KEM key",
         [] {
             const std::uint8_t raw[32] = {9};
             EVP_PKEY* key = evp_pkey_new_raw_public_key(evp_pkey_type::KEM, nullptr, raw, sizeof raw);
             evp_pkey_free(key);
             return key != nullptr;
         },
         evp_reason::UNSUPPORTED_ALGORITHM},
        {"raw public key of an HMAC key",
         [&] {
             // A null buffer asks only for the length, and even this query must fail for an HMAC
             // key.
             std::size_t length = 0;
             return evp_pkey_get_raw_public_key(hmac, nullptr, &length) != 0;
         },
         evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE},
        {"context for an Ed448 identifier",
         [] {
             EVP_PKEY_CTX* ctx = evp_pkey_ctx_new_id(ED448, nullptr);
             evp_pkey_ctx_free(ctx);
             return ctx != nullptr;
         },
         evp_reason::UNSUPPORTED_ALGORITHM},
        {"signing with an HMAC key's context",
         [&] {
             // The context is made from the HMAC key, and the init call is the one that must fail
             // with the key-type reason.
             EVP_PKEY_CTX* ctx = evp_pkey_ctx_for_key(hmac, nullptr);
             const bool ok = evp_pkey_sign_init(ctx) != 0;
             evp_pkey_ctx_free(ctx);
             return ok;
         },
         evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE},
        {"deriving with an HMAC key's context",
         [&] {
             EVP_PKEY_CTX* ctx = evp_pkey_ctx_for_key(hmac, nullptr);
             const bool ok = evp_pkey_derive_init(ctx) != 0;
             evp_pkey_ctx_free(ctx);
             return ok;
         },
         evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE},
        {"generating an HKDF key",
         [] {
             EVP_PKEY_CTX* ctx = evp_pkey_ctx_new_id(evp_pkey_type::HKDF, nullptr);
             const bool ok = evp_pkey_keygen_init(ctx) != 0;
             evp_pkey_ctx_free(ctx);
             return ok;
         },
         evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE},
        {"verifying with an HMAC key",
         [&] {
             // Zeroed first so the cleanup below runs on a defined context even when init fails.
             EVP_MD_CTX md;
             evp_md_ctx_zero(&md);
             const bool ok = evp_digest_verify_init(&md, nullptr, evp_sha256(), nullptr, hmac) != 0;
             EVP_MD_CTX_cleanup(&md);
             return ok;
         },
         evp_reason::OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE},
    };
    // Clearing before each case keeps a reason left by an earlier case from being read as this
    // one's.
    for (const lacking& c : cases) {
        err_clear_queue();
        EXPECT_FALSE(c.succeeded()) << c.name;
        EXPECT_EQ(err_peek_newest_code(), err_pack(lib::EVP, c.reason)) << c.name;
    }
    evp_pkey_free(hmac);
}

TEST(KeyObjects, Parameters) {
    // The third argument is the toy group: 5 and 5 match, 6 differs, and 0 makes params_missing
    // report 1.
    EVP_PKEY* a = testing::new_toy_key({1}, {}, 5);
    EVP_PKEY* same = testing::new_toy_key({2}, {}, 5);
    EVP_PKEY* other = testing::new_toy_key({3}, {}, 6);
    EVP_PKEY* missing = testing::new_toy_key({4}, {}, 0);
    EVP_PKEY* hmac = testing::new_hmac_key({1});
    EVP_PKEY* hmac2 = testing::new_hmac_key({2});

    // 1 means equal, 0 means different groups, and -1 means different key types. Two HMAC keys
    // give -2.
    EXPECT_EQ(evp_pkey_cmp_parameters(a, same), 1);
    EXPECT_EQ(evp_pkey_cmp_parameters(a, other), 0);
    EXPECT_EQ(evp_pkey_cmp_parameters(a, hmac), -1);
    EXPECT_EQ(evp_pkey_cmp_parameters(hmac, hmac2), -2);
    EXPECT_EQ(evp_pkey_params_missing(hmac), 0);
    EXPECT_EQ(evp_pkey_params_missing(missing), 1);

    struct copy_case {
        const char* name;
        EVP_PKEY* to;
        EVP_PKEY* from;
        int result;
        int reason;
    };
    // A copy never overwrites: a target that already holds different parameters fails. Equal ones
    // succeed and push no error, so the expected code for that case is 0.
    const copy_case cases[] = {
        {"different types", hmac, a, 0, evp_reason::DIFFERENT_KEY_TYPES},
        {"source lacks them", same, missing, 0, evp_reason::MISSING_PARAMETERS},
        {"different ones already set", a, other, 0, evp_reason::DIFFERENT_PARAMETERS},
        {"equal ones already set", a, same, 1, 0},
    };
    for (const copy_case& c : cases) {
        err_clear_queue();
        EXPECT_EQ(evp_pkey_copy_parameters(c.to, c.from), c.result) << c.name;
        EXPECT_EQ(err_peek_newest_code(), c.reason == 0 ? 0u : err_pack(lib::EVP, c.reason)) << c.name;
    }

    // A target whose group is 0 takes the source's group, 6.
    EXPECT_EQ(evp_pkey_copy_parameters(missing, other), 1);
    EXPECT_EQ(toy_of(missing)->group, 6);
    // An empty key takes the source's type with its parameters.
    EVP_PKEY* empty = evp_pkey_new();
    EXPECT_EQ(evp_pkey_copy_parameters(empty, a), 1);
    EXPECT_EQ(evp_pkey_id(empty), testing::TOY_TYPE);
    EXPECT_EQ(toy_of(empty)->group, 5);

    for (EVP_PKEY* key : {a, same, other, missing, hmac, hmac2, empty}) evp_pkey_free(key);
}

TEST(KeyObjects, HmacRawPrivateKey) {
    EVP_PKEY* key = testing::new_hmac_key({7, 8, 9});
    // A key that holds material takes no other.
    const std::uint8_t other[] = {1};
    EXPECT_EQ(hmac_asn1_meth.set_raw_private(key, other, sizeof other, nullptr, 0), 0);

    std::size_t length = 0;
    // A null buffer asks for the length, 3 for the three key bytes. A buffer declared as 2 bytes
    // long is refused, and the exact 3 gets the bytes copied.
    EXPECT_EQ(hmac_asn1_meth.get_raw_private(key, nullptr, &length), 1);
    EXPECT_EQ(length, 3u);
    std::uint8_t out[3] = {};
    length = 2;
    EXPECT_EQ(hmac_asn1_meth.get_raw_private(key, out, &length), 0);
    length = sizeof out;
    EXPECT_EQ(hmac_asn1_meth.get_raw_private(key, out, &length), 1);
    EXPECT_EQ(bytes(out, out + 3), (bytes{7, 8, 9}));
    // HMAC reports a size of 64 and 0 bits for this 3-byte key.
    EXPECT_EQ(evp_pkey_size(key), 64);
    EXPECT_EQ(evp_pkey_bits(key), 0);
    evp_pkey_free(key);

    // An HMAC key made from no bytes still answers the length query, with 0, rather than failing.
    EVP_PKEY* empty = testing::new_hmac_key({});
    EXPECT_EQ(hmac_asn1_meth.get_raw_private(empty, nullptr, &length), 1);
    EXPECT_EQ(length, 0u);
    evp_pkey_free(empty);
}

}  // namespace
}  // namespace qel::lc
