/*
 * Runs a scripted HTTP/2-over-TLS test server on a single background thread that polls the
 * listening socket and every accepted connection every 5 ms. Each connection pairs a TLS object
 * with an nghttp2 server session whose callbacks collect request headers and bodies into
 * per-stream contexts keyed by stream id. When a request ends, its path picks a script, and
 * `advance` plays that script out over time: the head, body pieces, trailers, a reset or GOAWAY.
 * Each pass reads TLS into the session, advances the scripts and writes the session's output back
 * through TLS. A finished connection is shut and drained before it is dropped. Recorded requests
 * and received reset codes are shared with the test thread under `m_mutex`, and the counters are
 * atomics.
 */
#include "h2_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qel_wrenfold_http_client::test {

namespace {

using Clock = std::chrono::steady_clock;

// ALPN selection callback: walks the client's length-prefixed protocol list and accepts only "h2",
// so the handshake never settles on another protocol.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
    // Each entry is one length byte followed by that many bytes; for example "\x02h2" has n = 2,
    // and the next entry starts at i + 3.
    for (unsigned i = 0; i < inlen;) {
        const unsigned n = in[i];
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "h2") {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(n);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + n;
    }
    // NOACK lets the handshake go on without an ALPN answer instead of failing it.
    return SSL_TLSEXT_ERR_NOACK;
}

// Builds a header pair that points into the strings' own storage, so both strings must stay alive
// until the nghttp2 submit call that receives the pair has returned.
nghttp2_nv nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Exact, case-sensitive match against regular fields only; pseudo-headers live in `pseudo` and are
// never found here.
bool H2Request::has(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& field) { return field.first == name; });
}

// One accepted connection with its session and the streams it serves.
struct H2Server::Connection {
    // Receiving until the request ends, Head while waiting for the head delay, Body while pieces
    // remain to release, Done once nothing more is scheduled.
    enum class Phase { Receiving, Head, Body, Done };
    // Per-stream state: `data` grows one script piece at a time, and `read_body` feeds it to the
    // session from offset `sent`.
    struct StreamCtx {
        H2Request request;
        H2Script script;
        Phase phase = Phase::Receiving;
        Clock::time_point due;
        std::size_t released = 0;  // body pieces handed to the session
        std::string data;          // the released pieces
        std::size_t sent = 0;      // bytes of `data` given to the session
        // Set when `read_body` paused the stream with NGHTTP2_ERR_DEFERRED, so releasing the next
        // piece must resume it.
        bool deferred = false;
    };

    H2Server* server = nullptr;
    int fd = -1;
    SSL* ssl = nullptr;
    nghttp2_session* session = nullptr;
    // Created on the first request HEADERS and erased when nghttp2 closes the stream.
    std::map<std::int32_t, StreamCtx> streams;
    std::string out;  // bytes waiting for the TLS write
    // Set once the first body piece has been fully handed over, so `transmit` reports the
    // connection over after flushing.
    bool close_after_flush = false;
    // Marks a draining connection whose peer has closed or whose deadline passed; `run` removes it
    // at the end of the pass.
    bool dead = false;
    // Closing: our side is shut, the client's bytes are read and dropped until it closes too, so
    // the close never turns into a reset that would swallow data still on its way.
    std::optional<Clock::time_point> draining_until;

    // Sends TLS close_notify, half-closes the socket for writing and gives the client 500 ms to
    // close its side.
    void start_draining() {
        ERR_clear_error();
        SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        draining_until = Clock::now() + std::chrono::milliseconds(500);
    }

    // True while the client has not closed its side yet.
    bool drain() {
        char buf[4096];
        while (true) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) continue;
            if (n == 0) return false;
            // A would-block error keeps draining only until the deadline; any other error ends it
            // at once.
            return (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < *draining_until;
        }
    }

    // Frees in reverse order of creation: the session first, then the TLS object, then the socket.
    ~Connection() {
        if (session != nullptr) nghttp2_session_del(session);
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    // Recovers the connection from the nghttp2 user_data pointer that `run` registers when it
    // creates the session.
    static Connection& of(void* p) { return *static_cast<Connection*>(p); }

    // Only request HEADERS open a context; trailers or other header blocks on a known stream reuse
    // the existing one.
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            of(user_data).streams[frame->hd.stream_id];
        }
        return 0;
    }

    // Fields of streams without a context are ignored; names starting with ':' go to `pseudo`,
    // where a repeated pseudo-header overwrites the earlier value.
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        auto& self = of(user_data);
        const auto it = self.streams.find(frame->hd.stream_id);
        if (it == self.streams.end()) return 0;
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n.starts_with(':')) {
            it->second.request.pseudo[n] = v;
        } else {
            it->second.request.headers.emplace_back(std::move(n), std::move(v));
        }
        return 0;
    }

    // Appends each DATA chunk to the request body in arrival order.
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t len, void* user_data) {
        auto& self = of(user_data);
        const auto it = self.streams.find(stream_id);
        if (it != self.streams.end()) it->second.request.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    // Records every client RST_STREAM code, then starts a stream's script once the request is
    // complete.
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = of(user_data);
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            std::lock_guard lock(self.server->m_mutex);
            self.server->m_resets.push_back(frame->rst_stream.error_code);
            return 0;
        }
        // A request is complete only when a HEADERS or DATA frame carries END_STREAM; all other
        // frames are ignored.
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
            return 0;
        }
        const auto it = self.streams.find(frame->hd.stream_id);
        if (it == self.streams.end()) return 0;
        auto& ctx = it->second;
        {
            std::lock_guard lock(self.server->m_mutex);
            self.server->m_requests.push_back(ctx.request);
        }
        // The query is cut off before the route lookup, so "/slow?x=1" matches the route "/slow".
        std::string path = ctx.request.pseudo[":path"];
        path = path.substr(0, path.find('?'));
        const auto route = self.server->m_routes.find(path);
        if (route != self.server->m_routes.end()) {
            ctx.script = route->second;
        } else {
            // Unknown paths keep the other defaults of an empty script: no delay, no fields and no
            // body.
            ctx.script.status = 404;
        }
        ctx.phase = Phase::Head;
        // The head is sent by the first `advance` that runs at or after this time.
        ctx.due = Clock::now() + std::chrono::milliseconds(ctx.script.head_delay_ms);
        return 0;
    }

    // Erasing here means any later callback for this id finds no context and does nothing.
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        of(user_data).streams.erase(stream_id);
        return 0;
    }

    // Data source for response bodies: hands over released bytes, pauses when it runs ahead of the
    // script and finishes once every piece is sent.
    static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
        auto& self = of(user_data);
        const auto it = self.streams.find(stream_id);
        if (it == self.streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        auto& ctx = it->second;
        if (ctx.sent == ctx.data.size()) {
            // Bytes are exhausted but pieces are still scheduled, so the stream waits until
            // `advance` releases one and resumes it.
            if (ctx.released < ctx.script.body.size()) {
                ctx.deferred = true;
                return NGHTTP2_ERR_DEFERRED;
            }
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            // Trailers keep END_STREAM off the last DATA frame; the trailer HEADERS frame ends the
            // stream instead.
            if (!ctx.script.trailers.empty()) {
                *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                std::vector<nghttp2_nv> nva;
                for (const auto& [name, value] : ctx.script.trailers) nva.push_back(nv(name, value));
                nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
            }
            ctx.phase = Phase::Done;
            return 0;
        }
        // Copies at most what nghttp2 offers in `length`; the rest waits for the next call.
        const std::size_t n = std::min(length, ctx.data.size() - ctx.sent);
        std::memcpy(buf, ctx.data.data() + ctx.sent, n);
        ctx.sent += n;
        self.server->m_data_sent += n;
        // Triggers only when the bytes handed over so far are exactly the released ones, which is
        // the whole first piece when no later piece has been released yet.
        if (ctx.script.close_after_first_piece && ctx.sent == ctx.data.size()) self.close_after_flush = true;
        return static_cast<ssize_t>(n);
    }

    // Appends the next script piece and schedules the one after it `piece_gap_ms` from now.
    void release_piece(StreamCtx& ctx) {
        ctx.data += ctx.script.body[ctx.released++];
        ctx.due = Clock::now() + std::chrono::milliseconds(ctx.script.piece_gap_ms);
    }

    // Runs whatever scripted step of each stream is due.
    void advance() {
        const auto now = Clock::now();
        for (auto& [id, ctx] : streams) {
            // Streams still receiving keep a default `due` in the past, so their phase alone
            // decides that nothing happens.
            if (ctx.due > now) continue;
            if (ctx.phase == Phase::Head) {
                // Set before the reset and GOAWAY branches so neither outcome is ever sent twice.
                ctx.phase = Phase::Done;
                if (ctx.script.reset) {
                    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, *ctx.script.reset);
                    continue;
                }
                if (ctx.script.goaway) {
                    // Refuses this stream: the last one processed is the one before it.
                    const std::int32_t last = id - 2 > 0 ? id - 2 : 0;
                    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, last, *ctx.script.goaway, nullptr, 0);
                    continue;
                }
                // Each informational status goes out as its own HEADERS frame without END_STREAM,
                // ahead of the final head.
                for (unsigned status : ctx.script.informational) {
                    const std::string name = ":status";
                    const std::string value = std::to_string(status);
                    nghttp2_nv info = nv(name, value);
                    nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id, nullptr, &info, 1, nullptr);
                }
                const std::string status_name = ":status";
                const std::string status =
                    ctx.script.status_text.empty() ? std::to_string(ctx.script.status) : ctx.script.status_text;
                std::vector<nghttp2_nv> nva{nv(status_name, status)};
                for (const auto& [name, value] : ctx.script.headers) nva.push_back(nv(name, value));
                // Trailers alone still need a data provider, because trailers are submitted from
                // inside `read_body`.
                const bool has_body = !ctx.script.body.empty() || !ctx.script.trailers.empty();
                nghttp2_data_provider provider{};
                provider.read_callback = read_body;
                if (has_body) {
                    ctx.phase = Phase::Body;
                    // The first piece is released together with the head, so it carries no gap.
                    if (!ctx.script.body.empty()) release_piece(ctx);
                }
                nghttp2_submit_response(session, id, nva.data(), nva.size(), has_body ? &provider : nullptr);
            } else if (ctx.phase == Phase::Body && ctx.released < ctx.script.body.size()) {
                release_piece(ctx);
                if (ctx.deferred) {
                    ctx.deferred = false;
                    nghttp2_session_resume_data(session, id);
                }
            }
        }
    }

    // Reads what TLS has, feeds the session; false once the connection is over.
    bool receive() {
        char buf[16384];
        while (true) {
            ERR_clear_error();
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf), n) < 0) return false;
                continue;
            }
            const int err = SSL_get_error(ssl, n);
            // Would-block means everything available was read and the connection stays open; EOF,
            // close_notify and errors end it.
            return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
        }
    }

    // Sends what the session produced; false once the connection is over.
    bool transmit() {
        // Pulls frames from the session only while fewer than 256 KiB are queued, so a fast
        // session cannot grow the buffer without bound.
        while (out.size() < 256 * 1024) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session, &data);
            if (n < 0) return false;
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        while (!out.empty()) {
            ERR_clear_error();
            // Writes at most 16 KiB per call and drops only the bytes TLS accepted.
            const int n = SSL_write(ssl, out.data(), static_cast<int>(std::min<std::size_t>(out.size(), 16384)));
            if (n > 0) {
                out.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            const int err = SSL_get_error(ssl, n);
            return err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ;
        }
        // The connection is kept only while nghttp2 still wants to read or write.
        if (close_after_flush) return false;
        return nghttp2_session_want_read(session) != 0 || nghttp2_session_want_write(session) != 0;
    }
};

// Builds the TLS context with session tickets off and h2-only ALPN, opens the loopback listener
// and starts the serving thread.
H2Server::H2Server(Issued identity, std::map<std::string, H2Script> routes) : m_routes(std::move(routes)) {
    ::signal(SIGPIPE, SIG_IGN);
    m_ctx = new_server_context(identity);
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_TICKET);
    // Needed because a retried SSL_write may see `out` at a new address after it grew or shrank
    // between attempts.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_alpn_select_cb(m_ctx, select_h2, nullptr);

    m_listen = listen_loopback(m_port);
    m_thread = std::thread([this] { run(); });
}

// Stops the loop, which notices within one 5 ms poll, and joins the thread before the listener and
// context it uses are freed.
H2Server::~H2Server() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
    SSL_CTX_free(m_ctx);
}

// Returns a copy taken under the lock, so the caller can read it while the server thread keeps
// recording.
std::vector<H2Request> H2Server::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<std::uint32_t> H2Server::resets_received() const {
    std::lock_guard lock(m_mutex);
    return m_resets;
}

// One callback table is shared by every session and lives until the loop exits.
void H2Server::run() {
    std::vector<std::unique_ptr<Connection>> connections;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Connection::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Connection::on_stream_close);

    // Bounded: 64 connections at most; every wait is a 5 ms poll, so stopping takes effect at once.
    while (!m_stop) {
        // The listener is always entry 0; a connection asks for POLLOUT only while TLS bytes are
        // queued.
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        for (const auto& c : connections) {
            fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        }
        ::poll(fds.data(), fds.size(), 5);
        // `m_connections` only ever grows in this file, so the cap of 64 limits the total number
        // of accepts.
        if ((fds[0].revents & POLLIN) != 0 && m_connections.load() < 64) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++m_connections;
                auto c = std::make_unique<Connection>();
                c->server = this;
                c->fd = fd;
                // Bounds the blocking handshake below to about two seconds of client silence.
                timeval tv{2, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                c->ssl = SSL_new(m_ctx);
                SSL_set_fd(c->ssl, fd);
                if (SSL_accept(c->ssl) == 1) {
                    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                    nghttp2_session_server_new(&c->session, callbacks, c.get());
                    const nghttp2_settings_entry entries[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
                    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, entries, 1);
                    connections.push_back(std::move(c));
                }
                // A failed handshake still counts as accepted; its socket and TLS object are freed
                // when `c` goes out of scope.
                ERR_clear_error();
            }
        }
        for (auto& c : connections) {
            // A draining connection is only read and discarded until its peer closes or the
            // deadline passes.
            if (c->draining_until) {
                if (!c->drain()) c->dead = true;
                continue;
            }
            // `advance` runs before the read to fire timers that came due, and again after it to
            // answer requests completed by that read.
            c->advance();
            bool open = c->receive();
            if (open) c->advance();
            if (open) open = c->transmit();
            if (!open) c->start_draining();
        }
        // Only connections that finished draining are removed; a connection that just started
        // draining stays for later passes.
        std::erase_if(connections, [](const auto& c) { return c->dead; });
        m_open = static_cast<int>(connections.size());
    }
    // Destroying the connections closes their sessions, TLS objects and sockets before the
    // callback table is freed.
    connections.clear();
    nghttp2_session_callbacks_del(callbacks);
}

}  // namespace qel_wrenfold_http_client::test
