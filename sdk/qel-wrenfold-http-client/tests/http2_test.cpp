/*
 * Checks the HTTP/2 client in two layers. request_headers turns a LibraryRequest into an ordered
 * header block, with pseudo-fields first and connection-specific fields removed. Full exchanges go
 * through an adapter::Adapter over a PooledClient to a loopback TLS H2Server whose per-path
 * behaviour comes from the routes() table. call runs a request on the test Loop, start_call starts
 * one whose result is taken later, and drain reads a response body to its end. Assertions rely on
 * the server's counters: requests seen, connections opened and still open, data sent, and resets
 * received.
 */
#include "qel_wrenfold_http_client/http2.h"

#include <condition_variable>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "varnhold_test/eventually.h"
#include "adapter_calls.h"
#include "h2_test_server.h"
#include "run_loop.h"
#include "qel_wrenfold_http_client/adapter.h"
#include "qel_wrenfold_runtime_api/client/connection.h"
#include "qel_wrenfold_types/tracing.h"
#include "tls_test_kit.h"

namespace qel_wrenfold_http_client::http2 {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_runtime_api::client::connection::CaptureWrenfoldConnection;
using qel_wrenfold_runtime_api::http::HttpRequest;
using qel_wrenfold_runtime_api::http::LibraryRequest;
using qel_wrenfold_types::body::Context;
using qel_wrenfold_types::body::SdkBody;
using qel_wrenfold_types::body::Waker;
using qel_wrenfold_types::bytes::Bytes;
using qel_wrenfold_types::error::RetryErrorKind;
using qel_wrenfold_types::result::ConnectorError;
using test::call;
using test::Called;
using test::drain;
using test::Drained;
using test::Fields;
using test::H2Script;
using test::H2Server;
using test::start_call;
namespace tracing = qel_wrenfold_types::tracing;

// ---- request conversion -------------------------------------------------------------------------

LibraryRequest library_request(const std::string& method, const std::string& uri, Fields fields,
                               std::string_view target = {}) {
    // The body is always empty, and the target is overridden only when one is given (used for
    // "*"). Fields are inserted in the order given.
    LibraryRequest request{{}, boost::urls::url(uri), SdkBody::empty(), {}};
    request.head.method_string(method);
    if (!target.empty()) request.head.target(target);
    for (const auto& [name, value] : fields) request.head.insert(name, value);
    return request;
}

TEST(RequestHeaders, PseudoFieldsFirstAndNoConnectionSpecificFields) {
    struct Case {
        const char* name;
        LibraryRequest request;
        Fields expected;
    };
    // A Host field replaces the URI's authority and is not sent itself, and names are lower-cased.
    // TE survives only as trailers, trimmed: " Trailers " becomes "Trailers" while "gzip" is
    // dropped. OPTIONS and POST state content-length 0 even with no body, but GET does not.
    Case cases[] = {
        {"authority from the URI, empty path",
         library_request("GET", "https://svc.test:8443", {}),
         {{":method", "GET"}, {":scheme", "https"}, {":authority", "svc.test:8443"}, {":path", "/"}}},
        {"Host becomes the authority; query kept; names lower-cased",
         library_request("GET", "https://svc.test/a/b?x=1&y", {{"Host", "other.test"}, {"X-Varnhold-Trace", "v"}}),
         {{":method", "GET"},
          {":scheme", "https"},
          {":authority", "other.test"},
          {":path", "/a/b?x=1&y"},
          {"x-varnhold-trace", "v"}}},
        {"connection-specific fields dropped, te only as trailers",
         library_request("GET", "https://svc.test/",
                         {{"Connection", "keep-alive"},
                          {"Keep-Alive", "5"},
                          {"Proxy-Connection", "x"},
                          {"Transfer-Encoding", "chunked"},
                          {"Upgrade", "h2c"},
                          {"TE", "gzip"},
                          {"x-kept", "1"}}),
         {{":method", "GET"}, {":scheme", "https"}, {":authority", "svc.test"}, {":path", "/"}, {"x-kept", "1"}}},
        {"te trailers kept",
         library_request("GET", "https://svc.test/", {{"te", " Trailers "}}),
         {{":method", "GET"}, {":scheme", "https"}, {":authority", "svc.test"}, {":path", "/"}, {"te", "Trailers"}}},
        {"OPTIONS *",
         library_request("OPTIONS", "https://svc.test", {}, "*"),
         {{":method", "OPTIONS"},
          {":scheme", "https"},
          {":authority", "svc.test"},
          {":path", "*"},
          {"content-length", "0"}}},
        {"a POST states its length",
         library_request("POST", "http://svc.test/p", {}),
         {{":method", "POST"},
          {":scheme", "http"},
          {":authority", "svc.test"},
          {":path", "/p"},
          {"content-length", "0"}}},
    };
    for (auto& c : cases) {
        // Fields is indexed as a sequence of pairs, so the comparison also checks order:
        // pseudo-fields must come before regular fields.
        auto block = request_headers(c.request);
        ASSERT_TRUE(block) << c.name;
        EXPECT_EQ(block->fields, c.expected) << c.name;
    }
}

TEST(RequestHeaders, FieldsHttp2CannotCarryAreUserErrors) {
    // The three cases are a CRLF in a value, a space in a name, and a NUL in a value. The explicit
    // length 3 keeps the NUL from ending the string early.
    const Fields bad[] = {{{"x-bad", "line\r\nbreak"}}, {{"bad name", "v"}}, {{"x-nul", std::string("a\0b", 3)}}};
    for (const auto& fields : bad) {
        auto block = request_headers(library_request("GET", "https://svc.test/", fields));
        ASSERT_FALSE(block) << fields[0].first;
        EXPECT_EQ(block.error().kind(), Http2Error::Kind::User);
    }
}

// ---- exchanges with the loopback server ---------------------------------------------------------

test::TestPki& pki() {
    // A function-local static, so every test issues server identities from one root, which is the
    // only root the client trusts.
    static test::TestPki instance(test::KeyType::EcP256, "HTTP/2 Test Root");
    return instance;
}

using test::Loop;

// The pooled client is kept beside the adapter so tests can inspect its pool directly.
struct Client {
    std::shared_ptr<adapter::PooledClient> pooled;
    adapter::Adapter adapter;
};

// The client trusts only the test root, and a 2 s TimeoutSetting goes to the PooledClient. A read
// timeout is passed to the adapter only when one is given; otherwise it is nullopt.
Client client(std::optional<qel_wrenfold_async::Duration> read_timeout = std::nullopt,
              pool::PoolSettings pool_settings = {}) {
    tls::TlsSettings settings{{pki().root_pem()}, false, {}};
    auto connector = std::move(*connect::build_connector(settings, std::nullopt));
    auto sleep = qel_wrenfold_async::rt::sleep::default_async_sleep();
    auto pooled = std::make_shared<adapter::PooledClient>(std::move(connector), pool_settings,
                                                          timeout::TimeoutSetting{sleep, 2s});
    std::optional<timeout::TimeoutSetting> read;
    if (read_timeout) read = timeout::TimeoutSetting{sleep, *read_timeout};
    return Client{pooled, adapter::Adapter(pooled, read, nullptr)};
}

HttpRequest request(const H2Server& server, const std::string& path, std::string method = "GET",
                    std::string body = {}) {
    // An empty body string becomes SdkBody::empty rather than an empty slice.
    HttpRequest out(body.empty() ? SdkBody::empty() : SdkBody::from_slice(body));
    // EXPECT rather than ASSERT, because this helper returns a value and gtest's fatal assertions
    // need a void function.
    EXPECT_TRUE(out.set_uri("https://127.0.0.1:" + std::to_string(server.port()) + path));
    EXPECT_TRUE(out.set_method(method));
    return out;
}

// Deterministic text that tests can regenerate to compare bodies. For example, i = 1 gives 'h' (7
// % 26), and the i / 1000 term shifts the pattern every 1000 bytes, so the same position within
// different 256 KiB pieces need not hold the same letter.
std::string big_text(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return out;
}

std::map<std::string, H2Script> routes() {
    // The 3 MiB body is cut into twelve 256 KiB pieces. The /big lambda captures these locals by
    // reference, which works because script runs each lambda immediately while the map is built.
    const std::string big = big_text(3 * 1024 * 1024);
    std::vector<std::string> big_pieces;
    for (std::size_t at = 0; at < big.size(); at += 256 * 1024) big_pieces.push_back(big.substr(at, 256 * 1024));
    // Filled member by member: a designated initializer would have to name every field before the last one it sets.
    auto script = [](auto fill) {
        H2Script s;
        fill(s);
        return s;
    };
    return {
        {"/ok", script([](H2Script& s) {
             // The comma operator sets two members in one statement, here and in the routes below.
             s.headers = {{"x-h", "v1"}, {"content-length", "5"}}, s.body = {"hello"};
         })},
        {"/info", script([](H2Script& s) {
             // A 103 informational head comes before the final 201 head.
             s.informational = {103};
             s.status = 201;
             s.headers = {{"x-h", "final"}};
             s.body = {"after"};
         })},
        {"/echo", script([](H2Script& s) { s.body = {"echoed"}; })},
        {"/big", script([&](H2Script& s) { s.body = big_pieces; })},
        {"/slow", script([](H2Script& s) {
             // 60 ms between pieces, so the whole body takes about 120 ms after the head.
             s.body = {"ab", "cd", "ef"}, s.piece_gap_ms = 60;
         })},
        {"/late", script([](H2Script& s) { s.head_delay_ms = 250, s.body = {"late"}; })},
        {"/trailers", script([](H2Script& s) {
             s.body = {"data"}, s.trailers = {{"x-checksum", "abc"}};
         })},
        {"/refused", script([](H2Script& s) { s.reset = REFUSED_STREAM; })},
        {"/internal", script([](H2Script& s) { s.reset = 0x2u; })},  // INTERNAL_ERROR
        {"/goaway", script([](H2Script& s) { s.goaway = 0x0u; })},
        {"/bad-status", script([](H2Script& s) { s.status_text = "2x0", s.body = {"never"}; })},
        {"/bad-length", script([](H2Script& s) {
             s.headers = {{"content-length", "ten"}}, s.body = {"never"};
         })},
        {"/cut", script([](H2Script& s) {
             // "part" is sent, then the connection closes during the 2000 ms gap, so "never" is
             // never sent.
             s.body = {"part", "never"};
             s.piece_gap_ms = 2000;
             s.close_after_first_piece = true;
         })},
    };
}

struct Fixture {
    Loop loop;
    H2Server server{pki().issue({"127.0.0.1"}), routes()};
    // Runs after the test's client is gone: its connections close then, and waiting for that keeps
    // their coroutines from outliving the run loop.
    ~Fixture() {
        // The destructor body runs before the server and then the loop are destroyed, so the wait
        // happens while both still exist.
        EXPECT_TRUE(varnhold_test::eventually([&] { return server.open_connections() == 0; }))
            << "connections outlived their client";
    }
};

TEST(Http2, GetAndPostCarryTheRightFieldsAndBodies) {
    Fixture f;
    auto c = client();
    auto get = request(f.server, "/ok?q=1");
    // These fields are added only to confirm they never reach the server.
    get.headers_mut().insert("connection", "keep-alive");
    get.headers_mut().insert("upgrade", "h2c");
    get.headers_mut().insert("x-custom", "yes");
    auto got = call(f.loop, c.adapter, std::move(get));
    ASSERT_EQ(got.kind, std::nullopt) << got.error;
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.header, "v1");
    // content_length drops from 5 to 0 once the body has been drained.
    EXPECT_EQ(got.body.content_length(), 5u);
    EXPECT_EQ(drain(got.body).text, "hello");
    EXPECT_EQ(got.body.content_length(), 0u);

    const std::string payload = big_text(100 * 1024);  // beyond the server's 64 KiB stream window
    // This 100 KiB request body finishes only if the client keeps sending as the server opens its
    // window.
    auto posted = call(f.loop, c.adapter, request(f.server, "/echo", "POST", payload));
    ASSERT_EQ(posted.kind, std::nullopt) << posted.error;
    EXPECT_EQ(drain(posted.body).text, "echoed");

    const auto seen = f.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    const std::string authority = "127.0.0.1:" + std::to_string(f.server.port());
    const std::map<std::string, std::string> pseudo{
        {":method", "GET"}, {":scheme", "https"}, {":authority", authority}, {":path", "/ok?q=1"}};
    EXPECT_EQ(seen[0].pseudo, pseudo);
    EXPECT_TRUE(seen[0].has("x-custom"));
    // Host is absent as well, because :authority carries it.
    for (const char* name : {"connection", "upgrade", "host", "keep-alive", "transfer-encoding"}) {
        EXPECT_FALSE(seen[0].has(name)) << name;
    }
    EXPECT_EQ(seen[1].pseudo.at(":method"), "POST");
    EXPECT_EQ(seen[1].body.size(), payload.size());
    // EXPECT_TRUE on == keeps a failure from printing both 100 KiB strings.
    EXPECT_TRUE(seen[1].body == payload);
    // Both requests, including the large POST, shared one connection.
    EXPECT_EQ(f.server.connections(), 1);
}

TEST(Http2, SpokenOnlyWhereTheServerChoseIt) {
    Fixture f;
    auto c = client();
    auto h2 = call(f.loop, c.adapter, request(f.server, "/ok"));
    ASSERT_EQ(h2.kind, std::nullopt) << h2.error;
    EXPECT_EQ(f.server.requests().size(), 1u);

    // A server that chose HTTP/1.1, or nothing, gets an HTTP/1.1 request (it answers only that).
    for (const char* choice : {"http/1.1", ""}) {
        test::TlsServerOptions options;
        options.identity = pki().issue({"127.0.0.1"});
        options.alpn_choice = choice;
        // The server reads the request head before writing its HTTP/1.1 reply.
        options.read_request_head = true;
        options.reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nh1";
        test::TlsServer h1_server(options);
        HttpRequest h1_request(SdkBody::empty());
        ASSERT_TRUE(h1_request.set_uri("https://127.0.0.1:" + std::to_string(h1_server.port()) + "/"));
        auto h1 = call(f.loop, c.adapter, std::move(h1_request));
        // The same client, already holding an HTTP/2 connection, talks HTTP/1.1 to this other
        // server.
        ASSERT_EQ(h1.kind, std::nullopt) << choice << ": " << h1.error;
        EXPECT_EQ(drain(h1.body).text, "h1") << choice;
    }
}

TEST(Http2, InformationalHeadsAreSkippedAndTrailersHandedOut) {
    Fixture f;
    auto c = client();
    auto info = call(f.loop, c.adapter, request(f.server, "/info"));
    ASSERT_EQ(info.kind, std::nullopt) << info.error;
    // The 103 head is skipped: status and header come from the final 201 head.
    EXPECT_EQ(info.status, 201u);
    EXPECT_EQ(info.header, "final");
    EXPECT_EQ(drain(info.body).text, "after");

    auto with_trailers = call(f.loop, c.adapter, request(f.server, "/trailers"));
    ASSERT_EQ(with_trailers.kind, std::nullopt) << with_trailers.error;
    auto drained = drain(with_trailers.body);
    EXPECT_EQ(drained.text, "data");
    ASSERT_TRUE(drained.trailers);
    EXPECT_EQ(drained.trailers->get("x-checksum"), "abc");
}

TEST(Http2, ConcurrentAndLaterRequestsShareOneConnection) {
    Fixture f;
    auto c = client();
    // The first request's stream is open (the server has it) while the second one starts.
    auto first = start_call(f.loop, c.adapter, request(f.server, "/late"));
    // Waits until the server has the first stream, so the second request truly overlaps it.
    ASSERT_TRUE(varnhold_test::eventually([&] { return !f.server.requests().empty(); }));
    auto second = call(f.loop, c.adapter, request(f.server, "/ok"));
    auto late = first.get();
    ASSERT_EQ(second.kind, std::nullopt) << second.error;
    ASSERT_EQ(late.kind, std::nullopt) << late.error;
    EXPECT_EQ(drain(second.body).text, "hello");
    EXPECT_EQ(drain(late.body).text, "late");
    EXPECT_EQ(f.server.connections(), 1);

    auto third = call(f.loop, c.adapter, request(f.server, "/slow"));
    ASSERT_EQ(third.kind, std::nullopt) << third.error;
    EXPECT_EQ(drain(third.body).text, "abcdef");
    EXPECT_EQ(f.server.connections(), 1);
    // The pool holds exactly one shared entry under the destination's key.
    EXPECT_EQ(c.pooled->pool().shared_count(
                  pool::pool_key(boost::urls::url("https://127.0.0.1:" + std::to_string(f.server.port())))),
              1u);
}

TEST(Http2, LargeBodiesFlowAndAnEarlyDropResetsOnlyItsStream) {
    Fixture f;
    auto c = client();
    const std::string expected = big_text(3 * 1024 * 1024);

    // Beyond the stream and connection windows: arrives whole only if consumed bytes are acknowledged.
    auto whole = call(f.loop, c.adapter, request(f.server, "/big"));
    ASSERT_EQ(whole.kind, std::nullopt) << whole.error;
    auto drained = drain(whole.body);
    EXPECT_TRUE(drained.ended);
    EXPECT_EQ(drained.text.size(), expected.size());
    EXPECT_TRUE(drained.text == expected);

    auto dropped = call(f.loop, c.adapter, request(f.server, "/big"));
    ASSERT_EQ(dropped.kind, std::nullopt) << dropped.error;
    // Reading only part of the body leaves it unended, with most of the 3 MiB still unread.
    EXPECT_FALSE(drain(dropped.body, 1).ended);
    // Replacing the body drops the stream's reader, which is what causes the reset checked below.
    dropped.body = SdkBody::empty();
    ASSERT_TRUE(varnhold_test::eventually([&] { return !f.server.resets_received().empty(); }));
    EXPECT_EQ(f.server.resets_received(), std::vector<std::uint32_t>{0x8});  // CANCEL

    // The dropped stream's unread bytes went back to the connection window: another large body fits.
    auto again = call(f.loop, c.adapter, request(f.server, "/big"));
    ASSERT_EQ(again.kind, std::nullopt) << again.error;
    EXPECT_TRUE(drain(again.body).text == expected);
    EXPECT_EQ(f.server.connections(), 1);
}

TEST(Http2, AnUnreadBodyHoldsTheServerBack) {
    Fixture f;
    auto c = client();
    auto held = call(f.loop, c.adapter, request(f.server, "/big"));
    ASSERT_EQ(held.kind, std::nullopt) << held.error;
    // Nothing read: the server may send the initial stream window, and not a byte more.
    const std::size_t window = Http2Settings{}.initial_stream_window;
    ASSERT_TRUE(varnhold_test::eventually([&] { return f.server.data_sent() >= window; }));
    // The count must stay at the window for 100 ms. The following EXPECT pins it to exactly the
    // window.
    EXPECT_TRUE(varnhold_test::stays_false([&] { return f.server.data_sent() > window; }, 100ms));
    EXPECT_EQ(f.server.data_sent(), window);
    // Reading releases the rest of the window, and all 3 MiB then arrive.
    EXPECT_EQ(drain(held.body).text.size(), 3u * 1024 * 1024);
}

TEST(Http2, FailuresClassify) {
    struct Case {
        const char* path;
        ConnectorError::Kind kind;
        // The outer nullopt means the error is not Other. An inner empty optional means Other with
        // no retry kind.
        std::optional<std::optional<RetryErrorKind>> other;
        std::size_t warnings;
        const char* error = "";  // a part of the failure's text
    };
    const Case cases[] = {
        {"/goaway", ConnectorError::Kind::Io, std::nullopt, 0},
        {"/refused", ConnectorError::Kind::Io, std::nullopt, 0},
        {"/internal", ConnectorError::Kind::Other, std::optional<RetryErrorKind>{}, 1},
        // A hostile server's malformed head fails its exchange as a protocol error; nothing crashes.
        {"/bad-status", ConnectorError::Kind::Other, std::optional<RetryErrorKind>{}, 1, "http2 error: "},
        {"/bad-length", ConnectorError::Kind::Other, std::optional<RetryErrorKind>{}, 1, "http2 error: "},
    };
    for (const auto& tc : cases) {
        // A new fixture and client per case keep counters, connections and warnings from leaking
        // between cases.
        Fixture f;
        auto c = client();
        // Installed after the client is built, so the count covers only this case's call.
        auto capture = std::make_shared<tracing::CaptureSubscriber>(tracing::Level::Warn);
        tracing::ScopedSubscriber scoped(capture);
        auto out = call(f.loop, c.adapter, request(f.server, tc.path));
        EXPECT_EQ(out.kind, tc.kind) << tc.path << ": " << out.error;
        EXPECT_NE(out.error.find(tc.error), std::string::npos) << tc.path << ": " << out.error;
        EXPECT_EQ(out.other, tc.other) << tc.path;
        EXPECT_EQ(capture->count_containing("not recognized"), tc.warnings) << tc.path;
    }
}

TEST(Http2, ConnectionClosedMidBodyIsAnIncompleteMessage) {
    Fixture f;
    auto c = client();
    auto out = call(f.loop, c.adapter, request(f.server, "/cut"));
    ASSERT_EQ(out.kind, std::nullopt) << out.error;
    auto drained = drain(out.body);
    EXPECT_EQ(drained.text, "part");
    ASSERT_TRUE(drained.error);
    EXPECT_EQ(drained.error->kind(), ConnectorError::Kind::Other);
    // The body's failure after "part" is Other with TransientError, the same class as a head that
    // is cut short.
    EXPECT_EQ(drained.error->as_other(), std::optional<RetryErrorKind>(RetryErrorKind::TransientError));

    // The closed connection is not offered again.
    auto next = call(f.loop, c.adapter, request(f.server, "/ok"));
    ASSERT_EQ(next.kind, std::nullopt) << next.error;
    // The cut connection was not reused: the next request opened a second one.
    EXPECT_EQ(f.server.connections(), 2);
}

TEST(Http2, ReadTimeOutCoversOnlyTheHead) {
    Fixture f;
    // A 100 ms read timeout, against /late's 250 ms head delay.
    auto c = client(100ms);
    auto late = call(f.loop, c.adapter, request(f.server, "/late"));
    EXPECT_EQ(late.kind, ConnectorError::Kind::Timeout) << late.error;
    EXPECT_NE(late.error.find("HTTP read timeout occurred after 100ms"), std::string::npos) << late.error;

    // The given-up stream was reset; the connection carries on, and a slow body is not cut short.
    ASSERT_TRUE(varnhold_test::eventually([&] { return !f.server.resets_received().empty(); }));
    EXPECT_EQ(f.server.resets_received(), std::vector<std::uint32_t>{0x8});  // CANCEL
    // /slow's head comes at once, but its body takes about 120 ms, more than the 100 ms timeout.
    // That this still succeeds shows the timeout stops applying once the head has arrived.
    auto slow = call(f.loop, c.adapter, request(f.server, "/slow"));
    ASSERT_EQ(slow.kind, std::nullopt) << slow.error;
    EXPECT_EQ(drain(slow.body).text, "abcdef");
    EXPECT_EQ(f.server.connections(), 1);
}

TEST(Http2, PoisonedConnectionIsNotReused) {
    Fixture f;
    auto c = client();
    CaptureWrenfoldConnection cell;
    auto first = request(f.server, "/ok");
    // Inserting the cell asks the client to record this request's connection metadata in it.
    first.extensions_mut().extensions_1x.insert(cell);
    auto out = call(f.loop, c.adapter, std::move(first));
    ASSERT_EQ(out.kind, std::nullopt) << out.error;
    EXPECT_EQ(drain(out.body).text, "hello");
    auto metadata = cell.get();
    ASSERT_TRUE(metadata);
    EXPECT_FALSE(metadata->is_proxied());
    ASSERT_TRUE(metadata->remote_addr());
    EXPECT_EQ(*metadata->remote_addr(), (qel_wrenfold_types::connection::SocketAddr{"127.0.0.1", f.server.port()}));
    ASSERT_TRUE(metadata->local_addr());
    EXPECT_EQ(metadata->local_addr()->ip, "127.0.0.1");
    // Poisoning through the captured metadata is why the next request needs a second connection.
    metadata->poison();

    auto next = call(f.loop, c.adapter, request(f.server, "/ok"));
    ASSERT_EQ(next.kind, std::nullopt) << next.error;
    EXPECT_EQ(drain(next.body).text, "hello");
    EXPECT_EQ(f.server.connections(), 2);
}

TEST(Http2, ConnectionWithoutStreamsClosesAfterTheIdleTimeOut) {
    Fixture f;
    // The idle timeout is 150 ms and the second setting is nullopt. /late's 250 ms head delay is
    // longer than that timeout.
    auto c = client(std::nullopt, pool::PoolSettings{150ms, std::nullopt});
    // A stream open for longer than the idle time-out keeps the connection.
    auto first = call(f.loop, c.adapter, request(f.server, "/late"));
    ASSERT_EQ(first.kind, std::nullopt) << first.error;
    EXPECT_EQ(drain(first.body).text, "late");
    // Still open right after the exchange. The wait below then needs the idle time to pass with no
    // streams.
    EXPECT_EQ(f.server.open_connections(), 1);
    EXPECT_TRUE(varnhold_test::eventually([&] { return f.server.open_connections() == 0; }));

    auto next = call(f.loop, c.adapter, request(f.server, "/ok"));
    ASSERT_EQ(next.kind, std::nullopt) << next.error;
    EXPECT_EQ(drain(next.body).text, "hello");
    // The idle-closed connection was replaced by a new one.
    EXPECT_EQ(f.server.connections(), 2);
}

}  // namespace
}  // namespace qel_wrenfold_http_client::http2
