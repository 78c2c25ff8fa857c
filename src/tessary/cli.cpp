/*
 * Locates the sidecar beside the running executable and runs it with "--version", turning the
 * outcome into a TessaryCliConfig. probe_tessary_cli only resolves the path and delegates to
 * probe_tessary_cli_at.
 */
#include "tessary/cli.h"

#include "logging.h"
#include "utils/process.h"
#include "utils/text.h"

namespace varnhold::tessary {

namespace {

constexpr std::string_view k_cli_target = "varnhold::tessary::cli";

}  // namespace

tl::expected<std::filesystem::path, std::string> sidecar_path(const std::string& name) {
    auto exe = utils::current_executable();
    if (!exe) return tl::unexpected(std::string("the path of the running executable is unknown"));
    return exe->parent_path() / name;
}

TessaryCliConfig probe_tessary_cli() {
    logging::info(k_cli_target, "Invoking sidecar binary");
    auto program = sidecar_path(SIDECAR_NAME);
    if (!program) {
        logging::error(k_cli_target, "Failed to create sidecar command: " + program.error());
        return {};
    }
    return probe_tessary_cli_at(*program);
}

TessaryCliConfig probe_tessary_cli_at(const std::filesystem::path& program) {
    auto out = utils::run_program(program.string(), {"--version"});
    if (!out) {
        logging::error(k_cli_target, "Failed to execute sidecar: " + out.error());
        return {};
    }
    const std::string stdout_text(utils::trim_end(out->stdout_text));
    const std::string stderr_text(utils::trim_end(out->stderr_text));
    const bool exited_zero = out->success();
    // Success needs all three: exit status zero, nothing on stderr, and some stdout once trailing
    // whitespace is trimmed.
    if (exited_zero && stderr_text.empty() && !stdout_text.empty()) {
        logging::info(k_cli_target, "Sidecar tessary cli invoked successfully. " + stdout_text);
        const auto at = stdout_text.find("version ");
        const std::string_view version =
            at == std::string::npos ? std::string_view(stdout_text) : std::string_view(stdout_text).substr(at + 8);
        return {true, std::string(utils::trim(version))};
    }
    // Any other outcome, including a zero exit with text on stderr, is logged and reported as not
    // present.
    logging::error(k_cli_target,
                   "Sidecar failed. stderr: " + stderr_text + ", success: " + (exited_zero ? "true" : "false"));
    return {};
}

}  // namespace varnhold::tessary
