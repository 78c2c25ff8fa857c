/*
 * Checks the client TLS configuration from `build_tls_config` against local test servers. The
 * cases cover what the ClientHello offers, which suites and versions can be agreed, and how the
 * chain and the name are checked, including additional names. They also check that each
 * configuration keeps its own PEM roots and how PEM input is parsed and rejected. Other cases
 * cover reading native roots from a file and from directories, and which provider the library
 * context offers. The last tests drive the hybrid key-exchange group: one over a socket against a
 * server on the same library context, and one over memory BIOs where the server's key share is
 * rewritten before the client reads it.
 */
#include "qel_wrenfold_http_client/tls.h"

#include <filesystem>
#include <fstream>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "qel_wrenfold_http_client/library_context.h"

#include "tls_test_kit.h"

namespace qel_wrenfold_http_client::tls {
namespace {

using test::KeyType;
using test::TestPki;
using test::TlsServer;
using test::TlsServerOptions;

// The default-constructed authority, made once and shared; every test that trusts
// `trusting_test_root()` must issue from this one.
TestPki& pki() {
    static TestPki instance;
    return instance;
}

TlsServerOptions serving(test::Issued identity) {
    TlsServerOptions options;
    options.identity = std::move(identity);
    return options;
}

// Reports a build failure with its message through a non-fatal expectation, so the case that
// called it keeps its own name in the output.
TlsConfig config_with(TlsSettings settings) {
    auto config = build_tls_config(settings);
    EXPECT_TRUE(config) << (config ? "" : config.error().message());
    return std::move(*config);
}

// Native roots keep their default here; only the test root is added.
TlsSettings trusting_test_root() {
    TlsSettings settings;
    settings.custom_pem_certificates.push_back(pki().root_pem());
    return settings;
}

TEST(TlsConfig, ClientHelloOffersTheAllowedListsInOrderAndNoAlpn) {
    TlsServer server(serving(pki().issue({"localhost"})));
    auto config = config_with(trusting_test_root());
    auto result = test::handshake(config.ssl_ctx(), server.port(), "localhost");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.version, "TLSv1.3");
    EXPECT_EQ(result.reply, "hello");

    // The first key share is for the hybrid group, which this server lacks: it asks once for another
    // share, and the second hello repeats the lists.
    const auto hellos = server.hellos();
    // Two hellos: the server's one retry request, and no more.
    ASSERT_EQ(hellos.size(), 2u);
    for (const auto& hello : hellos) {
        // Exact vectors, so the order of preference is checked as well as the members; both hellos
        // must carry the same lists.
        EXPECT_EQ(hello.cipher_suites,
                  (std::vector<std::uint16_t>{0x1302, 0x1301, 0xC02C, 0xC02B, 0xC030, 0xC02F, 0xCCA8}));
        EXPECT_EQ(hello.groups, (std::vector<std::uint16_t>{0x11EC, 0x001D, 0x0017, 0x0018}));
        EXPECT_EQ(hello.signature_schemes, (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0603, 0x0807, 0x0806, 0x0805,
                                                                       0x0804, 0x0601, 0x0501, 0x0401}));
        EXPECT_EQ(hello.versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
        // No ALPN extension is offered.
        EXPECT_FALSE(hello.alpn);
    }
}

TEST(TlsConfig, NegotiatesOnlyTheAllowedSuitesAndVersions) {
    struct Case {
        const char* name;
        KeyType key;
        int max_version;
        int min_version;
        const char* tls13;
        const char* tls12;
        bool ok;
        const char* version;
    };
    // Each server is limited to one suite and a version range; `ok` says whether the client's
    // fixed lists let the handshake succeed against it.
    const Case cases[] = {
        {"tls13 aes128", KeyType::EcP256, 0, 0, "TLS_AES_128_GCM_SHA256", "", true, "TLSv1.3"},
        {"tls13 chacha only", KeyType::EcP256, 0, TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", "", false, ""},
        {"tls12 rsa chacha", KeyType::Rsa2048, TLS1_2_VERSION, 0, "", "ECDHE-RSA-CHACHA20-POLY1305", true, "TLSv1.2"},
        {"tls12 ecdsa aes", KeyType::EcP256, TLS1_2_VERSION, 0, "", "ECDHE-ECDSA-AES128-GCM-SHA256", true, "TLSv1.2"},
        {"tls12 ecdsa chacha", KeyType::EcP256, TLS1_2_VERSION, 0, "", "ECDHE-ECDSA-CHACHA20-POLY1305", false, ""},
        {"tls12 cbc", KeyType::Rsa2048, TLS1_2_VERSION, 0, "", "ECDHE-RSA-AES128-SHA256", false, ""},
        {"tls11", KeyType::Rsa2048, TLS1_1_VERSION, 0, "", "", false, ""},
    };
    // One configuration serves every case, so one `SSL_CTX` is reused across handshakes.
    auto config = config_with(trusting_test_root());
    for (const auto& c : cases) {
        TlsServerOptions options;
        options.identity = pki().issue({"localhost"}, c.key);
        options.max_version = c.max_version;
        options.min_version = c.min_version;
        options.tls13_suites = c.tls13;
        options.tls12_suites = c.tls12;
        TlsServer server(options);
        auto result = test::handshake(config.ssl_ctx(), server.port(), "localhost");
        EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.error;
        if (c.ok) {
            EXPECT_EQ(result.version, c.version) << c.name;
        }
    }
}

TEST(TlsConfig, VerifiesTheChainAndTheName) {
    auto config = config_with(trusting_test_root());
    // A second, untrusted authority; its certificates fail on the chain before any name check
    // matters.
    TestPki stranger(KeyType::EcP256, "Stranger Root");
    struct Case {
        const char* name;
        test::Issued identity;
        const char* connect_as;
        long verify_result;
    };
    const Case cases[] = {
        {"dns", pki().issue({"localhost"}), "localhost", X509_V_OK},
        {"ip", pki().issue({"127.0.0.1"}), "127.0.0.1", X509_V_OK},
        {"other name", pki().issue({"other.test"}), "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
        {"ip mismatch", pki().issue({"127.0.0.2"}), "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"untrusted root", stranger.issue({"localhost"}), "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const auto& c : cases) {
        TlsServer server(serving(c.identity));
        auto result = test::handshake(config.ssl_ctx(), server.port(), c.connect_as);
        // The handshake succeeds exactly when verification reports X509_V_OK.
        EXPECT_EQ(result.ok, c.verify_result == X509_V_OK) << c.name << ": " << result.error;
        EXPECT_EQ(result.verify_result, c.verify_result) << c.name << ": " << result.error;
    }
}

TEST(TlsConfig, AdditionalNamesAreTriedAfterTheConnectionsOwn) {
    auto settings = trusting_test_root();
    // Two DNS names and one IP address are accepted in addition to the name the connection uses.
    settings.additional_server_names = {"a.test", "b.test", "127.0.0.9"};
    auto config = config_with(settings);
    TestPki stranger(KeyType::EcP256, "Stranger Root");
    struct Case {
        const char* name;
        test::Issued identity;
        long verify_result;
    };
    const Case cases[] = {
        {"own name", pki().issue({"localhost"}), X509_V_OK},
        {"second additional", pki().issue({"b.test"}), X509_V_OK},
        {"additional ip", pki().issue({"127.0.0.9"}), X509_V_OK},
        // The error reported is the one for the connection's own name.
        {"none", pki().issue({"c.test"}), X509_V_ERR_HOSTNAME_MISMATCH},
        {"untrusted", stranger.issue({"b.test"}), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const auto& c : cases) {
        TlsServer server(serving(c.identity));
        auto result = test::handshake(config.ssl_ctx(), server.port(), "localhost");
        EXPECT_EQ(result.ok, c.verify_result == X509_V_OK) << c.name << ": " << result.error;
        EXPECT_EQ(result.verify_result, c.verify_result) << c.name << ": " << result.error;
    }
}

TEST(TlsConfig, ConfigurationsShareTheSystemRootsAndEachTrustsOnlyItsOwnRoots) {
    // Every configuration takes the system's roots; the roots of one configuration's PEM entries,
    // and the names it accepts, are its own.
    TestPki other(KeyType::EcP256, "Other Root");
    // The second configuration trusts only the other root (plus the system roots) and adds
    // "b.test" as an accepted name.
    TlsSettings other_settings;
    other_settings.custom_pem_certificates.push_back(other.root_pem());
    other_settings.additional_server_names = {"b.test"};
    auto first = config_with(trusting_test_root());
    auto second = config_with(other_settings);
    struct Case {
        const char* name;
        test::Issued identity;
        long first_result;
        long second_result;
    };
    const Case cases[] = {
        {"first's root", pki().issue({"localhost"}), X509_V_OK, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"second's root", other.issue({"localhost"}), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_OK},
        {"second's additional name", other.issue({"b.test"}), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_OK},
        {"first's root, another name", pki().issue({"b.test"}), X509_V_ERR_HOSTNAME_MISMATCH,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const auto& c : cases) {
        TlsServer server(serving(c.identity));
        // Each server certificate is checked against both configurations, so any trust leaking
        // between them shows as a wrong result.
        for (const auto& [config, expected] :
             {std::pair{&first, c.first_result}, std::pair{&second, c.second_result}}) {
            auto result = test::handshake(config->ssl_ctx(), server.port(), "localhost");
            EXPECT_EQ(result.verify_result, expected) << c.name << ": " << result.error;
            EXPECT_EQ(result.ok, expected == X509_V_OK) << c.name << ": " << result.error;
        }
    }
}

TEST(TlsConfig, OnePemEntryMayHoldSeveralRoots) {
    TestPki second(KeyType::Rsa2048, "Second Root");
    TlsSettings settings;
    settings.native_roots_enabled = false;
    // Text before the first PEM section is skipped, and two concatenated roots in one entry both
    // count as trust anchors.
    settings.custom_pem_certificates.push_back("comment before\n" + pki().root_pem() + second.root_pem());
    auto config = config_with(settings);
    for (auto* authority : {&pki(), &second}) {
        TlsServer server(serving(authority->issue({"localhost"})));
        EXPECT_TRUE(test::handshake(config.ssl_ctx(), server.port(), "localhost").ok);
    }
}

TEST(TlsConfig, CustomSettingErrors) {
    // These three strings fail in three ways: content that is not a certificate, text that is not
    // valid base64, and a missing END line.
    const std::string not_der = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
    const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    const std::string unterminated = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n";
    struct Case {
        const char* name;
        TlsSettings settings;
        std::optional<std::string_view> error;
    };
    TlsSettings none;
    none.native_roots_enabled = false;
    // Additional names need a root to check against; an entry with no PEM sections adds no roots,
    // so it fails the same way.
    TlsSettings names_without_roots = none;
    names_without_roots.additional_server_names = {"a.test"};
    TlsSettings names_with_empty_pem = names_without_roots;
    names_with_empty_pem.custom_pem_certificates = {"no sections here"};
    // Messages are compared exactly; "good then bad" shows that one bad entry fails the whole
    // build even after a good one.
    const Case cases[] = {
        {"not a certificate", {{not_der}, false, {}}, "cert parsable"},
        {"broken base64", {{broken}, false, {}}, "valid PEM certificate"},
        {"unterminated", {{unterminated}, false, {}}, "valid PEM certificate"},
        {"good then bad", {{pki().root_pem(), broken}, false, {}}, "valid PEM certificate"},
        {"names without roots", names_without_roots, "at least one root certificate was provided as a trust anchor"},
        {"names with empty pem", names_with_empty_pem, "at least one root certificate was provided as a trust anchor"},
        {"empty store is allowed", none, std::nullopt},
    };
    for (const auto& c : cases) {
        auto config = build_tls_config(c.settings);
        if (c.error) {
            ASSERT_FALSE(config) << c.name;
            // The error messages are compared in full, not by substring.
            EXPECT_EQ(config.error().message(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(config) << c.name;
        }
    }
}

// Building with no roots at all succeeds; the rejection only shows at handshake time, as a missing
// issuer.
TEST(TlsConfig, EmptyStoreRejectsEveryServer) {
    TlsSettings settings;
    settings.native_roots_enabled = false;
    auto config = config_with(settings);
    TlsServer server(serving(pki().issue({"localhost"})));
    auto result = test::handshake(config.ssl_ctx(), server.port(), "localhost");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.verify_result, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

class NativeRootsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name are in the directory name, so concurrent runs and
        // different tests do not share files.
        m_dir =
            std::filesystem::temp_directory_path() / ("sdk-roots-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string write(const std::string& name, const std::string& text) {
        const auto path = (m_dir / name).string();
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when its path is returned.
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path m_dir;
};

TEST_F(NativeRootsTest, HonoursCertFileAndCertDir) {
    TestPki second;
    TestPki third;
    const auto bundle = write("bundle.pem", pki().root_pem() + second.root_pem());
    std::filesystem::create_directories(m_dir / "dir");
    // Named like a hashed entry, so the directory lookup reads it; the `.pem` file beside it does
    // not match that form and is ignored.
    write("dir/0123abcd.0", third.root_pem());
    write("dir/readme.pem", pki().root_pem());  // not a hash name: not read

    EXPECT_EQ(read_native_roots(bundle.c_str(), nullptr).certificates.size(), 2u);
    const auto dir = (m_dir / "dir").string();
    auto from_dir = read_native_roots(nullptr, dir.c_str());
    EXPECT_EQ(from_dir.certificates.size(), 1u);
    EXPECT_TRUE(from_dir.errors.empty());
    // The directory list is colon-separated: 2 roots from the bundle plus 1 from `dir` gives 3,
    // and the missing directory adds one error without discarding them.
    auto both = read_native_roots(bundle.c_str(), (dir + ":" + (m_dir / "missing").string()).c_str());
    EXPECT_EQ(both.certificates.size(), 3u);
    EXPECT_EQ(both.errors.size(), 1u);
}

TEST_F(NativeRootsTest, ErrorsKeepWhatWasRead) {
    const auto bad =
        write("bad.pem", pki().root_pem() + "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n");
    // The good root before the broken section is kept: 1 certificate and 1 error.
    auto loaded = read_native_roots(bad.c_str(), nullptr);
    EXPECT_EQ(loaded.certificates.size(), 1u);
    EXPECT_EQ(loaded.errors.size(), 1u);
    auto missing = read_native_roots((m_dir / "nothing.pem").string().c_str(), nullptr);
    EXPECT_TRUE(missing.certificates.empty());
    EXPECT_EQ(missing.errors.size(), 1u);
}

TEST(NativeRoots, LoadedOncePerProcess) {
    // Compared by address: a second call must return the same object, not load the roots again.
    const auto* first = &native_roots();
    EXPECT_EQ(first, &native_roots());
}

TEST(TlsLibraryContext, OffersOnlyTheProgramsProviderWithTheDecodersBeside) {
    OSSL_LIB_CTX* ctx = library_context();
    // The program's own provider is loaded and the library's default provider is not.
    EXPECT_EQ(OSSL_PROVIDER_available(ctx, "qel-lc"), 1);
    EXPECT_EQ(OSSL_PROVIDER_available(ctx, "default"), 0);
    // An algorithm the program's provider does not offer is not there at all.
    ERR_set_mark();
    EVP_MD* md5 = EVP_MD_fetch(ctx, "MD5", nullptr);
    EXPECT_EQ(md5, nullptr);
    EVP_MD_free(md5);
    ERR_pop_to_mark();
    // What the handshake uses comes from it, the random bytes included.
    EVP_MD* sha256 = EVP_MD_fetch(ctx, "SHA2-256", nullptr);
    ASSERT_NE(sha256, nullptr);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(sha256)), "qel-lc");
    EVP_MD_free(sha256);
    EVP_CIPHER* gcm = EVP_CIPHER_fetch(ctx, "AES-256-GCM", nullptr);
    ASSERT_NE(gcm, nullptr);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(gcm)), "qel-lc");
    EVP_CIPHER_free(gcm);
    // The public random generator of the context must also come from the program's provider.
    EVP_RAND_CTX* generator = RAND_get0_public(ctx);
    ASSERT_NE(generator, nullptr);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_RAND_get0_provider(EVP_RAND_CTX_get0_rand(generator))), "qel-lc");
}

TEST(TlsConfig, HybridGroupWithAServerOnTheSameProvider) {
    // A server on the transport's own library context that accepts the hybrid group only.
    SSL_CTX* server_ctx = test::new_server_context(pki().issue({"localhost"}), library_context());
    // TLS 1.3 only, and the hybrid group as the only group, so the handshake succeeds only if the
    // client can use that group.
    ASSERT_EQ(SSL_CTX_set_min_proto_version(server_ctx, TLS1_3_VERSION), 1);
    ASSERT_EQ(SSL_CTX_set1_groups_list(server_ctx, "X25519MLKEM768"), 1);
    // Stateless tickets would need a CBC cipher the provider does not offer.
    SSL_CTX_set_options(server_ctx, SSL_OP_NO_TICKET);
    std::uint16_t port = 0;
    const int listener = test::listen_loopback(port);
    int group = 0;
    std::string server_error;
    std::thread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        // A 5-second receive timeout keeps a stalled handshake from blocking this thread, and so
        // `join`, forever.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(server_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            group = SSL_get_negotiated_group(ssl);
            SSL_write(ssl, "hello", 5);
            SSL_shutdown(ssl);
        } else {
            // `group` and `server_error` are written on the server thread and read only after
            // `join`, which orders those writes before the reads.
            server_error = ERR_error_string(ERR_get_error(), nullptr);
        }
        SSL_free(ssl);
        ::close(fd);
    });
    auto config = config_with(trusting_test_root());
    auto result = test::handshake(config.ssl_ctx(), port, "localhost");
    server.join();
    ::close(listener);
    // The server context is freed only after the thread has joined, since the thread's SSL object
    // still refers to it.
    SSL_CTX_free(server_ctx);
    ASSERT_TRUE(result.ok) << result.error << " / server: " << server_error;
    EXPECT_EQ(result.version, "TLSv1.3");
    EXPECT_EQ(result.reply, "hello") << server_error;
    // A group the library knows only from a provider is reported by its code point, flagged.
    EXPECT_EQ(group & 0xFFFF, 0x11EC);
}

TEST(TlsConfig, EcCertificateKeysInTheTransportContextNameTheUncompressedForm) {
    // The TLS library refuses a certificate key whose point form it cannot read, on every release
    // that checks it (3.0.20 and older among them).
    for (const KeyType key : {KeyType::EcP256, KeyType::EcP384, KeyType::EcP521}) {
        // Each curve size is checked the same way on a freshly issued certificate.
        const auto identity = pki().issue({"localhost"}, key);
        BIO* bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
        // The certificate is created in the transport's library context, so its key is decoded by
        // that context's provider, which the next checks confirm.
        X509* cert = X509_new_ex(library_context(), nullptr);
        ASSERT_NE(PEM_read_bio_X509(bio, &cert, nullptr, nullptr), nullptr);
        BIO_free(bio);
        EVP_PKEY* public_key = X509_get0_pubkey(cert);
        ASSERT_NE(public_key, nullptr);
        EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(public_key)), "qel-lc");
        EXPECT_EQ(EVP_PKEY_get_ec_point_conv_form(public_key), POINT_CONVERSION_UNCOMPRESSED);
        X509_free(cert);
    }
}

/** Bytes waiting in a memory BIO, taken out. */
std::vector<std::uint8_t> drain(BIO* bio) {
    // Sized to what the BIO holds; an empty BIO gives an empty vector without calling `BIO_read`.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BIO_ctrl_pending(bio)));
    if (!out.empty()) BIO_read(bio, out.data(), static_cast<int>(out.size()));
    return out;
}

// Reads `n` bytes as a big-endian number; example {0x01, 0x02} gives 258. `at` throws if the range
// runs past the end. Values wider than 4 bytes would not fit in the result.
std::uint32_t read_be(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b.at(at + i);
    return v;
}

// Appends the low `n` bytes of `v`, most significant first; example v = 300, n = 2 appends 0x01
// then 0x2C.
void put_be(std::vector<std::uint8_t>& out, std::uint32_t v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

/**
 * The server's first flight with the key exchange of its ServerHello (the first record) replaced
 * by what `change` makes of it; every length around it is written anew.
 */
template <class Change>
std::vector<std::uint8_t> with_changed_server_share(const std::vector<std::uint8_t>& flight, Change change) {
    // The record header is 5 bytes, with the record length in bytes 3 and 4; example: length 90
    // gives `record_end` 95. The ServerHello is taken to fill this first record alone.
    const std::size_t record_end = 5 + read_be(flight, 3, 2);
    // Handshake header (4), version (2), random (32), session id, suite (2), compression (1).
    std::size_t at = 5 + 4 + 2 + 32;
    // The session id has a one-byte length before it, so skip that byte plus the id.
    at += 1 + flight.at(at);
    // Skips the two-byte suite and the one-byte compression method, so `at` now points at the
    // extensions' length.
    at += 2 + 1;
    // Keeps the ServerHello body from the version through the compression byte unchanged; the old
    // extensions length is dropped and written anew below.
    std::vector<std::uint8_t> body(flight.begin() + 5 + 4, flight.begin() + static_cast<std::ptrdiff_t>(at));
    std::vector<std::uint8_t> extensions;
    // Walks each extension as type (2), length (2), data; every extension is copied back, and only
    // the key share is rewritten.
    for (std::size_t e = at + 2; e < record_end;) {
        const std::uint32_t type = read_be(flight, e, 2);
        const std::size_t len = read_be(flight, e + 2, 2);
        std::vector<std::uint8_t> data(flight.begin() + static_cast<std::ptrdiff_t>(e + 4),
                                       flight.begin() + static_cast<std::ptrdiff_t>(e + 4 + len));
        if (type == 0x0033) {  // key_share: group, then the length-prefixed key exchange
            // The key share data is a 2-byte group, then a 2-byte length, then the share; the
            // first 4 bytes are skipped to reach the share.
            std::vector<std::uint8_t> share(data.begin() + 4, data.end());
            change(share);
            // Keeps only the group and writes the new length from the changed share, so a share
            // one byte short is announced as one byte shorter, not left with a stale length.
            data.resize(2);
            put_be(data, static_cast<std::uint32_t>(share.size()), 2);
            data.insert(data.end(), share.begin(), share.end());
        }
        put_be(extensions, type, 2);
        put_be(extensions, static_cast<std::uint32_t>(data.size()), 2);
        extensions.insert(extensions.end(), data.begin(), data.end());
        e += 4 + len;
    }
    // The extensions block gets its new total length, so the server's length prefixes stay
    // consistent whatever `change` did.
    put_be(body, static_cast<std::uint32_t>(extensions.size()), 2);
    body.insert(body.end(), extensions.begin(), extensions.end());
    // The new record reuses the original record type and version (first 3 bytes), then takes a
    // length of body plus the 4-byte handshake header.
    std::vector<std::uint8_t> out(flight.begin(), flight.begin() + 3);
    put_be(out, static_cast<std::uint32_t>(body.size() + 4), 2);
    out.push_back(flight.at(5));  // ServerHello
    // The handshake header is the type byte kept from the original plus a 3-byte body length.
    put_be(out, static_cast<std::uint32_t>(body.size()), 3);
    out.insert(out.end(), body.begin(), body.end());
    // Everything after the first record is appended unchanged.
    out.insert(out.end(), flight.begin() + static_cast<std::ptrdiff_t>(record_end), flight.end());
    return out;
}

TEST(TlsConfig, AMalformedHybridShareFromTheServerIsRefusedAsAnIllegalParameter) {
    // Same server setup as the socket test: TLS 1.3, hybrid group only, no tickets.
    SSL_CTX* server_ctx = test::new_server_context(pki().issue({"localhost"}), library_context());
    ASSERT_EQ(SSL_CTX_set_min_proto_version(server_ctx, TLS1_3_VERSION), 1);
    ASSERT_EQ(SSL_CTX_set1_groups_list(server_ctx, "X25519MLKEM768"), 1);
    SSL_CTX_set_options(server_ctx, SSL_OP_NO_TICKET);
    auto config = config_with(trusting_test_root());
    struct Case {
        const char* name;
        void (*change)(std::vector<std::uint8_t>&);
        int alert;  // what the client sends; 0: none (the handshake goes on)
    };
    // Each change alters only the server's share; the X25519 cases touch its last 32 bytes, and
    // "alone" keeps only those 32.
    const Case cases[] = {
        {"as sent", [](std::vector<std::uint8_t>&) {}, 0},
        {"one byte short", [](std::vector<std::uint8_t>& s) { s.pop_back(); }, SSL_AD_ILLEGAL_PARAMETER},
        {"one byte long", [](std::vector<std::uint8_t>& s) { s.push_back(0); }, SSL_AD_ILLEGAL_PARAMETER},
        {"all-zero X25519 half", [](std::vector<std::uint8_t>& s) { std::fill(s.end() - 32, s.end(), 0); },
         SSL_AD_ILLEGAL_PARAMETER},
        {"X25519 half of 1",
         [](std::vector<std::uint8_t>& s) {
             std::fill(s.end() - 32, s.end(), 0);
             *(s.end() - 32) = 1;
         },
         SSL_AD_ILLEGAL_PARAMETER},
        {"X25519 half alone", [](std::vector<std::uint8_t>& s) { s.erase(s.begin(), s.end() - 32); },
         SSL_AD_ILLEGAL_PARAMETER},
    };
    for (const Case& c : cases) {
        // A fresh client and server per case, joined by four memory BIOs; each side's output is
        // moved to the other side's input by hand below.
        SSL* client = SSL_new(config.ssl_ctx());
        SSL* server = SSL_new(server_ctx);
        BIO* to_client = BIO_new(BIO_s_mem());
        BIO* from_client = BIO_new(BIO_s_mem());
        BIO* to_server = BIO_new(BIO_s_mem());
        BIO* from_server = BIO_new(BIO_s_mem());
        // `SSL_set_bio` hands the BIOs to the SSL objects, so `SSL_free` at the end frees them
        // too.
        SSL_set_bio(client, to_client, from_client);
        SSL_set_bio(server, to_server, from_server);
        // The first call sets the name sent in the hello; the second sets the name the certificate
        // is checked against.
        SSL_set_tlsext_host_name(client, "localhost");
        SSL_set1_host(client, "localhost");
        // No server bytes yet, so the client writes its hello and returns -1 while it waits for
        // input.
        EXPECT_EQ(SSL_connect(client), -1) << c.name;
        const auto hello = drain(from_client);
        BIO_write(to_server, hello.data(), static_cast<int>(hello.size()));
        EXPECT_EQ(SSL_accept(server), -1) << c.name;  // waits for the client's Finished
        // The server's whole first flight is taken and its ServerHello key share rewritten before
        // the client sees any of it.
        const auto flight = with_changed_server_share(drain(from_server), c.change);
        BIO_write(to_client, flight.data(), static_cast<int>(flight.size()));
        // Cleared so that the error checked below comes from this `SSL_connect` only.
        ERR_clear_error();
        const int connected = SSL_connect(client);
        const auto answer = drain(from_client);
        // With the share unchanged the client completes its side of the handshake in this one
        // call.
        if (c.alert == 0) {
            EXPECT_EQ(connected, 1) << c.name << ": " << ERR_error_string(ERR_peek_error(), nullptr);
        } else {
            EXPECT_NE(connected, 1) << c.name;
            // Every malformed share must fail with the same reason code, whatever the change was.
            EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_BAD_ECPOINT) << c.name;
            // A fatal alert in the clear: the handshake keys were never made.
            EXPECT_EQ(answer, (std::vector<std::uint8_t>{0x15, 0x03, 0x03, 0x00, 0x02, 0x02,
                                                         static_cast<std::uint8_t>(c.alert)}))
                << c.name;
        }
        // Cleared so errors from this case do not carry over to the next one or to later tests.
        ERR_clear_error();
        SSL_free(client);
        SSL_free(server);
    }
    SSL_CTX_free(server_ctx);
}

}  // namespace
}  // namespace qel_wrenfold_http_client::tls
