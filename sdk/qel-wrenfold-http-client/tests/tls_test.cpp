#include "qel_wrenfold_http_client/tls.h"

#include <filesystem>
#include <fstream>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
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

TestPki& pki() {
    static TestPki instance;
    return instance;
}

TlsServerOptions serving(test::Issued identity) {
    TlsServerOptions options;
    options.identity = std::move(identity);
    return options;
}

TlsConfig config_with(TlsSettings settings) {
    auto config = build_tls_config(settings);
    EXPECT_TRUE(config) << (config ? "" : config.error().message());
    return std::move(*config);
}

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
    ASSERT_EQ(hellos.size(), 2u);
    for (const auto& hello : hellos) {
        EXPECT_EQ(hello.cipher_suites,
                  (std::vector<std::uint16_t>{0x1302, 0x1301, 0xC02C, 0xC02B, 0xC030, 0xC02F, 0xCCA8}));
        EXPECT_EQ(hello.groups, (std::vector<std::uint16_t>{0x11EC, 0x001D, 0x0017, 0x0018}));
        EXPECT_EQ(hello.signature_schemes, (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0603, 0x0807, 0x0806, 0x0805,
                                                                       0x0804, 0x0601, 0x0501, 0x0401}));
        EXPECT_EQ(hello.versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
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
    const Case cases[] = {
        {"tls13 aes128", KeyType::EcP256, 0, 0, "TLS_AES_128_GCM_SHA256", "", true, "TLSv1.3"},
        {"tls13 chacha only", KeyType::EcP256, 0, TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", "", false, ""},
        {"tls12 rsa chacha", KeyType::Rsa2048, TLS1_2_VERSION, 0, "", "ECDHE-RSA-CHACHA20-POLY1305", true, "TLSv1.2"},
        {"tls12 ecdsa aes", KeyType::EcP256, TLS1_2_VERSION, 0, "", "ECDHE-ECDSA-AES128-GCM-SHA256", true, "TLSv1.2"},
        {"tls12 ecdsa chacha", KeyType::EcP256, TLS1_2_VERSION, 0, "", "ECDHE-ECDSA-CHACHA20-POLY1305", false, ""},
        {"tls12 cbc", KeyType::Rsa2048, TLS1_2_VERSION, 0, "", "ECDHE-RSA-AES128-SHA256", false, ""},
        {"tls11", KeyType::Rsa2048, TLS1_1_VERSION, 0, "", "", false, ""},
    };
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
        EXPECT_EQ(result.ok, c.verify_result == X509_V_OK) << c.name << ": " << result.error;
        EXPECT_EQ(result.verify_result, c.verify_result) << c.name << ": " << result.error;
    }
}

TEST(TlsConfig, AdditionalNamesAreTriedAfterTheConnectionsOwn) {
    auto settings = trusting_test_root();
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

TEST(TlsConfig, OnePemEntryMayHoldSeveralRoots) {
    TestPki second(KeyType::Rsa2048, "Second Root");
    TlsSettings settings;
    settings.native_roots_enabled = false;
    settings.custom_pem_certificates.push_back("comment before\n" + pki().root_pem() + second.root_pem());
    auto config = config_with(settings);
    for (auto* authority : {&pki(), &second}) {
        TlsServer server(serving(authority->issue({"localhost"})));
        EXPECT_TRUE(test::handshake(config.ssl_ctx(), server.port(), "localhost").ok);
    }
}

TEST(TlsConfig, CustomSettingErrors) {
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
    TlsSettings names_without_roots = none;
    names_without_roots.additional_server_names = {"a.test"};
    TlsSettings names_with_empty_pem = names_without_roots;
    names_with_empty_pem.custom_pem_certificates = {"no sections here"};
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
            EXPECT_EQ(config.error().message(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(config) << c.name;
        }
    }
}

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
        m_dir =
            std::filesystem::temp_directory_path() / ("sdk-roots-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string write(const std::string& name, const std::string& text) {
        const auto path = (m_dir / name).string();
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
    write("dir/0123abcd.0", third.root_pem());
    write("dir/readme.pem", pki().root_pem());  // not a hash name: not read

    EXPECT_EQ(read_native_roots(bundle.c_str(), nullptr).certificates.size(), 2u);
    const auto dir = (m_dir / "dir").string();
    auto from_dir = read_native_roots(nullptr, dir.c_str());
    EXPECT_EQ(from_dir.certificates.size(), 1u);
    EXPECT_TRUE(from_dir.errors.empty());
    auto both = read_native_roots(bundle.c_str(), (dir + ":" + (m_dir / "missing").string()).c_str());
    EXPECT_EQ(both.certificates.size(), 3u);
    EXPECT_EQ(both.errors.size(), 1u);
}

TEST_F(NativeRootsTest, ErrorsKeepWhatWasRead) {
    const auto bad =
        write("bad.pem", pki().root_pem() + "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n");
    auto loaded = read_native_roots(bad.c_str(), nullptr);
    EXPECT_EQ(loaded.certificates.size(), 1u);
    EXPECT_EQ(loaded.errors.size(), 1u);
    auto missing = read_native_roots((m_dir / "nothing.pem").string().c_str(), nullptr);
    EXPECT_TRUE(missing.certificates.empty());
    EXPECT_EQ(missing.errors.size(), 1u);
}

TEST(NativeRoots, LoadedOncePerProcess) {
    const auto* first = &native_roots();
    EXPECT_EQ(first, &native_roots());
}

TEST(TlsLibraryContext, OffersOnlyTheProgramsProviderWithTheDecodersBeside) {
    OSSL_LIB_CTX* ctx = library_context();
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
    EVP_RAND_CTX* generator = RAND_get0_public(ctx);
    ASSERT_NE(generator, nullptr);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_RAND_get0_provider(EVP_RAND_CTX_get0_rand(generator))), "qel-lc");
}

TEST(TlsConfig, HybridGroupWithAServerOnTheSameProvider) {
    // A server on the transport's own library context that accepts the hybrid group only.
    SSL_CTX* server_ctx = test::new_server_context(pki().issue({"localhost"}), library_context());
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
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(server_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            group = SSL_get_negotiated_group(ssl);
            SSL_write(ssl, "hello", 5);
            SSL_shutdown(ssl);
        } else {
            server_error = ERR_error_string(ERR_get_error(), nullptr);
        }
        SSL_free(ssl);
        ::close(fd);
    });
    auto config = config_with(trusting_test_root());
    auto result = test::handshake(config.ssl_ctx(), port, "localhost");
    server.join();
    ::close(listener);
    SSL_CTX_free(server_ctx);
    ASSERT_TRUE(result.ok) << result.error << " / server: " << server_error;
    EXPECT_EQ(result.version, "TLSv1.3");
    EXPECT_EQ(result.reply, "hello") << server_error;
    // A group the library knows only from a provider is reported by its code point, flagged.
    EXPECT_EQ(group & 0xFFFF, 0x11EC);
}

}  // namespace
}  // namespace qel_wrenfold_http_client::tls
