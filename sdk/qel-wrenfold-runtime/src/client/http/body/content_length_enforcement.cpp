/*
 * Checks that GET responses deliver as many body bytes as their single Content-Length header
 * promises. Before transmit, the interceptor marks the bag for GET requests. Before
 * deserialisation, a marked bag with exactly one parsable header gets its response body wrapped in
 * LengthCountingBody, which counts data bytes and turns the end of the stream into
 * ContentLengthError on a mismatch. Missing, repeated or unparsable headers leave the body
 * unwrapped. The runtime plugin contributes the interceptor as permanent.
 */
#include "qel_wrenfold_runtime/client/http/body/content_length_enforcement.h"

#include <limits>
#include <string>

#include "qel_wrenfold_runtime_api/client/interceptors/context.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::http::body::content_length_enforcement {

namespace {
constexpr std::string_view TARGET = "qel_wrenfold_runtime::client::http::body::content_length_enforcement";
namespace b = qel_wrenfold_types::body;
namespace tracing = qel_wrenfold_types::tracing;
}  // namespace

fmt::FmtResult ContentLengthError::display(fmt::Formatter& f) const {
    return f.write_str("Invalid Content-Length: Expected " + std::to_string(m_expected) + " bytes but " +
                       std::to_string(m_received) + " bytes were received");
}

fmt::FmtResult ContentLengthError::render(fmt::Formatter& f) const {
    return f.debug_struct("ContentLengthError").field("expected", m_expected).field("received", m_received).finish();
}

// Accepts one optional leading '+' followed only by ASCII digits. For example, "+42" gives 42, ""
// or "+" fails as empty, and "4 2" fails on an invalid digit.
tl::expected<std::uint64_t, std::string> parse_content_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
    std::uint64_t n = 0;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    for (char c : value) {
        if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks for overflow before multiplying: n*10+digit fits only when n is at most
        // (MAX-digit)/10. So "18446744073709551615" parses, while "18446744073709551616" fails at
        // its last digit.
        if (n > (MAX - digit) / 10) return tl::unexpected(std::string("number too large to fit in target type"));
        n = n * 10 + digit;
    }
    return n;
}

b::Poll<b::Frame> LengthCountingBody::poll_frame(b::Context& cx) {
    // Only data frames add to the count; other frames pass through without changing it.
    b::Poll<b::Frame> polled = m_inner.poll_frame(cx);
    if (auto* frame = std::get_if<b::Frame>(&polled)) {
        if (frame->is_data()) m_received += frame->data_ref().size();
        return polled;
    }
    // The comparison runs only at the end of the stream, so a body that is too short or too long
    // fails there; for example, 7 bytes received when 10 were expected. Errors and pending polls
    // from the inner body pass through unchanged.
    if (b::is_end(polled) && m_received != m_expected) {
        return qel_wrenfold_types::error::BoxError(ContentLengthError(m_expected, m_received));
    }
    return polled;
}

SdkBody LengthCountingBody::wrap(SdkBody body, std::uint64_t expected) {
    return std::move(body).map_preserve_contents([expected](SdkBody inner) {
        return SdkBody::from_frame_body(std::make_unique<LengthCountingBody>(std::move(inner), expected));
    });
}

api::Outcome EnforceContentLengthInterceptor::read_before_transmit(const Ctx& context, const Rc&, api::ConfigBag& cfg) {
    // Only the method text GET turns enforcement on; the later hook finds the marker through
    // cfg.load.
    if (context.expect_request().method() == "GET") cfg.store_put(EnableContentLengthEnforcement{});
    return {};
}

api::Outcome EnforceContentLengthInterceptor::modify_before_deserialization(Ctx& context, const Rc&,
                                                                            api::ConfigBag& cfg) {
    if (cfg.load<EnableContentLengthEnforcement>() == nullptr) return {};
    const api::HttpResponse& response = context.expect_response();
    // The lookup collects every value so that repeated headers can be rejected rather than one of
    // them picked.
    const std::vector<std::string_view> values = response.headers().get_all("content-length");
    if (values.empty()) {
        QEL_TRACE(TARGET, "No content length header was set. Will not validate content length");
        return {};
    }
    // Two or more headers are handled like an unparsable one: a warning is logged and no check is
    // made.
    tl::expected<std::uint64_t, std::string> expected =
        values.size() > 1 ? tl::unexpected(std::string("Found multiple content length headers. This is invalid"))
                          : parse_content_length(values.front());
    if (!expected) {
        QEL_WARN(TARGET, "could not parse content length from content-length header. This header will be ignored",
                 tracing::text("err", expected.error()));
        return {};
    }
    QEL_TRACE(TARGET, "Wrapping response body in content-length enforcement.",
              tracing::value("expected_length", *expected));
    api::HttpResponse& mutable_response = context.expect_response_mut();
    // Takes the body out and puts the wrapper in its place, so whoever reads the response body
    // reads through the counter.
    mutable_response.set_body(LengthCountingBody::wrap(mutable_response.take_body(), *expected));
    return {};
}

// The builder passed in is ignored; a fresh one named EnforceContentLength holds the interceptor.
api::BuilderCow EnforceContentLengthRuntimePlugin::runtime_components(const api::RuntimeComponentsBuilder&) const {
    api::RuntimeComponentsBuilder builder("EnforceContentLength");
    builder.push_interceptor(api::SharedInterceptor::permanent(EnforceContentLengthInterceptor{}));
    return api::BuilderCow::owned(std::move(builder));
}

}  // namespace qel_wrenfold_runtime::client::http::body::content_length_enforcement
