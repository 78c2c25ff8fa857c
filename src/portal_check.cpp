#include "portal_check.h"

#include <dlfcn.h>

#include <memory>

#include <curl/curl.h>

#include "logging.h"
#include "portal_rules.h"
#include "utils/exit_utilities.h"
#include "utils/url.h"
#include "utils/url_utilities.h"

namespace varnhold::commands {

namespace {

constexpr std::string_view PORTAL_CHECK_LOG_TARGET = "varnhold::commands";
constexpr long MAX_REDIRECTS = 10;

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// A typed address may carry a password or token in its userinfo (either half); neither reaches a
// log line, even at the cost of a garbled message when one of them is a common word.
std::string without_userinfo(std::string text, const utils::Url& url) {
    replace_all(text, url.href(), url.redacted());
    for (const std::string& part : {url.password(), url.username()}) {
        replace_all(text, part, "** redacted **");
        replace_all(text, utils::percent_decode(part), "** redacted **");
    }
    return text;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// The HTTP client library is loaded on the first check, not at program start: its dependency tree
// (TLS, Kerberos, LDAP, ...) would otherwise be mapped by every command that prints and exits.
struct HttpClient {
    CURLcode (*global_init)(long flags) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
};

template <class F>
void bind_symbol(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    if (function == nullptr) utils::fatal_error(std::string("HTTP client initialisation failed: no ") + name);
}

const HttpClient& http_client() {
    static const HttpClient client = [] {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = ::dlerror();
            utils::fatal_error(std::string("HTTP client initialisation failed: ") +
                               (reason != nullptr ? reason : "libcurl.so.4"));
        }
        HttpClient c;
        bind_symbol(library, "curl_global_init", c.global_init);
        bind_symbol(library, "curl_easy_init", c.easy_init);
        bind_symbol(library, "curl_easy_cleanup", c.easy_cleanup);
        bind_symbol(library, "curl_easy_setopt", c.easy_setopt);
        bind_symbol(library, "curl_easy_perform", c.easy_perform);
        bind_symbol(library, "curl_easy_getinfo", c.easy_getinfo);
        bind_symbol(library, "curl_easy_strerror", c.easy_strerror);
        if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) utils::fatal_error("HTTP client initialisation failed");
        return c;
    }();
    return client;
}

tl::unexpected<std::string> connection_error(const utils::Url& url, std::string detail) {
    logging::error(PORTAL_CHECK_LOG_TARGET, without_userinfo(std::move(detail), url));
    return tl::unexpected(std::string(CONNECTION_ERROR_MESSAGE));
}

}  // namespace

tl::expected<bool, std::string> validate_portal(std::string_view text, const PortalCheckLimits& limits) {
    const auto url = utils::Url::parse(text);
    if (!url) return tl::unexpected(std::string(INVALID_URL_MESSAGE));
    if (utils::is_localhost(*url)) return true;

    // RFC 6761 §6.4: names under "invalid" are answered negatively at once, without asking DNS.
    if (const auto host = url->host(); host && is_reserved_invalid_name(*host)) {
        return connection_error(*url, "Could not resolve host: " + std::string(*host));
    }

    const HttpClient& client = http_client();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(client.easy_init(), client.easy_cleanup);
    if (!curl) utils::fatal_error("HTTP client initialisation failed");

    char error_text[CURL_ERROR_SIZE] = {};
    const std::string href = url->href();
    CURL* h = curl.get();
    client.easy_setopt(h, CURLOPT_URL, href.c_str());
    client.easy_setopt(h, CURLOPT_NOBODY, 1L);  // HEAD
    client.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    client.easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // Only web addresses: a typed "file:" or other scheme must not make the client read anything else.
    client.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    client.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    client.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    client.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    client.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for time-outs
    client.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    client.easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);

    const CURLcode result = client.easy_perform(h);
    if (result != CURLE_OK) {
        return connection_error(*url, error_text[0] != '\0' ? std::string(error_text) : client.easy_strerror(result));
    }
    long status = 0;
    client.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        logging::error(PORTAL_CHECK_LOG_TARGET, "Unexpected status code " + std::to_string(status));
        return tl::unexpected(std::string(INVALID_URL_MESSAGE));
    }
    return true;
}

}  // namespace varnhold::commands
