#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logging.h"
#include "portal_check.h"
#include "utils/tests/capture_logger.h"
#include "tests/support/loopback_http_server.h"

namespace varnhold::commands {
namespace {

using namespace std::chrono_literals;
using test::CannedResponse;
using test::LoopbackHttpServer;

// A port on 127.0.0.1 held bound but not listening, so connections to it are refused.
struct BoundPort {
    BoundPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~BoundPort() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

// Short limits keep every case well under a second even when something goes wrong.
const PortalCheckLimits TEST_LIMITS{1000ms, 2000ms};

class PortalCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The loopback server must be reached directly, never through a proxy from the environment.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        logging::install(m_logger);
    }
    void TearDown() override { logging::install(nullptr); }

    std::shared_ptr<test::CaptureLogger> m_logger = std::make_shared<test::CaptureLogger>();
    LoopbackHttpServer m_server{{
        {"/ok", CannedResponse{200}},
        {"/head-not-allowed", CannedResponse{405}},
        {"/no-content", CannedResponse{204}},
        {"/to-ok", CannedResponse{302, "/ok"}},
        {"/to-missing", CannedResponse{302, "/missing"}},
        {"/to-file", CannedResponse{302, "file:///etc/passwd"}},
        {"/loop", CannedResponse{302, "/loop"}},
        {"/silent", CannedResponse{200, "", true}},
    }};
};

TEST_F(PortalCheck, StatusOkIsAccepted) {
    const auto result = validate_portal(m_server.url("/ok"), TEST_LIMITS);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    EXPECT_EQ(m_server.requests(), std::vector<std::string>{"HEAD /ok HTTP/1.1"});
    EXPECT_TRUE(m_logger->lines().empty());
}

TEST_F(PortalCheck, OtherStatusesAreRefusedAndLogged) {
    for (const auto& [path, status] : {std::pair{"/head-not-allowed", 405}, std::pair{"/no-content", 204}}) {
        const auto result = validate_portal(m_server.url(path), TEST_LIMITS);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), "Invalid Varnhold URL");
        ASSERT_FALSE(m_logger->lines().empty());
        EXPECT_EQ(m_logger->lines().back(),
                  "ERROR:varnhold::commands -- Unexpected status code " + std::to_string(status));
    }
}

TEST_F(PortalCheck, RedirectsAreFollowed) {
    EXPECT_TRUE(validate_portal(m_server.url("/to-ok"), TEST_LIMITS));
    const auto refused = validate_portal(m_server.url("/to-missing"), TEST_LIMITS);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid Varnhold URL");
    ASSERT_EQ(m_logger->lines().size(), 1u);
    EXPECT_EQ(m_logger->lines()[0], "ERROR:varnhold::commands -- Unexpected status code 404");
    EXPECT_EQ(m_server.requests(), (std::vector<std::string>{"HEAD /to-ok HTTP/1.1", "HEAD /ok HTTP/1.1",
                                                             "HEAD /to-missing HTTP/1.1", "HEAD /missing HTTP/1.1"}));
}

TEST_F(PortalCheck, RedirectsToOtherSchemesAndEndlessRedirectsAreConnectionErrors) {
    for (const char* path : {"/to-file", "/loop"}) {
        const auto result = validate_portal(m_server.url(path), TEST_LIMITS);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), "Error connecting to Varnhold. Please try again later.");
    }
    EXPECT_LE(m_server.requests().size(), 1u + 11u);  // the redirect limit bounds the loop
}

TEST_F(PortalCheck, NameThatDoesNotResolveIsAConnectionError) {
    const auto result = validate_portal("https://portal.example.invalid/", TEST_LIMITS);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Error connecting to Varnhold. Please try again later.");
    ASSERT_EQ(m_logger->lines().size(), 1u);
    EXPECT_EQ(m_logger->lines()[0], "ERROR:varnhold::commands -- Could not resolve host: portal.example.invalid");
}

TEST_F(PortalCheck, RefusedConnectionIsAConnectionError) {
    const BoundPort refused;
    const auto result = validate_portal("http://127.0.0.1:" + std::to_string(refused.port) + "/", TEST_LIMITS);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Error connecting to Varnhold. Please try again later.");
    ASSERT_EQ(m_logger->lines().size(), 1u);
    EXPECT_NE(m_logger->lines()[0].find("ERROR:varnhold::commands -- "), std::string::npos);
}

TEST_F(PortalCheck, SilentServerIsGivenUpAtTheTimeLimit) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = validate_portal(m_server.url("/silent"), PortalCheckLimits{500ms, 500ms});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Error connecting to Varnhold. Please try again later.");
    EXPECT_LT(took, 3s);
}

TEST_F(PortalCheck, LocalhostIsAcceptedWithoutARequest) {
    EXPECT_TRUE(validate_portal("http://localhost:1/nothing-listens", TEST_LIMITS));
    EXPECT_TRUE(validate_portal("https://LOCALHOST/", TEST_LIMITS));
    EXPECT_TRUE(m_logger->lines().empty());
}

TEST_F(PortalCheck, TextThatIsNotAUrlIsRefusedWithoutALogLine) {
    for (const char* text : {"", "portal.example.com", "https://", "https://exa mple.com/"}) {
        const auto result = validate_portal(text, TEST_LIMITS);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), "Invalid Varnhold URL");
    }
    EXPECT_TRUE(m_logger->lines().empty());
}

TEST_F(PortalCheck, OtherSchemesAreNeverFetched) {
    const auto result = validate_portal("file:///etc/passwd", TEST_LIMITS);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Error connecting to Varnhold. Please try again later.");
}

TEST_F(PortalCheck, LogLinesNeverCarryTheTypedPassword) {
    const BoundPort refused;
    const auto result =
        validate_portal("http://alice:s3cr3t-token@127.0.0.1:" + std::to_string(refused.port) + "/", TEST_LIMITS);
    ASSERT_FALSE(result);
    for (const auto& line : m_logger->lines()) {
        EXPECT_EQ(line.find("s3cr3t-token"), std::string::npos) << line;
    }
    ASSERT_FALSE(m_logger->lines().empty());
}

}  // namespace
}  // namespace varnhold::commands
