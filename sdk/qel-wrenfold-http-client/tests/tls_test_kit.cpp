/*
 * Builds the TLS test fixtures: an in-memory root CA that signs short-lived leaf certificates
 * handed out as PEM, a loopback TLS server running on its own thread, and a blocking client
 * handshake helper. TestPki keeps its root key and certificate for signing leaves and frees them
 * when destroyed. TlsServer's constructor configures a server context from the options, installs
 * callbacks that record each client hello under a mutex and pick the ALPN protocol, binds a
 * loopback port and then starts run(), which accepts connections one after another and answers
 * each as the delivery and after-reply options say. Tests read port(), hellos() and handshakes()
 * while the thread runs; the destructor stops and joins it before freeing the context.
 */
#include "tls_test_kit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qel_wrenfold_http_client::test {

namespace {

// Turns a failed OpenSSL step into an exception naming that step, so fixture setup stops at once
// instead of passing null objects along.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Each KeyType maps to one generator call; a failed generation throws. The caller owns the
// returned key and must free it.
EVP_PKEY* make_key(KeyType type) {
    EVP_PKEY* key = nullptr;
    switch (type) {
    case KeyType::EcP256: key = EVP_EC_gen("P-256"); break;
    case KeyType::EcP384: key = EVP_EC_gen("P-384"); break;
    case KeyType::EcP521: key = EVP_EC_gen("P-521"); break;
    case KeyType::Rsa2048: key = EVP_RSA_gen(2048); break;
    case KeyType::Rsa3072: key = EVP_RSA_gen(3072); break;
    case KeyType::Ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    }
    check(key != nullptr, "key generation");
    return key;
}

// The pointer from BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into
// the string before the BIO is freed.
std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, len);
    BIO_free(bio);
    return out;
}

std::string to_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Written without a cipher or passphrase, so new_server_context can read it back with no
    // password callback.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, len);
    BIO_free(bio);
    return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // Issuer and subject go into the context because values such as "hash" for the subject key
    // identifier are computed from them.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial) {
    X509* cert = X509_new();
    // Version value 2 is X.509 v3, since the field counts from zero; extensions need v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from one hour ago to one day ahead, so a certificate made a moment ago is already
    // valid even with a small clock difference.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate's own subject name is its issuer, which makes the root
    // self-issued. The result is unsigned; the caller signs and frees it.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return cert;
}

bool is_ip(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::vector<std::uint16_t> u16_list(const unsigned char* p, std::size_t len) {
    std::vector<std::uint16_t> out;
    // Big-endian pairs; an odd trailing byte is dropped. Bytes 13 01 13 02 give {0x1301, 0x1302}.
    for (std::size_t i = 0; i + 1 < len; i += 2) out.push_back(static_cast<std::uint16_t>((p[i] << 8) | p[i + 1]));
    return out;
}

// Runs on the server thread for each hello; arg is the mutex and vector pair built in the
// constructor. Only the locked append touches shared state, and it always returns success, so
// recording never changes the handshake.
int on_client_hello(SSL* ssl, int*, void* arg) {
    auto* hellos = static_cast<std::pair<std::mutex*, std::vector<ClientHello>*>*>(arg);
    ClientHello hello;
    const unsigned char* p = nullptr;
    std::size_t len = SSL_client_hello_get0_ciphers(ssl, &p);
    for (auto suite : u16_list(p, len)) {
        if (suite != 0x00FF && suite != 0x5600) hello.cipher_suites.push_back(suite);
    }
    // The group (10) and signature scheme (13) bodies open with a two-byte list length, skipped
    // here; supported versions (43) opens with a one-byte length.
    if (SSL_client_hello_get0_ext(ssl, 10, &p, &len) == 1 && len >= 2) hello.groups = u16_list(p + 2, len - 2);
    if (SSL_client_hello_get0_ext(ssl, 13, &p, &len) == 1 && len >= 2)
        hello.signature_schemes = u16_list(p + 2, len - 2);
    if (SSL_client_hello_get0_ext(ssl, 43, &p, &len) == 1 && len >= 1) hello.versions = u16_list(p + 1, len - 1);
    // ALPN body: a two-byte list length, then entries of a one-byte length and the name. Bytes 00
    // 0c 02 "h2" 08 "http/1.1" give {"h2", "http/1.1"}; the min clamps a name whose length runs
    // past the body.
    if (SSL_client_hello_get0_ext(ssl, 16, &p, &len) == 1 && len >= 2) {
        std::vector<std::string> protocols;
        for (std::size_t i = 2; i < len;) {
            const std::size_t n = p[i];
            protocols.emplace_back(reinterpret_cast<const char*>(p + i + 1), std::min(n, len - i - 1));
            i += 1 + n;
        }
        // Set whenever the extension is present, so alpn stays empty of a value only when the
        // client sent no ALPN.
        hello.alpn = std::move(protocols);
    }
    std::lock_guard lock(*hellos->first);
    hellos->second->push_back(std::move(hello));
    return SSL_CLIENT_HELLO_SUCCESS;
}

int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
            void* arg) {
    // arg is &m_options.alpn_choice. The walk matches the configured name in the client's
    // length-prefixed list; with no match, NOACK lets the handshake go on without ALPN instead of
    // failing it.
    const auto* choice = static_cast<const std::string*>(arg);
    for (unsigned i = 0; i < inlen;) {
        const unsigned n = in[i];
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == *choice) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(n);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + n;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

TestPki::TestPki(KeyType root_key, std::string common_name) {
    m_key = make_key(root_key);
    m_cert = make_cert(m_key, common_name, nullptr, 1);
    add_ext(m_cert, m_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(m_cert, m_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(m_cert, m_cert, NID_subject_key_identifier, "hash");
    // Signed with its own key; m_root keeps the PEM forms so root_pem() returns them without
    // encoding again.
    check(X509_sign(m_cert, m_key, EVP_sha256()) > 0, "root signature");
    m_root = {to_pem(m_cert), to_pem(m_key)};
}

TestPki::~TestPki() {
    X509_free(m_cert);
    EVP_PKEY_free(m_key);
}

Issued TestPki::issue(const std::vector<std::string>& names, KeyType key_type) const {
    // One counter for every TestPki in the process, so leaves get distinct serials from 100 up,
    // apart from the root's 1.
    static std::atomic<long> serial{100};
    EVP_PKEY* key = make_key(key_type);
    // The common name is the first name, or "leaf" when names is empty; an empty list also gets no
    // alternative-name extension.
    X509* cert = make_cert(key, names.empty() ? "leaf" : names.front(), m_cert, serial++);
    add_ext(cert, m_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, m_cert, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& name : names) san += (san.empty() ? "" : ",") + std::string(is_ip(name) ? "IP:" : "DNS:") + name;
    if (!san.empty()) add_ext(cert, m_cert, NID_subject_alt_name, san);
    check(X509_sign(cert, m_key, EVP_sha256()) > 0, "leaf signature");
    // The PEM copies are taken before the leaf's key and certificate are freed, so the caller gets
    // strings only.
    Issued out{to_pem(cert), to_pem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

TlsServer::TlsServer(TlsServerOptions options) : m_options(std::move(options)) {
    // The server writes with the socket BIO; a client that hung up must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    m_ctx = new_server_context(m_options.identity);
    if (m_options.min_version != 0) SSL_CTX_set_min_proto_version(m_ctx, m_options.min_version);
    if (m_options.max_version != 0) SSL_CTX_set_max_proto_version(m_ctx, m_options.max_version);
    if (!m_options.tls13_suites.empty())
        check(SSL_CTX_set_ciphersuites(m_ctx, m_options.tls13_suites.c_str()) == 1, "suites");
    if (!m_options.tls12_suites.empty())
        check(SSL_CTX_set_cipher_list(m_ctx, m_options.tls12_suites.c_str()) == 1, "suites");
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_TICKET);
    // Points at this server's mutex and hello list; kept as the context's app data so the
    // destructor can find and delete it.
    auto* arg = new std::pair<std::mutex*, std::vector<ClientHello>*>(&m_mutex, &m_hellos);
    SSL_CTX_set_client_hello_cb(m_ctx, on_client_hello, arg);
    SSL_CTX_set_app_data(m_ctx, arg);
    // The callback keeps a pointer to the member string, which lives as long as the server.
    if (!m_options.alpn_choice.empty()) SSL_CTX_set_alpn_select_cb(m_ctx, on_alpn, &m_options.alpn_choice);

    // Small socket buffers for the echo: the client's writes stall part-way, as on a slow link.
    m_listen = listen_loopback(m_port, m_options.echo ? 4096 : 0);
    // Started last, because run() uses m_ctx and m_listen at once.
    m_thread = std::thread([this] { run(); });
}

TlsServer::~TlsServer() {
    // run() and hold() see m_stop within one 50 ms poll slice; the join comes before closing the
    // listener and freeing the context, which the thread uses.
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
    delete static_cast<std::pair<std::mutex*, std::vector<ClientHello>*>*>(SSL_CTX_get_app_data(m_ctx));
    SSL_CTX_free(m_ctx);
}

std::vector<ClientHello> TlsServer::hellos() const {
    // A copy taken under the lock, so tests can read it while the server thread appends.
    std::lock_guard lock(m_mutex);
    return m_hellos;
}

void TlsServer::run() {
    // Bounded: at most 64 connections, each waited for in 50 ms slices until stopped.
    for (int served = 0; served < 64 && !m_stop;) {
        pollfd pfd{m_listen, POLLIN, 0};
        // A timeout or interrupted poll loops back to check m_stop again.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counts accepted sockets, including ones whose handshake then fails.
        ++served;
        // Two-second timeouts keep a silent client from blocking the thread in SSL_accept or a
        // read.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ++m_handshakes;
            std::string head;
            char c = 0;
            // One byte per read, so nothing past the blank line is consumed; capped at 16384
            // bytes. The head is read only to wait for it.
            while (m_options.read_request_head && head.size() < 16384 && !head.ends_with("\r\n\r\n") &&
                   SSL_read(ssl, &c, 1) == 1) {
                head += c;
            }
            char buf[16384];
            int n = 0;
            // Echoes until the client closes or a read fails or times out; a short write ends it.
            while (m_options.echo && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
                if (SSL_write(ssl, buf, n) != n) break;
            }
            if (!m_options.echo) send_reply(ssl, fd);
            // For OneRecord the close alert is sent here; the other deliveries send it inside
            // send_reply. Stall sends none.
            if (m_options.delivery == Delivery::OneRecord && m_options.after != AfterReply::Stall) SSL_shutdown(ssl);
            if (m_options.after != AfterReply::Close) hold(fd);
        }
        // Errors from this connection are cleared so they do not show up while serving the next
        // one.
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    }
}

void TlsServer::send_reply(SSL* ssl, int fd) {
    const std::string& reply = m_options.reply;
    if (m_options.delivery == Delivery::OneRecord) {
        // Goes straight out through the socket BIO as one record.
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        return;
    }
    // The records gather in memory and go out as the delivery asks.
    // The read side stays: SSL_set_bio with the current rbio takes no reference for it and gives up
    // the socket BIO's write-side reference.
    BIO* records = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, SSL_get_rbio(ssl), records);
    std::vector<std::string> parts;
    // Trickle makes one write per byte, so one record per byte. Otherwise the split falls after
    // the blank line: "HTTP/1.1 200 OK\r\n\r\nbody" gives a 19-byte head and "body"; with no blank
    // line the second part is empty and skipped below.
    if (m_options.delivery == Delivery::Trickle) {
        for (char c : reply) parts.emplace_back(1, c);
    } else {
        const auto head_end = reply.find("\r\n\r\n");
        const auto split = head_end == std::string::npos ? reply.size() : head_end + 4;
        parts = {reply.substr(0, split), reply.substr(split)};
    }
    for (const auto& part : parts) {
        if (!part.empty()) SSL_write(ssl, part.data(), static_cast<int>(part.size()));
    }
    // The close alert lands in the memory BIO too, so it leaves in the same socket writes as the
    // reply.
    if (m_options.after != AfterReply::Stall) SSL_shutdown(ssl);
    char* data = nullptr;
    const long len = BIO_get_mem_data(records, &data);
    const std::string wire(data, static_cast<std::size_t>(len));
    if (m_options.delivery == Delivery::Trickle) {
        // Without Nagle's algorithm each one-byte send goes out promptly instead of being joined
        // with the next; the first failed send ends the reply.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (char byte : wire) {
            if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
        }
    } else {
        // Partial sends continue from the offset; an error or zero return stops.
        for (std::size_t sent = 0; sent < wire.size();) {
            const auto n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
}

void TlsServer::hold(int fd) {
    // Bounded like the rest: until the client closes, the server stops, or a minute passes.
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Incoming bytes are read and discarded; a zero or failed recv means the client closed.
    while (!m_stop && std::chrono::steady_clock::now() < until) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

SSL_CTX* new_server_context(const Issued& identity, OSSL_LIB_CTX* library) {
    // Certificate and key are read on `library`, so a server can run on a library context other
    // than the default.
    SSL_CTX* ctx = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
    check(ctx != nullptr, "server context");
    BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
    X509* cert = X509_new_ex(library, nullptr);
    if (cert != nullptr && PEM_read_bio_X509(cert_bio, &cert, nullptr, nullptr) == nullptr) cert = nullptr;
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(key_bio, nullptr, nullptr, nullptr, library, nullptr);
    BIO_free(key_bio);
    // Either PEM failing to parse throws here.
    check(cert != nullptr && key != nullptr, "server identity");
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

int listen_loopback(std::uint16_t& port, int buffer_size) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set on the listening socket before bind and listen, where accepted connections pick them up.
    if (buffer_size > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port asks the kernel for an ephemeral one, read back through getsockname.
    check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    check(::listen(fd, 16) == 0, "listen");
    socklen_t alen = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
    port = ntohs(addr.sin_port);
    return fd;
}

HandshakeResult handshake(SSL_CTX* ctx, std::uint16_t port, const std::string& server_name) {
    HandshakeResult out;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        out.error = "connect";
        return out;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // IP literals get an IP check and no server name indication; host names get both SNI and a
    // host-name check.
    if (is_ip(server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, server_name.c_str());
        SSL_set1_host(ssl, server_name.c_str());
    }
    if (SSL_connect(ssl) == 1) {
        out.ok = true;
        out.version = SSL_get_version(ssl);
        char buf[256];
        // A single read of at most 256 bytes, so only the first part of a longer reply is kept.
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) out.reply.assign(buf, n);
    } else {
        out.verify_result = SSL_get_verify_result(ssl);
        // The certificate error text is preferred; the library error serves only when verification
        // itself passed.
        out.error = out.verify_result != X509_V_OK ? X509_verify_cert_error_string(out.verify_result)
                                                   : ERR_error_string(ERR_get_error(), nullptr);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return out;
}

}  // namespace qel_wrenfold_http_client::test
