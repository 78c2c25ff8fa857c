// The OpenSSL side of ec_oracle.h.
#include "crypto/fipsmodule/ec/tests/ec_oracle.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include <memory>

namespace qel::lc::ec_oracle {

namespace {

// Deleters that let unique_ptr release each OpenSSL object, so every early return in the functions
// below frees whatever was already allocated.
struct free_group {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct free_point {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct free_bn {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct free_ctx {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using group_ptr = std::unique_ptr<EC_GROUP, free_group>;
using point_ptr = std::unique_ptr<EC_POINT, free_point>;
using bn_ptr = std::unique_ptr<BIGNUM, free_bn>;
using ctx_ptr = std::unique_ptr<BN_CTX, free_ctx>;

// Reads b as an unsigned big-endian integer, so an empty vector gives zero. A null result on
// allocation failure is passed on and caught by the callers' null checks.
bn_ptr to_bn(const bytes& b) { return bn_ptr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Big-endian bytes of bn, left-padded with zeros to len, or at minimal length when len is 0. For
// example, a 32-byte order with len 0 gives 32 bytes. A zero value with len 0 gives an empty
// vector, which is why the copy is guarded.
bytes from_bn(const BIGNUM* bn, std::size_t len) {
    bytes out(len == 0 ? static_cast<std::size_t>(BN_num_bytes(bn)) : len);
    if (!out.empty()) BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    return out;
}

// Encoding takes two passes: point2oct with no buffer returns the length needed, and a second call
// writes the bytes. Infinity is answered with the single byte 0 before either call, as the header
// describes. A length mismatch on the second call counts as failure.
std::optional<bytes> to_oct(const EC_GROUP* group, const EC_POINT* point, point_conversion_form_t form, BN_CTX* ctx) {
    if (EC_POINT_is_at_infinity(group, point) == 1) return bytes{0};
    const std::size_t len = EC_POINT_point2oct(group, point, form, nullptr, 0, ctx);
    if (len == 0) return std::nullopt;
    bytes out(len);
    if (EC_POINT_point2oct(group, point, form, out.data(), out.size(), ctx) != len) return std::nullopt;
    return out;
}

// Returns null both when allocation fails and when the reference rejects the encoding, so callers
// cannot tell the two apart. accepts relies on exactly this null.
point_ptr from_oct(const EC_GROUP* group, const bytes& encoding, BN_CTX* ctx) {
    point_ptr point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), encoding.data(), encoding.size(), ctx) != 1) return nullptr;
    return point;
}

struct free_pkey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct free_pkey_ctx {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct free_param_bld {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct free_params {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, free_pkey>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, free_pkey_ctx>;

// An EC key of the reference from a private scalar (its public point computed here) or a public
// point alone.
pkey_ptr make_key(int curve_id, const bytes* priv, const bytes* pub) {
    // The BN_CTX is created before the group check; both are owned by unique_ptrs and are freed on
    // every return path.
    group_ptr group(EC_GROUP_new_by_curve_name(curve_id));
    ctx_ptr ctx(BN_CTX_new());
    if (!group) return nullptr;
    // d stays null when only a public point is given. Its presence later decides both whether a
    // private parameter is pushed and whether a key pair or a public key alone is imported.
    bn_ptr d = priv != nullptr ? to_bn(*priv) : nullptr;
    std::optional<bytes> point;
    if (pub != nullptr) {
        point = *pub;
    } else {
        point_ptr q(EC_POINT_new(group.get()));
        // With no public point given, Q = d*G is computed here through EC_POINT_mul with only the
        // generator term. If d is also missing, the call fails.
        if (!q || !d || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) return nullptr;
        point = to_oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, ctx.get());
        if (!point) return nullptr;
    }
    std::unique_ptr<OSSL_PARAM_BLD, free_param_bld> bld(OSSL_PARAM_BLD_new());
    // The curve travels as the short name derived from the numeric id, the point as its SEC 1
    // octets, and the private scalar as a BIGNUM only when one exists.
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(curve_id), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size()) != 1 ||
        (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)) {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, free_params> params(OSSL_PARAM_BLD_to_param(bld.get()));
    pkey_ctx_ptr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // The selection passed to fromdata matches what was pushed: a key pair when d exists,
    // otherwise a public key only.
    if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return pkey_ptr(key);
}

}  // namespace

// p, a, b and the generator's coordinates are all padded to p's byte length, so a coefficient with
// leading zero bytes, such as a = 0, still comes out at full width. The order is returned at
// minimal length.
std::optional<curve_params> params(int curve_id) {
    group_ptr group(EC_GROUP_new_by_curve_name(curve_id));
    ctx_ptr ctx(BN_CTX_new());
    bn_ptr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    if (!group || !EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(), y.get(),
                                         ctx.get())) {
        return std::nullopt;
    }
    const auto len = static_cast<std::size_t>(BN_num_bytes(p.get()));
    return curve_params{from_bn(p.get(), len), from_bn(a.get(), len), from_bn(b.get(), len),
                        from_bn(x.get(), len), from_bn(y.get(), len), from_bn(EC_GROUP_get0_order(group.get()), 0)};
}

// The two terms are independent. An empty g passes a null generator scalar, and with no point both
// the point and its scalar are passed as null, so k is ignored in that case.
std::optional<bytes> mul(int curve_id, const bytes& g, const std::optional<bytes>& point, const bytes& k) {
    group_ptr group(EC_GROUP_new_by_curve_name(curve_id));
    ctx_ptr ctx(BN_CTX_new());
    if (!group) return std::nullopt;
    point_ptr p;
    if (point) {
        p = from_oct(group.get(), *point, ctx.get());
        if (!p) return std::nullopt;
    }
    bn_ptr g_bn = g.empty() ? nullptr : to_bn(g);
    bn_ptr k_bn = to_bn(k);
    point_ptr r(EC_POINT_new(group.get()));
    // Passing k_bn only when p exists keeps EC_POINT_mul from receiving a scalar without its
    // point.
    if (!r || EC_POINT_mul(group.get(), r.get(), g_bn.get(), p.get(), p ? k_bn.get() : nullptr, ctx.get()) != 1) {
        return std::nullopt;
    }
    return to_oct(group.get(), r.get(), POINT_CONVERSION_UNCOMPRESSED, ctx.get());
}

// Both inputs must decode as points of the curve. A refused encoding returns nullopt, just as a
// failed addition does.
std::optional<bytes> add(int curve_id, const bytes& a, const bytes& b) {
    group_ptr group(EC_GROUP_new_by_curve_name(curve_id));
    ctx_ptr ctx(BN_CTX_new());
    if (!group) return std::nullopt;
    point_ptr pa = from_oct(group.get(), a, ctx.get());
    point_ptr pb = from_oct(group.get(), b, ctx.get());
    point_ptr r(EC_POINT_new(group.get()));
    if (!pa || !pb || !r || EC_POINT_add(group.get(), r.get(), pa.get(), pb.get(), ctx.get()) != 1) {
        return std::nullopt;
    }
    return to_oct(group.get(), r.get(), POINT_CONVERSION_UNCOMPRESSED, ctx.get());
}

// Decodes and then re-encodes, so the result is the reference's own rendering of the point in the
// requested form. The cast hands form to point2oct unchecked.
std::optional<bytes> encode(int curve_id, const bytes& point, int form) {
    group_ptr group(EC_GROUP_new_by_curve_name(curve_id));
    ctx_ptr ctx(BN_CTX_new());
    if (!group) return std::nullopt;
    point_ptr p = from_oct(group.get(), point, ctx.get());
    if (!p) return std::nullopt;
    return to_oct(group.get(), p.get(), static_cast<point_conversion_form_t>(form), ctx.get());
}

// True only when the group exists and oct2point accepts the bytes as a point of it.
bool accepts(int curve_id, const bytes& encoding) {
    group_ptr group(EC_GROUP_new_by_curve_name(curve_id));
    ctx_ptr ctx(BN_CTX_new());
    return group && from_oct(group.get(), encoding, ctx.get()) != nullptr;
}

std::optional<key_pair> generate_key(int curve_id) {
    pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", OBJ_nid2sn(curve_id)));
    if (!key) return std::nullopt;
    BIGNUM* d = nullptr;
    std::size_t pub_len = 0;
    // The public point is fetched in two passes: a first call with no buffer reports its length,
    // and the second call copies it into out.pub.
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1 ||
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &pub_len) != 1) {
        // d may still be null here if the first getter failed; BN_free accepts a null pointer.
        BN_free(d);
        return std::nullopt;
    }
    bn_ptr d_owned(d);
    key_pair out;
    out.pub.resize(pub_len);
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.pub.data(), pub_len, &pub_len) != 1) {
        return std::nullopt;
    }
    group_ptr group(EC_GROUP_new_by_curve_name(curve_id));
    // The private scalar is padded to the order's byte length, so a scalar with leading zero bytes
    // still has a fixed width.
    out.priv = from_bn(d, static_cast<std::size_t>(BN_num_bytes(EC_GROUP_get0_order(group.get()))));
    return out;
}

std::optional<bytes> ecdsa_sign(int curve_id, const bytes& priv, const bytes& digest) {
    pkey_ptr key = make_key(curve_id, &priv, nullptr);
    if (!key) return std::nullopt;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t len = 0;
    // Signing takes two passes: the size query gives an upper bound, and the output is trimmed to
    // the length actually written, since a DER signature's length varies with its integers.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
        return std::nullopt;
    }
    bytes out(len);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &len, digest.data(), digest.size()) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

bool ecdsa_verify(int curve_id, const bytes& pub, const bytes& digest, const bytes& signature) {
    pkey_ptr key = make_key(curve_id, nullptr, &pub);
    if (!key) return false;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // Any failure along the way, whether building the key, the context or the verification itself,
    // reads as a rejected signature.
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

std::optional<bytes> ecdh(int curve_id, const bytes& priv, const bytes& peer_pub) {
    pkey_ptr key = make_key(curve_id, &priv, nullptr);
    pkey_ptr peer = make_key(curve_id, nullptr, &peer_pub);
    if (!key || !peer) return std::nullopt;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t len = 0;
    // The peer key carries only its public point. Derivation runs in two passes like signing, and
    // the result is trimmed to the length actually written.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
        return std::nullopt;
    }
    bytes out(len);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace qel::lc::ec_oracle
