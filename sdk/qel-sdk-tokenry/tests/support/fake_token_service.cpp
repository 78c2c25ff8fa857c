/*
 * A loopback HTTP/1.1 server for tests that records each request, can check a signed request by
 * signing it again from what arrived, and answers from a queue of scripted replies. The
 * constructor binds a free port and starts run() on a thread. run() gives each accepted connection
 * a thread running serve(), which reads requests one after another on that connection and passes
 * each to answer(). answer() calls verify() and then records the request and takes the next reply,
 * all under m_mutex, which also guards the accepted credentials. Every loop waits at most 20 ms
 * before checking m_stop, so the destructor's join returns. The file also builds the XML reply
 * documents and an HTTP client that caches one connector per pair of time-outs.
 */
#include "qel_sdk_tokenry_test/fake_token_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "qel_sealwright/sign.h"
#include "qel_wrenfold_http_client/builder.h"
#include "qel_wrenfold_http_client/client.h"
#include "qel_wrenfold_runtime_api/client/connector_settings.h"
#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/fatal.h"

namespace qel_sdk_tokenry::test {

namespace {

namespace api = qel_wrenfold_runtime_api::client;

// The char is cast to unsigned char before std::tolower, because passing a negative char value to
// it is undefined.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips only spaces and tabs at both ends; serve() uses it on header values after the colon.
std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// Returns -1 for a non-hex character so percent_decode can keep the '%' as literal text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes form text: "a%2Bb+c" becomes "a+b c", because a literal '+' is a space but "%2B" is a
// plus sign. A '%' without two hex digits after it, such as "%zz", is copied unchanged.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i] == '+' ? ' ' : text[i];
    }
    return out;
}

// Splits on '&' and then on the first '='. "a=1&b" gives ("a","1") and ("b",""), and "x&&y" gives
// an empty pair in the middle. A trailing '&' ends the loop without adding a pair, and both keys
// and values are percent-decoded.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        const std::size_t eq = pair.find('=');
        pairs.emplace_back(percent_decode(pair.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
    return pairs;
}

/** "20240506T070809Z" as the date-time it names. */
std::optional<qel_wrenfold_types::date_time::DateTime> signing_time(std::string_view text) {
    // Only the length and the positions of 'T' and 'Z' are checked here. The pieces are rearranged
    // into RFC 3339 text as year-month-dayThour:minute:secondZ, and the parser rejects anything
    // that is not digits.
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
    const std::string rfc = std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) + "-" +
                            std::string(text.substr(6, 2)) + "T" + std::string(text.substr(9, 2)) + ":" +
                            std::string(text.substr(11, 2)) + ":" + std::string(text.substr(13, 2)) + "Z";
    auto parsed =
        qel_wrenfold_types::date_time::DateTime::from_str(rfc, qel_wrenfold_types::date_time::DateTimeFormat::Rfc3339);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Sends again until everything is written, because send may accept only part of the data.
// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test process,
// and a return of 0 also counts as failure.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Any status not listed gets "Status" as its reason phrase.
const char* reason(unsigned status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

// The credential values, role_qid and extra_members are pasted in as given, without XML escaping.
// extra_members goes inside the Result element, after AssumedRoleUser. AssumedRoleId and RequestId
// are fixed.
std::string success_document(std::string_view operation, const IssuedCredentials& credentials,
                             std::string_view role_qid, std::string_view extra_members) {
    const std::string op(operation);
    return "<" + op + "Response xmlns=\"https://tokenry.qelapis.com/doc/2011-06-15/\">\n  <" + op +
           "Result>\n    <Credentials>\n      <AccessKeyId>" + credentials.access_key_id +
           "</AccessKeyId>\n      <SecretAccessKey>" + credentials.secret_access_key +
           "</SecretAccessKey>\n      <SessionToken>" + credentials.session_token +
           "</SessionToken>\n      <Expiration>" + credentials.expiration +
           "</Expiration>\n    </Credentials>\n    <AssumedRoleUser>\n      <AssumedRoleId>AROA:test</AssumedRoleId>\n "
           "     <Qid>" +
           std::string(role_qid) + "</Qid>\n    </AssumedRoleUser>\n" + std::string(extra_members) + "  </" + op +
           "Result>\n  <ResponseMetadata><RequestId>in-document</RequestId></ResponseMetadata>\n</" + op +
           "Response>\n";
}

// The error Type is always Sender, and code and message are inserted without escaping.
std::string error_document(std::string_view code, std::string_view message) {
    return "<ErrorResponse xmlns=\"https://tokenry.qelapis.com/doc/2011-06-15/\">\n  <Error>\n    "
           "<Type>Sender</Type>\n    <Code>" +
           std::string(code) + "</Code>\n    <Message>" + std::string(message) +
           "</Message>\n  </Error>\n  <RequestId>in-document</RequestId>\n</ErrorResponse>\n";
}

// Returns the first header with exactly this name; stored names are lower case, so a mixed-case
// name never matches.
std::optional<std::string> Received::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

// Returns the first form pair whose decoded key equals `key`, so a repeated key yields its first
// value.
std::optional<std::string> Received::param(std::string_view key) const {
    for (const auto& [k, v] : form)
        if (k == key) return v;
    return std::nullopt;
}

// The zeroed address has port 0, so the kernel picks a free port, and getsockname reads it back
// into m_port. The thread starts last, so run() sees the socket and the port already set.
FakeTokenService::FakeTokenService(std::string region, std::string signing_name)
    : m_region(std::move(region)), m_signing_name(std::move(signing_name)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("fake token service: cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

// The stop flag comes first: run() and every connection loop see it within one 20 ms poll. The
// listening socket is closed only after the join, so run() never polls a closed descriptor.
FakeTokenService::~FakeTokenService() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
}

// Registering the same access key id again replaces its secret and session token.
void FakeTokenService::accept(std::string access_key_id, std::string secret_access_key,
                              std::optional<std::string> session_token) {
    std::lock_guard lock(m_mutex);
    m_accepted[std::move(access_key_id)] = Accepted{std::move(secret_access_key), std::move(session_token)};
}

// Replaces any replies still queued; it does not add to them.
void FakeTokenService::script(std::vector<Reply> replies) {
    std::lock_guard lock(m_mutex);
    m_script.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

// Returns a copy taken under the lock, so a test can read it while connection threads are still
// adding to it.
std::vector<Received> FakeTokenService::received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

// Each accepted connection gets its own thread; these threads are joined only once stop is set.
void FakeTokenService::run() {
    // One connection served at a time, as the client's pool keeps one per call here; every wait is
    // bounded so that the destructor's stop is seen.
    std::vector<std::thread> connections;
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        // A time-out or a poll error just starts the loop again, so m_stop is checked at least
        // every 20 ms.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
    for (auto& t : connections) t.join();
}

// `buffer` keeps any bytes read past one request, so the next request on the same connection
// starts from them.
void FakeTokenService::serve(int fd) {
    std::string buffer;
    char chunk[4096];
    // Adds one recv chunk to the buffer and returns true. It returns false on a poll error, on
    // peer close (recv returns 0) or when stop is set.
    auto fill = [&]() -> bool {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready < 0) return false;
            if (ready == 0) continue;
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    };
    while (!m_stop) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return;
        Received request;
        const std::string head = buffer.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        // For a request line "POST /a HTTP/1.1", method becomes "POST" and target becomes "/a".
        const std::size_t sp1 = request_line.find(' ');
        const std::size_t sp2 = request_line.find(' ', sp1 + 1);
        request.method = request_line.substr(0, sp1);
        request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t content_length = 0;
        // Each pass reads the line after the CRLF at line_end; the last header line has no CRLF
        // after it, so next is npos and the loop ends. Lines without a colon are skipped, and if
        // Content-Length appears more than once the last one wins.
        while (line_end != std::string::npos && line_end < head.size()) {
            const std::size_t next = head.find("\r\n", line_end + 2);
            const std::string line =
                head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                request.headers.emplace_back(lower(line.substr(0, colon)),
                                             trim(std::string_view(line).substr(colon + 1)));
                if (request.headers.back().first == "content-length")
                    content_length = std::stoul(request.headers.back().second);
            }
            line_end = next;
        }
        // Drops the head and the 4 bytes of the blank line. Without a Content-Length header the
        // body is empty.
        buffer.erase(0, head_end + 4);
        while (buffer.size() < content_length)
            if (!fill()) return;
        request.body = buffer.substr(0, content_length);
        buffer.erase(0, content_length);
        // The body is parsed as a form whatever its content type.
        request.form = parse_form(request.body);

        const Reply reply = answer(request);
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
        // Content-Length always gives the full body size, even for a stalled reply. With a
        // 100-byte body and stall_after 10, the client is promised 100 bytes and gets 10.
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        if (reply.stall_after) {
            out += reply.body.substr(0, *reply.stall_after);
            if (!send_all(fd, out)) return;
            // Holds the connection open without writing: the client must give up on its own.
            while (!m_stop) {
                pollfd p{fd, POLLIN, 20};
                if (::poll(&p, 1, 20) < 0) return;
            }
            return;
        }
        out += reply.body;
        if (!send_all(fd, out)) return;
    }
}

// verify() runs before the lock is taken, because it locks m_mutex itself and std::mutex cannot be
// locked twice by the same thread.
Reply FakeTokenService::answer(Received& request) {
    verify(request);
    std::lock_guard lock(m_mutex);
    // Every request is recorded, including ones rejected below, before any scripted reply is used.
    m_received.push_back(request);
    // A rejected signature does not use up a scripted reply. Unsigned requests always go to the
    // script.
    if (request.signed_request && !request.signature_valid && m_reject_bad_signatures)
        return Reply{403, {}, error_document("SignatureDoesNotMatch", "The request signature does not match")};
    if (m_script.empty()) return Reply{500, {}, error_document("InternalFailure", "no scripted reply")};
    Reply reply = std::move(m_script.front());
    m_script.pop_front();
    return reply;
}

// Only signed_request, access_key_id and signature_valid are set here. Every early return leaves
// signature_valid false.
void FakeTokenService::verify(Received& request) const {
    const auto authorization = request.header("authorization");
    if (!authorization) return;
    request.signed_request = true;
    // "<algorithm> Credential=<key>/<date>/<region>/<name>/qel4_request, SignedHeaders=<a;b>, Signature=<hex>"
    const auto field = [&](std::string_view name) -> std::string {
        const std::size_t at = authorization->find(name);
        if (at == std::string::npos) return {};
        const std::size_t start = at + name.size();
        const std::size_t end = authorization->find(',', start);
        return authorization->substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    const std::string credential = field("Credential=");
    const std::string signed_headers = field("SignedHeaders=");
    request.access_key_id = credential.substr(0, credential.find('/'));
    // A missing date header becomes an empty string, which signing_time rejects.
    const auto time = signing_time(request.header("x-zorv-date").value_or(""));
    if (!time) return;
    std::optional<Accepted> accepted;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_accepted.find(request.access_key_id); it != m_accepted.end()) accepted = it->second;
    }
    if (!accepted) return;
    // When a token is expected, the header must equal it exactly; a missing header fails the
    // check.
    if (accepted->session_token && request.header("x-zorv-security-token") != accepted->session_token) return;

    // The headers as they arrived, only those the signature names.
    std::vector<std::pair<std::string, std::string>> headers;
    // Headers are gathered in the order SignedHeaders lists them, and every arrived header with a
    // listed name is kept.
    std::string_view names = signed_headers;
    while (!names.empty()) {
        const std::size_t semi = names.find(';');
        const std::string name(names.substr(0, semi));
        for (const auto& [n, v] : request.headers)
            if (n == name) headers.emplace_back(n, v);
        if (semi == std::string_view::npos) break;
        names.remove_prefix(semi + 1);
    }
    std::optional<qel_wrenfold_types::secret::SecretString> token;
    if (accepted->session_token) token.emplace(*accepted->session_token);
    const auto identity = qel_sealwright::Identity::credentials(qel_sealwright::Credentials{
        request.access_key_id, qel_wrenfold_types::secret::SecretString(accepted->secret), std::move(token)});
    auto view = qel_sealwright::SignableRequest::create(
        request.method, "http://" + request.header("host").value_or("127.0.0.1") + request.target, std::move(headers),
        qel_sealwright::SignableBody::bytes(std::string_view(request.body)));
    if (!view) return;
    // Default signing settings are used, so only a request signed with default settings can be
    // rebuilt identically.
    auto params = qel_sealwright::SigningParams::builder()
                      .identity(identity)
                      .region(m_region)
                      .name(m_signing_name)
                      .time(*time)
                      .settings(qel_sealwright::SigningSettings{})
                      .build();
    if (!params) return;
    auto outcome = qel_sealwright::sign(std::move(*view), *params);
    if (!outcome) return;
    // The whole recomputed authorization value must equal the received one, so the algorithm,
    // scope, signed header list and signature must all match.
    for (const auto& header : outcome->instructions.headers)
        if (header.name == "authorization") request.signature_valid = header.value == *authorization;
}

namespace {

// Builds its connectors with one fixed sleep, for tests whose operations sleep on a manual clock
// while the transport's own time-outs must keep real time.
class FixedSleepHttpClient final : public api::HttpClient {
public:
    // State sits behind a shared_ptr so that copies of this client, such as the one made in
    // loopback_http_client, share one connector cache.
    explicit FixedSleepHttpClient(api::SharedAsyncSleep sleep) : m_state(std::make_shared<State>(std::move(sleep))) {}
    qel_wrenfold_types::fmt::FmtResult render(qel_wrenfold_types::fmt::Formatter& f) const override {
        return f.write_str("FixedSleepHttpClient");
    }
    // The lookup and the build both happen under the lock, so concurrent calls with the same
    // time-outs build only one connector. The runtime components are not used.
    api::SharedHttpConnector http_connector(const api::HttpConnectorSettings& settings,
                                            const api::RuntimeComponents&) const override {
        std::lock_guard lock(m_state->mutex);
        const qel_wrenfold_http_client::client::CacheKey key{settings.connect_timeout(), settings.read_timeout()};
        for (const auto& [cached, connector] : m_state->connectors)
            if (cached == key) return connector;
        namespace builder = qel_wrenfold_http_client::builder;
        builder::ConnectorBuilder b;
        b.connector_settings = builder::ConnectorSettings{key.connect_timeout, key.read_timeout};
        b.sleep_impl = m_state->sleep;
        auto built = builder::PooledHttpClientBuilder::build(std::move(b));
        // A failed build stops the process through fatal instead of returning an error.
        if (!built) qel_wrenfold_types::fatal::fatal("default TLS settings build");
        m_state->connectors.emplace_back(key, *built);
        return *built;
    }

private:
    struct State {
        explicit State(api::SharedAsyncSleep s) : sleep(std::move(s)) {}
        std::mutex mutex;
        api::SharedAsyncSleep sleep;
        std::vector<std::pair<qel_wrenfold_http_client::client::CacheKey, api::SharedHttpConnector>> connectors;
    };
    std::shared_ptr<State> m_state;
};

}  // namespace

// Without a transport sleep this returns the default client unchanged; otherwise it returns a
// client whose connectors all use the given sleep.
api::SharedHttpClient loopback_http_client(std::optional<api::SharedAsyncSleep> transport_sleep) {
    // Without a sleep of its own: the program's default client, which plain HTTP to loopback needs.
    if (!transport_sleep) return qel_wrenfold_http_client::client::default_https_client();
    return api::SharedHttpClient::make(FixedSleepHttpClient(std::move(*transport_sleep)));
}

}  // namespace qel_sdk_tokenry::test
