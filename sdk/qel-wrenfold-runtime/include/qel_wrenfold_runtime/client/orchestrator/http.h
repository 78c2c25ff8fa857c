#pragma once

// The two body steps of an attempt: guarding the call while the request uploads, and loading a
// response body into memory for a deserializer that does not read it as a stream. Loading is
// bounded: a body larger than the operation's limit fails with a clear error instead of filling
// memory without end.

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_runtime/client/http/body/minimum_throughput.h"
#include "qel_wrenfold_runtime_api/client/runtime_components.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::orchestrator {

namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::error::BoxError;

/** Marks an operation whose responses hold secrets: their bodies are logged only on request. */
struct SensitiveOutput {
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("SensitiveOutput"); }
};

/**
 * Marks an operation whose request and response bodies carry secrets (tokens, credentials): its
 * bodies never reach the log, whatever the environment asks for.
 */
struct SecretBodies {
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("SecretBodies"); }
};

/** The request as the log shows it: its body left out when the operation's bodies are secret. */
qel_wrenfold_types::tracing::Field traced_request(const api::HttpRequest& request, const api::ConfigBag& cfg);

/** The largest response body an operation loads into memory. */
struct ResponseBodyLimit {
    /** Far above any response this SDK's services send, far below what would hurt the process. */
    static constexpr std::uint64_t DEFAULT_MAX_BYTES = 16u << 20;
    std::uint64_t max_bytes = DEFAULT_MAX_BYTES;

    /** The bag's limit, or the default. */
    static std::uint64_t of(const api::ConfigBag& cfg) noexcept;
    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("ResponseBodyLimit").field("max_bytes", max_bytes).finish();
    }
};

/** A response body that would not fit the operation's limit. */
class ResponseBodyTooLarge final : public qel_wrenfold_types::error::Error {
public:
    explicit ResponseBodyTooLarge(std::uint64_t limit) noexcept : m_limit(limit) {}
    std::uint64_t limit() const noexcept { return m_limit; }
    /** "response body exceeds the limit of N bytes" */
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override {
        return f.debug_struct("ResponseBodyTooLarge").field("limit", m_limit).finish();
    }

private:
    std::uint64_t m_limit;
};

/**
 * Reads the whole body of `response` into memory (at most `limit` bytes) and puts it back as an
 * in-memory body that can be read again. Trailers are dropped.
 */
qel_wrenfold_async::Task<tl::expected<void, BoxError>> load_response_body(api::HttpResponse& response,
                                                                          std::uint64_t limit);

/**
 * The call watched for a stalled upload when the bag enables stalled-stream protection and the
 * request body was wrapped to record its upload (the bag then holds its logs); otherwise the call
 * passes through.
 */
http::body::minimum_throughput::UploadThroughputWatch guard_call_with_upload_check(
    const api::ConfigBag& cfg, const api::RuntimeComponents& rc,
    qel_wrenfold_async::Task<tl::expected<api::HttpResponse, api::ConnectorError>> call);

/** Logs the loaded body at trace level; a sensitive operation's body only when LOG_SENSITIVE_BODIES is "true". */
void trace_response_body(const api::HttpResponse& response, const api::ConfigBag& cfg);

/** Whether LOG_SENSITIVE_BODIES is "true" in any letter case now (read on every call). */
bool sensitive_body_logging_enabled_now();

}  // namespace qel_wrenfold_runtime::client::orchestrator
