/*
 * Exercises HttpsProxyConnector, which turns a destination URL into a connected stream: directly
 * over TCP or TLS, through an HTTP proxy for plain HTTP, or through a CONNECT tunnel for HTTPS.
 * Every test server presents a certificate from one process-wide test root, which is the only root
 * connector() trusts. connect() runs one connect, an optional write and reads until the server
 * closes, all on a single block_on loop, so tests compare error texts and proxy requests byte for
 * byte. A getaddrinfo defined in this file records which names are resolved.
 */
#include "qel_wrenfold_http_client/connect.h"

#include <dlfcn.h>
#include <netdb.h>

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "scripted_proxy.h"
#include "tls_test_kit.h"

namespace {

// The names this process looked up, seen by standing in front of the C library's look-up.
std::mutex g_lookups_mutex;
// Guarded by g_lookups_mutex, because lookups can come from any thread.
std::vector<std::string> g_lookups;

// Returns what was recorded and empties the list, so a test calls it once to clear and once to
// read.
std::vector<std::string> take_lookups() {
    std::lock_guard lock(g_lookups_mutex);
    return std::exchange(g_lookups, {});
}

}  // namespace

// Defined in the executable, so the dynamic linker binds the process's calls to this function
// first; it records the name and then hands the call to the next definition, which is the C
// library's.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    // Resolved once, on the first call; RTLD_NEXT skips this definition, so the call below does
    // not recurse.
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    {
        std::lock_guard lock(g_lookups_mutex);
        // A null node, as when only a service is looked up, is recorded as an empty string.
        g_lookups.emplace_back(node == nullptr ? "" : node);
    }
    return next(node, service, hints, result);
}

namespace qel_wrenfold_http_client::connect {
namespace {

using proxy::ProxyAuth;
using proxy::ProxyConfig;
using qel_wrenfold_async::rt::block_on;
using test::ProxyScript;
using test::ScriptedProxy;
using test::TestPki;
using test::TlsServer;
using test::TlsServerOptions;

TestPki& pki() {
    // A function-local static, so one root and key type serve the whole process and every
    // certificate issued below chains to it.
    static TestPki instance(test::KeyType::EcP256, "Connector Test Root");
    return instance;
}

// An empty alpn_choice means the server selects no protocol.
TlsServerOptions serving(std::vector<std::string> names, std::string alpn_choice = {}) {
    TlsServerOptions options;
    options.identity = pki().issue(names);
    options.alpn_choice = std::move(alpn_choice);
    return options;
}

// Native roots are off, so the test root is the only trust anchor and a certificate from anywhere
// else fails. A failed build is recorded as a test failure before the result is dereferenced.
HttpsProxyConnector connector(std::optional<ProxyConfig> proxy_config, const TcpSettings& tcp = {}) {
    tls::TlsSettings settings;
    settings.native_roots_enabled = false;
    settings.custom_pem_certificates.push_back(pki().root_pem());
    auto built = build_connector(settings, proxy_config, tcp);
    EXPECT_TRUE(built);
    return std::move(*built);
}

// Every destination goes through the proxy except those matched by no_proxy.
ProxyConfig proxy_at(const ScriptedProxy& proxy, std::optional<ProxyAuth> auth = {},
                     std::optional<std::string> no_proxy = {}) {
    return ProxyConfig::all(boost::urls::url("http://127.0.0.1:" + std::to_string(proxy.port())), std::move(auth),
                            std::move(no_proxy));
}

// One connect, and on success a write of `send` and reads until the server closes: all on one run
// loop, which the connection's socket belongs to.
struct Outcome {
    // On failure this is the error's display text, which the tests compare whole.
    std::string text;  // "connected" or the error's display text
    bool is_error = false;
    bool is_proxied = false;
    bool is_h2 = false;
    std::string reply;
    // A placeholder error, which is replaced only when the connect fails.
    BoxError error = BoxError::from_message("none");
};

// The connector is taken by reference because block_on finishes the coroutine before returning, so
// c outlives every use.
Outcome connect(const HttpsProxyConnector& c, const std::string& uri, std::string send = {}) {
    const boost::urls::url destination(uri);
    return block_on([](const HttpsProxyConnector& c, boost::urls::url destination,
                       std::string send) -> qel_wrenfold_async::Task<Outcome> {
        Outcome out;
        auto connected = co_await c.connect(destination);
        if (!connected) {
            out.is_error = true;
            out.text = qel_wrenfold_types::error::display_string(connected.error().get());
            out.error = std::move(connected.error());
            co_return out;
        }
        out.text = "connected";
        out.is_proxied = connected->is_proxied;
        out.is_h2 = connected->is_h2();
        auto& stream = *connected->stream;
        if (!send.empty()) {
            std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(send.data()), send.size());
            auto written = co_await stream.write_all(bytes);
            // A failed write still returns a non-error outcome, with an empty reply.
            if (!written) co_return out;
        }
        std::array<std::uint8_t, 512> buf{};
        // At most 16 reads of 512 bytes, 8192 bytes in all, which bounds a reply even from a
        // server that never closes; reading stops at the first error or end of stream.
        for (int i = 0; i < 16; ++i) {
            std::span<std::uint8_t> room(buf.data(), buf.size());
            auto n = co_await stream.read_some(room);
            if (!n || *n == 0) break;
            out.reply.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return out;
    }(c, destination, std::move(send)));
}

// For each ALPN choice of the server, the connection is h2 only when the server picks "h2"; with
// no choice it falls back to HTTP/1.1.
TEST(Connector, DirectTlsOffersH2ThenHttp11AndFollowsTheServersChoice) {
    struct Case {
        const char* choice;
        bool h2;
    };
    const Case cases[] = {{"h2", true}, {"http/1.1", false}, {"", false}};
    auto c = connector(std::nullopt);
    for (const auto& tc : cases) {
        TlsServer server(serving({"localhost"}, tc.choice));
        auto result = connect(c, "https://localhost:" + std::to_string(server.port()) + "/path");
        ASSERT_FALSE(result.is_error) << result.text;
        EXPECT_EQ(result.is_h2, tc.h2) << tc.choice;
        EXPECT_FALSE(result.is_proxied);
        EXPECT_EQ(result.reply, "hello");
        // The client's key share is for the hybrid group, which this server lacks: it asks once for
        // another, and both hellos of the one handshake offer the same protocols.
        const auto hellos = server.hellos();
        // Both hellos of the single handshake are checked, so protocols dropped from the second
        // hello would be caught.
        ASSERT_EQ(hellos.size(), 2u);
        for (const auto& hello : hellos) EXPECT_EQ(hello.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    }
}

// An IP literal is connected to without any lookup, while a name is resolved exactly once through
// getaddrinfo.
TEST(Connector, AnAddressIsConnectedToWithoutALookupAndANameIsLookedUp) {
    struct Case {
        const char* host;
        std::vector<std::string> looked_up;
    };
    const Case cases[] = {{"127.0.0.1", {}}, {"localhost", {"localhost"}}};
    auto c = connector(std::nullopt);
    TlsServer server(serving({"127.0.0.1", "localhost"}));
    for (const auto& tc : cases) {
        // Clears lookups left over from earlier work, so only this connect's lookups are compared.
        take_lookups();
        const auto result = connect(c, std::string("https://") + tc.host + ":" + std::to_string(server.port()) + "/");
        EXPECT_EQ(take_lookups(), tc.looked_up) << tc.host;
        EXPECT_EQ(result.reply, "hello") << tc.host << ": " << result.text;
    }
}

// A certificate for another name and a refused port both surface as ConnectIoError; a scheme other
// than http or https fails before any connection.
TEST(Connector, DirectFailures) {
    auto c = connector(ProxyConfig::disabled());
    TlsServer wrong_name(serving({"other.test"}));
    auto mismatch = connect(c, "https://localhost:" + std::to_string(wrong_name.port()) + "/");
    ASSERT_TRUE(mismatch.is_error);
    EXPECT_TRUE(mismatch.error.is<ConnectIoError>());
    EXPECT_NE(mismatch.text.find("invalid peer certificate"), std::string::npos) << mismatch.text;

    auto refused = connect(c, "https://localhost:1/");
    ASSERT_TRUE(refused.is_error);
    EXPECT_TRUE(refused.error.is<ConnectIoError>());
    EXPECT_TRUE(connect(c, "ftp://localhost:21/").is_error);
}

TEST(Connector, BindsToTheConfiguredInterface) {
    TlsServer server(serving({"127.0.0.1"}));
    const std::string uri = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(connect(connector(std::nullopt, {.nodelay = false, .interface = "lo"}), uri).reply, "hello");
    const auto missing = connect(connector(std::nullopt, {.nodelay = true, .interface = "varnhold-none0"}), uri);
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "No such device");
}

TEST(Connector, PlainHttpGoesDirectOrToTheProxy) {
    ScriptedProxy origin({.reply = {"HTTP/1.1 204 No Content\r\n\r\n"}});
    // Plain HTTP directly: the written request reaches the origin unchanged and the connection is
    // neither proxied nor h2.
    auto direct = connect(connector(std::nullopt), "http://127.0.0.1:" + std::to_string(origin.port()) + "/",
                          "GET / HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(direct.is_error) << direct.text;
    EXPECT_FALSE(direct.is_proxied);
    EXPECT_FALSE(direct.is_h2);
    EXPECT_EQ(origin.requests(), std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n"});

    ScriptedProxy proxy({.reply = {"HTTP/1.1 204 No Content\r\n\r\n"}});
    // Through the proxy, the request line in absolute form is passed to the proxy byte for byte,
    // and the proxy's reply comes back on the same stream.
    const std::string line = "GET http://service.test/x HTTP/1.1\r\n\r\n";
    auto proxied = connect(connector(proxy_at(proxy)), "http://service.test/x", line);
    ASSERT_FALSE(proxied.is_error) << proxied.text;
    EXPECT_TRUE(proxied.is_proxied);
    EXPECT_EQ(proxied.reply, "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(proxy.requests(), std::vector<std::string>{line});
}

TEST(Connector, TunnelSendsTheExactConnectBytesAndRunsTlsWithoutAlpn) {
    TlsServer server(serving({"localhost"}, "h2"));
    ScriptedProxy proxy({.reply = {"HTTP/1.1 200 Connection established\r\n\r\n"}, .relay_port = server.port()});
    auto c = connector(proxy_at(proxy, ProxyAuth{"u", "pw"}));
    const auto port = std::to_string(server.port());
    auto result = connect(c, "https://localhost:" + port + "/a?b");
    ASSERT_FALSE(result.is_error) << result.text;
    EXPECT_TRUE(result.is_proxied);
    EXPECT_FALSE(result.is_h2);
    EXPECT_EQ(result.reply, "hello");
    // The CONNECT request names host and port both in the request line and in Host, and the
    // Proxy-Authorization line carries the ProxyAuth credentials given above.
    EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT localhost:" + port + " HTTP/1.1\r\nHost: localhost:" +
                                                         port + "\r\nProxy-Authorization: Basic dTpwdw==\r\n\r\n"});
    // Two hellos: the server lacks the hybrid group of the first key share and asks for another.
    const auto hellos = server.hellos();
    ASSERT_EQ(hellos.size(), 2u);
    // Neither hello offers any protocol.
    for (const auto& hello : hellos) EXPECT_FALSE(hello.alpn);
}

// Without a port in the URL, CONNECT targets 443; without credentials there is no
// Proxy-Authorization line. The 403 reply ends the attempt.
TEST(Connector, TunnelWithoutPortUses443AndNoCredentialLine) {
    ScriptedProxy proxy({.reply = {"HTTP/1.1 403 Forbidden\r\n\r\n"}});
    auto result = connect(connector(proxy_at(proxy)), "https://svc.test/");
    EXPECT_EQ(result.text, "CONNECT tunnel failed: tunnel error: unsuccessful");
    EXPECT_EQ(proxy.requests(),
              std::vector<std::string>{"CONNECT svc.test:443 HTTP/1.1\r\nHost: svc.test:443\r\n\r\n"});
}

// Only a 200 reply in HTTP/1.0 or 1.1, ending exactly at its blank line, opens the tunnel. 407 is
// reported as needing authorization only in HTTP/1.1, and bytes after the blank line are refused.
TEST(Connector, TunnelReplies) {
    TlsServer server(serving({"localhost"}));
    struct Case {
        const char* name;
        std::vector<std::string> reply;
        bool relay;
        const char* outcome;
    };
    // A reply over 8200 bytes long that never reaches its blank line, so the header limit is hit
    // before the head ends.
    const std::string long_header = "HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'a');
    const Case cases[] = {
        {"407",
         {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
         false,
         "CONNECT tunnel failed: tunnel error: proxy authorization required"},
        {"403", {"HTTP/1.1 403 Forbidden\r\n\r\n"}, false, "CONNECT tunnel failed: tunnel error: unsuccessful"},
        {"407 in 1.0",
         {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"},
         false,
         "CONNECT tunnel failed: tunnel error: unsuccessful"},
        {"other version", {"HTTP/2 200 OK\r\n\r\n"}, false, "CONNECT tunnel failed: tunnel error: unsuccessful"},
        {"too long", {long_header}, false, "CONNECT tunnel failed: tunnel error: proxy response headers too long"},
        {"closed", {}, false, "CONNECT tunnel failed: tunnel error: unexpected end of file"},
        {"closed mid header",
         {"HTTP/1.1 200 OK\r\n"},
         false,
         "CONNECT tunnel failed: tunnel error: unexpected end of file"},
        {"bytes after the blank line",
         {"HTTP/1.1 200 OK\r\n\r\nextra"},
         false,
         "CONNECT tunnel failed: tunnel error: unsuccessful"},
        {"1.0 200", {"HTTP/1.0 200 OK\r\n\r\n"}, true, "connected"},
        {"split in short reads", {"HTTP/", "1.1 2", "00 OK\r\n", "Via: x\r\n\r", "\n"}, true, "connected"},
    };
    for (const auto& tc : cases) {
        // The proxy relays to the TLS server only in the cases expected to succeed; port 0 means
        // no relay.
        ScriptedProxy proxy(
            {.hold_ms = 0, .reply = tc.reply, .relay_port = tc.relay ? server.port() : std::uint16_t{0}});
        auto result = connect(connector(proxy_at(proxy)), "https://localhost:" + std::to_string(server.port()) + "/");
        EXPECT_EQ(result.text, tc.outcome) << tc.name;
        if (!result.is_error) {
            EXPECT_TRUE(result.is_proxied) << tc.name;
            EXPECT_EQ(result.reply, "hello") << tc.name;
        }
    }
}

TEST(Connector, TunnelFailures) {
    ScriptedProxy proxy({.reply = {"HTTP/1.1 200 OK\r\n\r\n"}});
    // The host is not a valid TLS server name, so the connect fails on the server name before any
    // tunnel result is reported.
    auto bad_name = connect(connector(proxy_at(proxy)), "https://bad%20name.test/");
    EXPECT_EQ(bad_name.text, "invalid server name for TLS handshake: invalid dns name");

    // A proxy that is not listening.
    std::uint16_t dead_port = 0;
    {
        // The proxy is destroyed at the end of this block, so its port no longer accepts
        // connections when the connector uses it.
        ScriptedProxy gone({});
        dead_port = gone.port();
    }
    auto c = connector(ProxyConfig::all(boost::urls::url("http://127.0.0.1:" + std::to_string(dead_port))));
    EXPECT_EQ(connect(c, "https://svc.test/").text,
              "CONNECT tunnel failed: tunnel error: failed to create underlying connection");
}

// The CONNECT line and Host put the IPv6 address in brackets, while the TLS server name is the
// bare address, which matches the certificate issued for "::1".
TEST(Connector, Ipv6LiteralThroughATunnelUsesTheAddressAsServerName) {
    TlsServer server(serving({"::1"}));
    ScriptedProxy proxy({.reply = {"HTTP/1.1 200 OK\r\n\r\n"}, .relay_port = server.port()});
    const auto port = std::to_string(server.port());
    auto result = connect(connector(proxy_at(proxy)), "https://[::1]:" + port + "/");
    ASSERT_FALSE(result.is_error) << result.text;
    EXPECT_EQ(proxy.requests(),
              std::vector<std::string>{"CONNECT [::1]:" + port + " HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n"});
}

// no_proxy names localhost, so the connection goes direct; the proxy would refuse with 403 and
// records no request.
TEST(Connector, ExcludedDestinationsGoDirect) {
    TlsServer server(serving({"localhost"}));
    ScriptedProxy proxy({.reply = {"HTTP/1.1 403 Forbidden\r\n\r\n"}});
    auto result = connect(connector(proxy_at(proxy, std::nullopt, std::string("localhost"))),
                          "https://localhost:" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(result.is_error) << result.text;
    EXPECT_FALSE(result.is_proxied);
    EXPECT_TRUE(proxy.requests().empty());
}

// IP literals and names with underscores or a trailing dot are accepted. Empty names, spaces,
// labels that start or end with a hyphen, empty labels, brackets, slashes and non-ASCII bytes are
// rejected.
TEST(ServerName, Validity) {
    for (const char* good : {"localhost", "a.b-c.example", "x_y.test", "example.com.", "127.0.0.1", "::1"}) {
        EXPECT_TRUE(is_valid_server_name(good)) << good;
    }
    for (const char* bad : {"", "bad name", "-a.test", "a-.test", "a..b", "[::1]", "a/b", "\xc3\xa9.test"}) {
        EXPECT_FALSE(is_valid_server_name(bad)) << bad;
    }
}

// One reader and one writer at once on a TLS stream (as an HTTP/2 connection uses it): every byte
// comes back from the echo server in order, whichever side flushes TLS's output.
TEST(Connector, TlsStreamCarriesAReadAndAWriteAtOnce) {
    auto options = serving({"127.0.0.1"});
    options.echo = true;
    TlsServer server(options);
    // 16 MiB, far larger than any TLS record, so the writer and the reader each make many turns
    // while the other is in flight.
    std::string sent(16 * 1024 * 1024, '\0');
    // The byte pattern is shifted by i/4096, so each 4096-byte block differs from the last and a
    // repeated or misplaced block would not compare equal.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 4096);
    const auto c = connector(std::nullopt);
    const std::string uri = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto echoed = block_on([](HttpsProxyConnector c, boost::urls::url uri,
                              const std::string& sent) -> qel_wrenfold_async::Task<std::string> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto connected = co_await c.connect(uri);
        if (!connected) co_return "connect failed";
        Stream& stream = *connected->stream;
        auto writer = [](Stream& s, const std::string& bytes) -> qel_wrenfold_async::Task<bool> {
            // Writes larger than TLS's buffer: each is flushed in several pieces, between which
            // the reader flushes too.
            for (std::size_t at = 0; at < bytes.size(); at += 40000) {
                // 16,777,216 bytes in 40,000-byte writes gives 420 writes, the last of them 17,216
                // bytes.
                const std::size_t n = std::min<std::size_t>(40000, bytes.size() - at);
                std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), n);
                auto written = co_await s.write_all(chunk);
                if (!written) co_return false;
            }
            co_return true;
        }(stream, sent);
        // Reads until every byte sent has come back, or until the stream ends or fails first.
        auto reader = [](Stream& s, std::size_t want) -> qel_wrenfold_async::Task<std::string> {
            std::string got;
            std::array<std::uint8_t, 4096> buf{};
            while (got.size() < want) {
                std::span<std::uint8_t> room(buf.data(), buf.size());
                auto n = co_await s.read_some(room);
                if (!n || *n == 0) break;
                got.append(reinterpret_cast<const char*>(buf.data()), *n);
            }
            co_return got;
        }(stream, sent.size());
        // Bounded: a stream that stalls one direction behind the other never finishes by itself.
        auto both = std::move(writer) && std::move(reader);
        auto sleep = qel_wrenfold_async::rt::sleep::default_async_sleep();
        // The writer and the reader run at once under a 10-second limit; a time-out returns
        // "stalled" instead of hanging the test.
        auto limited =
            qel_wrenfold_async::future::timeout::timeout(sleep.get(), std::chrono::seconds(10), std::move(both));
        auto raced = co_await std::move(limited);
        if (!raced) co_return "stalled";
        auto [wrote, got] = std::move(*raced);
        if (!wrote) co_return "write failed";
        co_return got;
    }(c, boost::urls::url(uri), sent));
    // Sizes are compared first, showing the start of the echo on a mismatch, before the full
    // content is compared.
    ASSERT_EQ(echoed.size(), sent.size()) << echoed.substr(0, 64);
    EXPECT_TRUE(echoed == sent);
}

}  // namespace
}  // namespace qel_wrenfold_http_client::connect
