#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

// The Tessary command-line tool, shipped beside the application as a sidecar.
namespace varnhold::tessary {

/** Whether the sidecar ran and reported a version, and that version. */
struct TessaryCliConfig {
    bool exist = false;
    std::optional<std::string> version;  // none when `exist` is false

    friend bool operator==(const TessaryCliConfig&, const TessaryCliConfig&) = default;
};

/** The program name of the sidecar. */
inline constexpr const char* SIDECAR_NAME = "tessary";

/** The sidecar's file: `name` in the directory of the running executable; none when that is unknown. */
tl::expected<std::filesystem::path, std::string> sidecar_path(const std::string& name);

/**
 * Runs the sidecar beside the executable with "--version" and reports what it said. Never fails:
 * every failure is logged (target `varnhold::tessary::cli`) and answers `exist` false.
 */
TessaryCliConfig probe_tessary_cli();
/** The probe, for a sidecar at a given path. */
TessaryCliConfig probe_tessary_cli_at(const std::filesystem::path& program);

}  // namespace varnhold::tessary
