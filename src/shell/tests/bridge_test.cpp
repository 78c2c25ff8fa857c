/*
 * Tests the page bridge against FakeHost, which records every evaluated script and runs posted
 * work at once, and RecordingHandler, which answers each command with its name but keeps the
 * responder of "later". message builds a JSON envelope with the key, an increasing id, the kind,
 * the page's address, the command and its arguments. call posts such an envelope from a window's
 * current address and decodes the single delivery script it expects. The cases cover dropping
 * messages without the key, origin rules for local pages and granted portals, answers that outlive
 * a navigation, escaping into JSON literals, nesting limits, framework services, openable
 * addresses, events and the page script.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "utils/tests/capture_logger.h"

namespace varnhold::shell {
namespace {

using json = nlohmann::ordered_json;

// The fixed key given to the bridge; message puts it in every envelope unless a test passes
// another.
constexpr const char* KEY = "k3y-for-tests";
// An address of the local-page origin; a query string does not change the origin.
constexpr const char* LOCAL = "varnhold://localhost/?lng=en";
// A remote page whose host is granted in several tests; the query keeps the address from being a
// bare origin.
constexpr const char* PORTAL = "https://team.portal.example.com/start?x=1";

// Windows are a label and the address they show; scripts are recorded, posted work runs at once.
class FakeHost final : public Host {
public:
    // Window label to the address it shows: navigate writes it, while current_url, has_window and
    // window_labels read it.
    std::map<std::string, std::string> urls;
    // Every evaluated script in order, with its window; delivered answers are read from here.
    std::vector<std::pair<std::string, std::string>> scripts;  // window, script

    tl::expected<void, std::string> create_window(const WindowOptions&) override { return {}; }
    bool has_window(const std::string& label) const override { return urls.count(label) != 0; }
    void show(const std::string&) override {}
    void hide(const std::string&) override {}
    void minimize(const std::string&) override {}
    void unminimize(const std::string&) override {}
    void focus(const std::string&) override {}
    void set_title(const std::string&, const std::string&) override {}
    std::string title(const std::string&) const override { return ""; }
    bool is_minimized(const std::string&) const override { return false; }
    bool is_visible(const std::string&) const override { return true; }
    tl::expected<void, std::string> set_min_size(const std::string&, int, int) override { return {}; }
    void navigate(const std::string& label, const std::string& url) override { urls[label] = url; }
    std::optional<std::string> current_url(const std::string& label) const override {
        const auto it = urls.find(label);
        if (it == urls.end()) return std::nullopt;
        return it->second;
    }
    void evaluate_script(const std::string& label, const std::string& script, ScriptCallback done) override {
        scripts.emplace_back(label, script);
        // The completion runs at once with "null", as a script returning undefined would report.
        if (done) done(std::string("null"));
    }
    void call_async_function(const std::string&, const std::string&, ScriptCallback) override {}
    void install_bridge(BridgeHooks) override {}
    std::vector<std::string> window_labels() const override {
        std::vector<std::string> labels;
        for (const auto& [label, url] : urls) labels.push_back(label);
        return labels;
    }
    void emit_to_all(const std::string&, const std::optional<std::string>&) override {}
    tl::expected<void, std::string> set_menu_item_enabled(const std::string&, const std::string&, bool) override {
        return {};
    }
    void show_message(const std::string&, const std::string&, const std::optional<std::string>&,
                      std::function<void()>) override {}
    void ask_yes_no(const std::string&, const std::string&, std::function<void(bool)>) override {}
    void set_menu_handler(MenuHandler) override {}
    void set_close_handler(CloseHandler) override {}
    void set_termination_handler(TerminationHandler) override {}
    void listen(const std::string&, EventHandler) override {}
    void emit(const std::string&, const std::optional<std::string>&) override {}
    // Running the work at once means an answer is in scripts before on_message returns.
    void post(std::function<void()> work) override { work(); }
    std::string webview_version() const override { return "2.40.0"; }
    int run() override { return 0; }
    void quit(int) override {}
};

// Answers every command with its name; keeps the responder of "later" to answer afterwards.
class RecordingHandler final : public CommandHandler {
public:
    std::vector<Invocation> calls;
    // The responder of the last "later" call; a test may call it at any time, and more than once.
    std::optional<Responder> held;
    void handle(Invocation call, Responder respond) override {
        calls.push_back(call);
        if (call.command == "later") {
            // No answer yet: the test answers through held, possibly after the window has
            // navigated.
            held = respond;
            return;
        }
        // The answer's value is the command name encoded as a JSON string, so answer["value"]
        // equals the command.
        respond(Answer::success(json(call.command).dump()));
    }
};

// The argument of the delivery script: a JSON string literal whose content is the envelope.
json delivered(const std::string& script) {
    // The delivery script must be exactly this call with one argument and ";" at the end; that
    // argument parses as a JSON string literal whose content parses again as the envelope.
    const std::string prefix = "window.__VARNHOLD__.__deliver(";
    EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
    EXPECT_EQ(script.substr(script.size() - 2), ");") << script;
    const auto literal = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
    EXPECT_TRUE(literal.is_string()) << script;
    return json::parse(literal.get<std::string>());
}

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() {
        // Both windows start on the local origin.
        host.urls = {{"main", LOCAL}, {"about", "varnhold://localhost/about"}};
        BridgeOptions options;
        // The only commands a granted remote page may call.
        options.remote_commands = {"set_credentials", "is_sidecar_available"};
        options.key = KEY;
        options.services.app_version = "0.2.4";
        // The services record their arguments and succeed, so tests can check what reached them.
        options.services.open_url = [this](const std::string& url) -> tl::expected<void, std::string> {
            opened.push_back(url);
            return {};
        };
        options.services.notify = [this](const std::string& title,
                                         const std::string& body) -> tl::expected<void, std::string> {
            notified.push_back(title + "|" + body);
            return {};
        };
        bridge = std::make_unique<Bridge>(host, std::move(options), handler);
    }

    std::string message(const std::string& command, const json& args = json::object(), const std::string& href = LOCAL,
                        const std::string& kind = "invoke", const std::string& key = KEY) {
        // Ids count from "id-1" within a test; href is the address the page claims to post from.
        return json{{"key", key},         {"id", "id-" + std::to_string(++m_id)},
                    {"kind", kind},       {"href", href},
                    {"command", command}, {"args", args}}
            .dump();
    }

    // Posts a message from the page the window shows and answers the one delivered envelope.
    json call(const std::string& window, const std::string& command, const json& args = json::object(),
              const std::string& kind = "invoke") {
        // Counts scripts before posting, so the test sees exactly one new delivery.
        const std::size_t before = host.scripts.size();
        // The claimed href and the view address are both the window's current address, so the call
        // is judged by a single origin.
        bridge->on_message(window, message(command, args, host.urls.at(window), kind), host.urls.at(window));
        EXPECT_EQ(host.scripts.size(), before + 1) << command;
        // With no new script, back() would read an older delivery or an empty vector, so an empty
        // JSON value is returned.
        if (host.scripts.size() != before + 1) return json();
        EXPECT_EQ(host.scripts.back().first, window);
        return delivered(host.scripts.back().second);
    }

    FakeHost host;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::unique_ptr<Bridge> bridge;
    std::vector<std::string> opened, notified;
    int m_id = 0;
};

TEST_F(BridgeTest, LocalPagesCallCommandsAndGetTheirAnswer) {
    // The members are given out of alphabetical order; ordered_json keeps them, and the handler
    // must receive them as written.
    const json answer = call("main", "get_app_config", json{{"input", json{{"z", 1}, {"a", 2}}}});
    EXPECT_EQ(answer["id"], "id-1");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["value"], "get_app_config");
    ASSERT_EQ(handler->calls.size(), 1u);
    EXPECT_EQ(handler->calls[0].args_json, R"({"input":{"z":1,"a":2}})");  // members keep their order
    EXPECT_EQ(handler->calls[0].window, "main");
    EXPECT_FALSE(handler->calls[0].remote);
    // Every window of the local origin may call.
    EXPECT_EQ(call("about", "open_qel_config")["ok"], true);
}

TEST_F(BridgeTest, MessagesWithoutTheKeyAreDroppedAndLogged) {
    test::ScopedCapture logs;
    for (const std::string& text :
         {message("get_app_config", json::object(), LOCAL, "invoke", "guessed"), std::string("not json"),
          std::string(R"({"id":"1","command":"get_app_config"})"), std::string("[1,2]")}) {
        bridge->on_message("main", text, std::string(LOCAL));
    }
    EXPECT_TRUE(handler->calls.empty());
    EXPECT_TRUE(host.scripts.empty());
    // One log line for each dropped text: a wrong key, text that is not JSON, an object without
    // the key, and JSON that is not an object.
    EXPECT_EQ(logs.lines().size(), 4u);
}

TEST_F(BridgeTest, PagesOfOriginsWithoutAGrantReachNoCommand) {
    // The refusal names the calling origin; each command, known or not, gets this same answer.
    const std::string refusal = "Calls from https://evil.example.com are not allowed by the Varnhold bridge";
    host.urls["main"] = "https://evil.example.com/page";
    for (const char* command : {"get_app_config", "set_credentials", "is_sidecar_available", "launch_portal",
                                "clear_data_and_exit", "get_local_credentials", "no_such_command"}) {
        const json answer = call("main", command);
        EXPECT_EQ(answer["ok"], false) << command;
        EXPECT_EQ(answer["value"], refusal) << command;
    }
    // Framework services are refused to that origin too.
    EXPECT_EQ(call("main", "app_version", json::object(), "framework")["value"], refusal);
    EXPECT_TRUE(handler->calls.empty());

    // Near misses of the local origin are other origins.
    for (const char* url : {"http://localhost/", "varnhold://localhost:8080/", "varnhold://evil/"}) {
        host.urls["main"] = url;
        EXPECT_EQ(call("main", "get_app_config")["ok"], false) << url;
    }
    // A page without an origin cannot be told its refusal apart from another page's: it gets none.
    host.urls["main"] = "about:blank";
    const std::size_t scripts = host.scripts.size();
    // A page without an origin gets no delivery at all, so scripts must not grow.
    bridge->on_message("main", message("get_app_config", json::object(), "about:blank"), std::string("about:blank"));
    EXPECT_EQ(host.scripts.size(), scripts);
    EXPECT_TRUE(handler->calls.empty());
}

TEST_F(BridgeTest, AGrantedPortalCallsOnlyThePortalCommandsAndOnlyInItsWindow) {
    // The grant names a window and an exact host.
    bridge->grant_remote_access("main", "team.portal.example.com");
    host.urls["main"] = PORTAL;
    host.urls["about"] = PORTAL;

    json answer = call("main", "set_credentials", json{{"input", json::object()}});
    EXPECT_EQ(answer["ok"], true);
    ASSERT_EQ(handler->calls.size(), 1u);
    EXPECT_TRUE(handler->calls[0].remote);

    answer = call("main", "get_app_config", json{{"input", json::object()}});
    EXPECT_EQ(answer["ok"], false);
    // A granted portal may call only the remote commands; any other is refused with a message
    // naming the command and the origin.
    EXPECT_EQ(answer["value"], "command get_app_config is not allowed from https://team.portal.example.com");
    EXPECT_EQ(call("main", "launch_portal")["ok"], false);
    EXPECT_EQ(handler->calls.size(), 1u);

    // The grant names the window: the same site in another window is refused.
    EXPECT_EQ(call("about", "set_credentials")["ok"], false);
    // The grant names the domain exactly.
    host.urls["main"] = "https://other.team.portal.example.com/";
    // A subdomain of the granted host does not match.
    EXPECT_EQ(call("main", "set_credentials")["ok"], false);
    EXPECT_EQ(handler->calls.size(), 1u);
    // A refused call adds no grant: one remains.
    EXPECT_EQ(bridge->remote_access().size(), 1u);
}

TEST_F(BridgeTest, ACallThatCrossedANavigationIsRefused) {
    bridge->grant_remote_access("main", "team.portal.example.com");
    // The portal page posted, but the window shows a local page by the time the message arrives:
    // judged by neither origin, the call is refused and its answer reaches no page.
    bridge->on_message("main", message("get_app_config", json::object(), PORTAL), std::string(LOCAL));
    EXPECT_TRUE(handler->calls.empty());
    EXPECT_TRUE(host.scripts.empty());
}

TEST_F(BridgeTest, AnAnswerReachesOnlyThePageOfTheOriginThatCalled) {
    // The call is left open by the handler and answered only after the window has moved to the
    // granted portal.
    bridge->on_message("main", message("later"), std::string(LOCAL));
    ASSERT_TRUE(handler->held.has_value());
    bridge->grant_remote_access("main", "team.portal.example.com");
    host.urls["main"] = PORTAL;
    (*handler->held)(Answer::success(R"({"secret":"config"})"));
    // The answer belongs to the local origin that called, so nothing is delivered to the portal
    // now shown.
    EXPECT_TRUE(host.scripts.empty()) << "a local page's answer reached the portal";

    // Back on a local page, a later answer is delivered; a second answer to one call is not.
    host.urls["main"] = LOCAL;
    // A new call from the local page replaces the held responder.
    bridge->on_message("main", message("later"), std::string(LOCAL));
    (*handler->held)(Answer::success("1"));
    (*handler->held)(Answer::success("2"));
    ASSERT_EQ(host.scripts.size(), 1u);
    // Only the first answer of a call is delivered; the second one is dropped.
    EXPECT_EQ(delivered(host.scripts[0].second)["value"], 1);
}

TEST_F(BridgeTest, HostileTextsStayInsideAJsonStringLiteral) {
    // The text mixes a closing quote and parenthesis, a closing script tag, the line and paragraph
    // separators, a single quote, a backtick and a template placeholder.
    const std::string hostile = "x\"); alert(1); (\"\\</script>\u2028\u2029'`${1}";
    const json answer = call("main", hostile, json{{"input", hostile}});
    // `delivered` parsed the whole text between the fixed call's parentheses as one JSON string:
    // had the hostile text ended the literal, that would have failed.
    EXPECT_EQ(answer["value"], hostile);
    // The handler receives the arguments as the same JSON serialisation the page sent.
    EXPECT_EQ(handler->calls.back().args_json, (json{{"input", hostile}}.dump()));
    // Errors too, and answers that are not JSON become an error, not code.
    bridge->on_message("main", message("later"), std::string(LOCAL));
    (*handler->held)(Answer::success("1); alert(2"));
    const json broken = delivered(host.scripts.back().second);
    EXPECT_EQ(broken["ok"], false);
    EXPECT_EQ(broken["value"], "the command's answer could not be encoded");
}

TEST_F(BridgeTest, ArgumentsNestedTooDeeplyAreRefusedBeforeTheHandler) {
    json deep = json::array();
    // The empty array wrapped 200 times nests 201 levels deep and is refused; the brackets inside
    // the string must not count as nesting.
    for (int i = 0; i < 200; ++i) deep = json::array({deep});
    const json answer = call("main", "get_app_config", json{{"input", deep}, {"text", "[[[[ not nesting ]]]]"}});
    EXPECT_EQ(answer["value"], "The arguments are nested too deeply");
    json fine = json::array();
    for (int i = 0; i < 50; ++i) fine = json::array({fine});
    // Fifty-one levels are accepted, and only this call reaches the handler.
    EXPECT_EQ(call("main", "get_app_config", json{{"input", fine}})["ok"], true);
    EXPECT_EQ(handler->calls.size(), 1u);
}

TEST_F(BridgeTest, FrameworkServicesAnswerWithinTheirScope) {
    EXPECT_EQ(call("main", "app_version", json::object(), "framework")["value"], "0.2.4");
    EXPECT_EQ(call("main", "open_url", json{{"url", "https://example.com/docs"}}, "framework")["ok"], true);
    // Scripts, local files, an address without a host and an unsupported scheme are each refused
    // with the address in the message.
    for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "https://", "ftp://example.com"}) {
        const json refused = call("main", "open_url", json{{"url", url}}, "framework");
        EXPECT_EQ(refused["ok"], false) << url;
        EXPECT_EQ(refused["value"], std::string("Not allowed to open the address ") + url);
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/docs"}));
    EXPECT_EQ(call("main", "notify", json{{"title", "Done"}, {"body", "3 files"}}, "framework")["ok"], true);
    EXPECT_EQ(notified, (std::vector<std::string>{"Done|3 files"}));
    // An unknown framework service is refused, and no framework call reaches the command handler.
    EXPECT_EQ(call("main", "rm_rf", json::object(), "framework")["ok"], false);
    EXPECT_TRUE(handler->calls.empty());
}

TEST(OpenableUrls, FollowTheSchemeAndWordCharacterRule) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com", true},
        {"http://a.b", true},
        {"mailto:support@example.com", true},
        {"tel:12345", true},
        {"https://x", false},
        {"https:///x", false},
        {"mailto:", false},
        {"HTTPS://example.com", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"data:text/html,x", false},
        {"https://a\nb", false},
    };
    // Lower-case http, https, mailto and tel with at least one word character after the scheme
    // part are accepted; a one-letter host, an extra slash, upper case and a newline are refused.
    for (const auto& [url, allowed] : cases) EXPECT_EQ(is_openable_url(url), allowed) << url;
}

TEST_F(BridgeTest, EventsAreJsonAndGoOnlyToPagesThatMayUseTheBridge) {
    // The event script nests the event and its payload in one JSON string literal, in the same way
    // answers are delivered.
    const std::string script = Bridge::event_script("credential-refresh-needed", R"({"profile":"a\"b"})");
    const std::string prefix = "window.__VARNHOLD__ && window.__VARNHOLD__.__event(";
    ASSERT_EQ(script.rfind(prefix, 0), 0u);
    const auto literal = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
    EXPECT_EQ(json::parse(literal.get<std::string>()),
              json::parse(R"({"event":"credential-refresh-needed","payload":{"profile":"a\"b"}})"));
    // A payload that is not JSON is not passed on as code.
    EXPECT_EQ(Bridge::event_script("e", "alert(1)").find("alert(1)"), std::string::npos);

    EXPECT_TRUE(bridge->may_use_bridge("main", LOCAL));
    EXPECT_FALSE(bridge->may_use_bridge("main", PORTAL));
    bridge->grant_remote_access("main", "team.portal.example.com");
    EXPECT_TRUE(bridge->may_use_bridge("main", PORTAL));
    // A grant lets the portal in the named window use the bridge, but not in another window.
    EXPECT_FALSE(bridge->may_use_bridge("about", PORTAL));
}

TEST_F(BridgeTest, ThePageScriptCarriesTheKeyAsAJsonLiteral) {
    const std::string script = bridge->page_script();
    EXPECT_NE(script.find("var KEY = \"k3y-for-tests\";"), std::string::npos);
    EXPECT_NE(script.find("handlers.varnhold"), std::string::npos);
    EXPECT_EQ(script.find("__KEY__"), std::string::npos);
    EXPECT_EQ(script.find("__HANDLER__"), std::string::npos);
    // A bridge without a fixed key draws its own.
    FakeHost other;
    // Empty options and a null handler: the bridge must draw a key of its own.
    Bridge random(other, BridgeOptions{{}, {}, ""}, nullptr);
    EXPECT_EQ(random.page_script().find("k3y-for-tests"), std::string::npos);
    // Two such bridges draw different keys, so their page scripts differ.
    EXPECT_NE(random.page_script(), Bridge(other, BridgeOptions{{}, {}, ""}, nullptr).page_script());
}

}  // namespace
}  // namespace varnhold::shell
