/*
 * Tests the single-instance channel end to end: the JSON wire form of IPCCommand in both
 * directions and its log rendering, the parsing of launch links against a registered scheme, and a
 * real listener on a Unix socket in a temporary directory. Listener tests pair a server handler
 * that runs start_listener with a client handler that sends commands. A RecordingTarget collects
 * what the listener hands over, so the test thread can block until a given count arrives. send_raw
 * writes bytes the client API never produces, to show the listener survives bad input, and a log
 * capture checks which failures reach the error helper.
 */
#include "protocol/mod.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <thread>

#include "utils/tests/capture_logger.h"
#include "utils/tests/test_env.h"
#include "varnhold_test/eventually.h"

namespace varnhold::protocol {
namespace {

using BTF = IPCCommand::BringToForeground;

// value() throws when parsing fails, so a bad literal fails the test instead of yielding an empty
// URL.
utils::Url url(std::string_view text) { return utils::Url::parse(text).value(); }

TEST(IPCCommandWire, WritesTheCompactForms) {
    // Logout is written as a bare JSON string, while BringToForeground becomes an object keyed by
    // its variant name that carries both fields, even when url is null.
    EXPECT_EQ(IPCCommand{IPCCommand::Logout{}}.to_json(), "\"Logout\"");
    EXPECT_EQ((IPCCommand{BTF{std::nullopt, false}}.to_json()),
              R"({"BringToForeground":{"url":null,"minimize_after_login":false}})");
    // The quotes inside the query are already percent-encoded as %22 in the URL's href, so the
    // JSON string needs no escapes.
    EXPECT_EQ((IPCCommand{BTF{url("https://a.example.com/x?a=\"1\""), true}}.to_json()),
              R"({"BringToForeground":{"url":"https://a.example.com/x?a=%221%22","minimize_after_login":true}})");
}

TEST(IPCCommandWire, ReadsWhatTheListenerAccepts) {
    // Accepted: white space around the value, the object form with a null Logout payload, a
    // missing url read as null, unknown fields ignored, fields in any order, and a two-element
    // array giving url then minimize_after_login by position.
    const std::pair<const char*, IPCCommand> accepted[] = {
        {"\"Logout\"", {IPCCommand::Logout{}}},
        {" \t\"Logout\"\r\n", {IPCCommand::Logout{}}},
        {R"({"Logout":null})", {IPCCommand::Logout{}}},
        {R"({"BringToForeground":{"minimize_after_login":true}})", {BTF{std::nullopt, true}}},
        {R"({"BringToForeground":{"minimize_after_login":false,"url":"https://x.y.z/","extra":[1]}})",
         {BTF{url("https://x.y.z/"), false}}},
        {R"({"BringToForeground":{"url":null,"minimize_after_login":false}})", {BTF{std::nullopt, false}}},
        {R"({"BringToForeground":["https://x.y.z/",true]})", {BTF{url("https://x.y.z/"), true}}},
        {R"({"BringToForeground":[null,false]})", {BTF{std::nullopt, false}}},
    };
    for (const auto& [text, expected] : accepted) {
        auto c = IPCCommand::from_json(text);
        ASSERT_TRUE(c.has_value()) << text << ": " << c.error().message;
        EXPECT_EQ(*c, expected) << text;
    }
    // Refused: empty or truncated text, bare or unknown variant names, a missing flag, a
    // duplicated field, a non-bool flag, a non-null Logout payload, an empty object, an unparsable
    // URL, two variants at once, trailing text, an array wrapper and a number.
    for (const char* refused :
         {"", "\"Logout", "\"BringToForeground\"", "\"Other\"", R"({"BringToForeground":{"url":"x"}})",
          R"({"BringToForeground":{"minimize_after_login":true,"minimize_after_login":true}})",
          R"({"BringToForeground":{"minimize_after_login":1}})", R"({"Logout":1})", R"({})",
          R"({"BringToForeground":{"url":"not a url","minimize_after_login":true}})",
          R"({"Logout":null,"BringToForeground":[null,true]})", R"("Logout" x)", "[\"Logout\"]", "abcdefgh", "17"}) {
        EXPECT_FALSE(IPCCommand::from_json(refused).has_value()) << refused;
    }
    // Counting the characters, column 45 is the inner closing brace, where the object ends without
    // the required flag.
    EXPECT_EQ(IPCCommand::from_json(R"({"BringToForeground":{"url":"https://x.y.z/"}})").error().message,
              "missing field `minimize_after_login` at line 1 column 45");
}

TEST(IPCCommandWire, DebugRenderingHidesQueryValues) {
    EXPECT_EQ(IPCCommand{IPCCommand::Logout{}}.debug(), "Logout");
    // The fragment is dropped and every query value becomes xxxx whatever its key, so both the
    // token and the harmless x are hidden.
    EXPECT_EQ((IPCCommand{BTF{url("https://p.example.com/home?token=s3cr3t&x=1#frag"), true}}.debug()),
              "BringToForeground { url: Some(\"https://p.example.com/home?token=xxxx&x=xxxx\"), minimize_after_login: "
              "true }");
    EXPECT_EQ((IPCCommand{BTF{std::nullopt, false}}.debug()),
              "BringToForeground { url: None, minimize_after_login: false }");
}

// Records what the listener hands over, so tests can wait for it.
struct RecordingTarget final : CommandTarget {
    // Guards seen, which the listener thread fills and the test thread reads.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> seen;

    void logout(const std::string& profile) override { push("logout " + profile); }
    void bring_to_foreground(const std::string& profile, const BTF& c) override {
        // Encodes both fields in one string: the href or "-" for no URL, then " min" only when the
        // flag is set.
        push("front " + profile + " " + (c.url ? c.url->href() : "-") + (c.minimize_after_login ? " min" : ""));
    }
    void push(std::string s) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(s));
        cv.notify_all();
    }
    // Gives up after 10 seconds and returns false, so the ASSERT around each call fails instead of
    // hanging.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
    }
};

// Sends raw bytes on a new connection, then closes it.
bool send_raw(const std::string& path, std::string_view bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path was zeroed and strncpy copies at most its size minus one, so the path stays
    // terminated; a longer path would be cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // True only when connect succeeds and every byte goes out in one send; MSG_NOSIGNAL turns a
    // closed peer into an error return rather than SIGPIPE.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

// Each test gets a fresh directory for its sockets and a new target with no records.
class Listener : public testing::Test {
protected:
    test::TempDir m_dir;
    std::shared_ptr<RecordingTarget> m_target = std::make_shared<RecordingTarget>();
};

TEST(LaunchLinks, ParseIntoProfileAndStartAddress) {
    // Parsing never opens a socket, so the directory only satisfies the constructor.
    IPCProtocolHandler handler("/tmp");
    handler.set_scheme("varnhold-desktop");
    // Accepted: the url value is percent-decoded, "+" in the profile becomes a space, a repeated
    // key keeps its last value, a path or fragment is ignored and an empty profile is allowed.
    const std::pair<const char*, const char*> launches[] = {
        {"varnhold-desktop://launch?profile=dev&url=https%3A%2F%2Fp.example.com%2Fhome%3Fa%3D1%26b%3D2",
         "dev https://p.example.com/home?a=1&b=2"},
        {"varnhold-desktop://launch?url=https%3A%2F%2Fx.y.z%2F&profile=a+b", "a b https://x.y.z/"},
        {"varnhold-desktop://launch?profile=one&url=https%3A%2F%2Fx.y.z%2F&profile=two", "two https://x.y.z/"},
        {"varnhold-desktop://launch/some/path?profile=&url=https%3A%2F%2Fx.y.z%2F#frag", " https://x.y.z/"},
        {"varnhold-desktopx://launch?profile=p&url=https%3A%2F%2Fx.y.z%2F", "p https://x.y.z/"},
    };
    for (const auto& [link, expected] : launches) {
        auto parsed = handler.parse_uri_string(link);
        ASSERT_TRUE(std::holds_alternative<LaunchRequest>(parsed)) << link;
        const auto& launch = std::get<LaunchRequest>(parsed);
        EXPECT_EQ(launch.profile + " " + launch.url.href(), expected) << link;
    }
    // Refused: another scheme, no "//", a host in another case, a port, user information, no url,
    // an extra key, a url that does not parse, an unencoded url whose "&" splits off an extra key
    // b, and another host.
    for (const char* other :
         {"https://launch?profile=p&url=https%3A%2F%2Fx.y.z%2F", "varnhold-desktop:launch?profile=p&url=x",
          "varnhold-desktop://LAUNCH?profile=p&url=https%3A%2F%2Fx.y.z%2F",
          "varnhold-desktop://launch:8080?profile=p&url=https%3A%2F%2Fx.y.z%2F",
          "varnhold-desktop://user@launch?profile=p&url=https%3A%2F%2Fx.y.z%2F", "varnhold-desktop://launch?profile=p",
          "varnhold-desktop://launch?profile=p&url=https%3A%2F%2Fx.y.z%2F&x=1",
          "varnhold-desktop://launch?profile=p&url=not%20a%20url",
          "varnhold-desktop://launch?profile=p&url=https://x.y.z/?a=1&b=2",
          "varnhold-desktop://other?profile=p&url=x"}) {
        auto parsed = handler.parse_uri_string(other);
        ASSERT_TRUE(std::holds_alternative<Unrecognized>(parsed)) << other;
        // An unrecognized link is kept exactly as given.
        EXPECT_EQ(std::get<Unrecognized>(parsed).text, other);
    }
}

TEST(LaunchLinks, ParsingBeforeRegistrationIsAnInternalError) {
    IPCProtocolHandler handler("/tmp");
    // Without a scheme the call ends the process with code 101; EXPECT_EXIT runs it in a child so
    // the test process survives.
    EXPECT_EXIT(handler.parse_uri_string("varnhold-desktop://launch"), testing::ExitedWithCode(101), "");
}

TEST_F(Listener, SocketNamesComeFromSha1OfTheProfile) {
    IPCProtocolHandler handler(m_dir.path());
    EXPECT_EQ(handler.socket_path("abc"), (m_dir.path() / "a9993e364706816aba3e25717850c26c9cd0d89d").string());
    // The name hashes the exact bytes, so profiles that differ only in case get separate sockets.
    EXPECT_NE(handler.socket_path("dev"), handler.socket_path("Dev"));
}

TEST_F(Listener, ServesCommandsOneAfterAnother) {
    IPCProtocolHandler server(m_dir.path());
    // A short timeout lets the silent connection below expire quickly, so the commands after it
    // still arrive within the wait.
    server.set_read_timeout(std::chrono::milliseconds(300));
    ASSERT_TRUE(server.start_listener("dev", m_target));
    struct stat st {};
    ASSERT_EQ(::stat(server.socket_path("dev").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may connect.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    IPCProtocolHandler client(m_dir.path());
    EXPECT_TRUE(client.send_bring_to_foreground("dev", std::nullopt, false));
    // Waiting here fixes the order of records, since the raw sends that follow must add nothing.
    ASSERT_TRUE(m_target->wait_for(1));
    EXPECT_TRUE(send_raw(server.socket_path("dev"), "not json\n"));  // reported, listener goes on
    EXPECT_TRUE(send_raw(server.socket_path("dev"), "\"Logout\""));  // no line feed: loses its quote
    EXPECT_TRUE(send_raw(server.socket_path("dev"), "abcdefgh\n"));  // not our stop: ignored as bad input
    EXPECT_TRUE(send_raw(server.socket_path("dev"), ""));            // closed at once: reported
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);            // connects and says nothing
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, server.socket_path("dev").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_TRUE(client.send_bring_to_foreground("dev", url("https://p.example.com/a?b=c"), true));
    EXPECT_TRUE(client.send_logout("dev"));
    // Exactly three records show that none of the raw sends or the silent connection reached the
    // target.
    ASSERT_TRUE(m_target->wait_for(3));
    ::close(silent);
    EXPECT_EQ(m_target->seen,
              (std::vector<std::string>{"front dev -", "front dev https://p.example.com/a?b=c min", "logout dev"}));

    // A second start is refused while the thread runs, and the message names both the requested
    // and the active profile.
    EXPECT_EQ(server.start_listener("dev", m_target).error(),
              "Cannot start listener for dev, already listening to dev");
    EXPECT_FALSE(client.send_logout("other"));  // nobody serves it

    server.stop_listener("dev");
    EXPECT_EQ(server.listening_profile(), std::nullopt);
    // The thread closes its socket: connections are refused from then on (the file stays).
    EXPECT_TRUE(varnhold_test::eventually([&] { return !client.send_logout("dev"); }, std::chrono::seconds(20),
                                          std::chrono::milliseconds(10)));
    EXPECT_TRUE(std::filesystem::exists(server.socket_path("dev")));

    server.stop_listener("dev");                          // not running: only a warning
    ASSERT_TRUE(server.start_listener("dev", m_target));  // a later start replaces the stale file
    EXPECT_TRUE(client.send_logout("dev"));
    ASSERT_TRUE(m_target->wait_for(4));
    server.stop_listener("dev");
}

TEST_F(Listener, RemovesItsSocketWhenTheHandlerGoes) {
    std::string path;
    {
        IPCProtocolHandler server(m_dir.path());
        // Starting again after a stop makes this the active profile when the handler is destroyed,
        // so the destructor must remove its file.
        ASSERT_TRUE(server.start_listener("p", m_target));
        path = server.socket_path("p");
        EXPECT_TRUE(std::filesystem::exists(path));
        server.stop_listener("p");
        ASSERT_TRUE(server.start_listener("p", m_target));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Both failures go through the error helper: its target and the call site's message before " - ".
TEST_F(Listener, ReportsBadLinesAndCleanUpFailuresThroughTheErrorHelper) {
    // Collects the log lines written while the handler below lives and is destroyed.
    test::ScopedCapture capture;
    std::string path;
    {
        IPCProtocolHandler server(m_dir.path());
        ASSERT_TRUE(server.start_listener("p", m_target));
        path = server.socket_path("p");
        EXPECT_TRUE(send_raw(path, "not json\n"));
        IPCProtocolHandler client(m_dir.path());
        EXPECT_TRUE(client.send_logout("p"));
        ASSERT_TRUE(m_target->wait_for(1));
        // A directory with content in the socket's place cannot be removed by the clean-up.
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);
        std::ofstream(std::filesystem::path(path) / "keep") << "x";
    }
    std::vector<std::string> reported;
    for (const auto& line : capture.lines())
        if (line.starts_with("ERROR:")) reported.push_back(line);
    // Only two errors: the undecodable line and the failed removal; the valid logout logs none.
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_TRUE(reported[0].starts_with("ERROR:varnhold::logging -- Error Deserializing IPCCommand - ")) << reported[0];
    // Nothing follows "socket:" before the separator, and the OS error text comes after " - ".
    EXPECT_EQ(reported[1], "ERROR:varnhold::logging -- Error cleaning up socket:  - Directory not empty (os error 39)");
}

TEST_F(Listener, TooLongASocketPathIsAClearError) {
    // A 120-character directory name pushes the socket path past what sun_path holds.
    const auto deep = m_dir.path() / std::string(120, 'd');
    IPCProtocolHandler handler(deep);
    auto r = handler.start_listener("dev", m_target);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("socket path too long for a Unix socket")) << r.error();
    EXPECT_FALSE(handler.listening_profile());
    // Sending checks the same length, so the client fails with the same message before any
    // connect.
    auto sent = handler.send_command("dev", IPCCommand{IPCCommand::Logout{}});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("socket path too long")) << sent.error();
}

}  // namespace
}  // namespace varnhold::protocol
