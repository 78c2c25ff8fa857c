#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_config.h"
#include "portal_rules.h"
#include "tests/support/loopback_socket.h"

namespace varnhold::commands {
namespace {

using namespace std::chrono_literals;
using test::LoopbackSocket;

// A reachability check that records what it was asked and answers as told, so the rule table
// never touches the network.
struct FakeReachability {
    std::vector<std::string> asked;
    std::optional<std::string> refusal;

    ReachabilityCheck check() {
        return [this](std::string_view domain) -> tl::expected<void, std::string> {
            asked.emplace_back(domain);
            if (refusal) return tl::unexpected(*refusal);
            return {};
        };
    }
};

struct RuleCase {
    const char* url;
    ValidDomains valid_domains;
    const char* expected;  // the accepted domain, or the refusal message
    bool accepted;
    bool reaches_network;  // whether the reachability check runs
};

const ValidDomains NO_LIST = std::nullopt;
const ValidDomains EXAMPLE_LIST = std::vector<std::string>{"example.com"};

std::string fragment_of(size_t length) { return std::string(length, 'a'); }

const std::string F100 = "https://a.portal.example.com/#" + fragment_of(100);
const std::string F101 = "https://a.portal.example.com/#" + fragment_of(101);
const std::string CDN = std::string(app_config::PORTAL_CDN_DOMAIN);
const std::string SIGN_IN = std::string(app_config::SIGN_IN_SERVICE_DOMAIN);
const std::string CDN_HOST = "https://abc123." + CDN + "/";
const std::string SIGN_IN_HOST = "https://login.eu." + SIGN_IN + "/";
const std::string LOCAL_PAGE = "http://" + std::string(app_config::LOCAL_PAGE_HOST) + ":1430/#a b";

const RuleCase RULES[] = {
    // Accepted.
    {"https://a.portal.example.com/", NO_LIST, "a.portal.example.com", true, true},
    {"https://a.portal.b.example.com/", NO_LIST, "a.portal.b.example.com", true, true},
    {"https://x.a.portal.example.com/path?q=1", NO_LIST, "x.a.portal.example.com", true, true},
    {"https://a.portal.example.com:443/", NO_LIST, "a.portal.example.com", true, true},
    {"https://A.Portal.Example.COM/", NO_LIST, "a.portal.example.com", true, true},
    {CDN_HOST.c_str(), NO_LIST, nullptr, true, true},
    {SIGN_IN_HOST.c_str(), NO_LIST, nullptr, true, true},
    {F100.c_str(), NO_LIST, "a.portal.example.com", true, true},
    {"https://a.portal.example.com/#x=1&y_z-w", NO_LIST, "a.portal.example.com", true, true},
    {"https://a-.portal.example.com/", NO_LIST, "a-.portal.example.com", true, true},  // only the ends are checked
    {"https://example.com/", EXAMPLE_LIST, "example.com", true, true},
    {"https://a.b.example.com/", EXAMPLE_LIST, "a.b.example.com", true, true},
    {"https://www.example.com/", std::vector<std::string>{"other.org", ".example.com"}, "www.example.com", true, true},
    {"http://localhost:3000/#a=b&c_d-e", NO_LIST, "localhost", true, false},
    {"http://localhost:3000/", std::vector<std::string>{}, "localhost", true, false},
    {"varnhold://localhost/index.html", NO_LIST, "localhost", true, false},
    {"varnhold://anything/#not checked at all", NO_LIST, "anything", true, false},
    {"varnhold://1.2.3/", NO_LIST, "1.2.3", true, false},
    {LOCAL_PAGE.c_str(), NO_LIST, "varnhold.localhost", true, false},

    // Step 1: IP addresses, whatever form they were typed in.
    {"https://127.0.0.1/", NO_LIST, "IP addresses not allowed", false, false},
    {"https://0x7f.1/", NO_LIST, "IP addresses not allowed", false, false},
    {"https://2130706433/", NO_LIST, "IP addresses not allowed", false, false},
    {"https://[::1]/", NO_LIST, "IP addresses not allowed", false, false},
    {"https://[2001:db8::1]:8443/", NO_LIST, "IP addresses not allowed", false, false},
    {"foo://[::1]/", NO_LIST, "IP addresses not allowed", false, false},
    {"varnhold://10.0.0.1/", NO_LIST, "IP addresses not allowed", false, false},
    // Step 2: no domain.
    {"file:///etc/passwd", NO_LIST, "Missing domain", false, false},
    {"mailto:someone@example.com", NO_LIST, "Missing domain", false, false},
    {"varnhold:index.html", NO_LIST, "Missing domain", false, false},
    // Step 5: https only, checked before any other domain rule.
    {"http://a.portal.example.com/", NO_LIST, "Only HTTPS allowed for remote domains", false, false},
    {"http://a_b:8080/#a b", NO_LIST, "Only HTTPS allowed for remote domains", false, false},
    {"wss://a.portal.example.com/", NO_LIST, "Only HTTPS allowed for remote domains", false, false},
    {"foo://1.2.3/", NO_LIST, "Only HTTPS allowed for remote domains", false, false},
    {"http://localhost.example.com/", NO_LIST, "Only HTTPS allowed for remote domains", false, false},
    // Step 6: custom ports.
    {"https://a.portal.example.com:8443/", NO_LIST, "Custom ports not allowed for remote domains", false, false},
    {"https://a.portal.example.com:80/", NO_LIST, "Custom ports not allowed for remote domains", false, false},
    // Step 7: single-label hosts.
    {"https://portal/", NO_LIST, "Domain must be fully qualified", false, false},
    {"https://LOCALHOSTX/", NO_LIST, "Domain must be fully qualified", false, false},
    // Step 8: characters (a punycoded IDN passes; "_" does not).
    {"https://a_b.portal.example.com/", NO_LIST, "Invalid domain characters", false, false},
    {"https://localhost_.com/", NO_LIST, "Invalid domain characters", false, false},
    // Step 9: format.
    {"https://-a.portal.example.com/", NO_LIST, "Invalid domain format", false, false},
    {"https://a.portal.example.com./", NO_LIST, "Invalid domain format", false, false},
    {"https://a..portal.example.com/", NO_LIST, "Invalid domain format", false, false},
    {"https://a.portal.example-/", NO_LIST, "Invalid domain format", false, false},
    // Step 10: fragment characters ("%" of an escaped blank, ".", any non-ASCII).
    {"https://a.portal.example.com/#a b", NO_LIST, "Invalid characters in URL fragment", false, false},
    {"http://localhost:3000/#a b", NO_LIST, "Invalid characters in URL fragment", false, false},
    {"https://a.portal.example.com/#a.b", NO_LIST, "Invalid characters in URL fragment", false, false},
    {"https://a.portal.example.com/#\xC3\xA9", NO_LIST, "Invalid characters in URL fragment", false, false},
    {"https://a.portal.example.com/#\"><script>alert(1)</script>", NO_LIST, "Invalid characters in URL fragment", false,
     false},
    // Step 11: fragment length.
    {F101.c_str(), NO_LIST, "URL fragment too long", false, false},
    // Step 14: the allowed list decides alone, at a label boundary.
    {"https://a.portal.other.com/", EXAMPLE_LIST, "Domain not in allowed list", false, true},
    {"https://badexample.com/", EXAMPLE_LIST, "Domain not in allowed list", false, true},
    {"https://example.com.evil.org/", EXAMPLE_LIST, "Domain not in allowed list", false, true},
    {"https://a.portal.example.com/", std::vector<std::string>{}, "Domain not in allowed list", false, true},
    {"https://a.portal.example.com/", std::vector<std::string>{""}, "Domain not in allowed list", false, true},
    // Step 15: the built-in test.
    {"https://www.example.com/", NO_LIST, "Domain not allowed", false, true},
    {"https://portal.example.com/", NO_LIST, "Domain not allowed", false, true},
    {"https://a.b.c.d.portal.com/", NO_LIST, "Domain not allowed", false, true},
};

TEST(ValidatePortalUrl, RuleTable) {
    for (const auto& c : RULES) {
        SCOPED_TRACE(c.url);
        const auto url = utils::Url::parse(c.url);
        ASSERT_TRUE(url) << url.error();
        FakeReachability reach;
        const auto result = validate_portal_url(*url, c.valid_domains, reach.check());
        EXPECT_EQ(result.has_value(), c.accepted);
        if (c.expected) {
            EXPECT_EQ(result ? *result : result.error(), c.expected);
        }
        ASSERT_EQ(reach.asked.size(), c.reaches_network ? 1u : 0u);
        if (c.reaches_network) {
            EXPECT_EQ(reach.asked[0], url->domain());
        }
    }
}

TEST(ValidatePortalUrl, ReachabilityRefusalIsPassedOnBeforeTheDomainLists) {
    for (const char* message :
         {"Failed to connect to domain", "Failed to load system CA certificates", "No system CA certificates found"}) {
        FakeReachability reach;
        reach.refusal = message;
        const auto url = utils::Url::parse("https://a.portal.example.com/");
        EXPECT_EQ(validate_portal_url(*url, NO_LIST, reach.check()).error(), message);
        EXPECT_EQ(validate_portal_url(*url, EXAMPLE_LIST, reach.check()).error(), message);
    }
}

TEST(IsTrustedDomain, Rules) {
    const std::pair<std::string, bool> cases[] = {
        {"abc." + CDN, true},
        {"Abc123." + CDN, true},
        {std::string(63, 'a') + "." + CDN, true},
        {"ab." + CDN, false},                       // first label too short
        {std::string(64, 'a') + "." + CDN, false},  // too long
        {"a-b." + CDN, false},
        {"x.abc." + CDN, false},  // one label too many
        {CDN, false},
        {"abc" + CDN, false},
        {"login." + SIGN_IN, true},
        {"a.b.c." + SIGN_IN, true},
        {SIGN_IN, false},
        {"evil" + SIGN_IN, false},
        {"a.portal.example.com", true},
        {"a.portal.b.example.com", true},
        {"a.b.portal.example.com", true},
        {"portal.example.com", false},
        {"a.b.c.portal.com", false},
        {"a.portals.example.com", false},
        {"example.com", false},
    };
    for (const auto& [domain, trusted] : cases) {
        EXPECT_EQ(is_trusted_domain(domain), trusted) << domain;
    }
}

TEST(IsUrlTrusted, AnswersOnlyTheGenericMessage) {
    FakeReachability reach;
    EXPECT_TRUE(is_url_trusted("http://localhost:3000/", NO_LIST, reach.check()));
    EXPECT_TRUE(is_url_trusted("https://a.portal.example.com/", NO_LIST, reach.check()));
    EXPECT_EQ(is_url_trusted("", NO_LIST, reach.check()).error(), "Invalid Varnhold URL");
    EXPECT_EQ(is_url_trusted("not a url", NO_LIST, reach.check()).error(), "Invalid Varnhold URL");
    EXPECT_EQ(is_url_trusted("https://127.0.0.1/", NO_LIST, reach.check()).error(), "Invalid Varnhold URL");
    EXPECT_EQ(is_url_trusted("https://www.example.com/", NO_LIST, reach.check()).error(), "Invalid Varnhold URL");
    reach.refusal = "Failed to connect to domain";
    EXPECT_EQ(is_url_trusted("https://a.portal.example.com/", NO_LIST, reach.check()).error(), "Invalid Varnhold URL");
}

// Points the certificate loader at a file for the life of the object.
class ScopedCertFile final {
public:
    explicit ScopedCertFile(const std::string& path) {
        if (const char* old = std::getenv("SSL_CERT_FILE")) m_old = old;
        ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
    ~ScopedCertFile() {
        if (m_old)
            ::setenv("SSL_CERT_FILE", m_old->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }

private:
    std::optional<std::string> m_old;
};

std::string test_root_pem() {
    const char* source = std::getenv("VARNHOLD_SOURCE_DIR");
    return std::string(source ? source : "..") + "/src/tests/data/test_root.pem";
}

TEST(CheckDomainReachable, ConnectsToARealListener) {
    ScopedCertFile certs(test_root_pem());
    LoopbackSocket listener(true);
    EXPECT_TRUE(check_domain_reachable("127.0.0.1", listener.port(), 2s));
}

TEST(CheckDomainReachable, RefusedPortFails) {
    ScopedCertFile certs(test_root_pem());
    LoopbackSocket bound_only(false);
    const auto result = check_domain_reachable("127.0.0.1", bound_only.port(), 2s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to connect to domain");
}

TEST(CheckDomainReachable, SilentHostIsGivenUpAtTheTimeLimit) {
    ScopedCertFile certs(test_root_pem());
    // A listener that never accepts, its queue filled: further connection attempts get no answer.
    LoopbackSocket listener(true, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener.port());
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto result = check_domain_reachable("127.0.0.1", listener.port(), 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    for (int fd : fillers) ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to connect to domain");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST(CheckDomainReachable, ReservedInvalidNameFailsWithoutALookup) {
    ScopedCertFile certs(test_root_pem());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_domain_reachable("portal.example.invalid", 443, 2s).error(), "Failed to connect to domain");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(is_reserved_invalid_name("x.INVALID."));
    EXPECT_TRUE(is_reserved_invalid_name("invalid"));
    EXPECT_FALSE(is_reserved_invalid_name("notinvalid"));
    EXPECT_FALSE(is_reserved_invalid_name("invalid.example.com"));
}

TEST(CheckDomainReachable, CertificateStoreProblemsComeFirst) {
    LoopbackSocket listener(true);
    const auto dir = std::filesystem::temp_directory_path() / ("varnhold-certs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto empty = dir / "empty.pem";
    std::ofstream(empty) << "no certificates here\n";
    {
        ScopedCertFile certs((dir / "missing.pem").string());
        EXPECT_EQ(check_domain_reachable("127.0.0.1", listener.port(), 2s).error(),
                  "Failed to load system CA certificates");
    }
    {
        ScopedCertFile certs(empty.string());
        EXPECT_EQ(check_domain_reachable("127.0.0.1", listener.port(), 2s).error(), "No system CA certificates found");
    }
    std::filesystem::remove_all(dir);
}

TEST(ValidatePortalUrl, UnreadableCertificateStoreRefusesAnOtherwiseGoodHost) {
    // The real reachability check stops at the certificate store, before any name is looked up.
    ScopedCertFile certs("/nonexistent/varnhold/ca.pem");
    const auto url = utils::Url::parse("https://a.portal.example.com/");
    EXPECT_EQ(validate_portal_url(*url, NO_LIST).error(), "Failed to load system CA certificates");
}

TEST(ReachabilityMemory, RemembersPerDomainUntilTheAnswerIsOldAndFreshAlwaysAsks) {
    std::vector<std::string> asked;
    auto now = std::chrono::steady_clock::time_point{};
    ReachabilityMemory memory(
        [&](std::string_view domain) -> tl::expected<void, std::string> {
            asked.push_back(std::string(domain));
            if (domain == "down.portal.example.com") return tl::unexpected(std::string("Domain not reachable"));
            return {};
        },
        std::chrono::seconds(600), [&] { return now; });
    EXPECT_TRUE(memory.remembered("a.portal.example.com"));
    EXPECT_TRUE(memory.remembered("a.portal.example.com"));
    EXPECT_EQ(memory.remembered("down.portal.example.com").error(), "Domain not reachable");
    EXPECT_EQ(memory.remembered("down.portal.example.com").error(), "Domain not reachable");
    EXPECT_EQ(asked.size(), 2u);
    now += std::chrono::seconds(600);
    EXPECT_TRUE(memory.remembered("a.portal.example.com"));
    EXPECT_EQ(asked.size(), 3u);

    // A command's fresh answer is what the guard finds next.
    EXPECT_TRUE(memory.fresh("b.portal.example.com"));
    EXPECT_TRUE(memory.fresh("b.portal.example.com"));
    EXPECT_TRUE(memory.remembered("b.portal.example.com"));
    EXPECT_EQ(asked,
              (std::vector<std::string>{"a.portal.example.com", "down.portal.example.com", "a.portal.example.com",
                                        "b.portal.example.com", "b.portal.example.com"}));
}

}  // namespace
}  // namespace varnhold::commands
