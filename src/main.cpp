#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "utils/dirs.h"
#include "utils/exit_utilities.h"

namespace {

using namespace varnhold;

// Console output: the text and one line feed; a failure to write is ignored.
void print_line(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

[[noreturn]] void finish(const cli::CliAction& action) {
    if (auto* p = std::get_if<cli::action::Print>(&action)) {
        print_line(stdout, p->text);
        utils::exit_app(0);
    }
    if (auto* e = std::get_if<cli::action::Error>(&action)) {
        print_line(stderr, e->text);
        utils::exit_app(1);
    }
    utils::fatal_error("an action that continues start-up was passed to finish");
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe on standard output must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);

    // The version flag and get-credentials are answered before anything else: no environment
    // change, no logger, nothing created on disk. A command line that does not parse is set aside
    // and reported when the actions are evaluated.
    if (auto parsed = cli::parse_command_line(args); parsed && !parsed->help) {
        if (parsed->version) finish(cli::evaluate_cli(args));
        if (parsed->subcommand == "get-credentials" && parsed->value("profile")) finish(cli::evaluate_cli(args));
    }

    utils::install_fatal_error_hook();

    const cli::CliAction action = cli::evaluate_cli(args);
    if (std::holds_alternative<cli::action::Print>(action) || std::holds_alternative<cli::action::Error>(action))
        finish(action);

    const char* what = std::holds_alternative<cli::action::None>(action) ? "The desktop window" : "This command";
    print_line(stderr, std::string(what) + " is not yet available in this build of Varnhold.");
    utils::exit_app(1);
}
