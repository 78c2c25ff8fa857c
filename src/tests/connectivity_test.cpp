/*
 * Tests the connectivity watch against a fake window host and a readers-writer lock around the
 * aggregate config. run_tick probes once, then updates the connection state, keeps or restores the
 * page shown in the "main" window, runs a navigation script and retitles the window.
 * connectivity_watch repeats ticks on ten-second wall-clock boundaries, using injected clock,
 * sleep and probe functions. Other tests cover the tick arithmetic, probe hosts taken from the
 * environment, escaping of the navigation address, and real TCP probes against loopback sockets.
 */
#include "connectivity.h"

#include <gtest/gtest.h>

#include "utils/tests/test_env.h"

#include <nlohmann/json.hpp>

#include "tests/support/fake_host.h"
#include "tests/support/loopback_socket.h"
#include "utils/tests/capture_logger.h"

namespace varnhold::connectivity {
namespace {

using namespace std::chrono;
using config::ConnectionState;
namespace connection = config::connection;
using Lock = utils::RwLock<config::AggregateConfig>;

// BASE is the application's own origin; PORTAL stands for a remote page that is kept across an
// outage.
constexpr const char* BASE = "varnhold://localhost/";
constexpr const char* PORTAL = "https://studio.portal.example.com/jobs?x=1";

// 2026-12-13T12:00:00Z plus an offset.
system_clock::time_point at(milliseconds offset) { return system_clock::time_point(seconds(1797163200)) + offset; }

// time_to_next_tick returns the time left until the next multiple of ten seconds. A time exactly
// on a boundary waits a full ten seconds, not zero.
TEST(ConnectivitySchedule, TicksFallOnTheTenSecondBoundariesOfTheWallClock) {
    // Proves at(0ms) lies on a whole minute, so each offset reads directly as time past a
    // boundary.
    ASSERT_EQ(duration_cast<seconds>(at(0ms).time_since_epoch()).count() % 60, 0);
    const std::pair<milliseconds, milliseconds> cases[] = {
        {3400ms, 6600ms},                    // 12:00:03.4 -> 12:00:10.0
        {10000ms, 10000ms},                  // exactly on a boundary: the next one
        {0ms, 10000ms},     {59999ms, 1ms},  // 12:00:59.999 -> 12:01:00.0
        {50001ms, 9999ms},
    };
    for (const auto& [offset, wait] : cases)
        EXPECT_EQ(duration_cast<milliseconds>(time_to_next_tick(at(offset))), wait) << offset.count();
    // Precision below a millisecond is kept: one microsecond past a boundary leaves 10 s minus 1
    // µs.
    EXPECT_EQ(time_to_next_tick(at(0ms) + microseconds(1)), seconds(10) - microseconds(1));
}

class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        config::AggregateConfig aggregate;
        aggregate.runtime.desktop_base_url = BASE;
        lock = std::make_unique<Lock>(std::move(aggregate));
        shell::WindowOptions main;
        main.label = "main";
        main.title = "Varnhold - Disconnected";
        main.menu_bar = ui::create_menu(nullptr);
        ASSERT_TRUE(host.create_window(main));
    }

    // Both members are set under one write lock, so a tick never sees a state paired with an older
    // start URL.
    void set_state(ConnectionState state, std::optional<std::string> start_url = std::nullopt) {
        auto w = lock->write();
        w->runtime.connection_state = std::move(state);
        w->runtime.start_url = std::move(start_url);
    }
    config::RuntimeConfig runtime() { return lock->read()->runtime; }
    // The probe records the time limit it was given and answers with the fixed flag. The try_read
    // inside it proves run_tick has released the lock before probing.
    Change tick(bool online) {
        return run_tick(
            host, *lock,
            [this, online](milliseconds limit) {
                limits.push_back(limit);
                // The probe runs with no lock held: a reader gets in at once.
                EXPECT_TRUE(lock->try_read().has_value());
                return online;
            },
            test::connection_translate);
    }
    std::string title() { return host.windows.at("main").title; }

    test::FakeHost host;
    std::unique_ptr<Lock> lock;
    std::vector<milliseconds> limits;
};

// On a failed probe, any state other than Offline becomes Offline. The URL shown is kept as
// start_url, the window goes to the offline page and is retitled, and its goto_page item is
// disabled.
TEST_F(Watch, GoingOfflineKeepsThePageShowsTheOfflinePageAndTheOfflineTitle) {
    struct Case {
        ConnectionState state;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {connection::Connected{"studio"}, PORTAL},
        {connection::Disconnected{}, std::string(BASE) + "create-profile?lng=en"},  // the application's own page
        {connection::Online{}, PORTAL},
    };
    for (const Case& c : cases) {
        set_state(c.state);
        host.urls["main"] = *c.shown;
        host.scripts.clear();
        host.windows.at("main").title = "before";
        ASSERT_EQ(tick(false), Change::WentOffline);
        const auto now = runtime();
        EXPECT_EQ(now.connection_state, ConnectionState(connection::Offline{}));
        EXPECT_EQ(now.start_url, c.shown);
        EXPECT_EQ(host.scripts,
                  std::vector<std::string>{"main window.location.replace(\"varnhold://localhost/offline\")"});
        EXPECT_EQ(title(), "Varnhold - Offline");
        EXPECT_FALSE(host.windows.at("main").enabled.at("goto_page"));
    }
    // Every probe gets a 5000 ms limit.
    EXPECT_EQ(limits, std::vector<milliseconds>(3, 5000ms));
}

// On a successful probe from Offline, the window returns to the kept address, or to BASE when none
// was kept, and start_url is cleared. The state becomes Connected only when a profile name is set
// and its credentials were written, otherwise Disconnected.
TEST_F(Watch, ComingBackShowsTheKeptPageOrTheBaseAndTheConnectionItHad) {
    struct Case {
        std::optional<std::string> kept;
        std::string target;
        // The profile whose credentials were delivered before the network went, if any.
        std::optional<std::string> signed_in;
        ConnectionState back;
        std::string title;
    };
    const Case cases[] = {
        {PORTAL, PORTAL, "studio", connection::Connected{"studio"}, "Varnhold - studio"},
        {std::nullopt, BASE, std::nullopt, connection::Disconnected{}, "Varnhold"},
        {PORTAL, PORTAL, std::nullopt, connection::Disconnected{}, "Varnhold"},
    };
    for (const Case& c : cases) {
        set_state(connection::Offline{}, c.kept);
        {
            auto w = lock->write();
            w->runtime.profile_name = c.signed_in.value_or("");
            w->runtime.has_written_profile_to_qel_config = c.signed_in.has_value();
        }
        host.windows.at("main").title = "Varnhold - Offline";
        host.scripts.clear();
        ASSERT_EQ(tick(true), Change::CameOnline);
        const auto now = runtime();
        EXPECT_EQ(now.connection_state, c.back);
        EXPECT_FALSE(now.start_url.has_value());
        EXPECT_EQ(host.scripts, std::vector<std::string>{"main window.location.replace(\"" + c.target + "\")"});
        // The offline title does not stay once the network is back.
        EXPECT_EQ(title(), c.title);
    }
}

// A probe result that matches the state (offline while Offline, online otherwise) returns None. It
// leaves the state, start_url, scripts and the posted count unchanged.
TEST_F(Watch, TicksThatConfirmTheStateChangeNothing) {
    const std::pair<ConnectionState, bool> cases[] = {
        {connection::Offline{}, false},  // the offline page is not reloaded
        {connection::Online{}, true},
        {connection::Connected{"studio"}, true},
        {connection::Disconnected{}, true},
    };
    for (const auto& [state, online] : cases) {
        set_state(state, "kept");
        host.scripts.clear();
        const int posted = host.posted;
        EXPECT_EQ(tick(online), Change::None);
        EXPECT_EQ(runtime().connection_state, state);
        EXPECT_EQ(runtime().start_url, "kept");
        EXPECT_TRUE(host.scripts.empty());
        EXPECT_EQ(host.posted, posted);
    }
}

// With no URL known for the main window, the tick still goes offline but keeps no start_url and
// logs one WARN. Coming back therefore navigates to BASE, not to the earlier "stale" value.
TEST_F(Watch, AnUnreadableAddressIsNotKeptAndTheWindowLaterReturnsToTheBase) {
    test::ScopedCapture logs;
    set_state(connection::Connected{"studio"}, "stale");
    host.urls.clear();
    ASSERT_EQ(tick(false), Change::WentOffline);
    EXPECT_FALSE(runtime().start_url.has_value());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].starts_with("WARN:varnhold::connectivity -- ")) << logs.lines()[0];
    host.scripts.clear();
    ASSERT_EQ(tick(true), Change::CameOnline);
    EXPECT_EQ(host.scripts, std::vector<std::string>{"main window.location.replace(\"varnhold://localhost/\")"});
}

TEST(ProbeHosts, TheEnvironmentCanPointTheCheckAtLoopback) {
    // Entries are host:port pairs. "bad" has no port and 70000 is beyond the 16-bit port range, so
    // both are dropped; a bracketed IPv6 host keeps its brackets.
    test::ScopedEnv env("VARNHOLD_CONNECTIVITY_HOSTS", "127.0.0.1:9,bad,localhost:70000,[::1]:80");
    const auto hosts = default_probe_hosts();
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].host, "127.0.0.1");
    EXPECT_EQ(hosts[0].port, 9);
    EXPECT_EQ(hosts[1].host, "[::1]");
    test::ScopedEnv unset("VARNHOLD_CONNECTIVITY_HOSTS", nullptr);
    // With the variable unset, two built-in hosts are used.
    EXPECT_EQ(default_probe_hosts().size(), 2u);
    EXPECT_EQ(default_probe_hosts()[0].host, "example.com");
}

// The addresses hold quotes, backslashes, a newline, U+2028 and a closing script tag. The script's
// argument must parse as one JSON string equal to the address and contain no raw newline.
TEST(NavigationScript, CarriesTheAddressAsAStringLiteral) {
    for (const std::string& url :
         {std::string("https://a.example.com/?q=');alert(1);('"), std::string("https://a.example.com/\"+alert(1)+\"\\"),
          std::string("a\nb\u2028c</script>")}) {
        const std::string script = navigation_script(url);
        const std::string prefix = "window.location.replace(";
        ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(")")) << script;
        const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 1);
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), url);
        EXPECT_EQ(literal.find('\n'), std::string::npos);
    }
}

// The loop on virtual time: the clock moves only when the watch sleeps or a probe takes time.
TEST_F(Watch, TheLoopTicksOnBoundariesAndDoesNotMakeUpMissedOnes) {
    // Traced: ticks at 10 s (offline, goes Offline), 20 s (the 12 s probe ends at 32 s), then 40
    // s, since the boundary at 30 s is skipped (comes back, Connected because signed in), then 50
    // s (no change).
    system_clock::time_point now = at(3400ms);
    std::vector<milliseconds> ticks;
    std::vector<bool> answers = {false, false, true, true};
    WatchOptions options;
    options.now = [&] { return now; };
    options.sleep = [&](system_clock::duration d) { now += d; };
    // The loop stops once all four answers have been given.
    options.keep_running = [&] { return ticks.size() < answers.size(); };
    options.translate = test::connection_translate;
    options.probe = [&](milliseconds) {
        ticks.push_back(duration_cast<milliseconds>(now - at(0ms)));
        // The second probe takes 12 s: the boundary at :30 passes during it.
        if (ticks.size() == 2) now += 12s;
        return answers[ticks.size() - 1];
    };
    host.urls["main"] = PORTAL;
    set_state(connection::Connected{"studio"});
    {
        auto w = lock->write();
        w->runtime.profile_name = "studio";
        w->runtime.has_written_profile_to_qel_config = true;
    }
    connectivity_watch(host, *lock, options);
    EXPECT_EQ(ticks, (std::vector<milliseconds>{10s, 20s, 40s, 50s}));
    EXPECT_EQ(runtime().connection_state, ConnectionState(connection::Connected{"studio"}));
    EXPECT_EQ(host.scripts,
              (std::vector<std::string>{"main window.location.replace(\"varnhold://localhost/offline\")",
                                        std::string("main window.location.replace(\"") + PORTAL + "\")"}));
}

// is_online tries hosts in order and is true on the first that accepts a TCP connection; an empty
// list counts as offline.
TEST(ConnectivityProbe, OnlineWhenEitherHostConnects) {
    const test::LoopbackSocket up(true), down(false);
    const ProbeHost open{"127.0.0.1", up.port()}, refused{"127.0.0.1", down.port()};
    struct Case {
        std::vector<ProbeHost> hosts;
        bool online;
    };
    const Case cases[] = {
        {{open, refused}, true},
        {{refused, open}, true},  // the second host is tried when the first fails
        {{refused, refused}, false},
        {{}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_online(c.hosts, 2000ms), c.online);
    // probe_of turns a host list into a probe function that behaves the same way.
    EXPECT_TRUE(probe_of({refused, open})(2000ms));
    EXPECT_EQ(default_probe_hosts().size(), 2u);
}

}  // namespace
}  // namespace varnhold::connectivity
