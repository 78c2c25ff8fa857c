/*
 * Drives the connector adapter end to end against loopback servers: a TLS server from the test
 * kit, scripted servers that hold or split their replies, and KeepAliveOrigin, an HTTP/1.1 origin
 * running on its own thread. Each test builds an Adapter over a PooledClient, mostly through
 * plain_adapter, and runs requests with test::fetch, which reads the whole body on the test's run
 * loop. The origin's accept counter and open count, and the pool's idle count, show whether a
 * connection was reused, poisoned, dropped after a server close or closed by the idle timer. The
 * last tests check how time-outs and failures are classified.
 */
#include "qel_wrenfold_http_client/adapter.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <climits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "varnhold_test/eventually.h"
#include "qel_wrenfold_runtime_api/client/connection.h"
#include "qel_wrenfold_runtime_api/http/collect.h"
#include "qel_wrenfold_types/fmt.h"
#include "adapter_calls.h"
#include "run_loop.h"
#include "scripted_proxy.h"
#include "tls_test_kit.h"

namespace qel_wrenfold_http_client::adapter {
namespace {

using Outcome = test::Fetched;

using namespace std::chrono_literals;
using qel_wrenfold_runtime_api::client::connection::CaptureWrenfoldConnection;
using qel_wrenfold_runtime_api::http::HttpRequest;
using qel_wrenfold_runtime_api::http::SdkBody;
using qel_wrenfold_types::result::ConnectorError;

// An HTTP/1.1 origin on 127.0.0.1 that keeps connections open and answers the requests on them
// with "ok", or with the request's body when it has one: every request, or only the first
// `answers` on each connection, after which it closes the connection at the next request without
// answering it (a server ending a connection just as a request arrives). It counts the
// connections it accepted.
class KeepAliveOrigin final {
public:
    // `answers` is a per-connection limit that is compared against each connection's request
    // counter; the default INT_MAX means every request in a test is answered.
    explicit KeepAliveOrigin(int answers = INT_MAX) : m_answers(answers) {
        m_listen = test::listen_loopback(m_port);
        // The thread starts last, once the listening socket exists, because run() polls m_listen
        // from its first round.
        m_thread = std::thread([this] { run(); });
    }
    // m_stop is checked once per round and each poll waits at most 25ms, so the join returns
    // within about one round.
    ~KeepAliveOrigin() {
        m_stop = true;
        // The listening socket is closed only after the join, so the thread never polls a
        // descriptor that is already closed.
        m_thread.join();
        ::close(m_listen);
    }
    std::uint16_t port() const noexcept { return m_port; }
    /** Its root, in plain HTTP. */
    std::string uri() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    int connections() const noexcept { return m_connections.load(); }
    /** Connections the client has not closed yet. */
    int open_connections() const noexcept { return m_open.load(); }
    /** Closes every connection it holds open, as a server ending idle keep-alive connections does. */
    void close_open_connections() {
        m_close_requested = true;
        // The origin thread clears the flag only after it has closed the sockets, so seeing false
        // means the closes happened; eventually's bound turns a stuck thread into a test failure
        // instead of a hang.
        if (!varnhold_test::eventually([&] { return !m_close_requested; })) ADD_FAILURE() << "origin did not close";
    }

private:
    // The Content-Length of a request head, 0 without one.
    static std::size_t content_length(std::string head) {
        // Lower-cases a copy so the field matches in any letter case; the search needs a preceding
        // CRLF, so only a field that starts a line counts.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto field = head.find("\r\ncontent-length:");
        // 17 is the length of "\r\ncontent-length:", which leaves stoul at the value, and stoul
        // skips the leading spaces. For example, "POST / HTTP/1.1\r\nContent-Length: 17" gives 17.
        return field == std::string::npos ? 0 : std::stoul(head.substr(field + 17));
    }

    void run() {
        // fds, pending and answered are parallel vectors with the same indexes: entry 0 is the
        // listening socket, with an unused buffer and count, and each accepted connection adds one
        // entry to all three.
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        std::vector<std::string> pending{""};
        std::vector<int> answered{0};
        // At most 200 rounds. An idle round waits 25ms in poll, so an origin that sees no traffic
        // stops by itself after about 5 seconds, even if the destructor is never reached.
        for (int rounds = 0; rounds < 200 && !m_stop; ++rounds) {
            if (m_close_requested) {
                // Closed entries are set to -1 and are not erased, so the three vectors stay
                // aligned; poll ignores negative descriptors.
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (fds[i].fd >= 0) ::close(fds[i].fd);
                    fds[i].fd = -1;
                }
                m_close_requested = false;
            }
            // On a poll time-out or error the round is skipped, so a close request is still
            // handled within 25ms.
            if (::poll(fds.data(), fds.size(), 25) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++m_connections;
                    ++m_open;
                    fds.push_back({fd, POLLIN, 0});
                    pending.emplace_back();
                    answered.push_back(0);
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // POLLHUP is included so that a peer's close is noticed through recv returning 0;
                // entries that are already closed are skipped.
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0 || fds[i].fd < 0) continue;
                char buf[4096];
                const auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                // Zero means the client closed its side and a negative value is an error; either
                // way the connection is dropped and no longer counts as open.
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --m_open;
                    continue;
                }
                pending[i].append(buf, static_cast<std::size_t>(n));
                // Loops because one recv can carry several requests, or the tail of one request
                // and the head of the next.
                while (fds[i].fd >= 0) {
                    const auto head_end = pending[i].find("\r\n\r\n");
                    if (head_end == std::string::npos) break;
                    const auto length = content_length(pending[i].substr(0, head_end));
                    if (pending[i].size() < head_end + 4 + length) break;  // the body is still coming
                    const std::string body = pending[i].substr(head_end + 4, length);
                    pending[i].erase(0, head_end + 4 + length);
                    // The counter is read before it is incremented. With answers 1, the first
                    // request sees 0 and is answered; the second sees 1 and the connection is
                    // closed without a reply. With answers 0, the first request already closes it.
                    if (answered[i]++ == m_answers) {
                        ::close(fds[i].fd);
                        fds[i].fd = -1;
                        --m_open;
                        break;
                    }
                    // Echoes a request body, otherwise "ok"; the Content-Length lets the client
                    // keep the connection for its next request.
                    const std::string content = body.empty() ? "ok" : body;
                    const std::string reply =
                        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
                    ::send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
        }
        // Any connection still open when the loop ends is closed here, so no socket outlives the
        // thread.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].fd >= 0) ::close(fds[i].fd);
        }
    }

    int m_answers;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_close_requested{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_open{0};
    std::thread m_thread;
};

using test::fetch;
using test::get;
using test::Loop;

// Wraps a duration with the default async sleep, which is the form the client and the adapter take
// their time-outs in.
std::optional<timeout::TimeoutSetting> limit(qel_wrenfold_async::Duration d) {
    return timeout::TimeoutSetting{qel_wrenfold_async::rt::sleep::default_async_sleep(), d};
}

// Uses default TLS settings and no proxy; the connect time-out goes to the pooled client and the
// read time-out to the adapter. client_out gives the test the shared client so it can look into
// its pool. The adapter gets no proxy matcher.
Adapter plain_adapter(std::optional<timeout::TimeoutSetting> connect, std::optional<timeout::TimeoutSetting> read,
                      std::shared_ptr<PooledClient>* client_out = nullptr) {
    auto connector = std::move(*connect::build_connector(tls::TlsSettings{}, std::nullopt));
    auto client = std::make_shared<PooledClient>(std::move(connector), pool::PoolSettings{}, connect);
    if (client_out) *client_out = client;
    return Adapter(client, read, nullptr);
}

TEST(Adapter, RequestOverHttpsToTheLoopbackServer) {
    Loop loop;
    test::TestPki pki;
    test::TlsServerOptions options;
    options.identity = pki.issue({"127.0.0.1"});
    options.reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    options.read_request_head = true;
    test::TlsServer server(options);
    tls::TlsSettings settings{{pki.root_pem()}, false, {}};
    auto connector = std::move(*connect::build_connector(settings, std::nullopt));
    Adapter adapter(std::make_shared<PooledClient>(std::move(connector), pool::PoolSettings{}, limit(2s)), limit(2s),
                    nullptr);
    auto out = fetch(loop, adapter, get("https://127.0.0.1:" + std::to_string(server.port()) + "/path"));
    EXPECT_EQ(out.kind, std::nullopt) << out.error;
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, "hello");
    EXPECT_EQ(qel_wrenfold_types::fmt::debug_string(adapter), "Adapter { client: ** beast **, proxy_matcher: false }");
}

// Two fetches on one accepted connection show pooling. The capture cell then reports the
// connection's addresses, and poisoning it keeps it out of the pool, so the fourth fetch has to
// dial again and the origin counts 2.
TEST(Adapter, ConnectionsArePooledAndPoisonedOnesAreNot) {
    Loop loop;
    KeepAliveOrigin origin;
    std::shared_ptr<PooledClient> client;
    auto adapter = plain_adapter(std::nullopt, limit(1s), &client);
    const std::string uri = origin.uri();

    EXPECT_EQ(fetch(loop, adapter, get(uri)).body, "ok");
    EXPECT_EQ(fetch(loop, adapter, get(uri)).body, "ok");
    EXPECT_EQ(origin.connections(), 1);

    CaptureWrenfoldConnection cell;
    auto request = get(uri);
    request.extensions_mut().extensions_1x.insert(cell);
    EXPECT_EQ(fetch(loop, adapter, std::move(request)).body, "ok");
    auto metadata = cell.get();
    ASSERT_TRUE(metadata);
    EXPECT_FALSE(metadata->is_proxied());
    ASSERT_TRUE(metadata->remote_addr());
    EXPECT_EQ(*metadata->remote_addr(), (qel_wrenfold_types::connection::SocketAddr{"127.0.0.1", origin.port()}));
    ASSERT_TRUE(metadata->local_addr());
    EXPECT_EQ(metadata->local_addr()->ip, "127.0.0.1");
    EXPECT_NE(metadata->local_addr()->port, 0);
    metadata->poison();
    // The idle count is checked right after poison() and before any other request, so the
    // connection is out of the pool without waiting for a later checkout.
    EXPECT_EQ(client->pool().idle_count(pool::pool_key(boost::urls::url(uri))), 0u);
    EXPECT_EQ(fetch(loop, adapter, get(uri)).body, "ok");
    EXPECT_EQ(origin.connections(), 2);
}

// After the origin closes the pooled idle connection, the next request still succeeds without an
// error, on a second connection.
TEST(Adapter, IdleConnectionsTheServerClosedAreNotUsed) {
    Loop loop;
    KeepAliveOrigin origin;
    auto adapter = plain_adapter(std::nullopt, limit(1s));
    const std::string uri = origin.uri();
    EXPECT_EQ(fetch(loop, adapter, get(uri)).body, "ok");
    origin.close_open_connections();
    auto after = fetch(loop, adapter, get(uri));
    EXPECT_EQ(after.kind, std::nullopt) << after.error;
    EXPECT_EQ(after.body, "ok");
    EXPECT_EQ(origin.connections(), 2);
}

TEST(Adapter, AnIdleConnectionTheServerClosesLeavesThePoolAtOnce) {
    Loop loop;
    KeepAliveOrigin origin;
    std::shared_ptr<PooledClient> client;
    auto adapter = plain_adapter(std::nullopt, limit(1s), &client);
    EXPECT_EQ(fetch(loop, adapter, get(origin.uri())).body, "ok");
    // The key is derived from the same URI the request used, so it names the pool slot that holds
    // the connection.
    const auto key = pool::pool_key(boost::urls::url(origin.uri()));
    EXPECT_EQ(client->pool().idle_count(key), 1u);
    origin.close_open_connections();
    // Nobody asks the pool for it: the pool's own watch of the connection drops it.
    EXPECT_TRUE(varnhold_test::eventually([&] { return client->pool().idle_count(key) == 0; }));
}

TEST(Adapter, ARequestThatMeetsTheServersCloseOnAPooledConnectionGoesOutAgain) {
    Loop loop;
    {
        // The pooled connection closes as the second request arrives: it is sent again, with its
        // body, on a new one.
        KeepAliveOrigin origin(1);
        auto adapter = plain_adapter(std::nullopt, limit(2s));
        const std::string uri = origin.uri();
        EXPECT_EQ(fetch(loop, adapter, get(uri)).body, "ok");
        // The POST carries a body, so the echoed reply proves that the request sent a second time
        // still had its body.
        HttpRequest post(SdkBody::from_slice("Action=AssumeRole"));
        ASSERT_TRUE(post.set_uri(uri));
        ASSERT_TRUE(post.set_method("POST"));
        auto again = fetch(loop, adapter, std::move(post));
        EXPECT_EQ(again.kind, std::nullopt) << again.error;
        EXPECT_EQ(again.body, "Action=AssumeRole");
        EXPECT_EQ(origin.connections(), 2);
    }
    {
        // A new connection that closes that way fails the request: nothing is sent again.
        KeepAliveOrigin origin(0);
        auto adapter = plain_adapter(std::nullopt, limit(2s));
        auto failed = fetch(loop, adapter, get(origin.uri()));
        // With answers 0, even a fresh connection is closed at its first request; the failure is
        // Other, and one accepted connection shows that there was no second attempt.
        EXPECT_EQ(failed.kind, ConnectorError::Kind::Other);
        EXPECT_NE(failed.error.find("connection closed before message completed"), std::string::npos) << failed.error;
        EXPECT_EQ(origin.connections(), 1);
    }
}

TEST(Adapter, IdleConnectionsAreClosedOnceTheIdleTimeOutPasses) {
    Loop loop;
    KeepAliveOrigin origin;
    auto connector = std::move(*connect::build_connector(tls::TlsSettings{}, std::nullopt));
    // PoolSettings{150ms, nullopt} sets a 150ms idle time-out and no per-host idle cap; there is
    // no connect time-out.
    auto client =
        std::make_shared<PooledClient>(std::move(connector), pool::PoolSettings{150ms, std::nullopt}, std::nullopt);
    Adapter adapter(client, limit(1s), nullptr);
    const std::string uri = origin.uri();
    EXPECT_EQ(fetch(loop, adapter, get(uri)).body, "ok");
    // open_connections falls only when the client closes its side, so reaching 0 shows that the
    // client's own timer closed the idle connection.
    EXPECT_EQ(origin.open_connections(), 1);
    // Nobody asks the pool again: its own timer closes the connection.
    EXPECT_TRUE(varnhold_test::eventually([&] { return origin.open_connections() == 0; }));
    EXPECT_EQ(fetch(loop, adapter, get(uri)).body, "ok");
    EXPECT_EQ(origin.connections(), 2);
}

// late_head holds its reply for 300ms, past the 100ms read limit, so the fetch times out.
// slow_body's two gaps of 120ms each exceed 100ms, yet its body completes, which shows the limit
// ends once the head has arrived.
TEST(Adapter, ReadTimeOutCoversTheHeadButNotTheBody) {
    Loop loop;
    test::ScriptedProxy late_head({.hold_ms = 300, .reply = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    auto adapter = plain_adapter(std::nullopt, limit(100ms));
    auto late = fetch(loop, adapter, get("http://127.0.0.1:" + std::to_string(late_head.port()) + "/"));
    EXPECT_EQ(late.kind, ConnectorError::Kind::Timeout);
    EXPECT_NE(late.error.find("HTTP read timeout occurred after 100ms"), std::string::npos) << late.error;

    test::ScriptedProxy slow_body(
        {.reply = {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab", "cd", "ef"}, .gap_ms = 120});
    auto slow = fetch(loop, adapter, get("http://127.0.0.1:" + std::to_string(slow_body.port()) + "/"));
    EXPECT_EQ(slow.kind, std::nullopt) << slow.error;
    EXPECT_EQ(slow.body, "abcdef");
}

TEST(Adapter, FailuresClassify) {
    Loop loop;
    // A TLS handshake the server never answers runs into the connect time-out.
    test::ScriptedProxy silent({.hold_ms = 0, .reply = {}});
    // A 150ms connect limit and no read limit. The silent server accepts the connection but never
    // answers the TLS hello, so the time-out reported is the connect one, which also covers the
    // handshake.
    auto adapter = plain_adapter(limit(150ms), std::nullopt);
    auto stalled = fetch(loop, adapter, get("https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    EXPECT_EQ(stalled.kind, ConnectorError::Kind::Timeout) << stalled.error;
    EXPECT_NE(stalled.error.find("HTTP connect timeout occurred after 150ms"), std::string::npos) << stalled.error;

    // The reply stops after the status line and the connection closes, so the head is never
    // completed, and that is classified as Other.
    test::ScriptedProxy cut({.reply = {"HTTP/1.1 200 OK\r\n"}});
    auto incomplete = fetch(loop, adapter, get("http://127.0.0.1:" + std::to_string(cut.port()) + "/"));
    EXPECT_EQ(incomplete.kind, ConnectorError::Kind::Other);

    HttpRequest older = get("http://127.0.0.1:1/");
    // A request that carries an entry in extensions_02x is rejected as a User error.
    older.extensions_mut().extensions_02x.insert(1);
    EXPECT_EQ(fetch(loop, adapter, std::move(older)).kind, ConnectorError::Kind::User);
}

}  // namespace
}  // namespace qel_wrenfold_http_client::adapter
