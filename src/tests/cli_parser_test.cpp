#include "cli.h"

#include <gtest/gtest.h>

#include <fstream>

#include "credentials.h"
#include "utils/tests/test_env.h"

namespace varnhold::cli {
namespace {

std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(CliParser, AcceptsTheGrammar) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> subcommand;
        std::map<std::string, std::string, std::less<>> values;
        std::set<std::string, std::less<>> flags;
        bool version = false;
    };
    const Case cases[] = {
        {{}, std::nullopt, {}, {}},
        {words({"-v"}), std::nullopt, {}, {}, true},
        {words({"--version"}), std::nullopt, {}, {}, true},
        {words({"get-credentials", "-p", "dev"}), "get-credentials", {{"profile", "dev"}}, {}},
        {words({"get-credentials", "-pdev"}), "get-credentials", {{"profile", "dev"}}, {}},
        {words({"get-credentials", "-p=dev"}), "get-credentials", {{"profile", "dev"}}, {}},
        {words({"get-credentials", "--profile=a=b"}), "get-credentials", {{"profile", "a=b"}}, {}},
        {words({"login", "--profile", "my profile"}), "login", {{"profile", "my profile"}}, {}},
        {words({"logout", "--profile="}), "logout", {{"profile", ""}}, {}},
        {words({"handle-url", "--url", "varnhold-desktop://launch?profile=x"}),
         "handle-url",
         {{"url", "varnhold-desktop://launch?profile=x"}},
         {}},
        {words({"create-profile", "--monitor-url", "https://a.b.c", "--enable-auto-login", "--profile", "p",
                "--monitor-id", "7"}),
         "create-profile",
         {{"profile", "p"}, {"monitor-id", "7"}, {"monitor-url", "https://a.b.c"}},
         {"enable-auto-login"}},
        {words({"-v", "login", "-p", "x"}), "login", {{"profile", "x"}}, {}, true},
    };
    for (const auto& c : cases) {
        auto parsed = parse_command_line(c.args);
        ASSERT_TRUE(parsed.has_value()) << testing::PrintToString(c.args) << ": " << parsed.error();
        EXPECT_FALSE(parsed->help);
        EXPECT_EQ(parsed->subcommand, c.subcommand);
        EXPECT_EQ(parsed->values, c.values) << testing::PrintToString(c.args);
        EXPECT_EQ(parsed->flags, c.flags);
        EXPECT_EQ(parsed->version, c.version);
    }
}

TEST(CliParser, RefusesWithAMessageNamingTheArgument) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {words({"--profile", "x"}), "unexpected argument '--profile' found"},
        {words({"-x"}), "unexpected argument '-x' found"},
        {words({"frobnicate"}), "unrecognized subcommand 'frobnicate'"},
        {words({"login"}), "the following required arguments were not provided:\n  --profile <profile>"},
        {words({"login", "-p"}), "a value is required for '--profile <profile>' but none was supplied"},
        {words({"login", "-p", "--version"}), "a value is required for '--profile <profile>' but none was supplied"},
        {words({"login", "-p", "a", "-p", "b"}), "the argument '--profile <profile>' cannot be used multiple times"},
        {words({"login", "-p", "a", "extra"}), "unexpected argument 'extra' found"},
        {words({"login", "-p", "a", "--version"}), "unexpected argument '--version' found"},
        {words({"-v", "-v"}), "the argument '--version' cannot be used multiple times"},
        {words({"--version=true"}), "unexpected value 'true' for '--version' found; no more were expected"},
        {words({"create-profile", "--profile", "p", "--monitor-url", "u"}),
         "the following required arguments were not provided:\n  --monitor-id <monitor-id>"},
        {words({"help", "nope"}), "unrecognized subcommand 'nope'"},
        {words({"--", "login"}), "unexpected argument 'login' found"},
    };
    for (const auto& [args, problem] : cases) {
        auto parsed = parse_command_line(args);
        ASSERT_FALSE(parsed.has_value()) << testing::PrintToString(args);
        EXPECT_TRUE(parsed.error().starts_with(std::string("error: ") + problem)) << parsed.error();
        EXPECT_NE(parsed.error().find("Usage: varnhold-desktop"), std::string::npos) << parsed.error();
    }
}

TEST(CliParser, HelpNamesTheProgramAndItsCommands) {
    for (const auto& args : {words({"--help"}), words({"-h"}), words({"help"}), words({"login", "-h"}),
                             words({"help", "login"}), words({"-v", "--help"})}) {
        auto parsed = parse_command_line(args);
        ASSERT_TRUE(parsed && parsed->help) << testing::PrintToString(args);
        const std::string& text = *parsed->help;
        EXPECT_TRUE(text.starts_with("Varnhold 0.2.4\nQuellora Web Services\n")) << text;
        EXPECT_NE(text.find("Usage: varnhold-desktop"), std::string::npos);
    }
    const std::string top = help_text(std::nullopt, true);
    EXPECT_NE(top.find("Application for interacting with Varnhold from your desktop"), std::string::npos);
    for (const char* name : {"create-profile", "handle-url", "logout", "login", "get-credentials", "-v, --version"})
        EXPECT_NE(top.find(name), std::string::npos) << name;
    EXPECT_NE(help_text(std::nullopt, false).find("Interact with Varnhold from your desktop"), std::string::npos);
    EXPECT_NE(help_text("login", false).find("-p, --profile <profile>"), std::string::npos);
}

TEST(EvaluateCli, TurnsTheCommandLineIntoOneAction) {
    auto eval = [](std::initializer_list<const char*> list) { return evaluate_cli(words(list)); };
    EXPECT_TRUE(std::holds_alternative<action::None>(eval({})));
    EXPECT_EQ(std::get<action::Print>(eval({"-v"})).text, "Varnhold version 0.2.4");
    EXPECT_EQ(std::get<action::Login>(eval({"login", "-p", "dev"})).profile, "dev");
    EXPECT_EQ(std::get<action::Logout>(eval({"logout", "--profile", "dev"})).profile, "dev");
    EXPECT_EQ(std::get<action::HandleUrl>(eval({"handle-url", "--url", "x"})).url, "x");
    auto create = std::get<action::CreateProfile>(eval({"create-profile", "--profile", "p", "--monitor-id", "ignored",
                                                        "--monitor-url", "https://u", "--set-as-tessary-default"}));
    EXPECT_EQ(create.profile, "p");
    EXPECT_EQ(create.monitor_url, "https://u");
    EXPECT_FALSE(create.enable_auto_login);
    EXPECT_TRUE(create.set_as_default);
    EXPECT_TRUE(std::get<action::Print>(eval({"help"})).text.starts_with("Varnhold 0.2.4"));
    EXPECT_TRUE(std::get<action::Error>(eval({"login"})).text.starts_with("failed to parse CLI arguments: error: "));
}

TEST(GetCredentials, ProfileNameIsTheJsonTextWithoutQuotes) {
    EXPECT_EQ(get_credentials_profile_name("dev_01-x"), "dev_01-x");
    EXPECT_EQ(get_credentials_profile_name("a\"b"), "a\\b");
    EXPECT_EQ(get_credentials_profile_name("a\\b"), "a\\\\b");
    EXPECT_EQ(get_credentials_profile_name("a\nb"), "a\\nb");
    EXPECT_EQ(get_credentials_profile_name("caf\xC3\xA9"), "caf\xC3\xA9");
}

class PrintCredentials : public testing::Test {
protected:
    void store(std::string_view profile, std::string_view text) {
        std::ofstream(credentials::credentials_file_path(m_dir.path(), profile), std::ios::binary) << text;
    }
    static std::string record(std::string_view expiration) {
        return R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","SessionToken":"ST","Expiration":")" +
               std::string(expiration) + R"(","AccessToken":"AT","IdToken":"IT"})";
    }
    test::TempDir m_dir;
    const utils::UtcDateTime m_now = *utils::parse_rfc3339("2025-01-01T12:00:00Z");
};

TEST_F(PrintCredentials, PrintsAValidRecordCompactly) {
    store("dev", "  " + record("2025-01-01T14:00:00+02:00") + "\n");  // noon UTC: not expired when equal
    auto action = print_credentials(m_dir.path(), "dev", m_now);
    ASSERT_TRUE(std::holds_alternative<action::Print>(action));
    EXPECT_EQ(std::get<action::Print>(action).text, record("2025-01-01T12:00:00Z"));

    store("soon", record("2025-01-01T12:05:00Z"));  // inside ten minutes: printed all the same
    EXPECT_TRUE(std::holds_alternative<action::Print>(print_credentials(m_dir.path(), "soon", m_now)));
}

TEST_F(PrintCredentials, UnknownOrExpired) {
    const std::string unknown = "Profile dev is unknown to Varnhold. Please log in to this Profile using Varnhold";
    EXPECT_EQ(std::get<action::Error>(print_credentials(m_dir.path(), "dev", m_now)).text, unknown);
    for (const std::string& broken : {std::string(), std::string("{}"), record("2025-01-01T12:00:00Z").substr(0, 40),
                                      record("2025-01-01T12:00:00Z") + "x", std::string("\xFF\xFE"),
                                      record("2025-01-01T12:00:00Z").replace(1, 9, "\"version\"")}) {
        store("dev", broken);
        EXPECT_EQ(std::get<action::Error>(print_credentials(m_dir.path(), "dev", m_now)).text, unknown) << broken;
    }
    store("dev", record("2025-01-01T11:59:59Z"));
    EXPECT_EQ(std::get<action::Error>(print_credentials(m_dir.path(), "dev", m_now)).text,
              "Profile dev credentials are expired. Please log in to this QEL Profile using Varnhold to refresh them "
              "and try again.");
    store("dev", record("2025-01-01T11:59:59.999Z"));
    EXPECT_TRUE(std::holds_alternative<action::Error>(print_credentials(m_dir.path(), "dev", m_now)));
}

}  // namespace
}  // namespace varnhold::cli
