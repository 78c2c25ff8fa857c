#pragma once

// A connection that just carried a transient error (a time-out, a broken stream, a retryable
// status) should not carry the retry. Before each transmission this interceptor hands the HTTP
// client a fresh capture cell through which the client reports the connection it used; after
// deserialisation it runs the operation's retry classifiers and, when their verdict is exactly the
// transient-error verdict, marks that connection so the client's pool closes it instead of reusing
// it. The retry settings' reconnect mode can switch this off.

#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_types/retry.h"

namespace qel_wrenfold_runtime::client::http::connection_poisoning {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_wrenfold_runtime_api::client;

/** No retry settings: reconnect; retry version V2_1: reuse; otherwise the settings' mode. */
qel_wrenfold_types::retry::ReconnectMode effective_reconnect_mode(const api::ConfigBag& cfg);

class ConnectionPoisoningInterceptor final : public api::Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("ConnectionPoisoningInterceptor"); }
    std::string_view name() const override { return "ConnectionPoisoningInterceptor"; }
    std::uint32_t hook_mask() const override {
        return api::hook_bit(api::Hook::ModifyBeforeTransmit) | api::hook_bit(api::Hook::ReadAfterDeserialization);
    }
    api::Outcome modify_before_transmit(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
    /** Never fails the operation. */
    api::Outcome read_after_deserialization(const Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
};

}  // namespace qel_wrenfold_runtime::client::http::connection_poisoning
