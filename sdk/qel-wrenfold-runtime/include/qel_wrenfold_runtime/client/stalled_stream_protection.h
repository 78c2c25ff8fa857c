#pragma once

// Stalled-stream protection: before transmission the request body is wrapped so that the upload
// watch of the attempt can see how the transport takes up its data; before deserialisation the
// response body is wrapped so that it fails when the peer stops delivering. Which directions are
// guarded, and after what grace period a stall fails, comes from the bag's settings.

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_runtime_api/client/stalled_stream_protection.h"

namespace qel_wrenfold_runtime::client::stalled_stream_protection {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;

/** The sleep and the clock protection needs, the sleep checked first. */
tl::expected<std::pair<api::SharedAsyncSleep, api::SharedTimeSource>, qel_wrenfold_types::error::BoxError>
resolve_stalled_stream_components(const api::RuntimeComponents& rc);

class StalledStreamProtectionInterceptor final : public api::Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.write_str("StalledStreamProtectionInterceptor");
    }
    std::string_view name() const override { return "StalledStreamProtectionInterceptor"; }
    std::uint32_t hook_mask() const override {
        return api::hook_bit(api::Hook::ModifyBeforeTransmit) | api::hook_bit(api::Hook::ModifyBeforeDeserialization);
    }
    /** Upload: new shared logs in the bag and the request body recording into them (bodies known empty are left alone).
     */
    api::Outcome modify_before_transmit(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
    /** Download: the response body fails after the grace period below the minimum. */
    api::Outcome modify_before_deserialization(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
};

}  // namespace qel_wrenfold_runtime::client::stalled_stream_protection
