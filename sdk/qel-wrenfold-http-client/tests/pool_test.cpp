/*
 * Checks ConnectionPool's checkin and checkout by destination key, using FakeStreams that add to a
 * shared counter while they exist, so a test can see when the pool destroys a connection. The
 * pool's clock is a lambda returning m_now, so tests advance time by adding to it. pool_key is
 * checked on its own to show how URIs become keys.
 */
#include "qel_wrenfold_http_client/pool.h"

#include <gtest/gtest.h>

namespace qel_wrenfold_http_client::pool {
namespace {

using namespace std::chrono_literals;

// A stream that only says which one it is and counts how many are still open.
class FakeStream final : public connect::Stream {
public:
    // open refers to the fixture's counter, which must outlive every FakeStream.
    FakeStream(int id, int& open) : m_id(id), m_open(open) { ++m_open; }
    ~FakeStream() override { --m_open; }
    int id() const { return m_id; }
    qel_wrenfold_async::Task<connect::IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override {
        co_return std::size_t{0};
    }
    qel_wrenfold_async::Task<connect::IoResult<void>> write_all(std::span<const std::uint8_t>) override {
        co_return connect::IoResult<void>{};
    }

private:
    int m_id;
    int& m_open;
};

class PoolTest : public ::testing::Test {
protected:
    PooledConnection make(int id) {
        connect::ConnectedStream connected;
        connected.stream = std::make_unique<FakeStream>(id, m_open);
        return PooledConnection(std::move(connected));
    }
    // Returns -1 for an empty checkout. The static_cast is valid because every stream comes from
    // make.
    static int id_of(std::optional<PooledConnection>& c) {
        return c ? static_cast<FakeStream&>(*c->connection().stream).id() : -1;
    }
    ConnectionPool pool(PoolSettings settings = {}) {
        // The clock captures this, so a pool must not outlive its fixture.
        return ConnectionPool(settings, [this] { return m_now; });
    }

    int m_open = 0;
    std::chrono::steady_clock::time_point m_now{};
};

TEST_F(PoolTest, ReusesTheMostRecentlyReturnedConnectionOfTheSameDestination) {
    auto p = pool();
    p.checkin("https://a:443", make(1));
    p.checkin("https://a:443", make(2));
    p.checkin("https://b:443", make(3));
    auto first = p.checkout("https://a:443");
    auto second = p.checkout("https://a:443");
    auto none = p.checkout("https://a:443");
    EXPECT_EQ(id_of(first), 2);
    EXPECT_EQ(id_of(second), 1);
    EXPECT_FALSE(none);
    EXPECT_EQ(p.idle_count("https://b:443"), 1u);
}

TEST_F(PoolTest, IdleConnectionsExpireAfterNinetySecondsByDefault) {
    auto p = pool();
    p.checkin("k", make(1));
    // At 89 s the connection is still kept. The checkin then restarts its idle time, and 90 s
    // after that it counts as expired.
    m_now += 89s;
    auto kept = p.checkout("k");
    EXPECT_EQ(id_of(kept), 1);
    p.checkin("k", std::move(*kept));
    m_now += 90s;
    EXPECT_FALSE(p.checkout("k"));
    EXPECT_EQ(m_open, 0);  // the expired connection was closed
}

TEST_F(PoolTest, WithoutIdleTimeoutConnectionsStay) {
    // No idle timeout and no per-host limit, so a year's wait still finds the connection.
    auto p = pool(PoolSettings{std::nullopt, std::nullopt});
    p.checkin("k", make(1));
    m_now += std::chrono::hours(24 * 365);
    auto kept = p.checkout("k");
    EXPECT_EQ(id_of(kept), 1);
}

TEST_F(PoolTest, PoisonedConnectionsAreNotReused) {
    auto p = pool();
    auto c = make(1);
    // The poisoner is taken from the connection before checkin. Poisoning before checkin makes
    // checkin close the connection, and poisoning after checkout has the same effect on return.
    auto poison = c.poisoner();
    poison();
    p.checkin("k", std::move(c));
    EXPECT_EQ(p.idle_count("k"), 0u);
    EXPECT_EQ(m_open, 0);

    auto healthy = make(2);
    p.checkin("k", std::move(healthy));
    auto out = p.checkout("k");
    EXPECT_EQ(id_of(out), 2);
    out->poison();
    p.checkin("k", std::move(*out));
    EXPECT_FALSE(p.checkout("k"));
}

TEST_F(PoolTest, LimitOfIdleConnectionsPerHost) {
    // Per-host limit 1: the second checkin leaves one idle connection and closes the other, so one
    // stream remains open.
    auto p = pool(PoolSettings{std::chrono::seconds(90), 1});
    p.checkin("k", make(1));
    p.checkin("k", make(2));
    EXPECT_EQ(p.idle_count("k"), 1u);
    EXPECT_EQ(m_open, 1);
}

TEST(PoolKey, NormalisesSchemeHostAndPort) {
    struct Case {
        const char* uri;
        const char* key;
    };
    // Scheme and host are lower-cased, the default port (443 or 80) is filled in, path and query
    // are dropped, and IPv6 brackets are kept.
    const Case cases[] = {
        {"https://Example.COM/path", "https://example.com:443"},
        {"HTTPS://example.com:443/", "https://example.com:443"},
        {"http://example.com", "http://example.com:80"},
        {"http://example.com:8080/x?y", "http://example.com:8080"},
        {"https://[::1]:8443/", "https://[::1]:8443"},
    };
    for (const auto& c : cases) EXPECT_EQ(pool_key(boost::urls::url_view(c.uri)), c.key) << c.uri;
}

}  // namespace
}  // namespace qel_wrenfold_http_client::pool
