/*
 * Dispatches page commands by name through a fixed table of records, each holding a command's
 * name, where it runs, who may call it and its handler. `Handler::handle` finds the record, parses
 * the argument text once, and runs the handler either on the calling thread or as a self-contained
 * task given to `env.run_async`. Each handler pulls its arguments through `take`, runs one command
 * body with the shared state and environment, and turns the outcome into a success or error
 * answer. A handler that gives no answer leaves the page's call unanswered. The name lists are
 * built once from the same table, so they follow table order.
 */
#include "commands/table.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/profiles.h"
#include "commands/records.h"
#include "commands/session.h"
#include "commands/settings.h"
#include "commands/signin.h"
#include "sleep_inhibitor.h"
#include "utils/exit_utilities.h"

namespace varnhold::commands {

namespace {

using json = nlohmann::ordered_json;
using utils::json::Reader;

// Compact form with no indentation; invalid UTF-8 in a string becomes replacement characters
// instead of throwing, so encoding an answer cannot fail.
std::string reply_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// --- argument taking ---

// The member under `key` of the call's argument object, decoded by `read`; the error is the
// invalid-arguments text the page receives.
template <class T, class ReadFn>
tl::expected<T, std::string> take(const Call& call, std::string_view key, ReadFn read) {
    // For example, key "input", command "reset_ui" and reason "x" give "invalid args `input` for
    // command `reset_ui`: x".
    auto fail = [&](const std::string& reason) {
        return tl::unexpected("invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + reason);
    };
    // The same text serves when the arguments are not an object at all (a body that failed to
    // parse) and when the key is absent.
    const std::string missing = "command " + call.name + " missing required key " + std::string(key);
    if (!call.args.is_object()) return fail(missing);
    const auto member = call.args.find(std::string(key));
    if (member == call.args.end()) return fail(missing);
    // The value was parsed already: read its compact form in value mode (no places in reasons).
    const std::string text = reply_text(*member);
    // The reader sees only this one member's text, so `read` decodes exactly that value and
    // nothing around it.
    Reader reader(text, Reader::Mode::Value);
    auto value = read(reader);
    if (!value) return fail(value.error().message);
    return std::move(*value);
}

// Every record-typed argument travels under the key "input" and is decoded by the record type's
// own static `read`.
template <class Record>
tl::expected<Record, std::string> take_input(const Call& call) {
    return take<Record>(call, "input", [](Reader& r) { return Record::read(r); });
}

// --- answers ---

shell::Answer ok_null() { return shell::Answer::success("null"); }
shell::Answer ok_bool(bool value) { return shell::Answer::success(value ? "true" : "false"); }
shell::Answer ok_json(const json& value) { return shell::Answer::success(reply_text(value)); }
shell::Answer error(std::string_view text) { return shell::Answer::error_text(text); }

// Any success value is dropped and the page receives null; a failure becomes the error text
// unchanged.
template <class T>
shell::Answer void_answer(const tl::expected<T, std::string>& result) {
    return result ? ok_null() : error(result.error());
}

// For example, "validate_portal" gives "The command validate_portal is not available yet".
std::string not_available(const std::string& command) { return "The command " + command + " is not available yet"; }

// --- one handler per command: take the arguments in the table's order, run, encode ---

std::optional<shell::Answer> handle_reset_ui(const Call& call) {
    // An argument error is answered before the body runs, so a malformed call changes nothing.
    auto input = take_input<ResetUI>(call);
    if (!input) return error(input.error());
    // `reset_ui` reports no outcome here, so a well-formed call always answers null.
    reset_ui(*input, call.state, call.env);
    return ok_null();
}

std::optional<shell::Answer> handle_set_autologin(const Call& call) {
    auto auto_login = take<bool>(call, "autoLogin", [](Reader& r) { return r.read_bool(); });
    if (!auto_login) return error(auto_login.error());
    return void_answer(set_autologin(*auto_login, *call.state.config));
}

std::optional<shell::Answer> handle_launch_portal(const Call& call) {
    auto input = take_input<LaunchPortalInput>(call);
    if (!input) return error(input.error());
    return void_answer(launch_portal(*input, call.state, call.env));
}

// Takes no arguments; whatever the page sent is not read.
std::optional<shell::Answer> handle_inhibit_sleep(const Call&) { return void_answer(sleep_inhibitor::inhibit()); }

std::optional<shell::Answer> handle_uninhibit_sleep(const Call&) { return void_answer(sleep_inhibitor::uninhibit()); }

std::optional<shell::Answer> handle_get_app_config(const Call& call) {
    auto input = take_input<GetPortalDesktopConfig>(call);
    if (!input) return error(input.error());
    // The encoding below can still fail, when a configuration path is not valid UTF-8.
    auto copy = get_app_config(*call.state.config);
    if (!copy) return error(copy.error());
    auto encoded = config::to_json(*copy);
    return encoded ? ok_json(*encoded) : error(encoded.error());
}

std::optional<shell::Answer> handle_is_url_trusted(const Call& call) {
    auto input = take_input<IsURLTrusted>(call);
    if (!input) return error(input.error());
    // The reachability check comes from the environment, so the handler itself does no network
    // work.
    return void_answer(is_url_trusted_command(*input, *call.state.config, call.env.check_reachable));
}

std::optional<shell::Answer> handle_delete_profile(const Call& call) {
    auto profile = take<std::string>(call, "profileName", [](Reader& r) { return r.read_string(); });
    if (!profile) return error(profile.error());
    return void_answer(delete_profile(*profile, *call.state.config));
}

std::optional<shell::Answer> handle_set_credentials(const Call& call) {
    auto input = take_input<SetCredentialsInput>(call);
    if (!input) return error(input.error());
    auto settings = set_credentials(*input, *call.state.config, call.env);
    if (!settings) return error(settings.error());
    return ok_json(config::to_json(*settings));
}

std::optional<shell::Answer> handle_open_qel_config(const Call& call) { return void_answer(open_qel_config(call.env)); }

std::optional<shell::Answer> handle_validate_portal(const Call& call) {
    auto input = take_input<ValidatePortal>(call);
    if (!input) return error(input.error());
    // `check_portal` is optional in the environment; without it the command refuses with the
    // not-available text.
    if (!call.env.check_portal) return error(not_available(call.name));
    auto valid = call.env.check_portal(input->url);
    if (!valid) return error(valid.error());
    // The check refuses every failure with a message; it never answers false.
    return ok_bool(true);
}

std::optional<shell::Answer> handle_get_qel_profiles(const Call&) {
    auto profiles = get_qel_profiles();
    // This failure is answered as a JSON error value, not as plain error text like the other
    // handlers.
    if (!profiles) return shell::Answer::error_json(reply_text(to_json(profiles.error())));
    return ok_json(to_json(*profiles));
}

std::optional<shell::Answer> handle_clear_data_and_exit(const Call& call) {
    auto input = take_input<LogoutAndClearDataInput>(call);
    if (!input) return error(input.error());
    // The process ends inside: the call is never answered.
    clear_data_and_exit(*call.state.config, call.env);
    // No answer signals `handle` to skip `respond`.
    return std::nullopt;
}

std::optional<shell::Answer> handle_check_network_status(const Call& call) {
    // `check_network_status` has no failure case here, so this command always answers a JSON
    // value.
    return ok_json(to_json(check_network_status(*call.state.config, call.env)));
}

std::optional<shell::Answer> handle_is_sidecar_available(const Call&) { return ok_bool(is_sidecar_available()); }

std::optional<shell::Answer> handle_get_local_credentials(const Call& call) {
    auto input = take_input<GetLocalCredentialsInput>(call);
    if (!input) return error(input.error());
    auto credentials = get_local_credentials(call.state, call.env);
    if (!credentials) return error(credentials.error());
    return ok_json(to_json(*credentials));
}

std::optional<shell::Answer> handle_update_profile_settings(const Call& call) {
    auto input = take_input<ProfileSettings>(call);
    if (!input) return error(input.error());
    return void_answer(update_profile_settings(*input, *call.state.config));
}

std::optional<shell::Answer> handle_update_application_settings(const Call& call) {
    auto input = take_input<ApplicationSettings>(call);
    if (!input) return error(input.error());
    return void_answer(update_application_settings(*input, *call.state.config));
}

std::optional<shell::Answer> handle_get_tessary_cli_version(const Call& call) {
    // Without a probe the page receives a default-constructed record, not an error.
    const auto probed = call.env.probe_tessary_cli ? call.env.probe_tessary_cli() : tessary::TessaryCliConfig{};
    return ok_json(config::to_json(probed));
}

// Short names that keep each table row on one line.
constexpr auto SYNC = Runs::Synchronously;
constexpr auto ASYNC = Runs::OnWorkerPool;
constexpr auto APP = Callers::AppPages;
constexpr auto ANY = Callers::AppAndGrantedPortalPages;

// `find_command` returns the first row whose name matches, so names must be unique. Row order also
// fixes the order of both name lists.
constexpr std::array<CommandRecord, 19> TABLE{{
    {"reset_ui", ASYNC, APP, handle_reset_ui},
    {"set_autologin", SYNC, ANY, handle_set_autologin},
    {"launch_portal", ASYNC, APP, handle_launch_portal},
    {"inhibit_sleep", SYNC, ANY, handle_inhibit_sleep},
    {"get_app_config", SYNC, APP, handle_get_app_config},
    {"is_url_trusted", SYNC, APP, handle_is_url_trusted},
    {"delete_profile", SYNC, APP, handle_delete_profile},
    {"set_credentials", ASYNC, ANY, handle_set_credentials},
    {"open_qel_config", SYNC, APP, handle_open_qel_config},
    {"validate_portal", ASYNC, APP, handle_validate_portal},
    {"uninhibit_sleep", SYNC, ANY, handle_uninhibit_sleep},
    {"get_qel_profiles", SYNC, APP, handle_get_qel_profiles},
    {"clear_data_and_exit", SYNC, ANY, handle_clear_data_and_exit},
    {"check_network_status", SYNC, APP, handle_check_network_status},
    {"is_sidecar_available", SYNC, ANY, handle_is_sidecar_available},
    {"get_local_credentials", ASYNC, ANY, handle_get_local_credentials},
    {"update_profile_settings", SYNC, APP, handle_update_profile_settings},
    {"update_application_settings", SYNC, APP, handle_update_application_settings},
    {"get_tessary_cli_version", SYNC, APP, handle_get_tessary_cli_version},
}};

// Takes a plain function pointer; the captureless lambdas passed below convert to it.
std::vector<std::string> names_where(bool (*keep)(const CommandRecord&)) {
    std::vector<std::string> names;
    for (const CommandRecord& record : TABLE)
        if (keep(record)) names.emplace_back(record.name);
    return names;
}

}  // namespace

// The span views the static array, so it stays valid for the whole run.
std::span<const CommandRecord> command_table() { return TABLE; }

const CommandRecord* find_command(std::string_view name) {
    // Linear scan with exact, case-sensitive comparison; an unknown name gives nullptr.
    const auto it = std::find_if(TABLE.begin(), TABLE.end(), [&](const CommandRecord& r) { return r.name == name; });
    return it == TABLE.end() ? nullptr : &*it;
}

const std::vector<std::string>& command_names() {
    // Built on the first call and reused after that; the language makes this first initialisation
    // safe under concurrent calls.
    static const std::vector<std::string> names = names_where([](const CommandRecord&) { return true; });
    return names;
}

const std::vector<std::string>& remote_page_commands() {
    static const std::vector<std::string> names =
        names_where([](const CommandRecord& r) { return r.callers == Callers::AppAndGrantedPortalPages; });
    return names;
}

// Handlers dereference these pointers without checking (`*call.state.config`), so a handler
// without all three stops the process here.
Handler::Handler(SharedState state, Environment env) : m_state(std::move(state)), m_env(std::move(env)) {
    if (!m_state.config || !m_state.ipc || !m_state.local_credentials)
        utils::fatal_error("the command handler needs every shared state object");
}

void Handler::handle(shell::Invocation call, shell::Responder respond) {
    const CommandRecord* record = find_command(call.command);
    // An unknown name is answered at once and no handler runs.
    if (record == nullptr) return respond(error("command " + call.command + " not found"));

    // The page's argument object; the bridge hands valid JSON, anything else counts as no object.
    json args = json::parse(call.args_json, nullptr, false);
    // Synchronous commands run on the caller's thread, and the answer is given before `handle`
    // returns.
    if (record->runs == Runs::Synchronously) {
        if (auto answer = record->handle(Call{args, call.command, m_state, m_env})) respond(std::move(*answer));
        return;
    }
    // The task owns everything it reads: the call returns at once and the task answers from the worker.
    auto task = [record, args = std::move(args), name = std::move(call.command), state = m_state, env = m_env,
                 respond] {
        // `Call` holds references into the lambda's own captured copies, which live as long as the
        // task runs.
        if (auto answer = record->handle(Call{args, name, state, env})) respond(std::move(*answer));
    };
    // Without `run_async`, a worker-pool command runs inline and answers before `handle` returns.
    if (m_env.run_async)
        m_env.run_async(std::move(task));
    else
        task();
}

}  // namespace varnhold::commands
