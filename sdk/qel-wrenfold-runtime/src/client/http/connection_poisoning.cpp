/*
 * Marks a connection to be closed after a plain transient error. Before transmit, a
 * CaptureWrenfoldConnection is placed in the request extensions for both HTTP stacks and in the
 * config bag. After deserialization, the retry classifiers are run, and on a transient verdict the
 * captured connection's metadata is poisoned, unless the reconnect mode keeps every connection.
 */
#include "qel_wrenfold_runtime/client/http/connection_poisoning.h"

#include "qel_wrenfold_runtime/client/retries/classifiers.h"
#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::http::connection_poisoning {

namespace {
constexpr std::string_view TARGET = "qel_wrenfold_runtime::client::http::connection_poisoning";
using qel_wrenfold_runtime_api::client::connection::CaptureWrenfoldConnection;
using qel_wrenfold_types::retry::ReconnectMode;
using qel_wrenfold_types::retry::RetryConfig;
using qel_wrenfold_types::retry::RetrySpecVersion;
}  // namespace

// With no RetryConfig, it reconnects on transient errors. A V2_1 retry spec forces connection
// reuse, whatever reconnect_mode says.
ReconnectMode effective_reconnect_mode(const api::ConfigBag& cfg) {
    const RetryConfig* config = cfg.load_newest<RetryConfig>();
    if (config == nullptr) return ReconnectMode::ReconnectOnTransientError;
    if (config->retry_spec && config->retry_spec->version == RetrySpecVersion::V2_1)
        return ReconnectMode::ReuseAllConnections;
    return config->reconnect_mode;
}

api::Outcome ConnectionPoisoningInterceptor::modify_before_transmit(Ctx& context, const Rc&, api::ConfigBag& cfg) {
    // The same capture goes into both extension maps, so it is found whichever HTTP stack the
    // connector uses.
    CaptureWrenfoldConnection capture;
    api::HttpRequest& request = context.expect_request_mut();
    request.extensions_mut().extensions_02x.insert(capture);
    request.extensions_mut().extensions_1x.insert(capture);
    // Replaces the previous attempt's cell, so the one read after deserialisation is this attempt's.
    cfg.store_put(std::move(capture));
    return {};
}

api::Outcome ConnectionPoisoningInterceptor::read_after_deserialization(const Ctx& context, const Rc& rc,
                                                                        api::ConfigBag& cfg) {
    const ReconnectMode mode = effective_reconnect_mode(cfg);
    const CaptureWrenfoldConnection* capture = cfg.load<CaptureWrenfoldConnection>();
    // The verdict comes from the same classifiers that retries use.
    const api::RetryAction verdict = retries::classifiers::run_retry_classifiers(rc, context);
    // Only a plain transient verdict poisons: throttling, server errors and server-paced retries keep the connection.
    if (verdict != api::RetryAction::transient_error() || mode == ReconnectMode::ReuseAllConnections) return {};

    QEL_DEBUG(TARGET, "received a transient error, marking the connection for closure...");
    std::optional<qel_wrenfold_types::connection::ConnectionMetadata> metadata;
    // The capture is absent if modify_before_transmit never ran, and its metadata is empty if the
    // connector never recorded a connection; either case takes the error log below.
    if (capture != nullptr) metadata = capture->get();
    if (metadata) {
        metadata->poison();
        QEL_DEBUG(TARGET, "the connection was marked for closure");
    } else {
        QEL_ERROR(TARGET,
                  "unable to mark the connection for closure because no connection was found! The underlying HTTP "
                  "connector never set a connection.");
    }
    return {};
}

}  // namespace qel_wrenfold_runtime::client::http::connection_poisoning
