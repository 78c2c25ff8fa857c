/*
 * Tests SdkBody across its in-memory, frame-style and chunk-style inner bodies, through both the
 * chunk view (poll_data and poll_trailers) and the frame view (poll_frame). Scripted inner bodies
 * feed fixed answers, so each test can check cloning for retries, taken bodies, size hints,
 * redacted rendering, wrapping with map_preserve_contents, and collecting a whole body through
 * BodyCollector. Polls run with a Context whose waker does nothing unless a test counts wakes.
 */
#include "qel_wrenfold_types/body.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>

namespace qel_wrenfold_types::body {
namespace {

using error::display_string;
using fmt::debug_string;

// The waker ignores wakes; tests use this context where no wake needs to be observed.
Context noop_cx() {
    return Context(Waker([] {}));
}

// A frame-style inner body that plays a script of poll answers; Pending wakes the waker at once.
class ScriptedFrames final : public FrameBody {
public:
    // The size hint is returned unchanged however much of the script is left.
    explicit ScriptedFrames(std::deque<Poll<Frame>> script, SizeHint hint = {})
        : m_script(std::move(script)), m_hint(hint) {}
    Poll<Frame> poll_frame(Context& cx) override {
        ++polls;
        // Once the script is used up every poll answers End, so extra polls are harmless.
        if (m_script.empty()) return End{};
        Poll<Frame> next = std::move(m_script.front());
        m_script.pop_front();
        // Waking at once lets a collector poll again without any real event source.
        if (is_pending(next)) cx.waker().wake();
        return next;
    }
    bool is_end_stream() const override { return m_script.empty(); }
    SizeHint size_hint() const override { return m_hint; }
    // Counts every poll, including those after the end.
    int polls = 0;

private:
    std::deque<Poll<Frame>> m_script;
    SizeHint m_hint;
};

http::Headers trailer(std::string_view value) {
    http::Headers h;
    h.insert("x-checksum", value);
    return h;
}

// Two data frames followed by one trailers frame with checksum c1; most streaming tests start from
// this script.
std::deque<Poll<Frame>> data_data_trailers() {
    std::deque<Poll<Frame>> s;
    s.emplace_back(Frame::data(Bytes::copy_from("ab")));
    s.emplace_back(Frame::data(Bytes::copy_from("cd")));
    s.emplace_back(Frame::trailers(trailer("c1")));
    return s;
}

// std::get throws std::bad_variant_access if the poll did not yield Bytes, which fails the test.
std::string text_of(const Poll<Bytes>& p) { return std::string(std::get<Bytes>(p).as_text()); }

TEST(SdkBody, EmptyAndEmptyBufferBodies) {
    auto cx = noop_cx();
    SdkBody empty = SdkBody::empty();
    EXPECT_TRUE(empty.is_retryable());
    EXPECT_EQ(empty.content_length(), 0u);
    EXPECT_TRUE(empty.is_end_stream());
    EXPECT_TRUE(is_end(empty.poll_data(cx)));
    ASSERT_TRUE(empty.bytes());
    EXPECT_TRUE(empty.bytes()->empty());

    // Empty Bytes end at the first poll, just like SdkBody::empty(), instead of yielding a
    // zero-length chunk.
    SdkBody from_empty = SdkBody::from_bytes(Bytes());
    EXPECT_EQ(from_empty.content_length(), 0u);
    EXPECT_TRUE(is_end(from_empty.poll_data(cx)));  // never an empty chunk
}

// An in-memory body hands out its Bytes without copying, and try_clone() builds a fresh body over
// the same storage even after the original has been read.
TEST(SdkBody, InMemoryBodyReadsOnceAndRebuildsWithoutCopying) {
    auto cx = noop_cx();
    const Bytes five = Bytes::copy_from("hello");
    SdkBody body = SdkBody::from_bytes(five);
    EXPECT_EQ(body.content_length(), 5u);
    EXPECT_FALSE(body.is_end_stream());

    auto first = body.poll_data(cx);
    ASSERT_TRUE(std::holds_alternative<Bytes>(first));
    EXPECT_TRUE(std::get<Bytes>(first).shares_storage_with(five));
    EXPECT_EQ(text_of(first), "hello");
    EXPECT_TRUE(is_end(body.poll_data(cx)));
    EXPECT_TRUE(is_end(body.poll_frame(cx)));

    auto clone = body.try_clone();
    ASSERT_TRUE(clone);
    auto frame = clone->poll_frame(cx);
    ASSERT_TRUE(std::holds_alternative<Frame>(frame));
    EXPECT_TRUE(std::get<Frame>(frame).data_ref().shares_storage_with(five));
    EXPECT_TRUE(is_end(clone->poll_frame(cx)));
    EXPECT_TRUE(is_end(body.poll_data(cx)));  // the source stays finished
    EXPECT_TRUE(clone->bytes()->shares_storage_with(five));

    SdkBody vec = SdkBody::from_vec({1, 2, 3});
    EXPECT_EQ(vec.content_length(), 3u);
    SdkBody slice = SdkBody::from_slice("copy");
    EXPECT_EQ(text_of(slice.poll_data(cx)), "copy");
}

// The chunk view yields data frames as chunks and ends the data when it reaches the trailers
// frame, holding that frame back for poll_trailers().
TEST(SdkBody, FrameStyleInnerBodyThroughTheChunkView) {
    auto cx = noop_cx();
    SdkBody body = SdkBody::from_frame_body(std::make_unique<ScriptedFrames>(data_data_trailers()));
    EXPECT_EQ(text_of(body.poll_data(cx)), "ab");
    EXPECT_EQ(text_of(body.poll_data(cx)), "cd");
    EXPECT_TRUE(is_end(body.poll_data(cx)));  // the trailers frame is parked
    EXPECT_TRUE(is_end(body.poll_data(cx)));  // and the data stays ended
    auto trailers = body.poll_trailers(cx);
    ASSERT_TRUE(std::holds_alternative<http::Headers>(trailers));
    EXPECT_EQ(std::get<http::Headers>(trailers).get("x-checksum"), "c1");
    EXPECT_TRUE(is_end(body.poll_trailers(cx)));
}

// The frame view passes data and trailers frames through in script order.
TEST(SdkBody, FrameStyleInnerBodyThroughTheFrameView) {
    auto cx = noop_cx();
    SdkBody body = SdkBody::from_frame_body(std::make_unique<ScriptedFrames>(data_data_trailers()));
    std::vector<std::string> seen;
    while (true) {
        auto f = body.poll_frame(cx);
        if (is_end(f)) break;
        ASSERT_TRUE(std::holds_alternative<Frame>(f));
        const Frame& frame = std::get<Frame>(f);
        seen.push_back(frame.is_data() ? std::string(frame.data_ref().as_text())
                                       : "trailers:" + std::string(*frame.trailers_ref().get("x-checksum")));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", "cd", "trailers:c1"}));
    EXPECT_TRUE(is_end(body.poll_frame(cx)));
}

// A chunk-style inner body: chunks, then its trailers handed through as they are.
class Chunks final : public ChunkBody {
public:
    // Sends one chunk, then End on every later poll.
    Poll<Bytes> poll_data(Context&) override {
        if (m_sent) return End{};
        m_sent = true;
        return Bytes::copy_from("chunk");
    }
    Poll<http::Headers> poll_trailers(Context&) override {
        if (m_trailers_sent) return End{};
        m_trailers_sent = true;
        return trailer("t1");
    }
    bool is_end_stream() const override { return m_sent && m_trailers_sent; }
    // Reports exactly 5 until the chunk is sent, then exactly 0.
    SizeHint size_hint() const override { return SizeHint::exact(m_sent ? 0 : 5); }

private:
    bool m_sent = false;
    bool m_trailers_sent = false;
};

// A chunk-style body seen through the frame view yields its chunk, then its trailers as a second
// frame, then End.
TEST(SdkBody, ChunkStyleInnerBodyThroughTheFrameView) {
    auto cx = noop_cx();
    SdkBody body = SdkBody::from_chunk_body(std::make_unique<Chunks>());
    EXPECT_EQ(body.content_length(), 5u);
    auto first = body.poll_frame(cx);
    ASSERT_TRUE(std::holds_alternative<Frame>(first));
    EXPECT_EQ(std::get<Frame>(first).data_ref().as_text(), "chunk");
    auto second = body.poll_frame(cx);
    ASSERT_TRUE(std::holds_alternative<Frame>(second));
    EXPECT_EQ(std::get<Frame>(second).trailers_ref().get("x-checksum"), "t1");
    EXPECT_TRUE(is_end(body.poll_frame(cx)));
    EXPECT_TRUE(body.is_end_stream());
}

// Asking for trailers while data remains consumes the next data frame and returns an error, so
// that frame's bytes are lost.
TEST(SdkBody, TrailersPolledBeforeTheDataLoseThatFrame) {
    auto cx = noop_cx();
    SdkBody body = SdkBody::from_frame_body(std::make_unique<ScriptedFrames>(data_data_trailers()));
    auto early = body.poll_trailers(cx);
    ASSERT_TRUE(std::holds_alternative<error::BoxError>(early));
    EXPECT_EQ(display_string(std::get<error::BoxError>(early).get()), "Trailers polled while body still has data");
    EXPECT_EQ(text_of(body.poll_data(cx)), "cd");  // "ab" is gone
}

// take() moves the contents out and leaves a Taken body that reports length 0 and end of stream
// but fails every kind of poll.
TEST(SdkBody, TakenBodiesRefuseEveryPoll) {
    auto cx = noop_cx();
    SdkBody original = SdkBody::from_slice("abc");
    SdkBody moved = original.take();
    EXPECT_TRUE(original.is_taken());
    EXPECT_EQ(moved.content_length(), 3u);
    EXPECT_EQ(original.content_length(), 0u);
    EXPECT_TRUE(original.is_end_stream());
    auto data = original.poll_data(cx);
    auto trailers = original.poll_trailers(cx);
    auto frame = original.poll_frame(cx);
    EXPECT_EQ(display_string(std::get<error::BoxError>(data).get()), "A `Taken` body should never be polled");
    EXPECT_EQ(display_string(std::get<error::BoxError>(trailers).get()),
              "A `Taken` body should never be polled for trailers");
    EXPECT_EQ(display_string(std::get<error::BoxError>(frame).get()), "A `Taken` body should never be polled");
}

// content_length() has a value only when the hint's lower and upper bounds match. A streaming body
// without a rebuild function cannot be cloned.
TEST(SdkBody, ContentLengthFollowsTheSizeHint) {
    SdkBody ranged =
        SdkBody::from_frame_body(std::make_unique<ScriptedFrames>(std::deque<Poll<Frame>>{}, SizeHint{10, 20}));
    SdkBody exact =
        SdkBody::from_frame_body(std::make_unique<ScriptedFrames>(std::deque<Poll<Frame>>{}, SizeHint::exact(10)));
    SdkBody open = SdkBody::from_frame_body(
        std::make_unique<ScriptedFrames>(std::deque<Poll<Frame>>{}, SizeHint{10, std::nullopt}));
    EXPECT_EQ(ranged.content_length(), std::nullopt);
    EXPECT_EQ(exact.content_length(), 10u);
    EXPECT_EQ(open.content_length(), std::nullopt);
    EXPECT_EQ(ranged.size_hint(), (SizeHint{10, 20}));
    EXPECT_FALSE(ranged.try_clone());  // streaming without a rebuild function
}

// The test expects raw bytes only for the value TrUe, and the redacted text for 1, yes, truee and
// tru. The redacted text names the byte count, 14 for "secret-payload".
TEST(SdkBody, RenderingHidesBytesUnlessSignableBodyLoggingIsOn) {
    ::unsetenv("LOG_SIGNABLE_BODY");
    SdkBody body = SdkBody::from_slice("secret-payload");
    EXPECT_EQ(debug_string(body),
              "SdkBody { inner: Once(Some(\"** REDACTED **. To print 14 bytes of raw data, set environment variable "
              "`LOG_SIGNABLE_BODY=true`\")), retryable: true }");
    const char* off_values[] = {"1", "yes", "truee", "tru"};
    for (const char* v : off_values) {
        ::setenv("LOG_SIGNABLE_BODY", v, 1);
        EXPECT_EQ(debug_string(body).find("secret-payload"), std::string::npos) << v;
    }
    ::setenv("LOG_SIGNABLE_BODY", "TrUe", 1);
    EXPECT_EQ(debug_string(body), "SdkBody { inner: Once(Some(b\"secret-payload\")), retryable: true }");
    ::unsetenv("LOG_SIGNABLE_BODY");

    // After its one chunk is read, the Once slot renders as None.
    auto cx = noop_cx();
    (void)body.poll_data(cx);
    EXPECT_EQ(debug_string(body), "SdkBody { inner: Once(None), retryable: true }");
    SdkBody streaming = SdkBody::from_frame_body(std::make_unique<ScriptedFrames>(std::deque<Poll<Frame>>{}));
    EXPECT_EQ(debug_string(streaming), "SdkBody { inner: BoxBody, retryable: false }");
    EXPECT_EQ(debug_string(SdkBody::taken()), "SdkBody { inner: Taken, retryable: false }");
}

// A wrapper in the way throughput monitoring wraps bodies: counts the bytes that pass through.
class CountingWrapper final : public FrameBody {
public:
    CountingWrapper(SdkBody inner, std::shared_ptr<std::atomic<int>> seen)
        : m_inner(std::move(inner)), m_seen(std::move(seen)) {}
    // Adds the size of each data frame to the shared counter; trailers, errors and End pass
    // through uncounted.
    Poll<Frame> poll_frame(Context& cx) override {
        auto f = m_inner.poll_frame(cx);
        if (auto* frame = std::get_if<Frame>(&f); frame && frame->is_data())
            *m_seen += static_cast<int>(frame->data_ref().size());
        return f;
    }
    bool is_end_stream() const override { return m_inner.is_end_stream(); }
    SizeHint size_hint() const override { return m_inner.size_hint(); }

private:
    SdkBody m_inner;
    std::shared_ptr<std::atomic<int>> m_seen;
};

// On a retryable body, map_preserve_contents applies the wrapper now and again on each
// try_clone(), while bytes() still reaches the in-memory contents under the wrapper.
TEST(SdkBody, MapPreserveContentsKeepsRetryabilityAndContents) {
    auto cx = noop_cx();
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto wraps = std::make_shared<int>(0);
    auto wrap = [seen, wraps](SdkBody b) {
        ++*wraps;
        return SdkBody::from_frame_body(std::make_unique<CountingWrapper>(std::move(b), seen));
    };
    SdkBody wrapped = SdkBody::from_slice("12345").map_preserve_contents(wrap);
    EXPECT_TRUE(wrapped.is_retryable());
    EXPECT_TRUE(wrapped.is_streaming());
    ASSERT_TRUE(wrapped.bytes());
    EXPECT_EQ(wrapped.bytes()->as_text(), "12345");
    EXPECT_EQ(*wraps, 1);

    EXPECT_EQ(text_of(wrapped.poll_data(cx)), "12345");
    EXPECT_EQ(*seen, 5);
    auto retry = wrapped.try_clone();  // a fresh copy of the source, wrapped again
    ASSERT_TRUE(retry);
    EXPECT_EQ(*wraps, 2);
    EXPECT_EQ(text_of(retry->poll_data(cx)), "12345");
    // The counter is shared by the original and the clone, so the second read takes it from 5 to
    // 10.
    EXPECT_EQ(*seen, 10);
    EXPECT_EQ(retry->bytes()->as_text(), "12345");

    // Not retryable: the wrapper is applied once and the result stays not retryable.
    SdkBody plain =
        SdkBody::from_frame_body(std::make_unique<ScriptedFrames>(data_data_trailers())).map_preserve_contents(wrap);
    EXPECT_FALSE(plain.is_retryable());
    EXPECT_FALSE(plain.bytes());
}

// The rebuild function runs once to make the body and once more for try_clone(), so builds reaches
// 2 and the clone starts again from "ab".
TEST(SdkBody, RetryableStreamingBodyRebuildsItsStream) {
    auto cx = noop_cx();
    auto builds = std::make_shared<int>(0);
    SdkBody body = SdkBody::retryable([builds] {
        ++*builds;
        return Inner{
            detail::BoxBody{std::unique_ptr<FrameBody>(std::make_unique<ScriptedFrames>(data_data_trailers()))}};
    });
    EXPECT_EQ(text_of(body.poll_data(cx)), "ab");
    auto again = body.try_clone();
    ASSERT_TRUE(again);
    EXPECT_EQ(*builds, 2);
    EXPECT_EQ(text_of(again->poll_data(cx)), "ab");
}

// The first poll stops at Pending with an Ok holding no result, after ScriptedFrames has woken the
// waker once. The second poll finishes with the data joined into 3 + 4 = 7 bytes; the trailers
// frame adds nothing to those bytes.
TEST(BodyCollection, CollectsAcrossPendingAndJoinsChunks) {
    std::deque<Poll<Frame>> script;
    script.emplace_back(Frame::data(Bytes::copy_from("par")));
    script.emplace_back(Pending{});
    script.emplace_back(Frame::data(Bytes::copy_from("tial")));
    script.emplace_back(Frame::trailers(trailer("t")));
    SdkBody body = SdkBody::from_frame_body(std::make_unique<ScriptedFrames>(std::move(script)));
    int wakes = 0;
    Context cx(Waker([&] { ++wakes; }));
    BodyCollector collector(body);
    auto first = collector.poll(cx);
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);  // pending
    EXPECT_EQ(wakes, 1);
    auto done = collector.poll(cx);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->remaining(), 7u);
    const Bytes joined = std::move(**done).into_bytes();
    EXPECT_EQ(joined.as_text(), "partial");
    SdkBody reloaded = SdkBody::from_bytes(joined);
    EXPECT_TRUE(reloaded.is_retryable());
}

// A body of a single chunk is collected by sharing that chunk's storage, and a default
// AggregatedBytes yields empty Bytes.
TEST(BodyCollection, OneChunkIsSharedNotCopied) {
    const Bytes all = Bytes::copy_from("whole");
    SdkBody body = SdkBody::from_bytes(all);
    auto cx = noop_cx();
    BodyCollector collector(body);
    auto done = collector.poll(cx);
    ASSERT_TRUE(done && *done);
    EXPECT_TRUE(std::move(**done).into_bytes().shares_storage_with(all));
    AggregatedBytes none;
    EXPECT_TRUE(std::move(none).into_bytes().empty());
}

// An error from the inner body makes collection fail with a streaming error whose chain display
// includes the message. An IO error built from an error code displays as "IO error" and is not a
// streaming error.
TEST(BodyCollection, ABodyErrorIsAStreamingError) {
    std::deque<Poll<Frame>> script;
    script.emplace_back(Frame::data(Bytes::copy_from("x")));
    script.emplace_back(error::BoxError::from_message("connection reset"));
    SdkBody body = SdkBody::from_frame_body(std::make_unique<ScriptedFrames>(std::move(script)));
    auto cx = noop_cx();
    BodyCollector collector(body);
    auto failed = collector.poll(cx);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_streaming());
    EXPECT_EQ(error::ErrorChainDisplay(failed.error()).to_string(),
              "streaming error: connection reset (Error { kind: StreamingError(\"connection reset\") })");
    const ByteStreamError io = ByteStreamError::io(std::make_error_code(std::errc::broken_pipe));
    EXPECT_EQ(display_string(io), "IO error");
    EXPECT_FALSE(io.is_streaming());
}

}  // namespace
}  // namespace qel_wrenfold_types::body
