// The transport against servers nobody here wrote, as a user meets them: openssl s_server, Python's
// http.server behind TLS, nghttpd (HTTP/2) and tinyproxy (CONNECT), each on 127.0.0.1. Their
// certificates come from the test PKI.

#include <functional>
#include <future>
#include <memory>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "varnhold_test/eventually.h"
#include "adapter_calls.h"
#include "qel_wrenfold_http_client/http2.h"
#include "qel_wrenfold_runtime_api/http/collect.h"
#include "real_peer.h"
#include "scripted_body.h"
#include "tls_test_kit.h"

namespace qel_wrenfold_http_client::adapter {
namespace {

using namespace std::chrono_literals;
using qel_wrenfold_types::result::ConnectorError;
using test::fetch;
using test::get_capturing;
using test::KeyType;
using test::Loop;
using test::Peer;
using test::program;
using test::start_on_free_port;
using test::start_reporting;
using test::TempDir;

// One test PKI with an EC P-256 root, made on first use and shared by every test here. client()
// trusts only this root, so a server certificate not issued from it is refused.
test::TestPki& peers_pki() {
    static test::TestPki instance(KeyType::EcP256, "Real Peer Test Root");
    return instance;
}

// The pooled client is kept beside the adapter so a test can look into its connection pool.
struct Client {
    std::shared_ptr<PooledClient> pooled;
    Adapter adapter;
};

Client client(std::optional<proxy::ProxyConfig> proxy = std::nullopt) {
    // The test PKI's root is the only root the client is given.
    tls::TlsSettings settings{{peers_pki().root_pem()}, false, {}};
    // A proxy configuration, when given, goes into the connector so it can reach destinations
    // through that proxy.
    auto connector = std::move(*connect::build_connector(settings, proxy));
    const auto sleep = qel_wrenfold_async::rt::sleep::default_async_sleep();
    // Default pool settings and a ten-second time-out, which bounds how long a stuck server can
    // hold a fetch.
    auto pooled =
        std::make_shared<PooledClient>(std::move(connector), pool::PoolSettings{}, timeout::TimeoutSetting{sleep, 10s});
    std::shared_ptr<const proxy::Matcher> matcher;
    // The adapter gets a matcher only when a proxy is configured; otherwise it gets a null
    // matcher.
    if (proxy) matcher = std::make_shared<const proxy::Matcher>(proxy->into_matcher());
    return Client{pooled, Adapter(pooled, timeout::TimeoutSetting{sleep, 10s}, matcher)};
}

// openssl s_server in `mode` ("-www" or "-HTTP") for `version` with a certificate of `key`.
Peer s_server(const TempDir& dir, const std::string& mode, const std::string& version, KeyType key) {
    const auto identity = peers_pki().issue({"127.0.0.1"}, key);
    const auto cert = dir.write("server-cert.pem", identity.cert_pem);
    const auto private_key = dir.write("server-key.pem", identity.key_pem);
    // Port 0 lets the system choose the port. s_server then prints ACCEPT with the address, and
    // the regex group captures the port.
    return start_reporting(
        dir,
        {program("openssl"), "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", private_key, mode, version},
        std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"));
}

std::string text_of(std::size_t size) {
    std::string out(size, '\0');
    // Produces letters only, fixed for a given size, so an expected body can be rebuilt. Stepping
    // by 7 visits all 26 letters, since 7 and 26 share no factor. i / 1000 shifts the pattern
    // every thousand bytes, so a block from the wrong offset shows. For example, i = 999 gives
    // 6993 % 26 = 25, z, and i = 1000 gives 7001 % 26 = 7, h.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return out;
}

// Waits until the pool stops handing out its idle connection for `uri` (the server closed it).
bool pool_drops_idle(pool::ConnectionPool& pool, const std::string& uri) {
    // Connections are pooled per key derived from the URI, so checking out under this key reaches
    // the connection the fetch left idle.
    const auto key = pool::pool_key(boost::urls::url(uri));
    return varnhold_test::eventually([&] {
        auto idle = pool.checkout(key);
        if (!idle) return true;
        // A connection still handed out is put straight back, so polling never removes it itself;
        // the wait ends only when checkout finds nothing.
        pool.checkin(key, std::move(*idle));
        return false;
    });
}

// Labels used only in failure messages.
const char* key_name(KeyType key) {
    switch (key) {
    case KeyType::EcP256: return "ECDSA P-256";
    case KeyType::EcP384: return "ECDSA P-384";
    case KeyType::EcP521: return "ECDSA P-521";
    case KeyType::Rsa2048: return "RSA 2048";
    case KeyType::Rsa3072: return "RSA 3072";
    case KeyType::Ed25519: return "Ed25519";
    }
    return "?";
}

constexpr KeyType ECDSA_KEYS[] = {KeyType::EcP256, KeyType::EcP384, KeyType::EcP521};

TEST(RealPeers, OpensslServerOverTls13And12WithRsaAndEcdsaCertificates) {
    struct Case {
        const char* version;
        KeyType key;
    };
    // TLS 1.2 ties an ECDSA certificate to the groups the client offers, which hold no P-521.
    const Case cases[] = {{"-tls1_3", KeyType::EcP256},  {"-tls1_3", KeyType::EcP384}, {"-tls1_3", KeyType::EcP521},
                          {"-tls1_3", KeyType::Rsa2048}, {"-tls1_2", KeyType::EcP256}, {"-tls1_2", KeyType::EcP384},
                          {"-tls1_2", KeyType::Rsa2048}};
    // Fifty thousand bytes span several TLS records, each of which holds at most 16384 bytes of
    // data.
    const std::string page = text_of(50000);
    for (const auto& c : cases) {
        const std::string name = std::string(c.version) + " " + key_name(c.key);
        TempDir dir;
        // s_server -HTTP sends a file as it stands, so the file holds the status line and headers
        // as well as the page.
        dir.write("page.txt", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
        Loop loop;
        // A fresh client per case, so no pooled connection carries over to another version or key.
        auto cl = client();

        // -www: its status page, head and body in records of their own, the body until the close.
        auto www = s_server(dir, "-www", c.version, c.key);
        auto status = fetch(loop, cl.adapter, get_capturing(www.uri()));
        // A kind of nullopt means the fetch succeeded; error is printed only to explain a failure.
        EXPECT_EQ(status.kind, std::nullopt) << name << ": " << status.error;
        EXPECT_EQ(status.status, 200u) << name;
        // This text is part of the status page that s_server -www generates.
        EXPECT_NE(status.body.find("Ciphers supported in s_server binary"), std::string::npos) << name;

        // -HTTP: a keep-alive response, after which the server sends its close alert: the next
        // request goes out on a new connection.
        auto http = s_server(dir, "-HTTP", c.version, c.key);
        auto first = fetch(loop, cl.adapter, get_capturing(http.uri("/page.txt")));
        EXPECT_EQ(first.kind, std::nullopt) << name << ": " << first.error;
        EXPECT_TRUE(first.body == page) << name << ": " << first.body.size() << " bytes";
        // Waiting for the pool to drop the closed connection makes the second request open a new
        // one instead of racing the close. The differing local ports checked below confirm that
        // the connection is new.
        EXPECT_TRUE(pool_drops_idle(cl.pooled->pool(), http.uri())) << name;
        auto second = fetch(loop, cl.adapter, get_capturing(http.uri("/page.txt")));
        EXPECT_EQ(second.kind, std::nullopt) << name << ": " << second.error;
        EXPECT_TRUE(second.body == page) << name;
        EXPECT_NE(first.local_port, second.local_port) << name;
    }
}

// Python's http.server behind TLS, serving the files of `dir` one connection at a time, with a
// certificate of `key`. Keep-alive; or, when `close_after_response`, closing the connection after
// every response without the head saying so: the end of the stream arrives without a close alert.
Peer python_server(const TempDir& dir, KeyType key, bool close_after_response) {
    const auto identity = peers_pki().issue({"127.0.0.1"}, key);
    const auto cert = dir.write("cert.pem", identity.cert_pem);
    const auto private_key = dir.write("key.pem", identity.key_pem);
    // In close mode, the script sets close_connection inside end_headers, so the server ends the
    // connection after each response. The larger request_queue_size lets many connections wait in
    // the listen backlog while the single-threaded server handles one at a time.
    const auto script = dir.write("serve.py", R"(import http.server, ssl, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def end_headers(self):
        if sys.argv[3] == "close":
            self.close_connection = True
        super().end_headers()
class Server(http.server.HTTPServer):
    request_queue_size = 64
server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
)");
    // The server prints PORT and its port once listening; the flush puts that line in the output
    // file while the server is still running.
    return start_reporting(dir,
                           {program("python3"), script, cert, private_key, close_after_response ? "close" : "keep"},
                           std::regex("PORT ([0-9]+)"));
}

// Servers that close a keep-alive connection right after its response without saying so in the
// head, and serve one connection at a time: s_server -HTTP (close alert, then the end of the
// stream) and a Python server (the end of the stream alone). Requests one after the other meet
// connections the server has closed or is closing; requests at once need the server to move on
// to the next connection.
TEST(RealPeers, ServersClosingAfterEveryResponseServeBackToBackAndConcurrentRequests) {
    const std::string page = text_of(20000);
    // s_server needs the whole response in its file, while the Python server writes its own head
    // and serves just the page.
    const std::string file = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
    struct Case {
        const char* name;
        std::function<Peer(const TempDir&)> start;
    };
    const Case cases[] = {
        {"s_server -HTTP",
         [&](const TempDir& dir) {
             dir.write("page.txt", file);
             return s_server(dir, "-HTTP", "-tls1_3", KeyType::EcP256);
         }},
        {"python, closing",
         [&](const TempDir& dir) {
             dir.write("page.txt", page);
             return python_server(dir, KeyType::EcP256, true);
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto server = c.start(dir);
        Loop loop;
        auto cl = client();
        int failed = 0;
        std::string first_error;
        // Two hundred requests one after another. A failure is counted rather than asserted, so
        // the remaining requests still run, and only the first error is kept for the message.
        for (int i = 0; i < 200; ++i) {
            auto out = fetch(loop, cl.adapter, get_capturing(server.uri("/page.txt")));
            if (out.kind || out.status != 200u || out.body != page) {
                if (failed++ == 0) first_error = out.error;
            }
        }
        EXPECT_EQ(failed, 0) << c.name << ", one after the other: " << first_error;

        std::vector<std::future<test::Fetched>> running;
        // Fifty requests started together through start_fetch, each returning a future; the server
        // takes their connections in turn.
        for (int i = 0; i < 50; ++i)
            running.push_back(test::start_fetch(loop, cl.adapter, get_capturing(server.uri("/page.txt"))));
        failed = 0;
        first_error.clear();
        for (auto& r : running) {
            auto out = r.get();
            if (out.kind || out.status != 200u || out.body != page) {
                if (failed++ == 0) first_error = out.error;
            }
        }
        EXPECT_EQ(failed, 0) << c.name << ", at once: " << first_error;
    }
}

// openssl s_server -www restricted by `options` (versions, suites, groups), with a certificate of `key`
// for `name` from `issuer`.
Peer restricted_s_server(const TempDir& dir, const std::vector<std::string>& options, KeyType key,
                         const std::string& name = "127.0.0.1", const test::TestPki& issuer = peers_pki()) {
    // issuer and name let a test sign with another PKI or certify another name; the defaults give
    // a certificate the client accepts.
    const auto identity = issuer.issue({name}, key);
    std::vector<std::string> argv{program("openssl"),
                                  "s_server",
                                  "-accept",
                                  "127.0.0.1:0",
                                  "-cert",
                                  dir.write("server-cert.pem", identity.cert_pem),
                                  "-key",
                                  dir.write("server-key.pem", identity.key_pem),
                                  "-www"};
    // The restricting options follow -www on the command line.
    argv.insert(argv.end(), options.begin(), options.end());
    return start_reporting(dir, argv, std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"));
}

// The client's whole TLS configuration against a peer that shares none of its code: every allowed
// suite, each classic group, and a certificate of every kind its signature schemes cover.
TEST(RealPeers, OpensslServerWithEachAllowedSuiteGroupAndCertificateKind) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        KeyType key;
        const char* cipher;  // as the server's status page names the suite it chose
    };
    const std::vector<Case> cases = {
        {"TLS 1.3 AES-256",
         {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
         KeyType::EcP256,
         "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.3 AES-128",
         {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
         KeyType::EcP256,
         "TLS_AES_128_GCM_SHA256"},
        {"TLS 1.2 ECDSA AES-256",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
         KeyType::EcP256,
         "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.2 ECDSA AES-128",
         {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
         KeyType::EcP256,
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.2 RSA AES-256",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
         KeyType::Rsa2048,
         "ECDHE-RSA-AES256-GCM-SHA384"},
        {"TLS 1.2 RSA AES-128",
         {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
         KeyType::Rsa2048,
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS 1.2 RSA ChaCha20",
         {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
         KeyType::Rsa2048,
         "ECDHE-RSA-CHACHA20-POLY1305"},
        {"TLS 1.3 X25519", {"-tls1_3", "-groups", "X25519"}, KeyType::EcP256, "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.3 P-256", {"-tls1_3", "-groups", "P-256"}, KeyType::EcP256, "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.3 P-384", {"-tls1_3", "-groups", "P-384"}, KeyType::EcP256, "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.2 X25519", {"-tls1_2", "-groups", "X25519"}, KeyType::EcP256, "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.2 P-256", {"-tls1_2", "-groups", "P-256"}, KeyType::EcP256, "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.2 P-384", {"-tls1_2", "-groups", "P-384"}, KeyType::EcP256, "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.3 RSA 2048", {"-tls1_3"}, KeyType::Rsa2048, "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.2 RSA 2048", {"-tls1_2"}, KeyType::Rsa2048, "ECDHE-RSA-AES256-GCM-SHA384"},
        {"TLS 1.3 RSA 3072", {"-tls1_3"}, KeyType::Rsa3072, "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.2 RSA 3072", {"-tls1_2"}, KeyType::Rsa3072, "ECDHE-RSA-AES256-GCM-SHA384"},
        {"TLS 1.3 ECDSA P-384", {"-tls1_3"}, KeyType::EcP384, "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.3 ECDSA P-521", {"-tls1_3"}, KeyType::EcP521, "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.3 Ed25519", {"-tls1_3"}, KeyType::Ed25519, "TLS_AES_256_GCM_SHA384"},
    };
    // One event loop for all cases, but a fresh server and client per case, so each fetch makes
    // its own handshake.
    Loop loop;
    for (const auto& c : cases) {
        TempDir dir;
        auto server = restricted_s_server(dir, c.options, c.key);
        auto cl = client();
        auto status = fetch(loop, cl.adapter, get_capturing(server.uri()));
        EXPECT_EQ(status.kind, std::nullopt) << c.name << ": " << status.error;
        EXPECT_EQ(status.status, 200u) << c.name;
        // The status page names the negotiated suite after Cipher is, which shows that the
        // restriction took effect, not just that some handshake worked.
        EXPECT_NE(status.body.find(std::string("Cipher is ") + c.cipher), std::string::npos) << c.name;
    }
}

TEST(RealPeers, OpensslServerWithAnUntrustedRootOrAnotherNameIsRefused) {
    struct Case {
        const char* name;
        bool other_root;
        const char* certified_name;
    };
    // One server is signed by a root the client does not trust. The other is trusted but certifies
    // other.test, while the URI names 127.0.0.1.
    const Case cases[] = {{"untrusted root", true, "127.0.0.1"}, {"another name", false, "other.test"}};
    Loop loop;
    for (const auto& c : cases) {
        TempDir dir;
        // Made in each case but used only in the untrusted-root case.
        test::TestPki other(KeyType::EcP256, "Untrusted Test Root");
        auto server =
            restricted_s_server(dir, {}, KeyType::EcP256, c.certified_name, c.other_root ? other : peers_pki());
        auto cl = client();
        auto status = fetch(loop, cl.adapter, get_capturing(server.uri()));
        EXPECT_NE(status.kind, std::nullopt) << c.name;
        EXPECT_NE(status.error.find("invalid peer certificate"), std::string::npos) << c.name << ": " << status.error;
    }
}

TEST(RealPeers, PythonHttpServerKeepsOneConnectionForBodiesUpTo3MB) {
    TempDir dir;
    // Sizes around the TLS record limit: empty, one byte, exactly 16384 bytes and one byte more,
    // then larger bodies up to 3 MiB.
    const std::vector<std::size_t> sizes = {0, 1, 16384, 16385, 100000, 3 * 1024 * 1024};
    for (const auto size : sizes) dir.write("body-" + std::to_string(size), text_of(size));
    // Keep-alive mode, so every fetch may reuse the first connection.
    auto python = python_server(dir, KeyType::Rsa2048, false);
    Loop loop;
    auto cl = client();
    std::optional<std::uint16_t> connection;
    // Two rounds over all sizes. The local port of the first fetch is recorded, and every later
    // fetch must show the same port, meaning the same connection.
    for (int round = 0; round < 2; ++round) {
        for (const auto size : sizes) {
            auto out = fetch(loop, cl.adapter, get_capturing(python.uri("/body-" + std::to_string(size))));
            ASSERT_EQ(out.kind, std::nullopt) << size << ": " << out.error;
            EXPECT_EQ(out.error, "") << size;
            EXPECT_TRUE(out.body == text_of(size)) << size << ": " << out.body.size() << " bytes";
            if (!connection) connection = out.local_port;
            EXPECT_EQ(out.local_port, connection) << size << ": the connection was not reused";
        }
    }
}

TEST(RealPeers, NghttpdCarriesSeveralStreamsOnOneConnection) {
    TempDir dir;
    // Five small files of 1000 to 5000 bytes, plus one of 3 MiB.
    for (int i = 0; i < 5; ++i) dir.write("file-" + std::to_string(i), text_of(1000 * (i + 1)));
    dir.write("big", text_of(3 * 1024 * 1024));
    const auto identity = peers_pki().issue({"127.0.0.1"});
    const auto cert = dir.write("cert.pem", identity.cert_pem);
    const auto key = dir.write("key.pem", identity.key_pem);
    // nghttpd takes its port on the command line, so start_on_free_port picks it. The key goes
    // before the certificate, in nghttpd's positional order.
    auto nghttpd = start_on_free_port(dir, [&](std::uint16_t port) {
        return std::vector<std::string>{
            program("nghttpd"), "--address=127.0.0.1", "-d", dir.path().string(), std::to_string(port), key, cert};
    });
    Loop loop;
    auto cl = client();
    // The large fetch first sets up the HTTP/2 connection that the five later fetches must reuse.
    auto first = fetch(loop, cl.adapter, get_capturing(nghttpd.uri("/big")));
    ASSERT_EQ(first.kind, std::nullopt) << first.error;
    EXPECT_TRUE(first.body == text_of(3 * 1024 * 1024));
    // Started together once the connection is shared: every one runs on it at the same time.
    std::vector<std::future<test::Fetched>> running;
    for (int i = 0; i < 5; ++i)
        running.push_back(
            test::start_fetch(loop, cl.adapter, get_capturing(nghttpd.uri("/file-" + std::to_string(i)))));
    for (int i = 0; i < 5; ++i) {
        auto out = running[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(out.kind, std::nullopt) << i << ": " << out.error;
        EXPECT_TRUE(out.body == text_of(1000 * static_cast<std::size_t>(i + 1))) << i;
        // A local port equal to the first fetch's shows the stream ran on that same connection.
        EXPECT_EQ(out.local_port, first.local_port) << i;
    }
}

TEST(RealPeers, NghttpdWithAnEcdsaCertificateOnEachCurve) {
    const std::string body = text_of(200000);
    // A separate directory, server and client for each curve.
    for (const KeyType key : ECDSA_KEYS) {
        TempDir dir;
        dir.write("body", body);
        const auto identity = peers_pki().issue({"127.0.0.1"}, key);
        const auto cert = dir.write("cert.pem", identity.cert_pem);
        const auto private_key = dir.write("key.pem", identity.key_pem);
        auto nghttpd = start_on_free_port(dir, [&](std::uint16_t port) {
            return std::vector<std::string>{program("nghttpd"),   "--address=127.0.0.1", "-d", dir.path().string(),
                                            std::to_string(port), private_key,           cert};
        });
        Loop loop;
        auto cl = client();
        auto out = fetch(loop, cl.adapter, get_capturing(nghttpd.uri("/body")));
        EXPECT_EQ(out.kind, std::nullopt) << key_name(key) << ": " << out.error;
        EXPECT_EQ(out.status, 200u) << key_name(key);
        EXPECT_TRUE(out.body == body) << key_name(key) << ": " << out.body.size() << " bytes";
    }
}

TEST(RealPeers, NghttpdEchoesARequestBodySentAsPollingYieldsIt) {
    // Over a plain connection with prior knowledge: the request body goes out in DATA frames as the
    // session polls it, a pending body defers its stream until its waker fires, and a failing body
    // fails the exchange.
    namespace b = qel_wrenfold_types::body;
    using qel_wrenfold_types::bytes::Bytes;
    TempDir dir;
    // --no-tls serves HTTP/2 without TLS, and --echo-upload answers a request with its own body.
    auto nghttpd = start_on_free_port(dir, [&](std::uint16_t port) {
        return std::vector<std::string>{program("nghttpd"),    "--no-tls", "--echo-upload",
                                        "--address=127.0.0.1", "-d",       dir.path().string(),
                                        std::to_string(port)};
    });
    const std::string uri = "http://127.0.0.1:" + std::to_string(nghttpd.port) + "/upload";
    const std::string big = text_of(100 * 1024);  // beyond the server's initial stream window
    struct Sent {
        std::optional<unsigned> status;
        std::string echoed;
        std::string error;
    };
    // Each send has its own loop and a connector with default TLS settings. It POSTs a
    // ScriptedBody that states `stated` bytes and yields what `script` lists.
    auto send = [&](std::shared_ptr<test::BodyScript> script, std::uint64_t stated) {
        Loop loop;
        tls::TlsSettings tls_settings;
        auto connector = std::move(*connect::build_connector(tls_settings, std::nullopt));
        qel_wrenfold_runtime_api::http::LibraryRequest request{
            {},
            boost::urls::url(uri),
            b::SdkBody::from_frame_body(std::make_unique<test::ScriptedBody>(script, stated)),
            {}};
        request.head.method(boost::beast::http::verb::post);
        auto task = [](connect::HttpsProxyConnector connector,
                       qel_wrenfold_runtime_api::http::LibraryRequest r) -> qel_wrenfold_async::Task<Sent> {
            Sent out;
            auto connected = co_await connector.connect(r.uri);
            if (!connected) {
                // Failures at any step come back as display text instead of failing here, so the
                // caller can compare messages.
                out.error = qel_wrenfold_types::error::display_string(connected.error().get());
                co_return out;
            }
            auto executor = co_await boost::asio::this_coro::executor;
            auto h2 = http2::Http2Connection::start(executor, std::move(*connected));
            auto sending = h2->send(std::move(r));
            auto response = co_await std::move(sending);
            if (!response) {
                out.error = qel_wrenfold_types::error::display_string(response.error().get());
                co_return out;
            }
            out.status = response->head.result_int();
            auto collecting = qel_wrenfold_runtime_api::http::collect_body(response->body);
            auto collected = co_await std::move(collecting);
            // A body that fails to collect leaves echoed empty.
            if (collected) {
                const Bytes all = std::move(*collected).into_bytes();
                out.echoed.assign(reinterpret_cast<const char*>(all.data()), all.size());
            }
            co_return out;
        };
        // use_future lets the test thread wake the body while the task runs on the loop, and then
        // wait for the task's result.
        auto running = boost::asio::co_spawn(loop.io, task(connector, std::move(request)), boost::asio::use_future);
        // A script that does not wake at once needs an outside wake. The test waits until the body
        // reports it is waiting, then fires the waker. Otherwise the deferred stream would not
        // resume, and get() below would not return.
        if (!script->wake_at_once) {
            EXPECT_TRUE(varnhold_test::eventually([&] {
                std::lock_guard lock(script->mutex);
                return script->waiting;
            }));
            script->wake();
        }
        return running.get();
    };

    // Two bytes, a pending poll, 100 KiB of data, then trailers. The stated length is 2 + 102400 =
    // 102402.
    auto whole = std::make_shared<test::BodyScript>();
    whole->wake_at_once = false;
    whole->polls.push_back(b::Frame::data(Bytes::copy_from("ab")));
    whole->polls.push_back(b::Pending{});
    whole->polls.push_back(b::Frame::data(Bytes::copy_from(big)));
    whole->polls.push_back(b::Frame::trailers({}));
    const Sent echoed = send(whole, 2 + big.size());
    EXPECT_EQ(echoed.error, "");
    EXPECT_EQ(echoed.status, 200u);
    EXPECT_TRUE(echoed.echoed == "ab" + big);
    EXPECT_TRUE(whole->ended);

    // Two bytes and then an error, although four bytes were stated. The expected message wraps the
    // body's own error inside the transport's.
    auto failing = std::make_shared<test::BodyScript>();
    failing->polls.push_back(b::Frame::data(Bytes::copy_from("ab")));
    failing->polls.push_back(BoxError::from_message("source gone"));
    EXPECT_EQ(send(failing, 4).error, "request cannot be sent: the request body failed: source gone");
}

TEST(RealPeers, TinyproxyTunnelsToTls13And12WithAndWithoutCredentials) {
    struct Case {
        const char* name;
        bool proxy_requires_auth;
        std::optional<proxy::ProxyAuth> credentials;
        const char* version;
        std::optional<ConnectorError::Kind> kind;
        const char* error;
        KeyType key = KeyType::EcP256;
    };
    // The first cases go through an open proxy to destinations of each TLS version and curve. The
    // rest use a proxy that requires Basic credentials, given correct, missing or wrong. The
    // failing cases expect an Io error whose text names the failed tunnel.
    const Case cases[] = {
        {"open proxy, TLS 1.3", false, std::nullopt, "-tls1_3", std::nullopt, ""},
        {"open proxy, TLS 1.2", false, std::nullopt, "-tls1_2", std::nullopt, ""},
        {"open proxy, TLS 1.3, P-384", false, std::nullopt, "-tls1_3", std::nullopt, "", KeyType::EcP384},
        {"open proxy, TLS 1.2, P-384", false, std::nullopt, "-tls1_2", std::nullopt, "", KeyType::EcP384},
        {"open proxy, TLS 1.3, P-521", false, std::nullopt, "-tls1_3", std::nullopt, "", KeyType::EcP521},
        {"credentials, TLS 1.3", true, proxy::ProxyAuth{"varnhold", "s3cret"}, "-tls1_3", std::nullopt, ""},
        {"credentials, TLS 1.2", true, proxy::ProxyAuth{"varnhold", "s3cret"}, "-tls1_2", std::nullopt, ""},
        // tinyproxy answers 407 in an HTTP/1.0 status line, which the tunnel reports as unsuccessful.
        {"no credentials", true, std::nullopt, "-tls1_3", ConnectorError::Kind::Io,
         "CONNECT tunnel failed: tunnel error: unsuccessful"},
        {"wrong credentials", true, proxy::ProxyAuth{"varnhold", "wrong"}, "-tls1_3", ConnectorError::Kind::Io,
         "CONNECT tunnel failed: tunnel error: unsuccessful"},
    };
    const std::string page = text_of(50000);
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("page.txt", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
        auto destination = s_server(dir, "-HTTP", c.version, c.key);
        auto tinyproxy = start_on_free_port(dir, [&](std::uint16_t port) {
            std::string config = "Listen 127.0.0.1\nPort " + std::to_string(port) +
                                 "\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\nLogLevel Error\n";
            if (c.proxy_requires_auth) config += "BasicAuth varnhold s3cret\n";
            // -d keeps tinyproxy in the foreground, so it stays the child that PeerProcess started
            // and can be stopped and reaped.
            return std::vector<std::string>{program("tinyproxy"), "-d", "-c", dir.write("tinyproxy.conf", config)};
        });
        Loop loop;
        // ProxyConfig::https sends only https destinations through the proxy, which covers
        // destination.uri().
        auto cl = client(proxy::ProxyConfig::https(
            boost::urls::url("http://127.0.0.1:" + std::to_string(tinyproxy.port)), c.credentials));
        auto out = fetch(loop, cl.adapter, get_capturing(destination.uri("/page.txt")));
        EXPECT_EQ(out.kind, c.kind) << c.name << ": " << out.error;
        // For success cases error is empty, and finding an empty string always succeeds, so only
        // failing cases really check their message.
        EXPECT_NE(out.error.find(c.error), std::string::npos) << c.name << ": " << out.error;
        // The status and body are checked only when the fetch should succeed.
        if (!c.kind) {
            EXPECT_EQ(out.status, 200u) << c.name;
            EXPECT_TRUE(out.body == page) << c.name << ": " << out.body.size() << " bytes";
        }
    }
}

}  // namespace
}  // namespace qel_wrenfold_http_client::adapter
