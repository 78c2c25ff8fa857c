#include "qel_wrenfold_http_client/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>

#include "qel_wrenfold_async/sync/semaphore.h"
#include "qel_wrenfold_types/fmt.h"
#include "qel_wrenfold_types/tracing.h"
#include "ascii.h"
#include "failure.h"

namespace qel_wrenfold_http_client::http2 {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace fmt = qel_wrenfold_types::fmt;
using qel_wrenfold_async::Task;
using qel_wrenfold_async::sync::Semaphore;
using qel_wrenfold_runtime_api::http::LibraryRequest;
using qel_wrenfold_runtime_api::http::LibraryResponse;
using qel_wrenfold_types::body::ChunkBody;
using qel_wrenfold_types::body::Context;
using qel_wrenfold_types::body::End;
using qel_wrenfold_types::body::Frame;
using qel_wrenfold_types::body::Pending;
using qel_wrenfold_types::body::Poll;
using qel_wrenfold_types::body::SdkBody;
using qel_wrenfold_types::body::SizeHint;
using qel_wrenfold_types::body::Waker;
using qel_wrenfold_types::bytes::Bytes;
using qel_wrenfold_types::bytes::BytesMut;

namespace {

constexpr const char* TARGET = "qel_wrenfold_http_client::client::http2";
constexpr std::size_t READ_SIZE = 16 * 1024;
// DATA payloads at least this long share the storage of the read they came in; shorter ones are
// copied, so that a read's storage is kept only by pieces of at least a quarter of it.
constexpr std::size_t SHARED_PAYLOAD = READ_SIZE / 4;
// What the writer gathers from the session before one write.
constexpr std::size_t WRITE_BATCH = 64 * 1024;

bool valid_name(std::string_view name) {
    return nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()) != 0;
}

bool valid_value(std::string_view value) {
    return nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()) != 0;
}

Http2Error user_error(std::string detail) { return Http2Error(Http2Error::Kind::User, std::move(detail)); }

struct SessionDelete {
    void operator()(nghttp2_session* session) const noexcept { nghttp2_session_del(session); }
};
struct CallbacksDelete {
    void operator()(nghttp2_session_callbacks* callbacks) const noexcept { nghttp2_session_callbacks_del(callbacks); }
};
struct OptionDelete {
    void operator()(nghttp2_option* option) const noexcept { nghttp2_option_del(option); }
};

// A response status: exactly three digits.
std::optional<unsigned> parse_status(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.size() != 3 || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A content-length value: decimal digits only.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

fmt::FmtResult Http2Error::display(fmt::Formatter& f) const {
    std::string text;
    switch (m_kind) {
    case Kind::User: text = "request cannot be sent: " + m_detail; break;
    case Kind::Canceled: text = "operation was canceled"; break;
    case Kind::ConnectionClosed: text = "connection closed"; break;
    case Kind::Io: text = "connection error: " + m_detail; break;
    case Kind::IncompleteMessage: text = "connection closed before message completed"; break;
    case Kind::GoAway:
        text = std::string("http2 error: connection error received: ") + nghttp2_http2_strerror(m_error_code);
        break;
    case Kind::Reset:
        text = std::string("http2 error: stream error received: ") + nghttp2_http2_strerror(m_error_code);
        break;
    case Kind::Protocol: text = "http2 error: " + m_detail; break;
    }
    return f.write_str(text);
}

fmt::FmtResult Http2Error::render(fmt::Formatter& f) const {
    static constexpr const char* NAMES[] = {"User",   "Canceled", "ConnectionClosed", "Io", "IncompleteMessage",
                                            "GoAway", "Reset",    "Protocol"};
    return f.debug_struct("Http2Error")
        .field("kind", std::string_view(NAMES[static_cast<int>(m_kind)]))
        .field("detail", m_detail)
        .field("error_code", m_error_code)
        .finish();
}

tl::expected<HeaderBlock, Http2Error> request_headers(const LibraryRequest& request) {
    const boost::urls::url_view uri(request.uri);
    if (!uri.has_authority() || uri.encoded_host().empty()) {
        return tl::unexpected(user_error("the request URI has no host"));
    }
    const auto& head = request.head;
    HeaderBlock block;
    const std::string method(head.method_string());
    std::string authority(uri.encoded_host_and_port());
    if (auto host = head.find(beast_http::field::host); host != head.end()) authority = std::string(host->value());
    std::string path;
    if (method == "OPTIONS" && head.target() == "*") {
        path = "*";
    } else {
        path = std::string(uri.encoded_path());
        if (path.empty()) path = "/";
        if (uri.has_query()) path += "?" + std::string(uri.encoded_query());
    }
    block.fields.emplace_back(":method", method);
    block.fields.emplace_back(":scheme", ascii::lower(uri.scheme()));
    block.fields.emplace_back(":authority", authority);
    block.fields.emplace_back(":path", path);
    for (const auto& field : head) {
        std::string name = ascii::lower(field.name_string());
        const std::string_view value = field.value();
        // Connection-specific fields mean nothing on an HTTP/2 stream and make the peer refuse it
        // (RFC 9113 section 8.2.2); "te" may only say "trailers".
        if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
            name == "upgrade" || name == "host") {
            continue;
        }
        if (name == "te" && ascii::lower(ascii::trim_ows(value)) != "trailers") continue;
        block.fields.emplace_back(std::move(name), std::string(value));
    }
    const std::optional<std::uint64_t> length = request.body.content_length();
    if (!length) return tl::unexpected(user_error("request bodies of unknown length are not supported yet"));
    const bool states_length = *length > 0 || (method != "GET" && method != "HEAD");
    if (states_length && head.find(beast_http::field::content_length) == head.end()) {
        block.fields.emplace_back("content-length", std::to_string(*length));
    }
    for (const auto& [name, value] : block.fields) {
        if (name.empty() || method.empty()) return tl::unexpected(user_error("empty header name"));
        if (name.front() != ':' && !valid_name(name)) return tl::unexpected(user_error("invalid header name " + name));
        if (!valid_value(value)) return tl::unexpected(user_error("invalid value of header " + name));
    }
    if (authority.empty()) return tl::unexpected(user_error("the request has no authority"));
    return block;
}

namespace {

// One request's stream. Guarded by its session's mutex.
struct StreamState {
    std::int32_t id = -1;
    // The head being collected, then the final head.
    unsigned status = 0;
    beast_http::fields collecting;
    std::optional<beast_http::response_header<>> head;
    std::optional<std::uint64_t> content_length;  // as the head states it
    std::uint64_t handed_out = 0;                 // body bytes given to the consumer
    // Response data received but not yet handed to the consumer; acknowledged when handed out.
    std::deque<Bytes> data;
    std::optional<beast_http::fields> trailers;
    bool trailers_taken = false;
    bool remote_end = false;     // the server ended its side of the stream
    bool closed = false;         // the stream is gone from the session
    bool abandoned = false;      // nobody reads the response any more
    bool reset_by_peer = false;  // the server sent RST_STREAM for it
    std::optional<Http2Error> failure;
    Waker waker;
    // Signalled once the final head arrived or the stream failed.
    std::shared_ptr<Semaphore> head_ready = std::make_shared<Semaphore>(0);
    // The request body, polled as the session asks for DATA; none when there is nothing to send.
    // The frame being sent and how much of it went out.
    std::optional<SdkBody> body;
    Bytes sending;
    std::size_t sending_done = 0;

    bool complete() const { return head.has_value() && remote_end; }
};

}  // namespace

// The connection's protocol state and its reader and writer. Kept alive by those two coroutines,
// by the connection object and by the response bodies that read from it.
class Session final : public std::enable_shared_from_this<Session> {
public:
    Session(qel_wrenfold_async::Executor strand, std::unique_ptr<connect::Stream> stream, Http2Connection::Clock clock)
        : m_strand(std::move(strand)),
          m_stream(std::move(stream)),
          m_clock(std::move(clock)),
          m_idle_since(m_clock()) {}

    bool init(const Http2Settings& settings) {
        nghttp2_session_callbacks* raw_callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return false;
        const std::unique_ptr<nghttp2_session_callbacks, CallbacksDelete> callbacks(raw_callbacks);
        nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, on_stream_close);
        nghttp2_option* raw_option = nullptr;
        if (nghttp2_option_new(&raw_option) != 0) return false;
        const std::unique_ptr<nghttp2_option, OptionDelete> option(raw_option);
        // Received bytes are acknowledged only once the consumer took them: back-pressure.
        nghttp2_option_set_no_auto_window_update(raw_option, 1);
        nghttp2_session* session = nullptr;
        if (nghttp2_session_client_new2(&session, raw_callbacks, this, raw_option) != 0) return false;
        m_session.reset(session);
        m_h2 = session;
        const nghttp2_settings_entry entries[] = {
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initial_stream_window},
        };
        if (nghttp2_submit_settings(m_h2, NGHTTP2_FLAG_NONE, entries, std::size(entries)) != 0) return false;
        return nghttp2_session_set_local_window_size(m_h2, NGHTTP2_FLAG_NONE, 0,
                                                     static_cast<std::int32_t>(settings.connection_window)) == 0;
    }

    void run(std::optional<qel_wrenfold_async::Duration> idle_timeout) {
        auto self = shared_from_this();
        m_loops = 2;
        asio::co_spawn(m_strand, read_loop(self), asio::bind_cancellation_slot(m_stop_reader.slot(), asio::detached));
        asio::co_spawn(m_strand, write_loop(self), asio::bind_cancellation_slot(m_stop_writer.slot(), asio::detached));
        if (idle_timeout) {
            asio::co_spawn(m_strand, idle_watch(self, *idle_timeout),
                           asio::bind_cancellation_slot(m_stop_idle_watch.slot(), asio::detached));
        }
    }

    // Takes the request's body, which the session polls as it sends.
    tl::expected<std::shared_ptr<StreamState>, Http2Error> open(LibraryRequest& request) {
        auto block = request_headers(request);
        if (!block) return tl::unexpected(std::move(block.error()));
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : block->fields) {
            nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                                     NGHTTP2_NV_FLAG_NONE});
        }
        auto stream = std::make_shared<StreamState>();
        // Nothing to send (an empty or a taken body): not polled.
        if (!request.body.is_end_stream()) stream->body.emplace(request.body.take());
        nghttp2_data_provider provider{};
        provider.source.ptr = stream.get();
        provider.read_callback = read_request_body;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return tl::unexpected(Http2Error(Http2Error::Kind::ConnectionClosed, {}));
            if (m_goaway) return tl::unexpected(Http2Error(Http2Error::Kind::GoAway, {}, m_goaway_code));
            const std::int32_t id = nghttp2_submit_request(m_h2, nullptr, nva.data(), nva.size(),
                                                           stream->body ? &provider : nullptr, stream.get());
            if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
                return tl::unexpected(Http2Error(Http2Error::Kind::ConnectionClosed, nghttp2_strerror(id)));
            }
            if (id < 0) return tl::unexpected(user_error(nghttp2_strerror(id)));
            stream->id = id;
            m_streams.emplace(id, stream);
        }
        wake_writer();
        return stream;
    }

    // The final head as a response, the stream's failure, or none while neither is there yet.
    std::optional<tl::expected<LibraryResponse, BoxError>> take_head(const std::shared_ptr<StreamState>& stream);

    // The consumer gave up the stream: reset it if it is still open and give its unread bytes back.
    void abandon(StreamState& stream) {
        {
            std::lock_guard lock(m_mutex);
            if (stream.abandoned) return;
            stream.abandoned = true;
            release_buffered_locked(stream);
            if (!stream.closed && !m_closed) {
                nghttp2_submit_rst_stream(m_h2, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
            }
        }
        wake_writer();
    }

    Poll<Bytes> poll_data(StreamState& stream, Context& cx) {
        Bytes chunk;
        bool to_send = false;
        {
            std::lock_guard lock(m_mutex);
            if (stream.data.empty()) {
                if (stream.failure) return BoxError(*stream.failure);
                if (stream.remote_end) return End{};
                stream.waker = cx.waker();
                return Pending{};
            }
            chunk = std::move(stream.data.front());
            stream.data.pop_front();
            stream.handed_out += chunk.size();
            // Handing the bytes on frees their room in the flow-control windows.
            if (stream.closed) {
                nghttp2_session_consume_connection(m_h2, chunk.size());
            } else {
                nghttp2_session_consume(m_h2, stream.id, chunk.size());
            }
            // A window update is sent once enough was taken; until then the writer has nothing to do.
            to_send = nghttp2_session_want_write(m_h2) != 0;
        }
        if (to_send) wake_writer();
        return chunk;
    }

    Poll<qel_wrenfold_types::http::Headers> poll_trailers(StreamState& stream, Context& cx) {
        std::lock_guard lock(m_mutex);
        if (stream.failure) return BoxError(*stream.failure);
        if (!stream.remote_end) {
            stream.waker = cx.waker();
            return Pending{};
        }
        if (!stream.trailers || stream.trailers_taken) return End{};
        stream.trailers_taken = true;
        auto headers = qel_wrenfold_runtime_api::http::from_http_map(*stream.trailers);
        if (!headers) return BoxError(std::move(headers.error()));
        return std::move(*headers);
    }

    SizeHint size_hint(const StreamState& stream) const {
        std::lock_guard lock(m_mutex);
        if (stream.remote_end && stream.data.empty()) return SizeHint::exact(0);
        if (stream.content_length && *stream.content_length >= stream.handed_out) {
            return SizeHint::exact(*stream.content_length - stream.handed_out);
        }
        return SizeHint{};
    }

    bool is_end_stream(const StreamState& stream) const {
        std::lock_guard lock(m_mutex);
        return stream.remote_end && stream.data.empty() && (!stream.trailers || stream.trailers_taken);
    }

    bool accepts_streams() const {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_goaway || m_retired || m_poisoned->load()) return false;
        if (nghttp2_session_check_request_allowed(m_h2) == 0) return false;
        return m_streams.size() < nghttp2_session_get_remote_settings(m_h2, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    }

    bool is_closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    std::size_t active_streams() const {
        std::lock_guard lock(m_mutex);
        return m_streams.size();
    }

    std::optional<std::chrono::steady_clock::time_point> idle_since() const {
        std::lock_guard lock(m_mutex);
        if (!m_streams.empty()) return std::nullopt;
        return m_idle_since;
    }

    const std::shared_ptr<std::atomic<bool>>& poisoned() const noexcept { return m_poisoned; }

    void retire() {
        bool close_now = false;
        {
            std::lock_guard lock(m_mutex);
            m_retired = true;
            close_now = m_streams.empty() && !m_closed;
        }
        if (close_now) close(Http2Error(Http2Error::Kind::Canceled, {}));
    }

    void wake_writer() { m_write_signal.add_permits(1); }

private:
    static Session& of(void* user_data) { return *static_cast<Session*>(user_data); }

    // A DATA payload of the read being processed: a piece of that read's storage, or, for a small
    // piece (which would hold the whole read's memory for a few bytes), a copy of its own.
    Bytes payload_locked(const std::uint8_t* data, std::size_t len) const {
        const std::uint8_t* start = m_received.data();
        if (len >= SHARED_PAYLOAD && data >= start && data + len <= start + m_received.size()) {
            return m_received.slice(static_cast<std::size_t>(data - start),
                                    static_cast<std::size_t>(data - start) + len);
        }
        return Bytes::copy_from(std::span<const std::uint8_t>(data, len));
    }

    StreamState* find_locked(std::int32_t id) {
        const auto it = m_streams.find(id);
        return it == m_streams.end() ? nullptr : it->second.get();
    }

    void wake_locked(StreamState& stream) {
        m_wakes.push_back(std::exchange(stream.waker, Waker{}));
        stream.head_ready->add_permits(1);
    }

    // Unread bytes of a stream nobody reads any more go back to the connection window at once.
    void release_buffered_locked(StreamState& stream) {
        std::size_t unread = 0;
        for (const auto& chunk : stream.data) unread += chunk.size();
        stream.data.clear();
        if (unread > 0 && m_h2 != nullptr) nghttp2_session_consume_connection(m_h2, unread);
    }

    void run_wakes() {
        std::vector<Waker> wakes;
        {
            std::lock_guard lock(m_mutex);
            wakes.swap(m_wakes);
        }
        for (const auto& waker : wakes) waker.wake();
    }

    // Ends every stream still waiting for its response with `error` and marks the session closed.
    void fail_all_locked(const Http2Error& error) {
        m_closed = true;
        for (auto& [id, stream] : m_streams) {
            stream->closed = true;
            if (!stream->failure && !stream->complete()) stream->failure = error;
            wake_locked(*stream);
        }
        m_streams.clear();
    }

    void close(const Http2Error& error) {
        {
            std::lock_guard lock(m_mutex);
            fail_all_locked(error);
        }
        run_wakes();
        wake_writer();
        // The reader waits on the stream; cancelling it from its strand ends that wait.
        asio::post(m_strand, [self = shared_from_this()] {
            self->m_stop_reader.emit(asio::cancellation_type::terminal);
            self->m_stop_writer.emit(asio::cancellation_type::terminal);
            self->m_stop_idle_watch.emit(asio::cancellation_type::terminal);
        });
    }

    // Nothing more to do: the session has ended (GOAWAY both ways), or the connection was retired
    // and its last stream is done.
    bool finished_locked() const {
        if (m_retired && m_streams.empty()) return true;
        return nghttp2_session_want_read(m_h2) == 0 && nghttp2_session_want_write(m_h2) == 0;
    }

    // Why the session ended without a failure of its own: the peer's GOAWAY, or the stream ended.
    Http2Error ending_locked() const {
        if (m_goaway) return Http2Error(Http2Error::Kind::GoAway, {}, m_goaway_code);
        return Http2Error(Http2Error::Kind::IncompleteMessage, {});
    }

    // Closes the socket once the reader and the writer have both ended; they run on the strand, and
    // so do these guards' destructors.
    struct LoopExit {
        Session& session;
        ~LoopExit() {
            if (--session.m_loops == 0) session.m_stream.reset();
        }
    };

    // The reader and the writer end only through close(): a cancellation is close() ending their
    // wait; any other exception is a fault, logged, that fails the connection.
    static std::optional<Http2Error> loop_failure(const char* what) {
        const auto error = std::current_exception();
        if (failure::is_cancellation(error)) return std::nullopt;
        const auto code = failure::classify_exception(TARGET, what, error);
        return Http2Error(Http2Error::Kind::Io, code.message(), 0, code);
    }

    // What the library's refusal to go on means: the callback's own failure when one refused.
    std::optional<Http2Error> library_failure_locked(std::int64_t rc) const {
        if (m_callback_failure) return m_callback_failure;
        return Http2Error(Http2Error::Kind::Protocol, nghttp2_strerror(static_cast<int>(rc)));
    }

    static Task<void> read_loop(std::shared_ptr<Session> self) {
        LoopExit exit{*self};
        std::optional<Http2Error> failure;
        try {
            failure = co_await read_frames(*self);
        } catch (...) {
            failure = loop_failure("HTTP/2 reader");
        }
        {
            std::lock_guard lock(self->m_mutex);
            if (!failure) failure = self->ending_locked();
        }
        self->close(*failure);
    }

    // Feeds the session until the connection ends; the failure that ended it, none when it just ended.
    static Task<std::optional<Http2Error>> read_frames(Session& self) {
        while (true) {
            // Each read has storage of its own, which the DATA payloads in it share.
            BytesMut read;
            std::span<std::uint8_t> room = read.spare(READ_SIZE);
            auto n = co_await self.m_stream->read_some(room);
            // A connection cut without TLS's closing alert still just ended: what was not complete
            // by then is an incomplete message, not an I/O failure.
            if (!n && !failure::is_cut(n.error()))
                co_return Http2Error(Http2Error::Kind::Io, n.error().message(), 0, n.error());
            if (!n || *n == 0) co_return std::nullopt;
            std::optional<Http2Error> failure;
            bool done = false;
            bool to_send = false;
            {
                std::lock_guard lock(self.m_mutex);
                if (self.m_closed) co_return std::nullopt;
                read.commit(*n);
                self.m_received = std::move(read).freeze();
                const auto rc = nghttp2_session_mem_recv(self.m_h2, self.m_received.data(), *n);
                self.m_received = Bytes();
                if (rc < 0) failure = self.library_failure_locked(rc);
                done = failure || self.finished_locked();
                // Most reads (response data) call for no answer: the writer is woken only for one.
                to_send = nghttp2_session_want_write(self.m_h2) != 0;
            }
            self.run_wakes();
            if (to_send) self.wake_writer();
            if (done) co_return failure;
        }
    }

    static Task<void> write_loop(std::shared_ptr<Session> self) {
        LoopExit exit{*self};
        std::optional<Http2Error> ending;
        try {
            ending = co_await write_frames(*self);
        } catch (...) {
            ending = loop_failure("HTTP/2 writer");
        }
        if (ending) self->close(*ending);
    }

    // Sends what the session produces until the connection is closed; the failure or ending to
    // close it with, none when it was closed already.
    static Task<std::optional<Http2Error>> write_frames(Session& self) {
        std::vector<std::uint8_t> out;
        while (true) {
            bool closed = false;
            bool finished = false;
            std::optional<Http2Error> broken;
            out.clear();
            {
                std::lock_guard lock(self.m_mutex);
                closed = self.m_closed;
                while (!closed && out.size() < WRITE_BATCH) {
                    const std::uint8_t* data = nullptr;
                    const auto n = nghttp2_session_mem_send(self.m_h2, &data);
                    if (n < 0) {
                        broken = self.library_failure_locked(n);
                        break;
                    }
                    if (n == 0) break;
                    out.insert(out.end(), data, data + n);
                }
                finished = !closed && self.finished_locked();
            }
            self.run_wakes();
            if (broken) co_return broken;
            if (!out.empty()) {
                std::span<const std::uint8_t> bytes(out.data(), out.size());
                auto written = co_await self.m_stream->write_all(bytes);
                if (!written) co_return Http2Error(Http2Error::Kind::Io, written.error().message(), 0, written.error());
                continue;
            }
            if (closed) co_return std::nullopt;
            if (finished) {
                std::lock_guard lock(self.m_mutex);
                co_return self.ending_locked();
            }
            auto acquiring = self.m_write_signal.acquire(1);
            auto permit = co_await std::move(acquiring);
            permit.forget();
            // One pass serves every signal given so far.
            while (auto more = self.m_write_signal.try_acquire(1)) more->forget();
        }
    }

    // Closes the connection once it has had no stream for `timeout`: checked when the time since the
    // last stream ended would be up, and again a whole time-out later while streams are open.
    static Task<void> idle_watch(std::shared_ptr<Session> self, qel_wrenfold_async::Duration timeout) {
        asio::steady_timer timer(self->m_strand);
        while (true) {
            qel_wrenfold_async::Duration wait = timeout;
            {
                std::lock_guard lock(self->m_mutex);
                if (self->m_closed) co_return;
                if (self->m_streams.empty()) {
                    const auto idle = self->m_clock() - self->m_idle_since;
                    if (idle >= timeout) break;
                    wait = timeout - std::chrono::duration_cast<qel_wrenfold_async::Duration>(idle);
                }
            }
            timer.expires_after(wait);
            auto token = asio::as_tuple(asio::use_awaitable);
            auto [ec] = co_await timer.async_wait(token);
            if (ec) co_return;  // closed meanwhile
        }
        QEL_DEBUG(TARGET, "closing idle HTTP/2 connection");
        self->close(Http2Error(Http2Error::Kind::Canceled, {}));
    }

    // Runs the work of one nghttp2 callback. No exception may cross the library: one that escapes
    // `work` is logged and fails the connection, and the library stops with a callback failure.
    template <class Work>
    static auto guarded(void* user_data, const char* what, Work&& work) noexcept -> decltype(work(of(user_data))) {
        auto& self = of(user_data);
        try {
            return work(self);
        } catch (...) {
            const auto code = failure::classify_exception(TARGET, what, std::current_exception());
            try {
                if (!self.m_callback_failure)
                    self.m_callback_failure = Http2Error(Http2Error::Kind::Io, code.message(), 0, code);
            } catch (...) {
                // No room for the record: the library's own error text stands in.
            }
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    // The server's response on `stream` is malformed: the stream fails with `detail` and is reset.
    void refuse_response_locked(StreamState& stream, std::string detail) {
        if (!stream.failure) stream.failure = Http2Error(Http2Error::Kind::Protocol, std::move(detail));
        nghttp2_submit_rst_stream(m_h2, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_PROTOCOL_ERROR);
        wake_locked(stream);
    }

    // Feeds DATA from the request body, polling it for its next frame once the last one went out.
    // Polling (rather than copying the in-memory contents) lets a body wrapper see its frames taken
    // up and its end: the upload throughput recorder learns this way that the body went out whole.
    // A pending body defers the stream until its waker resumes it; trailers are dropped.
    static ssize_t read_request_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                     std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
        return guarded(user_data, "HTTP/2 request body", [&](Session& self) -> ssize_t {
            auto& stream = *static_cast<StreamState*>(source->ptr);
            const std::weak_ptr<Session> weak = self.weak_from_this();
            while (stream.sending_done == stream.sending.size()) {
                // The waker only posts, so a body that wakes inline runs nothing under the lock.
                Context cx(Waker([weak, stream_id] {
                    if (auto session = weak.lock()) session->resume_body(stream_id);
                }));
                Poll<Frame> polled = stream.body->poll_frame(cx);
                if (qel_wrenfold_types::body::is_pending(polled)) return NGHTTP2_ERR_DEFERRED;
                if (const auto* failed = std::get_if<BoxError>(&polled)) {
                    if (!stream.failure) {
                        stream.failure = user_error("the request body failed: " +
                                                    qel_wrenfold_types::error::display_string(failed->get()));
                    }
                    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                }
                if (qel_wrenfold_types::body::is_end(polled)) {
                    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
                    return 0;
                }
                const Frame& frame = std::get<Frame>(polled);
                if (!frame.is_data()) continue;
                stream.sending = frame.data_ref();
                stream.sending_done = 0;
            }
            const std::size_t n = std::min(length, stream.sending.size() - stream.sending_done);
            std::memcpy(buf, stream.sending.data() + stream.sending_done, n);
            stream.sending_done += n;
            return static_cast<ssize_t>(n);
        });
    }

    // A deferred request body has something to send again.
    void resume_body(std::int32_t stream_id) {
        asio::post(m_strand, [self = shared_from_this(), stream_id] {
            {
                std::lock_guard lock(self->m_mutex);
                if (self->m_closed || self->find_locked(stream_id) == nullptr) return;
                nghttp2_session_resume_data(self->m_h2, stream_id);
            }
            self->wake_writer();
        });
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        return guarded(user_data, "HTTP/2 header", [&](Session& self) -> int {
            if (frame->hd.type != NGHTTP2_HEADERS) return 0;
            auto* stream = self.find_locked(frame->hd.stream_id);
            if (stream == nullptr) return 0;
            const std::string_view n(reinterpret_cast<const char*>(name), namelen);
            const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
            if (!stream->head) {
                if (n == ":status") {
                    // Checked here too: whatever the library lets through must not break the head.
                    const auto status = parse_status(v);
                    if (!status) {
                        self.refuse_response_locked(*stream, "invalid response status");
                        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
                    }
                    stream->status = *status;
                } else if (!n.starts_with(':')) {
                    stream->collecting.insert(n, v);
                }
            } else if (!n.starts_with(':')) {
                if (!stream->trailers) stream->trailers.emplace();
                stream->trailers->insert(n, v);
            }
            return 0;
        });
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        return guarded(user_data, "HTTP/2 frame", [&](Session& self) -> int {
            if (frame->hd.type == NGHTTP2_GOAWAY) {
                self.m_goaway = true;
                self.m_goaway_code = frame->goaway.error_code;
                self.m_goaway_last_stream = frame->goaway.last_stream_id;
                QEL_DEBUG(
                    TARGET, "GOAWAY received",
                    qel_wrenfold_types::tracing::text("reason", nghttp2_http2_strerror(frame->goaway.error_code)));
                return 0;
            }
            if (frame->hd.type == NGHTTP2_RST_STREAM) {
                if (auto* stream = self.find_locked(frame->hd.stream_id)) stream->reset_by_peer = true;
                return 0;
            }
            if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
            auto* stream = self.find_locked(frame->hd.stream_id);
            if (stream == nullptr || stream->failure) return 0;
            if (frame->hd.type == NGHTTP2_HEADERS && !stream->head) {
                if (stream->status >= 200) {
                    beast_http::response_header<> head;
                    head.version(20);
                    head.result(stream->status);
                    for (const auto& field : stream->collecting) head.insert(field.name_string(), field.value());
                    if (auto length = head.find(beast_http::field::content_length); length != head.end()) {
                        const auto value = parse_length(length->value());
                        if (!value) {
                            self.refuse_response_locked(*stream, "invalid content-length");
                            return 0;
                        }
                        stream->content_length = *value;
                    }
                    stream->head = std::move(head);
                    stream->collecting.clear();
                } else {
                    // An informational head: the final one is still to come.
                    stream->status = 0;
                    stream->collecting.clear();
                }
            }
            if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) stream->remote_end = true;
            self.wake_locked(*stream);
            return 0;
        });
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t len, void* user_data) {
        return guarded(user_data, "HTTP/2 data", [&](Session& self) -> int {
            auto* stream = self.find_locked(stream_id);
            if (stream == nullptr || stream->abandoned || stream->failure) {
                nghttp2_session_consume_connection(session, len);
                return 0;
            }
            stream->data.push_back(self.payload_locked(data, len));
            self.wake_locked(*stream);
            return 0;
        });
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
        return guarded(user_data, "HTTP/2 stream close", [&](Session& self) -> int {
            const auto it = self.m_streams.find(stream_id);
            if (it == self.m_streams.end()) return 0;
            auto stream = it->second;
            self.m_streams.erase(it);
            stream->closed = true;
            if (!stream->failure && !stream->complete()) {
                if (self.m_goaway && stream_id > self.m_goaway_last_stream) {
                    stream->failure = self.ending_locked();
                } else if (error_code != NGHTTP2_NO_ERROR && stream->reset_by_peer) {
                    stream->failure = Http2Error(Http2Error::Kind::Reset, {}, error_code);
                } else if (error_code != NGHTTP2_NO_ERROR) {
                    // Reset from this side: the library found the server's frames malformed.
                    stream->failure =
                        Http2Error(Http2Error::Kind::Protocol,
                                   std::string("stream error sent: ") + nghttp2_http2_strerror(error_code), error_code);
                } else {
                    stream->failure = Http2Error(Http2Error::Kind::IncompleteMessage, {});
                }
            }
            if (stream->abandoned) self.release_buffered_locked(*stream);
            self.wake_locked(*stream);
            if (self.m_streams.empty()) self.m_idle_since = self.m_clock();
            return 0;
        });
    }

    friend class Http2Connection;

    qel_wrenfold_async::Executor m_strand;
    std::unique_ptr<connect::Stream> m_stream;
    Http2Connection::Clock m_clock;
    mutable std::mutex m_mutex;
    std::unique_ptr<nghttp2_session, SessionDelete> m_session;
    nghttp2_session* m_h2 = nullptr;  // m_session's, for the many calls that take it
    // Why a callback refused to go on (an exception, a broken invariant): the connection's failure.
    std::optional<Http2Error> m_callback_failure;
    std::map<std::int32_t, std::shared_ptr<StreamState>> m_streams;
    // The read the session is taking in right now, whose storage DATA payloads share.
    Bytes m_received;
    std::vector<Waker> m_wakes;
    std::chrono::steady_clock::time_point m_idle_since;
    bool m_closed = false;
    bool m_goaway = false;
    std::uint32_t m_goaway_code = 0;
    std::int32_t m_goaway_last_stream = 0;
    bool m_retired = false;
    std::shared_ptr<std::atomic<bool>> m_poisoned = std::make_shared<std::atomic<bool>>(false);
    Semaphore m_write_signal{0};
    asio::cancellation_signal m_stop_reader;
    asio::cancellation_signal m_stop_writer;
    asio::cancellation_signal m_stop_idle_watch;
    int m_loops = 0;  // reader and writer still running; used on the strand only
};

namespace {

// A response body fed by the stream's DATA frames.
class StreamBody final : public ChunkBody {
public:
    StreamBody(std::shared_ptr<Session> session, std::shared_ptr<StreamState> stream)
        : m_session(std::move(session)), m_stream(std::move(stream)) {}
    // Dropped before its end: the stream is reset, the connection carries on.
    ~StreamBody() override { m_session->abandon(*m_stream); }

    Poll<Bytes> poll_data(Context& cx) override { return m_session->poll_data(*m_stream, cx); }
    Poll<qel_wrenfold_types::http::Headers> poll_trailers(Context& cx) override {
        return m_session->poll_trailers(*m_stream, cx);
    }
    bool is_end_stream() const override { return m_session->is_end_stream(*m_stream); }
    SizeHint size_hint() const override { return m_session->size_hint(*m_stream); }

private:
    std::shared_ptr<Session> m_session;
    std::shared_ptr<StreamState> m_stream;
};

}  // namespace

std::optional<tl::expected<LibraryResponse, BoxError>> Session::take_head(const std::shared_ptr<StreamState>& stream) {
    std::lock_guard lock(m_mutex);
    if (!stream->head) {
        if (stream->failure) return tl::unexpected(BoxError(*stream->failure));
        if (stream->closed) return tl::unexpected(BoxError(Http2Error(Http2Error::Kind::IncompleteMessage, {})));
        return std::nullopt;
    }
    LibraryResponse response{*stream->head, SdkBody::empty(), {}};
    response.body = SdkBody::from_chunk_body(std::make_unique<StreamBody>(shared_from_this(), stream));
    return response;
}

std::shared_ptr<Http2Connection> Http2Connection::start(qel_wrenfold_async::Executor executor,
                                                        connect::ConnectedStream connection, Http2Settings settings,
                                                        Clock clock) {
    qel_wrenfold_async::Executor strand = asio::make_strand(executor);
    auto session = std::make_shared<Session>(std::move(strand), std::move(connection.stream), std::move(clock));
    if (!session->init(settings)) {
        // Only memory exhaustion fails here; the connection is unusable from the start.
        session->m_closed = true;
    } else {
        session->run(settings.idle_timeout);
    }
    return std::shared_ptr<Http2Connection>(new Http2Connection(std::move(session), connection));
}

Http2Connection::~Http2Connection() { m_session->retire(); }

Task<tl::expected<LibraryResponse, BoxError>> Http2Connection::send(LibraryRequest request,
                                                                    std::function<void()> on_open) {
    const std::shared_ptr<Session> session = m_session;
    auto opened = session->open(request);
    if (!opened) co_return tl::unexpected(BoxError(std::move(opened.error())));
    const std::shared_ptr<StreamState> stream = std::move(*opened);
    if (on_open) on_open();

    // Until the head is handed over, giving up the wait (the read time-out) resets the stream.
    struct Abandon {
        std::shared_ptr<Session> session;
        std::shared_ptr<StreamState> stream;
        bool armed = true;
        ~Abandon() {
            if (armed) session->abandon(*stream);
        }
    } guard{session, stream};

    // Every change of the stream signals; informational heads and data are waited past.
    std::shared_ptr<Semaphore> head_ready = stream->head_ready;
    while (true) {
        auto waiting = head_ready->acquire(1);
        auto permit = co_await std::move(waiting);
        permit.forget();
        auto taken = session->take_head(stream);
        if (!taken) continue;
        guard.armed = !taken->has_value();
        co_return std::move(*taken);
    }
}

bool Http2Connection::accepts_streams() const { return m_session->accepts_streams(); }
bool Http2Connection::is_closed() const { return m_session->is_closed(); }
std::size_t Http2Connection::active_streams() const { return m_session->active_streams(); }
std::optional<std::chrono::steady_clock::time_point> Http2Connection::idle_since() const {
    return m_session->idle_since();
}
void Http2Connection::poison() const noexcept { m_session->poisoned()->store(true); }
bool Http2Connection::is_poisoned() const noexcept { return m_session->poisoned()->load(); }
std::function<void()> Http2Connection::poisoner() const {
    return [flag = m_session->poisoned()] { flag->store(true); };
}
void Http2Connection::retire() { m_session->retire(); }

}  // namespace qel_wrenfold_http_client::http2
