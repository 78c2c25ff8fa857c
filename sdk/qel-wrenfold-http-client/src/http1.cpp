/*
 * Writes an HTTP/1.1 request onto a connected stream and reads back the response head.
 * write_request gets the start line and fields from serialize_head and writes them. It then hands
 * the body to write_body, which polls it frame by frame and holds it to the stated Content-Length.
 * read_response_head feeds 4 KiB reads to a header-only parser until the head is done, and returns
 * any bytes past the head as leftover. Failures are Http1Error kinds: User for requests that
 * cannot be sent, Io for stream errors, and IncompleteMessage or Parse for cut or malformed
 * responses.
 */
#include "qel_wrenfold_http_client/http1.h"

#include <array>
#include <sstream>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "qel_wrenfold_runtime_api/http/collect.h"
#include "qel_wrenfold_types/fmt.h"
#include "failure.h"

namespace qel_wrenfold_http_client::http1 {

namespace beast_http = boost::beast::http;
namespace body = qel_wrenfold_types::body;
namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_runtime_api::http::LibraryRequest;

namespace {
// Largest response head accepted; both the parser's header limit and the unconsumed-bytes check in
// read_response_head use it.
constexpr std::size_t MAX_HEAD = 64 * 1024;
}

// Writes a prefix chosen by kind, then the detail; each write is checked so a formatter failure
// returns at once. IncompleteMessage appends ": detail" only when the detail is non-empty.
fmt::FmtResult Http1Error::display(fmt::Formatter& f) const {
    switch (m_kind) {
    case Kind::User:
        if (auto r = f.write_str("request cannot be sent: "); !r) return r;
        break;
    case Kind::Io:
        if (auto r = f.write_str("connection error: "); !r) return r;
        break;
    case Kind::IncompleteMessage:
        if (auto r = f.write_str("connection closed before message completed"); !r) return r;
        return m_detail.empty() ? fmt::FmtResult{} : f.write_str(": " + m_detail);
    case Kind::Parse:
        if (auto r = f.write_str("invalid HTTP response: "); !r) return r;
        break;
    }
    return f.write_str(m_detail);
}

// Any kind that is not User, Io or IncompleteMessage is named "Parse".
fmt::FmtResult Http1Error::render(fmt::Formatter& f) const {
    const char* kind = m_kind == Kind::User                ? "User"
                       : m_kind == Kind::Io                ? "Io"
                       : m_kind == Kind::IncompleteMessage ? "IncompleteMessage"
                                                           : "Parse";
    return f.debug_struct("Http1Error").field("kind", std::string_view(kind)).field("detail", m_detail).finish();
}

tl::expected<std::string, Http1Error> serialize_head(const LibraryRequest& request, bool absolute_form) {
    // A request is refused before anything is written if its URI has no host or its body length is
    // unknown; write_request relies on the second check.
    if (!request.uri.has_authority() || request.uri.encoded_host().empty()) {
        return tl::unexpected(Http1Error(Http1Error::Kind::User, "the request URI has no host"));
    }
    const std::optional<std::uint64_t> length = request.body.content_length();
    if (!length) {
        return tl::unexpected(
            Http1Error(Http1Error::Kind::User, "request bodies of unknown length are not supported yet"));
    }
    beast_http::request_header<> head = request.head;
    if (absolute_form) {
        boost::urls::url target(request.uri);
        target.remove_fragment();
        if (target.encoded_path().empty()) target.set_path("/");
        head.target(target.buffer());
    } else {
        boost::urls::url_view uri(request.uri);
        std::string target(uri.encoded_path());
        if (target.empty()) target = "/";
        if (uri.has_query()) target += "?" + std::string(uri.encoded_query());
        head.target(target);
    }
    head.version(11);
    // A Host field set by the caller is kept as it stands.
    if (head.find(beast_http::field::host) == head.end()) {
        head.set(beast_http::field::host, std::string(request.uri.encoded_host_and_port()));
    }
    // Content-Length is added for a non-empty body or for any method other than GET and HEAD. An
    // empty POST therefore states "Content-Length: 0", while an empty GET states nothing. A length
    // the caller already set is left alone.
    if (*length > 0 || (head.method() != beast_http::verb::get && head.method() != beast_http::verb::head)) {
        if (head.find(beast_http::field::content_length) == head.end()) {
            head.set(beast_http::field::content_length, std::to_string(*length));
        }
    }
    // Beast writes the start line and fields of a header-only message as they stand.
    beast_http::request<beast_http::empty_body> message(std::move(head));
    std::ostringstream out;
    out << message.base();
    return out.str();
}

namespace {

// Sends the body frame by frame as polling yields it, `length` bytes in all. Polling (rather than
// copying the in-memory contents) lets a body wrapper see its frames taken up and its end: the
// upload throughput recorder learns this way that the body went out whole. Trailers have no place
// after a body of stated length and are dropped.
qel_wrenfold_async::Task<tl::expected<void, Http1Error>> write_body(connect::Stream& stream, body::SdkBody& body,
                                                                    std::uint64_t length) {
    // Nothing to send (an empty or a taken body): not polled.
    if (body.is_end_stream()) co_return tl::expected<void, Http1Error>{};
    std::uint64_t sent = 0;
    while (true) {
        std::optional<body::Poll<body::Frame>> polled;
        // poll_until_ready re-runs the closure on each wake until it returns true; the ready
        // result is kept in polled.
        auto polling = qel_wrenfold_runtime_api::http::poll_until_ready([&](body::Context& cx) {
            body::Poll<body::Frame> p = body.poll_frame(cx);
            if (body::is_pending(p)) return false;
            polled.emplace(std::move(p));
            return true;
        });
        co_await std::move(polling);
        if (const auto* failed = std::get_if<qel_wrenfold_types::error::BoxError>(&*polled)) {
            co_return tl::unexpected(
                Http1Error(Http1Error::Kind::User,
                           "the request body failed: " + qel_wrenfold_types::error::display_string(failed->get())));
        }
        if (body::is_end(*polled)) break;
        const body::Frame& frame = std::get<body::Frame>(*polled);
        // Non-data frames such as trailers are skipped.
        if (!frame.is_data()) continue;
        const auto& data = frame.data_ref();
        // The check comes before adding to sent, and compares with length - sent, so sent never
        // passes length and cannot overflow. For example, with length 10 and sent 8, a 3-byte
        // chunk fails because 3 > 2.
        if (data.size() > length - sent) {
            co_return tl::unexpected(
                Http1Error(Http1Error::Kind::User, "the request body is longer than its stated length"));
        }
        sent += data.size();
        // Empty data frames add nothing and are not written.
        if (data.size() == 0) continue;
        std::span<const std::uint8_t> bytes(data.data(), data.size());
        auto written = co_await stream.write_all(bytes);
        if (!written)
            co_return tl::unexpected(Http1Error(Http1Error::Kind::Io, written.error().message(), written.error()));
    }
    // A body that ends early fails, for example at 7 of 10 stated bytes.
    if (sent != length) {
        co_return tl::unexpected(Http1Error(Http1Error::Kind::User, "the request body ended before its stated length"));
    }
    co_return tl::expected<void, Http1Error>{};
}

}  // namespace

qel_wrenfold_async::Task<tl::expected<void, Http1Error>> write_request(connect::Stream& stream, LibraryRequest& request,
                                                                       bool is_proxied) {
    // A plain proxy reads the destination from the request line; a tunnel's far end is the
    // destination itself, and the connector marks tunnels proxied too: only plain http is absolute.
    const bool absolute_form = is_proxied && request.uri.scheme_id() == boost::urls::scheme::http;
    auto head = serialize_head(request, absolute_form);
    if (!head) co_return tl::unexpected(std::move(head.error()));
    std::span<const std::uint8_t> head_bytes(reinterpret_cast<const std::uint8_t*>(head->data()), head->size());
    auto written = co_await stream.write_all(head_bytes);
    if (!written)
        co_return tl::unexpected(Http1Error(Http1Error::Kind::Io, written.error().message(), written.error()));
    const std::uint64_t length = *request.body.content_length();  // serialize_head refused an unknown one
    auto sending = write_body(stream, request.body, length);
    co_return co_await std::move(sending);
}

qel_wrenfold_async::Task<tl::expected<ResponseHead, Http1Error>> read_response_head(connect::Stream& stream) {
    beast_http::response_parser<beast_http::empty_body> parser;
    parser.header_limit(MAX_HEAD);
    // Non-eager parsing stops at the end of the head and leaves body bytes unconsumed.
    parser.eager(false);
    std::vector<std::uint8_t> pending;
    std::array<std::uint8_t, 4096> buf;
    bool received = false;
    while (true) {
        std::span<std::uint8_t> room(buf.data(), buf.size());
        auto n = co_await stream.read_some(room);
        // A zero-byte read is end of stream and gives IncompleteMessage; a read error gives Io
        // with its code.
        if (!n || *n == 0) {
            Http1Error error = n ? Http1Error(Http1Error::Kind::IncompleteMessage, {})
                                 : Http1Error(Http1Error::Kind::Io, n.error().message(), n.error());
            // The error is marked as ending before any response only if no byte arrived and the
            // stream closed or failed with a connection-ending error.
            if (!received && (n || failure::ends_connection(n.error()))) error.set_ended_before_response();
            co_return tl::unexpected(std::move(error));
        }
        received = true;
        // pending holds the bytes the parser has not yet consumed, with the new read appended.
        pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        boost::beast::error_code ec;
        const auto used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        if (ec == beast_http::error::need_more) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
            // need_more with over MAX_HEAD unconsumed bytes means the head cannot fit, so reading
            // stops.
            if (pending.size() > MAX_HEAD)
                co_return tl::unexpected(Http1Error(Http1Error::Kind::Parse, "head too long"));
            continue;
        }
        if (ec) co_return tl::unexpected(Http1Error(Http1Error::Kind::Parse, ec.message()));
        // The parser took part of the head without finishing it; consumed bytes are dropped and
        // reading goes on.
        if (!parser.is_header_done()) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
            continue;
        }
        ResponseHead out;
        out.head = parser.get().base();
        // Bytes past the head are the start of the body. For example, if pending holds 300 bytes
        // and the head used 250, the last 50 go out as leftover.
        out.leftover.assign(pending.begin() + static_cast<std::ptrdiff_t>(used), pending.end());
        co_return out;
    }
}

}  // namespace qel_wrenfold_http_client::http1
