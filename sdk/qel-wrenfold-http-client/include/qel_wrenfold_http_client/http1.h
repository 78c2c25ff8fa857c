#pragma once

// HTTP/1.1 on one connection: writing a request and reading the response head. The request target
// is the full URI on a connection to a plain proxy, and the path and query otherwise (also inside a
// CONNECT tunnel, where the destination itself reads it).

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <tl/expected.hpp>

#include "qel_wrenfold_async/task.h"
#include "qel_wrenfold_http_client/connect.h"
#include "qel_wrenfold_runtime_api/http/beast.h"
#include "qel_wrenfold_types/error.h"

namespace qel_wrenfold_http_client::http1 {

/** A failure of the HTTP/1.1 exchange. */
class Http1Error final : public qel_wrenfold_types::error::Error {
public:
    enum class Kind {
        /** The request cannot be sent as it is. */
        User,
        /** Reading or writing the connection failed. */
        Io,
        /** The connection closed before the whole message arrived. */
        IncompleteMessage,
        /** The response is no valid HTTP/1.1. */
        Parse,
    };
    Http1Error(Kind kind, std::string detail, std::error_code io = {})
        : m_kind(kind), m_detail(std::move(detail)), m_io(io) {}
    Kind kind() const noexcept { return m_kind; }
    std::error_code io() const noexcept { return m_io; }
    /** Whether the connection ended (closed, reset or cut) before a single byte of the response came. */
    bool ended_before_response() const noexcept { return m_before_response; }
    void set_ended_before_response() noexcept { m_before_response = true; }
    qel_wrenfold_types::fmt::FmtResult display(qel_wrenfold_types::fmt::Formatter& f) const override;
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override;

private:
    Kind m_kind;
    std::string m_detail;
    std::error_code m_io;
    bool m_before_response = false;
};

/**
 * The bytes of the request's head: the target in absolute form when `absolute_form`, and the body's
 * length as Content-Length unless the request states one. A body of unknown length is refused.
 */
tl::expected<std::string, Http1Error> serialize_head(const qel_wrenfold_runtime_api::http::LibraryRequest& request,
                                                     bool absolute_form);

/**
 * Writes the request: the head, then the body as polling it yields its frames (which takes the
 * body). A body that fails, or yields more or fewer bytes than its stated length, fails the write.
 */
qel_wrenfold_async::Task<tl::expected<void, Http1Error>> write_request(
    connect::Stream& stream, qel_wrenfold_runtime_api::http::LibraryRequest& request, bool is_proxied);

/** A response head and the bytes read past it (the start of the body). */
struct ResponseHead {
    boost::beast::http::response_header<> head;
    std::vector<std::uint8_t> leftover;
};

/**
 * Reads until the response head is complete; heads over 64 KiB are refused. A connection that ends
 * before the first byte of the response gives an error that says so (ended_before_response).
 */
qel_wrenfold_async::Task<tl::expected<ResponseHead, Http1Error>> read_response_head(connect::Stream& stream);

}  // namespace qel_wrenfold_http_client::http1
