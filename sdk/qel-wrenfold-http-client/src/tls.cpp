/*
 * Builds the OpenSSL client contexts for the HTTP client and loads the system's trusted root
 * certificates. native_roots reads the roots once per process as DER text: from SSL_CERT_FILE and
 * SSL_CERT_DIR when either is set, otherwise from OpenSSL's default file and directory.
 * native_root_certificates parses that list once into X509 objects that every store shares.
 * build_tls_config sets TLS 1.2 to 1.3 and fixed cipher, group and signature lists, fills the root
 * store from the system and custom PEM entries, and installs a verify callback that also accepts
 * extra server names. Rejected fixed settings end the process, while bad custom certificates come
 * back as a TlsConfigError.
 */
#include "qel_wrenfold_http_client/tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "qel_wrenfold_http_client/library_context.h"
#include "qel_wrenfold_types/fatal.h"
#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_http_client::tls {

namespace {

constexpr const char* TARGET = "qel_wrenfold_http_client::client";

// The same seven suites, two here and five below, appear under their standard names in
// allowed_cipher_suites, so a change here belongs there as well.
constexpr const char* TLS13_SUITES = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
constexpr const char* TLS12_SUITES =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// Key exchange groups in preference order, beginning with the hybrid X25519 and ML-KEM group.
constexpr const char* GROUPS = "X25519MLKEM768:X25519:P-256:P-384";
constexpr const char* SIGNATURE_SCHEMES =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:ed25519:rsa_pss_rsae_sha512:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";
// Message passed to fatal when OpenSSL rejects one of the fixed settings.
constexpr const char* CONFIG_BUG =
    "Error with the TLS configuration. Please file a bug report under https://varnhold.invalid/issues";

// Deleters that let unique_ptr free each OpenSSL object with its matching free function.
struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const noexcept { X509_STORE_CTX_free(c); }
};

// Every CERTIFICATE section of a PEM text, as DER; false when the text holds a broken section.
// Text outside the sections is ignored, so a text without any section is valid and empty.
bool pem_certificates(std::string_view text, std::vector<std::string>& out) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return false;
    // The mark lets ERR_pop_to_mark below drop the expected end-of-input error, and any other, so
    // none of them lingers on the thread's OpenSSL error queue.
    ERR_set_mark();
    bool ok = true;
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 0) {
            const auto err = ERR_peek_last_error();
            // PEM_read_bio fails both at the end of the input and on a broken section; only a
            // failure reporting that no further start line exists counts as a clean end.
            ok = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
            break;
        }
        // Sections of other types, for example private keys, are skipped but their buffers are
        // still freed.
        if (std::string_view(name) == "CERTIFICATE") out.emplace_back(reinterpret_cast<const char*>(data), len);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_pop_to_mark();
    return ok;
}

// Returns null unless the bytes are exactly one whole certificate: a valid certificate followed by
// a trailing byte also fails, because the read pointer must land exactly at the end.
std::unique_ptr<X509, X509Free> parse_der(const std::string& der) {
    // Created within the library's own OpenSSL context; d2i_X509 fills this object in place
    // because target is non-null.
    std::unique_ptr<X509, X509Free> cert(X509_new_ex(library_context(), nullptr));
    if (!cert) return nullptr;
    X509* target = cert.get();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (d2i_X509(&target, &p, static_cast<long>(der.size())) == nullptr) return nullptr;
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    return cert;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    out = buf.str();
    return static_cast<bool>(in) || in.eof();
}

// The names the system's certificate directories use: eight hex digits, ".", a number.
bool is_hash_file_name(std::string_view name) {
    // For example, "5a1b2c3d.0" passes, while uppercase hex digits, a seven-character prefix or
    // nothing after the dot fail; the number after the dot may have any length.
    if (name.size() < 10 || name[8] != '.') return false;
    const auto hex = name.substr(0, 8);
    const auto num = name.substr(9);
    return std::all_of(hex.begin(), hex.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
           std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A path that does not exist is an error only when must_exist is set; an existing file that cannot
// be read, or that holds broken PEM, is always an error. Certificates read before a broken section
// stay in out.
void load_file(const std::string& path, bool must_exist, NativeRoots& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (must_exist) out.errors.push_back("cannot read " + path);
        return;
    }
    std::string text;
    if (!read_file(path, text)) {
        out.errors.push_back("cannot read " + path);
        return;
    }
    if (!pem_certificates(text, out.certificates)) out.errors.push_back("invalid PEM in " + path);
}

// Only hash-named entries are loaded, in sorted order so the result does not depend on readdir's
// order. Each one must be readable, since its name came from the listing itself.
void load_dir(const std::string& dir, bool must_exist, NativeRoots& out) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        if (must_exist) out.errors.push_back("cannot read " + dir);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(d)) {
        if (is_hash_file_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) load_file(dir + "/" + name, true, out);
}

// Decides whether an extra name is checked as an IP address or as a host name; the 16-byte buffer
// fits either address form.
bool is_ip_address(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The certificate is accepted for the connection's own name or, failing that, for one of the
// additional names in order; a total failure reports the error for the connection's own name.
int verify_with_additional_names(X509_STORE_CTX* ctx, void* arg) {
    const auto* names = static_cast<const std::vector<std::string>*>(arg);
    // The normal check against the connection's own name runs first; when it passes, the extra
    // names are never tried.
    if (X509_verify_cert(ctx) > 0) return 1;
    const int first_error = X509_STORE_CTX_get_error(ctx);
    for (const auto& name : *names) {
        // Each extra name gets a fresh context over the same store, leaf and untrusted chain, so
        // the failed first attempt leaves no state behind; a context that cannot be set up just
        // skips that name.
        std::unique_ptr<X509_STORE_CTX, StoreCtxFree> alt(X509_STORE_CTX_new_ex(library_context(), nullptr));
        if (!alt || X509_STORE_CTX_init(alt.get(), X509_STORE_CTX_get0_store(ctx), X509_STORE_CTX_get0_cert(ctx),
                                        X509_STORE_CTX_get0_untrusted(ctx)) != 1) {
            continue;
        }
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(alt.get());
        // Copies every verify parameter, then clears the copied host and IP so that only the extra
        // name is matched.
        X509_VERIFY_PARAM_set1(param, X509_STORE_CTX_get0_param(ctx));
        X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
        X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
        if (is_ip_address(name)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        }
        if (X509_verify_cert(alt.get()) > 0) {
            // The alternate chain is handed to the original context, so the handshake sees a
            // verified chain and no error.
            X509_STORE_CTX_set0_verified_chain(ctx, X509_STORE_CTX_get1_chain(alt.get()));
            X509_STORE_CTX_set_error(ctx, X509_V_OK);
            return 1;
        }
    }
    // Errors from the failed attempts are dropped from the queue, and the first attempt's error is
    // restored so the handshake reports the mismatch for the connection's own name.
    ERR_clear_error();
    X509_STORE_CTX_set_error(ctx, first_error);
    return 0;
}

// The system's roots as certificates, parsed once: every configuration's store takes references to
// the same objects, since parsing a few hundred certificates anew would cost each new connector tens
// of milliseconds. Those that do not parse are left out. Never freed, like the list they come from.
const std::vector<X509*>& native_root_certificates() {
    // The lambda runs once, under the thread-safe initialisation of a function-local static; each
    // pointer is released from its owner and stays alive for the whole process.
    static const std::vector<X509*>* const parsed = [] {
        auto* certificates = new std::vector<X509*>();
        for (const auto& der : native_roots()) {
            if (auto cert = parse_der(der)) certificates->push_back(cert.release());
        }
        return certificates;
    }();
    return *parsed;
}

}  // namespace

// The texts state what was expected rather than what went wrong; for example, InvalidPem yields
// "valid PEM certificate".
std::string_view TlsConfigError::message() const noexcept {
    switch (m_kind) {
    case Kind::InvalidPem: return "valid PEM certificate";
    case Kind::CertNotParsable: return "cert parsable";
    case Kind::NoTrustAnchor: return "at least one root certificate was provided as a trust anchor";
    }
    return "";
}

const std::vector<std::string_view>& allowed_cipher_suites() {
    static const std::vector<std::string_view> suites = {
        "TLS_AES_256_GCM_SHA384",
        "TLS_AES_128_GCM_SHA256",
        "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
        "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
        "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    };
    return suites;
}

// Setting either variable replaces the defaults completely, and every file and directory it names
// must then exist. For example, a cert_dir of "/a::/b:" loads /a and /b and skips the empty
// pieces. The default file and directory are optional, so their absence is no error.
NativeRoots read_native_roots(const char* cert_file, const char* cert_dir) {
    NativeRoots out;
    if (cert_file != nullptr || cert_dir != nullptr) {
        if (cert_file != nullptr) load_file(cert_file, true, out);
        if (cert_dir != nullptr) {
            std::string_view dirs = cert_dir;
            while (true) {
                const auto colon = dirs.find(':');
                if (const auto dir = dirs.substr(0, colon); !dir.empty()) load_dir(std::string(dir), true, out);
                if (colon == std::string_view::npos) break;
                dirs.remove_prefix(colon + 1);
            }
        }
        return out;
    }
    load_file(X509_get_default_cert_file(), false, out);
    load_dir(X509_get_default_cert_dir(), false, out);
    return out;
}

const std::vector<std::string>& native_roots() {
    static std::once_flag once;
    static std::vector<std::string> roots;
    // The list is computed once per process, so later changes to the environment have no effect;
    // errors and an empty result only produce warnings.
    std::call_once(once, [] {
        auto loaded = read_native_roots(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"));
        if (!loaded.errors.empty()) {
            std::string rendered = "[";
            for (std::size_t i = 0; i < loaded.errors.size(); ++i) {
                // For example, two errors render as ["cannot read /x", "invalid PEM in /y"].
                rendered += (i == 0 ? "\"" : ", \"") + loaded.errors[i] + "\"";
            }
            rendered += "]";
            QEL_WARN(TARGET, "native root CA certificate loading errors: " + rendered);
        }
        if (loaded.certificates.empty()) QEL_WARN(TARGET, "no native root CA certificates found!");
        roots = std::move(loaded.certificates);
    });
    return roots;
}

tl::expected<TlsConfig, TlsConfigError> build_tls_config(const TlsSettings& settings) {
    // From the next lines on, the shared_ptr owns the context, so the early error returns below
    // free it.
    SSL_CTX* raw = SSL_CTX_new_ex(library_context(), nullptr, TLS_client_method());
    if (raw == nullptr) qel_wrenfold_types::fatal::fatal(CONFIG_BUG);
    TlsConfig config;
    config.m_ctx = std::shared_ptr<SSL_CTX>(raw, SSL_CTX_free);
    // The verify callback reads this vector through a raw pointer, so the config holds it in a
    // shared copy next to the context.
    config.m_additional_names = std::make_shared<const std::vector<std::string>>(settings.additional_server_names);

    // OpenSSL rejecting any of these fixed settings is treated as fatal rather than returned to
    // the caller.
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1 || SSL_CTX_set_ciphersuites(raw, TLS13_SUITES) != 1 ||
        SSL_CTX_set_cipher_list(raw, TLS12_SUITES) != 1 || SSL_CTX_set1_sigalgs_list(raw, SIGNATURE_SCHEMES) != 1 ||
        SSL_CTX_set1_groups_list(raw, GROUPS) != 1) {
        qel_wrenfold_types::fatal::fatal(CONFIG_BUG);
    }

    // The root store: the system's roots that parse, then each PEM entry's certificates in order.
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    // Counts the certificates offered to the store: a system root counts only when the store
    // accepts it, a custom one always counts.
    std::size_t anchors = 0;
    if (settings.native_roots_enabled) {
        for (X509* cert : native_root_certificates()) {
            if (X509_STORE_add_cert(store, cert) == 1) ++anchors;
        }
    }
    for (const auto& pem : settings.custom_pem_certificates) {
        std::vector<std::string> ders;
        // One broken PEM entry fails the whole config; an entry with no certificate sections adds
        // nothing and is no error.
        if (!pem_certificates(pem, ders)) return tl::unexpected(TlsConfigError(TlsConfigError::Kind::InvalidPem));
        for (const auto& der : ders) {
            auto cert = parse_der(der);
            if (!cert) return tl::unexpected(TlsConfigError(TlsConfigError::Kind::CertNotParsable));
            ERR_set_mark();
            X509_STORE_add_cert(store, cert.get());  // a duplicate of a system root is no error
            ERR_pop_to_mark();
            ++anchors;
        }
    }
    // Clears any errors that adding the system roots left on the queue.
    ERR_clear_error();

    // Peer verification is on for every config; the custom callback replaces the standard check
    // only when extra names are given.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (!settings.additional_server_names.empty()) {
        // Extra names need at least one anchor, so with native roots off and no custom
        // certificates the config is refused.
        if (anchors == 0) return tl::unexpected(TlsConfigError(TlsConfigError::Kind::NoTrustAnchor));
        SSL_CTX_set_cert_verify_callback(raw, verify_with_additional_names,
                                         const_cast<std::vector<std::string>*>(config.m_additional_names.get()));
    }
    return config;
}

}  // namespace qel_wrenfold_http_client::tls
