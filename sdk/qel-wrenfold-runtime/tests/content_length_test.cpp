/*
 * Checks content-length enforcement at three levels: the LengthCountingBody wrapper that counts
 * streamed bytes against an expected total, the parse_content_length helper, and the
 * EnforceContentLengthInterceptor together with its runtime plugin. Chunks feeds scripted data
 * frames into an SdkBody, and read_all drains a body while keeping the bytes and the text of any
 * terminal error. through_hooks runs the interceptor's two hooks in the order an operation would:
 * read_before_transmit on a request, then modify_before_deserialization on a response. It also
 * counts the tracing events those hooks emit. The last test runs a whole operation against a
 * client that always sends a short body, and looks for the length error in the outcome's error
 * chain.
 */
#include "qel_wrenfold_runtime/client/http/body/content_length_enforcement.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "retry_kit.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_runtime::client::testing {
namespace {

using namespace http::body::content_length_enforcement;
namespace b = qel_wrenfold_types::body;
namespace tracing = qel_wrenfold_types::tracing;

// Hands out its chunks one frame at a time.
class Chunks final : public b::FrameBody {
public:
    // Copies the chunks into a deque so poll_frame can take them from the front in the order
    // given.
    explicit Chunks(std::vector<std::string> chunks) : m_chunks(chunks.begin(), chunks.end()) {}
    b::Poll<b::Frame> poll_frame(b::Context&) override {
        // An empty chunk list ends at once, without any data frame, which is how the zero-byte
        // cases are fed.
        if (m_chunks.empty()) return b::End{};
        // The front string is moved out before popping, and copy_from then gives the frame its own
        // bytes.
        std::string next = std::move(m_chunks.front());
        m_chunks.pop_front();
        return b::Frame::data(qel_wrenfold_types::bytes::Bytes::copy_from(next));
    }
    // Reports the end of the stream as soon as the last chunk has been handed out, which agrees
    // with poll_frame returning End on its next call.
    bool is_end_stream() const override { return m_chunks.empty(); }
    b::SizeHint size_hint() const override { return {}; }

private:
    std::deque<std::string> m_chunks;
};

// The result of draining a body: every data byte in order and, if the body ended with an error,
// that error's display text.
struct Read {
    std::string bytes;
    std::optional<std::string> error;
};

// Reads a body to its end or its error.
Read read_all(SdkBody& body) {
    Read out;
    // Chunks never returns pending, so a default Waker is enough and nothing ever has to wake this
    // loop.
    b::Context cx{b::Waker()};
    for (;;) {
        auto polled = body.poll_frame(cx);
        if (auto* frame = std::get_if<b::Frame>(&polled)) {
            // Frames that are not data are skipped, so only payload bytes reach the comparison.
            if (frame->is_data()) out.bytes += std::string(frame->data_ref().as_text());
            continue;
        }
        // Any result that is neither a frame nor an error ends the read with what was gathered so
        // far; End is one such result.
        if (auto* error = std::get_if<BoxError>(&polled))
            out.error = qel_wrenfold_types::error::display_string(error->get());
        return out;
    }
}

// For example, "0123" + "456" is 7 bytes against an expected 10, so all 7 bytes are passed on and
// the body then ends with the mismatch error.
TEST(LengthCountingBody, EndsWithAnErrorWhenTheCountDiffersFromTheHeader) {
    struct Case {
        std::vector<std::string> chunks;
        std::uint64_t expected;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {{"01234", "56789"}, 10, std::nullopt},
        {{"0123", "456"}, 10, "Invalid Content-Length: Expected 10 bytes but 7 bytes were received"},
        // Too many bytes are all passed on; the mismatch shows only at the end.
        {{"01234", "5678901"}, 10, "Invalid Content-Length: Expected 10 bytes but 12 bytes were received"},
        {{}, 0, std::nullopt},
        {{}, 3, "Invalid Content-Length: Expected 3 bytes but 0 bytes were received"},
    };
    // Every case must deliver all chunk bytes unchanged. In the 12-byte case all 12 arrive, and
    // only then is 12 reported against 10.
    for (const auto& c : cases) {
        SdkBody body =
            LengthCountingBody::wrap(SdkBody::from_frame_body(std::make_unique<Chunks>(c.chunks)), c.expected);
        const Read read = read_all(body);
        std::string all;
        for (const auto& chunk : c.chunks) all += chunk;
        EXPECT_EQ(read.bytes, all);
        EXPECT_EQ(read.error, c.error);
    }
}

// A clone of the wrapped body must restart its count rather than continue the original's.
TEST(LengthCountingBody, ARebuiltBodyCountsFromZeroAgain) {
    SdkBody body = LengthCountingBody::wrap(SdkBody::from_slice("1234567"), 7);
    ASSERT_TRUE(body.is_retryable());
    // The clone is taken before the original is read. If the count were shared, the second read
    // would reach 14 against 7 and fail.
    std::optional<SdkBody> again = body.try_clone();
    EXPECT_EQ(read_all(body).error, std::nullopt);
    ASSERT_TRUE(again);
    const Read second = read_all(*again);
    EXPECT_EQ(second.bytes, "1234567");
    EXPECT_EQ(second.error, std::nullopt);
}

// Parsing accepts one optional leading plus sign followed by decimal digits. It rejects
// whitespace, minus signs and a second plus sign, and it refuses values that do not fit in 64
// bits.
TEST(ContentLength, HeaderValuesParseAsUnsignedDecimals) {
    struct Case {
        const char* value;
        tl::expected<std::uint64_t, std::string> expected;
    };
    // The largest case is the uint64 maximum, and one more than it is reported as too large. A
    // lone "+" gets the same error as the empty string.
    const std::vector<Case> cases{
        {"10", 10u},
        {"+10", 10u},
        {"0", 0u},
        {"18446744073709551615", 18446744073709551615u},
        {"", tl::unexpected(std::string("cannot parse integer from empty string"))},
        {"+", tl::unexpected(std::string("cannot parse integer from empty string"))},
        {"10 ", tl::unexpected(std::string("invalid digit found in string"))},
        {" 10", tl::unexpected(std::string("invalid digit found in string"))},
        {"-1", tl::unexpected(std::string("invalid digit found in string"))},
        {"ten", tl::unexpected(std::string("invalid digit found in string"))},
        {"++1", tl::unexpected(std::string("invalid digit found in string"))},
        {"18446744073709551616", tl::unexpected(std::string("number too large to fit in target type"))},
        {"99999999999999999999999", tl::unexpected(std::string("number too large to fit in target type"))},
    };
    // The value is printed in quotes so that empty and space-padded inputs are visible in a
    // failure message.
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.expected) << '"' << c.value << '"';
}

// The interceptor's two hooks around one response of `method` with the given headers and body.
struct Hooked {
    Read read;
    // Counts tracing events at warn level from the enforcement module's target.
    std::size_t warnings = 0;
    // Counts events that say the header is absent and that validation is skipped.
    std::size_t missing_header_traces = 0;
};
// The body is read only after both hooks have run, so any wrapper the response hook installed is
// what gets drained.
Hooked through_hooks(const char* method, std::vector<std::pair<const char*, const char*>> headers, std::string body) {
    // The subscriber is scoped to this call, so each case counts only the events from its own
    // hooks.
    auto capture = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scoped(capture);
    EnforceContentLengthInterceptor interceptor;
    api::InterceptorContext context(api::Input::make(0));
    // Only the method is set on the request, and the cases below change the result through the
    // method alone.
    HttpRequest request(SdkBody::empty());
    EXPECT_TRUE(request.set_method(method));
    context.set_request(std::move(request));
    auto cfg = api::ConfigBag::base();
    const RuntimeComponents rc = components_with({});
    // This hook runs before any response exists. The cases show that only GET responses are
    // checked later, so the method must be taken from the request here.
    EXPECT_TRUE(interceptor.read_before_transmit(context, rc, cfg));
    HttpResponse response(*qel_wrenfold_runtime_api::http::StatusCode::try_from(200),
                          SdkBody::from_frame_body(std::make_unique<Chunks>(std::vector<std::string>{body})));
    // append keeps repeated names, so the two-header case really sends two content-length values.
    for (auto [name, value] : headers) response.headers_mut().append(name, value);
    context.set_response(std::move(response));
    EXPECT_TRUE(interceptor.modify_before_deserialization(context, rc, cfg));
    Hooked out;
    // This reads the body after modify_before_deserialization, so any check the interceptor
    // attached runs during this read.
    out.read = read_all(context.expect_response_mut().body_mut());
    for (const auto& e : capture->events()) {
        // Events from other targets are ignored, so tracing elsewhere in the runtime cannot change
        // the counts.
        if (e.target != "qel_wrenfold_runtime::client::http::body::content_length_enforcement") continue;
        if (e.level == tracing::Level::Warn) ++out.warnings;
        if (e.message == "No content length header was set. Will not validate content length")
            ++out.missing_header_traces;
    }
    return out;
}

// Only a GET response with exactly one header that parses is wrapped. A missing header produces
// one trace and no warning. A duplicate or unparsable header produces one warning and lets the
// body through unchecked.
TEST(EnforceContentLength, GuardsGetResponsesWithOneReadableHeader) {
    struct Case {
        const char* name;
        const char* method;
        std::vector<std::pair<const char*, const char*>> headers;
        std::string body;
        std::optional<std::string> error;
        std::size_t warnings;
        std::size_t missing;
    };
    // Shared by both failing GET cases, because "+10" parses to 10 and each of those bodies
    // carries 7 bytes.
    const char* short_text = "Invalid Content-Length: Expected 10 bytes but 7 bytes were received";
    const std::vector<Case> cases{
        {"GET, exact", "GET", {{"content-length", "10"}}, "0123456789", std::nullopt, 0, 0},
        {"GET, short", "GET", {{"content-length", "10"}}, "0123456", short_text, 0, 0},
        {"GET, plus sign", "GET", {{"content-length", "+10"}}, "0123456", short_text, 0, 0},
        {"PUT is not examined", "PUT", {{"content-length", "10"}}, "0123456", std::nullopt, 0, 0},
        {"POST is not examined", "POST", {{"content-length", "10"}}, "0123456", std::nullopt, 0, 0},
        {"no header", "GET", {}, "0123456", std::nullopt, 0, 1},
        {"two equal headers",
         "GET",
         {{"content-length", "10"}, {"content-length", "10"}},
         "0123456",
         std::nullopt,
         1,
         0},
        {"trailing space", "GET", {{"content-length", "10 "}}, "0123456", std::nullopt, 1, 0},
        {"negative", "GET", {{"content-length", "-1"}}, "0123456", std::nullopt, 1, 0},
        {"empty", "GET", {{"content-length", ""}}, "0123456", std::nullopt, 1, 0},
        {"letters", "GET", {{"content-length", "ten"}}, "0123456", std::nullopt, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Hooked out = through_hooks(c.method, c.headers, c.body);
        EXPECT_EQ(out.read.bytes, c.body);
        EXPECT_EQ(out.read.error, c.error);
        EXPECT_EQ(out.warnings, c.warnings);
        EXPECT_EQ(out.missing_header_traces, c.missing);
    }
}

// The plugin sorts as Overrides, adds no config layer, and returns its own builder holding exactly
// one interceptor.
TEST(EnforceContentLength, ThePluginOffersTheInterceptorForTheTwoHooksOnly) {
    const EnforceContentLengthRuntimePlugin plugin;
    EXPECT_EQ(plugin.order(), api::Order::Overrides);
    EXPECT_FALSE(plugin.config());
    const api::BuilderCow components = plugin.runtime_components(api::empty_runtime_components_builder());
    // A value that is not borrowed means the plugin built its own components instead of handing
    // back the builder it was given.
    EXPECT_FALSE(components.is_borrowed());
    ASSERT_EQ(components.get().interceptors().size(), 1u);
    EXPECT_EQ(components.get().interceptors()[0]._origin, "EnforceContentLength");
    EXPECT_EQ(components.get().interceptors()[0].value.stored_hook_mask(), 0x1400u);
    EXPECT_EQ(components.get().interceptors()[0].value.name(), "EnforceContentLength");
}

// A GET whose response announces 10 bytes and delivers 7, through a whole operation.
class ShortResponseClient final : public api::HttpClient, public api::HttpConnector {
public:
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("ShortResponseClient");
    }
    // Returns a new instance as the connector, so every call gets the same scripted reply.
    api::SharedHttpConnector http_connector(const api::HttpConnectorSettings&,
                                            const RuntimeComponents&) const override {
        return api::SharedHttpConnector::make(ShortResponseClient());
    }
    // Every request, whatever it asks for, is answered with 200, a header of 10 and 7 body bytes
    // sent in two chunks.
    api::HttpConnectorFuture call(HttpRequest) const override {
        HttpResponse response(
            *qel_wrenfold_runtime_api::http::StatusCode::try_from(200),
            SdkBody::from_frame_body(std::make_unique<Chunks>(std::vector<std::string>{"0123", "456"})));
        // insert sets a single header value, so the interceptor sees one readable length.
        response.headers_mut().insert("content-length", "10");
        return api::HttpConnectorFuture::ready(std::move(response));
    }
};

class EnforcedOperation : public ::testing::Test, public LoopOnVirtualTime {};

TEST_F(EnforcedOperation, AShortGetResponseFailsTheOperationWithTheLengthError) {
    // The run without the plugin must succeed, which shows the failure comes from the enforcement
    // alone.
    for (bool enforced : {true, false}) {
        SCOPED_TRACE(enforced);
        TestOperation op(*this);
        op.components.set_http_client(api::SharedHttpClient::make(ShortResponseClient()));
        op.layer.store_put(api::SharedRequestSerializer::make(
            client::FnSerializer<std::string>([](std::string path) -> tl::expected<HttpRequest, BoxError> {
                HttpRequest request(SdkBody::empty());
                if (!request.set_uri("/" + path) || !request.set_method("GET"))
                    return tl::unexpected(BoxError::from_message("bad request"));
                return request;
            })));
        orchestrator::RuntimePlugins plugins = op.plugins();
        // The plugin is added only in the enforced run.
        if (enforced) plugins.with_client_plugin(api::SharedRuntimePlugin::make(EnforceContentLengthRuntimePlugin{}));
        auto outcome = spawn(orchestrator::invoke("svc", "Op", api::Input::make(std::string("thing")), plugins));
        // The connector's future is already ready, so the operation finishes without any virtual
        // time being advanced.
        ASSERT_TRUE(outcome->done);
        if (!enforced) {
            ASSERT_TRUE(outcome->value->has_value());
            continue;
        }
        ASSERT_FALSE(outcome->value->has_value());
        std::string chain;
        // Walks the source chain and joins each display string with "|", because the length error
        // may sit beneath errors that wrap it rather than at the top.
        for (const qel_wrenfold_types::error::Error* e = &outcome->value->error(); e != nullptr; e = e->source()) {
            chain += qel_wrenfold_types::error::display_string(*e) + "|";
        }
        EXPECT_NE(chain.find("Invalid Content-Length: Expected 10 bytes but 7 bytes were received"), std::string::npos)
            << chain;
    }
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::testing
