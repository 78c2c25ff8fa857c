#pragma once

// A GET response that announces its length in a content-length header and then delivers fewer or
// more bytes is not complete. Before transmission the interceptor marks the attempt of a GET
// request; before deserialisation it reads the header and wraps the response body in a counting
// body, which ends with an error instead of the end when the byte count differs from the header.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "qel_wrenfold_runtime_api/client/interceptors.h"
#include "qel_wrenfold_runtime_api/client/runtime_plugin.h"
#include "qel_wrenfold_types/body.h"

namespace qel_wrenfold_runtime::client::http::body::content_length_enforcement {

namespace fmt = qel_wrenfold_types::fmt;
namespace api = qel_wrenfold_runtime_api::client;
using qel_wrenfold_types::body::SdkBody;

/** Present (set) in the bag: the response of this attempt is checked. */
struct EnableContentLengthEnforcement {
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("EnableContentLengthEnforcement"); }
};

/** "Invalid Content-Length: Expected N bytes but M bytes were received" */
class ContentLengthError final : public qel_wrenfold_types::error::Error {
public:
    ContentLengthError(std::uint64_t expected, std::uint64_t received) noexcept
        : m_expected(expected), m_received(received) {}
    std::uint64_t expected() const noexcept { return m_expected; }
    std::uint64_t received() const noexcept { return m_received; }
    fmt::FmtResult display(fmt::Formatter& f) const override;
    fmt::FmtResult render(fmt::Formatter& f) const override;

private:
    std::uint64_t m_expected;
    std::uint64_t m_received;
};

/**
 * A header value as an unsigned 64-bit decimal: an optional "+", then digits only. The errors read
 * "cannot parse integer from empty string", "invalid digit found in string" and "number too large
 * to fit in target type".
 */
tl::expected<std::uint64_t, std::string> parse_content_length(std::string_view value);

/** Counts the bytes of the inner body and compares the count with `expected` at its end. */
class LengthCountingBody final : public qel_wrenfold_types::body::FrameBody {
public:
    LengthCountingBody(SdkBody inner, std::uint64_t expected) : m_inner(std::move(inner)), m_expected(expected) {}

    qel_wrenfold_types::body::Poll<qel_wrenfold_types::body::Frame> poll_frame(
        qel_wrenfold_types::body::Context& cx) override;
    bool is_end_stream() const override { return m_inner.is_end_stream(); }
    qel_wrenfold_types::body::SizeHint size_hint() const override { return m_inner.size_hint(); }

    /** `body` wrapped, rebuilt copies too (each counting from 0). */
    static SdkBody wrap(SdkBody body, std::uint64_t expected);

private:
    SdkBody m_inner;
    std::uint64_t m_expected;
    std::uint64_t m_received = 0;
};

class EnforceContentLengthInterceptor final : public api::Interceptor {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("EnforceContentLengthInterceptor"); }
    std::string_view name() const override { return "EnforceContentLength"; }
    std::uint32_t hook_mask() const override {
        return api::hook_bit(api::Hook::ReadBeforeTransmit) | api::hook_bit(api::Hook::ModifyBeforeDeserialization);
    }
    api::Outcome read_before_transmit(const Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
    /** Never fails: a missing, repeated or unreadable header is logged and leaves the body unguarded. */
    api::Outcome modify_before_deserialization(Ctx& context, const Rc& rc, api::ConfigBag& cfg) override;
};

/** Offers the interceptor to every operation (order Overrides, no layer). */
class EnforceContentLengthRuntimePlugin final : public api::RuntimePlugin {
public:
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("EnforceContentLengthRuntimePlugin"); }
    api::Order order() const override { return api::Order::Overrides; }
    /** A new builder "EnforceContentLength" holding the interceptor, each time. */
    api::BuilderCow runtime_components(const api::RuntimeComponentsBuilder& current) const override;
};

}  // namespace qel_wrenfold_runtime::client::http::body::content_length_enforcement
