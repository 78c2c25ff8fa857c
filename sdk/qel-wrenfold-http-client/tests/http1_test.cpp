#include "qel_wrenfold_http_client/http1.h"

#include <gtest/gtest.h>

#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_http_client/timeout.h"
#include "qel_wrenfold_types/tracing.h"
#include "scripted_proxy.h"

namespace qel_wrenfold_http_client::http1 {
namespace {

using qel_wrenfold_async::rt::block_on;
using qel_wrenfold_runtime_api::http::LibraryRequest;
using qel_wrenfold_runtime_api::http::SdkBody;
using qel_wrenfold_types::result::ConnectorError;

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
        auto r = request(c.method, c.uri, SdkBody::from_slice(std::string_view(c.body)));
        auto head = serialize_head(r, c.absolute);
        ASSERT_TRUE(head) << c.name;
        EXPECT_EQ(*head, c.head) << c.name;
    }
    auto relative = request("GET", "/only/a/path");
    EXPECT_EQ(serialize_head(relative, false).error().kind(), Http1Error::Kind::User);
}

struct Exchange {
    std::optional<unsigned> status;
    std::string leftover;
    std::optional<ConnectorError::Kind> kind;
    bool transient = false;
    std::vector<std::string> seen;
};

// Sends `r` to a scripted origin over a plain connection and reads the response head.
Exchange exchange(LibraryRequest r, std::vector<std::string> reply, bool is_proxied = false) {
    test::ScriptedProxy origin({.hold_ms = 0, .reply = std::move(reply), .relay_port = 0});
    tls::TlsSettings tls_settings;
    auto connector = std::move(*connect::build_connector(tls_settings, std::nullopt));
    const boost::urls::url target("http://127.0.0.1:" + std::to_string(origin.port()) + "/");
    Exchange out = block_on([](const connect::HttpsProxyConnector& c, boost::urls::url target, LibraryRequest r,
                               bool is_proxied) -> qel_wrenfold_async::Task<Exchange> {
        Exchange result;
        auto connected = co_await c.connect(target);
        if (!connected) co_return result;
        auto written = co_await write_request(*connected->stream, r, is_proxied);
        if (!written) co_return result;
        auto head = co_await read_response_head(*connected->stream);
        if (head) {
            result.status = head->head.result_int();
            result.leftover.assign(head->leftover.begin(), head->leftover.end());
        } else {
            auto classified = timeout::classify_error(qel_wrenfold_types::error::BoxError(std::move(head.error())));
            result.kind = classified.kind();
            result.transient = classified.as_other() &&
                               *classified.as_other() == qel_wrenfold_types::error::RetryErrorKind::TransientError;
        }
        co_return result;
    }(connector, target, std::move(r), is_proxied));
    out.seen = origin.requests();
    return out;
}

TEST(Http1, ReadsTheResponseHeadHoweverItArrives) {
    auto whole = exchange(request("GET", "http://svc.test/x"), {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"});
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.leftover, "body");
    EXPECT_EQ(whole.seen, std::vector<std::string>{"GET /x HTTP/1.1\r\nHost: svc.test\r\n\r\n"});

    auto split = exchange(request("GET", "http://svc.test/x"), {"HTTP/1.1 4", "04 Not Found\r\nA: b\r", "\n\r\n"});
    EXPECT_EQ(split.status, 404u);
    EXPECT_EQ(split.leftover, "");
}

TEST(Http1, PlainProxyGetsTheAbsoluteForm) {
    auto proxied = exchange(request("GET", "http://svc.test/x?y"), {"HTTP/1.1 204 No Content\r\n\r\n"}, true);
    EXPECT_EQ(proxied.seen, std::vector<std::string>{"GET http://svc.test/x?y HTTP/1.1\r\nHost: svc.test\r\n\r\n"});
    // Through a tunnel the far end is the destination itself.
    auto tunnelled = exchange(request("GET", "https://svc.test/x?y"), {"HTTP/1.1 204 No Content\r\n\r\n"}, true);
    EXPECT_EQ(tunnelled.seen, std::vector<std::string>{"GET /x?y HTTP/1.1\r\nHost: svc.test\r\n\r\n"});
}

TEST(Http1, FailuresClassify) {
    auto capture =
        std::make_shared<qel_wrenfold_types::tracing::CaptureSubscriber>(qel_wrenfold_types::tracing::Level::Warn);
    qel_wrenfold_types::tracing::ScopedSubscriber scope(capture);
    auto closed = exchange(request("GET", "http://svc.test/"), {"HTTP/1.1 200 OK\r\n"});
    EXPECT_EQ(closed.kind, ConnectorError::Kind::Other);
    EXPECT_TRUE(closed.transient);
    auto silent = exchange(request("GET", "http://svc.test/"), {});
    EXPECT_EQ(silent.kind, ConnectorError::Kind::Other);
    EXPECT_TRUE(silent.transient);
    EXPECT_EQ(capture->count_containing("not recognized"), 0u);
    auto garbage = exchange(request("GET", "http://svc.test/"), {"SMTP ready\r\n\r\n"});
    EXPECT_EQ(garbage.kind, ConnectorError::Kind::Other);
    EXPECT_FALSE(garbage.transient);
    EXPECT_EQ(capture->count_containing("not recognized"), 1u);
}

}  // namespace
}  // namespace qel_wrenfold_http_client::http1
