/*
 * Checks the HTTP/1.1 client pieces against local peers. serialize_head turns a LibraryRequest
 * into a request head in origin or absolute form. write_request sends that head and the body over
 * a connected stream, and read_response_head parses the reply head, returning any bytes past it as
 * leftover. Each exchange runs synchronously through block_on on a coroutine that connects, writes
 * and then reads, against either a scripted origin or a raw loopback Sink. Failures go through
 * timeout::classify_error, and a Warn-level capture subscriber counts warnings that mention "not
 * recognized".
 */
#include "qel_wrenfold_http_client/http1.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_http_client/timeout.h"
#include "qel_wrenfold_types/tracing.h"
#include "scripted_body.h"
#include "scripted_proxy.h"
#include "tls_test_kit.h"

namespace qel_wrenfold_http_client::http1 {
namespace {

using qel_wrenfold_async::rt::block_on;
using qel_wrenfold_runtime_api::http::LibraryRequest;
using qel_wrenfold_runtime_api::http::SdkBody;
using qel_wrenfold_types::result::ConnectorError;

// Builds a request with an empty head, the parsed URI and the moved-in body. The method has to be
// set afterwards because the head starts out empty.
LibraryRequest request(const char* method, const char* uri, SdkBody body = SdkBody::empty()) {
    LibraryRequest out{{}, boost::urls::url(uri), std::move(body), {}};
    out.head.method_string(method);
    return out;
}

TEST(Http1, RequestHeadInOriginOrAbsoluteForm) {
    struct Case {
        const char* name;
        const char* method;
        const char* uri;
        const char* body;
        bool absolute;
        const char* head;
    };
    // Fragments ("#frag") never reach the head in either form, and the port appears in Host only
    // when the URI names one. Content-Length follows the method rather than the body: "Action=Get"
    // gives Content-Length: 10, and an empty POST still states 0, while an empty GET states none.
    const Case cases[] = {
        {"origin", "GET", "https://svc.test/a/b?x=1#frag", "", false,
         "GET /a/b?x=1 HTTP/1.1\r\nHost: svc.test\r\n\r\n"},
        {"empty path", "GET", "https://svc.test", "", false, "GET / HTTP/1.1\r\nHost: svc.test\r\n\r\n"},
        {"port kept in host", "GET", "http://svc.test:8080/", "", false,
         "GET / HTTP/1.1\r\nHost: svc.test:8080\r\n\r\n"},
        {"absolute", "GET", "http://svc.test/a?x=1#frag", "", true,
         "GET http://svc.test/a?x=1 HTTP/1.1\r\nHost: svc.test\r\n\r\n"},
        {"post body", "POST", "https://svc.test/", "Action=Get", false,
         "POST / HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 10\r\n\r\n"},
        {"empty post", "POST", "https://svc.test/", "", false,
         "POST / HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Every case passes a body, even the GETs with "", so the missing Content-Length on GET
        // comes from the method and not from a missing body.
        auto r = request(c.method, c.uri, SdkBody::from_slice(std::string_view(c.body)));
        auto head = serialize_head(r, c.absolute);
        ASSERT_TRUE(head) << c.name;
        EXPECT_EQ(*head, c.head) << c.name;
    }
    // A path-only URI is rejected with a User-kind error instead of being serialized.
    auto relative = request("GET", "/only/a/path");
    EXPECT_EQ(serialize_head(relative, false).error().kind(), Http1Error::Kind::User);
}

// status and leftover are set only when a head was parsed, and kind and transient only when
// reading it failed. If connect or write fails, both stay unset; seen holds what the origin
// recorded.
struct Exchange {
    std::optional<unsigned> status;
    std::string leftover;
    std::optional<ConnectorError::Kind> kind;
    bool transient = false;
    std::vector<std::string> seen;
};

// Sends `r` to a scripted origin over a plain connection and reads the response head.
Exchange exchange(LibraryRequest r, std::vector<std::string> reply, bool is_proxied = false) {
    // The origin writes back the reply pieces given here. relay_port 0 and hold_ms 0 are passed
    // unchanged to the scripted proxy.
    test::ScriptedProxy origin({.hold_ms = 0, .reply = std::move(reply), .relay_port = 0});
    tls::TlsSettings tls_settings;
    auto connector = std::move(*connect::build_connector(tls_settings, std::nullopt));
    // The socket always goes to the local origin, whatever r's URI says. That URI only shapes the
    // head, which is why seen shows Host: svc.test.
    const boost::urls::url target("http://127.0.0.1:" + std::to_string(origin.port()) + "/");
    // The lambda captures nothing and takes its inputs as parameters, so the coroutine frame holds
    // them across suspensions. block_on returns only when the coroutine has finished.
    Exchange out = block_on([](const connect::HttpsProxyConnector& c, boost::urls::url target, LibraryRequest r,
                               bool is_proxied) -> qel_wrenfold_async::Task<Exchange> {
        Exchange result;
        auto connected = co_await c.connect(target);
        // An early return leaves both status and kind empty, so any test expecting a status fails
        // visibly.
        if (!connected) co_return result;
        auto written = co_await write_request(*connected->stream, r, is_proxied);
        if (!written) co_return result;
        auto head = co_await read_response_head(*connected->stream);
        if (head) {
            result.status = head->head.result_int();
            // leftover holds the bytes read past the blank line, for example "body" in the
            // single-piece reply.
            result.leftover.assign(head->leftover.begin(), head->leftover.end());
        } else {
            // The error is boxed and classified. transient is true only when the result is Other
            // carrying TransientError.
            auto classified = timeout::classify_error(qel_wrenfold_types::error::BoxError(std::move(head.error())));
            result.kind = classified.kind();
            result.transient = classified.as_other() &&
                               *classified.as_other() == qel_wrenfold_types::error::RetryErrorKind::TransientError;
        }
        co_return result;
    }(connector, target, std::move(r), is_proxied));
    // requests() is read after block_on has returned, so it covers the whole exchange.
    out.seen = origin.requests();
    return out;
}

TEST(Http1, ReadsTheResponseHeadHoweverItArrives) {
    // Head and body arrive in one piece. The head reader stops at the blank line and returns the 4
    // body bytes as leftover.
    auto whole = exchange(request("GET", "http://svc.test/x"), {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"});
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.leftover, "body");
    EXPECT_EQ(whole.seen, std::vector<std::string>{"GET /x HTTP/1.1\r\nHost: svc.test\r\n\r\n"});

    // The head arrives in three writes, splitting the status code ("4" + "04") and the final CRLF.
    // The reader must keep accumulating until "\r\n\r\n"; nothing follows it, so leftover is
    // empty.
    auto split = exchange(request("GET", "http://svc.test/x"), {"HTTP/1.1 4", "04 Not Found\r\nA: b\r", "\n\r\n"});
    EXPECT_EQ(split.status, 404u);
    EXPECT_EQ(split.leftover, "");
}

TEST(Http1, PlainProxyGetsTheAbsoluteForm) {
    // Proxied with an http URI, the request line carries the absolute URI, and Host still names
    // the destination.
    auto proxied = exchange(request("GET", "http://svc.test/x?y"), {"HTTP/1.1 204 No Content\r\n\r\n"}, true);
    EXPECT_EQ(proxied.seen, std::vector<std::string>{"GET http://svc.test/x?y HTTP/1.1\r\nHost: svc.test\r\n\r\n"});
    // Through a tunnel the far end is the destination itself.
    auto tunnelled = exchange(request("GET", "https://svc.test/x?y"), {"HTTP/1.1 204 No Content\r\n\r\n"}, true);
    EXPECT_EQ(tunnelled.seen, std::vector<std::string>{"GET /x?y HTTP/1.1\r\nHost: svc.test\r\n\r\n"});
}

TEST(Http1, FailuresClassify) {
    // The capture subscriber stays installed for the rest of the test, so its warning counts
    // accumulate across the three exchanges.
    auto capture =
        std::make_shared<qel_wrenfold_types::tracing::CaptureSubscriber>(qel_wrenfold_types::tracing::Level::Warn);
    qel_wrenfold_types::tracing::ScopedSubscriber scope(capture);
    // The reply ends before the head's blank line. This is classified as Other and transient.
    auto closed = exchange(request("GET", "http://svc.test/"), {"HTTP/1.1 200 OK\r\n"});
    EXPECT_EQ(closed.kind, ConnectorError::Kind::Other);
    EXPECT_TRUE(closed.transient);
    // With no reply at all the result is also transient. The count check right after shows neither
    // failure so far logged "not recognized".
    auto silent = exchange(request("GET", "http://svc.test/"), {});
    EXPECT_EQ(silent.kind, ConnectorError::Kind::Other);
    EXPECT_TRUE(silent.transient);
    EXPECT_EQ(capture->count_containing("not recognized"), 0u);
    // A non-HTTP reply is Other but not transient. The count rising from 0 to 1 attributes exactly
    // one warning to this case.
    auto garbage = exchange(request("GET", "http://svc.test/"), {"SMTP ready\r\n\r\n"});
    EXPECT_EQ(garbage.kind, ConnectorError::Kind::Other);
    EXPECT_FALSE(garbage.transient);
    EXPECT_EQ(capture->count_containing("not recognized"), 1u);
}

namespace b = qel_wrenfold_types::body;

// Accepts one connection on 127.0.0.1 and keeps what it sends until it closes (bounded in time).
class Sink final {
public:
    // Members initialize in declaration order. m_port (0) comes first so listen_loopback can write
    // the bound port into it, and m_listen and m_received exist before the thread that uses them
    // starts.
    Sink() : m_listen(test::listen_loopback(m_port)), m_thread([this] { run(); }) {}
    // The thread is joined before the listening socket is closed, because run may still be polling
    // it.
    ~Sink() {
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listen);
    }
    std::uint16_t port() const noexcept { return m_port; }
    /** What the connection sent; call after the client closed it. */
    std::string received() {
        // Joining makes m_received complete and unshared. A later call finds the thread not
        // joinable and returns the same text.
        if (m_thread.joinable()) m_thread.join();
        return m_received;
    }

private:
    void run() {
        pollfd listening{m_listen, POLLIN, 0};
        // Waits up to 5000 ms for a client. If none comes, run returns and received stays empty.
        if (::poll(&listening, 1, 5000) <= 0) return;
        const int fd = ::accept(m_listen, nullptr, nullptr);
        pollfd connection{fd, POLLIN, 0};
        char buf[4096];
        // Reads until the peer closes, recv fails, or 5 s pass without data.
        while (::poll(&connection, 1, 5000) > 0) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            // recv returning 0 is the peer's orderly close; a negative value is an error. Either
            // one ends the capture.
            if (n <= 0) break;
            m_received.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    // Filled by listen_loopback with the bound loopback port.
    std::uint16_t m_port = 0;
    int m_listen;
    std::string m_received;
    std::thread m_thread;
};

// Each case sends a POST whose body is a scripted frame source with a stated length. The test
// checks either the write's failure text or the exact bytes the Sink received after the head.
TEST(Http1, TheBodyGoesOutAsPollingYieldsItsFramesAndMustKeepToItsLength) {
    // Each step is a poll's answer: a data frame of that text, or "<pending>", "<trailers>" or
    // "<error>" (failing with "source gone").
    auto polls_of = [](const std::vector<std::string>& steps) {
        // Each step becomes one poll result, handed out in order. An empty step "" is a zero-byte
        // data frame, not a pending poll.
        std::deque<b::Poll<b::Frame>> polls;
        for (const auto& step : steps) {
            if (step == "<pending>") {
                polls.push_back(b::Pending{});
            } else if (step == "<trailers>") {
                polls.push_back(b::Frame::trailers({}));
            } else if (step == "<error>") {
                polls.push_back(qel_wrenfold_types::error::BoxError::from_message("source gone"));
            } else {
                polls.push_back(b::Frame::data(qel_wrenfold_types::bytes::Bytes::copy_from(step)));
            }
        }
        return polls;
    };
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::optional<std::uint64_t> stated;
        std::string sent_body;  // after the head, when the write succeeds
        std::string error;      // the write's failure, else empty
    };
    // "ab", pending, "", "cd", trailers with stated 4 sends "abcd": the pending poll and the empty
    // frame add nothing, and the trailers add no bytes after it. Three bytes against a stated 2,
    // or one against 2, fail. A source error is appended after "request body failed: ". A nullopt
    // length is refused outright.
    const Case cases[] = {
        {"frames, a pending poll and trailers", {"ab", "<pending>", "", "cd", "<trailers>"}, 4, "abcd", ""},
        {"longer than stated",
         {"abc"},
         2,
         "",
         "request cannot be sent: the request body is longer than its stated length"},
        {"shorter than stated",
         {"a"},
         2,
         "",
         "request cannot be sent: the request body ended before its stated length"},
        {"failing", {"a", "<error>"}, 2, "", "request cannot be sent: the request body failed: source gone"},
        {"unknown length",
         {},
         std::nullopt,
         "",
         "request cannot be sent: request bodies of unknown length are not supported yet"},
    };
    for (const auto& c : cases) {
        // Each case gets a new Sink, so received covers only that case's connection.
        Sink sink;
        tls::TlsSettings tls_settings;
        auto connector = std::move(*connect::build_connector(tls_settings, std::nullopt));
        const std::string uri = "http://127.0.0.1:" + std::to_string(sink.port()) + "/";
        auto script = std::make_shared<test::BodyScript>();
        script->polls = polls_of(c.steps);
        auto r = request("POST", uri.c_str(),
                         SdkBody::from_frame_body(std::make_unique<test::ScriptedBody>(script, c.stated)));
        const std::string error = block_on([](const connect::HttpsProxyConnector& connector,
                                              LibraryRequest r) -> qel_wrenfold_async::Task<std::string> {
            // The connector is pointed at r.uri, which is the Sink's loopback address.
            auto connected = co_await connector.connect(r.uri);
            if (!connected) co_return "no connection";
            auto written = co_await write_request(*connected->stream, r, false);
            // Success yields an empty string, which matches the empty error of the success cases.
            co_return written ? std::string() : qel_wrenfold_types::error::display_string(written.error());
        }(connector, std::move(r)));
        EXPECT_EQ(error, c.error) << c.name;
        // received() waits for the Sink thread, which ends when the connection closes or after 5 s
        // without data.
        const std::string received = sink.received();
        // Wire bytes are checked only for successful writes. Failed cases compare just the error
        // text.
        if (c.error.empty()) {
            const auto end = received.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << c.name;
            EXPECT_NE(received.find("Content-Length: " + std::to_string(*c.stated)), std::string::npos) << c.name;
            // end + 4 skips the "\r\n\r\n" that ends the head, leaving only the body bytes.
            EXPECT_EQ(received.substr(end + 4), c.sent_body) << c.name;
        }
    }
}

}  // namespace
}  // namespace qel_wrenfold_http_client::http1
