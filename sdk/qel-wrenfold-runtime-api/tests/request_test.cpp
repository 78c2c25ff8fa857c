/*
 * Tests the HTTP layer: Uri::set_endpoint joining and its failure cases, StatusCode ranges,
 * Request cloning and conversion to and from the library types, header round trips, and
 * collect_body over bodies that are in memory, late, never ready, cancelled or taken. NeverReady
 * and LateBody are FrameBody implementations that control when frames arrive. GatedExecutor wraps
 * an Asio executor so one posted wake can be held open, letting PollUntilReady check that the run
 * loop stays alive until the waking thread leaves its post. Many checks compare exact display and
 * debug strings, so that text is part of what is tested.
 */
#include "qel_wrenfold_runtime_api/http/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_runtime_api/client/connection.h"
#include "qel_wrenfold_runtime_api/http/beast.h"
#include "qel_wrenfold_runtime_api/http/collect.h"
#include "qel_wrenfold_types/tracing.h"
#include "varnhold_test/eventually.h"

namespace qel_wrenfold_runtime_api::http {
namespace {

using qel_wrenfold_types::body::Context;
using qel_wrenfold_types::body::End;
using qel_wrenfold_types::body::Frame;
using qel_wrenfold_types::body::FrameBody;
using qel_wrenfold_types::body::Pending;
using qel_wrenfold_types::body::Poll;
using qel_wrenfold_types::body::SizeHint;
using qel_wrenfold_types::body::Waker;
using qel_wrenfold_types::bytes::Bytes;
using qel_wrenfold_types::error::display_string;
using qel_wrenfold_types::fmt::debug_string;

// set_endpoint takes scheme and authority from the endpoint, puts the endpoint path before the
// request path with one slash between, and keeps the request query; "/op?x=1" with ".../base"
// gives ".../base/op?x=1", a trailing endpoint slash does not double, and an absolute request URI
// loses its own host.
TEST(UriSetEndpoint, JoinsPathsAndKeepsTheRequestQuery) {
    struct Case {
        std::string_view request;
        std::string_view endpoint;
        std::string_view result;
    };
    const Case cases[] = {
        {"/op", "https://svc.example.com/base/", "https://svc.example.com/base/op"},
        {"/op", "https://svc.example.com/base", "https://svc.example.com/base/op"},
        {"/op?x=1", "https://svc.example.com/base", "https://svc.example.com/base/op?x=1"},
        {"/op?x=1", "https://svc.example.com/prefix/", "https://svc.example.com/prefix/op?x=1"},
        {"/", "https://svc.example.com", "https://svc.example.com/"},
        {"/?Action=AssumeRole", "https://127.0.0.1:8443", "https://127.0.0.1:8443/?Action=AssumeRole"},
        {"https://old.example.com/op", "http://new.example.com:80/v1", "http://new.example.com:80/v1/op"},
        {"/a/b", "https://[::1]:443/", "https://[::1]:443/a/b"},
    };
    for (const auto& c : cases) {
        auto uri = Uri::parse(c.request);
        ASSERT_TRUE(uri) << c.request;
        ASSERT_TRUE(uri->set_endpoint(c.endpoint)) << c.endpoint;
        EXPECT_EQ(uri->as_string(), c.result) << c.request << " + " << c.endpoint;
        // parsed().buffer() is checked too, so the parsed view and the string must agree after the
        // change.
        EXPECT_EQ(std::string_view(uri->parsed().buffer()), c.result);
    }
}

TEST(UriSetEndpoint, AnEndpointQueryIsDroppedWithAWarning) {
    auto capture = std::make_shared<qel_wrenfold_types::tracing::CaptureSubscriber>();
    qel_wrenfold_types::tracing::ScopedSubscriber scope(capture);
    auto uri = Uri::parse("/op");
    // A query in the endpoint is dropped, not merged; one warning carries the dropped query as its
    // query field.
    ASSERT_TRUE(uri->set_endpoint("https://svc.example.com/base?q=1"));
    EXPECT_EQ(uri->as_string(), "https://svc.example.com/base/op");
    const auto warnings = capture->events_at(qel_wrenfold_types::tracing::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "query specified in endpoint will be ignored during endpoint resolution");
    EXPECT_EQ(warnings[0].field("query"), "q=1");
}

TEST(UriSetEndpoint, FailuresLeaveTheUriUnchanged) {
    struct Case {
        std::string_view endpoint;
        std::string_view text;
    };
    const Case cases[] = {
        {"/only/a/path", "endpoint must contain authority"},  // no scheme either: authority is checked first
        {"mailto:someone", "endpoint must contain authority"}, {"//host.example.com/p", "endpoint must contain scheme"},
        {"https://bad host/", "endpoint is not a valid URI"},  {"ht tp://x", "endpoint is not a valid URI"},
    };
    // Each case starts from a fresh "/op?x=1", and on any error the URI keeps that text, query
    // included.
    for (const auto& c : cases) {
        auto uri = Uri::parse("/op?x=1");
        auto result = uri->set_endpoint(c.endpoint);
        ASSERT_FALSE(result) << c.endpoint;
        EXPECT_EQ(display_string(result.error()), c.text) << c.endpoint;
        EXPECT_EQ(uri->as_string(), "/op?x=1");
    }
}

TEST(StatusCode, Range) {
    // Valid codes run from 100 through 999 inclusive; 99 and 1000 are refused.
    EXPECT_FALSE(StatusCode::try_from(99));
    EXPECT_FALSE(StatusCode::try_from(1000));
    EXPECT_EQ(display_string(StatusCode::try_from(99).error()), "invalid HTTP status code");
    EXPECT_TRUE(StatusCode::try_from(100));
    EXPECT_TRUE(StatusCode::try_from(999));
    EXPECT_TRUE(StatusCode::try_from(204)->is_success());
    EXPECT_TRUE(StatusCode::try_from(503)->is_server_error());
    // The free functions classify raw integers without building a StatusCode.
    EXPECT_FALSE(is_success_status(300));
    EXPECT_TRUE(is_server_error_status(599));
    EXPECT_EQ(debug_string(*StatusCode::try_from(200)), "StatusCode(200)");
}

// Always answers Pending, never ends and keeps no waker, so anything waiting on it waits until
// cancelled.
class NeverReady final : public FrameBody {
public:
    Poll<Frame> poll_frame(Context&) override { return Pending{}; }
    bool is_end_stream() const override { return false; }
    SizeHint size_hint() const override { return {}; }
};

// try_clone copies method, URI, headers and an in-memory body, but the copy's extensions_1x is
// empty while the original keeps its entry.
TEST(Request, TryCloneNeedsARebuildableBodyAndDropsExtensions) {
    Request request(SdkBody::from_slice("Action=AssumeRole"));
    ASSERT_TRUE(request.set_uri("https://tokenry.example.com/"));
    ASSERT_TRUE(request.set_method("POST"));
    request.headers_mut().insert("Content-Type", "application/x-www-form-urlencoded");
    request.extensions_mut().extensions_1x.insert(client::connection::CaptureWrenfoldConnection());

    auto copy = request.try_clone();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->method(), "POST");
    EXPECT_EQ(copy->uri().as_string(), "https://tokenry.example.com/");
    EXPECT_EQ(copy->headers(), request.headers());
    EXPECT_EQ(copy->body().bytes()->as_text(), "Action=AssumeRole");
    EXPECT_TRUE(copy->extensions().extensions_1x.empty());
    EXPECT_NE(request.extensions().extensions_1x.get<client::connection::CaptureWrenfoldConnection>(), nullptr);

    Request streaming(SdkBody::from_frame_body(std::make_unique<NeverReady>()));
    // A body built from a FrameBody gives no clone.
    EXPECT_FALSE(streaming.try_clone());
    // A method containing a space, and an empty one, are rejected; the empty case reports "invalid
    // HTTP method".
    EXPECT_FALSE(streaming.set_method("BAD METHOD"));
    EXPECT_EQ(display_string(streaming.set_method("").error()), "invalid HTTP method");
}

TEST(Request, ConversionForTheConnector) {
    Request request(SdkBody::from_slice("payload"));
    ASSERT_TRUE(request.set_uri("https://sso.example.com/federation/credentials?role_name=r"));
    request.headers_mut().insert("x-zorv-sso_bearer_token", "tok");
    auto lib = try_into_http(std::move(request));
    ASSERT_TRUE(lib);
    // No method was set, so the converted head reads GET; the target keeps path and query while
    // the host goes to uri.
    EXPECT_EQ(lib->head.method_string(), "GET");
    EXPECT_EQ(lib->head.target(), "/federation/credentials?role_name=r");
    EXPECT_EQ(lib->uri.host(), "sso.example.com");
    EXPECT_EQ(lib->head["x-zorv-sso_bearer_token"], "tok");
    EXPECT_EQ(lib->body.bytes()->as_text(), "payload");

    Request old_style(SdkBody::empty());
    // Any entry in extensions_02x blocks conversion, even with an empty body.
    old_style.extensions_mut().extensions_02x.insert(42);
    auto refused = try_into_http(std::move(old_style));
    ASSERT_FALSE(refused);
    EXPECT_EQ(display_string(refused.error()),
              "Extensions were provided during initialization. This prevents the request format from being converted.");
}

TEST(Response, ConversionFromTheConnector) {
    LibraryResponse lib{{}, SdkBody::from_slice("<ok/>"), {}};
    lib.head.result(200);
    lib.head.insert("X-Zorvn-RequestId", "r-1");
    lib.head.insert("Set-Cookie", "session=abc");
    auto response = try_from_http(std::move(lib));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status().as_u16(), 200);
    // Lookup works with the lowercased name, and the debug text below also lists names lowercased.
    EXPECT_EQ(response->headers().get("x-zorvn-requestid"), "r-1");
    ::unsetenv("LOG_SIGNABLE_BODY");
    // Set-Cookie's value is shown only by its length, 11 for "session=abc", while other header
    // values appear in full.
    EXPECT_EQ(
        debug_string(*response),
        "Response { status: StatusCode(200), headers: {\"x-zorvn-requestid\": \"r-1\", \"set-cookie\": ** redacted "
        "(length=11) **}, body: SdkBody { inner: Once(Some(\"** REDACTED **. To print 5 bytes of raw data, set "
        "environment variable `LOG_SIGNABLE_BODY=true`\")), retryable: true }, extensions: Extensions { "
        "extensions_02x: Extensions, extensions_1x: Extensions } }");

    LibraryResponse bad{{}, SdkBody::empty(), {}};
    bad.head.result(200);
    // The 0xFF byte makes the value non-UTF-8; the error names the header and the offset 1, and
    // keeps the raw value in non_utf8().
    bad.head.insert("x-a", std::string("f\xff"));
    auto refused = try_from_http(std::move(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(display_string(refused.error()), "header `x-a` contains non-UTF8 octet at index 1");
    ASSERT_TRUE(refused.error().non_utf8());
    EXPECT_EQ(refused.error().non_utf8()->value, "f\xff");

    LibraryResponse control{{}, SdkBody::empty(), {}};
    control.head.result(200);
    // A 0x01 control byte is valid UTF-8 but not a valid header value, so the plainer "invalid
    // header value" error comes back.
    control.head.insert("x-b", std::string("a\x01"
                                           "b"));
    auto control_refused = try_from_http(std::move(control));  // outside input: an error, never a stop
    ASSERT_FALSE(control_refused);
    EXPECT_EQ(display_string(control_refused.error()), "invalid header value");
}

TEST(Headers, RoundTripThroughTheLibraryMap) {
    Headers h;
    // Both values under x-a survive into_http_map and from_http_map in their appended order.
    h.append("x-a", "1");
    h.append("x-b", "2");
    h.append("x-a", "3");
    const auto fields = into_http_map(h);
    auto back = from_http_map(fields);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_all("x-a"), (std::vector<std::string_view>{"1", "3"}));
    EXPECT_EQ(back->get("x-b"), "2");
}

// A body whose data arrives from another thread: pending first, woken when the data is there.
class LateBody final : public FrameBody {
public:
    // The first poll starts a thread that sets m_ready and wakes the captured waker, then returns
    // Pending; a poll after m_ready gives the single data frame and later polls give End.
    Poll<Frame> poll_frame(Context& cx) override {
        if (m_done) return End{};
        if (!m_ready.load()) {
            // m_started stops a second thread from starting if the body is polled again before the
            // data is ready.
            if (!m_started) {
                m_started = true;
                m_thread = std::thread([this, waker = cx.waker()] {
                    // m_ready is atomic because this thread writes it while the poller reads it;
                    // m_started and m_done are only touched from the polling side.
                    m_ready = true;
                    waker.wake();
                });
            }
            return Pending{};
        }
        m_done = true;
        return Frame::data(Bytes::copy_from("late data"));
    }
    bool is_end_stream() const override { return m_done; }
    SizeHint size_hint() const override { return {}; }
    ~LateBody() override {
        // Joining here keeps the thread from outliving the body it writes to.
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_ready{false};
    bool m_started = false;
    bool m_done = false;
    std::thread m_thread;
};

TEST(CollectBody, WaitsForTheWakerAcrossThreads) {
    // Repeated so that the wake lands both before and during the wait.
    for (int i = 0; i < 200; ++i) {
        SdkBody body = SdkBody::from_frame_body(std::make_unique<LateBody>());
        // block_on has to park on Pending and resume when the waker fires, from whichever thread
        // it fires.
        auto collected = qel_wrenfold_async::rt::block_on(collect_body(body));
        ASSERT_TRUE(collected);
        EXPECT_EQ(std::move(*collected).into_bytes().as_text(), "late data");
    }
}

// Asio's run loop queues a posted handler, releases its lock and then signals its waiting thread. This
// executor widens that window: the one post it is armed for stops after queueing until released, as
// a waking thread would stand just before its signal. Everything else it forwards to `Inner`.
struct WakeGate {
    // armed means the next execute call should hold, held means that call is now waiting, and
    // released lets it return.
    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
};

template <class Inner>
class GatedExecutor {
public:
    GatedExecutor(Inner inner, WakeGate* gate) : m_inner(std::move(inner)), m_gate(gate) {}

    template <class F>
    void execute(F&& f) const {
        // The work goes to Inner first, so it is already queued while this call waits;
        // exchange(false) disarms the gate, so only the first post after arming waits.
        m_inner.execute(std::forward<F>(f));
        if (!m_gate->armed.exchange(false)) return;
        m_gate->held = true;
        (void)varnhold_test::eventually([&] { return m_gate->released.load(); });
    }

    template <class Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        // query, require and prefer pass through to Inner so Asio accepts the wrapper as an
        // executor; require and prefer rewrap their result with the same gate so the hold survives
        // executor conversions.
        return boost::asio::query(m_inner, p);
    }
    template <class Property>
    auto require(const Property& p) const
        -> GatedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(m_inner, p), m_gate};
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> GatedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(m_inner, p), m_gate};
    }

    friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
        // Two gated executors are equal only when both the inner executor and the gate match.
        return a.m_inner == b.m_inner && a.m_gate == b.m_gate;
    }

private:
    Inner m_inner;
    WakeGate* m_gate;
};

// A waker fired from another thread resumes the waiting coroutine, which then ends; its run loop
// still does not end (and so cannot be torn down) until the waking thread is out of its post.
TEST(PollUntilReady, ARunLoopDoesNotEndUnderAWakeInFlight) {
    namespace asio = boost::asio;
    asio::io_context context;
    WakeGate gate;
    std::atomic<bool> ready{false}, polled{false}, finished{false}, loop_ended{false};
    std::optional<Waker> waker;
    // Each not-ready poll stores the current waker and sets polled, so the test knows a waker
    // exists before it fires it.
    auto poll = [&](Context& cx) {
        if (ready) return true;
        waker = cx.waker();
        polled = true;
        return false;
    };
    // The coroutine runs on the gated executor, and the completion handler records that it ended.
    asio::co_spawn(GatedExecutor(context.get_executor(), &gate), poll_until_ready(poll),
                   [&](std::exception_ptr) { finished = true; });
    std::thread loop([&] {
        context.run();
        loop_ended = true;
    });
    // Wait until the first poll has stored a waker.
    ASSERT_TRUE(varnhold_test::eventually([&] { return polled.load(); }));

    // The gate is armed before ready is set and the wake is sent, so the post made by waker->wake
    // is the one that is held.
    gate.armed = true;
    ready = true;
    std::thread waking([&] { waker->wake(); });
    // The coroutine finishes while the waking thread is still held inside execute, and the loop
    // must stay running for 200 ms in that state.
    EXPECT_TRUE(varnhold_test::eventually([&] { return gate.held.load(); }));
    EXPECT_TRUE(varnhold_test::eventually([&] { return finished.load(); }));
    EXPECT_TRUE(varnhold_test::stays_false([&] { return loop_ended.load(); }, std::chrono::milliseconds(200)));

    // Releasing lets the waking thread return from its post; only then may run() return and the
    // loop end.
    gate.released = true;
    waking.join();
    EXPECT_TRUE(varnhold_test::eventually([&] { return loop_ended.load(); }));
    loop.join();
}

TEST(CollectBody, CancellingTheWaitUnwindsIt) {
    namespace asio = boost::asio;
    // NeverReady keeps collect_body waiting, so only the terminal cancellation can end it, and the
    // handler then sees operation_aborted.
    SdkBody body = SdkBody::from_frame_body(std::make_unique<NeverReady>());
    asio::io_context context;
    asio::cancellation_signal signal;
    bool finished = false;
    bool aborted = false;
    asio::co_spawn(context, collect_body(body),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, auto) {
                       finished = true;
                       try {
                           if (error) std::rethrow_exception(error);
                       } catch (const boost::system::system_error& e) {
                           aborted = e.code() == asio::error::operation_aborted;
                       }
                   }));
    context.run_one();  // starts the collection, which waits on the body
    EXPECT_FALSE(finished);
    signal.emit(asio::cancellation_type::terminal);
    // run() processes the cancellation and lets the coroutine unwind to its handler.
    context.run();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(aborted);
}

TEST(CollectBody, InMemoryAndFailingBodies) {
    SdkBody body = SdkBody::from_slice("now");
    auto collected = qel_wrenfold_async::rt::block_on(collect_body(body));
    ASSERT_TRUE(collected);
    EXPECT_EQ(std::move(*collected).into_bytes().as_text(), "now");

    // A taken body fails instead of waiting, and the whole error chain appears in the displayed
    // text.
    SdkBody taken = SdkBody::taken();
    auto failed = qel_wrenfold_async::rt::block_on(collect_body(taken));
    ASSERT_FALSE(failed);
    EXPECT_EQ(qel_wrenfold_types::error::ErrorChainDisplay(failed.error()).to_string(),
              "streaming error: A `Taken` body should never be polled (Error { kind: StreamingError(\"A `Taken` body "
              "should never be polled\") })");
}

}  // namespace
}  // namespace qel_wrenfold_runtime_api::http
