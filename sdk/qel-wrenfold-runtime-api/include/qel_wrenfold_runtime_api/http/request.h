#pragma once

// The SDK's own HTTP messages: header values are always text, the request URI keeps its text beside
// its parsed form, and a request is cloned for a retry only when its body can be rebuilt. The
// header map and HttpError live in the ground kit (bodies and errors carry them) and are named here
// too.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>
#include <tl/expected.hpp>

#include "qel_wrenfold_types/body.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/http/headers.h"
#include "qel_wrenfold_types/type_erasure.h"

namespace qel_wrenfold_runtime_api::http {

namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_types::body::SdkBody;
using qel_wrenfold_types::error::BoxError;
using qel_wrenfold_types::http::Headers;
using qel_wrenfold_types::http::HeaderValue;
using qel_wrenfold_types::http::HttpError;
using qel_wrenfold_types::http::NonUtf8Header;

/** Typed values attached to a message for the HTTP layer, one per type. */
class ExtensionMap final {
public:
    template <class T>
    void insert(T value) {
        const auto id = qel_wrenfold_types::type_erasure::type_id<T>();
        std::shared_ptr<void> stored = std::make_shared<T>(std::move(value));
        for (auto& [key, v] : m_values) {
            if (key == id) {
                v = std::move(stored);
                return;
            }
        }
        m_values.emplace_back(id, std::move(stored));
    }
    template <class T>
    const T* get() const noexcept {
        const auto id = qel_wrenfold_types::type_erasure::type_id<T>();
        for (const auto& [key, v] : m_values) {
            if (key == id) return static_cast<const T*>(v.get());
        }
        return nullptr;
    }
    std::size_t size() const noexcept { return m_values.size(); }
    bool empty() const noexcept { return m_values.empty(); }
    fmt::FmtResult render(fmt::Formatter& f) const { return f.write_str("Extensions"); }

private:
    std::vector<std::pair<qel_wrenfold_types::type_erasure::TypeId, std::shared_ptr<void>>> m_values;
};

/**
 * Extensions in two compartments: values meant for an older request type of the HTTP layer, and
 * values for the current one. Only the current one can be handed on; a request whose older
 * compartment holds more cannot be converted.
 */
struct Extensions {
    ExtensionMap extensions_02x;
    ExtensionMap extensions_1x;

    fmt::FmtResult render(fmt::Formatter& f) const {
        return f.debug_struct("Extensions")
            .field("extensions_02x", extensions_02x)
            .field("extensions_1x", extensions_1x)
            .finish();
    }
};

/** A URI as text and parsed; the two always describe the same URI. */
class Uri final {
public:
    /** "/" */
    Uri();
    /** From a parsed URI; the text is its rendering. */
    static Uri from_http(boost::urls::url parsed);
    /** Parses a URI reference (absolute, or a path); InvalidUri on failure. */
    static tl::expected<Uri, HttpError> parse(std::string_view text);

    const std::string& as_string() const noexcept { return m_as_string; }
    const boost::urls::url& parsed() const noexcept { return m_parsed; }
    /** The path and query text, "/" when the path is empty. */
    std::string path_and_query() const;

    /**
     * Applies a resolved endpoint: its scheme and authority replace the URI's, and its path is put
     * in front of the URI's path (a query in the endpoint is dropped with a warning). On failure the
     * URI is unchanged.
     */
    tl::expected<void, HttpError> set_endpoint(std::string_view endpoint);

    /** "Uri { as_string: "...", parsed: ... }" */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    explicit Uri(boost::urls::url parsed);
    std::string m_as_string;
    boost::urls::url m_parsed;
};

/** An HTTP status code in 100..=999. */
class StatusCode final {
public:
    /** InvalidStatusCode outside 100..=999. */
    static tl::expected<StatusCode, HttpError> try_from(std::uint16_t code);

    std::uint16_t as_u16() const noexcept { return m_code; }
    bool is_success() const noexcept { return m_code >= 200 && m_code <= 299; }
    bool is_client_error() const noexcept { return m_code >= 400 && m_code <= 499; }
    bool is_server_error() const noexcept { return m_code >= 500 && m_code <= 599; }
    friend bool operator==(const StatusCode&, const StatusCode&) = default;

    /** "StatusCode(200)" */
    fmt::FmtResult render(fmt::Formatter& f) const { return f.debug_tuple("StatusCode").field(m_code).finish(); }

private:
    explicit StatusCode(std::uint16_t code) : m_code(code) {}
    std::uint16_t m_code;
};

inline bool is_success_status(std::uint16_t code) noexcept { return code >= 200 && code <= 299; }
inline bool is_server_error_status(std::uint16_t code) noexcept { return code >= 500 && code <= 599; }

/** An HTTP request with an SdkBody (`HttpRequest`). */
class Request final {
public:
    /** GET "/" with `body`. */
    explicit Request(SdkBody body);

    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;

    const SdkBody& body() const noexcept { return m_body; }
    SdkBody& body_mut() noexcept { return m_body; }
    /** Moves the body out, leaving a taken one. */
    SdkBody take_body() { return m_body.take(); }
    void set_body(SdkBody body) { m_body = std::move(body); }

    const Uri& uri() const noexcept { return m_uri; }
    Uri& uri_mut() noexcept { return m_uri; }
    tl::expected<void, HttpError> set_uri(std::string_view text);

    std::string_view method() const noexcept { return m_method; }
    /** A standard method or an extension token; InvalidMethod otherwise. */
    tl::expected<void, HttpError> set_method(std::string_view method);

    const Headers& headers() const noexcept { return m_headers; }
    Headers& headers_mut() noexcept { return m_headers; }
    const Extensions& extensions() const noexcept { return m_extensions; }
    Extensions& extensions_mut() noexcept { return m_extensions; }

    /** A copy for a retry: none when the body cannot be rebuilt; extensions are never copied. */
    std::optional<Request> try_clone() const;

    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    SdkBody m_body;
    Uri m_uri;
    std::string m_method = "GET";
    Extensions m_extensions;
    Headers m_headers;
};

/** An HTTP response with an SdkBody (`HttpResponse`). */
class Response final {
public:
    Response(StatusCode status, SdkBody body) : m_status(status), m_body(std::move(body)) {}

    Response(Response&&) noexcept = default;
    Response& operator=(Response&&) noexcept = default;

    StatusCode status() const noexcept { return m_status; }
    const Headers& headers() const noexcept { return m_headers; }
    Headers& headers_mut() noexcept { return m_headers; }
    const SdkBody& body() const noexcept { return m_body; }
    SdkBody& body_mut() noexcept { return m_body; }
    SdkBody take_body() { return m_body.take(); }
    void set_body(SdkBody body) { m_body = std::move(body); }
    const Extensions& extensions() const noexcept { return m_extensions; }
    Extensions& extensions_mut() noexcept { return m_extensions; }

    /** "Response { status, headers, body, extensions }" */
    fmt::FmtResult render(fmt::Formatter& f) const;

private:
    StatusCode m_status;
    Headers m_headers;
    SdkBody m_body;
    Extensions m_extensions;
};

using HttpRequest = Request;
using HttpResponse = Response;

}  // namespace qel_wrenfold_runtime_api::http
