// Response bodies over TLS as real servers write them: the head and the body in records of their
// own (often in one socket write, so the body's record is already buffered when the head has been
// read), or a byte at a time. Bodies are read on the run loop, as the orchestrator reads them.

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "varnhold_test/eventually.h"
#include "adapter_calls.h"
#include "tls_test_kit.h"

namespace qel_wrenfold_http_client::adapter {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_types::result::ConnectorError;
using test::AfterReply;
using test::Delivery;
using test::fetch;
using test::get;
using test::Loop;

test::TestPki& pki() {
    static test::TestPki instance(test::KeyType::EcP256, "TLS Body Test Root");
    return instance;
}

Adapter adapter() {
    tls::TlsSettings settings{{pki().root_pem()}, false, {}};
    auto connector = std::move(*connect::build_connector(settings, std::nullopt));
    const auto sleep = qel_wrenfold_async::rt::sleep::default_async_sleep();
    auto client =
        std::make_shared<PooledClient>(std::move(connector), pool::PoolSettings{}, timeout::TimeoutSetting{sleep, 10s});
    return Adapter(client, timeout::TimeoutSetting{sleep, 10s}, nullptr);
}

test::TlsServerOptions server_options(std::string reply, Delivery delivery, AfterReply after = AfterReply::Close) {
    test::TlsServerOptions options;
    options.identity = pki().issue({"127.0.0.1"});
    options.reply = std::move(reply);
    options.read_request_head = true;
    options.delivery = delivery;
    options.after = after;
    return options;
}

std::string uri(const test::TlsServer& server) { return "https://127.0.0.1:" + std::to_string(server.port()) + "/"; }

TEST(TlsBodies, EveryFramingReadsWhateverTheRecordsLookLike) {
    const std::string large(40000, 'x');
    struct Case {
        const char* name;
        std::string reply;
        std::string body;
        bool trickle;  // small enough to send a byte at a time
    };
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", "hello world", true},
        {"chunked with trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
         "hello world", true},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", "to the end", true},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", true},
        {"several records", "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + large, large, false},
    };
    for (const auto delivery : {Delivery::RecordsInOneWrite, Delivery::Trickle}) {
        const char* mode = delivery == Delivery::Trickle ? "trickle" : "records in one write";
        for (const auto& c : cases) {
            if (delivery == Delivery::Trickle && !c.trickle) continue;
            Loop loop;
            test::TlsServer server(server_options(c.reply, delivery));
            const auto a = adapter();
            auto out = fetch(loop, a, get(uri(server)));
            EXPECT_EQ(out.kind, std::nullopt) << c.name << ", " << mode << ": " << out.error;
            EXPECT_EQ(out.error, "") << c.name << ", " << mode;
            EXPECT_EQ(out.status, 200u) << c.name << ", " << mode;
            EXPECT_TRUE(out.body == c.body) << c.name << ", " << mode << ": " << out.body.size() << " bytes";
        }
    }
}

TEST(TlsBodies, AConnectionWhoseCloseAlertCameWithTheResponseIsNotReused) {
    // A keep-alive response, then the server's close alert in the same write: both land in one read,
    // and the alert waits inside TLS where the socket does not show it.
    Loop loop;
    test::TlsServer server(server_options("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Delivery::RecordsInOneWrite,
                                          AfterReply::CloseNotifyThenHold));
    const auto a = adapter();
    for (int i = 0; i < 3; ++i) {
        auto out = fetch(loop, a, get(uri(server)));
        EXPECT_EQ(out.kind, std::nullopt) << "request " << i << ": " << out.error;
        EXPECT_EQ(out.body, "ok") << "request " << i;
    }
    EXPECT_EQ(server.handshakes(), 3);
}

TEST(TlsBodies, AServerStoppingMidBodyStallsOnlyThatBody) {
    Loop loop;
    const auto a = adapter();
    std::future<test::Fetched> stalled;
    {
        test::TlsServer stopping(server_options("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart",
                                                Delivery::RecordsInOneWrite, AfterReply::Stall));
        stalled = test::start_fetch(loop, a, get(uri(stopping)));
        EXPECT_TRUE(
            varnhold_test::stays_false([&] { return stalled.wait_for(0s) == std::future_status::ready; }, 200ms));

        // The same run loop still serves everything else: a posted job and a whole exchange.
        auto posted = boost::asio::post(loop.io, boost::asio::use_future([] { return 7; }));
        ASSERT_TRUE(varnhold_test::eventually([&] { return posted.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(posted.get(), 7);
        test::TlsServer other(
            server_options("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Delivery::RecordsInOneWrite));
        auto next = test::start_fetch(loop, a, get(uri(other)));
        ASSERT_TRUE(varnhold_test::eventually([&] { return next.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(next.get().body, "hello");
    }
    // The stopped server is gone: the stalled body ends as an incomplete message.
    ASSERT_TRUE(varnhold_test::eventually([&] { return stalled.wait_for(0s) == std::future_status::ready; }));
    const auto out = stalled.get();
    EXPECT_EQ(out.status, 200u);
    EXPECT_NE(out.error.find("connection closed before message completed"), std::string::npos) << out.error;
}

}  // namespace
}  // namespace qel_wrenfold_http_client::adapter
