// Response bodies of 64 KiB, 1 MiB and 8 MiB over TLS 1.3 from servers on 127.0.0.1: HTTP/1.1 from
// `openssl s_server -HTTP` (which closes the connection after every response, so every transfer
// opens a connection) and HTTP/2 from nghttpd (one connection, kept). The SDK's pooled client
// fetches each body and collects it into one buffer, as the orchestrator loads a response; libcurl
// fetches the same body from the same server into memory. Both run in this process, interleaved:
// ours on its run loop's thread, as the program runs it, while the benchmark's thread waits; curl
// on the benchmark's thread. The servers are child processes (on the CPUs this process may use). A
// server that does not start, or a transfer that fails, takes over a minute or brings the wrong
// length, ends its row with the reason.
//   taskset -c 4,5 ./build/bench/https_body_bench [--rounds=N]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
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

namespace {

namespace adapter = qel_wrenfold_http_client::adapter;
using qel_wrenfold_runtime_api::http::HttpRequest;
using qel_wrenfold_types::body::SdkBody;

constexpr std::size_t SIZES[] = {64 * 1024, 1024 * 1024, 8 * 1024 * 1024};

/** A self-signed ECDSA P-256 certificate for 127.0.0.1 and its key, in PEM. */
struct Identity {
    std::string cert_pem;
    std::string key_pem;
};

std::string pem_of(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, object);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

Identity make_identity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    Identity out;
    out.cert_pem = pem_of([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert);
    out.key_pem = pem_of(
        [](BIO* b, void* k) {
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
        },
        key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

std::string body_of(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return out;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

/** A server process with its output in a file; stopped and reaped with the object. */
class Server final {
public:
    Server(std::vector<std::string> argv, const std::filesystem::path& dir) : m_output(dir / (argv[1] + ".log")) {
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        const std::string output = m_output.string();
        const std::string cwd = dir.string();
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            // Ends with this process, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::setpgid(0, 0);
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0 || null < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::dup2(null, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Server() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool exited() { return ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; }
    std::string output() const { return read_file(m_output); }

private:
    pid_t m_pid = -1;
    std::filesystem::path m_output;
};

/** Waits up to ten seconds for `ready`; false when it did not come. */
template <class Ready>
bool wait_for(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

/** The servers, their files and the certificate, made once for the whole run. */
struct Setup {
    Identity identity;
    std::filesystem::path dir;
    std::unique_ptr<Server> s_server;  // HTTP/1.1
    std::uint16_t s_server_port = 0;
    std::unique_ptr<Server> nghttpd;  // HTTP/2
    std::uint16_t nghttpd_port = 0;
    std::string failure;  // why the servers are not there

    Setup() {
        try {
            start();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    ~Setup() {
        s_server.reset();
        nghttpd.reset();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    void start() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnhold-https-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
        dir = pattern;
        identity = make_identity();
        write_file(dir / "cert.pem", identity.cert_pem);
        write_file(dir / "key.pem", identity.key_pem);
        for (const std::size_t size : SIZES) {
            const std::string body = body_of(size);
            write_file(dir / ("raw-" + std::to_string(size)), body);
            write_file(dir / ("h1-" + std::to_string(size)),
                       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body);
        }
        const std::string cert = (dir / "cert.pem").string();
        const std::string key = (dir / "key.pem").string();

        s_server = std::make_unique<Server>(std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:0",
                                                                     "-cert", cert, "-key", key, "-HTTP", "-tls1_3"},
                                            dir);
        std::string text;
        if (!wait_for([&] {
                text = s_server->output();
                return text.find("ACCEPT 127.0.0.1:") != std::string::npos || s_server->exited();
            }) ||
            text.find("ACCEPT 127.0.0.1:") == std::string::npos) {
            throw std::runtime_error("openssl s_server did not start: " + text);
        }
        s_server_port = static_cast<std::uint16_t>(std::stoi(text.substr(text.find("ACCEPT 127.0.0.1:") + 17)));

        nghttpd_port = free_port();
        nghttpd = std::make_unique<Server>(std::vector<std::string>{"nghttpd", "--address=127.0.0.1", "-d", dir.string(),
                                                                    std::to_string(nghttpd_port), key, cert},
                                           dir);
        if (!wait_for([&] { return accepts(nghttpd_port) || nghttpd->exited(); }) || nghttpd->exited()) {
            throw std::runtime_error("nghttpd did not start: " + nghttpd->output());
        }
    }

    std::string uri(bool h2, std::size_t size) const {
        return "https://127.0.0.1:" + std::to_string(h2 ? nghttpd_port : s_server_port) + (h2 ? "/raw-" : "/h1-") +
               std::to_string(size);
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

    CurlClient(const std::string& root_pem, bool h2) {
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
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(TRANSFER_LIMIT.count()));
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t, std::size_t n, void* out) {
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
void transfer(benchmark::State& state, bool h2, std::size_t size) {
    Setup& s = setup();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    // One client per server and side for the whole run, so that kept connections are reused.
    static std::optional<Client> clients[2];
    std::string failure;
    try {
        if (!clients[h2]) {
            if constexpr (std::is_same_v<Client, CurlClient>) {
                clients[h2].emplace(s.identity.cert_pem, h2);
            } else {
                clients[h2].emplace(s.identity.cert_pem);
            }
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const std::string uri = s.uri(h2, size);
    for (auto _ : state) {
        if (failure.empty()) failure = clients[h2]->get(uri, size);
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
            const std::string op =
                std::string("HTTPS body, ") + (h2 ? "HTTP 2 from nghttpd" : "HTTP 1.1 from s_server") + " " +
                size_text(size);
            benchmark::RegisterBenchmark((op + "/qel").c_str(), [h2, size](benchmark::State& state) {
                transfer<OurClient>(state, h2, size);
            });
            benchmark::RegisterBenchmark((op + "/curl").c_str(), [h2, size](benchmark::State& state) {
                transfer<CurlClient>(state, h2, size);
            });
        }
    }
    return true;
}();

}  // namespace
