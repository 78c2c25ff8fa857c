#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/state.h"
#include "shell/bridge.h"

// The command table: one record per command the pages may call. The bridge's set of commands for
// granted portal pages, the list of names and the dispatch are all read from it.
namespace varnhold::commands {

/** Where a command's body runs. */
enum class Runs {
    /** On the main thread, inside the page's call. */
    Synchronously,
    /** As a task on the worker pool, answering from there. */
    OnWorkerPool,
};

/** Who may call a command. */
enum class Callers {
    /** The application's own pages only. */
    AppPages,
    /** Also a portal page whose domain was granted access. */
    AppAndGrantedPortalPages,
};

/** One call as a command's handler sees it. */
struct Call {
    const nlohmann::ordered_json& args;
    const std::string& name;
    const SharedState& state;
    const Environment& env;
};

struct CommandRecord {
    std::string_view name;
    Runs runs;
    Callers callers;
    /** Takes the arguments, runs the body and encodes its outcome; none when the call gets no
     *  answer (the body ended the process). */
    std::optional<shell::Answer> (*handle)(const Call& call);
};

/** The nineteen commands, in table order. */
std::span<const CommandRecord> command_table();
/** The record named exactly `name` (case-sensitive, whole name), if any. */
const CommandRecord* find_command(std::string_view name);

/** The names of the table, in table order. */
const std::vector<std::string>& command_names();
/** The names of the commands that a granted portal page may call. */
const std::vector<std::string>& remote_page_commands();

/** The command handler that the bridge calls for every command. */
class Handler final : public shell::CommandHandler {
public:
    Handler(SharedState state, Environment env);
    void handle(shell::Invocation call, shell::Responder respond) override;

private:
    SharedState m_state;
    Environment m_env;
};

}  // namespace varnhold::commands
