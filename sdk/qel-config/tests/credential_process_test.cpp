/*
 * Tests the credential-process provider by running real shell commands and checking the
 * credentials or error each one yields. Each test builds a provider and drives provide_credentials
 * to completion. It does so either by blocking through run or by spawning the task on a Boost.Asio
 * io_context thread and waiting on a std::future. Tests that need controlled time install a
 * ManualClock as both time source and sleep, then advance it by hand to make limits expire.
 * Logging is checked through a capturing tracing subscriber, so the tests can confirm that command
 * arguments never appear.
 */
#include "qel_config/credential_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qel_wrenfold_async/future/timeout.h"
#include "qel_wrenfold_async/rt/block_on.h"
#include "qel_wrenfold_async/test_util.h"
#include "qel_wrenfold_runtime/client/dns.h"
#include "qel_wrenfold_types/tracing.h"
#include "varnhold_test/eventually.h"

namespace qel_config::credential_process {
namespace {

namespace tracing = qel_wrenfold_types::tracing;
using namespace std::chrono_literals;
using qel_credential_types::CredentialFeature;
using qel_credential_types::CredentialFeatures;
using Kind = CredentialsError::Kind;

using Outcome = tl::expected<Credentials, CredentialsError>;

// Re-awaits the provider's task inside a coroutine that returns std::optional<Outcome>, so run and
// the spawned requests both receive an optional that they then dereference.
qel_wrenfold_async::Task<std::optional<Outcome>> awaited(qel_wrenfold_async::Task<Outcome> task) {
    co_return co_await std::move(task);
}

// Blocks the calling thread until the provider finishes; the optional from awaited is dereferenced
// without a check.
Outcome run(const CredentialProcessProvider& provider) {
    return *qel_wrenfold_async::rt::block_on(awaited(provider.provide_credentials().get()));
}

// Builds a provider from a shell command and an optional profile account id, sets no time limit or
// clock on it, and runs it to completion.
tl::expected<Credentials, CredentialsError> run(std::string command, std::optional<std::string> account = {}) {
    return run(CredentialProcessProvider(CommandWithSensitiveArgs(std::move(command)), std::move(account)));
}

/** The display of a provider error's source ("" without one). */
std::string error_text(const CredentialsError& e) {
    // Tests compare this whole string, so the error source's display text is what they pin down
    // exactly.
    return e.source() ? qel_wrenfold_types::error::display_string(*e.source()) : std::string();
}

// Wraps json in single quotes after printf '%s', so it is printed verbatim with no trailing
// newline; the json must therefore contain no single quote.
std::string printing(const std::string& json) { return "printf '%s' '" + json + "'"; }

TEST(SensitiveCommand, ShowsOnlyTheFirstWord) {
    // Each pair is a command and how it must be shown: the first word stays and everything after
    // the first whitespace is replaced. A leading space gives an empty first word, U+3000 counts
    // as whitespace, and a leading NAME=value has its value redacted as well.
    const std::pair<std::string, std::string> cases[] = {
        {"tool --profile dev", "tool ** arguments redacted **"},
        {"tool", "tool"},
        {" tool", " ** arguments redacted **"},
        {"tool\u3000x", "tool ** arguments redacted **"},
        {"TOKEN=topsecret tool --x", "TOKEN=** redacted ** ** arguments redacted **"},
        {"KEY=v", "KEY=** redacted **"},
    };
    for (const auto& [command, shown] : cases) {
        const CommandWithSensitiveArgs c(command);
        EXPECT_EQ(fmt::display_string(c), shown) << command;
        // The debug form is the display form wrapped in double quotes.
        EXPECT_EQ(fmt::debug_string(c), "\"" + shown + "\"") << command;
    }
}

// A full document plus a profile account id must map onto every credential field and tag the
// result with the CredentialsProcess feature.
TEST(CredentialProcess, ReadsTheOutputDocument) {
    auto creds = run(printing(R"({"Version":1,"AccessKeyId":"AKID","SecretAccessKey":"SECRET",)"
                              R"("SessionToken":"TOKEN","Expiration":"2024-05-01T12:20:30+02:00"})"),
                     "111122223333");
    ASSERT_TRUE(creds) << error_text(creds.error());
    EXPECT_EQ(creds->access_key_id(), "AKID");
    EXPECT_EQ(creds->secret_access_key(), "SECRET");
    EXPECT_EQ(creds->session_token(), "TOKEN");
    // The expected time point is the Expiration instant in UTC seconds, so the +02:00 offset must
    // be applied, not dropped.
    EXPECT_EQ(creds->expiry(), std::chrono::system_clock::time_point(std::chrono::seconds(1714558830)));
    EXPECT_EQ(creds->provider_name(), "CredentialProcess");
    ASSERT_NE(creds->account_id(), nullptr);
    EXPECT_EQ(creds->account_id()->as_str(), "111122223333");
    const auto* features = creds->get_property<CredentialFeatures>();
    ASSERT_NE(features, nullptr);
    EXPECT_EQ(*features, CredentialFeatures{CredentialFeature::CredentialsProcess});
}

TEST(CredentialProcess, OutputRules) {
    struct Case {
        std::string json;
        std::optional<std::string> profile_account;
        // Empty means the document must parse.
        std::string error;  // empty: credentials expected
        // Expected account id: an AccountId in the output wins over profile_account (second case),
        // otherwise the profile's value is used (third case).
        std::optional<std::string> account = std::nullopt;
        // No case sets this, so every successful document here lacks Expiration and must have no
        // expiry.
        bool expires = false;
    };
    // Prefix shared by every parse-error message below.
    const std::string parse = "Error retrieving credentials from external process, could not parse response: ";
    // Field names match case-insensitively and Version 1.0 is accepted as a number, but a string
    // "1" counts as a missing Version and 2 is refused as unknown.
    const Case cases[] = {
        {R"({"version":1.0,"accesskeyid":"A","SECRETACCESSKEY":"S"})", std::nullopt, "", std::nullopt, false},
        {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","AccountId":"out"})", "profile", "", "out", false},
        {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S"})", "profile", "", "profile", false},
        {R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"S"})", std::nullopt,
         parse + "Invalid field in response: `version`. unknown version number: 2"},
        {R"({"Version":"1","AccessKeyId":"A","SecretAccessKey":"S"})", std::nullopt,
         parse + "Expected field `Version` in response but it was missing"},
        {R"({"Version":1,"SecretAccessKey":"S"})", std::nullopt,
         parse + "Expected field `AccessKeyId` in response but it was missing"},
        {R"({"Version":1,"AccessKeyId":"A"})", std::nullopt,
         parse + "Expected field `SecretAccessKey` in response but it was missing"},
        {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"soon"})", std::nullopt,
         parse + "Invalid field in response: `Expiration`. invalid date-time: *"},
    };
    for (const auto& c : cases) {
        // Each document is printed by a real shell command, so parsing sees exactly the process's
        // stdout.
        auto creds = run(printing(c.json), c.profile_account);
        if (c.error.empty()) {
            ASSERT_TRUE(creds) << c.json << ": " << error_text(creds.error());
            // No case includes SessionToken, so every success must come back without one.
            EXPECT_EQ(creds->session_token(), std::nullopt);
            EXPECT_EQ(creds->expiry().has_value(), c.expires);
            // account_id is compared through its inner string, or nullopt when it is absent.
            EXPECT_EQ(creds->account_id() ? std::optional<std::string>(creds->account_id()->inner) : std::nullopt,
                      c.account)
                << c.json;
            continue;
        }
        ASSERT_FALSE(creds) << c.json;
        EXPECT_EQ(creds.error().kind(), Kind::ProviderError);
        const std::string text = error_text(creds.error());
        // A trailing '*' marks a prefix match, so the date parser's own wording is not pinned; for
        // "soon" only the text up to "invalid date-time: " is compared.
        if (c.error.back() == '*') {
            EXPECT_EQ(text.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1));
        } else {
            EXPECT_EQ(text, c.error);
        }
    }
}

// Non-zero exit, bad UTF-8 on stderr, death by signal, empty stdout and bad UTF-8 on stdout each
// must become a ProviderError with this exact text.
TEST(CredentialProcess, FailingCommands) {
    const std::pair<std::string, std::string> cases[] = {
        {"echo oops >&2; exit 3",
         "Error retrieving credentials: external process exited with code exit status: 3. Stderr: oops\n"},
        {"printf '\\377' >&2; exit 1",
         "Error retrieving credentials: external process exited with code exit status: 1. Stderr: could not decode "
         "stderr as UTF-8"},
        {"kill -9 $$", "Error retrieving credentials: external process exited with code signal: 9 (SIGKILL). Stderr: "},
        // Standard input is /dev/null: a command that reads it sees its end at once, and prints nothing.
        {"cat",
         "Error retrieving credentials from external process, could not parse response: invalid JSON in "
         "response: expected a JSON document starting with `{`"},
        {"printf '\\377'",
         "Error retrieving credentials from external process: could not decode output as UTF-8: invalid utf-8 "
         "sequence"},
    };
    for (const auto& [command, text] : cases) {
        auto creds = run(command);
        ASSERT_FALSE(creds) << command;
        EXPECT_EQ(creds.error().kind(), Kind::ProviderError);
        EXPECT_EQ(error_text(creds.error()), text) << command;
    }
}

// Output past 1048576 bytes on stdout or on stderr must stop reading and end the process group.
// yes never exits, so without that cap this test could not finish; head writes exactly one byte
// over.
TEST(CredentialProcess, HugeOutputEndsTheCommand) {
    for (const std::string command : {"yes", "yes >&2", "head -c 1048577 /dev/zero"}) {
        auto creds = run(command);
        ASSERT_FALSE(creds) << command;
        EXPECT_EQ(error_text(creds.error()),
                  "Error retrieving credentials from external process: the command wrote more than 1048576 bytes; its "
                  "process group was ended")
            << command;
    }
    // Exactly the cap is still read (and then refused as a document, not as too long).
    auto at_cap = run("head -c 1048576 /dev/zero | tr '\\0' ' '");
    // 1048576 spaces are not a JSON object, so the failure is a parse error rather than the size
    // error.
    ASSERT_FALSE(at_cap);
    EXPECT_NE(error_text(at_cap.error()).find("could not parse response"), std::string::npos);
}

// True once pid cannot be signalled or is a zombie; the state letter in /proc/<pid>/stat follows
// ") " after the command name, and rfind copes with a ')' inside that name.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The shell backgrounds sleep, records its pid and waits; with a 300 ms limit the provider must
// end the whole group, so the grandchild sleep dies too, not only the shell.
TEST(CredentialProcess, TimeLimitEndsTheWholeProcessGroup) {
    // Including this process's pid keeps concurrent test processes from sharing the pid file.
    const auto dir = std::filesystem::temp_directory_path() / ("credproc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto pidfile = dir / "child.pid";
    CredentialProcessProvider provider(
        CommandWithSensitiveArgs("sleep 1000 & echo $! > " + pidfile.string() + "; wait"), std::nullopt);
    provider.time_limit(std::chrono::milliseconds(300));
    auto creds = run(provider);
    ASSERT_FALSE(creds);
    EXPECT_EQ(error_text(creds.error()),
              "Error retrieving credentials from external process: the command did not finish within 300 ms; its "
              "process group was ended");
    pid_t child = 0;
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    // eventually retries because the kill takes effect asynchronously; a zombie already counts as
    // gone.
    EXPECT_TRUE(varnhold_test::eventually([&] { return process_gone(child); }));
    std::filesystem::remove_all(dir);
}

TEST(CredentialProcess, HungCommandsHoldUpNothingAndAllEndAtTheLimit) {
    // Eight requests on one run loop run a command that never exits: all eight run at once, each
    // with its limit counted from its request, while an address lookup on the same loop is
    // answered; when the limit runs out, every one of them ends.
    auto clock = std::make_shared<qel_wrenfold_async::test_util::ManualClock>();
    // The loop runs on its own thread, and the work guard keeps io.run() from returning while no
    // work is queued.
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    CredentialProcessProvider provider(CommandWithSensitiveArgs("sleep 1000"), std::nullopt);
    // Both time and sleeping come from the ManualClock, so no limit elapses until the test
    // advances it.
    provider.time(qel_wrenfold_async::time::SharedTimeSource(clock),
                  qel_wrenfold_async::rt::sleep::SharedAsyncSleep(clock));
    std::vector<std::future<std::optional<Outcome>>> requests;
    for (int i = 0; i < 8; ++i) {
        requests.push_back(
            boost::asio::co_spawn(io, awaited(provider.provide_credentials().get()), boost::asio::use_future));
    }
    // Eight pending sleeps on the clock, one per request's limit, show all eight commands were
    // running at once.
    EXPECT_TRUE(varnhold_test::eventually([&] { return clock->sleeper_count() == 8; }));

    // A lookup on the same loop must complete while the commands hang, showing that their waits do
    // not block the loop; an IP literal resolves to itself.
    auto lookup = [](std::string name) -> qel_wrenfold_async::Task<std::vector<std::string>> {
        auto resolving = qel_wrenfold_runtime::client::dns::BlockingDnsResolver().resolve_dns(name).get();
        auto resolved = co_await std::move(resolving);
        co_return resolved ? *resolved : std::vector<std::string>{};
    };
    auto looked_up = boost::asio::co_spawn(io, lookup("127.0.0.1"), boost::asio::use_future);
    ASSERT_TRUE(varnhold_test::eventually([&] { return looked_up.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(looked_up.get(), std::vector<std::string>{"127.0.0.1"});

    // Every limit was counted from the same manual instant, so one advance expires all eight; the
    // expected message puts DEFAULT_TIME_LIMIT at 60000 ms.
    clock->advance(DEFAULT_TIME_LIMIT);
    for (auto& request : requests) {
        ASSERT_TRUE(varnhold_test::eventually([&] { return request.wait_for(0s) == std::future_status::ready; }));
        auto outcome = *request.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(error_text(outcome.error()),
                  "Error retrieving credentials from external process: the command did not finish within 60000 ms; "
                  "its process group was ended");
    }
    // Dropping the guard lets io.run() return once its work is done, so join does not hang.
    work.reset();
    loop.join();
}

// The caller times out after one second, but the command keeps running until the provider's own
// limit, after which its process must be ended and reaped.
TEST(CredentialProcess, AnAbandonedCommandRunsOnUntilTheLimitAndIsReaped) {
    const auto dir = std::filesystem::temp_directory_path() / ("credproc-abandoned-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto pidfile = dir / "shell.pid";
    auto clock = std::make_shared<qel_wrenfold_async::test_util::ManualClock>();
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    CredentialProcessProvider provider(CommandWithSensitiveArgs("echo $$ > " + pidfile.string() + "; sleep 1000"),
                                       std::nullopt);
    provider.time(qel_wrenfold_async::time::SharedTimeSource(clock),
                  qel_wrenfold_async::rt::sleep::SharedAsyncSleep(clock));
    // The caller gives up after one second.
    auto impatient =
        [](qel_wrenfold_async::Task<Outcome> asking,
           std::shared_ptr<qel_wrenfold_async::test_util::ManualClock> clock) -> qel_wrenfold_async::Task<bool> {
        // After one second of manual time, timeout abandons the provider's task, and the outcome
        // then has no value.
        auto limited = qel_wrenfold_async::future::timeout::timeout(*clock, 1s, std::move(asking));
        auto outcome = co_await std::move(limited);
        co_return outcome.has_value();
    };
    auto request =
        boost::asio::co_spawn(io, impatient(provider.provide_credentials().get(), clock), boost::asio::use_future);
    pid_t shell = 0;
    // Two sleepers are the caller's timeout and the provider's limit; the pid file is re-read on
    // each try until the shell has written it.
    ASSERT_TRUE(varnhold_test::eventually([&] {
        std::ifstream(pidfile) >> shell;
        return shell > 0 && clock->sleeper_count() == 2;
    }));
    // One second fires only the caller's timeout; the provider's limit is still pending.
    clock->advance(1s);
    ASSERT_TRUE(varnhold_test::eventually([&] { return request.wait_for(0s) == std::future_status::ready; }));
    EXPECT_FALSE(request.get());
    // Left running, with the rest of its time.
    ASSERT_TRUE(varnhold_test::eventually([&] { return clock->sleeper_count() == 1; }));
    EXPECT_FALSE(process_gone(shell));
    // Brings the total advance since the request to DEFAULT_TIME_LIMIT, which expires the
    // provider's limit.
    clock->advance(DEFAULT_TIME_LIMIT - 1s);
    // Ended and reaped: no zombie is left.
    EXPECT_TRUE(varnhold_test::eventually([&] { return ::kill(shell, 0) != 0; }));
    work.reset();
    loop.join();
    std::filesystem::remove_all(dir);
}

// A succeeding and a failing command both contain topsecret; neither the logs, nor the error text,
// nor the provider's debug form may reveal it.
TEST(CredentialProcess, LogsNeverShowArguments) {
    auto capture = std::make_shared<tracing::CaptureSubscriber>();
    tracing::ScopedSubscriber scope(capture);
    auto ok = run("TOKEN=topsecret " + printing(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"S"})"));
    ASSERT_TRUE(ok);
    // topsecret sits in a shell comment, so the command still exits with 4.
    auto failed = run("exit 4 # topsecret");
    ASSERT_FALSE(failed);
    EXPECT_EQ(capture->all_text().find("topsecret"), std::string::npos);
    EXPECT_EQ(error_text(failed.error()).find("topsecret"), std::string::npos);
    // Each run logs the loading message once, and only the success, which has no Expiration, logs
    // the no-expiration message.
    EXPECT_EQ(capture->count_containing("loading credentials from external process"), 2u);
    EXPECT_EQ(capture->count_containing("no expiration provided for credentials provider credentials"), 1u);
    const auto events = capture->events();
    ASSERT_FALSE(events.empty());
    // The first event comes from this module and carries the command field already redacted.
    EXPECT_EQ(events.front().target, "qel_config::credential_process");
    EXPECT_EQ(events.front().field("command"), "TOKEN=** redacted ** ** arguments redacted **");
    CredentialProcessProvider provider(CommandWithSensitiveArgs("tool topsecret"), std::nullopt);
    EXPECT_EQ(fmt::debug_string(provider),
              "CredentialProcessProvider { command: \"tool ** arguments redacted **\", profile_account_id: None }");
}

}  // namespace
}  // namespace qel_config::credential_process
