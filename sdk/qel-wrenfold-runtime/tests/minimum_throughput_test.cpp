// Stalled-stream protection on virtual time: a response body that stops delivering fails after
// the grace period while a merely slow one does not; an upload the transport stops taking is cut
// with a connector time-out, while one whose own source has nothing ready is not; and through the
// orchestrator, with the interceptor installed, a stalled upload ends the call.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "harness.h"
#include "qel_wrenfold_async/rt/sleep.h"
#include "qel_wrenfold_runtime/client/http/body/minimum_throughput.h"
#include "qel_wrenfold_runtime/client/stalled_stream_protection.h"
#include "qel_wrenfold_runtime_api/http/collect.h"

namespace qel_wrenfold_runtime::client::http::body::minimum_throughput {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_async::Executor;
using qel_wrenfold_types::error::BoxError;
using testing::LoopOnVirtualTime;
using CallResult = UploadThroughputWatch::CallResult;

// A body fed by the test: it hands out what was pushed, ends when told, and is pending meanwhile.
class FedBody final : public b::FrameBody {
public:
    struct Feed {
        std::mutex mutex;
        std::deque<std::string> chunks;
        bool ended = false;
        b::Waker waker;

        void push(std::string chunk, bool last = false) {
            b::Waker waking;
            {
                std::lock_guard lock(mutex);
                chunks.push_back(std::move(chunk));
                ended = last;
                waking = waker;
            }
            waking.wake();
        }
    };
    explicit FedBody(std::shared_ptr<Feed> feed) : m_feed(std::move(feed)) {}

    b::Poll<b::Frame> poll_frame(b::Context& cx) override {
        std::lock_guard lock(m_feed->mutex);
        if (!m_feed->chunks.empty()) {
            std::string chunk = std::move(m_feed->chunks.front());
            m_feed->chunks.pop_front();
            return b::Frame::data(qel_wrenfold_types::bytes::Bytes::copy_from(std::string_view(chunk)));
        }
        if (m_feed->ended) return b::End{};
        m_feed->waker = cx.waker();
        return b::Pending{};
    }
    bool is_end_stream() const override {
        std::lock_guard lock(m_feed->mutex);
        return m_feed->ended && m_feed->chunks.empty();
    }
    b::SizeHint size_hint() const override { return {}; }

private:
    std::shared_ptr<Feed> m_feed;
};

// The collected text, or the display text of the error the body ended with.
using ReadResult = tl::expected<std::string, std::string>;

Task<ReadResult> read_guarded(std::shared_ptr<FedBody::Feed> feed, LoopOnVirtualTime* loop, Duration grace) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    b::SdkBody body = DownloadThroughputBody::wrap(b::SdkBody::from_frame_body(std::make_unique<FedBody>(feed)),
                                                   SharedTimeSource(loop->clock()), loop->sleep(), grace, executor);
    auto collecting = qel_wrenfold_runtime_api::http::collect_body(body);
    auto collected = co_await std::move(collecting);
    if (!collected) {
        const auto* cause = collected.error().source();
        co_return tl::unexpected(cause ? qel_wrenfold_types::error::display_string(*cause) : "no cause");
    }
    const qel_wrenfold_types::bytes::Bytes bytes = std::move(*collected).into_bytes();
    co_return std::string(bytes.as_text());
}

const char* const STALLED_TEXT = "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed";

class MinimumThroughput : public ::testing::Test, public LoopOnVirtualTime {};

// Dropping a sleep that has ended cancels nothing, so it never reaches for its run loop: a body may
// be released after the loop of its operation has ended and gone.
TEST(PollSleep, AnEndedSleepIsDroppedWithoutItsRunLoop) {
    std::optional<PollSleep> sleep;
    {
        boost::asio::io_context context;
        sleep.emplace(context.get_executor(), qel_wrenfold_async::rt::sleep::default_async_sleep(), Duration(0));
        context.run();
        EXPECT_TRUE(sleep->poll(b::Waker{}));
    }
    sleep.reset();
}

TEST_F(MinimumThroughput, ADownloadThatStopsFailsOneGracePeriodAfterItsWindowEmpties) {
    auto feed = std::make_shared<FedBody::Feed>();
    feed->push("abc");
    auto read = spawn(read_guarded(feed, this, 5s));
    // The last bytes leave the window after one second; the stall then has five seconds of grace.
    advance(5900ms);
    EXPECT_FALSE(read->done);
    advance(200ms);
    ASSERT_TRUE(read->done);
    ASSERT_FALSE(read->error);
    ASSERT_FALSE(*read->value);
    EXPECT_EQ(read->value->error(), STALLED_TEXT);
    EXPECT_EQ(clock()->sleeper_count(), 0u) << "the body's timers outlived it";
}

TEST_F(MinimumThroughput, ADownloadOfOneBytePerTwoSecondsNeverFails) {
    auto feed = std::make_shared<FedBody::Feed>();
    feed->push("a");
    auto read = spawn(read_guarded(feed, this, 5s));
    for (int i = 0; i < 10; ++i) {
        advance(2s);
        ASSERT_FALSE(read->done) << "cut after " << (i + 1) * 2 << " s";
        feed->push("b", i == 9);
    }
    run();
    ASSERT_TRUE(read->done);
    ASSERT_TRUE(read->value && *read->value);
    EXPECT_EQ(**read->value, "abbbbbbbbbb");
}

TEST_F(MinimumThroughput, ADownloadRecoveringWithinTheGracePeriodIsNotCut) {
    auto feed = std::make_shared<FedBody::Feed>();
    feed->push("abc");
    auto read = spawn(read_guarded(feed, this, 2s));
    advance(2500ms);  // stalled since about 1 s: inside the grace period
    feed->push("more");
    advance(2s);  // the new bytes keep the window measured
    EXPECT_FALSE(read->done);
    feed->push("", true);
    run();
    ASSERT_TRUE(read->done && read->value && *read->value);
    EXPECT_EQ(**read->value, "abcmore");
}

// ---- the upload watch ---------------------------------------------------------------------------

Task<CallResult> answer_after(api::SharedAsyncSleep sleep, Duration delay) {
    auto waiting = sleep.sleep(delay);
    co_await std::move(waiting);
    auto status = qel_wrenfold_runtime_api::http::StatusCode::try_from(200);
    co_return HttpResponse(*status, b::SdkBody::empty());
}

// What the watch ended the call with: "200", or the connector error's kind and its source's text.
std::string outcome_text(const CallResult& result) {
    if (result) return std::to_string(result->status().as_u16());
    const ConnectorError& error = result.error();
    const auto* cause = error.source();
    return std::string(error.is_timeout() ? "timeout: " : "other: ") +
           (cause ? qel_wrenfold_types::error::display_string(*cause) : "");
}

struct WatchCase {
    const char* name;
    bool options;
    // What the upload body's transport does, each 100 ms, while the call is in flight.
    enum class Upload { NotPolled, SourcePending, Flowing, CompletedAtOnce } upload;
    Duration answer_after;
    Duration ends_at;
    std::string outcome;
};

TEST_F(MinimumThroughput, UploadWatchCutsOnlyAStalledTransport) {
    const WatchCase cases[] = {
        {"transport stopped taking data", true, WatchCase::Upload::NotPolled, 1h, 5900ms,
         std::string("timeout: ") + STALLED_TEXT},
        {"the source has nothing ready", true, WatchCase::Upload::SourcePending, 20s, 20s, "200"},
        {"data flowing", true, WatchCase::Upload::Flowing, 20s, 20s, "200"},
        {"the body ended with its last chunk", true, WatchCase::Upload::CompletedAtOnce, 20s, 20s, "200"},
        {"no options: passes through", false, WatchCase::Upload::NotPolled, 20s, 20s, "200"},
    };
    for (const WatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopOnVirtualTime loop;
        const SharedTimeSource clock(loop.clock());
        const UploadThroughput logs(1s, clock.now());
        if (c.upload == WatchCase::Upload::CompletedAtOnce) {
            logs.record_bytes(clock.now(), 10);
            logs.mark_stream_complete();
        }
        std::optional<MinimumThroughputBodyOptions> options;
        if (c.options) options = MinimumThroughputBodyOptions::with_grace_period(5s);
        UploadThroughputWatch watch(answer_after(loop.sleep(), c.answer_after), clock, loop.sleep(), logs, options);
        EXPECT_EQ(watch.is_checking(), c.options);
        auto call = loop.spawn(std::move(watch).run());
        while (!call->done && loop.elapsed() < c.ends_at + 1s) {
            if (c.upload == WatchCase::Upload::SourcePending) logs.record_pending(clock.now());
            if (c.upload == WatchCase::Upload::Flowing) logs.record_bytes(clock.now(), 100);
            loop.advance(100ms);
        }
        ASSERT_TRUE(call->done);
        ASSERT_FALSE(call->error);
        EXPECT_EQ(outcome_text(*call->value), c.outcome);
        EXPECT_GE(loop.elapsed(), c.ends_at);
        EXPECT_LE(loop.elapsed(), c.ends_at + 200ms);
        EXPECT_EQ(loop.clock()->sleeper_count(), 0u) << "the call or a timer outlived the watch";
    }
}

TEST_F(MinimumThroughput, UploadErrorReportsTheThroughputWhenTheGracePeriodBegan) {
    const SharedTimeSource source(clock());
    const UploadThroughput logs(1s, source.now());
    // Slow bytes: 5 bytes in one bin, then nothing. The window measures 5 B/s, so never below 1 B/s,
    // until the bin leaves; use a higher minimum so the stretch below starts while bytes are seen.
    MinimumThroughputBodyOptions options = MinimumThroughputBodyOptions::with_grace_period(2s);
    options.minimum_throughput = Throughput::of(10, 1s);
    logs.record_bytes(source.now(), 5);
    UploadThroughputWatch watch(answer_after(sleep(), 1h), source, sleep(), logs, options);
    auto call = spawn(std::move(watch).run());
    advance(4s);
    ASSERT_TRUE(call->done);
    EXPECT_EQ(outcome_text(*call->value),
              "timeout: minimum throughput was specified at 10 B/s, but throughput of 5 B/s was observed");
}

// ---- through the orchestrator -------------------------------------------------------------------

// Never takes up the request body and never answers: a transport that stalled mid-upload.
class StalledTransport final : public api::HttpConnector {
public:
    explicit StalledTransport(api::SharedAsyncSleep sleep) : m_sleep(std::move(sleep)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("StalledTransport"); }
    api::HttpConnectorFuture call(api::HttpRequest request) const override {
        return api::HttpConnectorFuture::later(hold(std::move(request), m_sleep));
    }

private:
    // Holds the request, as a transport does while it sends, without reading its body.
    static Task<CallResult> hold(api::HttpRequest request, api::SharedAsyncSleep sleep) {
        const api::HttpRequest held = std::move(request);
        auto waiting = sleep.sleep(1h);
        co_await std::move(waiting);
        co_return tl::unexpected(ConnectorError::io(BoxError::from_message("never")));
    }
    api::SharedAsyncSleep m_sleep;
};

class StalledClient final : public api::HttpClient {
public:
    explicit StalledClient(api::SharedAsyncSleep sleep) : m_sleep(std::move(sleep)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("StalledClient"); }
    api::SharedHttpConnector http_connector(const api::HttpConnectorSettings&,
                                            const api::RuntimeComponents&) const override {
        return api::SharedHttpConnector::make(StalledTransport(m_sleep));
    }

private:
    api::SharedAsyncSleep m_sleep;
};

TEST_F(MinimumThroughput, AnOperationWhoseUploadStallsIsCut) {
    testing::TestOperation op(*this, false);
    op.components.set_http_client(api::SharedHttpClient::make(StalledClient(sleep())));
    op.components.push_interceptor(
        api::SharedInterceptor::permanent(stalled_stream_protection::StalledStreamProtectionInterceptor{}));
    op.layer.store_put(api::StalledStreamProtectionConfig{true, true, 5s});
    auto plugins = op.plugins();
    auto invocation = spawn(orchestrator::invoke("svc", "Op", api::Input::make(std::string("upload")), plugins));
    advance(5800ms);
    EXPECT_FALSE(invocation->done);
    advance(300ms);
    ASSERT_TRUE(invocation->done);
    ASSERT_FALSE(invocation->error);
    ASSERT_FALSE(*invocation->value);
    const auto& error = invocation->value->error();
    EXPECT_EQ(qel_wrenfold_types::error::display_string(error), "dispatch failure");
    std::string chain;
    for (const auto* cause = error.source(); cause != nullptr; cause = cause->source()) {
        chain += qel_wrenfold_types::error::display_string(*cause) + "|";
    }
    EXPECT_NE(chain.find(STALLED_TEXT), std::string::npos) << chain;
    EXPECT_EQ(clock()->sleeper_count(), 0u);
}

}  // namespace
}  // namespace qel_wrenfold_runtime::client::http::body::minimum_throughput
