// The OpenSSL side of ec_oracle.h.
#include "crypto/fipsmodule/ec/tests/ec_oracle.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace qel::lc::ec_oracle {

namespace {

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

bn_ptr to_bn(const bytes& b) { return bn_ptr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

bytes from_bn(const BIGNUM* bn, std::size_t len) {
    bytes out(len == 0 ? static_cast<std::size_t>(BN_num_bytes(bn)) : len);
    if (!out.empty()) BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    return out;
}

std::optional<bytes> to_oct(const EC_GROUP* group, const EC_POINT* point, point_conversion_form_t form,
                            BN_CTX* ctx) {
    if (EC_POINT_is_at_infinity(group, point) == 1) return bytes{0};
    const std::size_t len = EC_POINT_point2oct(group, point, form, nullptr, 0, ctx);
    if (len == 0) return std::nullopt;
    bytes out(len);
    if (EC_POINT_point2oct(group, point, form, out.data(), out.size(), ctx) != len) return std::nullopt;
    return out;
}

point_ptr from_oct(const EC_GROUP* group, const bytes& encoding, BN_CTX* ctx) {
    point_ptr point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), encoding.data(), encoding.size(), ctx) != 1) return nullptr;
    return point;
}

}  // namespace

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
    if (!r || EC_POINT_mul(group.get(), r.get(), g_bn.get(), p.get(), p ? k_bn.get() : nullptr, ctx.get()) != 1) {
        return std::nullopt;
    }
    return to_oct(group.get(), r.get(), POINT_CONVERSION_UNCOMPRESSED, ctx.get());
}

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

std::optional<bytes> encode(int curve_id, const bytes& point, int form) {
    group_ptr group(EC_GROUP_new_by_curve_name(curve_id));
    ctx_ptr ctx(BN_CTX_new());
    if (!group) return std::nullopt;
    point_ptr p = from_oct(group.get(), point, ctx.get());
    if (!p) return std::nullopt;
    return to_oct(group.get(), p.get(), static_cast<point_conversion_form_t>(form), ctx.get());
}

bool accepts(int curve_id, const bytes& encoding) {
    group_ptr group(EC_GROUP_new_by_curve_name(curve_id));
    ctx_ptr ctx(BN_CTX_new());
    return group && from_oct(group.get(), encoding, ctx.get()) != nullptr;
}

}  // namespace qel::lc::ec_oracle
