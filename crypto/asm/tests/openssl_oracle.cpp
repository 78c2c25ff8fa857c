#include "openssl_oracle.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace qel::lc::testing {
namespace {

struct bn_free {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ctx_free {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct pkey_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;

// A failing call of the oracle is a broken test set-up, not a result to compare.
template <typename T>
T* check(T* p) {
    if (p == nullptr) {
        std::abort();
    }
    return p;
}
void check(int ok) {
    if (ok != 1) {
        std::abort();
    }
}

bn_ptr to_bn(std::span<const uint64_t> v) {
    std::vector<unsigned char> bytes(v.size() * 8);
    std::memcpy(bytes.data(), v.data(), bytes.size());  // x86-64: limbs are little-endian bytes
    return bn_ptr(check(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
}

limbs4 from_bn(const BIGNUM* bn) {
    limbs4 out{};
    check(BN_bn2lebinpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32) == 32 ? 1 : 0);
    return out;
}

const BIGNUM* prime() {
    static const bn_ptr p = [] {
        BIGNUM* bn = nullptr;
        check(BN_hex2bn(&bn, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed") > 0
                  ? 1
                  : 0);
        return bn_ptr(bn);
    }();
    return p.get();
}

BN_CTX* context() {
    thread_local std::unique_ptr<BN_CTX, ctx_free> ctx(check(BN_CTX_new()));
    return ctx.get();
}

}  // namespace

limbs4 oracle_mod_p(std::span<const uint64_t> v) {
    bn_ptr a = to_bn(v);
    bn_ptr r(check(BN_new()));
    check(BN_nnmod(r.get(), a.get(), prime(), context()));
    return from_bn(r.get());
}

limbs4 oracle_mul_mod_p(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    bn_ptr x = to_bn(a), y = to_bn(b);
    bn_ptr r(check(BN_new()));
    check(BN_mod_mul(r.get(), x.get(), y.get(), prime(), context()));
    return from_bn(r.get());
}

limbs4 oracle_add_mod_p(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    bn_ptr x = to_bn(a), y = to_bn(b);
    bn_ptr r(check(BN_new()));
    check(BN_mod_add(r.get(), x.get(), y.get(), prime(), context()));
    return from_bn(r.get());
}

limbs4 oracle_sub_mod_p(std::span<const uint64_t> a, std::span<const uint64_t> b) {
    bn_ptr x = to_bn(a), y = to_bn(b);
    bn_ptr r(check(BN_new()));
    check(BN_mod_sub(r.get(), x.get(), y.get(), prime(), context()));
    return from_bn(r.get());
}

limbs4 oracle_inv_mod_p(std::span<const uint64_t> a) {
    bn_ptr x = to_bn(a);
    bn_ptr r(check(BN_new()));
    check(BN_nnmod(r.get(), x.get(), prime(), context()));
    if (BN_is_zero(r.get())) {
        return limbs4{};
    }
    check(BN_mod_inverse(r.get(), r.get(), prime(), context()));
    return from_bn(r.get());
}

std::optional<bytes32> oracle_x25519(const bytes32& private_key, const bytes32& peer_public) {
    std::unique_ptr<EVP_PKEY, pkey_free> priv(check(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size())));
    std::unique_ptr<EVP_PKEY, pkey_free> peer(check(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size())));
    std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free> ctx(
        check(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr)));
    check(EVP_PKEY_derive_init(ctx.get()));
    check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()));
    bytes32 out{};
    size_t length = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
        return std::nullopt;
    }
    return out;
}

namespace {

bytes32 raw_public_key(int type, const bytes32& private_key) {
    std::unique_ptr<EVP_PKEY, pkey_free> key(
        check(EVP_PKEY_new_raw_private_key(type, nullptr, private_key.data(), private_key.size())));
    bytes32 out{};
    size_t length = out.size();
    check(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length));
    check(length == out.size() ? 1 : 0);
    return out;
}

}  // namespace

bytes32 oracle_x25519_public_key(const bytes32& private_key) {
    return raw_public_key(EVP_PKEY_X25519, private_key);
}

bytes32 oracle_ed25519_public_key(const bytes32& seed) {
    return raw_public_key(EVP_PKEY_ED25519, seed);
}

std::array<uint8_t, 64> oracle_ed25519_sign(const bytes32& seed, std::span<const uint8_t> message) {
    std::unique_ptr<EVP_PKEY, pkey_free> key(
        check(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())));
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(check(EVP_MD_CTX_new()));
    check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()));
    std::array<uint8_t, 64> signature{};
    size_t length = signature.size();
    check(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()));
    check(length == signature.size() ? 1 : 0);
    return signature;
}

std::array<uint8_t, 64> oracle_sha512(std::initializer_list<std::span<const uint8_t>> parts) {
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(check(EVP_MD_CTX_new()));
    check(EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr));
    for (std::span<const uint8_t> part : parts) {
        check(EVP_DigestUpdate(ctx.get(), part.data(), part.size()));
    }
    std::array<uint8_t, 64> digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(ctx.get(), digest.data(), &length));
    return digest;
}

}  // namespace qel::lc::testing
