#include "qel_wrenfold_http_client/response_body.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "ascii.h"
#include "failure.h"

namespace qel_wrenfold_http_client::http1 {

namespace beast_http = boost::beast::http;
using qel_wrenfold_types::body::AggregatedBytes;
using qel_wrenfold_types::body::ChunkBody;
using qel_wrenfold_types::body::Context;
using qel_wrenfold_types::body::End;
using qel_wrenfold_types::body::Pending;
using qel_wrenfold_types::body::Poll;
using qel_wrenfold_types::body::SdkBody;
using qel_wrenfold_types::body::SizeHint;
using qel_wrenfold_types::body::Waker;
using qel_wrenfold_types::bytes::Bytes;
using qel_wrenfold_types::bytes::BytesMut;
using qel_wrenfold_types::error::BoxError;

namespace {

constexpr const char* TARGET = "qel_wrenfold_http_client::client::http1";
// A chunk-size or trailer line longer than this is not HTTP anyone sends.
constexpr std::size_t MAX_LINE = 8192;
// One TLS record's worth: what one read of a TLS connection gives at most.
constexpr std::size_t READ_SIZE = 16384;

enum class Framing { Length, Chunked, UntilClose };
enum class ChunkState { SizeLine, Data, DataEnd, Trailers };

struct State {
    // The shared state of one body and the reads it starts; every field is guarded by `mutex`.
    std::mutex mutex;
    qel_wrenfold_async::Executor executor;
    std::optional<pool::PooledConnection> connection;
    ReturnConnection on_reusable;
    bool keep_alive = false;
    Framing framing = Framing::Length;
    ChunkState chunk = ChunkState::SizeLine;
    std::uint64_t remaining = 0;  // of the body (Length) or of the current chunk (Chunked)
    Bytes raw;                    // read but not yet decoded
    bool finished = false;
    bool eof = false;
    bool reading = false;
    bool abandoned = false;  // the body was dropped before its end
    std::optional<Http1Error> failure;
    Waker waker;
    // The trailer fields of a chunked body, once read; handed out once.
    beast_http::fields trailers;
    std::size_t trailer_bytes = 0;
    bool has_trailers = false;
    bool trailers_taken = false;
};

// A trailer section longer than this is refused, as an over-long response head is.
constexpr std::size_t MAX_TRAILERS = 64 * 1024;

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (const unsigned char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Takes one "name: value" trailer line; false when it is none.
bool add_trailer(State& s, std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
    const std::string_view value = ascii::trim_ows(line.substr(colon + 1));
    for (const unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    s.trailers.insert(line.substr(0, colon), value);
    s.has_trailers = true;
    return true;
}

// The first line in `raw` without its CRLF, or none when it is not complete yet.
std::optional<std::string_view> take_line(State& s, std::size_t& consumed) {
    const std::string_view text = s.raw.as_text();
    const auto end = text.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    consumed = end + 2;
    return text.substr(0, end);
}

// Takes the first `n` bytes of `raw` out, sharing its storage.
Bytes consume(State& s, std::size_t n) { return s.raw.split_to(n); }

void fail(State& s, Http1Error error) {
    s.failure = std::move(error);
    // A broken exchange never goes back to the pool; a read in flight closes it when it returns.
    if (s.reading)
        s.abandoned = true;
    else
        s.connection.reset();
}

// Decodes what `raw` holds into `out`, pieces of body data that share the storage of what was read;
// stops when more bytes are needed, at the end, or on a failure.
void decode(State& s, AggregatedBytes& out) {
    while (!s.finished && !s.failure) {
        if (s.framing != Framing::Chunked) {
            std::size_t n = s.raw.size();
            if (s.framing == Framing::Length) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.remaining));
            if (n > 0) out.push(consume(s, n));
            if (s.framing == Framing::Length) {
                s.remaining -= n;
                if (s.remaining == 0) s.finished = true;
            }
            return;
        }
        switch (s.chunk) {
        case ChunkState::SizeLine: {
            std::size_t used = 0;
            const auto line = take_line(s, used);
            if (!line) {
                if (s.raw.size() > MAX_LINE) fail(s, Http1Error(Http1Error::Kind::Parse, "chunk size line too long"));
                return;
            }
            const auto digits = line->substr(0, line->find(';'));  // chunk extensions are ignored
            std::uint64_t size = 0;
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
            if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
                fail(s, Http1Error(Http1Error::Kind::Parse, "invalid chunk size"));
                return;
            }
            consume(s, used);
            s.remaining = size;
            s.chunk = size == 0 ? ChunkState::Trailers : ChunkState::Data;
            break;
        }
        case ChunkState::Data: {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(s.raw.size(), s.remaining));
            if (n > 0) out.push(consume(s, n));
            s.remaining -= n;
            if (s.remaining > 0) return;
            s.chunk = ChunkState::DataEnd;
            break;
        }
        case ChunkState::DataEnd:
            if (s.raw.size() < 2) return;
            if (s.raw[0] != '\r' || s.raw[1] != '\n') {
                fail(s, Http1Error(Http1Error::Kind::Parse, "chunk not followed by CRLF"));
                return;
            }
            consume(s, 2);
            s.chunk = ChunkState::SizeLine;
            break;
        case ChunkState::Trailers: {
            std::size_t used = 0;
            const auto line = take_line(s, used);
            if (!line) {
                if (s.raw.size() > MAX_LINE) fail(s, Http1Error(Http1Error::Kind::Parse, "trailer line too long"));
                return;
            }
            if (line->empty()) {
                consume(s, used);
                s.finished = true;
                break;
            }
            s.trailer_bytes += used;
            if (s.trailer_bytes > MAX_TRAILERS) {
                fail(s, Http1Error(Http1Error::Kind::Parse, "trailers too long"));
                return;
            }
            if (!add_trailer(s, *line)) {
                fail(s, Http1Error(Http1Error::Kind::Parse, "invalid trailer field"));
                return;
            }
            consume(s, used);
            break;
        }
        }
    }
}

// Takes what one read brought into the state and wakes the consumer. Runs without the lock held.
void read_done(const std::shared_ptr<State>& state, const connect::IoResult<std::size_t>& n, BytesMut read) {
    Waker waker;
    {
        std::lock_guard lock(state->mutex);
        state->reading = false;
        if (state->abandoned) state->connection.reset();
        // A cut connection ended early, like a closed one; only a body that runs until the close
        // needs TLS's closing alert, since without it the end cannot be told from a truncation.
        const bool cut = !n && failure::is_cut(n.error()) && state->framing != Framing::UntilClose;
        if (!n && !cut) {
            fail(*state, Http1Error(Http1Error::Kind::Io, n.error().message(), n.error()));
        } else if (cut || *n == 0) {
            state->eof = true;
        } else {
            read.commit(*n);
            // A short read keeps only its own bytes, so that no small piece holds a whole buffer.
            Bytes fresh = *n * 2 < read.capacity() ? Bytes::copy_from(read.span()) : std::move(read).freeze();
            if (state->raw.empty()) {
                state->raw = std::move(fresh);
            } else {
                // Only a chunk-size line or trailer cut by the end of a read is left over.
                AggregatedBytes joined;
                joined.push(std::move(state->raw));
                joined.push(std::move(fresh));
                state->raw = std::move(joined).into_bytes();
            }
        }
        waker = state->waker;
    }
    waker.wake();
}

// Starts one read of up to `read_size` bytes; the caller has set `reading` and holds no lock: the
// read may complete inline (TLS had a whole record buffered) and then takes the lock itself.
void start_read(const std::shared_ptr<State>& state, std::size_t read_size) {
    boost::asio::co_spawn(
        state->executor,
        [state, read_size]() -> qel_wrenfold_async::Task<void> {
            // The body's bytes are read straight into the storage they are handed out in.
            BytesMut read;
            std::span<std::uint8_t> room = read.spare(read_size);
            auto& stream = *state->connection->connection().stream;
            connect::IoResult<std::size_t> n = std::size_t{0};
            try {
                n = co_await stream.read_some(room);
            } catch (...) {
                // Detached: an exception lost here would leave the body waiting for good.
                n = tl::unexpected(failure::classify_exception(TARGET, "response body read", std::current_exception()));
            }
            read_done(state, n, std::move(read));
        },
        boost::asio::detached);
}

class ConnectionBody final : public ChunkBody {
public:
    explicit ConnectionBody(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    ~ConnectionBody() override {
        // Dropped before its end: the rest of the response is still on the wire, so the
        // connection cannot carry another exchange. A read in flight still uses the stream, so
        // the connection is closed once that read has returned.
        std::lock_guard lock(m_state->mutex);
        if (m_state->finished) return;
        m_state->abandoned = true;
        if (!m_state->reading) m_state->connection.reset();
    }

    Poll<Bytes> poll_data(Context& cx) override {
        while (true) {
            std::optional<pool::PooledConnection> reusable;
            std::size_t read = 0;
            auto result = poll_locked(cx, reusable, read);
            if (reusable && m_state->on_reusable) m_state->on_reusable(std::move(*reusable));
            if (read == 0) return result;
            start_read(m_state, read);
            // A read that completed inline has left its bytes (or its end) for another pass.
            std::lock_guard lock(m_state->mutex);
            if (m_state->reading) return result;
        }
    }

    Poll<qel_wrenfold_types::http::Headers> poll_trailers(Context&) override {
        std::lock_guard lock(m_state->mutex);
        State& s = *m_state;
        if (s.failure) return BoxError(*s.failure);
        if (!s.finished) return BoxError::from_message("Trailers polled while body still has data");
        if (!s.has_trailers || s.trailers_taken) return End{};
        s.trailers_taken = true;
        auto headers = qel_wrenfold_runtime_api::http::from_http_map(s.trailers);
        if (!headers) return BoxError(std::move(headers.error()));
        return std::move(*headers);
    }

    bool is_end_stream() const override {
        std::lock_guard lock(m_state->mutex);
        return m_state->finished && (!m_state->has_trailers || m_state->trailers_taken);
    }

    SizeHint size_hint() const override {
        std::lock_guard lock(m_state->mutex);
        if (m_state->finished) return SizeHint::exact(0);
        if (m_state->framing == Framing::Length) return SizeHint::exact(m_state->remaining);
        return SizeHint{};
    }

private:
    // One pass under the lock; sets `read` to the most to read (and `reading`) when the caller must
    // start a read once the lock is released.
    Poll<Bytes> poll_locked(Context& cx, std::optional<pool::PooledConnection>& reusable, std::size_t& read) {
        std::lock_guard lock(m_state->mutex);
        State& s = *m_state;
        AggregatedBytes decoded;
        decode(s, decoded);
        // One piece is handed out as it is; several (small chunks of a chunked body) as one.
        Bytes out = std::move(decoded).into_bytes();
        // Bytes decoded before a failure are handed out first; the failure comes on the next poll.
        if (!out.empty() && !s.finished) return out;
        if (s.failure) return BoxError(*s.failure);
        if (s.finished) {
            // Bytes past the end of this response (nothing was asked for) make the connection unusable.
            if (s.connection && s.keep_alive && s.raw.empty() && !s.eof) reusable = std::move(s.connection);
            s.connection.reset();
        }
        if (!out.empty()) return out;
        if (s.finished) return End{};
        if (s.eof) {
            if (s.framing == Framing::UntilClose) {
                s.finished = true;
                s.connection.reset();
                return End{};
            }
            fail(s, Http1Error(Http1Error::Kind::IncompleteMessage, "end of body"));
            return BoxError(*s.failure);
        }
        s.waker = cx.waker();
        if (!s.reading) {
            s.reading = true;
            // A body of known length is read no further than its end.
            read = s.framing == Framing::Length
                       ? static_cast<std::size_t>(std::min<std::uint64_t>(READ_SIZE, s.remaining))
                       : READ_SIZE;
        }
        return Pending{};
    }

    std::shared_ptr<State> m_state;
};

}  // namespace

SdkBody response_body(qel_wrenfold_async::Executor executor, pool::PooledConnection connection, ResponseHead head,
                      beast_http::verb method, ReturnConnection on_reusable) {
    auto state = std::make_shared<State>();
    state->executor = std::move(executor);
    state->on_reusable = std::move(on_reusable);
    state->raw = Bytes::from_vector(std::move(head.leftover));
    const unsigned status = head.head.result_int();
    beast_http::response<beast_http::empty_body> message(std::move(head.head));
    state->keep_alive = message.keep_alive();
    if (method == beast_http::verb::head || status / 100 == 1 || status == 204 || status == 304) {
        state->framing = Framing::Length;
        state->remaining = 0;
    } else if (message.chunked()) {
        state->framing = Framing::Chunked;
    } else if (auto field = message.find(beast_http::field::content_length); field != message.end()) {
        // The head reader has already refused malformed and conflicting lengths.
        const auto value = field->value();
        std::uint64_t length = 0;
        std::from_chars(value.data(), value.data() + value.size(), length);
        state->framing = Framing::Length;
        state->remaining = length;
    } else {
        state->framing = Framing::UntilClose;
        state->keep_alive = false;
    }
    state->finished = state->framing == Framing::Length && state->remaining == 0;
    state->connection = std::move(connection);
    if (state->finished) {
        // Nothing to read: the connection is free at once.
        if (state->keep_alive && state->raw.empty() && state->on_reusable)
            state->on_reusable(std::move(*state->connection));
        state->connection.reset();
    }
    return SdkBody::from_chunk_body(std::make_unique<ConnectionBody>(std::move(state)));
}

}  // namespace qel_wrenfold_http_client::http1
