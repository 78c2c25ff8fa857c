// Response bodies of 64 KiB, 1 MiB and 8 MiB over TLS 1.3 from servers on 127.0.0.1: HTTP/1.1 from
// `openssl s_server -HTTP` (which closes the connection after every response, so every transfer
// opens a connection) and HTTP/2 from nghttpd (one connection, kept). The SDK's pooled client
// fetches each body and collects it into one buffer, as the orchestrator loads a response; libcurl
// fetches the same body from the same server into memory. Both run in this process, interleaved:
// ours on its run loop's thread, as the program runs it, while the benchmark's thread waits; curl
// on the benchmark's thread. curl resumes its TLS sessions, which the SDK does not: one more row
// takes the 64 KiB HTTP/1.1 body from curl with resumption off, so that both sides make a full
// handshake for each transfer. The servers are child processes (on the CPUs this process may use). A
// server that does not start, or a transfer that fails, takes over a minute or brings the wrong
// length, ends its row with the reason.
//   taskset -c 4,5 ./build/bench/https_body_bench [--rounds=N]
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qel_wrenfold_http_client/adapter.h"
#include "qel_wrenfold_runtime_api/http/collect.h"
#include "qel_wrenfold_types/error.h"
#include "real_peer.h"
#include "tls_test_kit.h"

namespace {

namespace adapter = qel_wrenfold_http_client::adapter;
namespace test = qel_wrenfold_http_client::test;
using qel_wrenfold_runtime_api::http::HttpRequest;
using qel_wrenfold_types::body::SdkBody;

constexpr std::size_t SIZES[] = {64 * 1024, 1024 * 1024, 8 * 1024 * 1024};

std::string body_of(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return out;
}

/** The servers, their files and their certificate's root, made once for the whole run. */
struct Setup {
    test::TestPki pki{test::KeyType::EcP256, "HTTPS Bench Root"};
    std::optional<test::TempDir> dir;
    test::Peer s_server;  // HTTP/1.1
    test::Peer nghttpd;   // HTTP/2
    std::string failure;  // why the servers are not there

    Setup() {
        try {
            start();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }

    void start() {
        dir.emplace();
        const auto identity = pki.issue({"127.0.0.1"});
        const std::string cert = dir->write("cert.pem", identity.cert_pem);
        const std::string key = dir->write("key.pem", identity.key_pem);
        for (const std::size_t size : SIZES) {
            const std::string body = body_of(size);
            dir->write("raw-" + std::to_string(size), body);
            dir->write("h1-" + std::to_string(size),
                       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body);
        }
        s_server = test::start_reporting(*dir,
                                         {test::program("openssl"), "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                                          "-key", key, "-HTTP", "-tls1_3"},
                                         std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"));
        nghttpd = test::start_on_free_port(*dir, [&](std::uint16_t port) {
            return std::vector<std::string>{test::program("nghttpd"),
                                            "--address=127.0.0.1",
                                            "-d",
                                            dir->path().string(),
                                            std::to_string(port),
                                            key,
                                            cert};
        });
    }

    std::string uri(bool h2, std::size_t size) const {
        return h2 ? nghttpd.uri("/raw-" + std::to_string(size)) : s_server.uri("/h1-" + std::to_string(size));
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// The longest one transfer may take before its row fails.
constexpr auto TRANSFER_LIMIT = std::chrono::seconds(60);

/**
 * The SDK's pooled client with its connector adapter, trusting the bench's certificate, on a run
 * loop of its own thread as the program runs it: the pool watches its idle connections all along,
 * also while curl's transfers run (a server that serves one connection at a time needs that).
 */
struct OurClient {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    std::shared_ptr<adapter::PooledClient> pooled;
    std::optional<adapter::Adapter> adapter;

    explicit OurClient(const std::string& root_pem) {
        qel_wrenfold_http_client::tls::TlsSettings settings{{root_pem}, false, {}};
        auto connector = qel_wrenfold_http_client::connect::build_connector(settings, std::nullopt);
        if (!connector) throw std::runtime_error(std::string(connector.error().message()));
        pooled = std::make_shared<adapter::PooledClient>(std::move(*connector),
                                                         qel_wrenfold_http_client::pool::PoolSettings{}, std::nullopt);
        adapter.emplace(pooled, std::nullopt, nullptr);
    }
    ~OurClient() {
        adapter.reset();
        pooled.reset();
        guard.reset();
        io.stop();
        thread.join();
    }
    OurClient(const OurClient&) = delete;
    OurClient& operator=(const OurClient&) = delete;

    /** Empty when the transfer brought `expected` bytes, else why not. */
    static qel_wrenfold_async::Task<std::string> fetch(const adapter::Adapter& a, std::string uri,
                                                       std::size_t expected) {
        HttpRequest request(SdkBody::empty());
        if (!request.set_uri(uri)) co_return "invalid URI " + uri;
        auto future = a.call(std::move(request));
        auto response = co_await future.get();
        if (!response) co_return qel_wrenfold_types::error::ErrorChainDisplay(response.error()).to_string();
        if (response->status().as_u16() != 200) co_return "status " + std::to_string(response->status().as_u16());
        auto collected = co_await qel_wrenfold_runtime_api::http::collect_body(response->body_mut());
        if (!collected) co_return qel_wrenfold_types::error::ErrorChainDisplay(collected.error()).to_string();
        const std::size_t length = std::move(*collected).into_bytes().size();
        if (length != expected) co_return "got " + std::to_string(length) + " bytes of " + std::to_string(expected);
        co_return std::string();
    }

    /** Runs one transfer on the loop and waits for it; empty when it brought `expected` bytes, else why not. */
    std::string get(const std::string& uri, std::size_t expected) {
        auto done = boost::asio::co_spawn(io, fetch(*adapter, uri, expected), boost::asio::use_future);
        if (done.wait_for(TRANSFER_LIMIT) != std::future_status::ready) return "no answer within 60 s";
        return done.get();
    }
};

/** libcurl's easy interface with one handle per server, so that it keeps its connection as ours does. */
struct CurlClient {
    CURL* easy = nullptr;
    std::string body;

    CurlClient(const std::string& root_pem, bool h2, bool resume) {
        static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (global != CURLE_OK) throw std::runtime_error(curl_easy_strerror(global));
        easy = curl_easy_init();
        if (easy == nullptr) throw std::runtime_error("curl_easy_init failed");
        curl_blob blob{const_cast<char*>(root_pem.data()), root_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
        // s_server ends every connection after its response with a close alert, which this curl does
        // not look for before it reuses a connection: it would send into the closed one and fail.
        if (!h2) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        if (!resume) curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(TRANSFER_LIMIT.count()));
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t, std::size_t n, void* out) {
                static_cast<std::string*>(out)->append(data, n);
                return n;
            });
    }
    ~CurlClient() { curl_easy_cleanup(easy); }

    std::string get(const std::string& uri, std::size_t expected) {
        body.clear();
        body.shrink_to_fit();  // a new transfer collects into a new buffer, as ours does
        curl_easy_setopt(easy, CURLOPT_URL, uri.c_str());
        const CURLcode rc = curl_easy_perform(easy);
        if (rc != CURLE_OK) return curl_easy_strerror(rc);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) return "status " + std::to_string(status);
        if (body.size() != expected) {
            return "got " + std::to_string(body.size()) + " bytes of " + std::to_string(expected);
        }
        return {};
    }
};

template <class Client>
void transfer(benchmark::State& state, bool h2, std::size_t size, bool resume = true) {
    Setup& s = setup();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    // One client per server and side (and curl's without resumption) for the whole run, so that
    // kept connections are reused.
    static std::optional<Client> clients[3];
    auto& client = clients[resume ? h2 : 2];
    std::string failure;
    try {
        if (!client) {
            if constexpr (std::is_same_v<Client, CurlClient>) {
                client.emplace(s.pki.root_pem(), h2, resume);
            } else {
                client.emplace(s.pki.root_pem());
            }
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const std::string uri = s.uri(h2, size);
    for (auto _ : state) {
        if (failure.empty()) failure = client->get(uri, size);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

std::string size_text(std::size_t size) { return std::to_string(size) + " B"; }

const bool registered = [] {
    for (const bool h2 : {false, true}) {
        for (const std::size_t size : SIZES) {
            // No '/' in the operation: it separates the implementation.
            const std::string op = std::string("HTTPS body, ") +
                                   (h2 ? "HTTP 2 from nghttpd" : "HTTP 1.1 from s_server") + " " + size_text(size);
            benchmark::RegisterBenchmark((op + "/qel").c_str(),
                                         [h2, size](benchmark::State& state) { transfer<OurClient>(state, h2, size); });
            benchmark::RegisterBenchmark(
                (op + "/curl").c_str(), [h2, size](benchmark::State& state) { transfer<CurlClient>(state, h2, size); });
        }
    }
    const std::size_t size = SIZES[0];
    const std::string op = "HTTPS body, HTTP 1.1 from s_server, full handshakes " + size_text(size);
    benchmark::RegisterBenchmark((op + "/qel").c_str(),
                                 [size](benchmark::State& state) { transfer<OurClient>(state, false, size); });
    benchmark::RegisterBenchmark((op + "/curl").c_str(),
                                 [size](benchmark::State& state) { transfer<CurlClient>(state, false, size, false); });
    return true;
}();

}  // namespace
