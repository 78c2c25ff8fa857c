/*
 * Computes finite-field Diffie-Hellman with OpenSSL as a reference for the library's own code.
 * ffdh_generate asks OpenSSL for a key on a named group and exports p, g, q and both key values as
 * bytes. ffdh_derive rebuilds its own key and the peer's key from those bytes through key_from,
 * then runs the exchange. Each OpenSSL object sits in a unique_ptr with its free function, and
 * failures come back as nullopt.
 */
#include "crypto/test_support/ffdh_oracle.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

namespace qel::lc::oracle {

namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using bignum_ptr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Exports one numeric key parameter as big-endian bytes without leading zeros, or nullopt when the
// key lacks it. EVP_PKEY_get_bn_param allocates the BIGNUM, so it is freed here.
std::optional<std::vector<std::uint8_t>> get_bn(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

/** A key on `group` from its values; `priv` may be empty for a public key. */
pkey_ptr key_from(std::string_view group, const std::vector<std::uint8_t>& priv, const std::vector<std::uint8_t>& pub) {
    // Returned on each failure path; it carries the deleter only because pkey_ptr's type needs
    // one.
    pkey_ptr none(nullptr, EVP_PKEY_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    bignum_ptr pub_bn(BN_bin2bn(pub.data(), static_cast<int>(pub.size()), nullptr), BN_free);
    bignum_ptr priv_bn(priv.empty() ? nullptr : BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr),
                       BN_free);
    const std::string name(group);
    // A length of 0 makes OpenSSL measure the group name with strlen. The private value is pushed
    // only when one was given.
    if (!bld || !pub_bn || (!priv.empty() && !priv_bn) ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, name.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_bn.get()) != 1 ||
        (priv_bn && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv_bn.get()) != 1)) {
        return none;
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    // The selection follows priv_bn: a full key pair when a private value exists, otherwise a
    // public key alone.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, priv_bn ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return none;
    }
    return pkey_ptr(key, EVP_PKEY_free);
}

}  // namespace

std::optional<ffdh_key_pair> ffdh_generate(std::string_view group) {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), EVP_PKEY_CTX_free);
    const std::string name(group);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return std::nullopt;
    // The group goes in by name after keygen_init. The const_cast exists only because OSSL_PARAM
    // takes a non-const pointer.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(name.c_str()), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
        // Clears OpenSSL's error queue so this failure leaves nothing behind for later calls to
        // find.
        ERR_clear_error();
        return std::nullopt;
    }
    pkey_ptr key(raw, EVP_PKEY_free);
    auto p = get_bn(key.get(), OSSL_PKEY_PARAM_FFC_P);
    auto g = get_bn(key.get(), OSSL_PKEY_PARAM_FFC_G);
    auto q = get_bn(key.get(), OSSL_PKEY_PARAM_FFC_Q);
    auto priv = get_bn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    auto pub = get_bn(key.get(), OSSL_PKEY_PARAM_PUB_KEY);
    if (!p || !g || !q || !priv || !pub) return std::nullopt;
    return ffdh_key_pair{*p, *g, *q, *priv, *pub};
}

std::optional<std::vector<std::uint8_t>> ffdh_derive(std::string_view group, const ffdh_key_pair& own,
                                                     const std::vector<std::uint8_t>& peer_pub) {
    pkey_ptr key = key_from(group, own.priv, own.pub);
    // The peer carries only its public value, so an empty private vector is passed.
    pkey_ptr peer = key_from(group, {}, peer_pub);
    if (!key || !peer) {
        ERR_clear_error();
        return std::nullopt;
    }
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    // A pad value of 1 makes OpenSSL left-pad the secret with zeros to the size of p, as the
    // header promises.
    unsigned pad = 1;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_EXCHANGE_PARAM_PAD, &pad), OSSL_PARAM_construct_end()};
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 || EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(length);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // Trims to the length the second derive actually wrote.
    out.resize(length);
    return out;
}

}  // namespace qel::lc::oracle
