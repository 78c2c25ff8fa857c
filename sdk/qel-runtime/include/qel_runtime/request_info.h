#pragma once

// Two interceptors of the service clients: one tells the service, on every attempt, until when the
// client waits for it, which attempt it is and how many it makes at most (`zorv-sdk-request`); the
// other learns from each response's `date` header how far the service's clock runs ahead of ours,
// which the first uses for later attempts of the same operation.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"

namespace qel_runtime::service_clock_skew {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;

/** How far the service's clock was found ahead of the local one; never negative. */
struct ServiceClockSkew {
    api::Duration inner{};
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("ServiceClockSkew").field("inner", inner).finish();
    }
};

class ServiceClockSkewInterceptor final : public api::Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("ServiceClockSkewInterceptor"); }
    std::string_view name() const override { return "ServiceClockSkewInterceptor"; }
    std::uint32_t hook_mask() const override { return api::hook_bit(api::Hook::ModifyBeforeDeserialization); }

    /** Stores the skew measured from the response's `date`; a missing or unreadable date changes nothing. */
    api::Outcome modify_before_deserialization(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
};

}  // namespace qel_runtime::service_clock_skew

namespace qel_runtime::request_info {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;

/** The (key, value) pairs of the header, in order. */
class RequestInfoPairs final {
public:
    void add(std::string_view key, std::string value) { m_pairs.emplace_back(std::string(key), std::move(value)); }
    /** "key=value; key=value" */
    std::string to_text() const;

private:
    std::vector<std::pair<std::string, std::string>> m_pairs;
};

class RequestInfoInterceptor final : public api::Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("RequestInfoInterceptor"); }
    std::string_view name() const override { return "RequestInfoInterceptor"; }
    std::uint32_t hook_mask() const override { return api::hook_bit(api::Hook::ModifyBeforeTransmit); }

    /** Sets `zorv-sdk-request` to "ttl=..; attempt=N; max=M" (ttl and max only when known). */
    api::Outcome modify_before_transmit(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
};

}  // namespace qel_runtime::request_info
