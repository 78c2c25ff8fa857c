// A signed operation with the service interceptors, through the orchestrator and the real HTTP
// transport to an origin on 127.0.0.1. The origin records what it received; the test recomputes the
// signature from the received request with the signing code's own primitives.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kit.h"
#include "qel_credential_types/credentials.h"
#include "qel_runtime/auth/sealwright.h"
#include "qel_runtime/fs_util.h"
#include "qel_runtime/invocation_id.h"
#include "qel_runtime/request_info.h"
#include "qel_runtime/user_agent.h"
#include "qel_sealwright/canonical_request.h"
#include "qel_sealwright/digest.h"
#include "qel_wrenfold_async/test_util.h"
#include "qel_wrenfold_http_client/builder.h"
#include "qel_wrenfold_runtime/client/orchestrator/operation.h"
#include "qel_wrenfold_types/date_time.h"
#include "qel_wrenfold_types/retry.h"
#include "run_loop.h"
#include "varnhold_test/eventually.h"

namespace qel_runtime {
namespace {

using namespace std::chrono_literals;
namespace api = qel_wrenfold_runtime_api::client;
namespace fmt = qel_wrenfold_types::fmt;
namespace testing = qel_wrenfold_runtime::client::testing;
using qel_wrenfold_types::date_time::DateTime;
using qel_wrenfold_types::date_time::DateTimeFormat;

// Key id, secret and session token fed to the credentials provider and reused by
// expect_valid_signature to recompute the signature independently.
constexpr std::string_view KEY_ID = "QIDTESTKEY0001";
constexpr std::string_view SECRET = "vrnTestSecret/0123+abcdEFGH=ijkl";
constexpr std::string_view TOKEN = "session/token+value=";
// Start of the manual clock; nothing advances it, so every signing time in the tests equals this
// instant.
const auto START = qel_wrenfold_async::SystemTime(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z

// One request as the origin parsed it; the header list keeps duplicates so tests can count values.
struct Received {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
    std::string body;

    // Exact match against lower-cased names, so callers pass names in lower case; an absent header
    // gives an empty vector.
    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers) {
            if (n == name) out.push_back(v);
        }
        return out;
    }
};

std::string lower(std::string text) {
    // tolower gets the byte as unsigned char, since a negative char value is undefined behaviour
    // for it.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// Answers requests in order with scripted (status, extra header lines), the last repeating, and keeps
// every request it received. Bounded in time: at most a minute.
class Origin final {
public:
    // status is the whole status text after HTTP/1.1, such as 503 Service Unavailable;
    // extra_headers must be complete lines each ending in CRLF, because they are pasted straight
    // before Content-Length.
    struct Reply {
        std::string status;
        std::string extra_headers;
    };
    // The reply list must not be empty, as serve indexes it by request count minus one.
    explicit Origin(std::vector<Reply> replies) : m_replies(std::move(replies)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0) {
            throw std::runtime_error("origin: cannot listen");
        }
        // Port 0 in the zeroed address lets the kernel pick a free loopback port; getsockname
        // reads it back for url().
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // The serving thread starts only after the socket listens and the port is known, so url()
        // is usable once the constructor returns.
        m_thread = std::thread([this] { serve(); });
    }
    // Setting m_stop ends serve at its next round, at most one 25 ms poll later, before join; the
    // listening socket is closed only after the thread no longer polls it.
    ~Origin() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // Returns a copy under the lock, since serve appends from its own thread.
    std::vector<Received> received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    // One complete request at the front of `pending`, taken out; none while it is incomplete.
    static std::optional<Received> take_request(std::string& pending) {
        const auto head_end = pending.find("\r\n\r\n");
        if (head_end == std::string::npos) return std::nullopt;
        Received r;
        std::size_t line_start = 0;
        std::size_t content_length = 0;
        bool first = true;
        // Walks the CRLF-separated lines of the head; the first is the request line, split at its
        // first two spaces into method and target.
        while (line_start < head_end) {
            auto line_end = pending.find("\r\n", line_start);
            const std::string line = pending.substr(line_start, line_end - line_start);
            line_start = line_end + 2;
            if (first) {
                first = false;
                const auto sp1 = line.find(' ');
                const auto sp2 = line.find(' ', sp1 + 1);
                r.method = line.substr(0, sp1);
                r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
                continue;
            }
            const auto colon = line.find(':');
            // Names are lower-cased and values trimmed of spaces and tabs, so values() can match
            // by lower-case name.
            r.headers.emplace_back(lower(line.substr(0, colon)), trim(std::string_view(line).substr(colon + 1)));
            // Only Content-Length decides the body size; without it the body is empty.
            if (r.headers.back().first == "content-length") content_length = std::stoul(r.headers.back().second);
        }
        // Waits for the whole body: with the head's blank line found at offset 100 and
        // Content-Length 27, at least 100 + 4 + 27 = 131 bytes must be buffered.
        if (pending.size() < head_end + 4 + content_length) return std::nullopt;
        r.body = pending.substr(head_end + 4, content_length);
        // Consumed bytes are erased so a second request already in the buffer is parsed on the
        // caller's next loop turn.
        pending.erase(0, head_end + 4 + content_length);
        return r;
    }

    void serve() {
        // fds[0] is the listening socket and pending[i] buffers bytes of connection fds[i]; the
        // unused pending[0] keeps the two vectors aligned.
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
        std::vector<std::string> pending{""};
        // Each round polls for up to 25 ms, so an idle origin gives up after 2400 rounds, about a
        // minute, even if never stopped.
        for (int rounds = 0; rounds < 2400 && !m_stop; ++rounds) {
            if (::poll(fds.data(), fds.size(), 25) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                    pending.emplace_back();
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // Closed slots hold -1, which poll ignores; POLLHUP is watched too, so a peer that
                // hung up is read, gets 0 and is closed.
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                char buf[4096];
                const auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                pending[i].append(buf, static_cast<std::size_t>(n));
                // Several requests may arrive in one read, so each complete one is answered in
                // turn.
                while (auto request = take_request(pending[i])) {
                    Reply reply;
                    {
                        std::lock_guard lock(m_mutex);
                        m_received.push_back(std::move(*request));
                        // Picks the reply by request count: with two replies the first request
                        // gets index 0, the second index 1 and the third min(3, 2) - 1 = 1 again,
                        // so the last reply repeats.
                        reply = m_replies[std::min(m_received.size(), m_replies.size()) - 1];
                    }
                    // The body is the three-digit status code, so the deserializer's text for a
                    // 200 is 200.
                    const std::string body = reply.status.substr(0, 3);
                    const std::string text = "HTTP/1.1 " + reply.status + "\r\n" + reply.extra_headers +
                                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                    ::send(fds[i].fd, text.data(), text.size(), MSG_NOSIGNAL);
                }
            }
        }
        // Connections still open when the loop ends are closed here; the listening socket is left
        // to the destructor.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].fd >= 0) ::close(fds[i].fd);
        }
    }

    std::vector<Reply> m_replies;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    // Guards m_received, which serve writes and received() reads from another thread.
    mutable std::mutex m_mutex;
    std::vector<Received> m_received;
    std::thread m_thread;
};

// The pooled transport as an HTTP client that names itself to the user agent.
class TransportClient final : public api::HttpClient {
public:
    explicit TransportClient(api::SharedAsyncSleep sleep) : m_sleep(std::move(sleep)) {}
    fmt::FmtResult render(fmt::Formatter& f) const override { return f.write_str("TransportClient"); }
    // Builds the pooled connector lazily on first use under the lock and then returns that same
    // connector, so later calls get it whatever settings they pass.
    api::SharedHttpConnector http_connector(const api::HttpConnectorSettings& settings,
                                            const api::RuntimeComponents&) const override {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->connector) {
            qel_wrenfold_http_client::builder::ConnectorBuilder b;
            b.connector_settings = qel_wrenfold_http_client::builder::ConnectorSettings{settings.connect_timeout(),
                                                                                        settings.read_timeout()};
            b.sleep_impl = m_sleep;
            auto built = qel_wrenfold_http_client::builder::PooledHttpClientBuilder::build(std::move(b));
            // A failed build aborts through fatal rather than returning an error.
            if (!built) qel_wrenfold_types::fatal::fatal("default TLS settings build");
            m_state->connector = *built;
        }
        return *m_state->connector;
    }
    // This name and version appear in the user agent as http#pooled-1.x in the metadata section.
    std::optional<api::ConnectorMetadata> connector_metadata() const override {
        return api::ConnectorMetadata("pooled", std::string("1.x"));
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<api::SharedHttpConnector> connector;
    };
    api::SharedAsyncSleep m_sleep;
    // Held through a shared pointer so copies of the client share one connector and one mutex.
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

using Call = qel_wrenfold_runtime::client::orchestrator::operation::Operation<std::string, std::string,
                                                                              testing::TestServiceError>;

struct Service {
    // The clock and the retry script are shared pointers so the test can queue retry decisions
    // after the components were handed out.
    std::shared_ptr<qel_wrenfold_async::test_util::ManualClock> clock =
        std::make_shared<qel_wrenfold_async::test_util::ManualClock>(START);
    std::shared_ptr<testing::ScriptedRetryStrategy::Script> retries =
        std::make_shared<testing::ScriptedRetryStrategy::Script>();

    // Assembles one operation. It uses credentials with a token and an env-var feature, a single
    // auth scheme, no identity cache, the manual clock, the scripted retry strategy and the
    // service interceptors. A config layer adds the region, signing name, API metadata and three
    // maximum attempts.
    Call operation(const std::string& url) {
        using namespace qel_wrenfold_runtime::client;
        const auto sleep = qel_wrenfold_async::rt::sleep::default_async_sleep();

        qel_credential_types::Credentials credentials(KEY_ID, SECRET, qel_wrenfold_types::secret::SecretString(TOKEN),
                                                      std::nullopt, "Environment");
        credentials.get_property_mut_or_default<qel_credential_types::CredentialFeatures>().push_back(
            qel_credential_types::CredentialFeature::CredentialsEnvVars);

        api::RuntimeComponentsBuilder components("service");
        components.set_auth_scheme_option_resolver(api::SharedAuthSchemeOptionResolver::make(
            StaticAuthSchemeOptionResolver({api::AuthSchemeId(auth::sealwright::SCHEME_ID)})));
        components.push_auth_scheme(api::SharedAuthScheme::make(auth::sealwright::SealwrightAuthScheme{}));
        components.set_identity_cache(api::SharedIdentityCache::make(NoCache{}));
        components.push_identity_resolver(
            api::AuthSchemeId(auth::sealwright::SCHEME_ID),
            api::SharedIdentityResolver(std::make_shared<qel_credential_types::SharedCredentialsProvider>(
                std::make_shared<qel_credential_types::Credentials>(credentials))));
        components.set_time_source(api::SharedTimeSource(clock));
        components.set_retry_strategy(api::SharedRetryStrategy::make(testing::ScriptedRetryStrategy(retries)));
        components.push_interceptor(api::SharedInterceptor::permanent(
            user_agent::UserAgentInterceptor(env::Env::from_fake({{"QEL_EXECUTION_ENV", "varnhold-tests"}}))));
        components.push_interceptor(api::SharedInterceptor::permanent(invocation_id::InvocationIdInterceptor()));
        components.push_interceptor(api::SharedInterceptor::permanent(request_info::RequestInfoInterceptor()));
        components.push_interceptor(
            api::SharedInterceptor::permanent(service_clock_skew::ServiceClockSkewInterceptor()));
        // The fake trace id holds a newline so the test can check how it is encoded on the wire.
        components.push_interceptor(
            api::SharedInterceptor::permanent(recursion_detection::RecursionDetectionInterceptor(env::Env::from_fake(
                {{"QEL_FLICKLET_FUNCTION_NAME", "fn"}, {"_X_ZORVN_TRACE_ID", "Root=1-abc;line\nfeed"}}))));

        qel_wrenfold_types::config_bag::Layer config("service");
        config.store_put(api::AuthSchemeOptionResolverParams::make(std::string("params")));
        auth::sealwright::SealwrightOperationSigningConfig signing;
        // Region and name end up in the credential scope, which expect_valid_signature reads back
        // instead of hard-coding them.
        signing.region = auth::sealwright::SigningRegion{"north-1"};
        signing.name = auth::sealwright::SigningName{"tokenry"};
        config.store_put(signing);
        config.store_put(user_agent::ApiMetadata{"tokenry", "0.9.1"});
        qel_wrenfold_types::retry::RetryConfig retry;
        // Shows as max=3 in the request-info header.
        retry.max_attempts = 3;
        config.store_put(retry);
        config.store_append(user_agent::metrics::ToolkitFeature::RetryModeStandard);

        qel_wrenfold_types::timeout::TimeoutConfig timeouts;
        // This 5 s read timeout is part of the ttl the retry carries.
        timeouts.read_timeout = qel_wrenfold_types::timeout::TimeoutSetting::set(5s);
        return qel_wrenfold_runtime::client::orchestrator::operation::OperationBuilder<std::string, std::string,
                                                                                       testing::TestServiceError>()
            .service_name("tokenry")
            .operation_name("AssumeRole")
            .endpoint_url(url)
            .never_retry()
            .sleep_impl(sleep)
            .http_client(api::SharedHttpClient::make(TransportClient(sleep)))
            .timeout_config(timeouts)
            .serializer([](std::string body) -> tl::expected<api::HttpRequest, api::BoxError> {
                // Every attempt is a POST to / with the input as a form body.
                api::HttpRequest request(qel_wrenfold_types::body::SdkBody::from_slice(body));
                if (!request.set_uri("/") || !request.set_method("POST"))
                    return tl::unexpected(api::BoxError::from_message("bad request"));
                request.headers_mut().insert("content-type", "application/x-www-form-urlencoded");
                return request;
            })
            .deserializer(
                [](const api::HttpResponse& response) -> tl::expected<std::string, testing::TestServiceError> {
                    const auto& bytes = response.body().bytes();
                    std::string text = bytes ? std::string(bytes->as_text()) : std::string();
                    // A non-success status becomes a service error carrying the body, which is
                    // what lets the scripted strategy retry the 503.
                    if (!response.status().is_success()) return tl::unexpected(testing::TestServiceError(text));
                    return text;
                })
            .runtime_plugin(api::SharedRuntimePlugin::make(
                api::StaticRuntimePlugin().with_config(std::move(config).freeze()).with_runtime_components(components)))
            .build();
    }
};

// Spawns the call on the loop's io context and waits through eventually; an empty optional means
// the result never became ready in time, and tests assert on that first.
std::optional<Call::Result> invoke(qel_wrenfold_http_client::test::Loop& loop, const Call& call, std::string input) {
    auto task = [](const Call& c, std::string in) -> qel_wrenfold_async::Task<std::optional<Call::Result>> {
        co_return co_await c.invoke(std::move(in));
    };
    auto future = boost::asio::co_spawn(loop.io, task(call, std::move(input)), boost::asio::use_future);
    if (!varnhold_test::eventually([&] { return future.wait_for(0s) == std::future_status::ready; })) return {};
    return future.get();
}

// "YYYYMMDDTHHMMSSZ" as a point in time.
DateTime parse_signing_time(const std::string& text) {
    // Reads fixed offsets: year 0-3, month 4-5, day 6-7, the T at 8 skipped, then hour 9-10,
    // minute 11-12, second 13-14. Year is stored minus 1900 and month from zero as struct tm
    // wants, and timegm reads the fields as UTC.
    std::tm tm{};
    EXPECT_EQ(text.size(), 16u) << text;
    tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(text.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(text.substr(6, 2));
    tm.tm_hour = std::stoi(text.substr(9, 2));
    tm.tm_min = std::stoi(text.substr(11, 2));
    tm.tm_sec = std::stoi(text.substr(13, 2));
    return DateTime::from_secs(::timegm(&tm));
}

// The signature the received request should carry, recomputed from the request as received: its
// method, target, body and the headers the authorization names as signed.
void expect_valid_signature(const Received& r, const std::string& url) {
    const auto authorization = r.values("authorization");
    ASSERT_EQ(authorization.size(), 1u);
    const std::string& auth = authorization[0];
    const std::string prefix = "QEL4-HMAC-SHA256 Credential=";
    // rfind at position 0 is a starts-with check on the scheme prefix.
    ASSERT_EQ(auth.rfind(prefix, 0), 0u) << auth;
    const auto credential_end = auth.find(", SignedHeaders=");
    const auto signed_end = auth.find(", Signature=");
    ASSERT_NE(credential_end, std::string::npos);
    ASSERT_NE(signed_end, std::string::npos);
    const std::string credential = auth.substr(prefix.size(), credential_end - prefix.size());
    // 16 and 12 are the lengths of the SignedHeaders and Signature separators including the
    // leading comma and space.
    const std::string signed_headers = auth.substr(credential_end + 16, signed_end - credential_end - 16);
    const std::string signature = auth.substr(signed_end + 12);

    // Credential=KEY/DATE/REGION/NAME/qel4_request
    std::vector<std::string> scope;
    // Splits on slashes; the last part is pushed when find returns npos, whose substr then runs to
    // the end.
    for (std::size_t start = 0;;) {
        const auto slash = credential.find('/', start);
        scope.push_back(credential.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    ASSERT_EQ(scope.size(), 5u) << credential;
    EXPECT_EQ(scope[0], KEY_ID);
    EXPECT_EQ(scope[4], "qel4_request");
    const std::string& region = scope[2];
    const std::string& name = scope[3];

    const auto dates = r.values("x-zorv-date");
    ASSERT_EQ(dates.size(), 1u);
    const DateTime time = parse_signing_time(dates[0]);
    // The scope date must be the first eight characters of the signing time.
    EXPECT_EQ(scope[1], dates[0].substr(0, 8));

    std::vector<std::pair<std::string, std::string>> headers;
    // Each name is wrapped in semicolons like the list, so user-agent is not found inside
    // x-zorv-user-agent; matching headers are kept in arrival order.
    for (const auto& [n, v] : r.headers) {
        if ((";" + signed_headers + ";").find(";" + n + ";") != std::string::npos) headers.emplace_back(n, v);
    }
    // The target from the request line is appended to the origin's url to rebuild the full URI the
    // client signed.
    auto view = qel_sealwright::SignableRequest::create(r.method, url + r.target, headers,
                                                        qel_sealwright::SignableBody::bytes(r.body));
    ASSERT_TRUE(view.has_value());
    const auto identity = qel_sealwright::Identity::credentials(
        qel_sealwright::Credentials{std::string(KEY_ID), qel_wrenfold_types::secret::SecretString(SECRET),
                                    qel_wrenfold_types::secret::SecretString(TOKEN)});
    auto params = qel_sealwright::SigningParams::builder()
                      .identity(identity)
                      .region(region)
                      .name(name)
                      .time(time)
                      .settings(qel_sealwright::SigningSettings{})
                      .build();
    ASSERT_TRUE(params.has_value());
    auto canonical = qel_sealwright::CanonicalRequest::build(*view, *params);
    ASSERT_TRUE(canonical.has_value());
    // The canonical request must name the same signed headers as the authorization did.
    EXPECT_EQ(canonical->signed_headers().formatted, signed_headers);
    // Recomputes in order: the hash of the canonical text, the string to sign, a key derived from
    // the secret for this time, region and name, then the signature compared with the one
    // received.
    const std::string string_to_sign =
        qel_sealwright::string_to_sign(time, region, name, qel_sealwright::digest::sha256_hex(canonical->to_text()));
    const auto key = qel_sealwright::derive_signing_key(SECRET, time, region, name);
    EXPECT_EQ(qel_sealwright::calculate_signature(key, string_to_sign), signature);
}

// Formats an instant as an HTTP date for a scripted Date header.
std::string http_date(qel_wrenfold_async::SystemTime at) {
    return *DateTime::from_system_time(at).format(DateTimeFormat::HttpDate);
}

TEST(ServiceOverTheTransport, ASignedRequestCarriesTheServiceHeadersAndARetryLearnsTheClockSkew) {
    // The first answer is a 503 from a service whose clock runs 30 seconds ahead; the retry succeeds.
    Origin origin({{"503 Service Unavailable", "Date: " + http_date(START + 30s) + "\r\n"}, {"200 OK", ""}});
    qel_wrenfold_http_client::test::Loop loop;
    Service service;
    // One scripted yes allows exactly one retry, after the 503.
    service.retries->retry.push_back(api::ShouldAttempt::yes());
    const Call call = service.operation(origin.url());

    auto outcome = invoke(loop, call, "Action=AssumeRole&Version=1");
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << fmt::debug_string(outcome->error());
    // The body the origin wrote for 200 OK is its status code.
    EXPECT_EQ(**outcome, "200");

    const auto received = origin.received();
    // Two requests: the 503 attempt and its retry.
    ASSERT_EQ(received.size(), 2u);
    for (const auto& r : received) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.body, "Action=AssumeRole&Version=1");
        expect_valid_signature(r, origin.url());
        // The signing time is the time source's reading: the measured skew does not move it.
        EXPECT_EQ(r.values("x-zorv-date"), std::vector<std::string>{"20260101T000000Z"});
        EXPECT_EQ(r.values("x-zorv-security-token"), std::vector<std::string>{std::string(TOKEN)});

        // The language segment is built from the compiler's version macros, so the expectation
        // follows whichever GCC-compatible compiler builds the test. The api part comes from
        // ApiMetadata, exec-env from the fake environment and the http metadata from
        // TransportClient.
        const std::string ua = "qel-sdk-cpp/1.5.0 ua/2.1 api/tokenry/0.9.1 os/linux lang/cpp/" +
                               std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                               std::to_string(__GNUC_PATCHLEVEL__) +
                               " exec-env/varnhold-tests m/E,g md/http#pooled-1.x";
        EXPECT_EQ(r.values("user-agent"), std::vector<std::string>{ua});
        EXPECT_EQ(r.values("x-zorv-user-agent"), std::vector<std::string>{ua});
        // The newline in the fake trace id is sent percent-encoded.
        EXPECT_EQ(r.values("x-zorvn-trace-id"), std::vector<std::string>{"Root=1-abc;line%0Afeed"});
    }
    // x-zorv-user-agent is signed; user-agent and the trace header are not.
    const std::string auth = received[0].values("authorization")[0];
    EXPECT_NE(auth.find("x-zorv-user-agent"), std::string::npos) << auth;
    // The leading semicolon keeps this search from matching inside x-zorv-user-agent.
    EXPECT_EQ(auth.find(";user-agent"), std::string::npos) << auth;
    EXPECT_EQ(auth.find("x-zorvn-trace-id"), std::string::npos) << auth;

    // One invocation id on both attempts.
    const auto first_id = received[0].values("zorv-sdk-invocation-id");
    ASSERT_EQ(first_id.size(), 1u);
    EXPECT_EQ(first_id[0].size(), 36u);
    EXPECT_EQ(received[1].values("zorv-sdk-invocation-id"), first_id);

    // The first attempt knows no skew yet; the retry's ttl is now + read time-out + 30 s of skew.
    EXPECT_EQ(received[0].values("zorv-sdk-request"), std::vector<std::string>{"attempt=1; max=3"});
    // 35 s past the start: the clock never moved, plus the 5 s read timeout and the 30 s the Date
    // header was ahead.
    EXPECT_EQ(received[1].values("zorv-sdk-request"),
              std::vector<std::string>{"ttl=20260101T000035Z; attempt=2; max=3"});

    // A second operation starts without the first one's skew, with an id of its own.
    auto again = invoke(loop, call, "Action=AssumeRole&Version=1");
    ASSERT_TRUE(again.has_value() && again->has_value());
    // at(2) throws if the second operation's request was not recorded.
    const auto third = origin.received().at(2);
    EXPECT_EQ(third.values("zorv-sdk-request"), std::vector<std::string>{"attempt=1; max=3"});
    EXPECT_NE(third.values("zorv-sdk-invocation-id"), first_id);
    expect_valid_signature(third, origin.url());
}

}  // namespace
}  // namespace qel_runtime
