/*
 * Tests response bodies end to end against a scripted local origin. `open` connects, writes the
 * request and reads the response head on the test loop. `response_body` then wraps the connection
 * and head into an `SdkBody`, which the test thread polls through `read_all`. Each case checks the
 * streamed text, the error kind, the trailers, and whether the hand-back callback returned the
 * connection for reuse. Every `SdkBody` is declared after its `Loop`, so it is destroyed first and
 * the loop outlives the connection it owns.
 */
#include "qel_wrenfold_http_client/response_body.h"

#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "varnhold_test/eventually.h"
#include "run_loop.h"
#include "scripted_proxy.h"

namespace qel_wrenfold_http_client::http1 {
namespace {

using qel_wrenfold_runtime_api::http::LibraryRequest;
using qel_wrenfold_types::body::BoxError;
using qel_wrenfold_types::body::Context;
using qel_wrenfold_types::body::SdkBody;
using qel_wrenfold_types::body::Waker;
using qel_wrenfold_types::bytes::Bytes;

using test::Loop;

struct Opened {
    pool::PooledConnection connection;
    ResponseHead head;
};

// Returns nullopt if connecting, writing the request or reading the head fails. The test thread
// blocks on the future while the coroutine runs on `loop.io`.
std::optional<Opened> open(Loop& loop, std::uint16_t port, const char* method) {
    tls::TlsSettings tls_settings;
    auto connector = std::move(*connect::build_connector(tls_settings, std::nullopt));
    LibraryRequest request{
        {}, boost::urls::url("http://127.0.0.1:" + std::to_string(port) + "/x"), SdkBody::empty(), {}};
    request.head.method_string(method);
    // The connector and request are coroutine parameters, so the coroutine frame holds them rather
    // than references to this function's locals.
    auto task = [](connect::HttpsProxyConnector c,
                   LibraryRequest r) -> qel_wrenfold_async::Task<std::optional<Opened>> {
        auto connected = co_await c.connect(r.uri);
        if (!connected) co_return std::nullopt;
        auto written = co_await write_request(*connected->stream, r, false);
        if (!written) co_return std::nullopt;
        auto head = co_await read_response_head(*connected->stream);
        if (!head) co_return std::nullopt;
        co_return Opened{pool::PooledConnection(std::move(*connected)), std::move(*head)};
    }(connector, std::move(request));
    return boost::asio::co_spawn(loop.io, std::move(task), boost::asio::use_future).get();
}

// What one `read_all` saw: `text` joins every data frame, `chunks` counts them, and `error` holds
// the kind of the first error, if any.
struct Read {
    std::string text;
    std::optional<Http1Error::Kind> error;
    int chunks = 0;
};

// Polls `body` to its end or first error, waiting for the waker in between (bounded).
Read read_all(SdkBody& body) {
    // The waker may fire on the loop thread, so `flag` is only touched under `mutex`.
    std::mutex mutex;
    std::condition_variable woken;
    bool flag = false;
    Context cx(Waker([&] {
        std::lock_guard lock(mutex);
        flag = true;
        woken.notify_all();
    }));
    Read out;
    // A single deadline bounds the whole read, not each wait, so a body that keeps going pending
    // still ends the loop after three seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        auto polled = body.poll_data(cx);
        if (auto* bytes = std::get_if<Bytes>(&polled)) {
            out.text += bytes->as_text();
            ++out.chunks;
        } else if (auto* error = std::get_if<BoxError>(&polled)) {
            auto* http = error->downcast_ref<Http1Error>();
            // Errors that are not `Http1Error` are recorded as `User`, so a test expecting a
            // specific HTTP/1 kind fails on them.
            out.error = http ? http->kind() : Http1Error::Kind::User;
            return out;
        } else if (qel_wrenfold_types::body::is_end(polled)) {
            return out;
        } else {
            // The predicate catches a wake that came before this wait began. Clearing `flag`
            // afterwards makes the next pending poll wait for a fresh wake.
            std::unique_lock lock(mutex);
            woken.wait_until(lock, deadline, [&] { return flag; });
            flag = false;
        }
    }
    ADD_FAILURE() << "body did not end in time";
    return out;
}

TEST(ResponseBody, StreamsEachFramingAndHandsBackReusableConnections) {
    struct Case {
        const char* name;
        const char* method;
        std::vector<std::string> reply;
        const char* body;
        bool reused;
        // Trailer names are expected lowercased and values trimmed. In the chunked case, `X-T: 1`
        // becomes `x-t=1` and `x-checksum:\tab== ` becomes `x-checksum=ab==`.
        const char* trailers = "";  // "name=value" pairs joined by ";"
    };
    const Case cases[] = {
        {"length, slow",
         "GET",
         {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhel", "lo w", "orld"},
         "hello world",
         true},
        {"chunked with extension and trailers",
         "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n", "6\r\n w",
          "orld\r\n0\r\nX-T: 1\r\nx-checksum:\tab== \r\n\r\n"},
         "hello world",
         true,
         "x-t=1;x-checksum=ab=="},
        {"chunked without trailers",
         "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
         "ok",
         true},
        {"length, connection close",
         "GET",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
         "ok",
         false},
        {"until close", "GET", {"HTTP/1.1 200 OK\r\n\r\nto the", " end"}, "to the end", false},
        {"no content", "GET", {"HTTP/1.1 204 No Content\r\n\r\n"}, "", true},
        {"head", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"}, "", true},
    };
    // Each case gets its own loop, pool and origin, so an idle connection from one case cannot be
    // counted in the next.
    for (const auto& c : cases) {
        Loop loop;
        pool::ConnectionPool pool({});
        test::ScriptedProxy origin({.reply = c.reply, .gap_ms = 40});
        auto opened = open(loop, origin.port(), c.method);
        ASSERT_TRUE(opened) << c.name;
        bool returned = false;
        const auto verb = boost::beast::http::string_to_verb(c.method);
        // The verb matters for framing. The HEAD case states `Content-Length: 50` yet must yield
        // no body, and the callback is the only path by which a connection reaches `pool` under
        // key "k".
        SdkBody body = response_body(loop.io.get_executor(), std::move(opened->connection), std::move(opened->head),
                                     verb, [&](pool::PooledConnection conn) {
                                         returned = true;
                                         pool.checkin("k", std::move(conn));
                                     });
        auto read = read_all(body);
        EXPECT_EQ(read.error, std::nullopt) << c.name;
        EXPECT_EQ(read.text, c.body) << c.name;
        // Once the data has ended, trailers must be ready at once. A pending result would fail the
        // `is_end` check below, so a no-op waker suffices.
        Context cx(Waker([] {}));
        auto trailers = body.poll_trailers(cx);
        std::string seen;
        // Cases whose `trailers` is empty expect end rather than an empty header set.
        if (auto* headers = std::get_if<qel_wrenfold_types::http::Headers>(&trailers)) {
            for (const auto& [name, value] : headers->iter()) {
                seen += (seen.empty() ? "" : ";") + std::string(name) + "=" + std::string(value);
            }
        } else {
            EXPECT_TRUE(qel_wrenfold_types::body::is_end(trailers)) << c.name;
        }
        EXPECT_EQ(seen, c.trailers) << c.name;
        EXPECT_TRUE(qel_wrenfold_types::body::is_end(body.poll_trailers(cx))) << c.name << ": trailers come once";
        EXPECT_TRUE(body.is_end_stream()) << c.name;
        // Reuse is expected for length, chunked, 204 and HEAD replies. It is not expected for
        // `Connection: close` or a body read until close, since those connections cannot carry
        // another exchange.
        EXPECT_EQ(returned, c.reused) << c.name;
        EXPECT_EQ(pool.idle_count("k"), c.reused ? 1u : 0u) << c.name;
    }
}

// Each case asserts that data read before the fault is still delivered. In "bad chunk size" the
// fault is the first chunk header, so nothing arrives; in "chunk without CRLF", "ab" arrives
// before "XY" stands where CRLF belongs.
TEST(ResponseBody, EarlyCloseAndBadFramingFailAndAreNeverReused) {
    struct Case {
        const char* name;
        std::vector<std::string> reply;
        const char* partial;
        Http1Error::Kind kind;
    };
    const Case cases[] = {
        {"length cut short",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"},
         "abcd",
         Http1Error::Kind::IncompleteMessage},
        {"chunked cut in a chunk",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
         "ab",
         Http1Error::Kind::IncompleteMessage},
        {"chunked without last chunk",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"},
         "ab",
         Http1Error::Kind::IncompleteMessage},
        {"bad chunk size",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
         "",
         Http1Error::Kind::Parse},
        {"chunk without CRLF",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n"},
         "ab",
         Http1Error::Kind::Parse},
        {"trailer without a colon",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nbad trailer\r\n\r\n"},
         "ab",
         Http1Error::Kind::Parse},
        {"trailer name with a space",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX T: 1\r\n\r\n"},
         "ab",
         Http1Error::Kind::Parse},
    };
    for (const auto& c : cases) {
        Loop loop;
        test::ScriptedProxy origin({.reply = c.reply});
        auto opened = open(loop, origin.port(), "GET");
        ASSERT_TRUE(opened) << c.name;
        bool returned = false;
        SdkBody body = response_body(loop.io.get_executor(), std::move(opened->connection), std::move(opened->head),
                                     boost::beast::http::verb::get, [&](pool::PooledConnection) { returned = true; });
        auto read = read_all(body);
        EXPECT_EQ(read.text, c.partial) << c.name;
        EXPECT_EQ(read.error, c.kind) << c.name;
        // A failed body must never hand its connection back, since its framing position on the
        // stream is unknown.
        EXPECT_FALSE(returned) << c.name;
    }
}

// The first poll yields "ab". The second is pending because "cd" comes 100 ms later, and the body
// is dropped while still waiting.
TEST(ResponseBody, ADroppedBodyKeepsItsConnection) {
    Loop loop;
    test::ScriptedProxy origin({.reply = {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab", "cd"}, .gap_ms = 100});
    auto opened = open(loop, origin.port(), "GET");
    ASSERT_TRUE(opened);
    // The callback could run on the loop thread, so the flag is atomic.
    std::atomic<bool> returned{false};
    {
        SdkBody body = response_body(loop.io.get_executor(), std::move(opened->connection), std::move(opened->head),
                                     boost::beast::http::verb::get, [&](pool::PooledConnection) { returned = true; });
        Context cx(Waker{});
        auto first = body.poll_data(cx);
        ASSERT_TRUE(std::holds_alternative<Bytes>(first));
        EXPECT_TRUE(qel_wrenfold_types::body::is_pending(body.poll_data(cx)));
    }
    // The rest of the body arrives meanwhile; the dropped body's connection still never comes back.
    EXPECT_TRUE(varnhold_test::stays_false([&] { return returned.load(); }, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace qel_wrenfold_http_client::http1
