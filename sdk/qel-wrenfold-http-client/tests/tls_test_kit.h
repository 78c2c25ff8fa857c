#pragma once

// Test side of TLS: a PKI made at test start and a TLS server on 127.0.0.1 that records the client
// hello. It uses the process's default library context, never the SDK's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

namespace qel_wrenfold_http_client::test {

enum class KeyType { EcP256, Rsa2048, Rsa3072, EcP384, EcP521, Ed25519 };

/** A certificate and its key, in PEM. */
struct Issued {
    std::string cert_pem;
    std::string key_pem;
};

/** A root CA made at construction, issuing leaf certificates for DNS names and IP addresses. */
class TestPki final {
public:
    explicit TestPki(KeyType root_key = KeyType::EcP256, std::string common_name = "Varnhold Test Root");
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& root_pem() const noexcept { return m_root.cert_pem; }
    /** A leaf for `names` (IP addresses become IP entries), signed by the root. */
    Issued issue(const std::vector<std::string>& names, KeyType key = KeyType::EcP256) const;

private:
    EVP_PKEY* m_key = nullptr;
    X509* m_cert = nullptr;
    Issued m_root;
};

/** What the server saw of one client hello. */
struct ClientHello {
    std::vector<std::uint16_t> cipher_suites;  // without signalling values
    std::vector<std::uint16_t> groups;
    std::vector<std::uint16_t> signature_schemes;
    std::vector<std::uint16_t> versions;
    std::optional<std::vector<std::string>> alpn;  // none: no ALPN extension
};

/** How the server puts its reply on the wire. */
enum class Delivery {
    /** One TLS record for the whole reply. */
    OneRecord,
    /** The head (through its blank line) and the rest as separate records, all in one socket write. */
    RecordsInOneWrite,
    /** One record per reply byte, sent one socket byte at a time. */
    Trickle,
};

/** What the server does once the reply is out. */
enum class AfterReply {
    /** Sends its close alert and closes the socket. */
    Close,
    /** Sends its close alert (in the reply's write) and keeps the socket open until the client closes it. */
    CloseNotifyThenHold,
    /** Sends nothing more and keeps the connection open until the client closes it or the server stops. */
    Stall,
};

struct TlsServerOptions {
    Issued identity;
    int min_version = 0;  // 0: library default
    int max_version = 0;
    std::string tls13_suites;  // empty: library default
    std::string tls12_suites;
    /** The protocol chosen from the client's ALPN list when offered; empty selects none. */
    std::string alpn_choice;
    /** Bytes sent after the handshake; the connection is then closed. */
    std::string reply = "hello";
    /** Whether the reply waits for the client's request head (up to its blank line). */
    bool read_request_head = false;
    /** Echoes every byte back until the client closes, in place of the reply (small socket buffers). */
    bool echo = false;
    Delivery delivery = Delivery::OneRecord;
    AfterReply after = AfterReply::Close;
};

/** A TLS server on 127.0.0.1 that serves connections one after another until stopped. */
class TlsServer final {
public:
    explicit TlsServer(TlsServerOptions options);
    ~TlsServer();

    std::uint16_t port() const noexcept { return m_port; }
    /** Client hellos in arrival order. */
    std::vector<ClientHello> hellos() const;
    /** Completed handshakes. */
    int handshakes() const noexcept { return m_handshakes.load(); }

private:
    void run();
    void send_reply(SSL* ssl, int fd);
    void hold(int fd);

    TlsServerOptions m_options;
    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshakes{0};
    mutable std::mutex m_mutex;
    std::vector<ClientHello> m_hellos;
    std::thread m_thread;
};

/** A TLS server context holding `identity`, on `library` (the default library context when null). */
SSL_CTX* new_server_context(const Issued& identity, OSSL_LIB_CTX* library = nullptr);

/** A socket listening on 127.0.0.1 (an ephemeral port, stored in `port`); socket buffers of `buffer_size` unless 0. */
int listen_loopback(std::uint16_t& port, int buffer_size = 0);

/** Result of a blocking test handshake made with an SDK configuration. */
struct HandshakeResult {
    bool ok = false;
    std::string error;  // the verify error text or the library error
    long verify_result = 0;
    std::string version;
    std::string reply;
};

/** Connects to 127.0.0.1:`port` with `ctx`, verifying the server for `server_name`. */
HandshakeResult handshake(SSL_CTX* ctx, std::uint16_t port, const std::string& server_name);

}  // namespace qel_wrenfold_http_client::test
