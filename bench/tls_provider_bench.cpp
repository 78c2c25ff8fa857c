// Full TLS 1.3 handshakes and 16 KiB application records: the same libssl client on a library
// context with the program's provider (and the base provider's decoders), next to one with
// OpenSSL 3's default provider. Both talk to the same server, in memory on one thread, so a
// handshake's time is the client's and the server's together; a record's time is the client's
// sealing alone (its output is dropped). A handshake or record that fails ends its row with the
// library's reason, and the run then fails.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <stdexcept>
#include <string>

#include "qel_lc/provider.h"

namespace {

// Built once on the first call. The program's provider is registered as a built-in under its name
// before it is loaded, the context's random generator type is set to the provider's named
// generator, and the base provider is loaded. Any failure throws, and the context is kept until
// exit.
OSSL_LIB_CTX* ours() {
    static OSSL_LIB_CTX* const ctx = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (OSSL_PROVIDER_add_builtin(made, qel::lc::provider::NAME, &qel::lc::provider::init) != 1 ||
            OSSL_PROVIDER_load(made, qel::lc::provider::NAME) == nullptr ||
            RAND_set_DRBG_type(made, qel::lc::provider::RANDOM_GENERATOR, nullptr, nullptr, nullptr) != 1 ||
            OSSL_PROVIDER_load(made, "base") == nullptr) {
            throw std::runtime_error("provider set-up");
        }
        return made;
    }();
    return ctx;
}

// The reference context holds only OpenSSL's default provider; it is also built once and never
// freed.
OSSL_LIB_CTX* openssl_default() {
    static OSSL_LIB_CTX* const ctx = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (OSSL_PROVIDER_load(made, "default") == nullptr) throw std::runtime_error("default provider");
        return made;
    }();
    return ctx;
}

// Chooses the key type of the server's certificate, and so the signature the server makes in each
// handshake.
enum class CertKey { EcdsaP256, Rsa2048 };

/** A self-signed certificate for "bench.test" with its key, in DER. */
struct Identity {
    std::string cert_der;
    std::string key_der;
};

Identity make_identity(CertKey kind) {
    // Key and certificate are made here without a library context argument; only their DER is
    // kept, and each context decodes it again.
    EVP_PKEY* key = kind == CertKey::EcdsaP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    X509* cert = X509_new();
    // Version value 2 means X.509 v3, because the field counts from zero.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The certificate is valid from 3600 s before creation to 86400 s after, a window of 25 hours
    // around the run's start.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench.test"), -1, -1,
                               0);
    // Issuer equals subject, so the certificate is self-signed by its own key.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    Identity out;
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    out.cert_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    // Cleared again because i2d with a non-null *der writes into that buffer; with null it
    // allocates a fresh one for the key.
    der = nullptr;
    len = i2d_PrivateKey(key, &der);
    out.key_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// Both identities are built on the first call, whichever kind is asked for, since control passes
// both static declarations; later calls return the same objects.
const Identity& identity(CertKey kind) {
    static const Identity ecdsa = make_identity(CertKey::EcdsaP256);
    static const Identity rsa = make_identity(CertKey::Rsa2048);
    return kind == CertKey::EcdsaP256 ? ecdsa : rsa;
}

/** The library's reason for the latest failure on this thread, for a failed row. */
std::string last_error(const char* what) {
    // Peeks at the newest queued code, then clears the whole queue so the next row does not report
    // this failure.
    const unsigned long code = ERR_peek_last_error();
    std::string out = what;
    if (code != 0) out += std::string(": ") + ERR_error_string(code, nullptr);
    ERR_clear_error();
    return out;
}

X509* certificate(OSSL_LIB_CTX* ctx, CertKey kind) {
    const auto* p = reinterpret_cast<const unsigned char*>(identity(kind).cert_der.data());
    // Allocated in ctx first, so that d2i_X509 fills this object and the certificate's key
    // operations go through that context's providers.
    X509* cert = X509_new_ex(ctx, nullptr);
    return d2i_X509(&cert, &p, static_cast<long>(identity(kind).cert_der.size()));
}

SSL_CTX* server_context(OSSL_LIB_CTX* ctx, const char* groups, CertKey kind) {
    SSL_CTX* server = SSL_CTX_new_ex(ctx, nullptr, TLS_server_method());
    X509* cert = certificate(ctx, kind);
    const auto* p = reinterpret_cast<const unsigned char*>(identity(kind).key_der.data());
    // The key is decoded inside ctx, so its signing during the handshake uses that context's
    // providers.
    EVP_PKEY* key = d2i_AutoPrivateKey_ex(nullptr, &p, static_cast<long>(identity(kind).key_der.size()), ctx, nullptr);
    if (server == nullptr || cert == nullptr || key == nullptr || SSL_CTX_use_certificate(server, cert) != 1 ||
        SSL_CTX_use_PrivateKey(server, key) != 1 || SSL_CTX_set1_groups_list(server, groups) != 1) {
        throw std::runtime_error("server set-up");
    }
    SSL_CTX_set_min_proto_version(server, TLS1_3_VERSION);
    SSL_CTX_set_options(server, SSL_OP_NO_TICKET);
    // The context holds its own references after use_certificate and use_PrivateKey, so the locals
    // are freed here.
    X509_free(cert);
    EVP_PKEY_free(key);
    return server;
}

SSL_CTX* client_context(OSSL_LIB_CTX* ctx, const char* groups, CertKey kind) {
    SSL_CTX* client = SSL_CTX_new_ex(ctx, nullptr, TLS_client_method());
    X509* anchor = certificate(ctx, kind);
    // The self-signed certificate is the client's only trust anchor; with SSL_VERIFY_PEER and the
    // host set per connection, the server's certificate must chain to it and name bench.test.
    if (client == nullptr || anchor == nullptr || X509_STORE_add_cert(SSL_CTX_get_cert_store(client), anchor) != 1 ||
        SSL_CTX_set1_groups_list(client, groups) != 1 ||
        SSL_CTX_set_ciphersuites(client, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256") != 1) {
        throw std::runtime_error("client set-up");
    }
    SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    X509_free(anchor);
    return client;
}

/** One client and one server connected through a memory BIO pair. */
struct Connection {
    SSL* client = nullptr;
    SSL* server = nullptr;

    // Both ends share one BIO pair with 1 << 17 = 131072 bytes of buffer each way, room for a
    // handshake flight including the certificate; each SSL owns its end as both read and write BIO
    // and frees it in the destructor.
    Connection(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
        client = SSL_new(client_ctx);
        server = SSL_new(server_ctx);
        BIO *client_end = nullptr, *server_end = nullptr;
        BIO_new_bio_pair(&client_end, 1 << 17, &server_end, 1 << 17);
        SSL_set_bio(client, client_end, client_end);
        SSL_set_bio(server, server_end, server_end);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        SSL_set1_host(client, "bench.test");
    }
    ~Connection() {
        SSL_free(client);
        SSL_free(server);
    }

    // Steps the client, then the server, in turn; each returns 1 when done or waits for input from
    // the other side. Typically the client finishes in the second round and the server then reads
    // its Finished, so 20 rounds leave a wide margin; any other error fails.
    bool handshake() {
        for (int step = 0; step < 20; ++step) {
            const int c = SSL_do_handshake(client);
            const int s = SSL_do_handshake(server);
            if (c == 1 && s == 1) return true;
            if ((c != 1 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ) ||
                (s != 1 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ)) {
                return false;
            }
        }
        return false;
    }
};

// Contexts are made once per row; each iteration builds a fresh Connection with no session to
// resume, so every handshake is a full one.
void handshakes(benchmark::State& state, OSSL_LIB_CTX* client_library, OSSL_LIB_CTX* server_library, const char* groups,
                CertKey kind) {
    SSL_CTX* server = server_context(server_library, groups, kind);
    SSL_CTX* client = client_context(client_library, groups, kind);
    for (auto _ : state) {
        Connection connection(client, server);
        if (!connection.handshake()) {
            state.SkipWithError(last_error("handshake failed").c_str());
            break;
        }
    }
    SSL_CTX_free(client);
    SSL_CTX_free(server);
}

void records(benchmark::State& state, OSSL_LIB_CTX* client_library) {
    // The server always runs on the default provider with X25519 and ECDSA P-256, and the client
    // is narrowed to AES-256-GCM, so only the client's sealing differs between rows.
    SSL_CTX* server = server_context(openssl_default(), "X25519", CertKey::EcdsaP256);
    SSL_CTX* client = client_context(client_library, "X25519", CertKey::EcdsaP256);
    SSL_CTX_set_ciphersuites(client, "TLS_AES_256_GCM_SHA384");
    {
        Connection connection(client, server);
        if (!connection.handshake()) {
            state.SkipWithError(last_error("handshake failed").c_str());
        } else {
            // From here the client writes into a memory BIO that is emptied after each record.
            BIO* sink = BIO_new(BIO_s_mem());
            // The connection takes ownership of sink as its write BIO and frees it with the client
            // SSL.
            SSL_set0_wbio(connection.client, sink);
            // 16384 bytes is the largest TLS plaintext record, so each SSL_write seals exactly one
            // record.
            static std::array<unsigned char, 16384> record{};
            for (auto _ : state) {
                if (SSL_write(connection.client, record.data(), static_cast<int>(record.size())) !=
                    static_cast<int>(record.size())) {
                    state.SkipWithError(last_error("SSL_write failed").c_str());
                    break;
                }
                // Emptying the memory BIO keeps its buffer from growing with every record.
                BIO_reset(sink);
            }
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(record.size()));
        }
    }
    SSL_CTX_free(client);
    SSL_CTX_free(server);
}

// The client is what differs: ours or OpenSSL's default provider, against the same server.
void handshake_ecdsa_ours(benchmark::State& state) {
    handshakes(state, ours(), openssl_default(), "X25519", CertKey::EcdsaP256);
}
void handshake_ecdsa_openssl(benchmark::State& state) {
    handshakes(state, openssl_default(), openssl_default(), "X25519", CertKey::EcdsaP256);
}
void handshake_rsa_ours(benchmark::State& state) {
    handshakes(state, ours(), openssl_default(), "X25519", CertKey::Rsa2048);
}
void handshake_rsa_openssl(benchmark::State& state) {
    handshakes(state, openssl_default(), openssl_default(), "X25519", CertKey::Rsa2048);
}
// OpenSSL 3.0 has no ML-KEM: the server runs on the program's provider too, and there is no reference.
void handshake_hybrid_ours(benchmark::State& state) {
    handshakes(state, ours(), ours(), "X25519MLKEM768", CertKey::EcdsaP256);
}
// Record rows likewise change only the client's context; the server in records() is fixed.
void records_ours(benchmark::State& state) { records(state, ours()); }
void records_openssl(benchmark::State& state) { records(state, openssl_default()); }

// Each /qel-lc row is registered next to its /openssl twin, except the hybrid handshake, which has
// none.
BENCHMARK(handshake_ecdsa_ours)->Name("tls13_handshake_x25519_ecdsa_p256/qel-lc");
BENCHMARK(handshake_ecdsa_openssl)->Name("tls13_handshake_x25519_ecdsa_p256/openssl");
BENCHMARK(handshake_rsa_ours)->Name("tls13_handshake_x25519_rsa_2048/qel-lc");
BENCHMARK(handshake_rsa_openssl)->Name("tls13_handshake_x25519_rsa_2048/openssl");
BENCHMARK(handshake_hybrid_ours)->Name("tls13_handshake_x25519mlkem768_ecdsa_p256/qel-lc");
BENCHMARK(records_ours)->Name("tls13_record_aes256gcm_16k/qel-lc");
BENCHMARK(records_openssl)->Name("tls13_record_aes256gcm_16k/openssl");

}  // namespace
